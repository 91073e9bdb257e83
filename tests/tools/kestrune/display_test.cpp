/*
 * Checks the command line's progress and live-transcript text without running a model.
 * progressLine gets fixed shares, times and audio lengths, and its result is compared whole or
 * measured in columns at several widths. ProgressDisplay writes to a string stream as if off a
 * terminal, with a progress callback that returns a constant, and its start, periodic and closing
 * lines are searched. LivePrinter is fed states built by segment and state, and its whole output
 * is compared on and off a terminal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "tools/kestrune/LivePrinter.hpp"
#include "tools/kestrune/ProgressDisplay.hpp"

namespace kestrune::cli {
namespace {

TEST(ProgressLineTest, ShowsShareTimesAndSpeed) {
  struct Case {
    double fraction, elapsed, audio;
    std::string expected;
  };
  const std::string empty(30, '-');
  const std::string full(30, '#');
  const std::vector<Case> cases{
      {0, 3, 60, "a.wav [" + empty + "]   0%  0:03 elapsed  ~-:-- left"},
      // Half of 40 s of audio in 10 s: 10 s more expected, twice real time.
      {0.5, 10, 40,
       "a.wav [" + std::string(15, '#') + std::string(15, '-') +
           "]  50%  0:10 elapsed  ~0:10 left  2.0× faster than real time"},
      {0.999, 100, 10,
       "a.wav [" + std::string(29, '#') +
           "-]  99%  1:40 elapsed  ~0:00 left  10.0× slower than real time"},
      {1, 3725, 3600,
       "a.wav [" + full + "] 100%  1:02:05 elapsed  ~0:00 left  1.0× slower than real time"},
      // Out-of-range shares are clamped, never drawn past the bar.
      {1.7, 5, 10,
       "a.wav [" + full + "] 100%  0:05 elapsed  ~0:00 left  2.0× faster than real time"},
      {-0.2, 5, 10, "a.wav [" + empty + "]   0%  0:05 elapsed  ~-:-- left"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(progressLine("a.wav", test.fraction, test.elapsed, test.audio, 120), test.expected);
  }
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "…" and "×" each count as
// one column; this measure holds only while every character is one column wide.
size_t columnsOf(const std::string& text) {
  size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// At half progress the label is shortened with "…" before anything else goes. Narrower still, the
// speed is dropped first, then the time left, then the elapsed time, while the bar and percent
// stay.
TEST(ProgressLineTest, FitsNarrowTerminalsByDroppingDetailsFirst) {
  const std::string label = "the-weekly-meeting-of-the-whole-team-recorded-in-room-four.flac";
  struct Case {
    int columns;
    std::vector<std::string> shown;
    std::vector<std::string> dropped;
  };
  const std::vector<Case> cases{
      {150, {label, "elapsed", "left", "faster"}, {"…"}},
      {100, {"…", "elapsed", "left", "faster"}, {}},
      {80, {"…", "elapsed", "left"}, {"faster"}},
      {55, {"…", "elapsed"}, {"left", "faster"}},
      {30, {"…", " 50%"}, {"elapsed"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.columns);
    const std::string line = progressLine(label, 0.5, 60, 600, test.columns);
    // The line must stay strictly below the given width, never fill it.
    EXPECT_LT(columnsOf(line), static_cast<size_t>(test.columns)) << line;
    EXPECT_NE(line.find("###"), std::string::npos) << line;
    for (const auto& text : test.shown) EXPECT_NE(line.find(text), std::string::npos) << line;
    for (const auto& text : test.dropped) EXPECT_EQ(line.find(text), std::string::npos) << line;
  }
}

// Off a terminal each report is a whole line. With a 0.02 s interval and 150 ms of sleep, several
// are written while this thread waits, each at the fixed 25%, with elapsed and left both under a
// second.
TEST(ProgressDisplayTest, OffATerminalLinesComeEveryInterval) {
  std::ostringstream err;
  {
    // The braces end the display before err is read, so nothing it writes comes later.
    ProgressDisplay display(err, {.terminal = false, .intervalSeconds = 0.02}, "a.wav", 10,
                            [] { return 0.25; });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    display.finish(true);
  }
  const std::string text = err.str();
  EXPECT_EQ(text.rfind("kestrune: transcribing a.wav (10.0 s of audio)\n", 0), 0u) << text;
  EXPECT_NE(text.find("kestrune: a.wav: 25% done, 0:00 elapsed, ~0:00 left\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("kestrune: a.wav: done in "), std::string::npos) << text;
  EXPECT_NE(text.find("× faster than real time)\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // An interval of 0 leaves only the start and end lines.
  std::ostringstream quiet;
  {
    ProgressDisplay display(quiet, {.terminal = false, .intervalSeconds = 0}, "b.wav", 10,
                            [] { return 0.5; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    display.finish(true);
  }
  const std::string quietText = quiet.str();
  EXPECT_EQ(quietText.find("done,"), std::string::npos) << quietText;
  EXPECT_EQ(std::count(quietText.begin(), quietText.end(), '\n'), 2);
}

TranscriptionSegment segment(const std::string& text) {
  TranscriptionSegment made;
  made.text = text;
  return made;
}

AudioStreamTranscriber::State state(std::vector<std::string> confirmed,
                                    std::vector<std::string> unconfirmed,
                                    std::string current = "") {
  AudioStreamTranscriber::State made;
  for (const auto& text : confirmed) made.confirmedSegments.push_back(segment(text));
  for (const auto& text : unconfirmed) made.unconfirmedSegments.push_back(segment(text));
  made.currentText = std::move(current);
  return made;
}

// On a terminal the tail is drawn after "\r\033[K", carriage return and erase to end of line, so
// each redraw replaces it, and segments lose their leading space. A newly confirmed segment is
// drawn once more in place and ended with a newline, and the new tail starts the next line. close
// ends the last tail with a newline.
TEST(LivePrinterTest, ConfirmedTextOnceAndTheTailRedrawnInPlace) {
  const std::vector<AudioStreamTranscriber::State> states{
      state({}, {}, "Waiting for speech..."),
      state({}, {" Ask not"}),
      state({}, {" Ask not"}),  // unchanged: nothing drawn
      state({" Ask not what"}, {" your country"}),
      state({" Ask not what", " your country"}, {" can do"}),
  };
  const auto render = [&](bool terminal) {
    std::ostringstream out;
    LivePrinter printer(out, terminal);
    for (const auto& each : states) printer.show(each);
    printer.close(states.back());
    return out.str();
  };
  EXPECT_EQ(render(true),
            "Waiting for speech..."
            "\r\033[KAsk not"
            "\r\033[KAsk not what\n"
            "your country"
            "\r\033[Kyour country\n"
            "can do"
            "\r\033[Kcan do\n");
  // Off a terminal only final lines: confirmed text, then what was left.
  EXPECT_EQ(render(false), "Ask not what\nyour country\ncan do\n");
}

}  // namespace
}  // namespace kestrune::cli
