#pragma once

// What the model benches share: processor time, a line of a /proc file, and
// the generated model folders they make once under the temporary folder
// with this build's generator and converter.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

namespace benchsupport {

inline double processSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The first line of `path` that starts with `prefix`, without it.
inline std::string firstLine(const char* path, const std::string& prefix = "") {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return "unknown";
}

inline std::filesystem::path toolPath(const std::string& name) {
  return std::filesystem::path(KESTRUNE_BINARY_DIR) / "tools" / name / name;
}

// `work`/`folder`: the models converted (with `convertArguments`) from the
// 16-bit checkpoint of `preset` in `work`, made when missing. Exits with a
// message when the tools cannot make them.
inline std::filesystem::path generatedModels(const std::filesystem::path& work,
                                             const std::string& preset,
                                             const std::string& folder = "models",
                                             const std::string& convertArguments = "") {
  const auto checkpoint = work / "checkpoint";
  const auto models = work / folder;
  if (std::filesystem::exists(models / "TextDecoder.mlmodelc")) return models;
  std::string make;
  if (!std::filesystem::exists(checkpoint / "model.safetensors")) {
    make = "'" + toolPath("kestrune-make-test-model").string() + "' '" + checkpoint.string() +
           "' --fp16 --preset " + preset + " > /dev/null && ";
  }
  make += "'" + toolPath("kestrune-convert").string() + "' '" + checkpoint.string() + "' '" +
          models.string() + "' --models-only " + convertArguments + " > /dev/null";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr,
                 "cannot make the %s model in %s (build kestrune-make-test-model and "
                 "kestrune-convert first)\n",
                 preset.c_str(), models.c_str());
    std::exit(1);
  }
  return models;
}

}  // namespace benchsupport
