/*
 * Decodes an audio file into the engine's sample buffer piece by piece and reports a decoding
 * interruption as a warning instead of a failure. loadAudio appends source-rate segments through
 * AudioProcessor::appendSegment until it reaches the requested end or the file reports an
 * interruption. It then builds the warning text with interruptionWarning from the frame positions
 * the interruption gives.
 */
#include "tools/kestrune/AudioLoading.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Kestrune/Core/Audio/AudioInputOptions.hpp"
#include "Kestrune/Core/Audio/AudioProcessor.hpp"

namespace kestrune::cli {

namespace {

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

}  // namespace

std::string interruptionWarning(double stoppedSeconds, double expectedSeconds,
                                const std::string& reason) {
  // For a stop at 12.5 of an expected 60 seconds the text reads "decoding stopped at 12.50 s of
  // 60.00 s (reason); …". The "of" part is left out when the expected length is not past the stop
  // point.
  std::string warning = "decoding stopped at " + secondsText(stoppedSeconds);
  if (expectedSeconds > stoppedSeconds) warning += " of " + secondsText(expectedSeconds);
  return warning + " (" + reason + "); transcribing the audio before it";
}

double LoadedAudio::seconds() const {
  return static_cast<double>(samples.size()) / AudioProcessor::sampleRate;
}

LoadedAudio loadAudio(const std::string& path, std::optional<double> seconds) {
  auto file = AudioProcessor::openAudioFile(path);
  const double rate = file.processingFormat().sampleRate;
  int64_t end = file.length();
  // A limit is truncated to source frames and never exceeds the file's length: 2.5 s at 44100 Hz
  // gives 110250 frames.
  if (seconds) end = std::min(end, static_cast<int64_t>(std::trunc(*seconds * rate)));
  const auto step = static_cast<int64_t>(AudioProcessor::segmentSeconds * rate);
  const ChannelMode channels = AudioInputOptions{}.channelMode;
  LoadedAudio audio;
  audio.samples.reserve(static_cast<size_t>(
      std::ceil(static_cast<double>(end) / rate * AudioProcessor::sampleRate) + 1));
  // Pieces of a few minutes keep the source-rate buffers small; nothing
  // past a fault is read.
  for (int64_t start = 0; start < end && !file.interruption(); start += step) {
    AudioProcessor::appendSegment(file, channels, 0, start, std::min(end, start + step),
                                  audio.samples);
  }
  if (const auto& interruption = file.interruption()) {
    audio.warning = interruptionWarning(static_cast<double>(interruption->frame) / rate,
                                        static_cast<double>(interruption->expectedLength) / rate,
                                        interruption->reason);
  }
  return audio;
}

}  // namespace kestrune::cli
