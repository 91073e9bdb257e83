/*
 * Maps a safetensors file read-only, checks its whole header once when the file is opened, and
 * then serves tensor metadata, raw bytes and float32 conversions straight from the mapping; it
 * also writes such files. open() maps the file and hands the mapping to a SafeTensors object,
 * which owns it from then on and unmaps it when destroyed, so a header that fails parseHeader()
 * still releases the mapping as the exception unwinds. Every later read relies on the TensorInfo
 * ranges that parseHeader() checked against the data section. Writing builds the header from the
 * tensors' shapes first, then writes each tensor's values, converted to its dtype, in the order
 * given.
 */
#include "Platform/ML/SafeTensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Platform/ML/Float16Conversion.hpp"
#include "Platform/ML/PlatformMLError.hpp"

namespace platform::ml {

namespace {

// A header larger than this is not a real model's and is refused before it
// is parsed.
constexpr uint64_t maxHeaderSize = 100u << 20;

// Bytes per element: 1 for I8, 4 for F32, and 2 for both 16-bit types, F16 and BF16.
size_t dtypeSize(TensorDType dtype) {
  if (dtype == TensorDType::i8) return 1;
  return dtype == TensorDType::f32 ? 4 : 2;
}

// Maps the header's dtype string to the enum; any other name, including one in a different case,
// gives nullopt, so that parseHeader can name it as unsupported.
std::optional<TensorDType> dtypeFromName(std::string_view name) {
  if (name == "F16") return TensorDType::f16;
  if (name == "BF16") return TensorDType::bf16;
  if (name == "F32") return TensorDType::f32;
  if (name == "I8") return TensorDType::i8;
  return std::nullopt;
}

// Closes the descriptor on every return or throw out of open(); the memory mapping made from it
// stays valid after the close.
struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

}  // namespace

std::string_view tensorDTypeName(TensorDType dtype) noexcept {
  switch (dtype) {
    case TensorDType::f16: return "F16";
    case TensorDType::bf16: return "BF16";
    case TensorDType::f32: return "F32";
    case TensorDType::i8: return "I8";
  }
  // Reached only for a value outside the four enumerators.
  return "F32";
}

std::shared_ptr<const SafeTensors> SafeTensors::open(const std::filesystem::path& path) {
  const auto fail = [&](const std::string& problem) -> std::shared_ptr<const SafeTensors> {
    throw PlatformMLError(PlatformMLError::Code::modelLoadFailed, path.string() + ": " + problem);
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  const FileCloser closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) return fail(std::strerror(errno));
  // Directories and devices are refused here, before their st_size is used as the length to map.
  if (!S_ISREG(status.st_mode)) return fail("not a regular file");
  const auto size = static_cast<size_t>(status.st_size);
  // Eight bytes is the length prefix alone; this check also keeps size_ - 8 in parseHeader from
  // wrapping, and it rules out mapping zero bytes.
  if (size < 8) return fail("the file is too short for a safetensors header");
  void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapping == MAP_FAILED)
    return fail(std::string("cannot map the file: ") + std::strerror(errno));
  // From here on the object owns the mapping, so if parseHeader throws, dropping the shared
  // pointer runs the destructor, which unmaps it.
  auto file = std::make_shared<SafeTensors>(path, static_cast<const std::byte*>(mapping), size);
  file->parseHeader();
  return file;
}

void SafeTensors::release(const TensorInfo& tensor) const noexcept {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(bytes(tensor).data());
  const uintptr_t end = begin + bytes(tensor).size();
  // Rounds the start up and the end down to page boundaries, so only pages lying wholly inside the
  // tensor are dropped and a neighbouring tensor that shares an edge page keeps it. With 4096-byte
  // pages, bytes [5000, 20000) give first 8192 and last 16384, which drops two pages. A tensor
  // smaller than a page may drop nothing.
  const uintptr_t first = (begin + page - 1) / page * page, last = end / page * page;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

SafeTensors::SafeTensors(std::filesystem::path path, const std::byte* mapping, size_t size)
    : path_(std::move(path)), mapping_(mapping), size_(size) {}

SafeTensors::~SafeTensors() {
  ::munmap(const_cast<std::byte*>(mapping_), size_);
}

void SafeTensors::parseHeader() {
  const auto fail = [&](const std::string& problem) {
    throw PlatformMLError(PlatformMLError::Code::modelLoadFailed, path_.string() + ": " + problem);
  };
  uint64_t headerSize = 0;
  // Reads the 8-byte length prefix as little-endian: byte 7 is shifted in first and ends up most
  // significant, so a prefix of 10 00 00 00 00 00 00 00 gives 16.
  for (int i = 7; i >= 0; --i)
    headerSize = headerSize << 8 | std::to_integer<uint64_t>(mapping_[i]);
  // Checked against the mapped bytes after the prefix, and against the size cap, before any byte
  // of the header is parsed, so the JSON parse never reads past the mapping.
  if (headerSize > size_ - 8 || headerSize > maxHeaderSize) {
    fail("the header length " + std::to_string(headerSize) + " exceeds the file of " +
         std::to_string(size_) + " bytes");
  }
  const auto* headerText = reinterpret_cast<const char*>(mapping_ + 8);
  nlohmann::json header;
  try {
    header = nlohmann::json::parse(headerText, headerText + headerSize);
  } catch (const nlohmann::json::exception& error) {
    fail(std::string("the header is not valid JSON: ") + error.what());
  }
  if (!header.is_object()) fail("the header is not a JSON object");
  // The data section begins right after the header, and every data_offsets pair below is relative
  // to it.
  data_ = mapping_ + 8 + headerSize;
  dataSize_ = size_ - 8 - static_cast<size_t>(headerSize);

  std::vector<std::pair<size_t, size_t>> ranges;
  // The one reserved key, __metadata__, must map strings to strings; every other key is a tensor
  // entry.
  for (const auto& [name, entry] : header.items()) {
    if (name == "__metadata__") {
      if (!entry.is_object()) fail("__metadata__ is not an object");
      for (const auto& [key, value] : entry.items()) {
        if (!value.is_string()) fail("__metadata__ value \"" + key + "\" is not a string");
        metadata_[key] = value.get<std::string>();
      }
      continue;
    }
    const std::string where = "tensor \"" + name + "\": ";
    if (!entry.is_object()) fail(where + "the entry is not an object");
    const auto dtypeEntry = entry.find("dtype");
    if (dtypeEntry == entry.end() || !dtypeEntry->is_string()) fail(where + "no dtype");
    const auto dtype = dtypeFromName(dtypeEntry->get<std::string>());
    if (!dtype) {
      fail(where + "unsupported dtype " + dtypeEntry->get<std::string>() +
           " (F16, BF16, F32 and I8 are supported)");
    }
    const auto shapeEntry = entry.find("shape");
    if (shapeEntry == entry.end() || !shapeEntry->is_array()) fail(where + "no shape");
    TensorInfo info;
    info.name = name;
    info.dtype = *dtype;
    // count accumulates the element count; an empty shape leaves it at 1, which is a scalar.
    uint64_t count = 1;
    for (const auto& dimension : *shapeEntry) {
      if (!dimension.is_number_unsigned())
        fail(where + "a shape entry is not a non-negative integer");
      const auto value = dimension.get<uint64_t>();
      // Each dimension and the running product stay at or under 2^40 elements, and the builtin
      // catches a product that would wrap. The byte size below, at most four times that, therefore
      // cannot overflow. A zero dimension gives a count of 0.
      if (value > (uint64_t{1} << 40) || __builtin_mul_overflow(count, value, &count) ||
          count > (uint64_t{1} << 40)) {
        fail(where + "the shape is too large");
      }
      info.shape.push_back(static_cast<int64_t>(value));
    }
    const auto offsets = entry.find("data_offsets");
    if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2 ||
        !(*offsets)[0].is_number_unsigned() || !(*offsets)[1].is_number_unsigned()) {
      fail(where + "data_offsets is not a pair of non-negative integers");
    }
    const auto begin = (*offsets)[0].get<uint64_t>();
    const auto end = (*offsets)[1].get<uint64_t>();
    // begin <= end <= dataSize_ keeps every range inside the data section, so bytes() and
    // readFloats() never read beyond the mapping.
    if (begin > end || end > dataSize_) {
      fail(where + "data_offsets [" + std::to_string(begin) + ", " + std::to_string(end) +
           "] lie outside the " + std::to_string(dataSize_) + " data bytes");
    }
    // The byte length must match the shape exactly: shape [3, 4] in F16 needs 12 × 2 = 24 bytes.
    if (end - begin != count * dtypeSize(*dtype)) {
      fail(where + "holds " + std::to_string(end - begin) + " bytes but its shape needs " +
           std::to_string(count * dtypeSize(*dtype)));
    }
    info.count = static_cast<int64_t>(count);
    info.byteOffset = static_cast<size_t>(begin);
    info.byteSize = static_cast<size_t>(end - begin);
    // Empty tensors take no bytes and are left out of the overlap check, so they may sit at any
    // offset.
    if (info.byteSize > 0) ranges.emplace_back(info.byteOffset, info.byteOffset + info.byteSize);
    tensors_.emplace(name, std::move(info));
  }
  // Once the ranges are sorted by start, any overlap shows up between neighbours: if a later range
  // begins before an earlier one ends, then the range right after that earlier one begins no later
  // and overlaps it too.
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].second) fail("two tensors share data bytes");
  }
}

// The transparent comparator lets a string_view look up the map without building a std::string;
// the returned pointer stays valid as long as this object does.
const TensorInfo* SafeTensors::find(std::string_view name) const {
  const auto found = tensors_.find(name);
  return found == tensors_.end() ? nullptr : &found->second;
}

const TensorInfo& SafeTensors::tensor(std::string_view name) const {
  if (const TensorInfo* info = find(name)) return *info;
  throw PlatformMLError(PlatformMLError::Code::modelLoadFailed,
                        path_.string() + ": no tensor \"" + std::string(name) + "\"");
}

std::span<const std::byte> SafeTensors::bytes(const TensorInfo& tensor) const {
  return {data_ + tensor.byteOffset, tensor.byteSize};
}

void SafeTensors::readFloats(const TensorInfo& tensor, std::span<float> target) const {
  // Reads the smaller of the target's size and the tensor's element count; target elements past
  // that are left as they were, and an empty tensor or target returns at once.
  const size_t count = std::min(target.size(), static_cast<size_t>(tensor.count));
  if (count == 0) return;
  const std::byte* source = data_ + tensor.byteOffset;
  // The data section need not be aligned for the element type, so the
  // values are copied out before conversion.
  switch (tensor.dtype) {
    case TensorDType::f32: std::memcpy(target.data(), source, count * 4); break;
    case TensorDType::f16: {
      std::vector<Float16> halves(count);
      std::memcpy(halves.data(), source, count * 2);
      convertFloat16ToFloat32(halves.data(), target.data(), count);
      break;
    }
    case TensorDType::bf16: {
      std::vector<uint16_t> halves(count);
      std::memcpy(halves.data(), source, count * 2);
      convertBFloat16ToFloat32(halves.data(), target.data(), count);
      break;
    }
    case TensorDType::i8: {
      // Single bytes need no alignment, so I8 values are read in place.
      const auto* bytes = reinterpret_cast<const int8_t*>(source);
      for (size_t i = 0; i < count; ++i) target[i] = static_cast<float>(bytes[i]);
      break;
    }
  }
}

std::vector<float> SafeTensors::floats(std::string_view name) const {
  const TensorInfo& info = tensor(name);
  // The vector is sized to the tensor's count, so readFloats fills every element.
  std::vector<float> values(static_cast<size_t>(info.count));
  readFloats(info, values);
  return values;
}

namespace {
// Shared by both writeSafeTensors overloads. valuesGiven tells whether each TensorToWrite carries
// its own values, which can then be counted before the file is created.
void writeTensorFile(const std::filesystem::path& path, const std::vector<TensorToWrite>& tensors,
                     const std::function<std::vector<float>(size_t)>& produce,
                     const std::map<std::string, std::string>& metadata, bool valuesGiven) {
  const auto fail = [&](const std::string& problem) {
    throw PlatformMLError(PlatformMLError::Code::invalidArgument, path.string() + ": " + problem);
  };
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so __metadata__, when present, comes first and the tensor
  // entries follow in the order given, with their data_offsets running back to back from 0.
  if (!metadata.empty()) header["__metadata__"] = metadata;
  size_t offset = 0;
  for (const auto& tensor : tensors) {
    int64_t count = 1;
    for (const int64_t dimension : tensor.shape) count *= dimension;
    // This check runs while only the header is being built, so a mismatch throws before the file
    // is opened.
    if (valuesGiven && count != static_cast<int64_t>(tensor.values.size())) {
      fail("tensor \"" + tensor.name + "\" has " + std::to_string(tensor.values.size()) +
           " values for its shape");
    }
    const size_t bytes = static_cast<size_t>(count) * dtypeSize(tensor.dtype);
    header[tensor.name] = {{"dtype", tensorDTypeName(tensor.dtype)},
                           {"shape", tensor.shape},
                           {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
  }
  std::string headerText = header.dump();
  // Spaces pad the header to a multiple of 8 bytes, so the data section starts 8-aligned after the
  // 8-byte prefix: a 45-character header gets 3 spaces and becomes 48.
  headerText.append((8 - headerText.size() % 8) % 8, ' ');
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) fail("cannot create the file");
  uint64_t headerSize = headerText.size();
  char sizeBytes[8];
  // The length prefix is written least significant byte first, the order in which parseHeader
  // reads it back.
  for (int i = 0; i < 8; ++i) sizeBytes[i] = static_cast<char>((headerSize >> (8 * i)) & 0xff);
  out.write(sizeBytes, 8);
  out.write(headerText.data(), static_cast<std::streamsize>(headerText.size()));
  for (size_t index = 0; index < tensors.size(); ++index) {
    const auto& tensor = tensors[index];
    // produce is called once per tensor, in order, just before that tensor's bytes are written, so
    // only one tensor's floats are held at a time.
    const std::vector<float> produced = produce(index);
    const size_t count = produced.size();
    int64_t expected = 1;
    for (const int64_t dimension : tensor.shape) expected *= dimension;
    // For the callback overload this is the first count check, made after the header and the
    // earlier tensors are already in the file; a throw here leaves the file as far as it was
    // written.
    if (static_cast<int64_t>(count) != expected) {
      fail("tensor \"" + tensor.name + "\" has " + std::to_string(count) + " values for its shape");
    }
    if (tensor.dtype == TensorDType::f32) {
      out.write(reinterpret_cast<const char*>(produced.data()),
                static_cast<std::streamsize>(count * 4));
      continue;
    }
    if (tensor.dtype == TensorDType::i8) {
      std::vector<int8_t> bytes(count);
      for (size_t i = 0; i < count; ++i) {
        // nearbyint rounds in the current rounding mode, which is to nearest even by default; the
        // value is then clamped to the int8 range, and NaN is stored as 0. So 2.5 becomes 2 and
        // 300 becomes 127.
        const float value = std::nearbyint(produced[i]);
        bytes[i] = std::isnan(value) ? 0 : static_cast<int8_t>(std::clamp(value, -128.0f, 127.0f));
      }
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(count));
      continue;
    }
    std::vector<uint16_t> halves(count);
    if (tensor.dtype == TensorDType::f16) {
      convertFloat32ToFloat16(produced.data(), reinterpret_cast<Float16*>(halves.data()), count);
    } else {
      // BF16 keeps the top 16 bits of each float32. Adding 0x7fff plus the lowest kept bit carries
      // into the kept half when the dropped half exceeds 0x8000, or equals it while the kept half
      // is odd: 0x3F818000 becomes 0x3F82, while 0x3F808000 stays 0x3F80.
      for (size_t i = 0; i < count; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &produced[i], 4);
        // Round to nearest even on the dropped half.
        bits += 0x7fff + ((bits >> 16) & 1);
        halves[i] = static_cast<uint16_t>(bits >> 16);
      }
    }
    out.write(reinterpret_cast<const char*>(halves.data()),
              static_cast<std::streamsize>(count * 2));
  }
  // A failed earlier write leaves the stream in an error state, so this single check after the
  // final flush catches it as well.
  if (!out.flush()) fail("cannot write the file");
}

}  // namespace

void writeSafeTensors(const std::filesystem::path& path, const std::vector<TensorToWrite>& tensors,
                      const std::map<std::string, std::string>& metadata) {
  // The lambda returns each tensor's values by copy, when that tensor is about to be written.
  writeTensorFile(
      path, tensors, [&](size_t index) { return tensors[index].values; }, metadata, true);
}

void writeSafeTensors(const std::filesystem::path& path, const std::vector<TensorToWrite>& tensors,
                      const std::function<std::vector<float>(size_t)>& values,
                      const std::map<std::string, std::string>& metadata) {
  writeTensorFile(path, tensors, values, metadata, false);
}

}  // namespace platform::ml
