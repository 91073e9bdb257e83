/*
 * Decides, for each input and format, which file or standard output receives the results, and
 * checks before any work that those files can be written. planOutputs picks one of three planners
 * by --output or --output-dir. Each planner expands and deduplicates the formats, and the file and
 * folder planners create and probe their folder. checkTargets then walks every target, refusing
 * folders and the inputs themselves (matched by device and inode), and refusing existing files
 * unless overwrite is set. standardOutputFree reads the finished plan.
 */
#include "tools/kestrune/OutputPlan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "tools/kestrune/CommandFailure.hpp"
#include "tools/kestrune/OutputLayout.hpp"

namespace kestrune::cli {

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> everyFormat{"txt", "srt", "vtt", "json"};

// Keeps the first-seen order and drops duplicates; "srt,all" gives srt, txt, vtt, json.
std::vector<std::string> expandedFormats(const std::vector<std::string>& given) {
  std::vector<std::string> formats;
  const auto add = [&](const std::string& format) {
    if (std::find(formats.begin(), formats.end(), format) == formats.end()) {
      formats.push_back(format);
    }
  };
  for (const auto& format : given) {
    if (format == "all") {
      for (const auto& each : everyFormat) add(each);
    } else {
      add(format);
    }
  }
  return formats;
}

// The format a file name asks for by its extension; text otherwise.
std::string formatOf(const fs::path& file) {
  // The comparison is case-sensitive and includes the dot, so "out.SRT" gives txt.
  const std::string extension = file.extension().string();
  for (const auto& format : everyFormat) {
    if (extension == "." + format) return format;
  }
  return "txt";
}

// Makes a file in `folder` and removes it again: the one sure way to learn
// that results can be written there, and the system's reason if not.
void requireWritable(const fs::path& folder, const std::string& what) {
  // mkstemp replaces the XXXXXX in place and creates the file, so errno afterwards carries the
  // system's reason. The probe is closed and unlinked right away.
  std::string probe = (folder / ".kestrune-write-check-XXXXXX").string();
  const int descriptor = ::mkstemp(probe.data());
  if (descriptor < 0) {
    throw CommandFailure("cannot write into " + what + " " + printable(folder.string()) + ": " +
                         std::strerror(errno));
  }
  ::close(descriptor);
  ::unlink(probe.c_str());
}

void prepareFolder(const std::string& folder) {
  std::error_code error;
  // An error from status is ignored here; a missing folder reads as not existing and is left to
  // create_directories.
  const auto status = fs::status(folder, error);
  if (fs::exists(status) && !fs::is_directory(status)) {
    throw CommandFailure("cannot use output folder " + printable(folder) +
                         ": it is a file, not a folder");
  }
  // An existing folder is not an error for create_directories.
  fs::create_directories(folder, error);
  if (error) {
    throw CommandFailure("cannot create output folder " + printable(folder) + ": " +
                         error.message());
  }
  requireWritable(folder, "output folder");
}

// The files the inputs are, by device and inode, so that a result can be
// told from an input under any name; looked up once per run, not once per
// existing result.
class InputIdentities {
 public:
  // Keeps a reference to paths, which must outlive this object; in checkTargets it is that
  // function's own argument.
  explicit InputIdentities(const std::vector<std::string>& paths) : paths_(paths) {}

  bool holds(const fs::path& target) {
    // The set is built on the first call, so a run with no existing targets never stats its
    // inputs. An input that cannot be stat'd is left out.
    if (!known_) {
      known_.emplace();
      for (const auto& path : paths_) {
        struct stat status {};
        if (::stat(path.c_str(), &status) == 0) known_->emplace(status.st_dev, status.st_ino);
      }
    }
    struct stat status {};
    // A target that cannot be stat'd is never treated as an input.
    return ::stat(target.c_str(), &status) == 0 &&
           known_->count({status.st_dev, status.st_ino}) > 0;
  }

 private:
  const std::vector<std::string>& paths_;
  std::optional<std::set<std::pair<dev_t, ino_t>>> known_;
};

// Inputs are never replaced; other files only when asked to.
void checkTargets(const std::vector<std::vector<OutputTarget>>& plan,
                  const std::vector<std::string>& paths, bool overwrite) {
  std::vector<std::string> existing;
  InputIdentities inputs(paths);
  for (const auto& targets : plan) {
    for (const auto& target : targets) {
      // Standard-output targets have no file to check.
      if (!target.path) continue;
      std::error_code error;
      const auto status = fs::status(*target.path, error);
      if (!fs::exists(status)) continue;
      const std::string shown = printable(target.path->string());
      if (fs::is_directory(status)) throw CommandFailure("cannot write " + shown + ": a folder");
      // This check comes before the overwrite test, so overwrite never allows an input to be
      // replaced.
      if (inputs.holds(*target.path)) {
        throw CommandFailure("the results would replace the input " + shown +
                             "; write them elsewhere with --output-dir or --output");
      }
      existing.push_back(shown);
    }
  }
  if (existing.empty() || overwrite) return;
  std::string more;
  // Example: three existing files give "first (and 2 more) already exists…".
  if (existing.size() > 1) more = " (and " + std::to_string(existing.size() - 1) + " more)";
  throw CommandFailure(existing.front() + more +
                       " already exists; add --overwrite to replace, or choose another "
                       "--output-dir");
}

std::vector<std::vector<OutputTarget>> planFile(const OutputRequest& request,
                                                const std::vector<std::string>& names) {
  if (names.size() != 1) {
    throw UsageFailure("--output names the file of one input; use --output-dir for several");
  }
  const fs::path file = *request.outputFile;
  auto formats = expandedFormats(request.formats);
  if (formats.size() > 1) {
    throw UsageFailure("--output takes one format; use --output-dir for several");
  }
  // With no format given, the file's extension decides, so "out.vtt" gives vtt.
  const std::string format = formats.empty() ? formatOf(file) : formats.front();
  // A bare file name is written into the current folder.
  prepareFolder(file.has_parent_path() ? file.parent_path().string() : ".");
  return {{OutputTarget{format, file}}};
}

std::vector<std::vector<OutputTarget>> planFolder(const OutputRequest& request,
                                                  const std::vector<std::string>& names) {
  auto formats = expandedFormats(request.formats);
  if (formats.empty()) formats = everyFormat;
  // The given resultNames are used only when there is one per input. Otherwise stems are derived
  // from the display names, with no base folder.
  auto stems = request.resultNames;
  if (stems.size() != names.size()) {
    std::vector<InputEntry> inputs;
    for (const auto& name : names) inputs.push_back({name, std::nullopt, std::nullopt});
    stems = resultStems(inputs);
  }
  prepareFolder(*request.outputDir);
  std::vector<std::vector<OutputTarget>> plan;
  for (const auto& stem : stems) {
    auto& targets = plan.emplace_back();
    for (const auto& format : formats) {
      // The format is appended rather than swapped for an extension, so the stem "a.wav" gives
      // "a.wav.srt".
      targets.push_back({format, fs::path(*request.outputDir) / (stem.string() + "." + format)});
    }
  }
  return plan;
}

std::vector<std::vector<OutputTarget>> planStandardOutput(const OutputRequest& request,
                                                          const std::vector<std::string>& names) {
  auto formats = expandedFormats(request.formats);
  if (formats.empty()) formats = {"txt"};
  if (formats.size() > 1) {
    throw UsageFailure("several formats need --output-dir; standard output takes one");
  }
  // Text from several inputs can share standard output, but other formats cannot.
  if (formats.front() != "txt" && names.size() > 1) {
    throw UsageFailure("--format " + formats.front() +
                       " for several inputs needs --output-dir; standard output takes one file");
  }
  // Each input gets one target with no path, meaning standard output.
  return std::vector<std::vector<OutputTarget>>(names.size(), {OutputTarget{formats.front(), {}}});
}

}  // namespace

std::vector<std::vector<OutputTarget>> planOutputs(const OutputRequest& request,
                                                   const std::vector<std::string>& names,
                                                   const std::vector<std::string>& paths) {
  if (request.outputFile && request.outputDir) {
    throw UsageFailure("--output and --output-dir exclude each other");
  }
  const auto plan = request.outputFile  ? planFile(request, names)
                    : request.outputDir ? planFolder(request, names)
                                        : planStandardOutput(request, names);
  // Runs after the planner, so the output folder has already been created and probed.
  checkTargets(plan, paths, request.overwrite);
  return plan;
}

bool standardOutputFree(const std::vector<std::vector<OutputTarget>>& plan) {
  // False as soon as any target of any input has no path.
  return std::none_of(plan.begin(), plan.end(), [](const auto& targets) {
    return std::any_of(targets.begin(), targets.end(),
                       [](const OutputTarget& target) { return !target.path; });
  });
}

}  // namespace kestrune::cli
