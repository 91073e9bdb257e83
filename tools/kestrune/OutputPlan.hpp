#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::cli {

// One result file of one input, or standard output when `path` is empty.
struct OutputTarget {
  std::string format;  // txt, srt, vtt or json
  std::optional<std::filesystem::path> path;
};

struct OutputRequest {
  std::vector<std::string> formats;  // as given; "all" stands for every format
  std::optional<std::string> outputDir;
  std::optional<std::string> outputFile;
  bool overwrite = false;
  // With an output folder: each input's place in it, without extension
  // (resultStems); when not one per input, the inputs' own names are used.
  std::vector<std::filesystem::path> resultNames;
};

// Where each input's results go, in input order. Without a folder or a file
// the one format asked for (the text when none) goes to standard output;
// with --output-dir every format asked for (all when none) becomes a file
// at its input's place in the folder; --output names the one file of one input.
//
// Everything that would make the results fail to land is found here, before
// any work: a folder that cannot be made or written to (with the system's
// reason), two inputs that would write the same file, a result that would
// replace one of the inputs (never allowed), and existing files (replaced
// only with `overwrite`). Throws UsageFailure for arguments that cannot work
// together, CommandFailure for the rest. `names` are the inputs' display
// names; `paths` where they are read from.
std::vector<std::vector<OutputTarget>> planOutputs(const OutputRequest& request,
                                                   const std::vector<std::string>& names,
                                                   const std::vector<std::string>& paths);

// True when no input's results go to standard output as a file format, so
// the plain text may be printed there.
bool standardOutputFree(const std::vector<std::vector<OutputTarget>>& plan);

}  // namespace kestrune::cli
