#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kestrune::cli {

// What `kestrune transcribe` was asked to do, as parsed.
struct TranscribeSettings {
  std::vector<std::string> files;
  // More inputs: a list of paths (one per line, or NUL-terminated), and
  // the audio in folders named in `files` with `recursive`.
  std::optional<std::string> filesFrom;
  bool nullSeparated = false;
  bool recursive = false;
  std::vector<std::string> globs;
  // One JSON line per input as it finishes; with `skipExisting` inputs it
  // records as done whose results exist are not done again.
  std::optional<std::string> manifest;
  bool skipExisting = false;
  std::optional<std::string> shard;  // "K/N"
  std::optional<std::string> model;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  std::optional<uint64_t> seed;
  std::string task = "transcribe";
  bool wordTimestamps = false;
  float temperature = 0.0f;
  float temperatureIncrement = 0.2f;
  int64_t fallbackCount = 5;
  int64_t maxTokens = 224;  // tokens decoded per window at most
  float compressionRatioThreshold = 2.4f;
  float logProbThreshold = -1.0f;
  float firstTokenLogProbThreshold = -1.5f;
  float noSpeechThreshold = 0.6f;
  bool vad = false;
  // Files transcribed at once; with `vad`, pieces of one file (0: as many
  // as the machine has processors).
  int64_t workers = 0;
  int64_t threads = 0;  // processors to use; 0: all this process may use
  bool incremental = false;
  double chunkSeconds = 120;
  std::vector<std::string> formats;
  std::optional<std::string> outputDir;
  std::optional<std::string> outputFile;
  bool overwrite = false;
  // Subtitle shaping; 0 leaves a limit off. With word timings, cues of
  // several words unless `wordCues`.
  int64_t maxLineWidth = 42;
  int64_t maxLineCount = 2;
  bool wordCues = false;
  bool verbose = false;
  // Whether standard error is a terminal (the bar) or not (plain lines,
  // one every `progressInterval` seconds; 0 only start and end).
  bool progressBar = false;
  double progressInterval = 30;
  // Tells whether the reader of standard output has gone (`| head`), so
  // that no further input is started for nobody; none: never.
  std::function<bool()> outputClosed;
};

struct DetectLanguageSettings {
  std::string file;
  std::optional<std::string> model;
  int64_t top = 5;
};

struct ConvertSettings {
  std::string checkpoint;
  std::string output;
  bool fp32 = false;
  std::string weights;  // "int8": the decoder's weights in 8 bits
  int64_t cacheLength = 224;
  std::string tokenizer;  // tokenizer files for a checkpoint without them
};

// Each returns the exit status: 0, or 1 when some file failed (each failure
// already reported on `err` as one line); runTranscribe returns 130 when
// Ctrl-C or SIGTERM stopped it (the files in hand are then left undone). Throws CommandFailure or
// UsageFailure when nothing could be done at all, OutputFailure or
// OutputClosed when standard output stopped taking results.
int runTranscribe(const TranscribeSettings& settings, std::ostream& out, std::ostream& err);
int runDetectLanguage(const DetectLanguageSettings& settings, std::ostream& out, std::ostream& err);

// Flushes `out`, standard output; throws OutputClosed when its reader has
// gone, OutputFailure with the system's reason when it cannot take more.
void flushStandardOutput(std::ostream& out);
int runConvert(const ConvertSettings& settings, std::ostream& out);

}  // namespace kestrune::cli
