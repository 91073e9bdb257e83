/*
 * Tests the engine's transcription entry points (single arrays, file paths, batches of arrays and
 * paths, VAD chunking) against the scripted stages of EngineParts. Each test builds a fresh
 * EngineParts and takes an engine from it, or creates a ScriptedEngine from its config with
 * loading off. It then makes a transcribe call and inspects what the scripted decoder and
 * extractor recorded, such as decode passes and the first sample of each window. Batch calls
 * return outcomes that hold either results or an exception_ptr, which the helpers below read.
 * Audio is built at 16000 samples per second, so 480000 samples are 30 s.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <set>
#include <thread>

#include "Kestrune/Core/Audio/AudioChunker.hpp"
#include "Kestrune/Core/Audio/EnergyVAD.hpp"
#include "Kestrune/Utilities/WhisperError.hpp"
#include "tests/Kestrune/Core/Engine/EngineFixture.hpp"

namespace kestrune::testing {
namespace {

// Reads an outcome as text: "success" when it holds no exception_ptr, otherwise the error's text
// from orvane::errorText, which tests compare with whole transcriptionFailed(...) strings.
std::string failureText(const TranscriptionOutcome& outcome) {
  const auto* error = std::get_if<std::exception_ptr>(&outcome);
  if (!error) return "success";
  return orvane::errorText(*error);
}

// std::get throws bad_variant_access when the outcome holds an error, so callers assert success
// before using this.
const TranscriptionResults& resultsOf(const TranscriptionOutcome& outcome) {
  return std::get<TranscriptionResults>(outcome);
}

// Speech-like audio: bursts of tone separated by silences.
std::vector<float> burstsOfSpeech(double seconds) {
  // Length is seconds × 16000, truncated; 3.0 + 1/16000 s gives 48001 samples.
  std::vector<float> audio(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < audio.size(); ++i) {
    // In each 10 s cycle the first 7 whole seconds are tone and the last 3 are silent: sample
    // 112000 (7 s) is silent, sample 176000 (11 s) is speaking.
    const bool speaking = (i / 16000) % 10 < 7;
    // A 0.5-amplitude sine at 0.05 radians per sample; silence is exact zero.
    audio[i] = speaking ? 0.5f * std::sin(static_cast<float>(i) * 0.05f) : 0.0f;
  }
  return audio;
}

// One second of zeros yields a single result with empty text and language en, and the decoder
// records no pass.
TEST(EngineTranscriptionTest, SilenceGivesNoWindowAndEnglish) {
  EngineParts parts;
  const auto results = parts.engine()->transcribe(std::vector<float>(16000, 0.0f));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]->text(), "");
  EXPECT_EQ(results[0]->language(), "en");
  EXPECT_TRUE(parts.decoder->passes.empty());
}

// Every entry point refuses unusable settings with the settings' error
// before it reads audio or loads a model.
TEST(EngineTranscriptionTest, UnusableOptionsFailBeforeAnyModelRuns) {
  EngineParts parts;
  auto config = parts.config();
  config.load = false;
  // Created with load off, so the check at the end that the model is still unloaded shows the
  // refusal came before any loading.
  const auto engine = Kestrune::create<ScriptedEngine>(config);
  // A negative windowClipTime is the one unusable setting; every entry point must report the same
  // transcriptionFailed text.
  const DecodingOptions options{.windowClipTime = -1.0f};
  const std::string refusal =
      "transcriptionFailed(\"Invalid windowClipTime -1.0: must be a finite number, 0 or more\")";
  // Returns the what() of any std::exception the call throws, or "success" so that an accepted
  // call shows up as a mismatch.
  const auto failureOf = [](const std::function<void()>& call) -> std::string {
    try {
      call();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "success";
  };
  EXPECT_EQ(failureOf([&] { engine->transcribe(indexedAudio(480000), options); }), refusal);
  EXPECT_EQ(failureOf([&] {
              engine->transcribe(indexedAudio(960000),
                                 DecodingOptions{.windowClipTime = -1.0f,
                                                 .chunkingStrategy = ChunkingStrategy::vad});
            }),
            refusal);
  // A file that does not exist: the settings are refused before it is looked for.
  EXPECT_EQ(failureOf([&] { engine->transcribe("/no/such/file.wav", std::nullopt, options); }),
            refusal);
  // Path and array batches do not throw; they report the refusal inside each item's outcome.
  const std::vector<std::string> paths = {"/no/such/a.wav", "/no/such/b.wav"};
  for (const auto& outcome : engine->transcribeWithResults(paths, std::nullopt, options)) {
    EXPECT_EQ(failureText(outcome), refusal);
  }
  const std::vector<std::vector<float>> arrays(2, indexedAudio(480000));
  for (const auto& outcome : engine->transcribeWithResults(arrays, options)) {
    EXPECT_EQ(failureText(outcome), refusal);
  }
  // No model was loaded and the extractor saw no window, so nothing ran past the settings check.
  EXPECT_EQ(engine->modelState(), ModelState::unloaded);
  EXPECT_TRUE(parts.extractor->firstSamples.empty());
}

// An engine created unloaded becomes loaded during its first transcribe call, with no explicit
// load.
TEST(EngineTranscriptionTest, ModelsAreLoadedOnDemand) {
  EngineParts parts;
  auto config = parts.config();
  config.load = false;
  const auto engine = Kestrune::create<ScriptedEngine>(config);
  ASSERT_EQ(engine->modelState(), ModelState::unloaded);
  engine->transcribe(indexedAudio(480000));
  EXPECT_EQ(engine->modelState(), ModelState::loaded);
}

// Mismatched counts yield one failure outcome for the whole call, not one per array.
TEST(EngineTranscriptionTest, UnbalancedBatchInputsGiveOneFailure) {
  EngineParts parts;
  const auto engine = parts.engine();
  const std::vector<std::vector<float>> arrays(2, indexedAudio(480000));
  // Two arrays against a single options entry.
  const auto options = engine->transcribeWithOptions(arrays, {DecodingOptions{}});
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(failureText(options[0]),
            "transcriptionFailed(\"The number of audio arrays and decoding options must be "
            "balanced.\")");
  // Options now balance, but one seek offset is given for two arrays.
  const auto offsets = engine->transcribeWithOptions(arrays, {DecodingOptions{}, DecodingOptions{}},
                                                     std::vector<int64_t>{0});
  ASSERT_EQ(offsets.size(), 1u);
  EXPECT_EQ(failureText(offsets[0]),
            "transcriptionFailed(\"The number of audio arrays and seek offset indexes must be "
            "balanced.\")");
  // Neither mismatch reached the decoder.
  EXPECT_TRUE(parts.decoder->passes.empty());
}

TEST(EngineTranscriptionTest, BatchesRunInSequenceAndComeBackInInputOrder) {
  EngineParts parts;
  std::atomic<int> running = 0;
  std::atomic<int> mostAtOnce = 0;
  std::mutex order;
  std::vector<float> started;
  // Each pass counts itself as running, records the peak, logs its first sample under the lock and
  // sleeps 30 ms so that passes of one batch overlap in time.
  parts.decoder->script = [&](const DecodePass& pass) {
    const int now = ++running;
    mostAtOnce = std::max(mostAtOnce.load(), now);
    {
      std::lock_guard guard(order);
      started.push_back(pass.firstSample);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    --running;
    DecodingResult result;
    // Text reads back as "w" plus the token, so the array filled with 3 yields w3, which ties each
    // outcome to its input.
    result.tokens = {static_cast<int64_t>(pass.firstSample)};
    return result;
  };
  const auto engine = parts.engine();
  std::vector<std::vector<float>> arrays;
  // Five 30 s arrays filled with 1 to 5, so a window's first sample names its array.
  for (int i = 0; i < 5; ++i) arrays.emplace_back(480000, static_cast<float>(i + 1));
  // With two workers the five items run as batches {1,2}, {3,4} and {5}.
  const auto outcomes =
      engine->transcribeWithResults(arrays, DecodingOptions{.concurrentWorkerCount = 2});
  ASSERT_EQ(outcomes.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(failureText(outcomes[i]), "success");
    EXPECT_EQ(resultsOf(outcomes[i])[0]->text(), "w" + std::to_string(i + 1));
  }
  // No more than two passes ever ran at once.
  EXPECT_LE(mostAtOnce.load(), 2);
  // Batches in sequence: every item of a batch starts before any of the next.
  ASSERT_EQ(started.size(), 5u);
  // Start order within a batch is free, so each slice of started is sorted before it is compared
  // with its batch.
  const std::vector<std::vector<float>> batches = {{1, 2}, {3, 4}, {5}};
  size_t position = 0;
  for (const auto& batch : batches) {
    std::vector<float> got(started.begin() + position, started.begin() + position + batch.size());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, batch);
    position += batch.size();
  }
}

TEST(EngineTranscriptionTest, ProgressOfABatchItemCarriesItsIndexAndCanStopItsWindow) {
  EngineParts parts;
  const auto engine = parts.engine();
  std::vector<std::vector<float>> arrays;
  // Three silent 30 s arrays, one window each.
  for (int i = 0; i < 3; ++i) arrays.emplace_back(480000, 0.0f);
  std::mutex seen;
  std::set<int64_t> windowIds;
  const auto outcomes = engine->transcribeWithResults(
      arrays, DecodingOptions{}, [&](const TranscriptionProgress& progress) {
        std::lock_guard guard(seen);
        windowIds.insert(progress.windowId);
        // Returns false once a window holds two tokens, which stops that window; true lets it go
        // on.
        return std::optional<bool>(progress.tokens.size() < 2);
      });
  // Batch item i reports windowId i, so the ids are 0, 1 and 2 rather than 0 three times.
  EXPECT_EQ(windowIds, (std::set<int64_t>{0, 1, 2}));
  for (const auto& outcome : outcomes) {
    ASSERT_EQ(failureText(outcome), "success");
    EXPECT_EQ(resultsOf(outcome)[0]->text(), "w1 w2");
  }
}

// With a 48000-sample window, audio exactly one window long (extra 0) is transcribed whole without
// a seek time; one sample more (extra 1) is chunked and carries one.
TEST(EngineTranscriptionTest, VadChunkingStartsOneSampleAfterTheWindow) {
  for (const int64_t extra : {0, 1}) {
    EngineParts parts;
    // A 3 s window lets short audio reach the chunking threshold.
    parts.extractor->window = 48000;
    const auto engine = parts.engine();
    // 3 s plus extra samples: 48000 or 48001.
    const auto audio = burstsOfSpeech(3.0 + static_cast<double>(extra) / 16000.0);
    const auto results =
        engine->transcribe(audio, DecodingOptions{.chunkingStrategy = ChunkingStrategy::vad});
    // A chunked result carries the time its chunk starts at.
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results[0]->seekTime().has_value(), extra == 1) << extra;
  }
}

TEST(EngineTranscriptionTest, VadChunksComeBackOnTheTimeLineOfTheWholeInput) {
  EngineParts parts;
  const auto engine = parts.engine();
  // 120 s of bursts gives the VAD silences to split on.
  const auto audio = burstsOfSpeech(120);
  std::mutex seen;
  std::vector<float> discoveredStarts;
  // Starts are collected in arrival order and sorted before the comparison, since chunks need not
  // report in order.
  engine->setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>& segments) {
    std::lock_guard guard(seen);
    for (const auto& segment : segments) discoveredStarts.push_back(segment.start);
  });
  const auto results =
      engine->transcribe(audio, DecodingOptions{.chunkingStrategy = ChunkingStrategy::vad});

  // A separate chunker with these VAD settings must split the audio as the engine does, giving the
  // expected chunk starts.
  VADAudioChunker chunker(16000, std::make_shared<EnergyVAD>(16000, 1600, 0, 0.02f));
  const auto chunks = chunker.chunkAll(audio, 480000, DecodingOptions{});
  ASSERT_GT(chunks.size(), 1u);
  ASSERT_EQ(results.size(), chunks.size());
  std::vector<float> chunkStarts;
  for (size_t i = 0; i < chunks.size(); ++i) {
    // A chunk's seekOffsetIndex in samples divided by 16000 gives its start in seconds; 160000
    // gives 10.0 s.
    const float offset = static_cast<float>(chunks[i].seekOffsetIndex) / 16000.0f;
    chunkStarts.push_back(offset);
    // Both seekTime and the first segment's start equal the chunk offset, so segment times lie on
    // the whole input's time line.
    EXPECT_EQ(results[i]->seekTime(), offset);
    ASSERT_FALSE(results[i]->segments().empty());
    EXPECT_FLOAT_EQ(results[i]->segments()[0].start, offset);
  }
  std::sort(discoveredStarts.begin(), discoveredStarts.end());
  // Discovered segments carry the same whole-input starts, one per chunk.
  EXPECT_EQ(discoveredStarts, chunkStarts);
}

TEST(EngineTranscriptionTest, OffsetShiftsDiscoveredSegments) {
  EngineParts parts;
  const auto engine = parts.engine();
  std::vector<TranscriptionSegment> discovered;
  // Starts at sample 32000, which is 2 s into the 30 s audio.
  engine->transcribe(indexedAudio(480000), 32000, DecodingOptions{}, nullptr,
                     [&](const std::vector<TranscriptionSegment>& segments) {
                       discovered.insert(discovered.end(), segments.begin(), segments.end());
                     });
  ASSERT_EQ(discovered.size(), 1u);
  // The one discovered segment carries seek 32000 and spans 2 s to 32 s, a 30 s span shifted by
  // the 2 s offset.
  EXPECT_EQ(discovered[0].seek, 32000);
  EXPECT_FLOAT_EQ(discovered[0].start, 2.0f);
  EXPECT_FLOAT_EQ(discovered[0].end, 32.0f);
  ASSERT_TRUE(discovered[0].words);
  // Word times are shifted by the same 2 s.
  EXPECT_FLOAT_EQ((*discovered[0].words)[0].start, 2.0f);
}

TEST(EngineTranscriptionTest, FailedItemDoesNotFailTheBatch) {
  EngineParts parts;
  parts.decoder->script = [](const DecodePass& pass) -> DecodingResult {
    // The second array, filled with 2, fails at decoding.
    if (pass.firstSample == 2) throw WhisperError::decodingFailed("scripted");
    DecodingResult result;
    result.tokens = {static_cast<int64_t>(pass.firstSample)};
    return result;
  };
  const auto engine = parts.engine();
  std::vector<std::vector<float>> arrays;
  for (int i = 1; i <= 3; ++i) arrays.emplace_back(480000, static_cast<float>(i));
  // Each input maps to an entry that is empty when its item failed; the other items still finish.
  const auto results = engine->transcribe(arrays);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0]);
  EXPECT_FALSE(results[1]);
  ASSERT_TRUE(results[2]);
  EXPECT_EQ((*results[2])[0]->text(), "w3");
}

// A finished run leaves a different progress object from the one before it, with no child progress
// attached.
TEST(EngineTranscriptionTest, FinishedEngineProgressIsReplaced) {
  EngineParts parts;
  const auto engine = parts.engine();
  const auto before = engine->progress();
  engine->transcribe(indexedAudio(480000));
  EXPECT_NE(engine->progress(), before);
  EXPECT_EQ(engine->progress()->childCount(), 0u);
}

}  // namespace
}  // namespace kestrune::testing
