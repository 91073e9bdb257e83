#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace kestrune::tools {

// The entries of a zip archive, read from its central directory (zip64
// included). Stored entries are read in place by offset, so multi-gigabyte
// archives are never loaded whole; deflated entries are inflated on demand.
class ZipArchive {
 public:
  struct Entry {
    uint16_t method = 0;  // 0 stored, 8 deflated
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint64_t headerOffset = 0;
  };

  // Throws ConversionError when the file is not a readable zip archive.
  explicit ZipArchive(const std::filesystem::path& path);

  const std::map<std::string, Entry>& entries() const noexcept { return entries_; }
  // The whole content of an entry.
  std::string read(const std::string& name);
  // `length` bytes from `offset` inside a stored entry (any entry when
  // offset and length cover all of it).
  void readRange(const std::string& name, uint64_t offset, uint64_t length, char* target);

 private:
  const Entry& entry(const std::string& name) const;
  void checkSizes(const std::string& name, const Entry& entry) const;
  uint64_t dataOffset(const Entry& entry);
  void readAt(uint64_t offset, char* target, uint64_t length);

  std::filesystem::path path_;
  std::ifstream file_;
  uint64_t fileSize_ = 0;
  std::map<std::string, Entry> entries_;
};

}  // namespace kestrune::tools
