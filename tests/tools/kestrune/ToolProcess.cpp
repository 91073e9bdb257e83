/*
 * Runs programs for the tests as child processes. execute forks; the child moves into the given
 * folder, reads standard input from /dev/null, writes standard output and error into two files
 * there, adds the environment entries and execs the command. The parent waits for it, turns the
 * wait status into a number, reads both files back and deletes them. The public functions only
 * build the command: runTool prefixes the kestrune binary, runProgram passes the command through,
 * runShell wraps a script in bash -c with KESTRUNE set, and runToolOnTerminal quotes every word
 * and runs the line under script(1).
 */
#include "tests/tools/kestrune/ToolProcess.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestrune::testing {

namespace {

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string contents(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Only called in the child: a failed open exits with 126, which the parent reports as the run's
// status. O_CLOEXEC keeps the original descriptor out of the executed program, while the dup2
// copies, which do not inherit the flag, stay open.
int openOrDie(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) ::_exit(126);
  return fd;
}

ToolRun execute(const std::vector<std::string>& command, const std::filesystem::path& folder,
                const std::map<std::string, std::string>& environment) {
  const auto outPath = folder / ".tool-stdout";
  const auto errPath = folder / ".tool-stderr";
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Any failure before exec ends the child with 126, keeping setup failures apart from the 127
    // of a command that could not be executed.
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    ::dup2(openOrDie("/dev/null", O_RDONLY), 0);
    ::dup2(openOrDie(outPath, O_WRONLY | O_CREAT | O_TRUNC), 1);
    ::dup2(openOrDie(errPath, O_WRONLY | O_CREAT | O_TRUNC), 2);
    // Overwrite flag 1: an entry replaces a variable the test process already has.
    for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    // argv points into the strings of `command`, which live until exec replaces the child.
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // The status is read only after waitpid, so both output files are complete.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ToolRun run;
  // A child killed by a signal reports 128 plus its number, as shells do: SIGKILL (9) gives 137
  // and SIGINT (2) gives 130.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = contents(outPath);
  run.err = contents(errPath);
  std::filesystem::remove(outPath);
  std::filesystem::remove(errPath);
  return run;
}

}  // namespace

// Wraps the word in single quotes; each quote inside becomes '\'' (close, escaped quote, reopen).
// For example it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& word) {
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

ToolRun runTool(const std::vector<std::string>& arguments, const std::filesystem::path& folder,
                const std::map<std::string, std::string>& environment) {
  // The binary path comes from KESTRUNE_TOOL_BINARY; the arguments follow it unchanged.
  std::vector<std::string> command{KESTRUNE_TOOL_BINARY};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return execute(command, folder, environment);
}

ToolRun runProgram(const std::vector<std::string>& command, const std::filesystem::path& folder) {
  return execute(command, folder, {});
}

ToolRun runShell(const std::string& script, const std::filesystem::path& folder) {
  // The script reaches the binary through $KESTRUNE, so it needs no path built into its text.
  return execute({"bash", "-c", script}, folder, {{"KESTRUNE", KESTRUNE_TOOL_BINARY}});
}

ToolRun runToolOnTerminal(const std::vector<std::string>& arguments,
                          const std::filesystem::path& folder) {
  // script(1) takes one command line, so each word is shell-quoted to survive re-parsing. -q
  // silences script's own messages, -e returns the child's exit status, -c runs the line, and
  // /dev/null discards the typescript.
  std::string line = shellQuoted(KESTRUNE_TOOL_BINARY);
  for (const auto& argument : arguments) line += " " + shellQuoted(argument);
  return execute({"script", "-qec", line, "/dev/null"}, folder, {});
}

}  // namespace kestrune::testing
