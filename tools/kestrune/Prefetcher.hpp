#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tools/kestrune/AudioLoading.hpp"

namespace kestrune::cli {

// One input made ready for the model: its audio decoded, or why it could
// not be.
struct PreparedInput {
  size_t position = 0;               // in the run's list of inputs
  std::string path;                  // where it is read from
  double seconds = 0;                // of audio
  std::optional<LoadedAudio> audio;  // none when it is streamed from `path`
  std::optional<std::string> failure;
  // Why a streamed input's decoding stopped early, found while it was
  // transcribed (LoadedAudio::warning for one decoded ahead).
  std::optional<std::string> streamWarning;
};

// Prepares inputs on a thread of its own, in order, while the model works
// on earlier ones. At most `capacity` prepared inputs wait at any time, so
// that a list of any length holds only a few files' audio in memory.
class Prefetcher {
 public:
  // `prepare` must not throw; it runs for 0 to `count` - 1 in turn.
  using Prepare = std::function<PreparedInput(size_t)>;

  Prefetcher(size_t count, size_t capacity, Prepare prepare);
  // Stops preparing and waits for the input in hand.
  ~Prefetcher();
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  // The next prepared input, waiting for it; nothing once all were taken or
  // after stop().
  std::optional<PreparedInput> next();
  // Prepares nothing more; next() then returns nothing.
  void stop();

 private:
  void produce(const std::stop_token& stop);

  const size_t count_;
  const size_t capacity_;
  const Prepare prepare_;
  std::mutex lock_;
  std::condition_variable_any changed_;
  std::deque<PreparedInput> ready_;
  size_t produced_ = 0;
  bool stopped_ = false;
  std::jthread worker_;
};

}  // namespace kestrune::cli
