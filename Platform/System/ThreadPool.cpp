#include "Platform/System/ThreadPool.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "Platform/System/SystemInfo.hpp"

namespace platform {

namespace {

thread_local const ThreadPool* currentPool = nullptr;
// Set while this thread runs a parallelFor body.
thread_local bool insideParallelBody = false;

// A model's steps hand the pool a piece of work every few tens of
// microseconds; a worker that sleeps between them costs a wake-up (a futex
// and often an interrupt to another processor) each time. So a worker, and
// a caller waiting for the last pieces, watch for a short while before they
// sleep. Long enough to span the gap between two hand-offs of a step, short
// enough that an idle pool costs nothing measurable. KESTRUNE_POOL_WATCH_US
// sets it (0: sleep at once, for machines whose cores are shared with other
// busy work).
std::chrono::microseconds watchTime() {
  static const std::chrono::microseconds time = [] {
    if (const char* text = std::getenv("KESTRUNE_POOL_WATCH_US")) {
      return std::chrono::microseconds(std::clamp(std::strtol(text, nullptr, 10), 0L, 10000L));
    }
    return std::chrono::microseconds(50);
  }();
  return time;
}

inline void relax() noexcept {
#if defined(__x86_64__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Spins until `ready()` or the watch time has passed; true when ready.
template <typename Ready>
bool watch(const Ready& ready) {
  const auto limit = watchTime();
  if (limit.count() <= 0) return ready();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (unsigned spins = 0;; ++spins) {
    if (ready()) return true;
    relax();
    if ((spins & 63) == 63 && std::chrono::steady_clock::now() >= deadline) return ready();
  }
}

}  // namespace

ThreadPool::ThreadPool(size_t threadCount) {
  if (threadCount == 0) threadCount = 1;
  workers_.reserve(threadCount);
  for (size_t i = 0; i < threadCount; ++i) workers_.emplace_back([this] { workerLoop(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

ThreadPool& ThreadPool::shared() {
  static ThreadPool pool(static_cast<size_t>(activeProcessorCount()));
  return pool;
}

bool ThreadPool::isWorkerThread() const noexcept {
  return currentPool == this;
}

void ThreadPool::enqueue(std::function<void()> job) {
  bool signal = false;
  {
    std::lock_guard guard(mutex_);
    jobs_.push_back(std::move(job));
    queued_.fetch_add(1, std::memory_order_release);
    // A watching worker takes the first queued job without a wake-up; a
    // futex wake and the interrupt it sends to a busy processor cost more
    // than many a piece of a step.
    signal = sleeping_ > 0 && (!watching_ || jobs_.size() > 1);
  }
  if (signal) wake_.notify_one();
}

// Waits, with `lock` held on return, until a job is queued or the pool
// stops; false when it stops with nothing left to do.
bool ThreadPool::awaitJob(std::unique_lock<std::mutex>& lock) {
  // One watcher at a time: the callers of parallelFor take part in their
  // loops, so one more running thread is all that the processors have room
  // for.
  if (jobs_.empty() && !stopping_ && !watching_) {
    watching_ = true;
    lock.unlock();
    watch([this] { return queued_.load(std::memory_order_acquire) > 0; });
    lock.lock();
    watching_ = false;
  }
  while (jobs_.empty() && !stopping_) {
    ++sleeping_;
    wake_.wait(lock);
    --sleeping_;
  }
  return !jobs_.empty();
}

void ThreadPool::workerLoop() {
  currentPool = this;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      if (!awaitJob(lock)) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.fetch_sub(1, std::memory_order_relaxed);
    }
    job();
  }
}

void ThreadPool::parallelFor(size_t count, const std::function<void(size_t)>& body) {
  if (count == 0) return;
  if (count == 1 || insideParallelBody || threadCount() < 2) {
    for (size_t i = 0; i < count; ++i) body(i);
    return;
  }
  struct Shared {
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::exception_ptr failure;
  };
  auto state = std::make_shared<Shared>();
  auto drain = [state, count, &body] {
    const bool outer = insideParallelBody;
    insideParallelBody = true;
    for (size_t i; (i = state->next.fetch_add(1)) < count;) {
      try {
        body(i);
      } catch (...) {
        std::lock_guard guard(state->mutex);
        if (!state->failure) state->failure = std::current_exception();
      }
      if (state->done.fetch_add(1) + 1 == count) {
        std::lock_guard guard(state->mutex);
        state->finished.notify_all();
      }
    }
    insideParallelBody = outer;
  };
  // The caller runs pieces too, so it and threadCount() - 1 helpers fill
  // the processors.
  const size_t helpers = std::min(threadCount() - 1, count - 1);
  for (size_t i = 0; i < helpers; ++i) enqueue(drain);
  drain();
  const auto allDone = [&] { return state->done.load() == count; };
  if (!watch(allDone)) {
    std::unique_lock lock(state->mutex);
    state->finished.wait(lock, allDone);
  }
  if (state->failure) std::rethrow_exception(state->failure);
}

}  // namespace platform
