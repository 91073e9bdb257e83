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
      gatherLimit_(gatherLimit) {}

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
  const size_t count = std::min(queue_.size(), largestBatch_);
  std::vector<Entry*> batch(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
  std::vector<BatchedStep*> steps;
  steps.reserve(count);
  for (const Entry* member : batch) steps.push_back(member->step);
  lock.unlock();

  const auto start = std::chrono::steady_clock::now();
  std::exception_ptr failure;
  try {
    runner_(steps);
  } catch (...) {
    failure = std::current_exception();
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;

  lock.lock();
  lastBatchTime_ = elapsed;
  largestBatchRun_ = std::max(largestBatchRun_, count);
  returning_.clear();
  for (Entry* member : batch) {
    member->done = true;
    member->failure = failure;
    returning_.push_back(member->caller);
  }
  running_ = false;
  changed_.notify_all();
}

}  // namespace platform::ml
