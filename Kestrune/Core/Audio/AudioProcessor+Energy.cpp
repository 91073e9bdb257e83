/*
 * Measures the loudness of float sample buffers: root-mean-square level, peak and smallest
 * magnitude, a 0–1 level on a decibel scale, per-frame activity flags against a threshold, and
 * whether a run of stored energy values rises above a silence threshold. Each measure is built on
 * the one RMS helper, which gives 0 for no samples.
 */
#include <algorithm>
#include <cmath>

#include "Kestrune/Core/Audio/AudioProcessor.hpp"
#include "Kestrune/Core/Audio/EnergyVAD.hpp"

namespace kestrune {

namespace {

// Accumulated in double so that a frame whose level equals a threshold
// compares as equal rather than a rounding error above it.
float rootMeanSquare(std::span<const float> samples) {
  // No samples count as silence, which also keeps the division below from being 0/0.
  if (samples.empty()) return 0.0f;
  double sum = 0.0;
  for (const float sample : samples) sum += static_cast<double>(sample) * sample;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

}  // namespace

SignalEnergy AudioProcessor::calculateEnergy(std::span<const float> of) {
  if (of.empty()) return {};
  float peak = 0.0f;
  // Seeded with the first magnitude, not 0, so the minimum can be above zero; an empty span has
  // already returned default values.
  float smallest = std::fabs(of.front());
  for (const float sample : of) {
    peak = std::max(peak, std::fabs(sample));
    smallest = std::min(smallest, std::fabs(sample));
  }
  // RMS, largest magnitude and smallest magnitude, given positionally to SignalEnergy's fields in
  // their declared order.
  return {rootMeanSquare(of), peak, smallest};
}

float AudioProcessor::calculateAverageEnergy(std::span<const float> of) {
  return rootMeanSquare(of);
}

float AudioProcessor::calculateRelativeEnergy(std::span<const float> of,
                                              std::optional<float> relativeTo) {
  // Silence gives log10(0) = −infinity, which the clamp below turns into 0.
  const float signal = 20.0f * std::log10(rootMeanSquare(of));
  const float reference = relativeTo ? 20.0f * std::log10(std::max(*relativeTo, 1e-8f)) : -60.0f;
  // Maps the reference level to 0 and 0 dB (full scale) to 1. With no reference, an RMS of 0.1 is
  // −20 dB and gives (−20 + 60) / 60 ≈ 0.67.
  const float relative = (signal - reference) / (0.0f - reference);
  // A reference of exactly 1 makes the divisor 0; a signal also at 0 dB then gives 0/0, reported
  // as 0.
  if (std::isnan(relative)) return 0.0f;
  return std::clamp(relative, 0.0f, 1.0f);
}

std::vector<bool> AudioProcessor::calculateVoiceActivityInChunks(std::span<const float> of,
                                                                 int64_t chunkCount,
                                                                 int frameLengthSamples,
                                                                 int frameOverlapSamples,
                                                                 float energyThreshold) {
  const auto count = static_cast<int64_t>(of.size());
  std::vector<bool> activity;
  activity.reserve(static_cast<size_t>(std::max<int64_t>(chunkCount, 0)));
  for (int64_t chunk = 0; chunk < chunkCount; ++chunk) {
    // Frames start frameLengthSamples apart and reach frameOverlapSamples further: with 1600 and
    // 400, chunk 2 covers [3200, 5200). Chunks past the end get an empty frame, whose RMS of 0 is
    // active only for a negative threshold.
    const int64_t start = std::min(count, chunk * frameLengthSamples);
    const int64_t end =
        std::min(start + frameLengthSamples + std::max(frameOverlapSamples, 0), count);
    const auto frame = of.subspan(static_cast<size_t>(start), static_cast<size_t>(end - start));
    activity.push_back(rootMeanSquare(frame) > energyThreshold);
  }
  return activity;
}

std::vector<IndexRange> AudioProcessor::calculateNonSilentChunks(std::span<const float> in) {
  const EnergyVAD detector(16000, 1600, 0, 0.02f);
  return detector.calculateActiveChunks(in);
}

bool AudioProcessor::isVoiceDetected(const std::vector<float>& in, float nextBufferInSeconds,
                                     float silenceThreshold) {
  // Compared before the conversion, so that no duration (NaN and infinity
  // included) is out of range.
  const float wanted = nextBufferInSeconds / 0.1f;
  size_t recent = 0;
  // `wanted` counts trailing entries at one per 0.1 s, so 3 s asks for the last 30; NaN passes
  // neither test and leaves 0, so nothing is detected.
  if (wanted >= static_cast<float>(in.size())) {
    recent = in.size();
  } else if (wanted > 0.0f) {
    recent = std::min(static_cast<size_t>(wanted), in.size());
  }
  // Counted from the values there are, not from those asked for.
  const size_t considered = std::max<size_t>(recent > 10 ? recent - 10 : 0, 10);
  const auto first = in.end() - static_cast<ptrdiff_t>(recent);
  const auto last = first + static_cast<ptrdiff_t>(std::min(considered, recent));
  return std::any_of(first, last, [&](float energy) { return energy > silenceThreshold; });
}

}  // namespace kestrune
