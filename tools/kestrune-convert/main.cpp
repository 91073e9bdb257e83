// kestrune-convert: turns a Whisper checkpoint (folder or .pt file) into a model folder
// that the helper and the engine load.
#include <iostream>
#include <string>

#include "tools/kestrune-convert/WhisperConverter.hpp"

// Exit statuses are 2 for any usage problem found while reading the arguments, 1 when the
// conversion throws, and 0 on success. The checkpoint and the output folder are always argv[1] and
// argv[2], and options start at argv[3].
int main(int argc, char** argv) {
  constexpr const char* usage =
      "usage: kestrune-convert <checkpoint folder or .pt file> <output folder> [--fp32] "
      "[--weights f16|f32|int8] [--cache-length N] [--tokenizer DIR | --models-only]\n"
      "  --weights int8 stores the decoder's weights in 8 bits with a scale per row\n";
  if (argc < 3) {
    std::cerr << usage;
    return 2;
  }
  kestrune::tools::ConvertOptions options;
  // Options are read left to right, so a later one overwrites what an earlier one set: "--weights
  // int8 --fp32" ends with f32 storage while int8Decoder stays true.
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--fp32") {
      options.dtype = platform::ml::TensorDType::f32;
    } else if (option == "--fp16") {
      options.dtype = platform::ml::TensorDType::f16;
    } else if (option == "--weights" && i + 1 < argc) {
      const std::string kind = argv[++i];
      if (kind == "int8") {
        options.dtype = platform::ml::TensorDType::f16;
        options.int8Decoder = true;
      } else if (kind == "f16" || kind == "f32") {
        options.dtype =
            kind == "f16" ? platform::ml::TensorDType::f16 : platform::ml::TensorDType::f32;
        options.int8Decoder = false;
      } else {
        std::cerr << "--weights takes f16, f32 or int8, not " << kind << "\n";
        return 2;
      }
    } else if (option == "--models-only") {
      options.requireTokenizer = false;
    } else if (option == "--tokenizer" && i + 1 < argc) {
      options.tokenizerFolder = argv[++i];
    } else if (option == "--cache-length" && i + 1 < argc) {
      // std::stoll throws for text with no leading number and for values outside long long's
      // range; both give the same usage message.
      try {
        options.cacheLength = std::stoll(argv[++i]);
      } catch (const std::exception&) {
        std::cerr << "--cache-length needs an integer\n";
        return 2;
      }
    } else {
      std::cerr << "unknown or incomplete option " << option << "\n" << usage;
      return 2;
    }
  }
  try {
    kestrune::tools::convertCheckpoint(argv[1], argv[2], options);
    std::cout << "model folder written to " << argv[2] << " ("
              << kestrune::tools::weightsSummary(options) << ")\n";
  } catch (const std::exception& error) {
    std::cerr << "kestrune-convert: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
