#include "ZandrelANEHelper/InputReader.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

#include "ZandrelANEHelper/InputError.hpp"

namespace zandrel {

long InputReader::readSome(void* buffer, size_t length) {
  for (;;) {
    const ssize_t count = ::read(descriptor_, buffer, length);
    if (count >= 0) {
      consecutiveFailures_ = 0;
      return static_cast<long>(count);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd wanted{descriptor_, POLLIN, 0};
      if (::poll(&wanted, 1, -1) >= 0 || errno == EINTR) continue;
    }
    ++consecutiveFailures_;
    return -1;
  }
}

std::string InputReader::readLine() {
  std::string line;
  for (;;) {
    char byte = 0;
    const long count = readSome(&byte, 1);
    if (count < 0) throw std::system_error(errno, std::generic_category(), "read");
    if (count == 0) throw InputError::endOfFile();
    if (byte == '\n') return line;
    line += byte;
    if (line.size() > maxLineBytes) throw InputError::oversizedLine();
  }
}

namespace {

// Physical memory in bytes; a payload larger than this could never be held,
// and under memory overcommit its allocation might even succeed, only for the
// process to be killed once the bytes arrive.
uint64_t physicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return UINT64_MAX;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

}  // namespace

std::optional<std::vector<float>> InputReader::readPayload(uint64_t sampleCount) {
  if (sampleCount > physicalMemoryBytes() / sizeof(float)) throw std::bad_alloc();
  std::vector<float> samples;
  // Reserved, not filled: pages are only taken up as the bytes arrive, each
  // read's stretch made part of the vector just before it is read into.
  samples.reserve(static_cast<size_t>(sampleCount));
  const size_t expected = static_cast<size_t>(sampleCount) * sizeof(float);
  size_t held = 0;
  while (held < expected) {
    const size_t wanted = std::min(expected - held, maxReadBytes);
    const size_t cover = (held + wanted + sizeof(float) - 1) / sizeof(float);
    if (samples.size() < cover) samples.resize(cover);
    const long count = readSome(reinterpret_cast<char*>(samples.data()) + held, wanted);
    if (count <= 0) return std::nullopt;
    held += static_cast<size_t>(count);
  }
  return samples;
}

}  // namespace zandrel
