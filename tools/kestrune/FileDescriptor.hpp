#pragma once

#include <string_view>

namespace kestrune::cli {

// Owns an open file descriptor (negative: none) and closes it once.
class FileDescriptor {
 public:
  explicit FileDescriptor(int descriptor) noexcept : descriptor_(descriptor) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const noexcept { return descriptor_; }
  bool valid() const noexcept { return descriptor_ >= 0; }
  // Closes now, so that a failed close (a full disk on some file systems)
  // can be reported; false with errno set when it failed.
  bool close() noexcept;

 private:
  int descriptor_;
};

// Writes all of `bytes`, resuming after signals and short writes; false
// with errno set when the system refuses the rest.
bool writeAll(int descriptor, std::string_view bytes) noexcept;

}  // namespace kestrune::cli
