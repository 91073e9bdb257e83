#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrune::cli {

// An input's audio as the engine takes it: 16 kHz mono samples.
struct LoadedAudio {
  std::vector<float> samples;
  // Set when decoding stopped before the end the file promised (a file cut
  // off in transfer, damaged data): why, and where. The samples then hold
  // what came before.
  std::optional<std::string> warning;

  double seconds() const;
};

// The warning for audio whose decoding stopped at `stoppedSeconds` of the
// `expectedSeconds` its file claimed, for `reason`.
std::string interruptionWarning(double stoppedSeconds, double expectedSeconds,
                                const std::string& reason);

// Decodes `path` whole, or its first `seconds`. Throws the engine's error
// for a file that yields no audio at all.
LoadedAudio loadAudio(const std::string& path, std::optional<double> seconds = std::nullopt);

}  // namespace kestrune::cli
