#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::cli {

enum class InputStatus { done, failed, skipped };

// What happened to one input of a run: one line of the manifest.
struct ManifestEntry {
  std::string input;
  std::vector<std::string> outputs;  // the result files written
  double duration = 0;               // seconds of audio
  double realtimeFactor = 0;         // seconds of audio per second of work
  std::string language;
  InputStatus status = InputStatus::done;
  std::optional<std::string> error;
};

// The entry as one line of JSON (without the newline), and back; nothing
// when the line is not a whole entry (a line cut short by a killed run).
std::string manifestLine(const ManifestEntry& entry);
std::optional<ManifestEntry> parseManifestLine(const std::string& line);

// What a manifest tells of each input: the latest line that was done or
// failed (skipped lines only repeat what came before). A missing file is an
// empty manifest; lines that do not parse are passed over. Throws
// CommandFailure when the file exists but cannot be read.
std::map<std::string, ManifestEntry> readManifest(const std::string& path);

// Appends entries to a manifest, each line with one write, so that a run
// killed at any moment leaves whole lines (and a line cut short by an
// earlier run is ended before the next one starts). Safe to use from
// several threads.
class ManifestWriter {
 public:
  // Throws CommandFailure when the file cannot be opened for appending.
  explicit ManifestWriter(const std::string& path);
  ~ManifestWriter();
  ManifestWriter(const ManifestWriter&) = delete;
  ManifestWriter& operator=(const ManifestWriter&) = delete;

  // Throws CommandFailure when the line cannot be written whole: a run that
  // cannot record its work must not go on.
  void append(const ManifestEntry& entry);

 private:
  void writeWhole(const std::string& text);

  std::string path_;
  int descriptor_ = -1;
  std::mutex lock_;
};

}  // namespace kestrune::cli
