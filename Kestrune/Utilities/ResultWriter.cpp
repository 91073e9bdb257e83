/*
 * Turns a transcription result into JSON, SubRip or WebVTT text and stores it in an output
 * directory. Each writer's write() passes writeFile a callback that builds the content. writeFile
 * resolves the absolute target, builds the text, writes it into a hidden temporary file in the
 * same directory, renames that file over the target, and returns the target's file URL or the
 * caught exception. Both subtitle formats go through subtitleCues, which emits one cue per word,
 * or one per segment when a segment has no words, using the time formatting of ResultWriting.
 */
#include "Kestrune/Utilities/ResultWriter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

#include "OrvaneCore/JSONWriter.hpp"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

// Truncates toward zero; a value with no int form (NaN, far out of range)
// saturates instead of being undefined.
int truncated(float value) {
  // NaN compares false with everything, so without this check it would reach the cast, whose
  // result would be undefined.
  if (std::isnan(value)) return 0;
  // The float form of INT_MAX rounds up to 2^31, so >= catches every value that cannot fit; for
  // example, 3e9f returns INT_MAX.
  if (value >= static_cast<float>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  if (value <= static_cast<float>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  // The cast truncates toward zero: 2.9f gives 2, and -2.9f gives -2.
  return static_cast<int>(value);
}

// snprintf always ends the text within the 64 bytes, so the returned string holds at most 63
// characters.
template <typename... Arguments>
std::string format(const char* pattern, Arguments... arguments) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, arguments...);
  return buffer;
}

// Indents compact JSON by two spaces per level, leaving every token (and so
// every number's spelling) as the writer produced it.
std::string prettyPrinted(std::string_view compact) {
  std::string out;
  int depth = 0;
  bool inString = false;
  const auto newline = [&] { out += '\n' + std::string(static_cast<size_t>(depth) * 2, ' '); };
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    // Inside a string literal every character is copied unchanged, so braces, commas and colons in
    // keys or values never change the indentation.
    if (inString) {
      out += c;
      // An escaped character is copied together with its backslash, so an escaped quote does not
      // end the string.
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        // An empty object or array stays on one line as "{}" or "[]" with no depth change; for
        // example, {"a":[]} becomes "{", a newline with 2 spaces, "\"a\": []", a newline, then
        // "}".
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        // Decrementing before the newline puts the closing bracket at the indentation of the line
        // that opened it.
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':': out += ": "; break;
      default: out += c;
    }
  }
  return out;
}

// RFC 8089 file URL of an absolute path, with bytes outside the unreserved
// set percent-encoded.
std::string fileURL(const fs::path& path) {
  std::string url = "file://";
  // Bytes are read as unsigned so that isalnum gets a value in its defined range; a space becomes
  // %20 and byte 0xC3 becomes %C3.
  for (const unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += format("%%%02X", c);
    }
  }
  return url;
}

[[noreturn]] void throwFileError(const std::string& what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Owns a temporary file until it has been renamed over its target.
class TemporaryFile {
 public:
  explicit TemporaryFile(const fs::path& target) {
    // The name is a dot file beside the target, e.g. "out/.talk.srt.XXXXXX". mkstemp rewrites the
    // six X characters in place, which is why name_ is passed as writable data.
    name_ = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    descriptor_ = ::mkstemp(name_.data());
    if (descriptor_ < 0) throwFileError("Cannot create file", target, errno);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  // Until commit succeeds, the temporary file is unlinked here, so a failed write or rename leaves
  // nothing behind.
  ~TemporaryFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
    if (!committed_) ::unlink(name_.c_str());
  }

  void write(std::string_view content, const fs::path& target) {
    // mkstemp makes the file private; a result file is meant to be shared.
    ::fchmod(descriptor_, 0644);
    // write may store fewer bytes than asked, so the loop resubmits the rest; a call interrupted
    // by EINTR is retried.
    while (!content.empty()) {
      const ssize_t written = ::write(descriptor_, content.data(), content.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        throwFileError("Cannot write file", target, errno);
      }
      content.remove_prefix(static_cast<size_t>(written));
    }
  }

  void commit(const fs::path& target) {
    // Closing before the rename brings out errors that only show at close. descriptor_ is cleared
    // first so that the destructor does not close it again.
    const int closed = ::close(descriptor_);
    descriptor_ = -1;
    if (closed != 0) throwFileError("Cannot write file", target, errno);
    // rename swaps the file in one step, so a reader sees either the old target or the complete
    // new one.
    if (::rename(name_.c_str(), target.c_str()) != 0) {
      throwFileError("Cannot replace file", target, errno);
    }
    committed_ = true;
  }

 private:
  std::string name_;
  int descriptor_ = -1;
  bool committed_ = false;
};

WriteOutcome writeFile(const std::string& outputDir, const std::string& file,
                       std::string_view extension, const auto& makeContent) {
  try {
    const fs::path target = fs::absolute(fs::path(outputDir) / (file + std::string(extension)));
    // The content is built before the temporary file is created, so an error while building it
    // leaves no file on disk.
    const std::string content = makeContent();
    TemporaryFile temporary(target);
    temporary.write(content, target);
    temporary.commit(target);
    return fileURL(target.lexically_normal());
  } catch (...) {
    return std::current_exception();
  }
}

template <typename Cue>
std::string subtitleCues(const TranscriptionResult& result, Cue&& cue) {
  std::string content;
  for (const auto& segment : result.segments()) {
    // A segment whose word list is absent or empty becomes one cue spanning the whole segment.
    if (segment.words && !segment.words->empty()) {
      for (const auto& word : *segment.words) content += cue(word.start, word.end, word.word);
    } else {
      content += cue(segment.start, segment.end, segment.text);
    }
  }
  return content;
}

}  // namespace

std::string ResultWriting::formatTime(float seconds, bool alwaysIncludeHours,
                                      std::string_view decimalMarker) const {
  // Each part is taken from the total on its own: 3725.5 s gives hours 1, minutes fmod 125.5/60 →
  // 2, secs 5.5 → 5, and milliseconds 0.5×1000 = 500, so "01:02:05" plus the marker plus "500".
  const int hours = truncated(seconds / 3600.0f);
  const int minutes = truncated(std::fmod(seconds, 3600.0f) / 60.0f);
  const int secs = truncated(std::fmod(seconds, 60.0f));
  // The fraction is truncated, not rounded, so 0.9999 s gives 999 and never carries into the
  // seconds.
  const int milliseconds = truncated((seconds - std::floor(seconds)) * 1000.0f);
  // The marker is appended, not formatted, so any text can serve as one.
  std::string text = alwaysIncludeHours || hours > 0
                         ? format("%02d:%02d:%02d", hours, minutes, secs)
                         : format("%02d:%02d", minutes, secs);
  text += decimalMarker;
  text += format("%03d", milliseconds);
  return text;
}

std::string ResultWriting::formatSegment(int64_t index, float start, float end,
                                         std::string_view text) const {
  return std::to_string(index) + "\n" + formatTime(start, true, ",") + " --> " +
         formatTime(end, true, ",") + "\n" + std::string(text) + "\n\n";
}

std::string ResultWriting::formatTiming(float start, float end, std::string_view text) const {
  return formatTime(start, false, ".") + " --> " + formatTime(end, false, ".") + "\n" +
         std::string(text) + "\n\n";
}

WriteOutcome WriteJSON::write(const TranscriptionResult& result, const std::string& file,
                              const std::optional<WriteOptions>& /*options*/) {
  return writeFile(outputDir_, file, ".json", [&] { return prettyPrinted(result.toJSON()); });
}

std::string WriteSRT::content(const TranscriptionResult& result) const {
  // Numbering starts at 1 and advances once per cue, whether the cue is a word or a segment.
  int64_t index = 1;
  return subtitleCues(result, [&](float start, float end, const std::string& text) {
    return formatSegment(index++, start, end, text);
  });
}

WriteOutcome WriteSRT::write(const TranscriptionResult& result, const std::string& file,
                             const std::optional<WriteOptions>& /*options*/) {
  return writeFile(outputDir_, file, ".srt", [&] { return content(result); });
}

std::string WriteVTT::content(const TranscriptionResult& result) const {
  // The header line and a blank line come before the cues; formatTiming leaves the hours out when
  // they are zero.
  return "WEBVTT\n\n" + subtitleCues(result, [&](float start, float end, const std::string& text) {
           return formatTiming(start, end, text);
         });
}

WriteOutcome WriteVTT::write(const TranscriptionResult& result, const std::string& file,
                             const std::optional<WriteOptions>& /*options*/) {
  return writeFile(outputDir_, file, ".vtt", [&] { return content(result); });
}

}  // namespace kestrune
