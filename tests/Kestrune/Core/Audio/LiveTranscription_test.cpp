// The stream transcriber on a real (generated, random-weight) model: the
// captured audio goes through the whole pipeline. Its text is meaningless;
// what counts is that passes run over the growing recording and end cleanly.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "FakeCapture.hpp"
#include "Kestrune/Core/Audio/AudioProcessor.hpp"
#include "Kestrune/Core/Audio/AudioStreamTranscriber.hpp"
#include "Kestrune/Core/Kestrune.hpp"
#include "tests/Kestrune/Core/Engine/EngineFixture.hpp"
#include "tests/Support/LogCapture.hpp"
#include "tests/Support/SpeechFixtures.hpp"
#include "tools/kestrune-convert/WhisperConverter.hpp"
#include "tools/kestrune-make-test-model/TestModelGenerator.hpp"

namespace kestrune {
namespace {

TEST(LiveTranscriptionTest, TranscribesCapturedSpeechThroughTheModelStages) {
  // A temporary folder receives a generated random-weight checkpoint that uses the multilingual
  // tokenizer. The checkpoint is converted into a model folder, and the engine built from that
  // folder supplies every model stage the transcriber uses.
  testing::ModelFolder root(std::vector<std::string>{});
  tools::TestModelDimensions spec;
  spec.tokenizerFolder = std::string(KESTRUNE_DATA_DIR) + "/tokenizers/multilingual";
  tools::writeTestCheckpoint(root.path() / "checkpoint", spec);
  tools::convertCheckpoint(root.path() / "checkpoint", root.path() / "model");
  KestruneConfig config;
  config.modelFolder = (root.path() / "model").string();
  const auto engine = Kestrune::create(config);

  auto system = std::make_shared<testsupport::FakeCaptureSystem>();
  auto processor = std::make_shared<AudioProcessor>(system);
  DecodingOptions options{.language = "en"};
  // With no temperature fallback and at most eight sampled tokens per window, each decoding pass
  // on the random-weight model stays short.
  options.temperatureFallbackCount = 0;
  options.sampleLength = 8;
  // A promise may be set only once. Later state changes can match the ended condition again, so
  // the atomic exchange lets only the first match call set_value.
  std::promise<void> passed;
  std::atomic<bool> signalled = false;
  // The callback gets the old and the new state on each change. The test treats a pass as ended
  // only once all 48000 emitted samples have been buffered, which is 3 x 16000, the amount the
  // emit loop below sends.
  AudioStreamTranscriber transcriber(
      engine->audioEncoder(), engine->featureExtractor(), engine->segmentSeeker(),
      engine->textDecoder(), engine->tokenizer(), processor, options, 2, 0.3f, 60, false,
      [&](const AudioStreamTranscriber::State& oldState,
          const AudioStreamTranscriber::State& newState) {
        // A pass over all of the audio has ended when its text is cleared.
        const bool ended = newState.lastBufferSize == 3u * 16000u && newState.currentText.empty() &&
                           newState.unconfirmedText.empty() && oldState != newState;
        if (ended && !signalled.exchange(true)) passed.set_value();
      });
  // Granting permission lets recording start, so the transcriber creates a capture engine.
  transcriber.setRecordPermissionRequest([] { return true; });

  // The log is captured at error level so the end can check that no pass logged an error.
  testsupport::LogCapture log(orvane::Logging::LogLevel::error);
  // The stream loop runs on its own thread. The test stops it and joins the thread before
  // asserting.
  std::thread loop([&] { transcriber.startStreamTranscription(); });
  std::shared_ptr<testsupport::FakeCaptureEngine> capture;
  // This polls up to 1000 times at 2 ms, about two seconds, until the transcriber has started a
  // capture engine.
  for (int i = 0; i < 1000 && !(capture = system->latest()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(capture);
  const auto speech =
      AudioProcessor::loadAudioAsFloatArray(testsupport::audioFixture("speech.flac"));
  // Sends the first 48000 fixture samples as 30 blocks of 1600. The last block starts at 46400,
  // because 46400 + 1600 = 48000 still meets the bound.
  for (size_t start = 0; start + 1600 <= 3 * 16000; start += 1600) {
    capture->emitMono(std::vector<float>(speech.begin() + start, speech.begin() + start + 1600));
  }
  const bool done =
      passed.get_future().wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  // Stopping and joining before the assertions means a timed-out wait does not leave the loop
  // thread running.
  transcriber.stopStreamTranscription();
  loop.join();

  ASSERT_TRUE(done) << "no transcription pass ended";
  EXPECT_FALSE(log.contains("Error"));
  // After the stop, recording is off and the capture engine is stopped. The buffer size still
  // reports all 48000 samples.
  const auto state = transcriber.state();
  EXPECT_FALSE(state.isRecording);
  EXPECT_EQ(state.lastBufferSize, 3u * 16000u);
  EXPECT_FALSE(capture->isRunning());
}

}  // namespace
}  // namespace kestrune
