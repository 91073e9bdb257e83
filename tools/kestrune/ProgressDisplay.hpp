#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace kestrune::cli {

// What the bar shows, in one line that fits `columns` (with the last column
// left free, so a terminal never wraps it): the share of audio done, the
// time spent, the time still expected and the speed. On a narrow terminal
// the speed goes first, then the time left, then the time spent, while the
// label keeps 20 characters; the bar shrinks to eight places and the label
// is shortened with "…".
std::string progressLine(const std::string& label, double fraction, double elapsedSeconds,
                         double audioSeconds, int columns);
// "m:ss", or "h:mm:ss" from one hour on.
std::string clockText(double seconds);
// "3.8× faster than real time", or "1.6× slower than real time".
std::string speedText(double audioSeconds, double elapsedSeconds);
// The width of the terminal on standard error, read anew on every call so
// that a resized window is followed; 80 when it cannot be told.
int terminalColumns();

struct ProgressMode {
  // A bar redrawn in place; otherwise plain lines.
  bool terminal = false;
  // Off a terminal, a line this often (0: only the start and end lines),
  // so that logs of long jobs show that work goes on.
  double intervalSeconds = 30;
};

// Reports the transcription of one file on standard error. On a terminal a
// background thread redraws one line in place; elsewhere (a pipe, a log
// file) a start line, a line every interval and an end line are written.
class ProgressDisplay {
 public:
  using FractionSource = std::function<double()>;

  ProgressDisplay(std::ostream& err, ProgressMode mode, std::string label, double audioSeconds,
                  FractionSource source);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Draws the final state and ends the line; later calls do nothing.
  void finish(bool succeeded);

 private:
  void tickLoop(std::chrono::milliseconds period);
  void tick();
  void draw(double fraction);
  double elapsedSeconds() const;

  std::ostream& err_;
  const ProgressMode mode_;
  const std::string label_;
  const double audioSeconds_;
  const FractionSource source_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  double shown_ = 0;  // the bar never moves back
  bool finished_ = false;
  std::mutex lock_;
  std::condition_variable wake_;
  std::thread ticker_;
};

}  // namespace kestrune::cli
