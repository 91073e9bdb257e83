/*
 * Runs the real pipeline end to end on a small checkpoint that is generated and converted once for
 * the suite. Model loading, prewarming, transcription with word timings, language detection and
 * batched decoding all execute against real model files. Each test builds its own engine from the
 * converted folder. The last test needs the segments from one worker and from four workers to be
 * equal, both on one long recording cut at its pauses and on four separate recordings.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Kestrune/Core/Audio/AudioProcessor.hpp"
#include "Kestrune/Core/Kestrune.hpp"
#include "Kestrune/Core/Text/WhisperTokenizer.hpp"
#include "Kestrune/Core/TextDecoding.hpp"
#include "tests/Kestrune/Core/Engine/EngineFixture.hpp"
#include "tests/Support/SpeechFixtures.hpp"
#include "tools/kestrune-convert/WhisperConverter.hpp"
#include "tools/kestrune-make-test-model/TestModelGenerator.hpp"

namespace kestrune::testing {
namespace {

// A model folder converted from a small generated checkpoint with the
// multilingual tokenizer: the whole pipeline runs, its text is meaningless.
class GeneratedModel : public ::testing::Test {
 protected:
  // Writes the checkpoint first, then converts it into a model folder beside it. The checkpoint
  // uses the multilingual tokenizer files, which the first test expects to come out as a
  // multilingual model.
  static void SetUpTestSuite() {
    root_ = std::make_unique<ModelFolder>(std::vector<std::string>{});
    const auto checkpoint = root_->path() / "checkpoint";
    tools::TestModelDimensions spec;
    spec.tokenizerFolder = std::string(KESTRUNE_DATA_DIR) + "/tokenizers/multilingual";
    tools::writeTestCheckpoint(checkpoint, spec);
    tools::convertCheckpoint(checkpoint, root_->path() / "model");
  }
  // Resetting root_ drops the ModelFolder that holds both the checkpoint and the model.
  static void TearDownTestSuite() { root_.reset(); }
  static std::string modelFolder() { return (root_->path() / "model").string(); }

  static std::unique_ptr<ModelFolder> root_;
};

std::unique_ptr<ModelFolder> GeneratedModel::root_;

// With prewarm set, creation must leave the model loaded, with both loading and prewarming timed.
// The text decoder must hold the same tokenizer pointer as the engine.
TEST_F(GeneratedModel, BuildsLoadsAndSettlesTheVariantAndTokenizer) {
  KestruneConfig config;
  config.modelFolder = modelFolder();
  config.prewarm = true;
  const auto engine = Kestrune::create(config);
  EXPECT_EQ(engine->modelState(), ModelState::loaded);
  ASSERT_TRUE(engine->tokenizer());
  EXPECT_TRUE(engine->textDecoder()->isModelMultilingual());
  EXPECT_EQ(engine->textDecoder()->tokenizer(), engine->tokenizer());
  EXPECT_GT(engine->currentTimings().modelLoading, 0);
  EXPECT_GT(engine->currentTimings().prewarmLoadTime, 0);
}

TEST_F(GeneratedModel, TranscribesSpeechWithWordTimings) {
  KestruneConfig config;
  config.modelFolder = modelFolder();
  const auto engine = Kestrune::create(config);
  const auto audio = AudioProcessor::loadAudioAsFloatArray(testsupport::threeSentences());
  DecodingOptions options{.language = "en", .wordTimestamps = true};
  // A fallback count of 0 means no retry at a higher temperature, so each window keeps its first
  // decoding.
  options.temperatureFallbackCount = 0;
  const auto results = engine->transcribe(audio, options);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]->language(), "en");
  // Segment times may not run backwards or past the audio's length in seconds, with 0.01 s
  // allowed. For example, 208000 samples gives a bound of 13.01 s.
  for (const auto& segment : results[0]->segments()) {
    EXPECT_LE(segment.start, segment.end);
    EXPECT_LE(segment.end, static_cast<float>(audio.size()) / 16000.0f + 0.01f);
  }
}

TEST_F(GeneratedModel, DetectsALanguageFromTheFirstWindow) {
  KestruneConfig config;
  config.modelFolder = modelFolder();
  const auto engine = Kestrune::create(config);
  const auto detection = engine->detectLanguage(testsupport::threeSentences());
  EXPECT_FALSE(detection.language.empty());
  // The detected language must be one of the keys in its own probability map.
  EXPECT_TRUE(detection.langProbs.count(detection.language));
}

// Windows decoded at once share the decoder's steps; every window must come
// out exactly as when the windows are decoded one after another: a long
// recording cut at its pauses, and several recordings, each with 1 and 4
// workers.
TEST_F(GeneratedModel, WindowsDecodedAtOnceGiveTheTextOfOneAtATime) {
  KestruneConfig config;
  config.modelFolder = modelFolder();
  const auto engine = Kestrune::create(config);
  const testsupport::TemporaryFolder folder;
  const std::string longRecording = folder.file("eight-sentences.wav");
  testsupport::writeSpeech(longRecording, 8);
  const auto segmentsOf = [](const TranscriptionResults& results) {
    std::vector<TranscriptionSegment> segments;
    for (const auto& result : results) {
      const auto some = result->segments();
      segments.insert(segments.end(), some.begin(), some.end());
    }
    return segments;
  };
  const auto longAudio = AudioProcessor::loadAudioAsFloatArray(longRecording);
  std::vector<std::vector<float>> recordings;
  // Makes four 10 s slices (160000 samples) starting at 0, 1, 3 and 5 s, so they overlap and share
  // audio.
  for (const size_t cut : {size_t{0}, size_t{16000}, size_t{48000}, size_t{80000}}) {
    recordings.emplace_back(longAudio.begin() + static_cast<std::ptrdiff_t>(cut),
                            longAudio.begin() + static_cast<std::ptrdiff_t>(cut + 160000));
  }
  // Index 0 holds the one-worker results and index 1 the four-worker results. Each holds five
  // segment lists: the long recording, then the four slices.
  std::vector<std::vector<TranscriptionSegment>> byWorkers[2];
  for (const int64_t workers : {1, 4}) {
    // Every window decodes its whole sample length (the model's random
    // weights would otherwise end most windows within a few steps), so
    // that the windows' steps meet.
    DecodingOptions options{.language = "en",
                            .temperatureFallbackCount = 0,
                            .sampleLength = 64,
                            .withoutTimestamps = true,
                            .suppressTokens = {50257},
                            .logProbThreshold = std::nullopt,
                            .firstTokenLogProbThreshold = std::nullopt,
                            .noSpeechThreshold = std::nullopt};
    options.concurrentWorkerCount = workers;
    // VAD chunking cuts the long recording at its pauses, so it yields several windows to decode
    // at once.
    options.chunkingStrategy = ChunkingStrategy::vad;
    auto& got = byWorkers[workers == 1 ? 0 : 1];
    got.push_back(segmentsOf(engine->transcribe(longAudio, options)));
    for (const auto& outcome : engine->transcribeWithResults(recordings, options)) {
      // Every slice must succeed; a failed outcome stops the test at once.
      ASSERT_TRUE(std::holds_alternative<TranscriptionResults>(outcome));
      got.push_back(segmentsOf(std::get<TranscriptionResults>(outcome)));
    }
  }
  ASSERT_EQ(byWorkers[0].size(), 5u);
  // A non-empty first list keeps the comparison from passing on empty output.
  EXPECT_FALSE(byWorkers[0][0].empty());
  for (size_t i = 0; i < byWorkers[0].size(); ++i) {
    // Segment lists must be equal between the two worker counts, times included.
    EXPECT_EQ(byWorkers[1][i], byWorkers[0][i]) << "recording " << i;
  }
}

}  // namespace
}  // namespace kestrune::testing
