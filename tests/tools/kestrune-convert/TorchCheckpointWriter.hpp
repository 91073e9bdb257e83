#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kestrune::testing {

// Writes a checkpoint folder in the common layout as a .pt file of the
// model family's Python package, with write_torch_checkpoint.py (standard
// library only); `fault` names a defect to build in. Returns the exit status.
inline int writeTorchCheckpoint(const std::filesystem::path& checkpoint,
                                const std::filesystem::path& out, const std::string& fault = "") {
  const std::string command =
      "python3 '" KESTRUNE_SOURCE_DIR "/tests/tools/kestrune-convert/write_torch_checkpoint.py' '" +
      checkpoint.string() + "' '" + out.string() + "'" + (fault.empty() ? "" : " --fault " + fault);
  return std::system(command.c_str());
}

}  // namespace kestrune::testing
