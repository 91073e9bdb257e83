#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "OrvaneCore/External/Hub/Broadcaster.hpp"
#include "OrvaneCore/TypedError.hpp"
#include "Platform/Net/HttpClient.hpp"

namespace orvane {

struct Downloading {
  double progress = 0;          // 0 to 1
  std::optional<double> speed;  // bytes per second
  // Bytes of the file received so far (a resumed prefix included) and its
  // expected size; enough for a caller to show amounts and time left.
  int64_t completedBytes = 0;
  std::optional<int64_t> totalBytes;
};
struct Completed {
  std::filesystem::path location;
};
struct Failed {
  std::exception_ptr error;
};
struct NotStarted {};

using DownloadState = std::variant<Downloading, Completed, Failed, NotStarted>;
using DownloadStream = Broadcaster<DownloadState>::Stream;

class DownloadError : public TypedError {
 public:
  enum class Case { invalidDownloadLocation, unexpectedError, tempFileNotFound };

  static DownloadError invalidDownloadLocation() {
    return {Case::invalidDownloadLocation, "invalidDownloadLocation"};
  }
  static DownloadError unexpectedError() { return {Case::unexpectedError, "unexpectedError"}; }
  // `detail` says what went wrong for people ("HTTP 404 Not Found from
  // ..."); the default text form stays the bare case name.
  static DownloadError unexpectedError(std::string detail) {
    DownloadError error = unexpectedError();
    error.detail_ = std::move(detail);
    return error;
  }
  static DownloadError tempFileNotFound() { return {Case::tempFileNotFound, "tempFileNotFound"}; }

  Case kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  std::string errorDescription() const override;

 private:
  DownloadError(Case kind, std::string name) : TypedError(std::move(name), {}), kind_(kind) {}
  Case kind_;
  std::string detail_;
};

// Bytes known about one transfer; shared by the transfer and its callers.
class DownloadResumeState {
 public:
  std::optional<int64_t> expectedSize() const;
  void setExpectedSize(std::optional<int64_t> size);
  int64_t downloadedSize() const;
  void setDownloadedSize(int64_t size);

 private:
  mutable std::mutex mutex_;
  std::optional<int64_t> expectedSize_;
  int64_t downloadedSize_ = 0;
};

// Fetches one file into a partial file, resuming what an earlier attempt
// left there, writing in chunks of `chunkSize` bytes, retrying cut
// transfers, and moving the finished file to `destination`. The transfer runs
// on a thread of its own; its states reach every subscribed stream, the
// progress at least every chunk and every ~100 ms while bytes arrive.
//
// A resumed transfer appends only to an answer that continues where the
// partial file ends (206 with a matching Content-Range); a whole-file answer
// starts the file over, and a partial file the server calls complete (416)
// is kept when its size is the expected one. Before the move the file must
// have the expected size and, when one is given, SHA-256: a file that fails
// that check is removed and the transfer fails with
// EnvironmentError::fileIntegrityError.
class Downloader {
 public:
  Downloader(std::filesystem::path destination, std::filesystem::path incompleteDestination,
             bool inBackground = false, int64_t chunkSize = 10485760);
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // Starts the transfer (cancelling one still running) and returns a stream
  // of its states. `timeout` is the idle limit of each request in seconds:
  // a server that sends nothing for that long counts as a cut transfer.
  // `expectedSha256` (lowercase hexadecimal) is checked after the last byte.
  std::unique_ptr<DownloadStream> download(
      const std::string& url, const std::optional<std::string>& token,
      const std::optional<platform::net::HeaderFields>& headers,
      std::optional<int64_t> expectedSize, double timeout, int numRetries,
      std::optional<std::string> expectedSha256 = std::nullopt);
  // Stops the transfer; the partial file stays for a later resumption.
  void cancel();
  std::unique_ptr<DownloadStream> subscribe() { return broadcaster_.subscribe(); }

  // Size of the file at `path`, 0 when there is none.
  static int64_t incompleteFileSize(const std::filesystem::path& path);

 private:
  // Stands for one transfer session: invalidating it stops its requests.
  struct Session {
    std::atomic<bool> invalidated{false};
  };
  struct Task {
    std::atomic<bool> cancelled{false};
    std::thread thread;
  };
  struct Request {
    platform::net::HttpRequest http;
    const std::atomic<bool>* taskCancelled;
  };
  class OutputFile;

  // What one GET has received, for progress reports.
  struct Receiving {
    int64_t sizeAtStart = 0;  // bytes on disk when the answer began
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point lastReport;
  };

  void setUpTransfer(const std::string& url, const std::optional<std::string>& token,
                     int64_t resumeSize, const std::optional<platform::net::HeaderFields>& headers,
                     double timeout, int numRetries,
                     const std::optional<std::string>& expectedSha256,
                     const std::shared_ptr<Task>& task);
  void httpGet(Request request, OutputFile& file, int numRetries);
  void writeChunk(OutputFile& file, std::string& buffer, Receiving& receiving);
  void report(int64_t received, Receiving& receiving);
  void reportHalt();
  void verify(const std::string& url, const std::optional<std::string>& expectedSha256) const;
  void checkWithinExpected(int64_t received, const std::string& url) const;
  std::shared_ptr<Session> currentSession() const;
  void stopTask();

  const std::filesystem::path destination_;
  const std::filesystem::path incompleteDestination_;
  DownloadResumeState downloadResumeState_;
  const int64_t chunkSize_;
  Broadcaster<DownloadState> broadcaster_;
  mutable std::mutex mutex_;  // guards session_ and task_
  std::shared_ptr<Session> session_;
  std::shared_ptr<Task> task_;
};

// Replaces whatever lies at `to` by the file at `from`, creating the folders
// on the way; any failure throws std::filesystem::filesystem_error.
void moveDownloadedFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace orvane
