/*
 * Lets SIGINT and SIGTERM reach `onInterrupt` outside the signal handler. The handler only sets a
 * shared atomic flag, and a jthread checks that flag every 50 ms, calling the callback at most
 * once. The destructor stops and joins that thread, then restores default handling.
 */
#include "tools/kestrune/InterruptWatch.hpp"

#include <atomic>
#include <chrono>
#include <csignal>

namespace kestrune::cli {

namespace {

// A signal handler can only leave a mark for others to act on.
std::atomic<bool> signalled = false;

extern "C" void markInterrupt(int signal) {
  signalled = true;
  // Back at default, a second signal ends the process.
  std::signal(signal, SIG_DFL);
}

}  // namespace

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt) {
  signalled = false;
  std::signal(SIGINT, markInterrupt);
  std::signal(SIGTERM, markInterrupt);
  watcher_ = std::jthread([onInterrupt = std::move(onInterrupt)](const std::stop_token& done) {
    while (!done.stop_requested() && !signalled) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (signalled) onInterrupt();
  });
}

InterruptWatch::~InterruptWatch() {
  watcher_.request_stop();
  watcher_.join();
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

bool InterruptWatch::interrupted() const {
  return signalled;
}

}  // namespace kestrune::cli
