// kestrune-make-test-model: writes a seeded Whisper checkpoint of chosen size.
#include <cstdlib>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>

#include "tools/kestrune-make-test-model/TestModelGenerator.hpp"

namespace {

constexpr const char* usage =
    "usage: kestrune-make-test-model <output folder> [--preset "
    "unit|tiny|base|small|medium|large-v3]\n"
    "         [--width N] [--encoder-layers N] [--decoder-layers N] [--heads N] [--mels N]\n"
    "         [--vocab N] [--source-positions N] [--target-positions N] [--seed N]\n"
    "         [--fp16] [--tokenizer <folder with tokenizer.json>]\n";

// Arguments that cannot be used: status 2, like the other usage errors.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The integer must fill the whole text and be above zero. "12" gives 12, while "12x", "" and "0"
// throw UsageError, so main exits with status 2 and prints the usage text.
int64_t number(const std::string& option, const char* text) {
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || value <= 0) {
    throw UsageError(option + " needs a positive integer, not \"" + text + "\"");
  }
  return value;
}

// Each preset sets only the fields it names and leaves the rest as they were. "tiny" changes
// width, layers and heads but keeps melBins, vocabulary and both position counts. Any dimension
// option or --preset that comes later on the line overrides what this one set.
void applyPreset(kestrune::tools::TestModelDimensions& dims, const std::string& name) {
  if (name == "unit") {
    dims.width = 32, dims.encoderLayers = 2, dims.decoderLayers = 2, dims.heads = 4;
    dims.vocabulary = 300, dims.sourcePositions = 50, dims.targetPositions = 448;
  } else if (name == "tiny") {
    dims.width = 384, dims.encoderLayers = 4, dims.decoderLayers = 4, dims.heads = 6;
  } else if (name == "base") {
    dims.width = 512, dims.encoderLayers = 6, dims.decoderLayers = 6, dims.heads = 8;
  } else if (name == "small") {
    dims.width = 768, dims.encoderLayers = 12, dims.decoderLayers = 12, dims.heads = 12;
  } else if (name == "medium") {
    dims.width = 1024, dims.encoderLayers = 24, dims.decoderLayers = 24, dims.heads = 16;
  } else if (name == "large-v3") {
    dims.width = 1280, dims.encoderLayers = 32, dims.decoderLayers = 32, dims.heads = 20;
    dims.melBins = 128, dims.vocabulary = 51866;
  } else {
    throw UsageError("unknown preset \"" + name + "\"; the presets are unit, tiny and base");
  }
}

}  // namespace

// Exit statuses are 0 for help or a written checkpoint, 2 for a usage problem (no folder, an
// option in the folder's place, an unknown option, a bad number or an unknown preset), and 1 for
// any other error.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << usage;
    return 2;
  }
  const std::string folder = argv[1];
  if (folder == "--help" || folder == "-h") {
    std::cout << usage;
    return 0;
  }
  // An option in the folder's place is a mistake, not a folder to create.
  if (folder.starts_with("-")) {
    std::cerr << "the output folder comes first, not " << folder << "\n" << usage;
    return 2;
  }
  try {
    kestrune::tools::TestModelDimensions dims;
    // Maps each numeric option to the dimensions field it sets, so all eight share the single
    // parse-and-store branch below.
    const std::map<std::string, int64_t*> numbers{{"--width", &dims.width},
                                                  {"--encoder-layers", &dims.encoderLayers},
                                                  {"--decoder-layers", &dims.decoderLayers},
                                                  {"--heads", &dims.heads},
                                                  {"--mels", &dims.melBins},
                                                  {"--vocab", &dims.vocabulary},
                                                  {"--source-positions", &dims.sourcePositions},
                                                  {"--target-positions", &dims.targetPositions}};
    for (int i = 2; i < argc; ++i) {
      const std::string option = argv[i];
      // When an option that takes a value comes last, its branch test fails and the option ends up
      // in the "unknown or incomplete" branch.
      const bool hasValue = i + 1 < argc;
      if (option == "--fp16") {
        dims.dtype = platform::ml::TensorDType::f16;
      } else if (option == "--preset" && hasValue) {
        applyPreset(dims, argv[++i]);
      } else if (option == "--seed" && hasValue) {
        dims.seed = static_cast<uint64_t>(number(option, argv[++i]));
      } else if (option == "--tokenizer" && hasValue) {
        dims.tokenizerFolder = argv[++i];
      } else if (numbers.count(option) && hasValue) {
        *numbers.at(option) = number(option, argv[++i]);
      } else {
        std::cerr << "unknown or incomplete option " << option << "\n" << usage;
        return 2;
      }
    }
    // Runs only after every argument has been read, so a bad option anywhere on the line stops the
    // run before anything is written.
    kestrune::tools::writeTestCheckpoint(folder, dims);
  } catch (const UsageError& error) {
    std::cerr << "kestrune-make-test-model: " << error.what() << "\n" << usage;
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "kestrune-make-test-model: " << error.what() << "\n";
    return 1;
  }
  std::cout << "checkpoint written to " << folder << "\n";
  return 0;
}
