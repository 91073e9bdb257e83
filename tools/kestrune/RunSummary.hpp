#pragma once

#include <cstddef>
#include <string>

#include "tools/kestrune/RunManifest.hpp"

namespace kestrune::cli {

// The tally of a run over many inputs, for the line it ends with.
class RunSummary {
 public:
  // `audioSeconds` counts toward the speed only for inputs done.
  void add(InputStatus status, double audioSeconds = 0);
  bool anyFailed() const { return failed_ > 0; }
  size_t count() const { return done_ + failed_ + skipped_; }

  // "12 done, 1 failed, 3 skipped; 1.520 hours of audio (1:31:12) in
  // 0:21:10, 4.3× faster than real time".
  std::string text(double wallSeconds) const;

 private:
  size_t done_ = 0;
  size_t failed_ = 0;
  size_t skipped_ = 0;
  double audioSeconds_ = 0;
};

}  // namespace kestrune::cli
