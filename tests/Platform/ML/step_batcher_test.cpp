// The gathering of concurrent steps: callers on many threads are run
// together, each gets its own result, a failing batch fails only its own
// callers, the largest batch holds, and callers on the pool's own workers
// (whose batches use the pool too) never deadlock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Platform/ML/StepBatcher.hpp"
#include "Platform/System/ThreadPool.hpp"

namespace platform::ml {
namespace {

// A step that doubles its value; `fail` makes its whole batch throw.
struct Doubling : BatchedStep {
  int value = 0;
  bool fail = false;
  int result = -1;
};

class StepBatcherTest : public ::testing::Test {
 protected:
  // Runs every step of a batch, after `delay` (so that others queue up
  // meanwhile), and records the batch sizes.
  StepBatcher make(size_t largest, std::chrono::milliseconds delay = std::chrono::milliseconds(2)) {
    return StepBatcher(
        [this, delay](std::span<BatchedStep* const> steps) {
          batches_.push_back(steps.size());
          ++batchCount_;
          std::this_thread::sleep_for(delay);
          // The pool's loop from inside a batch, as a decoder step does.
          ThreadPool::shared().parallelFor(steps.size(), [&](size_t i) {
            auto& step = static_cast<Doubling&>(*steps[i]);
            step.result = 2 * step.value;
          });
          for (const BatchedStep* step : steps) {
            if (static_cast<const Doubling*>(step)->fail) throw std::runtime_error("bad step");
          }
        },
        largest);
  }

  // Only the leader touches it, one batch at a time; read it once the
  // callers are done.
  std::vector<size_t> batches_;
  std::atomic<size_t> batchCount_ = 0;
};

// `callers` threads each run `rounds` steps, the way decoding loops do;
// returns how many results were wrong.
int runCallers(StepBatcher& batcher, int callers, int rounds) {
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < rounds; ++round) {
        Doubling step;
        step.value = t * 1000 + round;
        batcher.run(step);
        if (step.result != 2 * step.value) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return wrong.load();
}

TEST_F(StepBatcherTest, ConcurrentCallersAreRunTogetherAndEachGetsItsOwnResult) {
  auto batcher = make(16);
  EXPECT_EQ(runCallers(batcher, 4, 20), 0);
  size_t steps = 0;
  for (const size_t size : batches_) steps += size;
  EXPECT_EQ(steps, 80u);
  EXPECT_GT(batcher.largestBatchRun(), 1u);
  // Loops that come back at once stay together instead of splitting into
  // alternating small batches.
  EXPECT_LE(batches_.size(), 30u);
}

TEST_F(StepBatcherTest, ALoneCallerRunsAloneAndBatchesKeepTheirLimit) {
  auto lone = make(16, std::chrono::milliseconds(0));
  EXPECT_EQ(runCallers(lone, 1, 10), 0);
  EXPECT_EQ(lone.largestBatchRun(), 1u);
  batches_.clear();
  auto limited = make(3);
  EXPECT_EQ(runCallers(limited, 8, 10), 0);
  EXPECT_EQ(limited.largestBatchRun(), 3u);
}

TEST_F(StepBatcherTest, AFailingBatchFailsOnlyItsOwnCallers) {
  auto batcher = make(16, std::chrono::milliseconds(20));
  // A caller whose step fails, alone in its batch: the others, started
  // while it runs, are gathered into the next one.
  Doubling bad;
  bad.fail = true;
  auto failing = std::async(std::launch::async, [&] { batcher.run(bad); });
  while (batchCount_ == 0) std::this_thread::yield();
  std::atomic<int> wrong = 0;
  std::vector<std::thread> others;
  for (int t = 0; t < 3; ++t) {
    others.emplace_back([&, t] {
      Doubling step;
      step.value = t + 1;
      batcher.run(step);
      if (step.result != 2 * step.value) ++wrong;
    });
  }
  EXPECT_THROW(failing.get(), std::runtime_error);
  for (auto& thread : others) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // And the batcher goes on.
  EXPECT_EQ(runCallers(batcher, 2, 3), 0);
}

TEST_F(StepBatcherTest, CallersOnEveryPoolWorkerDoNotDeadlock) {
  auto batcher = make(16);
  auto& pool = ThreadPool::shared();
  std::vector<std::future<int>> results;
  for (size_t i = 0; i < 3 * pool.threadCount(); ++i) {
    results.push_back(pool.submit([&batcher, i] {
      Doubling step;
      step.value = static_cast<int>(i);
      batcher.run(step);
      return step.result;
    }));
  }
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_EQ(results[i].wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(results[i].get(), 2 * static_cast<int>(i));
  }
}

}  // namespace
}  // namespace platform::ml
