/*
 * Tests the subtitle and JSON result writers: time formatting, conversion of transcription
 * segments into SRT and VTT cues, shaping cues to a line width and count, and writing files into
 * an output folder. Each test works in its own scratch folder under the build tree, so entries()
 * can check that a write leaves exactly the expected files. The helpers word, segment and
 * resultWith build results in memory. write returns either a file URL string or a captured
 * exception, and the tests check both branches.
 */
#include "Kestrune/Utilities/ResultWriter.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the build tree, removed afterwards.
class ResultWriterTest : public testing::Test {
 protected:
  // The process id keeps folders of concurrent runs of the same test apart. Removing first clears
  // leftovers from an earlier run that never reached TearDown.
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(KESTRUNE_BINARY_DIR) / "tests-scratch" /
           ("ResultWriter-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode makes line endings compare byte for byte.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
  // Bare file names in directory-iterator order; tests compare only against lists of zero or one
  // entry, so the order does not matter.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  fs::path dir_;
};

// Every word gets the token list {1} and probability 0.9; the tests vary only text and times.
WordTiming word(std::string text, float start, float end) {
  return WordTiming{std::move(text), {1}, start, end, 0.9f};
}

// words stays nullopt unless given, which differs from an empty list; the SRT test checks that
// both give one block per segment.
TranscriptionSegment segment(float start, float end, std::string text,
                             std::optional<std::vector<WordTiming>> words = std::nullopt) {
  return TranscriptionSegment{
      .start = start, .end = end, .text = std::move(text), .words = std::move(words)};
}

std::shared_ptr<TranscriptionResult> resultWith(std::vector<TranscriptionSegment> segments) {
  return TranscriptionResult::make("text", std::move(segments), "en", {});
}

// formatTime truncates instead of rounding: 59.9999 gives 00:59.999, not 01:00.000. Without the
// hours flag, hours still appear once the time reaches an hour, so 3725 s gives 01:02:05.000. The
// marker is copied verbatim between seconds and milliseconds, even a printf-like "%d".
TEST_F(ResultWriterTest, FormatTimeTruncatesEveryPart) {
  const WriteSRT writer(dir_.string());
  struct Case {
    float seconds;
    bool hours;
    const char* marker;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {3.5f, true, ",", "00:00:03,500"},       {65.25f, false, ".", "01:05.250"},
      {3725.0f, false, ".", "01:02:05.000"},   {0.0f, false, ".", "00:00.000"},
      {59.9999f, false, ".", "00:59.999"},     {3599.5f, false, ".", "59:59.500"},
      {36000.0f, true, "%d", "10:00:00%d000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writer.formatTime(c.seconds, c.hours, c.marker), c.expected) << c.seconds;
  }
}

// A segment with words yields one block per word. A segment without words, or with an empty word
// list, yields one block with its own text and times. Blocks are numbered from 1 and end with an
// empty line.
TEST_F(ResultWriterTest, SRTWritesOneBlockPerWordWhenASegmentHasWords) {
  const auto result = resultWith({
      segment(0.0f, 1.5f, " Hello there",
              std::vector{word(" Hello", 0.0f, 0.5f), word(" there", 0.5f, 1.5f)}),
      segment(1.5f, 3.25f, " no words"),
      segment(3.25f, 4.0f, " empty list", std::vector<WordTiming>{}),
  });
  const auto outcome = WriteSRT(dir_.string()).write(*result, "talk");
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  EXPECT_EQ(std::get<std::string>(outcome), "file://" + (dir_ / "talk.srt").string());
  EXPECT_EQ(read(dir_ / "talk.srt"),
            "1\n00:00:00,000 --> 00:00:00,500\n Hello\n\n"
            "2\n00:00:00,500 --> 00:00:01,500\n there\n\n"
            "3\n00:00:01,500 --> 00:00:03,250\n no words\n\n"
            "4\n00:00:03,250 --> 00:00:04,000\n empty list\n\n");
  // No temporary or extra file may be left beside the output.
  EXPECT_EQ(entries(), std::vector<std::string>{"talk.srt"});
}

// Renders cues as "[start-end] text|" with two decimals, so a whole list of cues compares as one
// string.
std::string cueText(const std::vector<SubtitleCue>& cues) {
  std::string text;
  for (const auto& cue : cues) {
    char times[64];
    std::snprintf(times, sizeof times, "[%.2f-%.2f] ", cue.start, cue.end);
    text += times + cue.text + "|";
  }
  return text;
}

// Cues never come out empty or past the end of the audio, whatever the
// decoder produced: blank segments and words, and times beyond the audio.
TEST_F(ResultWriterTest, CuesSkipBlankTextAndStayInsideTheAudio) {
  // A blank segment (0 to 1) and a blank word (" " at 1.5 to 2) give no cue. With duration 10, the
  // segment from 9.5 to 12 is cut to end at 10.00. The segment from 12 to 13, which starts past
  // the end, is clamped to 10.00-10.00 instead of being dropped.
  const auto result = resultWith({
      segment(0.0f, 1.0f, " "),
      segment(1.0f, 2.0f, " One", std::vector{word(" One", 1.0f, 1.5f), word(" ", 1.5f, 2.0f)}),
      segment(9.5f, 12.0f, " late"),
      segment(12.0f, 13.0f, " later"),
  });
  EXPECT_EQ(cueText(subtitleCues(*result, {.duration = 10.0f})),
            "[1.00-1.50]  One|[9.50-10.00]  late|[10.00-10.00]  later|");
  EXPECT_EQ(WriteSRT(dir_.string(), {.duration = 10.0f}).content(*result),
            "1\n00:00:01,000 --> 00:00:01,500\n One\n\n"
            "2\n00:00:09,500 --> 00:00:10,000\n late\n\n"
            "3\n00:00:10,000 --> 00:00:10,000\n later\n\n");
  // Text made only of a newline counts as blank too, leaving just the VTT header.
  EXPECT_EQ(WriteVTT(dir_.string()).content(*resultWith({segment(0, 1, "\n")})), "WEBVTT\n\n");
}

TEST_F(ResultWriterTest, CuesAreShapedToLineWidthAndCount) {
  // The segment text stops at "over", but the timed cues still end with "the lazy dog.", so
  // grouped cues take their text from the words, not from the segment.
  const auto words =
      std::vector{word(" The", 0.0f, 0.4f), word(" quick", 0.4f, 0.9f), word(" brown", 0.9f, 1.3f),
                  word(" fox", 1.3f, 1.6f), word(" jumps", 1.6f, 2.0f), word(" over", 2.0f, 2.4f),
                  word(" the", 2.4f, 2.6f), word(" lazy", 2.6f, 3.0f),  word(" dog.", 3.0f, 3.5f)};
  const auto timed = resultWith({segment(0.0f, 3.5f, " The quick brown fox jumps over", words)});
  const auto plain =
      resultWith({segment(0.0f, 8.0f, " The quick brown fox jumps over the lazy dog.")});
  struct Case {
    std::shared_ptr<TranscriptionResult> result;
    SubtitleOptions options;
    std::string expected;
  };
  // Width 16 with two lines: "The quick brown" is 15 characters and adding " fox" would make 19,
  // so the line breaks there. "fox jumps over" (14) fills the second line, so the first cue runs
  // from 0.0 to the end of "over" at 2.4. In the plain cases the three lines hold 19, 19 and 4
  // characters, 42 in all, so the first line gets 8 × 19 / 42 ≈ 3.62 s and the first two lines end
  // at 7.24.
  const std::vector<Case> cases{
      // Words gathered into cues of at most two lines of 16 characters.
      {timed,
       {.wordCues = false, .maxLineWidth = 16, .maxLineCount = 2},
       "[0.00-2.40] The quick brown\nfox jumps over|[2.40-3.50] the lazy dog.|"},
      // One line per cue.
      {timed,
       {.wordCues = false, .maxLineWidth = 10, .maxLineCount = 1},
       "[0.00-0.90] The quick|[0.90-1.60] brown fox|[1.60-2.40] jumps over|"
       "[2.40-3.00] the lazy|[3.00-3.50] dog.|"},
      // No limits: the segment's words in one cue, on one line.
      {timed, {.wordCues = false}, "[0.00-3.50] The quick brown fox jumps over the lazy dog.|"},
      // A segment without words is wrapped; its time is shared by length.
      {plain,
       {.maxLineWidth = 20, .maxLineCount = 1},
       "[0.00-3.62] The quick brown fox|[3.62-7.24] jumps over the lazy|[7.24-8.00] dog.|"},
      {plain,
       {.maxLineWidth = 20, .maxLineCount = 2},
       "[0.00-7.24] The quick brown fox\njumps over the lazy|[7.24-8.00] dog.|"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(cueText(subtitleCues(*test.result, test.options)), test.expected);
  }
}

// Hours appear only in times of an hour or more: in one cue, 3599 s prints as 59:59.000 while
// 3601.5 s prints as 01:00:01.500.
TEST_F(ResultWriterTest, VTTShowsHoursOnlyWhenNeeded) {
  const auto result = resultWith({
      segment(3599.0f, 3601.5f, " across the hour"),
      segment(3725.0f, 3726.0f, " later", std::vector{word(" later", 3725.0f, 3725.75f)}),
  });
  ASSERT_TRUE(std::holds_alternative<std::string>(WriteVTT(dir_.string()).write(*result, "v")));
  EXPECT_EQ(read(dir_ / "v.vtt"),
            "WEBVTT\n\n"
            "59:59.000 --> 01:00:01.500\n across the hour\n\n"
            "01:02:05.000 --> 01:02:05.750\n later\n\n");
}

// Without segments, the SRT file is empty but the VTT file still has its header.
TEST_F(ResultWriterTest, ResultWithoutSegmentsGivesEmptySubtitles) {
  const auto result = resultWith({});
  ASSERT_TRUE(std::holds_alternative<std::string>(WriteSRT(dir_.string()).write(*result, "e")));
  ASSERT_TRUE(std::holds_alternative<std::string>(WriteVTT(dir_.string()).write(*result, "e")));
  EXPECT_EQ(read(dir_ / "e.srt"), "");
  EXPECT_EQ(read(dir_ / "e.vtt"), "WEBVTT\n\n");
}

TEST_F(ResultWriterTest, JSONFileReadsBackAsTheResult) {
  const auto result = TranscriptionResult::make(
      " Hi", {segment(0.0f, 1.0f, " Hi", std::vector{word(" Hi", 0.0f, 1.0f)})}, "en",
      TranscriptionTimings{.fullPipeline = 1.5});
  // A longer old file at the same path must be replaced wholly, or stale trailing bytes would
  // break the parse below.
  std::ofstream(dir_ / "r.json") << "old content that is longer than nothing";
  const auto outcome = WriteJSON(dir_.string()).write(*result, "r");
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  EXPECT_EQ(std::get<std::string>(outcome), "file://" + (dir_ / "r.json").string());
  const std::string text = read(dir_ / "r.json");
  EXPECT_NE(text.find('\n'), std::string::npos);  // pretty-printed
  // The JSON must parse back into a result whose struct form equals the original.
  EXPECT_EQ(TranscriptionResult::fromJSON(text)->toStruct(), result->toStruct());
  EXPECT_TRUE(nlohmann::json::parse(text)["seekTime"].is_null());
  EXPECT_EQ(entries(), std::vector<std::string>{"r.json"});
}

// Writers never create the output folder. Each reports no_such_file_or_directory as a captured
// filesystem_error, and the folder still does not exist afterwards.
TEST_F(ResultWriterTest, MissingDirectoryFailsAndWritesNothing) {
  const fs::path missing = dir_ / "missing";
  const auto result = resultWith({segment(0, 1, " x")});
  std::vector<std::unique_ptr<ResultWriting>> writers;
  writers.push_back(std::make_unique<WriteJSON>(missing.string()));
  writers.push_back(std::make_unique<WriteSRT>(missing.string()));
  writers.push_back(std::make_unique<WriteVTT>(missing.string()));
  for (const auto& writer : writers) {
    EXPECT_EQ(writer->outputDir(), missing.string());
    const auto outcome = writer->write(*result, "out");
    ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(outcome));
    try {
      std::rethrow_exception(std::get<std::exception_ptr>(outcome));
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
  }
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(entries().empty());
}

// An infinite timing cannot be written as JSON, so encoding fails. The old file keeps "previous"
// and no other file appears, so the encoding fails before anything touches the disk.
TEST_F(ResultWriterTest, UnencodableResultFailsWithoutTouchingTheTarget) {
  const auto result = resultWith({});
  result->setTimings(TranscriptionTimings{.fullPipeline = std::numeric_limits<double>::infinity()});
  std::ofstream(dir_ / "keep.json") << "previous";
  const auto outcome = WriteJSON(dir_.string()).write(*result, "keep");
  EXPECT_TRUE(std::holds_alternative<std::exception_ptr>(outcome));
  EXPECT_EQ(read(dir_ / "keep.json"), "previous");
  EXPECT_EQ(entries(), std::vector<std::string>{"keep.json"});
}

// The file on disk keeps the name as given, while the returned URL escapes the space as %20 and #
// as %23.
TEST_F(ResultWriterTest, FileNamesAreEscapedInTheURL) {
  const auto outcome = WriteVTT(dir_.string()).write(*resultWith({}), "my talk #1");
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  EXPECT_TRUE(std::get<std::string>(outcome).ends_with("/my%20talk%20%231.vtt"));
  EXPECT_TRUE(fs::exists(dir_ / "my talk #1.vtt"));
}

}  // namespace
}  // namespace kestrune
