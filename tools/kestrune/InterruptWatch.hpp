#pragma once

#include <functional>
#include <thread>

namespace kestrune::cli {

// Turns Ctrl-C (SIGINT) and SIGTERM into a call of `onInterrupt` on a
// thread of its own, so that a run can stop between its steps and leave
// its records whole. A second signal ends the process at once, as usual.
// One watch at a time; the previous handling comes back when it ends.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void()> onInterrupt);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  bool interrupted() const;

 private:
  std::jthread watcher_;
};

}  // namespace kestrune::cli
