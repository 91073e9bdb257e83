#include "Platform/ML/StepBatcher.hpp"

#include <algorithm>
#include <exception>

namespace platform::ml {

struct StepBatcher::Entry {
  BatchedStep* step;
  std::thread::id caller;
  bool done = false;
  std::exception_ptr failure;
};

StepBatcher::StepBatcher(Runner runner, size_t largestBatch, std::chrono::microseconds gatherLimit)
    : runner_(std::move(runner)),
      largestBatch_(std::max<size_t>(largestBatch, 1)),
      gatherLimit_(gatherLimit) {
  // Room for the largest batch up front: a leader never allocates, so it
  // cannot fail between taking steps off the queue and handing back results.
  batch_.reserve(largestBatch_);
  steps_.reserve(largestBatch_);
  returning_.reserve(largestBatch_);
}

void StepBatcher::run(BatchedStep& step) {
  Entry entry{&step, std::this_thread::get_id(), false, nullptr};
  std::unique_lock lock(mutex_);
  std::erase(returning_, entry.caller);
  queue_.push_back(&entry);
  // A leader gathering the previous batch's callers may have all it waits for.
  changed_.notify_all();
  while (!entry.done) {
    if (running_) {
      changed_.wait(lock);
    } else {
      lead(lock);
    }
  }
  if (entry.failure) std::rethrow_exception(entry.failure);
}

size_t StepBatcher::largestBatchRun() const {
  std::lock_guard guard(mutex_);
  return largestBatchRun_;
}

void StepBatcher::awaitReturningCallers(std::unique_lock<std::mutex>& lock) {
  if (returning_.empty() || queue_.size() >= largestBatch_) return;
  const auto wait = std::min<std::chrono::steady_clock::duration>(lastBatchTime_, gatherLimit_);
  changed_.wait_for(lock, wait,
                    [this] { return returning_.empty() || queue_.size() >= largestBatch_; });
  // Those still missing have left (their sequence ended, or they do other
  // work first); they join whichever batch is open when they come back.
  returning_.clear();
}

void StepBatcher::lead(std::unique_lock<std::mutex>& lock) {
  running_ = true;
  awaitReturningCallers(lock);
  const auto count = static_cast<std::ptrdiff_t>(std::min(queue_.size(), largestBatch_));
  batch_.assign(queue_.begin(), queue_.begin() + count);
  queue_.erase(queue_.begin(), queue_.begin() + count);
  steps_.clear();
  for (const Entry* member : batch_) steps_.push_back(member->step);
  lock.unlock();

  const auto start = std::chrono::steady_clock::now();
  std::exception_ptr failure;
  try {
    runner_(steps_);
  } catch (...) {
    failure = std::current_exception();
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;

  lock.lock();
  lastBatchTime_ = elapsed;
  largestBatchRun_ = std::max(largestBatchRun_, batch_.size());
  returning_.clear();
  for (Entry* member : batch_) {
    member->done = true;
    member->failure = failure;
    returning_.push_back(member->caller);
  }
  running_ = false;
  changed_.notify_all();
}

}  // namespace platform::ml
