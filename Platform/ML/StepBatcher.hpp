#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace platform::ml {

// One caller's piece of work for a StepBatcher: the caller's inputs and,
// once run, its outputs. Concrete steps derive from it.
class BatchedStep {
 public:
  virtual ~BatchedStep() = default;
};

// Gathers the steps that callers on many threads submit at about the same
// moment and runs them together, so that work shared by all of them (the
// weights a decoding step reads) is done once per batch instead of once per
// caller.
//
// There is no thread of its own: a caller that finds no batch running
// becomes the leader, takes every step queued so far (up to the largest
// batch) and runs them on its own thread; the others sleep until their step
// is done, or until they find no batch running and lead the next one. So a
// lone caller runs its step at once, and since the leader never waits for
// anything but the steps it runs, callers on pool workers cannot deadlock.
//
// Callers that decode in a loop come back a moment after their step is
// done (they pick a token first). A leader waits for the callers of the
// previous batch for a short while (as long as that batch took, at most
// `gatherLimit`), or the batches would split into ones that alternate and
// stay small. A caller alone never waits: only others are waited for. On a
// machine whose cores are busy the callers take longer to come back, and so
// do the batches: the limit is well above a step of the small models, so
// that there the batch's own time, which grows alike, is the bound.
class StepBatcher {
 public:
  // Runs the steps of one batch; an exception it throws goes to every
  // caller of that batch.
  using Runner = std::function<void(std::span<BatchedStep* const>)>;

  StepBatcher(Runner runner, size_t largestBatch,
              std::chrono::microseconds gatherLimit = std::chrono::microseconds(10000));
  StepBatcher(const StepBatcher&) = delete;
  StepBatcher& operator=(const StepBatcher&) = delete;

  // Runs `step` within some batch and returns when it is done; rethrows the
  // runner's exception of that batch.
  void run(BatchedStep& step);

  // The largest batch run so far (for diagnostics and tests).
  size_t largestBatchRun() const;

 private:
  struct Entry;
  void lead(std::unique_lock<std::mutex>& lock);
  void awaitReturningCallers(std::unique_lock<std::mutex>& lock);

  const Runner runner_;
  const size_t largestBatch_;
  const std::chrono::microseconds gatherLimit_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Entry*> queue_;
  bool running_ = false;
  // The callers of the last batch that have not submitted again yet.
  std::vector<std::thread::id> returning_;
  std::chrono::steady_clock::duration lastBatchTime_{};
  // The batch being run, touched by its leader alone.
  std::vector<Entry*> batch_;
  std::vector<BatchedStep*> steps_;
  size_t largestBatchRun_ = 0;
};

}  // namespace platform::ml
