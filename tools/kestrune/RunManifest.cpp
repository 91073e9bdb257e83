/*
 * Writes and reads the JSON-lines manifest that records each input's outcome in a run.
 * manifestLine and parseManifestLine convert an entry to text and back, rejecting any line without
 * an input and a known status. readManifest folds a file into the latest done or failed entry for
 * each input, and ManifestWriter keeps one append-mode descriptor, writing each line with a single
 * write under its mutex.
 */
#include "tools/kestrune/RunManifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tools/kestrune/CommandFailure.hpp"

namespace kestrune::cli {

using nlohmann::json;

namespace {

const char* statusName(InputStatus status) {
  switch (status) {
    case InputStatus::done: return "done";
    case InputStatus::failed: return "failed";
    case InputStatus::skipped: return "skipped";
  }
  // Reached only for a value outside the enum, which is then recorded as failed.
  return "failed";
}

std::optional<InputStatus> statusNamed(const std::string& name) {
  for (const auto status : {InputStatus::done, InputStatus::failed, InputStatus::skipped}) {
    if (name == statusName(status)) return status;
  }
  return std::nullopt;
}

// Whether the file's last byte ends a line (an empty file does); the file
// is open for reading too, to look.
bool endsWithNewline(int descriptor) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || status.st_size == 0) return true;
  char last = '\n';
  // A failed read, like a failed fstat, counts as ended, so no newline is added on a guess.
  return ::pread(descriptor, &last, 1, status.st_size - 1) != 1 || last == '\n';
}

}  // namespace

std::string manifestLine(const ManifestEntry& entry) {
  json line{{"input", entry.input},       {"outputs", entry.outputs},
            {"duration", entry.duration}, {"realtime_factor", entry.realtimeFactor},
            {"language", entry.language}, {"status", statusName(entry.status)}};
  // Written as null rather than left out, so every line has the same keys.
  line["error"] = entry.error ? json(*entry.error) : json(nullptr);
  // Names are bytes, not always UTF-8; such bytes are replaced rather than
  // lose the line.
  return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<ManifestEntry> parseManifestLine(const std::string& line) {
  // Parses without exceptions: malformed text, such as a line cut short, yields a discarded value
  // that fails is_object().
  const json value = json::parse(line, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  try {
    ManifestEntry entry;
    // at() throws when input or status is missing, and value() when a field has the wrong type;
    // both end in the catch below.
    entry.input = value.at("input").get<std::string>();
    const auto status = statusNamed(value.at("status").get<std::string>());
    if (!status) return std::nullopt;
    entry.status = *status;
    entry.outputs = value.value("outputs", std::vector<std::string>{});
    entry.duration = value.value("duration", 0.0);
    entry.realtimeFactor = value.value("realtime_factor", 0.0);
    entry.language = value.value("language", "");
    // A null or non-string error leaves the entry without one.
    if (value.contains("error") && value.at("error").is_string()) {
      entry.error = value.at("error").get<std::string>();
    }
    return entry;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::map<std::string, ManifestEntry> readManifest(const std::string& path) {
  std::map<std::string, ManifestEntry> entries;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // No manifest yet means a first run, not a failure.
    if (errno == ENOENT) return entries;
    throw CommandFailure("cannot read the manifest " + printable(path) + ": " +
                         std::strerror(errno));
  }
  for (std::string line; std::getline(file, line);) {
    auto entry = parseManifestLine(line);
    if (!entry || entry->status == InputStatus::skipped) continue;
    // A later line for the same input replaces the earlier one.
    entries.insert_or_assign(entry->input, std::move(*entry));
  }
  // bad() tells a read error apart from the end of file that ends the loop.
  if (file.bad()) {
    throw CommandFailure("cannot read the manifest " + printable(path) + ": " +
                         std::strerror(errno));
  }
  return entries;
}

// O_RDWR rather than write-only so endsWithNewline can pread the last byte; O_APPEND puts every
// write at the end.
ManifestWriter::ManifestWriter(const std::string& path)
    : path_(path),
      descriptor_(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644)) {
  if (descriptor_ < 0) {
    throw CommandFailure("cannot write the manifest " + printable(path) + ": " +
                         std::strerror(errno));
  }
  // Ends a line cut short by an earlier run, so it stays one unparsable line instead of merging
  // with the first new entry.
  if (!endsWithNewline(descriptor_)) writeWhole("\n");
}

ManifestWriter::~ManifestWriter() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

void ManifestWriter::append(const ManifestEntry& entry) {
  // Built before locking, so only the write itself is serialized.
  const std::string line = manifestLine(entry) + "\n";
  const std::lock_guard guard(lock_);
  writeWhole(line);
}

void ManifestWriter::writeWhole(const std::string& text) {
  // One write of the whole line: with O_APPEND it lands in one piece after
  // everything else, also when several processes share the file.
  ssize_t written = -1;
  do {
    written = ::write(descriptor_, text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(text.size())) {
    const std::string reason = written < 0 ? std::strerror(errno) : "the disk took only part";
    throw CommandFailure("cannot write the manifest " + printable(path_) + ": " + reason);
  }
}

}  // namespace kestrune::cli
