#pragma once

#include <any>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Kestrune/Core/TranscriptionResult.hpp"

namespace kestrune {

// Success: the written file's absolute file URL. Failure: the error that
// stopped the write (a std::filesystem::filesystem_error, or the encoding
// error of a value without a JSON form).
using WriteOutcome = std::variant<std::string, std::exception_ptr>;

using WriteOptions = std::map<std::string, std::any>;

// How subtitle writers cut a result into cues. The defaults keep the plain
// form: one cue per word for segments with words, else one per segment.
// Every cue lies within [0, duration] when the duration is known, and a cue
// without visible text is never written.
struct SubtitleOptions {
  // The audio's length in seconds; times beyond it are clamped to it.
  std::optional<float> duration{};
  // With word timings: one cue per word, or cues of several words that fill
  // the lines below.
  bool wordCues = true;
  // Characters per line and lines per cue; 0 leaves them unlimited. A
  // segment's text is wrapped at word boundaries and, when it needs more
  // lines than a cue holds, spread over several cues that share its time in
  // proportion to their length.
  int maxLineWidth = 0;
  int maxLineCount = 0;
};

// One subtitle cue: its time and its text (lines joined by line feeds).
struct SubtitleCue {
  float start = 0;
  float end = 0;
  std::string text;
};
std::vector<SubtitleCue> subtitleCues(const TranscriptionResult& result,
                                      const SubtitleOptions& options = {});

// Writes `content` to `path` through a temporary file beside it that is
// renamed over it; success is the file URL.
WriteOutcome writeFileAtomically(const std::string& path, std::string_view content);

// Writes one file per call into `outputDir`, named by the caller without
// extension. A file is first written in full beside its target and then
// renamed over it, so a reader never sees half a file; a directory that does
// not exist fails the write and leaves nothing behind.
class ResultWriting {
 public:
  virtual ~ResultWriting() = default;

  virtual const std::string& outputDir() const = 0;
  // `options` is accepted for future formats and not used.
  virtual WriteOutcome write(const TranscriptionResult& result, const std::string& file,
                             const std::optional<WriteOptions>& options = std::nullopt) = 0;

  // "HH:MM:SS<marker>mmm", the hours left out when zero unless asked for;
  // every part is truncated in 32-bit arithmetic.
  std::string formatTime(float seconds, bool alwaysIncludeHours,
                         std::string_view decimalMarker) const;
  // A SubRip block: index, "start --> end" with hours and commas, the text
  // and a blank line.
  std::string formatSegment(int64_t index, float start, float end, std::string_view text) const;
  // A WebVTT cue: "start --> end" with dots, the text and a blank line.
  std::string formatTiming(float start, float end, std::string_view text) const;
};

// The result's JSON form, pretty-printed, as "<file>.json".
class WriteJSON : public ResultWriting {
 public:
  explicit WriteJSON(std::string outputDir) : outputDir_(std::move(outputDir)) {}
  const std::string& outputDir() const override { return outputDir_; }
  WriteOutcome write(const TranscriptionResult& result, const std::string& file,
                     const std::optional<WriteOptions>& options = std::nullopt) override;
  // The file's whole text.
  std::string content(const TranscriptionResult& result) const;

 private:
  std::string outputDir_;
};

// SubRip subtitles as "<file>.srt": one block per word for segments with
// words, else one per segment.
class WriteSRT : public ResultWriting {
 public:
  explicit WriteSRT(std::string outputDir, SubtitleOptions subtitles = {})
      : outputDir_(std::move(outputDir)), subtitles_(std::move(subtitles)) {}
  const std::string& outputDir() const override { return outputDir_; }
  WriteOutcome write(const TranscriptionResult& result, const std::string& file,
                     const std::optional<WriteOptions>& options = std::nullopt) override;
  // The file's whole text.
  std::string content(const TranscriptionResult& result) const;

 private:
  std::string outputDir_;
  SubtitleOptions subtitles_;
};

// WebVTT subtitles as "<file>.vtt", cut like the SubRip ones.
class WriteVTT : public ResultWriting {
 public:
  explicit WriteVTT(std::string outputDir, SubtitleOptions subtitles = {})
      : outputDir_(std::move(outputDir)), subtitles_(std::move(subtitles)) {}
  const std::string& outputDir() const override { return outputDir_; }
  WriteOutcome write(const TranscriptionResult& result, const std::string& file,
                     const std::optional<WriteOptions>& options = std::nullopt) override;
  // The file's whole text.
  std::string content(const TranscriptionResult& result) const;

 private:
  std::string outputDir_;
  SubtitleOptions subtitles_;
};

}  // namespace kestrune
