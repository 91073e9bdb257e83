#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "Kestrune/Core/ModelResolver.hpp"

namespace kestrune::cli {

// "12.3 MB": a byte count in decimal units.
std::string byteText(int64_t bytes);
// The line of a checkpoint download: file, bytes done of the total, speed
// and the time left at that speed.
std::string downloadLine(const CheckpointDownloadProgress& progress, double bytesPerSecond);

// Shows a checkpoint download on standard error when it is a terminal: one
// line redrawn in place at most ten times a second; nothing elsewhere.
class DownloadDisplay {
 public:
  DownloadDisplay(std::ostream& err, bool terminal) : err_(err), terminal_(terminal) {}
  ~DownloadDisplay() { finish(); }
  DownloadDisplay(const DownloadDisplay&) = delete;
  DownloadDisplay& operator=(const DownloadDisplay&) = delete;

  void update(const CheckpointDownloadProgress& progress);
  // Clears the line.
  void finish();

 private:
  using Clock = std::chrono::steady_clock;
  std::ostream& err_;
  const bool terminal_;
  const Clock::time_point start_ = Clock::now();
  std::optional<Clock::time_point> lastDraw_;
  std::optional<int64_t> startBytes_;  // a resumed download's bytes count from here
  bool drawn_ = false;
  std::mutex lock_;
};

}  // namespace kestrune::cli
