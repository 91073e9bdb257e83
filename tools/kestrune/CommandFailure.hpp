#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrune::cli {

// A command that could not do its work; main prints the one line and exits
// with status 1.
class CommandFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Arguments that parse but cannot work together; status 2, like the
// parser's own complaints.
class UsageFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Standard output cannot take the results (a full disk, /dev/full): the
// whole run fails, since every later result would be lost the same way.
class OutputFailure : public CommandFailure {
 public:
  using CommandFailure::CommandFailure;
};

// Standard output was closed by its reader (`| head`): the work ends
// quietly, with the status a program stopped by SIGPIPE would have.
class OutputClosed : public std::runtime_error {
 public:
  OutputClosed() : std::runtime_error("standard output closed") {}
};
inline constexpr int outputClosedStatus = 141;

// The readable message of any error: the engine's own message for its
// error kinds, the text form for other typed errors, else what().
std::string describe(const std::exception& error);
std::string describe(const std::exception_ptr& error);

// `text` as a status line may show it: control characters (a file name can
// hold any byte but "/" and NUL) become "\xNN" and cannot move the cursor,
// ring the bell or rewrite the terminal.
std::string printable(std::string_view text);

// The advice every "no usable model" message ends with.
inline constexpr const char* modelAdvice =
    "name a model such as --model tiny (fetched once with `kestrune download`), or make a model "
    "folder from a Whisper checkpoint with `kestrune convert CHECKPOINT OUT_DIR`";

}  // namespace kestrune::cli
