/*
 * Closes an owned descriptor in the destructor or on demand, and writes a whole buffer despite
 * signals and short writes.
 */
#include "tools/kestrune/FileDescriptor.hpp"

#include <unistd.h>

#include <cerrno>

namespace kestrune::cli {

FileDescriptor::~FileDescriptor() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

bool FileDescriptor::close() noexcept {
  const int status = ::close(descriptor_);
  descriptor_ = -1;
  return status == 0;
}

bool writeAll(int descriptor, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    // A write that takes nothing would loop forever, so it fails with EIO.
    if (written == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace kestrune::cli
