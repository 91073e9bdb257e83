#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune::cli {

// Runs jobs on threads of its own, at most `workers` at once, with at most
// `capacity` more waiting; a job past that is refused at once instead of
// piling up. The threads are not the model runtime's pool on purpose: a
// transcription waits for predictions that run on that pool, so occupying
// its workers with transcriptions could leave none for the predictions.
class RequestQueue {
 public:
  RequestQueue(size_t workers, size_t capacity);
  // Runs the jobs still waiting, then joins the threads.
  ~RequestQueue();
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  // False, with the job dropped, when `capacity` jobs already wait.
  bool tryPush(std::function<void()> job);

  size_t workers() const noexcept { return threads_.size(); }

 private:
  void work(const std::stop_token& stop);

  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> waiting_;
  std::vector<std::jthread> threads_;
};

}  // namespace kestrune::cli
