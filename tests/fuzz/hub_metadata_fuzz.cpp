// What the server and the disk hand the hub client: the record kept beside
// each downloaded file gives a record or nothing (and the bad file is
// removed), never a crash; and every line of the input, taken as a file name
// from a listing, is either refused or stays below the repository's folder
// and out of the client's own records.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "OrvaneCore/External/Hub/HubApi.hpp"
#include "tests/fuzz/FuzzSupport.hpp"

namespace {

void checkName(const std::string& name) {
  try {
    orvane::checkRepositoryFilename(name);
  } catch (const orvane::EnvironmentError&) {
    return;
  }
  const std::filesystem::path root = "/repo";
  const auto joined = (root / name).lexically_normal();
  const auto relative = joined.lexically_relative(root);
  if (relative.empty() || *relative.begin() == ".." || relative == ".") std::abort();
  auto component = relative.begin();
  if (*component == ".cache" && ++component != relative.end() && *component == "huggingface")
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzzsupport::asText(data, size);
  const auto file = fuzzsupport::scratchFolder() / "weights.bin.metadata";
  fuzzsupport::writeFile(file, text);
  const orvane::HubApi hub;
  try {
    const auto record = hub.readDownloadMetadata(file);
    if (record && record->filename != "weights.bin") std::abort();
    if (!record && std::filesystem::exists(file)) std::abort();
  } catch (const orvane::EnvironmentError&) {
  }
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    checkName(std::string(text.substr(start, end - start)));
    start = end + 1;
  }
  return 0;
}
