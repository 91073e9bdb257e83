/*
 * Reads a zip archive's central directory once, at construction, into a map from entry name to its
 * method, sizes and local header offset. Whole entries or byte ranges are then served from it. The
 * constructor finds the end record in the file's tail and follows the zip64 records when the
 * classic fields are saturated. It walks each central record and checks its claimed sizes against
 * the file. Every read passes through readAt, which bounds-checks against the file size and seeks
 * afresh, so reads may come in any order. readRange finds the data past the local header, then
 * either copies stored bytes or inflates the whole deflated entry.
 */
#include "tools/kestrune-convert/ZipArchive.hpp"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "tools/kestrune-convert/WhisperConverter.hpp"

namespace kestrune::tools {

namespace {

constexpr uint32_t endSignature = 0x06054b50;
constexpr uint32_t end64LocatorSignature = 0x07064b50;
constexpr uint32_t end64Signature = 0x06064b50;
constexpr uint32_t centralSignature = 0x02014b50;
constexpr uint32_t localSignature = 0x04034b50;
// The end record is 22 bytes and can be followed by a comment of up to 65535 bytes, so it must
// start within this many bytes of the end.
constexpr uint64_t maximumComment = 65535 + 22;

// Reads count bytes as a little-endian number; the bytes {0x34, 0x12} give 0x1234.
uint64_t little(const char* bytes, int count) {
  uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

}  // namespace

ZipArchive::ZipArchive(const std::filesystem::path& path)
    : path_(path), file_(path, std::ios::binary) {
  if (!file_) throw ConversionError(path.string() + ": the file is missing or unreadable");
  file_.seekg(0, std::ios::end);
  fileSize_ = static_cast<uint64_t>(file_.tellg());
  const uint64_t tailSize = std::min(fileSize_, maximumComment);
  std::vector<char> tail(tailSize);
  readAt(fileSize_ - tailSize, tail.data(), tailSize);
  int64_t end = -1;
  // The scan runs backwards from the last place a 22-byte record fits, so the end record nearest
  // the end of the file is used.
  for (int64_t i = static_cast<int64_t>(tailSize) - 22; i >= 0 && end < 0; --i)
    if (little(&tail[i], 4) == endSignature) end = i;
  if (end < 0) throw ConversionError(path.string() + ": not a zip archive");
  uint64_t count = little(&tail[end + 10], 2);
  uint64_t directoryOffset = little(&tail[end + 16], 4);
  // The zip64 locator is 20 bytes long and sits just before the end record, and its offset 8 (end
  // - 12) holds the position of the zip64 end record.
  if ((count == 0xFFFF || directoryOffset == 0xFFFFFFFF) && end >= 20 &&
      little(&tail[end - 20], 4) == end64LocatorSignature) {
    char record[56];
    readAt(little(&tail[end - 12], 8), record, sizeof record);
    if (little(record, 4) != end64Signature)
      throw ConversionError(path.string() + ": broken zip64 directory");
    count = little(record + 32, 8);
    directoryOffset = little(record + 48, 8);
  }
  uint64_t at = directoryOffset;
  // Each record is 46 bytes of fixed fields followed by a name, an extra field and a comment.
  // Reading byte by byte through readAt means a short file fails cleanly.
  for (uint64_t i = 0; i < count; ++i) {
    char header[46];
    readAt(at, header, sizeof header);
    if (little(header, 4) != centralSignature)
      throw ConversionError(path.string() + ": broken zip directory");
    if (little(header + 8, 2) & 1) throw ConversionError(path.string() + ": encrypted zip entry");
    const uint64_t nameLength = little(header + 28, 2), extraLength = little(header + 30, 2);
    std::string name(nameLength, '\0');
    std::vector<char> extra(extraLength);
    readAt(at + 46, name.data(), nameLength);
    readAt(at + 46 + nameLength, extra.data(), extraLength);
    Entry entry{static_cast<uint16_t>(little(header + 10, 2)), little(header + 20, 4),
                little(header + 24, 4), little(header + 42, 4)};
    // Values too large for the classic fields live in the zip64 extra field,
    // in this order, present only when their classic field is saturated.
    for (size_t e = 0; e + 4 <= extra.size();) {
      const uint64_t id = little(&extra[e], 2), size = little(&extra[e + 2], 2);
      size_t field = e + 4;
      // Id 1 marks the zip64 block. A value is taken only when its classic field is saturated and
      // its 8 bytes fit inside the block.
      if (id == 1) {
        for (uint64_t* value : {&entry.size, &entry.compressedSize, &entry.headerOffset}) {
          if (*value != 0xFFFFFFFF || field + 8 > e + 4 + size) continue;
          *value = little(&extra[field], 8);
          field += 8;
        }
      }
      e += 4 + size;
    }
    checkSizes(name, entry);
    // A later record with a duplicate name replaces the earlier one.
    entries_[name] = entry;
    at += 46 + nameLength + extraLength + little(header + 32, 2);
  }
}

// Sizes come from the file and are checked before anything is allocated for
// them: a stored entry holds exactly its bytes, and deflate cannot expand
// data by more than about 1032 to 1.
void ZipArchive::checkSizes(const std::string& name, const Entry& entry) const {
  // For example, a deflated entry of 1000 compressed bytes may claim at most 1032 × 1000 + 1031
  // bytes after inflating.
  constexpr uint64_t deflateExpansion = 1032;
  const bool fits = entry.compressedSize <= fileSize_ && entry.headerOffset <= fileSize_ &&
                    (entry.method == 0 ? entry.size == entry.compressedSize
                                       : entry.size / deflateExpansion <= entry.compressedSize);
  if (!fits)
    throw ConversionError(path_.string() + ": zip entry " + name +
                          " claims more bytes than the archive holds");
}

void ZipArchive::readAt(uint64_t offset, char* target, uint64_t length) {
  // The offset is compared first so that fileSize_ - offset cannot wrap around.
  if (offset > fileSize_ || length > fileSize_ - offset)
    throw ConversionError(path_.string() + ": truncated zip archive");
  // Clears an end-of-file or failure flag left by an earlier read; otherwise the seek and the read
  // would fail.
  file_.clear();
  file_.seekg(static_cast<std::streamoff>(offset));
  file_.read(target, static_cast<std::streamsize>(length));
  if (!file_) throw ConversionError(path_.string() + ": read error");
}

const ZipArchive::Entry& ZipArchive::entry(const std::string& name) const {
  const auto found = entries_.find(name);
  if (found == entries_.end()) throw ConversionError(path_.string() + ": no record " + name);
  return found->second;
}

uint64_t ZipArchive::dataOffset(const Entry& entry) {
  char header[30];
  readAt(entry.headerOffset, header, sizeof header);
  if (little(header, 4) != localSignature)
    throw ConversionError(path_.string() + ": broken zip entry header");
  // The local header's name and extra lengths can differ from the central record's, so the data's
  // position is computed from the local header.
  return entry.headerOffset + 30 + little(header + 26, 2) + little(header + 28, 2);
}

std::string ZipArchive::read(const std::string& name) {
  const Entry& found = entry(name);
  std::string content(found.size, '\0');
  readRange(name, 0, found.size, content.data());
  return content;
}

void ZipArchive::readRange(const std::string& name, uint64_t offset, uint64_t length,
                           char* target) {
  const Entry& found = entry(name);
  if (offset > found.size || length > found.size - offset)
    throw ConversionError(path_.string() + ": " + name + " is shorter than its tensors need");
  const uint64_t start = dataOffset(found);
  // A stored entry is read straight at the requested offset, with no copy of the whole entry.
  if (found.method == 0) return readAt(start + offset, target, length);
  if (found.method != 8)
    throw ConversionError(path_.string() + ": " + name + " uses an unsupported compression");
  // A deflated entry is inflated in full on every call, and then only the requested slice is
  // copied. Raw deflate is used (negative window bits) because zip data has no zlib header.
  std::string packed(found.compressedSize, '\0');
  readAt(start, packed.data(), found.compressedSize);
  std::string plain(found.size, '\0');
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw ConversionError("zlib failed to start");
  stream.next_in = reinterpret_cast<Bytef*>(packed.data());
  stream.avail_in = static_cast<uInt>(packed.size());
  stream.next_out = reinterpret_cast<Bytef*>(plain.data());
  stream.avail_out = static_cast<uInt>(plain.size());
  const int status = inflate(&stream, Z_FINISH);
  inflateEnd(&stream);
  if (status != Z_STREAM_END || stream.total_out != found.size)
    throw ConversionError(path_.string() + ": " + name + " does not inflate");
  std::copy_n(plain.data() + offset, length, target);
}

}  // namespace kestrune::tools
