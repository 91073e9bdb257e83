/*
 * Formats the sizes, speed and remaining time of a checkpoint download, and draws that line on a
 * terminal. Updates are taken under a lock, so reports from several threads redraw the same line
 * in turn.
 */
#include "tools/kestrune/DownloadDisplay.hpp"

#include <cmath>
#include <cstdio>

#include "tools/kestrune/ProgressDisplay.hpp"

namespace kestrune::cli {

std::string byteText(int64_t bytes) {
  static constexpr const char* units[] = {"B", "kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1000 && unit + 1 < std::size(units)) value /= 1000, ++unit;
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

std::string downloadLine(const CheckpointDownloadProgress& progress, double bytesPerSecond) {
  std::string line = progress.file + "  " + byteText(progress.bytesDone);
  if (progress.bytesTotal > 0) line += " / " + byteText(progress.bytesTotal);
  if (bytesPerSecond > 0) {
    line += "  " + byteText(static_cast<int64_t>(bytesPerSecond)) + "/s";
    // Time left is shown only while bytes remain; for example 50 MB left at 10 MB/s gives 5
    // seconds passed to clockText.
    if (progress.bytesTotal > progress.bytesDone) {
      line += "  " +
              clockText(static_cast<double>(progress.bytesTotal - progress.bytesDone) /
                        bytesPerSecond) +
              " left";
    }
  }
  return line;
}

void DownloadDisplay::update(const CheckpointDownloadProgress& progress) {
  if (!terminal_) return;
  std::lock_guard guard(lock_);
  const auto now = Clock::now();
  // The first report's byte count is the baseline, so bytes already on disk from a resumed
  // download do not inflate the average speed.
  if (!startBytes_) startBytes_ = progress.bytesDone;
  // A redraw within 100 ms of the last is skipped, unless the download is complete. When the total
  // is 0 or unknown, the comparison is false and every report draws.
  if (lastDraw_ && now - *lastDraw_ < std::chrono::milliseconds(100) &&
      progress.bytesDone < progress.bytesTotal)
    return;
  lastDraw_ = now;
  // The transfer's own figure when it has one, else the average so far.
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double speed = progress.bytesPerSecond.value_or(
      seconds > 0 ? static_cast<double>(progress.bytesDone - *startBytes_) / seconds : 0);
  // "\r\033[K" moves to the line's start and clears it, so the new text replaces the old one.
  err_ << "\r\033[K" << downloadLine(progress, speed) << std::flush;
  drawn_ = true;
}

void DownloadDisplay::finish() {
  std::lock_guard guard(lock_);
  // The line is cleared only if something was drawn, so a non-terminal stream gets no escape
  // codes.
  if (drawn_) err_ << "\r\033[K" << std::flush;
  drawn_ = false;
}

}  // namespace kestrune::cli
