/*
 * Downloads one URL into a partial file on a background thread, resuming from the bytes already
 * there. After the transfer it checks the file's size and an optional SHA-256, then moves the file
 * to its destination. download() stops any earlier task, opens a new session and starts a thread
 * running setUpTransfer. That function opens the partial file and calls httpGet, which loops over
 * requests: it classifies each response against the bytes already held, stages data into chunks
 * written through OutputFile, and retries network errors. DownloadResumeState holds the sizes
 * shared across threads, and mutex_ guards session_ and task_; progress and outcome reach
 * subscribers through broadcaster_.
 */
#include "OrvaneCore/External/Hub/Downloader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>

#include "OrvaneCore/External/Hub/HubApi.hpp"
#include "OrvaneCore/Logging.hpp"
#include "Platform/Net/NetworkError.hpp"
#include "Platform/Net/Sha256.hpp"

namespace orvane {
namespace fs = std::filesystem;
namespace net = platform::net;
using platform::net::NetworkError;

namespace {

// Each chunk that carries the file past its furthest point so far resets the retry budget to this
// count.
constexpr int retriesAfterProgress = 5;
constexpr size_t stagingSize = 16384;
constexpr auto retryPause = std::chrono::seconds(1);
constexpr auto reportInterval = std::chrono::milliseconds(100);

// How an answer relates to the bytes already in the partial file.
enum class Answer {
  append,           // continues where the partial file ends
  startOver,        // the whole file: empty the partial file and keep reading
  requestAgain,     // unusable for the partial file: empty it and ask again
  alreadyComplete,  // nothing left to fetch
  refuse,           // a failure status
};

// "bytes FIRST-LAST/SIZE" or "bytes */SIZE": FIRST (none for "*") and SIZE
// (none for "*" or when unreadable).
struct ContentRange {
  std::optional<int64_t> first;
  std::optional<int64_t> size;
};

// Only a whole, nonnegative decimal is accepted; "*", empty text, trailing characters or overflow
// give nullopt.
std::optional<int64_t> number(std::string_view text) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

ContentRange contentRange(const std::optional<std::string>& header) {
  ContentRange range;
  // A missing header, or one not starting with "bytes ", leaves both fields empty.
  if (!header || !header->starts_with("bytes ")) return range;
  const std::string_view text = std::string_view(*header).substr(6);
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return range;
  range.size = number(text.substr(slash + 1));
  range.first = number(text.substr(0, text.find('-')));
  return range;
}

Answer classify(const net::HttpResponse& response, int64_t requestedFrom,
                std::optional<int64_t> expectedSize) {
  const int status = response.statusCode;
  const auto range = contentRange(response.header("Content-Range"));
  // On a fresh request a 206 is used only if it starts at byte 0; any other 2xx status is taken as
  // the file from its start.
  if (requestedFrom == 0) {
    if (status == 206) return range.first == 0 ? Answer::append : Answer::refuse;
    return status >= 200 && status <= 299 ? Answer::append : Answer::refuse;
  }
  // On a resumed request a 206 is used only if it starts exactly at the offset asked for. Asking
  // from 500 and getting "bytes 0-999/1000" empties the partial file and asks again.
  if (status == 206) return range.first == requestedFrom ? Answer::append : Answer::requestAgain;
  if (status == 416) {
    // The range starts at or past the end: the partial file may already be
    // the whole file, or longer than it.
    const auto size = expectedSize ? expectedSize : range.size;
    // The expected size takes precedence over the header's size. With 1000 bytes held and 1000
    // expected, the result is alreadyComplete. With 1200 held, or no size known at all, it is
    // requestAgain, which empties the file.
    return size == requestedFrom ? Answer::alreadyComplete : Answer::requestAgain;
  }
  // A plain 2xx answer to a ranged request carries the whole file, so the held bytes are dropped
  // and reading continues.
  if (status >= 200 && status <= 299) return Answer::startOver;
  return Answer::refuse;
}

DownloadError refusedAnswer(const net::HttpResponse& response, const std::string& url) {
  // Uses the response's own URL, and falls back to the requested one when that is empty.
  return DownloadError::unexpectedError("HTTP " + net::statusText(response.statusCode) + " from " +
                                        net::displayURL(response.url.empty() ? url : response.url));
}

bool isIntegrityFailure(const std::exception_ptr& failure) {
  try {
    // Rethrowing is how an exception_ptr's type can be tested; only the file-integrity case of
    // EnvironmentError counts.
    std::rethrow_exception(failure);
  } catch (const EnvironmentError& error) {
    return error.kind() == EnvironmentError::Case::fileIntegrityError;
  } catch (...) {
    return false;
  }
}

void noteForegroundOnce() {
  static std::once_flag once;
  // call_once logs the note once per process, however many downloaders ask for background mode.
  std::call_once(once, [] {
    Logging::info(
        "Background transfers are not available on this platform; downloading in the "
        "foreground");
  });
}

// Sleeps for `pause` unless the flag is raised first.
void pauseUnlessCancelled(const std::atomic<bool>& cancelled, std::chrono::milliseconds pause) {
  // Polls every 20 ms, so raising the flag ends the pause within about that time.
  const auto until = std::chrono::steady_clock::now() + pause;
  while (!cancelled.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

std::string DownloadError::errorDescription() const {
  // Without detail, the message names the kind only by its number.
  if (!detail_.empty()) return "Download failed: " + detail_;
  return "The operation couldn't be completed. (DownloadError error " +
         std::to_string(static_cast<int>(kind_)) + ".)";
}

std::optional<int64_t> DownloadResumeState::expectedSize() const {
  // Each accessor locks mutex_, so the transfer thread and callers reading progress never see a
  // value half written.
  std::lock_guard guard(mutex_);
  return expectedSize_;
}
void DownloadResumeState::setExpectedSize(std::optional<int64_t> size) {
  std::lock_guard guard(mutex_);
  expectedSize_ = size;
}
int64_t DownloadResumeState::downloadedSize() const {
  std::lock_guard guard(mutex_);
  return downloadedSize_;
}
void DownloadResumeState::setDownloadedSize(int64_t size) {
  std::lock_guard guard(mutex_);
  downloadedSize_ = size;
}

// The partial file, open for appending.
class Downloader::OutputFile {
 public:
  // There is no O_CREAT, so the partial file must already exist; on a missing path open fails and
  // the constructor throws.
  explicit OutputFile(const fs::path& path) : descriptor_(::open(path.c_str(), O_WRONLY)) {
    if (descriptor_ < 0)
      throw fs::filesystem_error("cannot open file for writing", path, lastError());
    // Seeking to the end makes every write land after the bytes kept from earlier attempts.
    if (::lseek(descriptor_, 0, SEEK_END) < 0) {
      // The error is captured before close, which may overwrite errno.
      const auto error = lastError();
      ::close(descriptor_);
      throw fs::filesystem_error("cannot seek", path, error);
    }
  }
  ~OutputFile() { close(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto written = ::write(descriptor_, bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) throw std::system_error(lastError(), "cannot write the partial file");
      bytes.remove_prefix(static_cast<size_t>(written));
    }
  }
  // Empties the file; later writes start at its beginning.
  void truncate() {
    // ftruncate does not move the offset, so the seek to 0 is what makes the next write start the
    // file again.
    if (::ftruncate(descriptor_, 0) != 0 || ::lseek(descriptor_, 0, SEEK_SET) < 0)
      throw std::system_error(lastError(), "cannot empty the partial file");
  }
  void close() {
    if (descriptor_ >= 0) ::close(descriptor_);
    // Setting -1 makes repeated calls, and the destructor after an explicit close, do nothing.
    descriptor_ = -1;
  }

 private:
  static std::error_code lastError() { return {errno, std::generic_category()}; }
  int descriptor_;
};

Downloader::Downloader(fs::path destination, fs::path incompleteDestination, bool inBackground,
                       int64_t chunkSize)
    : destination_(std::move(destination)),
      incompleteDestination_(std::move(incompleteDestination)),
      chunkSize_(std::max<int64_t>(chunkSize, 1)),
      broadcaster_([] { return DownloadState{NotStarted{}}; }) {
  // The background flag only logs a note; the transfer still runs on the thread that download()
  // starts.
  if (inBackground) noteForegroundOnce();
}

Downloader::~Downloader() {
  stopTask();
}

int64_t Downloader::incompleteFileSize(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  // A missing or unreadable file counts as 0 bytes, which means a fresh download.
  return error ? 0 : static_cast<int64_t>(size);
}

void Downloader::stopTask() {
  std::shared_ptr<Task> task;
  {
    std::lock_guard guard(mutex_);
    // task_ is taken under the lock but joined after the lock is released, because the transfer
    // thread locks mutex_ itself in currentSession and between retries.
    task = std::move(task_);
    if (session_) session_->invalidated = true;
  }
  if (!task) return;
  // Raising the flag lets the HTTP stream and the retry pause end, so the join returns.
  task->cancelled = true;
  if (task->thread.joinable()) task->thread.join();
}

std::shared_ptr<Downloader::Session> Downloader::currentSession() const {
  std::lock_guard guard(mutex_);
  return session_;
}

std::unique_ptr<DownloadStream> Downloader::download(
    const std::string& url, const std::optional<std::string>& token,
    const std::optional<platform::net::HeaderFields>& headers, std::optional<int64_t> expectedSize,
    double timeout, int numRetries, std::optional<std::string> expectedSha256) {
  // The earlier transfer is stopped and joined first, so only one thread writes the partial file.
  stopTask();
  downloadResumeState_.setExpectedSize(expectedSize);
  const int64_t resumeSize = incompleteFileSize(incompleteDestination_);
  auto task = std::make_shared<Task>();
  // Subscribing before the thread starts lets the stream receive the first Downloading state.
  auto stream = broadcaster_.subscribe();
  {
    std::lock_guard guard(mutex_);
    session_ = std::make_shared<Session>();
    task_ = task;
  }
  // The arguments are captured by copy, so they outlive this call; the destructor's stopTask joins
  // the thread before `this` goes away.
  task->thread = std::thread([=, this] {
    setUpTransfer(url, token, resumeSize, headers, timeout, numRetries, expectedSha256, task);
  });
  return stream;
}

void Downloader::cancel() {
  {
    std::lock_guard guard(mutex_);
    // cancel does not join. It invalidates and drops the session, raises the task's flag and
    // reports Failed at once; the thread may report its own Failed as it ends.
    if (session_) session_->invalidated = true;
    session_.reset();
    if (task_) task_->cancelled = true;
  }
  broadcaster_.broadcast(Failed{std::make_exception_ptr(NetworkError::cancelled())});
}

void Downloader::setUpTransfer(const std::string& url, const std::optional<std::string>& token,
                               int64_t resumeSize,
                               const std::optional<platform::net::HeaderFields>& headers,
                               double timeout, int numRetries,
                               const std::optional<std::string>& expectedSha256,
                               const std::shared_ptr<Task>& task) {
  // The request points at the task's flag; Task stays alive because the thread holds the
  // shared_ptr.
  Request request{{}, &task->cancelled};
  request.http.url = url;
  request.http.timeoutSeconds = timeout;
  if (headers) request.http.headers = *headers;
  if (token) platform::net::setHeader(request.http.headers, "Authorization", "Bearer " + *token);
  downloadResumeState_.setDownloadedSize(resumeSize);
  // A Range header is set only when bytes are held; 4096 bytes give "bytes=4096-".
  if (resumeSize >= 1)
    platform::net::setHeader(request.http.headers, "Range",
                             "bytes=" + std::to_string(resumeSize) + "-");
  const auto expected = downloadResumeState_.expectedSize();
  // The starting progress for 250 bytes held of 1000 expected is 0.25; it is 0 when the size is
  // unknown or below 1.
  const double start = expected && *expected >= 1
                           ? static_cast<double>(resumeSize) / static_cast<double>(*expected)
                           : 0;
  broadcaster_.broadcast(Downloading{start, std::nullopt, resumeSize, expected});

  std::optional<OutputFile> file;
  try {
    file.emplace(incompleteDestination_);
  } catch (...) {
    // If the file cannot be opened, the failure is broadcast and no request is made.
    broadcaster_.broadcast(Failed{std::current_exception()});
    return;
  }
  std::exception_ptr failure;
  try {
    httpGet(std::move(request), *file, numRetries);
    // The descriptor is closed before verify reads the file back from disk.
    file->close();
    // A cancelled transfer skips verification and is reported as cancelled below.
    if (!task->cancelled.load()) verify(url, expectedSha256);
  } catch (...) {
    failure = std::current_exception();
  }
  file->close();
  // A file known to be wrong is no base for a later resumption.
  if (failure && isIntegrityFailure(failure)) {
    std::error_code ignored;
    fs::remove(incompleteDestination_, ignored);
  }
  if (task->cancelled.load() || failure) {
    broadcaster_.broadcast(
        Failed{failure ? failure : std::make_exception_ptr(NetworkError::cancelled())});
    return;
  }
  try {
    // Reached only after a transfer that was neither cancelled nor failed, and that passed
    // verification.
    moveDownloadedFile(incompleteDestination_, destination_);
    broadcaster_.broadcast(Completed{destination_});
  } catch (...) {
    broadcaster_.broadcast(Failed{std::current_exception()});
  }
}

void Downloader::report(int64_t received, Receiving& receiving) {
  receiving.lastReport = std::chrono::steady_clock::now();
  const auto expected = downloadResumeState_.expectedSize();
  // Without an expected size, no progress is broadcast while data arrives.
  if (!expected) return;
  const double elapsed =
      std::chrono::duration<double>(receiving.lastReport - receiving.start).count();
  std::optional<double> speed;
  // Speed counts only this attempt's bytes: resuming at 4000 and reaching 6000 after 2 s gives
  // 1000 bytes/s.
  if (elapsed > 0) speed = static_cast<double>(received - receiving.sizeAtStart) / elapsed;
  const double progress =
      *expected == 0 ? 0 : static_cast<double>(received) / static_cast<double>(*expected);
  broadcaster_.broadcast(Downloading{progress, speed, received, expected});
}

void Downloader::reportHalt() {
  // Nothing moves until the next attempt: a speed of zero says so, where the
  // last figure would claim a transfer still under way.
  const auto expected = downloadResumeState_.expectedSize();
  if (!expected) return;
  // downloadedSize counts only bytes on disk, so bytes staged in a failed attempt are left out.
  const int64_t onDisk = downloadResumeState_.downloadedSize();
  const double progress =
      *expected == 0 ? 0 : static_cast<double>(onDisk) / static_cast<double>(*expected);
  broadcaster_.broadcast(Downloading{progress, 0.0, onDisk, expected});
}

void Downloader::writeChunk(OutputFile& file, std::string& buffer, Receiving& receiving) {
  // Bytes reach the disk before the shared count rises, so downloadedSize never counts bytes that
  // were not written.
  file.write(buffer);
  const int64_t downloaded =
      downloadResumeState_.downloadedSize() + static_cast<int64_t>(buffer.size());
  downloadResumeState_.setDownloadedSize(downloaded);
  buffer.clear();
  report(downloaded, receiving);
}

void Downloader::verify(const std::string& url,
                        const std::optional<std::string>& expectedSha256) const {
  // The size is read from disk rather than from the counter; a hash is computed only when one is
  // expected.
  const int64_t size = incompleteFileSize(incompleteDestination_);
  const std::string what = destination_.filename().string() + " from " + net::displayURL(url);
  if (const auto expected = downloadResumeState_.expectedSize(); expected && size != *expected)
    throw EnvironmentError::fileIntegrityError("Size mismatch for " + what + ": expected " +
                                               std::to_string(*expected) + " bytes, received " +
                                               std::to_string(size));
  if (!expectedSha256) return;
  if (const auto actual = net::fileSha256Hex(incompleteDestination_); actual != *expectedSha256)
    throw EnvironmentError::fileIntegrityError("Hash mismatch for " + what + ": expected SHA-256 " +
                                               *expectedSha256 + ", received " + actual);
}

void Downloader::checkWithinExpected(int64_t received, const std::string& url) const {
  // A server that sends more than it announced is stopped at once rather
  // than left to fill the disk.
  if (const auto expected = downloadResumeState_.expectedSize(); expected && received > *expected)
    throw EnvironmentError::fileIntegrityError(
        "Size mismatch for " + destination_.filename().string() + " from " + net::displayURL(url) +
        ": more than the expected " + std::to_string(*expected) + " bytes");
}

void Downloader::httpGet(Request request, OutputFile& file, int numRetries) {
  int retriesLeft = numRetries;
  // Retries are renewed only by bytes never held before, so a server that
  // keeps sending the file from its start cannot keep the loop going.
  int64_t furthest = downloadResumeState_.downloadedSize();
  std::string buffer;
  // The reservation is capped at 64 MiB (67108864 bytes), however large chunkSize_ is.
  buffer.reserve(static_cast<size_t>(std::min<int64_t>(chunkSize_, 64 << 20)));
  while (true) {
    const auto session = currentSession();
    // The loop stops if cancel() or stopTask() has dropped or invalidated the session.
    if (!session || session->invalidated.load()) throw DownloadError::unexpectedError();
    // Each attempt resumes from the bytes already on disk, which an earlier attempt may have
    // emptied.
    const int64_t requestedFrom = downloadResumeState_.downloadedSize();
    if (requestedFrom > 0)
      net::setHeader(request.http.headers, "Range", "bytes=" + std::to_string(requestedFrom) + "-");
    else
      net::removeHeader(request.http.headers, "Range");
    Receiving receiving{requestedFrom, std::chrono::steady_clock::now(), {}};
    receiving.lastReport = receiving.start;
    buffer.clear();
    std::optional<Answer> answer;
    net::StreamHandlers handlers;
    handlers.onResponse = [&](const net::HttpResponse& response) {
      answer = classify(response, requestedFrom, downloadResumeState_.expectedSize());
      switch (*answer) {
        // A failure status ends the download with an error naming the status and URL.
        case Answer::refuse: throw refusedAnswer(response, request.http.url);
        case Answer::append: return true;
        case Answer::startOver:
          Logging::info("The server sent", net::displayURL(request.http.url),
                        "whole instead of resuming; starting the file over");
          file.truncate();
          downloadResumeState_.setDownloadedSize(0);
          // Resetting sizeAtStart keeps the speed figure counting from zero for the restarted
          // file.
          receiving.sizeAtStart = 0;
          return true;
        case Answer::requestAgain:
          // The file is emptied and the count set to 0, so the next loop pass asks from byte 0
          // with no Range header.
          file.truncate();
          downloadResumeState_.setDownloadedSize(0);
          return false;
        case Answer::alreadyComplete: return false;
      }
      return false;
    };
    // Pieces pass through a staging buffer of fixed size, so the chunk
    // buffer grows in whole stagings and chunks land on predictable offsets.
    std::string staging;
    staging.reserve(stagingSize);
    handlers.onData = [&](std::string_view piece) {
      // The count covers disk, buffer, staging and this piece: 32768 on disk, 16384 buffered, 100
      // staged and a 500-byte piece give 49752.
      const int64_t received = downloadResumeState_.downloadedSize() +
                               static_cast<int64_t>(buffer.size() + staging.size() + piece.size());
      checkWithinExpected(received, request.http.url);
      while (!piece.empty()) {
        const size_t taken = std::min(piece.size(), stagingSize - staging.size());
        staging.append(piece.substr(0, taken));
        piece.remove_prefix(taken);
        // A partly filled staging waits for more data; whatever is left over is written when the
        // attempt ends.
        if (staging.size() < stagingSize) break;
        buffer.append(staging);
        staging.clear();
        // With a chunkSize_ of 40000, a chunk is written after three full stagings, that is 49152
        // bytes.
        if (static_cast<int64_t>(buffer.size()) >= chunkSize_) {
          writeChunk(file, buffer, receiving);
          if (downloadResumeState_.downloadedSize() > furthest) {
            furthest = downloadResumeState_.downloadedSize();
            retriesLeft = retriesAfterProgress;
          }
        }
      }
      // Reports are throttled to one per 100 ms and use a count that includes bytes not yet
      // written.
      if (std::chrono::steady_clock::now() - receiving.lastReport >= reportInterval)
        report(received, receiving);
    };
    try {
      const auto response = net::HttpClient::stream(request.http, handlers, request.taskCancelled);
      // A partial file that already matches the size is left for verify as it is.
      if (answer == Answer::alreadyComplete) return;
      if (answer == Answer::requestAgain) continue;
      // Only a transfer that ended before any head skips onResponse.
      if (response.statusCode < 200 || response.statusCode > 299)
        throw refusedAnswer(response, request.http.url);
      // Leftover staged and buffered bytes are written when the body ends, even if they are
      // smaller than a chunk.
      buffer.append(staging);
      if (!buffer.empty()) writeChunk(file, buffer, receiving);
      return;
    } catch (const NetworkError& error) {
      // Only NetworkErrors are retried, and never a cancellation; any other exception ends the
      // download.
      if (error.isCancelled() || retriesLeft <= 0) throw;
      Logging::debug("Download interrupted:", std::string(error.what()), "- retrying,", retriesLeft,
                     "retries left");
    }
    reportHalt();
    pauseUnlessCancelled(*request.taskCancelled, retryPause);
    if (request.taskCancelled->load()) throw NetworkError::cancelled();
    {
      std::lock_guard guard(mutex_);
      if (!session_ || session_->invalidated.load()) throw DownloadError::unexpectedError();
      // Each retry gets a new session. The check just before it stops the retry if cancel() or
      // stopTask() ran during the pause.
      session_ = std::make_shared<Session>();
    }
    // With numRetries set to 0, the first network error is rethrown, unless the attempt had first
    // reset the budget through progress.
    --retriesLeft;
  }
}

void moveDownloadedFile(const fs::path& from, const fs::path& to) {
  // symlink_status looks at the link itself, so an existing destination, even a dangling symlink,
  // is removed first.
  if (fs::exists(fs::symlink_status(to))) fs::remove(to);
  if (to.has_parent_path()) fs::create_directories(to.parent_path());
  std::error_code error;
  fs::rename(from, to, error);
  if (!error) return;
  // Only a cross-device rename falls back to a copy followed by removal of the source; other
  // errors are thrown.
  if (error != std::errc::cross_device_link)
    throw fs::filesystem_error("cannot move file", from, to, error);
  fs::copy_file(from, to);
  fs::remove(from);
}

}  // namespace orvane
