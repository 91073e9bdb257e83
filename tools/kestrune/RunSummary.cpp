/*
 * Tallies outcomes over a run and renders its closing line, reusing the progress display's clock
 * and speed text.
 */
#include "tools/kestrune/RunSummary.hpp"

#include <cstdio>

#include "tools/kestrune/ProgressDisplay.hpp"

namespace kestrune::cli {

void RunSummary::add(InputStatus status, double audioSeconds) {
  switch (status) {
    case InputStatus::done:
      ++done_;
      audioSeconds_ += audioSeconds;
      break;
    case InputStatus::failed: ++failed_; break;
    case InputStatus::skipped: ++skipped_; break;
  }
}

std::string RunSummary::text(double wallSeconds) const {
  char hours[32];
  // 5472 s of audio gives "1.520" hours here and "1:31:12" from clockText.
  std::snprintf(hours, sizeof hours, "%.3f", audioSeconds_ / 3600);
  std::string line = std::to_string(done_) + " done, " + std::to_string(failed_) + " failed, " +
                     std::to_string(skipped_) + " skipped; " + hours + " hours of audio (" +
                     clockText(audioSeconds_) + ") in " + clockText(wallSeconds);
  const std::string speed = speedText(audioSeconds_, wallSeconds);
  // When either total is zero the speed clause is left out.
  return speed.empty() ? line : line + ", " + speed;
}

}  // namespace kestrune::cli
