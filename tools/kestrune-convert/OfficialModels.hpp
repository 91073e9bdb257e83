#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kestrune::tools {

// The shape of a Whisper checkpoint as far as it tells the official models
// apart.
struct ModelShape {
  int64_t width, encoderLayers, decoderLayers, heads, mels, vocabulary;
};

// The alignment heads ([decoder layer, head]) that the model family
// published for its official checkpoint of this shape; none for any other
// shape. Original checkpoints (.pt) do not carry them.
std::optional<std::vector<std::pair<int64_t, int64_t>>> officialAlignmentHeads(
    const ModelShape& shape);

}  // namespace kestrune::tools
