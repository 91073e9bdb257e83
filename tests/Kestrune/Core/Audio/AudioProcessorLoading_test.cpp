/*
 * Tests AudioProcessor's file loading: conversion to 16 kHz mono, channel selection, time ranges,
 * small read limits, errors, segment joins, batch loads and async loads. The fixture generates its
 * tone files once per suite into a shared temporary folder, freed in TearDownTestSuite. Signal
 * checks look at the middle of each result, away from the edges, and measure tone level, peak and
 * RMS with helpers from the audio fixtures; load failures are checked for the loadAudioFailed kind
 * and their exact message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "Kestrune/Core/Audio/AudioProcessor.hpp"
#include "Kestrune/Utilities/WhisperError.hpp"
#include "tests/Platform/Audio/AudioFixtures.hpp"
#include "tests/Support/LogCapture.hpp"
#include "tests/Support/SpeechFixtures.hpp"

namespace kestrune {
namespace {

using audiotest::generate;

// Generated once for the whole suite: ffmpeg start-up dominates the time.
class AudioLoading : public ::testing::Test {
 protected:
  // Each expression gives one channel's signal, channels separated by '|', followed by the sample
  // rate, the length in seconds and, where needed, a sample format.
  static void SetUpTestSuite() {
    folder_ = new audiotest::TemporaryFolder();
    generate(path("stereo44k.wav"), "0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t)", 44100, 1.0);
    generate(path("stereo44k.flac"), "0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t)", 44100, 1.0);
    generate(path("leftOnly.wav"), "0.5*sin(2*PI*440*t)|0", 44100, 1.0);
    generate(path("mono16k.wav"), "0.3*sin(2*PI*300*t)", 16000, 2.0, "pcm_f32le");
    generate(path("channels.wav"), "0.5*sin(2*PI*440*t)|0.2*sin(2*PI*1000*t)", 48000, 1.0);
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static std::string path(const std::string& name) { return folder_->file(name); }

  static audiotest::TemporaryFolder* folder_;
  AudioProcessor processor_;
};

audiotest::TemporaryFolder* AudioLoading::folder_ = nullptr;

// Returns the message of a loadAudioFailed error thrown by `body`; when nothing is thrown it
// records a failure and returns an empty string. Exceptions of other types are not caught.
std::string loadFailureText(const std::function<void()>& body) {
  try {
    body();
  } catch (const WhisperError& error) {
    EXPECT_EQ(error.kind(), WhisperError::Case::loadAudioFailed) << error.what();
    return error.message();
  }
  ADD_FAILURE() << "no error";
  return {};
}

// One second at 44.1 kHz must give exactly 16000 frames, with the capacity no larger than the
// length.
TEST_F(AudioLoading, OneSecondAt44kBecomes16000MonoSamples) {
  for (const std::string name : {"stereo44k.wav", "stereo44k.flac"}) {
    SCOPED_TRACE(name);
    const auto buffer = processor_.loadAudio(path(name));
    EXPECT_EQ(buffer.format(), (platform::audio::AudioFormat{16000, 1}));
    EXPECT_EQ(buffer.frameCapacity(), 16000u);
    EXPECT_EQ(buffer.frameLength(), 16000u);
    EXPECT_EQ(AudioProcessor::loadAudioAsFloatArray(path(name)).size(), 16000u);
  }
}

// The resampled tone keeps its frequency and level (0.5 peak), and the
// mixdown of two equal channels does not double it.
TEST_F(AudioLoading, ResampledSineKeepsFrequencyAndLevel) {
  const std::vector<float> samples = AudioProcessor::loadAudioAsFloatArray(path("stereo44k.flac"));
  // Skipping 800 samples (50 ms) at each end keeps the check away from edge effects; 800 + 14400
  // stays within the 16000 samples.
  const std::span<const float> middle(samples.data() + 800, 14400);
  EXPECT_NEAR(audiotest::toneLevel(middle, 440, 16000), 0.25, 0.005);
  EXPECT_LT(audiotest::toneLevel(middle, 600, 16000), 0.01);
  EXPECT_NEAR(audiotest::peak(middle), 0.5f, 0.01f);
  EXPECT_NEAR(audiotest::rms(middle), 0.5f / std::sqrt(2.0f), 0.005f);
}

// With silence on the right, the mix still peaks at 0.5, not at the 0.25 that averaging the two
// channels would give.
TEST_F(AudioLoading, StereoMixKeepsTheLoudestChannelsPeak) {
  const std::vector<float> samples = AudioProcessor::loadAudioAsFloatArray(path("leftOnly.wav"));
  EXPECT_NEAR(audiotest::peak(std::span<const float>(samples).subspan(100, 15800)), 0.5f, 0.01f);
}

// Channel 0 carries the 440 Hz tone and channel 1 the 1000 Hz tone; per these cases, channel 3 and
// a sum of channel 5 on this two-channel file both give channel 0's tone.
TEST_F(AudioLoading, ChannelModesPickTheirChannels) {
  const struct {
    ChannelMode mode;
    double level440;
    double level1000;
  } cases[] = {
      {ChannelMode::specificChannel(0), 0.25, 0},
      {ChannelMode::specificChannel(1), 0, 0.1},
      {ChannelMode::specificChannel(3), 0.25, 0},
      {ChannelMode::sumChannels(std::vector<int>{1}), 0, 0.1},
      {ChannelMode::sumChannels(std::vector<int>{5}), 0.25, 0},
  };
  for (const auto& item : cases) {
    const std::vector<float> samples =
        AudioProcessor::loadAudioAsFloatArray(path("channels.wav"), item.mode);
    ASSERT_EQ(samples.size(), 16000u);
    const std::span<const float> middle(samples.data() + 800, 14400);
    EXPECT_NEAR(audiotest::toneLevel(middle, 440, 16000), item.level440, 0.005);
    EXPECT_NEAR(audiotest::toneLevel(middle, 1000, 16000), item.level1000, 0.005);
  }
}

// A 16 kHz mono file is read as it is, with no resampling in between.
TEST_F(AudioLoading, SixteenKilohertzMonoIsReadWithoutConversion) {
  // 0.5 s to 1.5 s of the 2 s file is 16000 frames; the sample check starts its sine time 8000
  // samples (0.5 s) in and looks at every 997th frame.
  testsupport::LogCapture log;
  const auto buffer =
      processor_.loadAudio(path("mono16k.wav"), ChannelMode::sumChannels(), 0.5, 1.5);
  EXPECT_EQ(buffer.frameLength(), 16000u);
  EXPECT_FALSE(log.contains("Resampling"));
  EXPECT_TRUE(
      log.contains("Audio source details - Sample Rate: 16000.0 Hz, Channel Count: 1, "
                   "Frame Length: 32000, Duration: 2.0s"));
  EXPECT_TRUE(
      log.contains("Audio buffer details - Sample Rate: 16000.0 Hz, Channel Count: 1, "
                   "Frame Length: 16000, Duration: 1.0s"));
  for (uint32_t i = 0; i < buffer.frameLength(); i += 997) {
    const double t = (8000.0 + i) / 16000.0;
    EXPECT_NEAR(buffer.samples(0)[i], 0.3 * std::sin(2 * M_PI * 300 * t), 1e-5);
  }
}

// An end past the file stops at the file's end (1.0 to 5.0 gives 16000 frames); a start at the end
// or equal start and end give nothing; a start after the end or a negative start is an error.
TEST_F(AudioLoading, TimeRangesSelectFrames) {
  const struct {
    std::optional<double> start;
    std::optional<double> end;
    size_t frames;
  } cases[] = {{0.0, std::nullopt, 32000},
               {std::nullopt, 0.25, 4000},
               {1.0, 5.0, 16000},
               {2.0, std::nullopt, 0},
               {0.5, 0.5, 0}};
  for (const auto& item : cases) {
    EXPECT_EQ(AudioProcessor::loadAudioAsFloatArray(path("mono16k.wav"), ChannelMode::sumChannels(),
                                                    item.start, item.end)
                  .size(),
              item.frames);
  }
  EXPECT_EQ(processor_.loadAudio(path("stereo44k.wav"), ChannelMode::sumChannels(), 0.25, 0.75)
                .frameLength(),
            8000u);
  EXPECT_EQ(loadFailureText([&] {
              processor_.loadAudio(path("mono16k.wav"), ChannelMode::sumChannels(), 1.5, 1.0);
            }),
            "Invalid audio time range");
  EXPECT_EQ(loadFailureText([&] {
              processor_.loadAudio(path("mono16k.wav"), ChannelMode::sumChannels(), -1.0);
            }),
            "Invalid audio time range");
}

// Reading at most 4801 frames at a time must give the same samples, to within 1e-5, as one whole
// read.
TEST_F(AudioLoading, SmallReadLimitGivesTheSameSamples) {
  const auto whole = processor_.loadAudio(path("channels.wav"));
  const auto pieces = processor_.loadAudio(path("channels.wav"), ChannelMode::sumChannels(), 0.0,
                                           std::nullopt, 4801);
  ASSERT_EQ(whole.frameLength(), pieces.frameLength());
  float largest = 0;
  for (uint32_t i = 0; i < whole.frameLength(); ++i) {
    largest = std::max(largest, std::fabs(whole.samples(0)[i] - pieces.samples(0)[i]));
  }
  EXPECT_LT(largest, 1e-5f);
}

// The synthesised speech in the repository, as committed: lossless FLAC at
// the synthesiser's 22050 Hz, and the same sentence in Opus, which always
// decodes at 48 kHz and must come out as long (its container's length counts
// the encoder's start-up samples too, so only the decoded length is checked).
TEST_F(AudioLoading, RepositoryRecordingsHaveTheirLengthAndRate) {
  // The FLAC's 79532 frames at 22050 Hz scale to about 57710.3 samples at 16 kHz, and 57710 are
  // expected; the Opus decode is expected to give 57711.
  struct Case {
    std::string name;
    platform::audio::AudioFormat format;
    std::optional<int64_t> frames;
    size_t samples16k;
  };
  for (const Case& item : {Case{"speech.flac", {22050, 1}, 79532, 57710},
                           Case{"sentences/01-en-us.opus", {48000, 1}, std::nullopt, 57711}}) {
    SCOPED_TRACE(item.name);
    platform::audio::AudioFile file =
        AudioProcessor::openAudioFile(testsupport::audioFixture(item.name));
    EXPECT_EQ(file.processingFormat(), item.format);
    if (item.frames) {
      EXPECT_EQ(file.length(), *item.frames);
    }
    const std::vector<float> samples =
        AudioProcessor::loadAudioAsFloatArray(testsupport::audioFixture(item.name));
    EXPECT_EQ(samples.size(), item.samples16k);
    EXPECT_GT(audiotest::peak(samples), 0.1f);
    EXPECT_LE(audiotest::peak(samples), 1.0f);
  }
}

// Files that cannot be read fail with loadAudioFailed and a message that
// says why; none crashes.
TEST_F(AudioLoading, UnreadableFilesFailWithLoadAudioFailed) {
  const std::string missing = path("missing.wav");
  EXPECT_EQ(loadFailureText([&] { processor_.loadAudio(missing); }),
            "Resource path does not exist " + missing);
  EXPECT_EQ(loadFailureText([&] { AudioProcessor::loadAudioAsFloatArray(missing); }),
            "Resource path does not exist " + missing);

  const std::string corrupt = path("corrupt.wav");
  // 3000 copies of one byte and a 30-byte cut of a valid FLAC both fail to open; only the
  // message's prefix is fixed, with the reason following it.
  audiotest::writeBytes(corrupt, std::string(3000, '\x5a'));
  const std::string header = path("header.flac");
  audiotest::truncateCopy(path("stereo44k.flac"), header, 30);
  for (const std::string& file : {corrupt, header}) {
    SCOPED_TRACE(file);
    const std::string text = loadFailureText([&] { AudioProcessor::loadAudioAsFloatArray(file); });
    EXPECT_EQ(text.rfind("Failed to open audio file at " + file + ": ", 0), 0u) << text;
  }
}

// A FLAC file cut off in its data ends in a damaged frame: what precedes it
// is still audio, so the load keeps it instead of failing the whole file.
TEST_F(AudioLoading, TruncatedDataKeepsWhatDecodes) {
  const std::string whole = path("stereo44k.flac");
  const std::string cut = path("cut.flac");
  // Cut at half the file size, the result must hold more than a quarter of the full samples and
  // fewer than all of them.
  audiotest::truncateCopy(whole, cut, std::filesystem::file_size(whole) / 2);
  const std::vector<float> all = AudioProcessor::loadAudioAsFloatArray(whole);
  const std::vector<float> part = AudioProcessor::loadAudioAsFloatArray(cut);
  EXPECT_GT(part.size(), all.size() / 4);
  EXPECT_LT(part.size(), all.size());
}

// Long files are converted in 600-second segments; the joint between two
// must not show in the signal.
TEST(AudioLoadingSegments, SegmentsJoinWithoutAClick) {
  audiotest::TemporaryFolder folder;
  const std::string file = folder.file("long.flac");
  // 601 s at 8 kHz becomes 601·16000 samples; 800 samples (50 ms) on each side of the 600 s joint
  // must stay within 1e-3 of an ideal sine.
  generate(file, "0.5*sin(2*PI*440*t)", 8000, 601.0);
  const std::vector<float> samples = AudioProcessor::loadAudioAsFloatArray(file);
  ASSERT_EQ(samples.size(), 601u * 16000);
  double worst = 0;
  for (size_t i = 600 * 16000 - 800; i < 600 * 16000 + 800; ++i) {
    const double ideal = 0.5 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000);
    worst = std::max(worst, std::fabs(samples[i] - ideal));
  }
  EXPECT_LT(worst, 1e-3);
}

// Results come back one per path in the given order, each either the samples or the captured
// exception, so one missing file does not fail the batch.
TEST_F(AudioLoading, ManyFilesComeBackInPathOrder) {
  const std::vector<std::string> paths = {path("mono16k.wav"), path("nothing.wav"),
                                          path("stereo44k.wav")};
  const auto outcomes = processor_.loadAudio(paths, ChannelMode::sumChannels());
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(std::get<std::vector<float>>(outcomes[0]).size(), 32000u);
  ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(outcomes[1]));
  EXPECT_EQ(orvane::errorText(std::get<std::exception_ptr>(outcomes[1])),
            "loadAudioFailed(\"Resource path does not exist " + paths[1] + "\")");
  EXPECT_EQ(std::get<std::vector<float>>(outcomes[2]).size(), 16000u);
}

// The async load sums channels, so the left-only tone keeps its 0.5 peak; a missing file throws
// when the result is taken.
TEST_F(AudioLoading, AsyncLoadSumsAllChannels) {
  auto pending = processor_.loadAudioAsync(path("leftOnly.wav"));
  const auto buffer = pending.get();
  EXPECT_EQ(buffer.frameLength(), 16000u);
  EXPECT_NEAR(audiotest::peak(buffer.samples(0).subspan(100, 15800)), 0.5f, 0.01f);
  EXPECT_THROW(processor_.loadAudioAsync(path("nothing.wav")).get(), WhisperError);
}

}  // namespace
}  // namespace kestrune
