#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kestrune::cli {

// Why `argument` cannot be read as an audio input ("no such file", "is a
// folder, not an audio file", the system's reason such as "File name too
// long"), or nothing when it can. "-" is standard input.
std::optional<std::string> unreadableReason(const std::string& argument);

// Makes every input readable by path. Standard input ("-"), pipes and
// terminals can be read only once, front to back, while decoding seeks and
// needs the length first; they are copied into a private temporary folder,
// which goes with this object.
class InputFiles {
 public:
  InputFiles() = default;
  ~InputFiles();
  InputFiles(const InputFiles&) = delete;
  InputFiles& operator=(const InputFiles&) = delete;

  // The path to decode `argument` from. Throws CommandFailure when a stream
  // cannot be copied, or when `stopRequested()` turns true while the copy
  // waits for a writer.
  std::string readablePath(const std::string& argument,
                           const std::function<bool()>& stopRequested = {});

 private:
  std::optional<std::filesystem::path> folder_;
  int copies_ = 0;
};

}  // namespace kestrune::cli
