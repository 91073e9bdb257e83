/*
 * Tests TranscribeTask's window loop with a scripted feature extractor, encoder, decoder and
 * segment seeker plus a fake tokenizer. A run checks its options and then walks the audio in
 * windows. For each window it extracts features from the window's first sample, decodes with
 * temperature fallback, and asks the seeker where the next window starts and which segments it
 * found, while progress counts samples. Tests read what the scripted stages recorded
 * (firstSamples, passes, detections) and the result's text, segments and language. The stage
 * objects in Stages are shared, so a test scripts them before calling task() and inspects them
 * afterwards.
 */
#include "Kestrune/Core/TranscribeTask.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "Kestrune/Core/Audio/AudioProcessor.hpp"
#include "Kestrune/Core/Text/SegmentSeeker.hpp"
#include "Kestrune/Utilities/WhisperError.hpp"
#include "OrvaneCore/TaskCancellation.hpp"
#include "tests/Kestrune/Core/Engine/ScriptedStages.hpp"

namespace kestrune::testing {
namespace {

// Holds one of each scripted stage by shared pointer; every task() call hands these same objects
// to the new task.
struct Stages {
  std::shared_ptr<ScriptedFeatureExtractor> extractor =
      std::make_shared<ScriptedFeatureExtractor>();
  std::shared_ptr<ScriptedAudioEncoder> encoder = std::make_shared<ScriptedAudioEncoder>();
  std::shared_ptr<ScriptedTextDecoder> decoder = std::make_shared<ScriptedTextDecoder>();
  std::shared_ptr<ScriptedSegmentSeeker> seeker = std::make_shared<ScriptedSegmentSeeker>();
  std::shared_ptr<FakeTokenizer> tokenizer = std::make_shared<FakeTokenizer>();

  std::unique_ptr<TranscribeTask> task() const {
    // Default timings and null for the next two arguments; the stages follow in the order encoder,
    // extractor, seeker, decoder, tokenizer.
    return std::make_unique<TranscribeTask>(TranscriptionTimings{}, nullptr, nullptr, encoder,
                                            extractor, seeker, decoder, tokenizer);
  }
};

// An English decode result whose fallback flag is set as asked, with reason logProbThreshold when
// set; tokens default to {1}.
DecodingResult fallbackResult(bool needsFallback, std::vector<int64_t> tokens = {1}) {
  DecodingResult result;
  result.tokens = std::move(tokens);
  result.language = "en";
  result.fallback = DecodingFallback{.needsFallback = needsFallback,
                                     .fallbackReason = needsFallback ? "logProbThreshold" : ""};
  return result;
}

// One second of zeros: no decode pass, empty text and segments, language en, and progress of 16000
// both total and completed, so its units are samples.
TEST(TranscribeTaskTest, ShortAudioHasNoWindowAndEnglishLanguage) {
  Stages stages;
  auto task = stages.task();
  const auto result = task->run(std::vector<float>(16000, 0.0f), std::nullopt);
  EXPECT_TRUE(stages.decoder->passes.empty());
  EXPECT_EQ(result->text(), "");
  EXPECT_TRUE(result->segments().empty());
  EXPECT_EQ(result->language(), "en");
  EXPECT_EQ(task->progress()->totalUnitCount(), 16000);
  EXPECT_EQ(task->progress()->completedUnitCount(), 16000);
}

// Where each window starts, for audio lengths and options that decide how
// the loop walks the audio.
struct WindowCase {
  const char* name;
  size_t samples;
  DecodingOptions options;
  // Expected first sample of each extracted window.
  std::vector<float> windowStarts;
};

class TranscribeTaskWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(TranscribeTaskWindowTest, WindowsStartWhereTheLoopLeftOff) {
  Stages stages;
  const auto& param = GetParam();
  auto task = stages.task();
  // Each expected window must yield one segment, and progress must end complete.
  const auto result = task->run(indexedAudio(param.samples), param.options);
  EXPECT_EQ(stages.extractor->firstSamples, param.windowStarts);
  EXPECT_EQ(result->segments().size(), param.windowStarts.size());
  EXPECT_EQ(task->progress()->completedUnitCount(), task->progress()->totalUnitCount());
}

// maxWindowSeek 160000 caps how far each window moves on, so 30 s are walked as windows at 0,
// 160000 and 320000; clipTimestamps {5, 10} decode just that span, in one window from sample 80000
// (5 × 16000).
INSTANTIATE_TEST_SUITE_P(
    Walks, TranscribeTaskWindowTest,
    ::testing::Values(
        // 31.5 s: the tail after the first window is longer than the 1 s clip time.
        WindowCase{"tailBeyondClipTime", 504000, {}, {0, 480000}},
        // 30.5 s: the tail is within the clip time, so no second window.
        WindowCase{"tailWithinClipTime", 488000, {}, {0}},
        WindowCase{"maxWindowSeek", 480000, {.maxWindowSeek = 160000}, {0, 160000, 320000}},
        WindowCase{"clipFiveToTen", 480000, {.clipTimestamps = {5, 10}}, {80000}},
        // A clip past the end of the audio is dropped rather than sized negative.
        WindowCase{"clipBeyondAudio", 480000, {.clipTimestamps = {40}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Moves on from the first window as a segment seeker does whose last
// complete timestamp lies `shortfall` samples before the window's end, from
// the others by their whole length, and notes which samples each window
// held.
class ShortfallSeeker : public ScriptedSegmentSeeker {
 public:
  explicit ShortfallSeeker(int64_t shortfall) : shortfall_(shortfall) {}
  // Each window as [seek, seek + size) from the seeker's arguments; mutable because the override
  // is const.
  mutable std::vector<std::pair<int64_t, int64_t>> windows;  // [start, end)

  SeekPointAndSegments findSeekPointAndSegments(const DecodingResult& result,
                                                const DecodingOptions& options, int64_t count,
                                                int64_t seek, int64_t size, int64_t rate,
                                                int64_t time, int64_t special,
                                                const WhisperTokenizer& tokenizer) const override {
    windows.emplace_back(seek, seek + size);
    auto found = ScriptedSegmentSeeker::findSeekPointAndSegments(result, options, count, seek, size,
                                                                 rate, time, special, tokenizer);
    // Only the first call pulls its seek back by shortfall, so the second window starts that many
    // samples before the first ended.
    if (windows.size() == 1) found.seek -= shortfall_;
    return found;
  }

 private:
  int64_t shortfall_;
};

// A clip may end up to the window clip time past the audio; its window
// sizing stops at the last sample. Whether the clip end lies within that
// distance or further out, the audio's last samples are transcribed.
TEST(TranscribeTaskTest, ClipsReachingPastTheAudioTranscribeItsLastSamples) {
  // Audio length, clip start and end in seconds, and the shortfall of the first window.
  const struct {
    const char* name;
    size_t samples;
    std::vector<float> clips;
    int64_t shortfall;
  } cases[] = {
      // 30.5 s, the first window stopping at 29.7 s: 0.8 s are left.
      {"overshootWithinClipTime", 488000, {0.0f, 30.9f}, 4800},
      {"overshootBeyondClipTime", 488000, {0.0f, 40.0f}, 4800},
      // The first window takes all but the last 0.5 s.
      {"farBeyondTheAudio", 488000, {0.0f, 1000.0f}, 0},
      // 65 s from 5 s on: the second window stops 0.3 s before the end.
      {"laterStart", 1040000, {5.0f, 66.0f}, 4800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stages stages;
    auto seeker = std::make_shared<ShortfallSeeker>(c.shortfall);
    TranscribeTask task(TranscriptionTimings{}, nullptr, nullptr, stages.encoder, stages.extractor,
                        seeker, stages.decoder, stages.tokenizer);
    // For 488000 samples and clips {0, 30.9}, the first window ends 4800 samples (0.3 s) short and
    // the clip end lies 0.4 s past the audio.
    task.run(indexedAudio(c.samples), DecodingOptions{.clipTimestamps = c.clips});
    ASSERT_FALSE(seeker->windows.empty());
    // However far past the audio the clip end lay, the last window the seeker saw ends at the
    // audio's last sample.
    EXPECT_EQ(seeker->windows.back().second, static_cast<int64_t>(c.samples));
    EXPECT_EQ(task.progress()->completedUnitCount(), task.progress()->totalUnitCount());
  }
}

// A window whose tokens close on the timestamp they opened with: segment
// seeking hands back the window's own start.
TEST(TranscribeTaskTest, WindowThatDoesNotMoveTheSeekIsNotDecodedAgain) {
  Stages stages;
  // The script's tokens open and close on this same token T0, with 400 between them.
  constexpr int64_t T0 = 50364;
  stages.decoder->script = [](const DecodePass& pass) {
    // Bounded, so that a loop fails the test instead of hanging it.
    if (pass.call > 20) throw std::runtime_error("the same window again and again");
    return fallbackResult(false, {50258, 50259, 50359, T0, T0, 400, 50257});
  };
  // The real SegmentSeeker takes the seek point from the decoded tokens rather than from a script.
  TranscribeTask task(TranscriptionTimings{}, nullptr, nullptr, stages.encoder, stages.extractor,
                      std::make_shared<SegmentSeeker>(), stages.decoder, stages.tokenizer);
  const auto result = task.run(indexedAudio(504000), std::nullopt);
  // 31.5 s give windows at 0 and 480000 only: the unmoved seek of the first window hands on to the
  // next window instead of decoding sample 0 again.
  EXPECT_EQ(stages.extractor->firstSamples, (std::vector<float>{0, 480000}));
  ASSERT_EQ(result->segments().size(), 2u);
  EXPECT_EQ(result->segments()[1].seek, 480000);
  // Progress still reaches all 504000 samples.
  EXPECT_EQ(task.progress()->completedUnitCount(), 504000);
}

TEST(TranscribeTaskTest, UnusableOptionsFailBeforeAnyWindow) {
  // Each entry breaks one rule: negative temperatureFallbackCount, NaN or negative windowClipTime,
  // or a zero maxWindowSeek.
  const DecodingOptions refused[] = {
      {.temperatureFallbackCount = -1},
      {.windowClipTime = std::nanf("")},
      {.windowClipTime = -1.0f},
      {.maxWindowSeek = 0},
  };
  for (const auto& options : refused) {
    Stages stages;
    try {
      stages.task()->run(indexedAudio(504000), options);
      // toJSON puts the accepted options into the failure message.
      ADD_FAILURE() << "accepted " << options.toJSON();
    } catch (const WhisperError& error) {
      EXPECT_EQ(error.kind(), WhisperError::Case::transcriptionFailed);
    }
    EXPECT_TRUE(stages.extractor->firstSamples.empty());
    EXPECT_TRUE(stages.decoder->passes.empty());
  }
}

TEST(TranscribeTaskTest, TextJoinsTheTextTokensOfAllWindowsAndDropsSpecialOnes) {
  Stages stages;
  stages.decoder->script = [](const DecodePass& pass) {
    // The text token is 10 plus the pass's call number; calls count from 0 across the run, as w10
    // for the first window and w11 for the second show.
    auto result = fallbackResult(false, {50364, 10 + pass.call, 50257});
    return result;
  };
  const auto result = stages.task()->run(indexedAudio(504000), std::nullopt);
  // The tokens around each text token are dropped as special; the text tokens of both windows are
  // joined.
  EXPECT_EQ(result->text(), "w10 w11");
  ASSERT_EQ(result->segments().size(), 2u);
  // The second segment starts at 30 s, where the second window begins.
  EXPECT_FLOAT_EQ(result->segments()[1].start, 30.0f);
}

TEST(TranscribeTaskTest, FallbackTemperaturesAreHalfPrecision) {
  // Default options give six temperatures; each is rounded through _Float16, so 0.6 becomes
  // 0.599609375 while 0 and 1 stay exact.
  const auto temperatures = TranscribeTask::fallbackTemperatures(DecodingOptions{});
  const std::vector<float> expected = {0.0f,
                                       static_cast<float>(static_cast<_Float16>(0.2f)),
                                       static_cast<float>(static_cast<_Float16>(0.4f)),
                                       0.599609375f,
                                       static_cast<float>(static_cast<_Float16>(0.8f)),
                                       1.0f};
  EXPECT_EQ(temperatures, expected);
}

TEST(TranscribeTaskTest, FallbackStopsAtTheFirstPassThatNeedsNone) {
  Stages stages;
  // Calls 0 and 1 ask for fallback and call 2 does not, so decoding stops after three passes.
  stages.decoder->script = [](const DecodePass& pass) { return fallbackResult(pass.call < 2); };
  auto task = stages.task();
  task->run(indexedAudio(480000), std::nullopt);
  ASSERT_EQ(stages.decoder->passes.size(), 3u);
  // The third pass ran at the third temperature of the list.
  EXPECT_FLOAT_EQ(stages.decoder->passes[2].temperature, task->fallbackTemperatures({})[2]);
  // The number of the last failed pass, not a count of failures.
  EXPECT_EQ(task->timings().totalDecodingFallbacks, 1);
}

TEST(TranscribeTaskTest, WhenEveryPassNeedsFallbackTheLastResultIsUsed) {
  Stages stages;
  // Every pass asks for fallback; after six passes, one per temperature, the last (call 5, tokens
  // {105}) supplies the text.
  stages.decoder->script = [](const DecodePass& pass) {
    return fallbackResult(true, {100 + pass.call});
  };
  const auto result = stages.task()->run(indexedAudio(480000), std::nullopt);
  EXPECT_EQ(stages.decoder->passes.size(), 6u);
  EXPECT_EQ(result->text(), "w105");
}

struct LanguageCase {
  const char* name;
  bool multilingual;
  DecodingOptions options;
  std::optional<std::string> detected;
  std::string expectedLanguage;
  // How many times language detection must be called.
  int expectedDetections;
};

class TranscribeTaskLanguageTest : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(TranscribeTaskLanguageTest, LanguageComesFromDetectionOrTheDecodedWindow) {
  Stages stages;
  const auto& param = GetParam();
  // Whether the model is multilingual decides whether detection runs.
  stages.decoder->setIsModelMultilingual(param.multilingual);
  stages.decoder->detectedLanguage = param.detected;
  stages.decoder->script = [](const DecodePass& pass) {
    auto result = fallbackResult(false);
    // The window reports the language its pass was given, or fr when none, so fr means no language
    // reached the decoder.
    result.language = pass.language.value_or("fr");
    return result;
  };
  const auto result = stages.task()->run(indexedAudio(480000), param.options);
  EXPECT_EQ(result->language(), param.expectedLanguage);
  EXPECT_EQ(stages.decoder->detections, param.expectedDetections);
}

// A given language es wins without a detection call, and an English-only model skips detection and
// keeps the window's fr.
INSTANTIATE_TEST_SUITE_P(
    Sources, TranscribeTaskLanguageTest,
    ::testing::Values(
        LanguageCase{"detected", true, {.detectLanguage = true}, "de", "de", 1},
        // A failing detection is swallowed; the window's own language is kept.
        LanguageCase{"detectionFails", true, {.detectLanguage = true}, std::nullopt, "fr", 1},
        LanguageCase{
            "languageGiven", true, {.language = "es", .detectLanguage = true}, "de", "es", 0},
        LanguageCase{"englishOnlyModel", false, {.detectLanguage = true}, "de", "fr", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TranscribeTaskTest, MissingStageOutputsFailWithTheirMessages) {
  Stages stages;
  // failMel makes the extractor give no mel output, which the task turns into transcriptionFailed
  // with this exact message.
  stages.extractor->failMel = true;
  try {
    stages.task()->run(indexedAudio(480000), std::nullopt);
    FAIL() << "expected an error";
  } catch (const WhisperError& error) {
    EXPECT_STREQ(error.what(), "transcriptionFailed(\"Mel output is nil\")");
  }
}

TEST(TranscribeTaskTest, CancelledWorkStopsBeforeDecoding) {
  Stages stages;
  orvane::CancellationToken token;
  token.cancel();
  // The scope makes the already cancelled token current during the run, so the task throws
  // CancellationError before any decode pass.
  const orvane::CancellationScope scope(token);
  EXPECT_THROW(stages.task()->run(indexedAudio(480000), std::nullopt), orvane::CancellationError);
  EXPECT_TRUE(stages.decoder->passes.empty());
}

TEST(TranscribeTaskTest, ProgressCallbackSeesWindowIdsAndCanStopAWindowEarly) {
  Stages stages;
  std::vector<int64_t> windowIds;
  std::vector<size_t> tokenCounts;
  auto task = stages.task();
  const auto result =
      task->run(indexedAudio(504000), std::nullopt, [&](const TranscriptionProgress& progress) {
        // Window ids count this run's windows from 0, so 31.5 s of audio reports 0 and then 1.
        windowIds.push_back(progress.windowId);
        tokenCounts.push_back(progress.tokens.size());
        return std::optional<bool>(progress.tokens.size() < 2);
      });
  // Each window stops after its second token; the run itself goes on.
  EXPECT_EQ(windowIds, (std::vector<int64_t>{0, 0, 1, 1}));
  EXPECT_EQ(tokenCounts, (std::vector<size_t>{1, 2, 1, 2}));
  // Each window's default text begins w1 w2, so a window cut after two tokens adds just those.
  EXPECT_EQ(result->text(), "w1 w2 w1 w2");
}

// postprocess relabels every segment with its window's seek, and preprocess records the seek of
// each window it is called for.
class CountingTask : public TranscribeTask {
 public:
  using TranscribeTask::TranscribeTask;
  std::vector<int64_t> preprocessed;
  std::vector<TranscriptionSegment> windowPostProcess(
      int64_t seek, int64_t, std::vector<TranscriptionSegment> segments) override {
    for (auto& segment : segments) segment.text = "seen at " + std::to_string(seek);
    return segments;
  }
  void windowPreprocess(const MLMultiArray&, int64_t seek, int64_t) override {
    preprocessed.push_back(seek);
  }
};

TEST(TranscribeTaskTest, HooksAndDiscoveryCallbackSeeEveryWindowWithSegments) {
  Stages stages;
  // The scripted seeker treats the window at sample 0 as silent.
  stages.seeker->silentAt = [](int64_t seek) { return seek == 0; };
  CountingTask task(TranscriptionTimings{}, nullptr, nullptr, stages.encoder, stages.extractor,
                    stages.seeker, stages.decoder, stages.tokenizer);
  std::vector<std::string> discovered;
  task.setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>& segments) {
    for (const auto& segment : segments) discovered.push_back(segment.text);
  });
  const auto result = task.run(indexedAudio(504000), std::nullopt);
  // Preprocess runs for both windows, the silent one included.
  EXPECT_EQ(task.preprocessed, (std::vector<int64_t>{0, 480000}));
  // The silent first window contributes neither segments nor tokens.
  EXPECT_EQ(discovered, (std::vector<std::string>{"seen at 480000"}));
  // Only the second window's default tokens reach the text.
  EXPECT_EQ(result->text(), "w1 w2 w3");
  // The silent window is left out of totalDecodingWindows.
  EXPECT_EQ(task.timings().totalDecodingWindows, 1);
}

TEST(TranscribeTaskTest, WordAlignmentWithoutAnswerDropsTheWindow) {
  Stages stages;
  stages.decoder->script = [](const DecodePass&) {
    auto result = fallbackResult(false, {7});
    result.cache = std::make_shared<DecodingCache>();
    // A 1×1 float16 alignment matrix in the cache gives word alignment something to work on.
    result.cache->alignmentWeights = MLMultiArray({1, 1}, MLMultiArrayDataType::float16);
    return result;
  };
  int alignments = 0;
  // The first alignment answers nullopt, the second returns its segments unchanged.
  stages.seeker->align = [&](const std::vector<TranscriptionSegment>& segments)
      -> std::optional<std::vector<TranscriptionSegment>> {
    if (++alignments == 1) return std::nullopt;
    return segments;
  };
  auto task = stages.task();
  // With wordTimestamps on, the first window's unanswered alignment drops its segments, leaving
  // the second window's one segment at 30 s, yet both alignment runs are counted.
  const auto result = task->run(indexedAudio(504000), DecodingOptions{.wordTimestamps = true});
  EXPECT_EQ(alignments, 2);
  ASSERT_EQ(result->segments().size(), 1u);
  EXPECT_FLOAT_EQ(result->segments()[0].start, 30.0f);
  EXPECT_EQ(task->timings().totalTimestampAlignmentRuns, 2);
}

}  // namespace
}  // namespace kestrune::testing
