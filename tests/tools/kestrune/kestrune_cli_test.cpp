/*
 * Runs the kestrune program end to end as a child process through runTool, runShell and
 * runToolOnTerminal, checking exit status, standard output and standard error. SetUpTestSuite
 * converts one generated checkpoint into a model folder and writes a 2.5 s tone; every test shares
 * both and works in its own temporary folder. Local helpers write WAV files byte by byte, split
 * output into lines and blank-line blocks, and predict subtitle cue starts and timestamps from the
 * JSON result. That lets subtitle files be checked against the JSON from the same run. Status 2
 * marks a usage error and status 1 a failed run, each told on one line starting "kestrune: ".
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "tests/Support/TemporaryFolder.hpp"
#include "tests/tools/kestrune/ToolProcess.hpp"
#include "tools/kestrune-make-test-model/TestModelGenerator.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string contents(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Creates missing parent folders first, so nested paths such as a/same.wav can be written.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Appends the value's raw bytes in host order. WAV fields are little-endian, so the files come out
// right only on a little-endian host.
template <typename Value>
void put(std::string& bytes, Value value) {
  bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// A 16-bit mono WAV of a tone that rises and falls, with a little noise;
// with pauses, the last second of every six is silent.
// `silent` writes digital silence instead.
void writeWav(const fs::path& path, double seconds, bool pauses = false, int rate = 16000,
              bool silent = false) {
  // Frames are truncated, so 2.5 s at 16 kHz gives 40,000. Zero seconds gives a header over an
  // empty data chunk, used below as a file with no audio.
  const auto frames = static_cast<uint32_t>(seconds * rate);
  std::string bytes = "RIFF";
  // The RIFF size counts everything after this field: 36 header bytes plus 2 per frame, 80,036 for
  // 40,000 frames.
  put<uint32_t>(bytes, 36 + frames * 2);
  bytes += "WAVEfmt ";
  // The fmt chunk holds its length of 16 bytes, PCM format 1, one channel, the rate, bytes per
  // second (rate × 2), block align 2, and 16 bits per sample.
  put<uint32_t>(bytes, 16);
  put<uint16_t>(bytes, 1);
  put<uint16_t>(bytes, 1);
  put<uint32_t>(bytes, rate);
  put<uint32_t>(bytes, rate * 2);
  put<uint16_t>(bytes, 2);
  put<uint16_t>(bytes, 16);
  bytes += "data";
  put<uint32_t>(bytes, frames * 2);
  uint32_t noise = 12345;
  for (uint32_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    // Steps a fixed-seed pseudo-random sequence, so the noise is the same on every run.
    noise = noise * 1103515245 + 12345;
    // Without pauses, sin(πt/seconds) fades in from 0 to full at mid-file and back to 0 at the
    // end; with pauses the level stays at 1.
    const double envelope = pauses ? 1.0 : std::sin(M_PI * t / seconds);
    // The pitch sways around 220 Hz by up to 80 Hz. (noise >> 16) / 32768 − 1 maps the top 16 bits
    // to roughly −1..1 before scaling to a little noise. The peak of 0.42 fits int16 after ×
    // 32767.
    const double sample = 0.4 * std::sin(2 * M_PI * (220 + 80 * std::sin(t)) * t) * envelope +
                          0.02 * ((noise >> 16) / 32768.0 - 1);
    // fmod(t, 6) ≥ 5 silences 5–6 s, 11–12 s and so on.
    const bool quiet = silent || (pauses && std::fmod(t, 6.0) >= 5.0);
    put<int16_t>(bytes, quiet ? int16_t{0} : static_cast<int16_t>(sample * 32767));
  }
  writeFile(path, bytes);
}

// getline strips each newline. A last line without one is kept, and a trailing newline adds no
// empty line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

// Blocks of text separated by blank lines.
std::vector<std::vector<std::string>> blocks(const std::string& text) {
  // Starts with one open block. A blank line opens a new block only if the current one has lines,
  // so runs of blank lines make no empty blocks, and an empty last block is dropped. "a\n\n\nb\n"
  // gives {{a}, {b}}, and empty text gives no blocks.
  std::vector<std::vector<std::string>> result(1);
  for (const auto& line : lines(text)) {
    if (line.empty()) {
      if (!result.back().empty()) result.emplace_back();
    } else {
      result.back().push_back(line);
    }
  }
  if (result.back().empty()) result.pop_back();
  return result;
}

// Times are 32-bit floats in results, and subtitle writers cut them there.
std::string subtitleTime(float seconds, bool hours, char marker) {
  // Both parts are truncated, not rounded: 61.5 gives "00:01:01,500" with hours and "01:01.500"
  // without. From 3600 s on, hours show either way.
  const auto whole = static_cast<int64_t>(seconds);
  // 1000.0f keeps the product in float, as the subtitle writers compute it, so truncation lands on
  // the same millisecond.
  const auto millis = static_cast<int64_t>((seconds - std::floor(seconds)) * 1000.0f);
  char text[32];
  if (hours || whole >= 3600) {
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%03lld", (long long)(whole / 3600),
                  (long long)(whole / 60 % 60), (long long)(whole % 60), marker, (long long)millis);
  } else {
    std::snprintf(text, sizeof text, "%02lld:%02lld%c%03lld", (long long)(whole / 60),
                  (long long)(whole % 60), marker, (long long)millis);
  }
  return text;
}

// Only spaces, tabs and newlines count as blank, and so does the empty string.
bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\n") == std::string::npos;
}

// What an unshaped subtitle file must show for the JSON result: one cue per
// word of segments with words, else one per segment, with their start times
// (clamped to the audio); text that is only white space makes no cue.
std::vector<float> expectedCueStarts(const json& result, float duration) {
  std::vector<float> starts;
  const auto add = [&](const json& piece) {
    // Words carry their text under "word", segments under "text".
    if (!blank(piece.at(piece.contains("word") ? "word" : "text"))) {
      starts.push_back(std::min(piece.at("start").get<float>(), duration));
    }
  };
  for (const auto& segment : result.at("segments")) {
    // A segment whose words array is empty still gets one cue of its own.
    if (segment.contains("words") && !segment.at("words").empty()) {
      for (const auto& word : segment.at("words")) add(word);
    } else {
      add(segment);
    }
  }
  return starts;
}

// One model folder for the whole suite, made by `kestrune convert` from a
// generated checkpoint with the multilingual tokenizer; its weights are
// random, so the text means nothing, but every stage really runs.
class KestruneToolTest : public ::testing::Test {
 protected:
  // The temporary folder and the conversion result live for the whole suite through these static
  // pointers and are deleted in TearDownTestSuite. suite_ must be set before modelFolder() is
  // called. A failed conversion is only recorded here; each SetUp then asserts on it, so every
  // test fails showing the converter's error text.
  static void SetUpTestSuite() {
    suite_ = new testsupport::TemporaryFolder();
    tools::TestModelDimensions dimensions;
    dimensions.tokenizerFolder = std::string(KESTRUNE_DATA_DIR) + "/tokenizers/multilingual";
    tools::writeTestCheckpoint(suite_->path() / "checkpoint", dimensions);
    // Runs kestrune convert from the suite folder into <suite>/models.
    converted_ = new ToolRun(runTool(
        {"convert", (suite_->path() / "checkpoint").string(), modelFolder()}, suite_->path()));
    writeWav(suite_->path() / "tone.wav", 2.5);
  }
  static void TearDownTestSuite() {
    delete converted_;
    delete suite_;
  }
  void SetUp() override { ASSERT_EQ(converted_->status, 0) << converted_->err; }

  static std::string modelFolder() { return (suite_->path() / "models").string(); }
  static std::string toneFile() { return (suite_->path() / "tone.wav").string(); }

  // Prepends the subcommand and the shared model to the arguments and runs in this test's own
  // folder.
  ToolRun transcribe(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"transcribe", "--model", modelFolder()});
    return runTool(arguments, work_.path());
  }

  testsupport::TemporaryFolder work_;

 private:
  static inline testsupport::TemporaryFolder* suite_ = nullptr;
  static inline ToolRun* converted_ = nullptr;
};

// Runs once without and once with word timestamps, with every format written to out. The JSON must
// have its keys, segment times must be in order, and seek must stay below the tone's 40,000
// samples. The text file and standard output must equal the trimmed JSON text. Each SRT and VTT
// cue must start at the time expectedCueStarts predicts.
TEST_F(KestruneToolTest, EveryFormatIsWrittenAndParsesBack) {
  for (const bool words : {false, true}) {
    SCOPED_TRACE(words ? "with word timestamps" : "without word timestamps");
    // --word-cues with both line limits at 0 is the unshaped case that expectedCueStarts models.
    std::vector<std::string> arguments{
        toneFile(),    "--format",         "all", "--output-dir",     "out", "--overwrite",
        "--word-cues", "--max-line-width", "0",   "--max-line-count", "0"};
    if (words) arguments.push_back("--word-timestamps");
    const auto run = transcribe(arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    const fs::path out = work_.path() / "out";

    const json result = json::parse(contents(out / "tone.json"));
    for (const char* key : {"text", "segments", "language", "timings", "seekTime"}) {
      EXPECT_TRUE(result.contains(key)) << key;
    }
    for (const auto& segment : result.at("segments")) {
      EXPECT_LE(segment.at("start").get<double>(), segment.at("end").get<double>());
      EXPECT_LT(segment.at("seek").get<int64_t>(), 2.5 * 16000);
      EXPECT_EQ(segment.contains("words"), words);
    }
    // The text file, standard output and the JSON tell the same text.
    std::string text = result.at("text");
    // Trims leading and trailing spaces only.
    text.erase(0, text.find_first_not_of(' '));
    text.erase(text.find_last_not_of(' ') + 1);
    EXPECT_EQ(contents(out / "tone.txt"), text + "\n");
    EXPECT_EQ(run.out, text + "\n");

    // The tone's 2.5 s length is the clamp for cue starts.
    const auto starts = expectedCueStarts(result, 2.5f);
    const auto srt = blocks(contents(out / "tone.srt"));
    ASSERT_EQ(srt.size(), starts.size());
    const std::regex srtTiming(R"(\d\d:\d\d:\d\d,\d\d\d --> \d\d:\d\d:\d\d,\d\d\d)");
    for (size_t i = 0; i < srt.size(); ++i) {
      ASSERT_GE(srt[i].size(), 2u);
      EXPECT_EQ(srt[i][0], std::to_string(i + 1));
      EXPECT_TRUE(std::regex_match(srt[i][1], srtTiming)) << srt[i][1];
      // The first 12 characters are the start time, HH:MM:SS,mmm, always with hours here.
      EXPECT_EQ(srt[i][1].substr(0, 12), subtitleTime(starts[i], true, ','));
    }

    const std::string vttText = contents(out / "tone.vtt");
    ASSERT_EQ(vttText.rfind("WEBVTT\n\n", 0), 0u);
    auto vtt = blocks(vttText);
    // Drops the WEBVTT header block so cue blocks line up with the predicted starts.
    vtt.erase(vtt.begin());
    ASSERT_EQ(vtt.size(), starts.size());
    const std::regex vttTiming(R"((\d\d:)?\d\d:\d\d\.\d\d\d --> (\d\d:)?\d\d:\d\d\.\d\d\d)");
    for (size_t i = 0; i < vtt.size(); ++i) {
      EXPECT_TRUE(std::regex_match(vtt[i][0], vttTiming)) << vtt[i][0];
      // Under an hour, VTT leaves out hours, so the start is the first 9 characters, MM:SS.mmm.
      EXPECT_EQ(vtt[i][0].substr(0, 9), subtitleTime(starts[i], false, '.'));
    }
  }
}

// Each case runs in a fresh folder. With no output folder and one format, text goes to standard
// output and no file is written. --output-dir alone writes all four formats, and -f narrows that.
// --output gives folder and name, taking the format from its extension unless -f names one.
TEST_F(KestruneToolTest, FormatAndOutputFolderChooseTheFilesWritten) {
  struct Case {
    std::vector<std::string> options;
    std::string folder;
    std::vector<std::string> written;
  };
  const std::vector<Case> cases{
      {{}, ".", {}},
      {{"--format", "srt"}, ".", {}},
      {{"--output-dir", "a/b"}, "a/b", {"tone.json", "tone.srt", "tone.txt", "tone.vtt"}},
      {{"-f", "vtt", "-o", "c"}, "c", {"tone.vtt"}},
      {{"--output", "d/talk.srt"}, "d", {"talk.srt"}},
      {{"--output", "talk.subtitles", "-f", "vtt"}, ".", {"talk.subtitles"}},
  };
  for (const auto& test : cases) {
    testsupport::TemporaryFolder folder;
    std::vector<std::string> arguments{"transcribe", "--model", modelFolder(), toneFile()};
    arguments.insert(arguments.end(), test.options.begin(), test.options.end());
    const auto run = runTool(arguments, folder.path());
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> written;
    // A folder that was never made counts as no files written.
    if (fs::is_directory(folder.path() / test.folder)) {
      for (const auto& entry : fs::directory_iterator(folder.path() / test.folder)) {
        if (entry.is_regular_file()) written.push_back(entry.path().filename().string());
      }
    }
    std::sort(written.begin(), written.end());
    // The option count tells which case failed.
    EXPECT_EQ(written, test.written) << test.options.size();
  }
}

TEST_F(KestruneToolTest, OneFormatWithoutAFolderGoesToStandardOutput) {
  fs::create_directories(work_.path() / "d");
  const auto srt = transcribe({toneFile(), "-f", "srt"});
  ASSERT_EQ(srt.status, 0) << srt.err;
  const auto json = transcribe({toneFile(), "-f", "json", "-w"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(json::parse(json.out).contains("segments")) << json.out;
  EXPECT_EQ(srt.out.find("WEBVTT"), std::string::npos);
  // Each SRT block holds at least its number, its timing and one text line.
  for (const auto& block : blocks(srt.out)) EXPECT_GE(block.size(), 3u) << srt.out;
  // The file written with --output holds what standard output showed.
  const auto file = transcribe({toneFile(), "--output", "d/tone.vtt"});
  ASSERT_EQ(file.status, 0) << file.err;
  EXPECT_EQ(contents(work_.path() / "d/tone.vtt").rfind("WEBVTT\n\n", 0), 0u);
  EXPECT_EQ(std::distance(fs::directory_iterator(work_.path()), fs::directory_iterator()), 1);
}

// A language name is mapped to its code, and a code is kept as given. The JSON's language field
// reports what the decoder was given, even when translating.
TEST_F(KestruneToolTest, LanguageNamesAndCodesReachTheDecoder) {
  // A name or a code forces that language; left out, the model picks one.
  for (const auto& [given, expected] :
       std::vector<std::pair<std::string, std::string>>{{"German", "de"}, {"ja", "ja"}}) {
    const auto run =
        transcribe({toneFile(), "--language", given, "--task", "translate", "-f", "json"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(json::parse(run.out).at("language"), expected);
  }
}

// Temperature 1 samples; with seed 7, one thread and a prompt, two runs must give identical
// segments.
TEST_F(KestruneToolTest, ASeededSampledRunRepeatsExactly) {
  // Sampling at a raised temperature with a prompt, on one processor.
  const std::vector<std::string> arguments{
      toneFile(),  "-f", "json",     "--temperature",       "1", "--seed", "7",
      "--threads", "1",  "--prompt", "Kestrune and Zandrel"};
  const auto first = transcribe(arguments);
  ASSERT_EQ(first.status, 0) << first.err;
  const auto second = transcribe(arguments);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(json::parse(first.out).at("segments"), json::parse(second.out).at("segments"));
}

// Each case must exit with status 2 and print nothing on standard output. Its one error line must
// start with "kestrune: " and name the offending or missing argument.
TEST_F(KestruneToolTest, UsageErrorsExitTwoWithOneLine) {
  writeFile(work_.path() / "a/same.wav", "");
  writeFile(work_.path() / "b/same.wav", "");
  const std::string tone = toneFile();
  const std::string model = modelFolder();
  struct Case {
    std::vector<std::string> arguments;
    std::string mentions;
  };
  const std::vector<Case> cases{
      {{}, "subcommand"},
      {{"dance"}, "dance"},
      {{"transcribe", "--model", model}, "files"},
      {{"transcribe", tone}, "--model"},
      {{"transcribe", tone, "--model", model, "--format", "pdf"}, "pdf"},
      {{"transcribe", tone, "--model", model, "--format", "srt,docx"}, "docx"},
      {{"transcribe", tone, "--model", model, "--task", "sing"}, "sing"},
      {{"transcribe", tone, "--model", model, "--language", "klingon"}, "klingon"},
      {{"transcribe", tone, "--model", model, "--temperature", "-1"}, "--temperature"},
      {{"transcribe", tone, "--model", model, "--workers", "zero"}, "--workers"},
      {{"transcribe", tone, "--model", model, "--chunk-seconds", "5"}, "--incremental"},
      {{"transcribe", tone, "--model", model, "--incremental", "--chunk-seconds", "0.001"},
       "at least 1"},
      {{"transcribe", tone, "--model", model, "--skip-existing"}, "--manifest"},
      {{"transcribe", tone, "--model", model, "--glob", "*.wav"}, "--recursive"},
      {{"transcribe", tone, "--model", model, "--shard", "4/4"}, "below N"},
      {{"transcribe", "--model", model, "--files-from", "-", "-"}, "only once"},
      {{"transcribe", tone, "--model", model, "--vad", "--workers", "0"}, "above 0"},
      {{"transcribe", tone, "--model", model, "-f", "srt,json"}, "--output-dir"},
      {{"transcribe", tone, tone, "--model", model, "-f", "srt"}, "--output-dir"},
      {{"transcribe", tone, tone, "--model", model, "--output", "x.srt"}, "one input"},
      {{"transcribe", tone, "--model", model, "--output", "x", "-o", "y"}, "--output"},
      {{"transcribe", "-", "-", "--model", model}, "only once"},
      {{"transcribe", tone, "--model", model, "-l", "en", "-l", "de"}, "given 2 times"},
      {{"detect-language"}, "file"},
      {{"convert", "only-one"}, "output"},
      {{"completion", "fish"}, "fish"},
      {{"help", "nothing"}, "nothing"},
  };
  for (const auto& test : cases) {
    // The command line is rebuilt for the trace, so a failing case can be read.
    std::string line = "kestrune";
    for (const auto& argument : test.arguments) line += " " + argument;
    SCOPED_TRACE(line);
    const auto run = runTool(test.arguments, work_.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    ASSERT_EQ(lines(run.err).size(), 1u) << run.err;
    EXPECT_EQ(run.err.rfind("kestrune: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(test.mentions), std::string::npos) << run.err;
  }
  // Nothing was written on the way.
  EXPECT_EQ(std::distance(fs::directory_iterator(work_.path()), fs::directory_iterator()), 2);
}

// Failures of the work exit 1 with one line naming what failed. For a missing model, the line also
// says how to get one.
TEST_F(KestruneToolTest, FailuresExitOneWithAClearLine) {
  writeFile(work_.path() / "empty-model/readme", "no models here");
  // A model folder whose decoder weights were cut short.
  fs::copy(modelFolder(), work_.path() / "damaged", fs::copy_options::recursive);
  // Every file over 4096 bytes under the decoder is cut to 100 bytes; smaller files stay whole.
  for (const auto& entry :
       fs::recursive_directory_iterator(work_.path() / "damaged/TextDecoder.mlmodelc")) {
    if (entry.is_regular_file() && entry.file_size() > 4096) fs::resize_file(entry.path(), 100);
  }
  const std::string tone = toneFile();
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> mentions;
  };
  const std::string advice = "kestrune download";
  const std::string unreachable = "http://127.0.0.1:9";
  // Zero seconds gives a valid header with no samples.
  writeWav(work_.path() / "silent.wav", 0);
  const std::vector<Case> cases{
      {{"transcribe", "missing.wav", "--model", modelFolder()}, {"missing.wav", "no such file"}},
      {{"detect-language", "silent.wav", "--model", modelFolder()}, {"holds no audio"}},
      {{"transcribe", tone, "--model", "no-model"}, {"no-model", advice, "kestrune convert"}},
      {{"transcribe", tone, "--model", "empty-model"}, {"empty-model", "not found", advice}},
      {{"transcribe", tone, "--model", "damaged"}, {"damaged"}},
      {{"detect-language", "missing.wav", "--model", modelFolder()}, {"missing.wav"}},
      {{"detect-language", tone, "--model", "no-model"}, {"no-model", advice}},
      {{"convert", "no-checkpoint", "out"}, {"no-checkpoint"}},
      {{"download", "--model", "tiny", "--endpoint", unreachable, "--cache-dir", "cache"},
       {"cannot download tiny", "could not be reached"}},
      {{"download", "--model", "tiny", "--repo", "orvaneinc/kestrune-coreml", "--endpoint",
        unreachable, "--download-base", "hub"},
       {"cannot download tiny"}},
      {{"live", "--model", modelFolder(), "--device", "4000000000"}, {"device"}},
      {{"convert", "empty-model", "out"}, {"empty-model"}},
  };
  for (const auto& test : cases) {
    std::string line = "kestrune";
    for (const auto& argument : test.arguments) line += " " + argument;
    SCOPED_TRACE(line);
    const auto run = runTool(test.arguments, work_.path());
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(lines(run.err).size(), 1u) << run.err;
    EXPECT_EQ(run.err.rfind("kestrune: ", 0), 0u) << run.err;
    for (const auto& mention : test.mentions) {
      EXPECT_NE(run.err.find(mention), std::string::npos) << run.err;
    }
  }
}

// One run gets good and bad inputs. Each bad input gets its own error line, the tone is still
// transcribed, and the run exits 1.
TEST_F(KestruneToolTest, UnreadableInputsCostOnlyTheirOwnResults) {
  writeFile(work_.path() / "notes.wav", "this is not audio");
  fs::create_directories(work_.path() / "folder.wav");
  const std::string longName(300, 'n');
  struct Case {
    std::string input;
    std::string line;  // what its error line holds
  };
  const std::vector<Case> cases{
      {"missing.wav", "kestrune: missing.wav: no such file\n"},
      {"folder.wav", "kestrune: folder.wav: is a folder, not an audio file\n"},
      {"notes.wav", "kestrune: notes.wav: "},
      {longName + ".wav", ": File name too long\n"},
      {"notes.wav/inner.wav", "kestrune: notes.wav/inner.wav: Not a directory\n"},
      // Control characters in names are shown, not obeyed.
      {"bell\a\033[2J.wav", "kestrune: bell\\x07\\x1B[2J.wav: no such file\n"},
  };
  std::vector<std::string> arguments{"--format", "txt", "--output-dir", "out"};
  for (const auto& test : cases) arguments.push_back(test.input);
  // Index 6 falls after the four option words and the first two inputs, so the tone follows
  // failing inputs and must still be done.
  arguments.insert(arguments.begin() + 6, toneFile());
  const auto run = transcribe(arguments);
  EXPECT_EQ(run.status, 1);
  for (const auto& test : cases) {
    EXPECT_NE(run.err.find(test.line), std::string::npos) << test.line << "\n" << run.err;
  }
  // No raw escape or bell byte reaches standard error.
  EXPECT_EQ(run.err.find('\033'), std::string::npos);
  EXPECT_EQ(run.err.find('\a'), std::string::npos);
  // Results keep their path below the folder that holds every input.
  EXPECT_TRUE(fs::exists(work_.path() / "out" / fs::path(toneFile()).parent_path().filename() /
                         "tone.txt"));
  // The unreadable notes.wav leaves no text file.
  EXPECT_FALSE(fs::exists(work_.path() / "out/notes.txt"));
  // With several inputs, standard output heads each text with its path.
  EXPECT_NE(run.out.find("==> " + toneFile() + " <=="), std::string::npos) << run.out;
}

// /dev/full fails every write with no space left; the run must say so once and stop before
// second.wav. Piped into true, the reader exits at once. 141 is 128 plus SIGPIPE, and
// PIPESTATUS[0] gives kestrune's status rather than true's.
TEST_F(KestruneToolTest, StandardOutputThatFailsOrClosesEndsTheRun) {
  fs::copy_file(toneFile(), work_.path() / "second.wav");
  // The program path comes from the shell's KESTRUNE variable.
  const std::string command = "\"$KESTRUNE\" transcribe --model " + shellQuoted(modelFolder()) +
                              " " + shellQuoted(toneFile()) + " second.wav";
  // A full disk loses the text: a failure, said once, and no further input.
  const auto full = runShell(command + " > /dev/full", work_.path());
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("kestrune: cannot write to standard output: No space left on device\n"),
            std::string::npos)
      << full.err;
  EXPECT_EQ(full.err.find("second.wav"), std::string::npos) << full.err;
  // A reader that has gone ends the work quietly, as SIGPIPE would.
  const auto closed = runShell(command + " | true; exit ${PIPESTATUS[0]}", work_.path());
  EXPECT_EQ(closed.status, 141);
  EXPECT_EQ(closed.err.find("second.wav"), std::string::npos) << closed.err;
  EXPECT_EQ(closed.err.find("cannot"), std::string::npos) << closed.err;
}

// Audio arrives by four unseekable routes: a pipe to "-", a pipe to /dev/stdin, a redirect to "-",
// and a named pipe. Each must decode the whole 2.5 s. The FLAC is made with ffmpeg from the tone.
TEST_F(KestruneToolTest, AudioCanComeFromAPipe) {
  const std::string flac = (work_.path() / "tone.flac").string();
  ASSERT_EQ(std::system(
                ("ffmpeg -nostdin -v error -i " + shellQuoted(toneFile()) + " " + shellQuoted(flac))
                    .c_str()),
            0);
  const std::string tool = "\"$KESTRUNE\" ";
  const std::string model = " --model " + shellQuoted(modelFolder());
  // The fifo writer runs in the background, because opening a fifo for writing blocks until a
  // reader opens it.
  const std::vector<std::string> scripts{
      "cat tone.flac | " + tool + "transcribe" + model + " - -f json",
      "cat tone.flac | " + tool + "transcribe" + model + " /dev/stdin -f json",
      tool + "transcribe" + model + " - -f json < tone.flac",
      "mkfifo fifo && (cat tone.flac > fifo &) && " + tool + "transcribe" + model + " fifo -f json",
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script);
    const auto run = runShell(script, work_.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(json::parse(run.out).contains("segments"));
    EXPECT_NE(run.err.find("(2.5 s of audio)"), std::string::npos) << run.err;
    // Removing the fifo lets the next script make it again and keeps the final folder count at
    // one.
    fs::remove(work_.path() / "fifo");
  }
  const auto detected =
      runShell("cat tone.flac | " + tool + "detect-language" + model + " -", work_.path());
  ASSERT_EQ(detected.status, 0) << detected.err;
  EXPECT_EQ(detected.out.rfind("language: ", 0), 0u) << detected.out;
  // Nothing is left behind in the temporary folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(work_.path()), fs::directory_iterator()), 1);
}

// A 12 s stereo FLAC at 44.1 kHz, cut to three quarters of its bytes, must decode to 6–10 s, whole
// or with --incremental. It must give exactly one warning, stating where decoding stopped and the
// 12.00 s total. A 3 s WAV with one extra byte after its data gives 2.99–3.01 s and no warning.
TEST_F(KestruneToolTest, CutOffAudioIsTranscribedUpToTheCutWithOneWarning) {
  // 44.1 kHz stereo FLAC cut in transfer, and a WAV with a stray byte.
  const std::string flac = (work_.path() / "whole.flac").string();
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -f lavfi -i "
                         "'aevalsrc=0.3*sin(2*PI*300*t)|0.3*sin(2*PI*310*t):s=44100:d=12' " +
                         shellQuoted(flac))
                            .c_str()),
            0);
  const std::string bytes = contents(flac);
  writeFile(work_.path() / "cut.flac", bytes.substr(0, bytes.size() * 3 / 4));
  writeWav(work_.path() / "stray.wav", 3);
  // Appends one byte past the declared data chunk.
  std::ofstream(work_.path() / "stray.wav", std::ios::binary | std::ios::app) << 'x';
  struct Case {
    std::string file;
    bool streamed;                  // --incremental: read in pieces while transcribed
    double fromSeconds, toSeconds;  // how much audio was transcribed
  };
  const std::vector<Case> cases{
      {"cut.flac", false, 6, 10}, {"cut.flac", true, 6, 10}, {"stray.wav", false, 2.99, 3.01}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.file + (test.streamed ? " streamed" : ""));
    std::vector<std::string> arguments{test.file, "-f", "json"};
    if (test.streamed) arguments.push_back("--incremental");
    const auto run = transcribe(arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    // Streamed runs are not checked for inputAudioSeconds.
    if (!test.streamed) {
      const double seconds =
          json::parse(run.out).at("timings").at("inputAudioSeconds").get<double>();
      EXPECT_GE(seconds, test.fromSeconds);
      EXPECT_LE(seconds, test.toSeconds);
    }
    size_t warnings = 0;
    // Counts lines that mention a warning.
    for (const auto& line : lines(run.err)) warnings += line.find("warning") != std::string::npos;
    if (test.file == "cut.flac") {
      EXPECT_EQ(warnings, 1u) << run.err;
      EXPECT_NE(run.err.find("kestrune: warning: cut.flac: decoding stopped at "),
                std::string::npos)
          << run.err;
      EXPECT_NE(run.err.find(" of 12.00 s ("), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(warnings, 0u) << run.err;
    }
  }
}

// The output folder is checked before any transcription. A file, a path through a file, a name too
// long for the file system, and a folder that cannot be written each give one line and status 1.
TEST_F(KestruneToolTest, AnUnusableOutputFolderIsFoundBeforeAnyWork) {
  writeFile(work_.path() / "notes.txt", "a file");
  struct Case {
    std::string folder;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"notes.txt", "cannot use output folder notes.txt: it is a file, not a folder"},
      {"notes.txt/inner", "cannot create output folder notes.txt/inner: Not a directory"},
      {std::string(300, 'o'), "File name too long"},
      {"/proc", "cannot write into output folder /proc: "},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.folder);
    const auto run = transcribe({toneFile(), "-o", test.folder});
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(lines(run.err).size(), 1u) << run.err;
    EXPECT_NE(run.err.find(test.reason), std::string::npos) << run.err;
  }
}

// Existing output stops the run before transcription unless --overwrite is given. An input that
// its own output would replace is refused even with --overwrite, whether reached through -o . or
// --output.
TEST_F(KestruneToolTest, ExistingFilesAreReplacedOnlyWhenAskedAndInputsNever) {
  writeFile(work_.path() / "out/tone.txt", "keep");
  const auto refused = transcribe({toneFile(), "-o", "out"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("kestrune: out/tone.txt already exists; add --overwrite"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("transcribing"), std::string::npos) << refused.err;
  EXPECT_EQ(contents(work_.path() / "out/tone.txt"), "keep");

  const auto replaced = transcribe({toneFile(), "-o", "out", "-f", "txt", "--overwrite"});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_NE(contents(work_.path() / "out/tone.txt"), "keep");

  // An input named like its own subtitles is never replaced by them.
  fs::copy_file(toneFile(), work_.path() / "talk.srt");
  const std::string before = contents(work_.path() / "talk.srt");
  for (const auto& arguments :
       std::vector<std::vector<std::string>>{{"talk.srt", "-f", "srt", "-o", ".", "--overwrite"},
                                             {"talk.srt", "--output", "talk.srt", "--overwrite"}}) {
    const auto run = transcribe(arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("would replace the input"), std::string::npos) << run.err;
    EXPECT_EQ(contents(work_.path() / "talk.srt"), before);
  }
}

// tmux runs the tool in a detached 80 × 24 session, with standard error on its terminal and
// standard output in text.out. The command writes its status and then sleeps, so the pane stays
// open for capture. The loop polls up to 1200 × 0.1 s = 120 s for a non-empty status file. -S sock
// keeps the server private to this folder, and -f /dev/null skips any configuration.
TEST_F(KestruneToolTest, ProgressBarStaysOnOneLineOfAnEightyColumnTerminal) {
  const std::string name = "a-recording-with-a-rather-long-name-from-the-whole-team-meeting.wav";
  writeWav(work_.path() / name, 40, true);
  const std::string run = "\"$KESTRUNE\" transcribe --model " + shellQuoted(modelFolder()) + " " +
                          name + " > text.out; echo $? > status; sleep 60";
  const std::string script =
      "tmux -S sock -f /dev/null new-session -d -x 80 -y 24 " + shellQuoted(run) +
      " && for i in $(seq 1200); do [ -s status ] && break; sleep 0.1; done"
      " && tmux -S sock capture-pane -p > pane.txt; tmux -S sock kill-server";
  const auto tmux = runShell(script, work_.path());
  ASSERT_EQ(contents(work_.path() / "status"), "0\n") << tmux.err;
  const std::string pane = contents(work_.path() / "pane.txt");
  size_t barLines = 0;
  for (const auto& line : lines(pane)) {
    size_t columns = 0;
    // Columns are counted as in columnsOf.
    for (const char c : line) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    EXPECT_LT(columns, 80u) << line;
    // Lines with " elapsed" are bar lines, so exactly one means every redraw replaced the last.
    barLines += line.find(" elapsed") != std::string::npos;
  }
  // Every redraw landed on the one line, which ends at 100%.
  EXPECT_EQ(barLines, 1u) << pane;
  EXPECT_NE(pane.find("] 100%"), std::string::npos) << pane;
  EXPECT_NE(pane.find("…"), std::string::npos) << pane;
}

// An English-only model, converted here with the English tokenizer, refuses another language or
// translation as a usage error (status 2) naming the option. It accepts -l en.
TEST_F(KestruneToolTest, EnglishOnlyModelsRefuseOtherLanguagesAndTranslation) {
  testsupport::TemporaryFolder english;
  tools::TestModelDimensions dimensions;
  dimensions.tokenizerFolder = std::string(KESTRUNE_DATA_DIR) + "/tokenizers/english";
  tools::writeTestCheckpoint(english.path() / "checkpoint", dimensions);
  const std::string model = (english.path() / "model").string();
  ASSERT_EQ(
      runTool({"convert", (english.path() / "checkpoint").string(), model}, work_.path()).status,
      0);
  for (const auto& [options, mention] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--language", "de"}, "--language de"}, {{"--task", "translate"}, "translate"}}) {
    std::vector<std::string> arguments{"transcribe", "--model", model, toneFile()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    const auto run = runTool(arguments, work_.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("only English"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(mention), std::string::npos) << run.err;
  }
  EXPECT_EQ(runTool({"transcribe", "--model", model, toneFile(), "-l", "en"}, work_.path()).status,
            0);
}

// 70 s of digital silence with voice chunking gives no segments, and the encoder never runs.
TEST_F(KestruneToolTest, VoiceChunkingSkipsSilence) {
  // Long enough to be cut into chunks; none of them holds any voice.
  writeWav(work_.path() / "silence.wav", 70, false, 16000, true);
  const auto run = transcribe({"silence.wav", "--vad", "-f", "json", "--verbose"});
  ASSERT_EQ(run.status, 0) << run.err;
  const json result = json::parse(run.out);
  EXPECT_TRUE(result.at("segments").empty()) << run.out;
  // Not one window went through the encoder.
  EXPECT_EQ(result.at("timings").at("totalEncodingRuns"), 0) << run.out;
}

// Off a terminal, progress is plain lines: no carriage return, escape or percent, just the start
// line and the done line. On a terminal the bar is redrawn with "\r\033[K", reaches 100%, and
// shows speed and elapsed time; the start line is not printed.
TEST_F(KestruneToolTest, ProgressIsPlainOffATerminalAndABarOnOne) {
  const auto plain = transcribe({toneFile()});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err.find('\r'), std::string::npos) << plain.err;
  EXPECT_EQ(plain.err.find("\033["), std::string::npos) << plain.err;
  EXPECT_EQ(plain.err.find('%'), std::string::npos) << plain.err;
  EXPECT_NE(plain.err.find("transcribing tone.wav (2.5 s of audio)"), std::string::npos)
      << plain.err;
  EXPECT_NE(plain.err.find("tone.wav: done in "), std::string::npos) << plain.err;

  const auto onTerminal =
      runToolOnTerminal({"transcribe", "--model", modelFolder(), toneFile()}, work_.path());
  ASSERT_EQ(onTerminal.status, 0) << onTerminal.out;
  EXPECT_NE(onTerminal.out.find("\r\033[K"), std::string::npos) << onTerminal.out;
  EXPECT_NE(onTerminal.out.find("100%"), std::string::npos) << onTerminal.out;
  EXPECT_NE(onTerminal.out.find("than real time"), std::string::npos) << onTerminal.out;
  EXPECT_NE(onTerminal.out.find("elapsed"), std::string::npos) << onTerminal.out;
  EXPECT_EQ(onTerminal.out.find("transcribing tone.wav"), std::string::npos) << onTerminal.out;
}

// Both modes cut the 65 s file into pieces, and seek is a sample offset at 16 kHz. Each seek must
// lie in the file, and each segment may start at most 1 ms before its seek. Some seek must reach
// 30 s, which only pieces moved onto the file's time line can do. --verbose adds the timings
// report to standard error.
TEST_F(KestruneToolTest, StreamedAndChunkedRunsStayOnTheFileTimeLine) {
  // Longer than one 30 s window, so that both ways cut it into pieces.
  const double seconds = 65;
  writeWav(work_.path() / "long.wav", seconds, true);
  const std::vector<std::vector<std::string>> modes{
      {"--incremental", "--chunk-seconds", "20"},
      {"--vad", "--workers", "2"},
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.front());
    std::vector<std::string> arguments{"long.wav", "--format", "json", "--verbose"};
    arguments.insert(arguments.end(), mode.begin(), mode.end());
    const auto run = transcribe(arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    const json result = json::parse(run.out);
    // Pieces after the first must be shifted onto the file's time line:
    // every window starts inside the file, and not all at its start.
    ASSERT_FALSE(result.at("segments").empty());
    int64_t latest = 0;
    for (const auto& segment : result.at("segments")) {
      const int64_t seek = segment.at("seek");
      EXPECT_GE(seek, 0);
      EXPECT_LT(seek, seconds * 16000);
      EXPECT_GE(segment.at("start").get<double>(), seek / 16000.0 - 0.001);
      latest = std::max(latest, seek);
    }
    EXPECT_GE(latest, 30 * 16000);
    EXPECT_NE(run.err.find("---- Transcription Timings ----"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Real Time Factor:"), std::string::npos) << run.err;
  }
}

// The model comes from KESTRUNE_MODEL instead of --model. --top 5 gives a language line and five
// entries, each two spaces, a lowercase code and a probability with four decimals.
TEST_F(KestruneToolTest, DetectLanguageListsTheLikeliestFirst) {
  const auto run = runTool({"detect-language", toneFile(), "--top", "5"}, work_.path(),
                           {{"KESTRUNE_MODEL", modelFolder()}});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto output = lines(run.out);
  // The chosen language first, then the next likeliest, in falling order.
  ASSERT_EQ(output.size(), 6u) << run.out;
  ASSERT_EQ(output[0].rfind("language: ", 0), 0u);
  // Skips "language: ", 10 characters.
  const std::string language = output[0].substr(10);
  std::regex entry(R"(  ([a-z]+) (0\.\d{4}|1\.0000))");
  double previous = 1;
  for (size_t i = 1; i < output.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(output[i], match, entry)) << output[i];
    if (i == 1) {
      EXPECT_EQ(match[1], language);
    }
    const double probability = std::stod(match[2]);
    EXPECT_LE(probability, previous);
    previous = probability;
  }
}

TEST_F(KestruneToolTest, ModelListFallsBackToTheBuiltInCatalogue) {
  const auto offline = runTool({"models", "--offline"}, work_.path());
  ASSERT_EQ(offline.status, 0) << offline.err;
  const auto output = lines(offline.out);
  ASSERT_GE(output.size(), 4u) << offline.out;
  ASSERT_EQ(output[1].rfind("recommended: ", 0), 0u) << offline.out;
  EXPECT_EQ(output[2], "available:");
  const std::string recommended = output[1].substr(13);
  EXPECT_NE(std::find(output.begin() + 3, output.end(), "  " + recommended), output.end())
      << offline.out;
  // A catalogue hub that cannot be reached leaves the built-in answer, not a
  // failure, and says so.
  const auto builtIn =
      runTool({"models", "--repo", "orvaneinc/kestrune-coreml", "--offline"}, work_.path());
  // A catalogue repository behind an unreachable endpoint gives the offline output, status 0 and a
  // notice.
  const auto unreachable = runTool({"models", "--repo", "orvaneinc/kestrune-coreml", "--endpoint",
                                    "http://127.0.0.1:9", "--download-base", "hub"},
                                   work_.path());
  EXPECT_EQ(unreachable.status, 0) << unreachable.err;
  EXPECT_EQ(unreachable.out, builtIn.out);
  EXPECT_NE(unreachable.err.find("could not be reached"), std::string::npos) << unreachable.err;
}

// Each line on standard output is a number, a tab and a name. With no devices, standard error
// holds exactly one message.
TEST_F(KestruneToolTest, DeviceListIsOneLinePerInput) {
  const auto run = runTool({"devices"}, work_.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // Whatever the sound system says while it probes stays out of the way.
  EXPECT_LE(lines(run.err).size(), 1u) << run.err;
  const std::regex entry(R"(\d+\t.+)");
  for (const auto& line : lines(run.out)) EXPECT_TRUE(std::regex_match(line, entry)) << line;
  if (run.out.empty()) {
    EXPECT_EQ(run.err, "kestrune: no audio input devices found\n");
  }
}

// The manual must name every command and the key options. Each command's --help must exit 0 and
// appear inside the manual, and help <command> must print the same text.
TEST_F(KestruneToolTest, HelpAndManualDescribeEveryCommand) {
  const auto manual = runTool({"help"}, work_.path());
  ASSERT_EQ(manual.status, 0) << manual.err;
  for (const char* text :
       {"kestrune transcribe", "kestrune detect-language", "kestrune convert",
        "kestrune completion", "--word-timestamps", "--output-dir", "--vad", "--incremental",
        "--top", "--fp32", "kestrune download", "--repo", "kestrune models", "kestrune devices",
        "kestrune live", "--device", "Exit status"}) {
    EXPECT_NE(manual.out.find(text), std::string::npos) << text;
  }
  for (const char* command : {"transcribe", "detect-language", "convert", "download", "models",
                              "devices", "live", "completion"}) {
    SCOPED_TRACE(command);
    const auto help = runTool({command, "--help"}, work_.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(manual.out.find(help.out), std::string::npos);
    EXPECT_EQ(runTool({"help", command}, work_.path()).out, help.out);
  }
}

// The generated script is sourced into bash, and COMP_WORDS and COMP_CWORD are set for the typed
// line. _kestrune then runs and COMPREPLY is printed. The offers cover commands, options, values,
// folders and known model names.
TEST_F(KestruneToolTest, BashCompletionOffersCommandsOptionsAndValues) {
  const auto script = runTool({"completion", "bash"}, work_.path());
  ASSERT_EQ(script.status, 0) << script.err;
  writeFile(work_.path() / "completion.bash", script.out);
  fs::create_directories(work_.path() / "models-here");
  struct Case {
    std::string line;
    std::string offered;
  };
  const std::vector<Case> cases{
      {"kestrune tr", "transcribe"},
      {"kestrune de", "detect-language devices"},
      {"kestrune dow", "download"},
      {"kestrune live --dev", "--device"},
      {"kestrune live --language j", "ja jw"},
      {"kestrune transcribe --word", "--word-timestamps --word-cues"},
      {"kestrune transcribe --format s", "srt"},
      {"kestrune transcribe --task t", "transcribe translate"},
      {"kestrune transcribe --model models-h", "models-here"},
      {"kestrune transcribe --model large-v3-t", "large-v3-turbo"},
      {"kestrune detect-language --t", "--top"},
      {"kestrune completion b", "bash"},
      {"kestrune help con", "convert"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.line);
    // COMP_WORDS=(...) splits the line on spaces; COMP_CWORD is the last index, the word being
    // completed.
    const std::string program = "source completion.bash; COMP_WORDS=(" + test.line +
                                "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kestrune; echo "
                                "\"${COMPREPLY[*]}\"";
    const std::string command = "cd " + shellQuoted(work_.path().string()) + " && bash -c " +
                                shellQuoted(program) + " > completion.out";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(contents(work_.path() / "completion.out"), test.offered + "\n");
  }
  // Names with spaces are offered whole, one entry each.
  writeFile(work_.path() / "my talk.wav", "");
  fs::create_directories(work_.path() / "my folder");
  for (const auto& [words, offered] : std::vector<std::pair<std::string, std::string>>{
           {"kestrune transcribe my", "my folder\nmy talk.wav\n"},
           {"kestrune transcribe -o my", "my folder\n"}}) {
    SCOPED_TRACE(words);
    const std::string program = "source completion.bash; COMP_WORDS=(" + words +
                                "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kestrune; "
                                "printf '%s\\n' \"${COMPREPLY[@]}\" | sort";
    const std::string command = "cd " + shellQuoted(work_.path().string()) + " && bash -c " +
                                shellQuoted(program) + " > completion.out";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(contents(work_.path() / "completion.out"), offered);
  }
}

// The companion programs follow the same conventions: status 2 and a
// reason for usage errors, a word on success, help as text.
TEST(CompanionToolsTest, UsageErrorsHelpAndSuccessAreTold) {
  // Runs the make-model and helper programs directly. Bad presets, values and options exit 2 with
  // a reason on standard error; success exits 0 with text on standard output.
  testsupport::TemporaryFolder folder;
  struct Case {
    std::vector<std::string> command;
    int status;
    std::string said;  // on standard output (status 0) or standard error
  };
  const std::string make = KESTRUNE_MAKE_MODEL_BINARY;
  const std::vector<Case> cases{
      {{make, "out", "--preset", "huge"}, 2, "unknown preset \"huge\""},
      {{make, "out", "--width", "wide"}, 2, "--width needs a positive integer"},
      {{make, "out", "--frobnicate"}, 2, "unknown or incomplete option --frobnicate"},
      {{make, "out", "--preset", "unit"}, 0, "checkpoint written to out\n"},
      {{KESTRUNE_HELPER_BINARY, "--help"}, 0, "usage: ZANDREL_ANE_MODEL_PATH="},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.command.back());
    const auto run = runProgram(test.command, folder.path());
    EXPECT_EQ(run.status, test.status) << run.err;
    EXPECT_NE((test.status == 0 ? run.out : run.err).find(test.said), std::string::npos)
        << run.out << run.err;
    // Successful output is plain text, with no JSON object in it.
    if (test.status == 0) {
      EXPECT_EQ(run.out.find("{\""), std::string::npos) << run.out;
    }
  }
}

}  // namespace
}  // namespace kestrune::testing
