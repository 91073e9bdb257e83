#include "tools/kestrune/InputFiles.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "tools/kestrune/CommandFailure.hpp"
#include "tools/kestrune/FileDescriptor.hpp"

namespace kestrune::cli {

namespace fs = std::filesystem;

namespace {

bool isStandardInput(const std::string& argument) {
  return argument == "-";
}

std::string systemReason(int error) {
  return error == ENOENT ? "no such file" : std::strerror(error);
}

// Regular files and block devices can seek; anything else is read once.
bool readableOnlyOnce(const std::string& argument) {
  if (isStandardInput(argument)) return true;
  struct stat status {};
  if (::stat(argument.c_str(), &status) != 0) return false;
  return !S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode);
}

// Whether `from` has data or its end to read, waiting at most a tenth of a
// second, so that a wait on a silent writer notices a stop request.
bool readable(int from, const std::string& name) {
  pollfd ready{from, POLLIN, 0};
  const int polled = ::poll(&ready, 1, 100);
  if (polled < 0 && errno != EINTR) {
    throw CommandFailure(printable(name) + ": cannot read: " + std::strerror(errno));
  }
  return polled > 0;
}

// Copies everything readable from `from` into `to`, until its end or until
// `stopRequested()`.
void copyStream(int from, int to, const std::string& name,
                const std::function<bool()>& stopRequested) {
  std::vector<char> buffer(1 << 16);
  while (true) {
    if (stopRequested && stopRequested()) {
      throw CommandFailure(printable(name) + ": not read to its end: the run was stopped");
    }
    if (!readable(from, name)) continue;
    const ssize_t count = ::read(from, buffer.data(), buffer.size());
    if (count == 0) return;
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw CommandFailure(printable(name) + ": cannot read: " + std::strerror(errno));
    }
    if (!writeAll(to, {buffer.data(), static_cast<size_t>(count)})) {
      throw CommandFailure(printable(name) +
                           ": cannot keep a copy to decode: " + std::strerror(errno));
    }
  }
}

// Opens a pipe or device to read. A named pipe is opened without waiting
// for a writer (which could never come); reads then wait in poll().
int openStream(const std::string& argument) {
  if (isStandardInput(argument)) return ::dup(STDIN_FILENO);
  const int descriptor = ::open(argument.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor >= 0) ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
  return descriptor;
}

}  // namespace

std::optional<std::string> unreadableReason(const std::string& argument) {
  // Waiting for audio typed at a terminal would look like a hang.
  if (isStandardInput(argument)) {
    if (::isatty(STDIN_FILENO) == 1) return "standard input is a terminal; pipe audio into it";
    return std::nullopt;
  }
  struct stat status {};
  if (::stat(argument.c_str(), &status) != 0) return systemReason(errno);
  if (S_ISDIR(status.st_mode)) return "is a folder, not an audio file";
  if (::access(argument.c_str(), R_OK) != 0) return systemReason(errno);
  return std::nullopt;
}

InputFiles::~InputFiles() {
  std::error_code ignored;
  if (folder_) fs::remove_all(*folder_, ignored);
}

std::string InputFiles::readablePath(const std::string& argument,
                                     const std::function<bool()>& stopRequested) {
  if (!readableOnlyOnce(argument)) return argument;
  if (!folder_) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestrune-input-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw CommandFailure("cannot make a temporary folder for " + printable(argument) + ": " +
                           std::strerror(errno));
    }
    folder_ = pattern;
  }
  // The name keeps the extension: it helps the decoder tell raw formats.
  const std::string name = isStandardInput(argument) ? "stdin" : fs::path(argument).filename();
  const fs::path copy = *folder_ / (std::to_string(copies_++) + "-" + name);
  const FileDescriptor from(openStream(argument));
  if (!from.valid()) {
    throw CommandFailure(printable(argument) + ": cannot open: " + std::strerror(errno));
  }
  FileDescriptor to(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!to.valid()) {
    throw CommandFailure("cannot keep a copy of " + printable(argument) + ": " +
                         std::strerror(errno));
  }
  copyStream(from.get(), to.get(), argument, stopRequested);
  if (!to.close()) {
    throw CommandFailure("cannot keep a copy of " + printable(argument) + ": " +
                         std::strerror(errno));
  }
  return copy.string();
}

}  // namespace kestrune::cli
