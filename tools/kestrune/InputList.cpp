/*
 * Gathers the inputs of a run from command-line paths, folders searched below their roots, and a
 * list file read from a path or standard input, returning them as InputEntry records.
 * collectInputs drives it: folders go through searchFolder, which tests each file against the
 * given globs or defaultAudioGlobs with globMatches. List entries come from readPathList by way of
 * readListFile. When a list, a folder search or `sorted` is involved, sortAndDropDuplicates
 * normalizes, sorts and deduplicates the paths. Standard input may hold the list or be an input,
 * never both.
 */
#include "tools/kestrune/InputList.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "tools/kestrune/CommandFailure.hpp"

namespace kestrune::cli {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> readListFile(const std::string& name, bool nullSeparated,
                                      std::istream& standardInput) {
  // "-" reads the list from the given stream, with no folder check.
  if (name == "-") return readPathList(standardInput, nullSeparated);
  std::error_code error;
  // A folder is refused with its own reason before any attempt to open it; a failed check leaves
  // `error` set and falls through to the open, which reports its own errno.
  if (fs::is_directory(name, error)) {
    throw CommandFailure("cannot read the list " + printable(name) + ": it is a folder");
  }
  std::ifstream list(name, std::ios::binary);
  if (!list) {
    throw CommandFailure("cannot read the list " + printable(name) + ": " + std::strerror(errno));
  }
  auto paths = readPathList(list, nullSeparated);
  // bad() reports a read error partway through; reaching the end sets only eof and fail, which the
  // getline loop always ends with.
  if (list.bad()) {
    throw CommandFailure("cannot read the list " + printable(name) + ": " + std::strerror(errno));
  }
  return paths;
}

bool matchesAny(const std::vector<std::string>& globs, const fs::path& relative) {
  return std::any_of(globs.begin(), globs.end(), [&](const std::string& pattern) {
    const bool byPath = pattern.find('/') != std::string::npos;
    return globMatches(pattern, byPath ? relative.string() : relative.filename().string());
  });
}

// Searches `folder` and the folders below it (symbolic links to folders are
// not followed, so a loop cannot trap the search). A folder that cannot be
// read becomes a failed input rather than a silent gap.
void searchFolder(const fs::path& base, const fs::path& folder,
                  const std::vector<std::string>& globs, std::vector<InputEntry>& found) {
  std::error_code error;
  // The error_code overloads never throw, so a bad folder or entry is recorded rather than ending
  // the whole collection.
  fs::directory_iterator entries(folder, error);
  if (error) {
    found.push_back(
        {folder.string(), base.string(), "cannot search the folder: " + error.message()});
    return;
  }
  // A failure while stepping is left in `error` and reported after the loop, keeping the files
  // found before it.
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    const auto& entry = *entries;
    std::error_code kind;
    // is_directory follows links, so the symlink test keeps linked folders out of the recursion;
    // such links then fail both branches and are skipped. A failed status reads as "not a folder"
    // and is matched as a file.
    if (entry.is_directory(kind) && !entry.is_symlink(kind)) {
      searchFolder(base, entry.path(), globs, found);
    } else if (!entry.is_directory(kind) &&
               matchesAny(globs, entry.path().lexically_relative(base))) {
      found.push_back({entry.path().string(), base.string(), std::nullopt});
    }
  }
  if (error) {
    found.push_back(
        {folder.string(), base.string(), "cannot search the folder: " + error.message()});
  }
}

bool isFolder(const std::string& path) {
  std::error_code error;
  // "-" is never searched, even when a folder of that name exists.
  return path != "-" && fs::is_directory(path, error);
}

// "./a/../b.wav" and "b.wav" are one input; standard input stays "-".
std::string normalized(const std::string& path) {
  if (path == "-") return path;
  // For example, "./a/../b.wav" becomes "b.wav".
  const std::string normal = fs::path(path).lexically_normal().string();
  // A file named "-" would otherwise read as standard input.
  if (normal == "-") return "./-";
  // An empty result keeps the path as given.
  return normal.empty() ? path : normal;
}

void sortAndDropDuplicates(std::vector<InputEntry>& inputs) {
  for (auto& input : inputs) input.path = normalized(input.path);
  // stable_sort keeps equal paths in the order they were added, so unique keeps the earliest entry
  // of each, along with its base and failure.
  std::stable_sort(inputs.begin(), inputs.end(),
                   [](const InputEntry& a, const InputEntry& b) { return a.path < b.path; });
  inputs.erase(
      std::unique(inputs.begin(), inputs.end(),
                  [](const InputEntry& a, const InputEntry& b) { return a.path == b.path; }),
      inputs.end());
}

}  // namespace

std::vector<std::string> readPathList(std::istream& list, bool nullSeparated) {
  std::vector<std::string> paths;
  const char terminator = nullSeparated ? '\0' : '\n';
  for (std::string entry; std::getline(list, entry, terminator);) {
    // Strips the carriage return of a "\r\n" line end only, so "a.wav\r" becomes "a.wav";
    // NUL-separated entries are kept byte for byte.
    if (!nullSeparated && !entry.empty() && entry.back() == '\r') entry.pop_back();
    if (!entry.empty()) paths.push_back(std::move(entry));
  }
  return paths;
}

const std::vector<std::string>& defaultAudioGlobs() {
  // Built once, on first call; the language makes that initialization thread-safe.
  static const std::vector<std::string> globs = [] {
    std::vector<std::string> patterns;
    for (const char* extension :
         {"wav",  "wave", "flac", "mp3",  "m4a",  "m4b",  "aac", "ogg", "oga",
          "opus", "wma",  "aif",  "aiff", "aifc", "caf",  "amr", "ac3", "wv",
          "ape",  "mka",  "mp2",  "au",   "webm", "mp4",  "m4v", "mov", "mkv",
          "avi",  "wmv",  "flv",  "3gp",  "mpg",  "mpeg", "ts",  "mts", "m2ts"}) {
      patterns.push_back(std::string("*.") + extension);
    }
    return patterns;
  }();
  return globs;
}

bool globMatches(const std::string& pattern, const std::string& name) {
  // FNM_PERIOD stops "*" from matching ".hidden". FNM_PATHNAME, set only for patterns with a
  // slash, keeps "*" from crossing "/". With FNM_CASEFOLD, "*.wav" matches "A.WAV".
  const int flags =
      FNM_CASEFOLD | FNM_PERIOD | (pattern.find('/') != std::string::npos ? FNM_PATHNAME : 0);
  return ::fnmatch(pattern.c_str(), name.c_str(), flags) == 0;
}

std::vector<InputEntry> collectInputs(const InputSources& sources, std::istream& standardInput,
                                      bool sorted) {
  // Checked before anything is read, so the list is never half consumed.
  if (sources.listFile == "-" &&
      std::find(sources.paths.begin(), sources.paths.end(), "-") != sources.paths.end()) {
    throw UsageFailure("standard input (-) can be read only once: it holds the --files-from list");
  }
  const auto& globs = sources.globs.empty() ? defaultAudioGlobs() : sources.globs;
  std::vector<InputEntry> inputs;
  bool searched = false;
  for (const auto& path : sources.paths) {
    // Without `recursive`, a folder stays a plain input as named.
    if (sources.recursive && isFolder(path)) {
      searchFolder(fs::path(path), fs::path(path), globs, inputs);
      searched = true;
    } else {
      inputs.push_back({path, std::nullopt, std::nullopt});
    }
  }
  if (sources.listFile) {
    for (auto& path : readListFile(*sources.listFile, sources.nullSeparated, standardInput)) {
      // In a list "-" is a file of that name: standard input holds no audio here.
      inputs.push_back({path == "-" ? "./-" : std::move(path), std::nullopt, std::nullopt});
    }
  }
  // Command-line paths alone keep their order and any repeats.
  if (sorted || searched || sources.listFile) sortAndDropDuplicates(inputs);
  return inputs;
}

}  // namespace kestrune::cli
