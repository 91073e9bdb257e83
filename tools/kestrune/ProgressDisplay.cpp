/*
 * Builds and draws the progress report for one transcription on standard error. clockText and
 * speedText make the pieces, and progressLine fits label, bar, share and details into the
 * terminal's width, counted in UTF-8 characters by columnsOf. ProgressDisplay either redraws that
 * line in place or, off a terminal, writes a start line, periodic status lines and a done line. A
 * ticker thread running tickLoop under lock_ polls the fraction source, and finish joins it before
 * the last output, so writes to the stream never overlap.
 */
#include "tools/kestrune/ProgressDisplay.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kestrune::cli {

namespace {

// Redraw period on a terminal; off one the period comes from ProgressMode.
constexpr auto redrawInterval = std::chrono::milliseconds(200);
// The bar takes spare room between eight and 30 places, and fewer than eight only when the whole
// room is smaller.
constexpr size_t shortestBar = 8;
// A label this long outranks the details; a shorter one is shown whole.
constexpr size_t shortestLabel = 20;
constexpr size_t longestBar = 30;

std::string formatted(const char* format, double value) {
  char text[64];
  // snprintf truncates past 63 bytes rather than overflowing the buffer.
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Characters, not bytes: "×" and "…" take one column each.
size_t columnsOf(const std::string& text) {
  size_t count = 0;
  // Counts each byte that is not a UTF-8 continuation byte (top bits 10), so each character counts
  // once.
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// The first characters of `text` that fit `room` columns, "…" marking a cut.
std::string fitted(const std::string& text, size_t room) {
  if (columnsOf(text) <= room) return text;
  // Zero room cannot hold even the ellipsis, and room - 1 below would wrap around.
  if (room == 0) return "";
  std::string cut;
  size_t count = 0;
  for (const char c : text) {
    const bool starts = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    // Keeps room - 1 characters so the added "…" makes exactly room columns: "abcdef" in 4 columns
    // becomes "abc…". Continuation bytes of the last kept character are still copied.
    if (starts && ++count > room - 1) break;
    cut += c;
  }
  return cut + "…";
}

double clampedFraction(double fraction) {
  // NaN or infinity counts as no progress.
  return std::clamp(std::isfinite(fraction) ? fraction : 0.0, 0.0, 1.0);
}

}  // namespace

std::string clockText(double seconds) {
  // Negatives show as 0:00 and fractions are dropped, not rounded: 59.9 s gives "0:59", 3725 s
  // gives "1:02:05".
  const auto total = static_cast<long long>(std::max(0.0, seconds));
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                  total % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
  }
  return text;
}

std::string speedText(double audioSeconds, double elapsedSeconds) {
  // The negated tests also reject NaN, so zero, negative or unknown times give an empty string.
  if (!(audioSeconds > 0) || !(elapsedSeconds > 0)) return "";
  const double ratio = audioSeconds / elapsedSeconds;
  if (ratio >= 1) return formatted("%.1f× faster than real time", ratio);
  // Below 1 the inverse is shown: 100 s of audio in 160 s is ratio 0.625, shown as "1.6× slower".
  return formatted("%.1f× slower than real time", 1 / ratio);
}

int terminalColumns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    const int value = std::atoi(columns);
    if (value > 0) return value;
  }
  return 80;
}

std::string progressLine(const std::string& label, double fraction, double elapsedSeconds,
                         double audioSeconds, int columns) {
  fraction = clampedFraction(fraction);
  const double audioDone = fraction * audioSeconds;
  // floor keeps 99.6% from showing as 100% before the input is done.
  const std::string share = formatted("%3.0f%%", std::floor(fraction * 100));
  std::vector<std::string> details{clockText(elapsedSeconds) + " elapsed"};
  // Time left extrapolates the rate so far, elapsed × (1 − f) / f; with no progress there is no
  // rate, so no speed either.
  if (fraction > 0 && audioDone > 0) {
    details.push_back("~" + clockText(elapsedSeconds * (1 - fraction) / fraction) + " left");
    details.push_back(speedText(audioDone, elapsedSeconds));
  } else {
    details.push_back("~-:-- left");
  }
  // " [" + bar + "] " + share, then two spaces before every detail.
  const size_t budget = columns > 1 ? static_cast<size_t>(columns - 1) : 0;
  const auto fixedWidth = [&] {
    // Four columns for " [" and "] "; the bar itself is counted apart.
    size_t width = 4 + columnsOf(share);
    for (const auto& detail : details) width += 2 + columnsOf(detail);
    return width;
  };
  const size_t labelFloor = std::min(columnsOf(label), shortestLabel);
  // Drops the speed, then the time left, then the time spent, until the label's floor, the
  // narrowest bar and the fixed parts fit.
  while (!details.empty() && labelFloor + shortestBar + fixedWidth() > budget) {
    details.pop_back();
  }
  const size_t room = budget > fixedWidth() ? budget - fixedWidth() : 0;
  const size_t labelWidth = columnsOf(label);
  // At 81 columns: budget 80; label "talk.wav", share " 50%" and details "1:00 elapsed", "~1:00
  // left", "2.0× faster than real time" give fixedWidth 62 and room 18; bar = clamp(10, 8, 30) =
  // 10 with 5 filled, and the line is exactly 80 columns.
  size_t bar = std::clamp(room > labelWidth ? room - labelWidth : 0, shortestBar, longestBar);
  // Never wider than the room, so room - bar below cannot wrap around.
  bar = std::min(bar, room);
  const auto filled = static_cast<size_t>(fraction * static_cast<double>(bar));
  std::string line = fitted(label, room - bar) + " [" + std::string(filled, '#') +
                     std::string(bar - filled, '-') + "] " + share;
  for (const auto& detail : details) line += "  " + detail;
  return line;
}

ProgressDisplay::ProgressDisplay(std::ostream& err, ProgressMode mode, std::string label,
                                 double audioSeconds, FractionSource source)
    : err_(err),
      mode_(mode),
      label_(std::move(label)),
      audioSeconds_(audioSeconds),
      source_(std::move(source)) {
  if (mode_.terminal) {
    draw(0);
    ticker_ = std::thread([this] { tickLoop(redrawInterval); });
    return;
  }
  err_ << "kestrune: transcribing " << label_ << " (" << formatted("%.1f", audioSeconds_)
       << " s of audio)\n"
       << std::flush;
  if (mode_.intervalSeconds > 0) {
    // Caps the interval at 1e9 seconds so the product with 1000 fits in int64_t.
    const auto period = std::chrono::milliseconds(
        static_cast<int64_t>(std::min(mode_.intervalSeconds, 1e9) * 1000));
    ticker_ = std::thread([this, period] { tickLoop(period); });
  }
}

ProgressDisplay::~ProgressDisplay() {
  // Leaving without finish() counts as failure: the bar is erased and no done line is written.
  finish(false);
}

double ProgressDisplay::elapsedSeconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void ProgressDisplay::tickLoop(std::chrono::milliseconds period) {
  // The lock is released only inside wait_for, so finish() cannot mark the display finished in the
  // middle of a tick.
  std::unique_lock guard(lock_);
  while (!finished_) {
    if (wake_.wait_for(guard, period, [this] { return finished_; })) break;
    tick();
  }
}

void ProgressDisplay::tick() {
  const double fraction = source_ ? source_() : 0;
  if (mode_.terminal) return draw(fraction);
  const double shown = clampedFraction(fraction);
  const double elapsed = elapsedSeconds();
  std::string line = "kestrune: " + label_ + ": " + formatted("%.0f%%", std::floor(shown * 100)) +
                     " done, " + clockText(elapsed) + " elapsed";
  // 25% done after 1:00 gives "~3:00 left".
  if (shown > 0) line += ", ~" + clockText(elapsed * (1 - shown) / shown) + " left";
  err_ << line << '\n' << std::flush;
}

void ProgressDisplay::draw(double fraction) {
  // Keeps the largest finite fraction seen, capped at 1; a NaN leaves the bar unchanged.
  if (std::isfinite(fraction)) shown_ = std::max(shown_, std::min(fraction, 1.0));
  // "\r" and erase-line keep the bar on one refreshed line.
  err_ << "\r\033[K"
       << progressLine(label_, shown_, elapsedSeconds(), audioSeconds_, terminalColumns())
       << std::flush;
}

void ProgressDisplay::finish(bool succeeded) {
  {
    std::lock_guard guard(lock_);
    // Only the first call does the work; the destructor's later call returns here.
    if (finished_) return;
    finished_ = true;
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  const double elapsed = elapsedSeconds();
  if (mode_.terminal) {
    if (succeeded) {
      // Forces a full bar even when the source never reported 1.
      shown_ = 1;
      draw(1);
      err_ << "\n";
    } else {
      err_ << "\r\033[K";
    }
    err_ << std::flush;
    return;
  }
  if (succeeded) {
    const std::string speed = speedText(audioSeconds_, elapsed);
    err_ << "kestrune: " << label_ << ": done in " << formatted("%.1f", elapsed) << " s"
         << (speed.empty() ? "" : " (" + speed + ")") << "\n"
         << std::flush;
  }
}

}  // namespace kestrune::cli
