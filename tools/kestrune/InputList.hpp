#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kestrune::cli {

// Where the inputs of one run come from.
struct InputSources {
  std::vector<std::string> paths;       // named on the command line
  std::optional<std::string> listFile;  // one path per entry; "-" is standard input
  bool nullSeparated = false;           // the list's entries end with NUL, not newline
  bool recursive = false;               // folders named are searched for audio
  std::vector<std::string> globs;       // file name patterns; empty: audio and video files
};

// One input of a run.
struct InputEntry {
  std::string path;
  // The folder given on the command line that this file was found in; its
  // results keep their place relative to it.
  std::optional<std::string> base;
  // Why the input cannot be transcribed, when that is known before reading
  // it (a folder that cannot be searched).
  std::optional<std::string> failure;
};

// The entries of a list of paths: one per line (a carriage return before
// the newline is dropped) or NUL-terminated. Empty entries are skipped; the
// last entry counts without its terminator.
std::vector<std::string> readPathList(std::istream& list, bool nullSeparated);

// The patterns that select files in folders when none are given: the audio
// and video formats the decoder reads, in any letter case.
const std::vector<std::string>& defaultAudioGlobs();

// Whether `name` (a file name, or a path relative to the folder searched
// when `pattern` holds a slash) matches `pattern`, ignoring letter case;
// a leading dot must be matched by the pattern.
bool globMatches(const std::string& pattern, const std::string& name);

// Every input of a run. Command-line paths alone keep their order; once a
// list or a folder is involved, or `sorted` is asked for, the inputs are
// sorted by path with duplicates dropped, so that every run of the same
// sources sees the same sequence. `standardInput` is read for a list named
// "-". Throws CommandFailure when the list cannot be read, UsageFailure
// when standard input would be read twice.
std::vector<InputEntry> collectInputs(const InputSources& sources, std::istream& standardInput,
                                      bool sorted);

}  // namespace kestrune::cli
