#include "Kestrune/Utilities/ResultWriter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  if (std::isnan(value)) return 0;
  if (value >= static_cast<float>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  if (value <= static_cast<float>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  return static_cast<int>(value);
}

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
    if (inString) {
      out += c;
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
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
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
    name_ = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    descriptor_ = ::mkstemp(name_.data());
    if (descriptor_ < 0) throwFileError("Cannot create file", target, errno);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
    if (!committed_) ::unlink(name_.c_str());
  }

  void write(std::string_view content, const fs::path& target) {
    // mkstemp makes the file private; a result file is meant to be shared.
    ::fchmod(descriptor_, 0644);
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
    const int closed = ::close(descriptor_);
    descriptor_ = -1;
    if (closed != 0) throwFileError("Cannot write file", target, errno);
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
  std::string content;
  try {
    content = makeContent();
  } catch (...) {
    return std::current_exception();
  }
  return writeFileAtomically((fs::path(outputDir) / (file + std::string(extension))).string(),
                             content);
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string trimmedText(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Characters, not bytes: UTF-8 continuation bytes are not counted.
size_t displayWidth(std::string_view text) {
  size_t width = 0;
  for (const char c : text) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return width;
}

std::vector<std::string> wordsOf(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    if (!isSpace(c)) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Fills lines of at most `width` characters word by word (0: one line); a
// word longer than a line gets a line of its own.
std::vector<std::string> wrappedLines(const std::vector<std::string>& words, int width) {
  std::vector<std::string> lines;
  for (const auto& word : words) {
    const bool fits =
        !lines.empty() && (width <= 0 || displayWidth(lines.back()) + 1 + displayWidth(word) <=
                                             static_cast<size_t>(width));
    if (fits) {
      lines.back() += " " + word;
    } else {
      lines.push_back(word);
    }
  }
  return lines;
}

std::string joinedLines(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string text;
  for (size_t i = from; i < to; ++i) text += (i == from ? "" : "\n") + lines[i];
  return text;
}

bool shaped(const SubtitleOptions& options) {
  return options.maxLineWidth > 0 || options.maxLineCount > 0;
}

// A segment without word timings: its lines in cues of at most the line
// count, each cue's share of the time in proportion to its characters.
void addSegmentCues(const TranscriptionSegment& segment, const SubtitleOptions& options,
                    std::vector<SubtitleCue>& cues) {
  if (!shaped(options)) {
    cues.push_back({segment.start, segment.end, segment.text});
    return;
  }
  const auto lines = wrappedLines(wordsOf(segment.text), options.maxLineWidth);
  const size_t perCue =
      options.maxLineCount > 0 ? static_cast<size_t>(options.maxLineCount) : lines.size();
  size_t total = 0;
  for (const auto& line : lines) total += displayWidth(line);
  size_t done = 0;
  const float span = segment.end - segment.start;
  for (size_t first = 0; first < lines.size(); first += perCue) {
    const size_t last = std::min(lines.size(), first + perCue);
    size_t width = 0;
    for (size_t i = first; i < last; ++i) width += displayWidth(lines[i]);
    const float start = segment.start + span * static_cast<float>(done) / static_cast<float>(total);
    done += width;
    const float end = last == lines.size() ? segment.end
                                           : segment.start + span * static_cast<float>(done) /
                                                                 static_cast<float>(total);
    cues.push_back({start, end, joinedLines(lines, first, last)});
  }
}

// Words gathered into cues that fill at most the line count of lines.
void addWordGroupCues(const std::vector<WordTiming>& words, const SubtitleOptions& options,
                      std::vector<SubtitleCue>& cues) {
  std::vector<std::string> texts;
  float start = 0;
  float end = 0;
  const auto close = [&] {
    if (texts.empty()) return;
    const auto lines = wrappedLines(texts, options.maxLineWidth);
    cues.push_back({start, end, joinedLines(lines, 0, lines.size())});
    texts.clear();
  };
  for (const auto& word : words) {
    const std::string text = trimmedText(word.word);
    if (text.empty()) continue;
    if (!texts.empty() && options.maxLineCount > 0) {
      auto trial = texts;
      trial.push_back(text);
      if (wrappedLines(trial, options.maxLineWidth).size() >
          static_cast<size_t>(options.maxLineCount)) {
        close();
      }
    }
    if (texts.empty()) start = word.start;
    texts.push_back(text);
    end = word.end;
  }
  close();
}

}  // namespace

std::vector<SubtitleCue> subtitleCues(const TranscriptionResult& result,
                                      const SubtitleOptions& options) {
  std::vector<SubtitleCue> cues;
  for (const auto& segment : result.segments()) {
    if (!segment.words || segment.words->empty()) {
      addSegmentCues(segment, options, cues);
    } else if (options.wordCues) {
      for (const auto& word : *segment.words) cues.push_back({word.start, word.end, word.word});
    } else {
      addWordGroupCues(*segment.words, options, cues);
    }
  }
  std::vector<SubtitleCue> kept;
  for (auto& cue : cues) {
    if (trimmedText(cue.text).empty()) continue;
    if (options.duration) {
      const float last = std::max(*options.duration, 0.0f);
      cue.start = std::clamp(cue.start, 0.0f, last);
      cue.end = std::clamp(cue.end, cue.start, last);
    }
    kept.push_back(std::move(cue));
  }
  return kept;
}

WriteOutcome writeFileAtomically(const std::string& path, std::string_view content) {
  try {
    const fs::path target = fs::absolute(path);
    TemporaryFile temporary(target);
    temporary.write(content, target);
    temporary.commit(target);
    return fileURL(target.lexically_normal());
  } catch (...) {
    return std::current_exception();
  }
}

std::string ResultWriting::formatTime(float seconds, bool alwaysIncludeHours,
                                      std::string_view decimalMarker) const {
  const int hours = truncated(seconds / 3600.0f);
  const int minutes = truncated(std::fmod(seconds, 3600.0f) / 60.0f);
  const int secs = truncated(std::fmod(seconds, 60.0f));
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

std::string WriteJSON::content(const TranscriptionResult& result) const {
  return prettyPrinted(result.toJSON());
}

WriteOutcome WriteJSON::write(const TranscriptionResult& result, const std::string& file,
                              const std::optional<WriteOptions>& /*options*/) {
  return writeFile(outputDir_, file, ".json", [&] { return content(result); });
}

std::string WriteSRT::content(const TranscriptionResult& result) const {
  std::string text;
  int64_t index = 1;
  for (const auto& cue : subtitleCues(result, subtitles_)) {
    text += formatSegment(index++, cue.start, cue.end, cue.text);
  }
  return text;
}

WriteOutcome WriteSRT::write(const TranscriptionResult& result, const std::string& file,
                             const std::optional<WriteOptions>& /*options*/) {
  return writeFile(outputDir_, file, ".srt", [&] { return content(result); });
}

std::string WriteVTT::content(const TranscriptionResult& result) const {
  std::string text = "WEBVTT\n\n";
  for (const auto& cue : subtitleCues(result, subtitles_)) {
    text += formatTiming(cue.start, cue.end, cue.text);
  }
  return text;
}

WriteOutcome WriteVTT::write(const TranscriptionResult& result, const std::string& file,
                             const std::optional<WriteOptions>& /*options*/) {
  return writeFile(outputDir_, file, ".vtt", [&] { return content(result); });
}

}  // namespace kestrune
