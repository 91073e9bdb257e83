/*
 * Prepares inputs 0 to count-1 on a background thread, ahead of the consumer, holding at most
 * capacity of them ready (a capacity of 0 becomes 1). The producer waits on changed_ for room and
 * the consumer waits on it for items, with both guarded by lock_. next() hands them out in order.
 * stop(), also run by the destructor, clears the queue and ends the thread.
 */
#include "tools/kestrune/Prefetcher.hpp"

#include <algorithm>

namespace kestrune::cli {

Prefetcher::Prefetcher(size_t count, size_t capacity, Prepare prepare)
    : count_(count), capacity_(std::max<size_t>(1, capacity)), prepare_(std::move(prepare)) {
  // The thread starts in the constructor body, after every member initializer has run.
  worker_ = std::jthread([this](const std::stop_token& stop) { produce(stop); });
}

Prefetcher::~Prefetcher() {
  stop();
}

void Prefetcher::produce(const std::stop_token& stop) {
  for (size_t position = 0; position < count_; ++position) {
    {
      std::unique_lock lock(lock_);
      if (!changed_.wait(lock, stop, [this] { return ready_.size() < capacity_; })) return;
    }
    // prepare_ runs without the lock, so next() can proceed while an input is being prepared.
    PreparedInput input = prepare_(position);
    {
      const std::lock_guard guard(lock_);
      // An input finished after stop was requested is dropped.
      if (stop.stop_requested()) return;
      ready_.push_back(std::move(input));
      ++produced_;
    }
    changed_.notify_all();
  }
}

std::optional<PreparedInput> Prefetcher::next() {
  std::unique_lock lock(lock_);
  changed_.wait(lock, [this] { return stopped_ || !ready_.empty() || produced_ == count_; });
  // Returns nullopt after stop, or once every input has been produced and handed out.
  if (stopped_ || ready_.empty()) return std::nullopt;
  PreparedInput input = std::move(ready_.front());
  ready_.pop_front();
  lock.unlock();
  changed_.notify_all();
  return input;
}

void Prefetcher::stop() {
  {
    const std::lock_guard guard(lock_);
    stopped_ = true;
    ready_.clear();
  }
  worker_.request_stop();
  changed_.notify_all();
}

}  // namespace kestrune::cli
