/*
 * Runs the engine on audio files through EngineParts, whose decoder and extractor follow scripts.
 * It checks what callers see: the order of state callbacks, result times on the file's timeline,
 * batch outcomes per path, and error texts. Loading a whole file reports convertingAudio, then
 * transcribing and finished, even when decoding throws. Incremental loading skips convertingAudio,
 * and a file that cannot be read stops after convertingAudio.
 */
#include <gtest/gtest.h>

#include "Kestrune/Utilities/WhisperError.hpp"
#include "tests/Kestrune/Core/Engine/EngineFixture.hpp"
#include "tests/Support/SpeechFixtures.hpp"

namespace kestrune::testing {
namespace {

// Made on first use, not when the tests are listed.
const std::string& speechFile() {
  return testsupport::threeSentences();
}
const std::string missingFile = "/nonexistent/kestrune/audio.wav";

using States = std::vector<TranscriptionState>;
using TS = TranscriptionState;

// Collects every state the engine reports, in order. Each push happens under the mutex, so calls
// from more than one thread cannot interleave inside the vector.
struct StateRecorder {
  std::mutex mutex;
  States states;
  void attach(Kestrune& engine) {
    engine.setTranscriptionStateCallback([this](TranscriptionState state) {
      std::lock_guard guard(mutex);
      states.push_back(state);
    });
  }
};

// Incremental loading with chunks of chunkSeconds seconds; the tests use 4 s by default and 30 s
// in the batch run.
AudioInputOptions incremental(double chunkSeconds = 4) {
  return {.audioLoadingMode = AudioLoadingMode::incremental(chunkSeconds, 2)};
}

TEST(EngineFilesTest, FullFileReportsItsStagesAlsoWhenTranscriptionFails) {
  // The same state sequence is expected whether the scripted decoder returns or throws, so
  // finished is also reported on the failure path.
  for (const bool fails : {false, true}) {
    EngineParts parts;
    if (fails) {
      parts.decoder->script = [](const DecodePass&) -> DecodingResult {
        throw WhisperError::decodingFailed("scripted");
      };
    }
    const auto engine = parts.engine();
    StateRecorder recorder;
    recorder.attach(*engine);
    const auto run = [&] { return engine->transcribe(speechFile(), std::nullopt, std::nullopt); };
    if (fails) {
      EXPECT_THROW(run(), WhisperError);
    } else {
      EXPECT_EQ(run().size(), 1u);
      EXPECT_GT(engine->currentTimings().audioLoading, 0);
    }
    EXPECT_EQ(recorder.states, (States{TS::convertingAudio, TS::transcribing, TS::finished}));
  }
}

TEST(EngineFilesTest, UnreadableFileEndsAfterConverting) {
  EngineParts parts;
  const auto engine = parts.engine();
  StateRecorder recorder;
  recorder.attach(*engine);
  EXPECT_ANY_THROW(engine->transcribe(missingFile, std::nullopt, std::nullopt));
  EXPECT_EQ(recorder.states, (States{TS::convertingAudio}));
}

TEST(EngineFilesTest, IncrementalFileIsOnTheFileTimeLineAndSorted) {
  EngineParts parts;
  // Chunks are at most one window long; a 3 s window cuts the 13 s recording.
  parts.extractor->window = 48000;
  const auto engine = parts.engine();
  StateRecorder recorder;
  recorder.attach(*engine);
  const auto results = engine->transcribe(speechFile(), incremental(), std::nullopt);
  EXPECT_EQ(recorder.states, (States{TS::transcribing, TS::finished}));
  ASSERT_GT(results.size(), 1u);
  // Results must come in seek order, and each segment must start at its result's seekTime, with
  // seek being that time in samples. For example, a segment at 3.0 s has seek 48000.
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i]->seekTime());
    if (i > 0) {
      EXPECT_LE(*results[i - 1]->seekTime(), *results[i]->seekTime());
    }
    for (const auto& segment : results[i]->segments()) {
      EXPECT_FLOAT_EQ(segment.start, *results[i]->seekTime());
      EXPECT_EQ(segment.seek, static_cast<int64_t>(std::lround(segment.start * 16000)));
    }
  }
}

TEST(EngineFilesTest, ClipTimestampsAreRefusedWithIncrementalLoading) {
  EngineParts parts;
  const auto engine = parts.engine();
  // The refusal comes as transcriptionFailed and is matched here on its full printed text.
  EXPECT_EQ(errorTextOf([&] {
              engine->transcribe(speechFile(), incremental(),
                                 DecodingOptions{.clipTimestamps = {1}});
            }),
            "transcriptionFailed(\"clipTimestamps is not supported with "
            "AudioLoadingMode.incremental. Use .fullFile, or transcribe the desired range as a "
            "separate call.\")");
}

// A batch returns one outcome per path, in the given order. The missing file becomes an
// exception_ptr without failing the paths around it, and the callback reports one state sequence
// for the whole batch, not one per path.
TEST(EngineFilesTest, BatchOverPathsKeepsPathOrderAndFailsOnlyTheUnreadable) {
  for (const auto& inputOptions : {AudioInputOptions{}, incremental(30)}) {
    EngineParts parts;
    const auto engine = parts.engine();
    StateRecorder recorder;
    recorder.attach(*engine);
    const auto outcomes = engine->transcribeWithResults({speechFile(), missingFile, speechFile()},
                                                        inputOptions, std::nullopt);
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<TranscriptionResults>(outcomes[0]));
    EXPECT_TRUE(std::holds_alternative<std::exception_ptr>(outcomes[1]));
    EXPECT_TRUE(std::holds_alternative<TranscriptionResults>(outcomes[2]));
    const bool full = inputOptions.audioLoadingMode.kind() == AudioLoadingMode::Kind::fullFile;
    const States expected = full ? States{TS::convertingAudio, TS::transcribing, TS::finished}
                                 : States{TS::transcribing, TS::finished};
    EXPECT_EQ(recorder.states, expected);
  }
}

TEST(EngineFilesTest, LanguageDetectionErrors) {
  EngineParts parts;
  const auto engine = parts.engine();
  EXPECT_EQ(errorTextOf([&] { engine->detectLanguage(missingFile); }),
            "loadAudioFailed(\"Resource path does not exist " + missingFile + "\")");
  // parts.decoder is changed after engine() was called, and the engine sees the change, so it uses
  // that same decoder object. The file form of the call is detectLanguage; the sample form is
  // detectLangauge.
  parts.decoder->setIsModelMultilingual(false);
  EXPECT_EQ(errorTextOf([&] { engine->detectLangauge(std::vector<float>(16000)); }),
            "decodingFailed(\"Language detection not supported for this model\")");
  parts.decoder->setIsModelMultilingual(true);
  parts.decoder->detectedLanguage = std::nullopt;
  EXPECT_EQ(errorTextOf([&] { engine->detectLangauge(std::vector<float>(16000)); }),
            "decodingFailed(\"Language detection failed\")");
}

TEST(EngineFilesTest, LanguageOfAFileComesFromItsFirstWindow) {
  EngineParts parts;
  parts.decoder->detectedLanguage = "de";
  const auto engine = parts.engine();
  const auto detection = engine->detectLanguage(speechFile());
  EXPECT_EQ(detection.language, "de");
  EXPECT_EQ(detection.langProbs.at("de"), 0.9f);
  // One entry in firstSamples shows that the extractor ran once, on the first window only.
  ASSERT_EQ(parts.extractor->firstSamples.size(), 1u);
}

}  // namespace
}  // namespace kestrune::testing
