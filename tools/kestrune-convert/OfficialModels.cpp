/*
 * Maps the shape of a checkpoint to the alignment heads published for it, using a fixed table of
 * eleven shapes. officialAlignmentHeads scans the table in order and compares all six fields of
 * ModelShape. It then unflattens the matching entry's list into [layer, head] pairs. A shape not
 * in the table gives no value rather than an empty list.
 */
#include "tools/kestrune-convert/OfficialModels.hpp"

#include <string_view>

namespace kestrune::tools {

namespace {

struct OfficialModel {
  ModelShape shape;
  // Pairs of layer and head, flattened.
  std::vector<int64_t> heads;
};

// Vocabulary sizes. Entries of the same width and depth differ only here, so this field alone
// tells their english and multilingual forms apart.
constexpr int64_t english = 51864, multilingual = 51865, multilingualV3 = 51866;

const std::vector<OfficialModel>& officialModels() {
  // Built once, on the first call. The last two entries differ only in decoder layers (32 against
  // 4), so every field of the shape takes part in the match.
  static const std::vector<OfficialModel> models{
      {{384, 4, 4, 6, 80, english}, {1, 0, 2, 0, 2, 5, 3, 0, 3, 1, 3, 2, 3, 3, 3, 4}},
      {{384, 4, 4, 6, 80, multilingual}, {2, 2, 3, 0, 3, 2, 3, 3, 3, 4, 3, 5}},
      {{512, 6, 6, 8, 80, english}, {3, 3, 4, 7, 5, 1, 5, 5, 5, 7}},
      {{512, 6, 6, 8, 80, multilingual}, {3, 1, 4, 2, 4, 3, 4, 7, 5, 1, 5, 2, 5, 4, 5, 6}},
      {{768, 12, 12, 12, 80, english},
       {6, 6, 7,  0,  7, 3,  7, 8,  8, 2,  8, 5,  8, 7,  9,  0,  9, 4,  9,
        8, 9, 10, 10, 0, 10, 1, 10, 2, 10, 3, 10, 6, 10, 11, 11, 2, 11, 4}},
      {{768, 12, 12, 12, 80, multilingual},
       {5, 3, 5, 9, 8, 0, 8, 4, 8, 7, 8, 8, 9, 0, 9, 7, 9, 9, 10, 5}},
      {{1024, 24, 24, 16, 80, english},
       {11, 4,  14, 1, 14, 12, 14, 14, 15, 4, 16, 0, 16, 4, 16, 9,  17, 12,
        17, 14, 18, 7, 18, 10, 18, 15, 20, 0, 20, 3, 20, 9, 20, 14, 21, 12}},
      {{1024, 24, 24, 16, 80, multilingual}, {13, 15, 15, 4, 15, 15, 16, 1, 20, 0, 23, 4}},
      // large-v1 and large-v2 share their shape; v2 is the one in use.
      {{1280, 32, 32, 20, 80, multilingual},
       {10, 12, 13, 17, 16, 11, 16, 12, 16, 13, 17, 15, 17, 16, 18, 4,
        18, 11, 18, 19, 19, 11, 21, 2,  21, 3,  22, 3,  22, 9,  22, 12,
        23, 5,  23, 7,  23, 13, 25, 5,  26, 1,  26, 12, 27, 15}},
      {{1280, 32, 32, 20, 128, multilingualV3},
       {7, 0, 10, 17, 12, 18, 13, 12, 16, 1, 17, 14, 19, 11, 21, 4, 24, 1, 25, 6}},
      {{1280, 32, 4, 20, 128, multilingualV3}, {2, 4, 2, 11, 3, 3, 3, 6, 3, 11, 3, 14}},
  };
  return models;
}

bool same(const ModelShape& a, const ModelShape& b) {
  return a.width == b.width && a.encoderLayers == b.encoderLayers &&
         a.decoderLayers == b.decoderLayers && a.heads == b.heads && a.mels == b.mels &&
         a.vocabulary == b.vocabulary;
}

}  // namespace

std::optional<std::vector<std::pair<int64_t, int64_t>>> officialAlignmentHeads(
    const ModelShape& shape) {
  for (const auto& model : officialModels()) {
    if (!same(model.shape, shape)) continue;
    std::vector<std::pair<int64_t, int64_t>> heads;
    // Reads the list two at a time: {1, 0, 2, 0, ...} yields (1, 0), (2, 0). A trailing odd number
    // would be dropped by the i + 1 bound.
    for (size_t i = 0; i + 1 < model.heads.size(); i += 2)
      heads.emplace_back(model.heads[i], model.heads[i + 1]);
    return heads;
  }
  return std::nullopt;
}

}  // namespace kestrune::tools
