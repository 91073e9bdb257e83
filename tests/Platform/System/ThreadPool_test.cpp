#include "Platform/System/ThreadPool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Every index is visited exactly once, by how many threads the pool lends.
TEST(ThreadPoolTest, ParallelForVisitsEveryIndexOnce) {
  ThreadPool pool(3);
  for (const size_t count : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{1000}}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> visits(count);
    pool.parallelFor(count, [&](size_t i) { visits[i].fetch_add(1); });
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(visits[i].load(), 1) << i;
  }
}

// A loop inside a loop's body stays on the body's thread: the outer loop
// already occupies the workers, and a nested hand-off would only queue
// behind it.
TEST(ThreadPoolTest, NestedLoopsRunOnTheBodysThread) {
  // Two outer pieces on a pool of three: one worker is free to take inner
  // pieces if they were handed out.
  ThreadPool pool(3);
  std::atomic<int> total{0}, strayed{0};
  pool.parallelFor(2, [&](size_t) {
    const auto outer = std::this_thread::get_id();
    pool.parallelFor(16, [&](size_t) {
      if (std::this_thread::get_id() != outer) strayed.fetch_add(1);
      total.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    });
  });
  EXPECT_EQ(total.load(), 2 * 16);
  EXPECT_EQ(strayed.load(), 0);
}

// The first failure is rethrown once every other index has run, and the
// pool keeps serving afterwards.
TEST(ThreadPoolTest, ParallelForRethrowsAfterFinishingTheRest) {
  ThreadPool pool(2);
  std::atomic<int> ran{0};
  EXPECT_THROW(pool.parallelFor(50,
                                [&](size_t i) {
                                  ran.fetch_add(1);
                                  if (i % 10 == 3) throw std::runtime_error("piece failed");
                                }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 50);
  std::atomic<int> after{0};
  pool.parallelFor(10, [&](size_t) { after.fetch_add(1); });
  EXPECT_EQ(after.load(), 10);
}

// Callers from many threads at once (batch workers) each get all of their
// own indices, whether the pool's workers are busy, watching or asleep.
TEST(ThreadPoolTest, ConcurrentCallersEachCompleteTheirLoops) {
  ThreadPool pool(2);
  constexpr int callers = 8, rounds = 200;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&] {
      for (int r = 0; r < rounds; ++r) {
        std::atomic<int> sum{0};
        pool.parallelFor(5, [&](size_t i) { sum.fetch_add(static_cast<int>(i)); });
        if (sum.load() != 10) wrong.fetch_add(1);
        if (r % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Two jobs that can only finish together each get a worker, whether the
// workers are watching for work or asleep when the jobs are queued: a
// watching worker takes the first without a wake-up, and the second must
// still wake the other.
TEST(ThreadPoolTest, JobsQueuedTogetherReachEveryIdleWorker) {
  using Clock = std::chrono::steady_clock;
  ThreadPool pool(2);
  for (int round = 0; round < 60; ++round) {
    // Every third round the workers have gone to sleep; otherwise one of
    // them is still watching.
    if (round % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::atomic<int> arrived{0};
    const auto meet = [&arrived] {
      arrived.fetch_add(1);
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      while (arrived.load() < 2 && Clock::now() < deadline) std::this_thread::yield();
      return arrived.load() == 2;
    };
    auto first = pool.submit(meet);
    auto second = pool.submit(meet);
    const bool firstMet = first.get(), secondMet = second.get();
    ASSERT_TRUE(firstMet && secondMet) << "round " << round;
  }
}

TEST(ThreadPoolTest, SubmittedTasksDeliverResultsAndExceptions) {
  ThreadPool pool(2);
  auto value = pool.submit([] { return 42; });
  auto failure = pool.submit([]() -> int { throw std::logic_error("no"); });
  auto onWorker = pool.submit([&pool] { return pool.isWorkerThread(); });
  EXPECT_EQ(value.get(), 42);
  EXPECT_THROW(failure.get(), std::logic_error);
  EXPECT_TRUE(onWorker.get());
  EXPECT_FALSE(pool.isWorkerThread());
  // A task that loops on the pool from a worker cannot starve: it takes part.
  auto nested = pool.submit([&pool] {
    std::atomic<int> n{0};
    pool.parallelFor(100, [&](size_t) { n.fetch_add(1); });
    return n.load();
  });
  EXPECT_EQ(nested.get(), 100);
}

}  // namespace
}  // namespace platform
