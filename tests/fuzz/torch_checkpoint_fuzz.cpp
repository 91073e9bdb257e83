// Arbitrary bytes as a .pt checkpoint: reading it either refuses it with
// ConversionError or gives tensors whose values can be read, without ever
// running the pickle's code, overflowing a size or leaking a memo cycle.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tests/fuzz/FuzzSupport.hpp"
#include "tools/kestrune-convert/TorchCheckpoint.hpp"
#include "tools/kestrune-convert/WhisperConverter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto file = fuzzsupport::scratchFolder() / "fuzz.pt";
  fuzzsupport::writeFile(file, fuzzsupport::asText(data, size));
  try {
    const auto checkpoint = kestrune::tools::openTorchCheckpoint(file);
    for (const char* name : {"encoder.conv1.weight", "decoder.layer_norm.bias",
                             "decoder.layers.0.encoder_attn.k_proj.weight"}) {
      if (const auto shape = checkpoint.tensors->shape(name)) {
        int64_t count = 1;
        for (const int64_t extent : *shape) count *= extent;
        if (checkpoint.tensors->floats(name).size() != static_cast<size_t>(count)) std::abort();
      }
    }
  } catch (const kestrune::tools::ConversionError& error) {
    if (std::getenv("FUZZ_VERBOSE")) std::fprintf(stderr, "refused: %s\n", error.what());
  }
  return 0;
}
