#include "tools/kestrune/RequestQueue.hpp"

namespace kestrune::cli {

RequestQueue::RequestQueue(size_t workers, size_t capacity) : capacity_(capacity) {
  threads_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this](const std::stop_token& stop) { work(stop); });
  }
}

RequestQueue::~RequestQueue() {
  for (auto& thread : threads_) thread.request_stop();
  wake_.notify_all();
  threads_.clear();
}

bool RequestQueue::tryPush(std::function<void()> job) {
  {
    std::lock_guard guard(mutex_);
    if (waiting_.size() >= capacity_) return false;
    waiting_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void RequestQueue::work(const std::stop_token& stop) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      // A stop still lets the waiting jobs run: someone waits for each.
      wake_.wait(lock, stop, [this] { return !waiting_.empty(); });
      if (waiting_.empty()) return;
      job = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // A job answers its own failures; one that still throws must not take
    // the server down with it.
    try {
      job();
    } catch (...) {
    }
  }
}

}  // namespace kestrune::cli
