/*
 * Runs the helper binary as a child process with pipes on its standard input, output and error
 * streams, and turns what it wrote into values a test can check. runHelper builds the child's
 * environment and forks. The child rewires its three streams and execs the binary. The parent
 * closes the child's pipe ends and hands the rest to exchange, which writes the input and drains
 * both outputs until they close or 60 seconds pass. Only then does waitpid collect the exit
 * status. HelperRun splits and parses the collected output. ModelFolder generates and converts a
 * small model into a temporary folder that it deletes again.
 */
#include "HelperProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "tools/kestrune-convert/WhisperConverter.hpp"
#include "tools/kestrune-make-test-model/TestModelGenerator.hpp"

// Read by childEnvironment to copy the parent's variables into the child's environment.
extern char** environ;

namespace {

// Owns both ends of one pipe. O_CLOEXEC keeps every pipe end out of the executed binary except the
// three that dup2 installs as descriptors 0 to 2, since dup2 clears that flag on its copy. Setting
// an end to -1 after closing makes repeated closeRead or closeWrite calls, and the destructor,
// harmless.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// Keeps every inherited entry except those starting with the variable name plus '=' (23
// characters, hence the 23). It adds the variable back only when modelPath holds a value, so an
// empty optional leaves the child without it.
std::vector<std::string> childEnvironment(const std::optional<std::string>& modelPath) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "ZANDREL_ANE_MODEL_PATH=", 23) != 0) entries.emplace_back(*entry);
  }
  if (modelPath) entries.push_back("ZANDREL_ANE_MODEL_PATH=" + *modelPath);
  return entries;
}

// Without this, a write into a full pipe would block while the child waits for its own output to
// be read, and both sides would stall.
void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Feeds the input and collects both outputs until the child closes them.
void exchange(Pipe& in, Pipe& out, Pipe& err, const std::string& input, HelperRun& run, pid_t pid) {
  size_t written = 0;
  if (in.write >= 0) setNonBlocking(in.write);
  // With nothing to feed, closing at once lets the child see end of input on its first read.
  if (in.write >= 0 && input.empty()) in.closeWrite();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The loop ends only when both output pipes have closed. Standard input may close earlier or
  // later than that.
  while (out.read >= 0 || err.read >= 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      throw std::runtime_error("helper did not finish within 60 s");
    }
    std::vector<pollfd> fds;
    if (in.write >= 0) fds.push_back({in.write, POLLOUT, 0});
    if (out.read >= 0) fds.push_back({out.read, POLLIN, 0});
    if (err.read >= 0) fds.push_back({err.read, POLLIN, 0});
    // A failed poll, for example one interrupted by a signal, is simply retried. The one-second
    // timeout makes sure the deadline is checked even when nothing happens.
    if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
    for (const pollfd& fd : fds) {
      if (fd.revents == 0) continue;
      if (fd.fd == in.write) {
        const ssize_t n = ::write(in.write, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        // With SIGPIPE ignored, a child that has exited or closed its input shows up here as EPIPE
        // rather than killing the test.
        if (n < 0 && errno != EAGAIN) in.closeWrite();  // the child stopped reading
        // Closing after the last byte gives the child end of input.
        if (written == input.size()) in.closeWrite();
        continue;
      }
      char buffer[65536];
      const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
      Pipe& source = fd.fd == out.read ? out : err;
      std::string& sink = fd.fd == out.read ? run.output : run.diagnostics;
      // A read of 0 means end of file. A failure other than EAGAIN also closes the pipe, while
      // EAGAIN just waits for the next poll.
      if (n > 0)
        sink.append(buffer, static_cast<size_t>(n));
      else if (n == 0 || errno != EAGAIN)
        source.closeRead();
    }
  }
}

}  // namespace

HelperRun runHelper(const HelperLaunch& launch) {
  ::signal(SIGPIPE, SIG_IGN);
  Pipe in, out, err;
  // Built before fork so the child only uses memory that is already prepared before execve.
  const std::vector<std::string> environment = childEnvironment(launch.modelPath);
  std::vector<char*> envp;
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(ZANDREL_HELPER_BINARY), nullptr};

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int input = in.read;
    // Reads on a directory descriptor fail, which gives the child an input stream it cannot read.
    if (launch.unreadableInput) input = ::open("/", O_RDONLY | O_DIRECTORY);
    ::dup2(input, 0);
    ::dup2(out.write, 1);
    ::dup2(err.write, 2);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  // The parent must drop the child's ends. While out.write or err.write stays open here, the read
  // ends never report end of file and exchange would run until the deadline.
  in.closeRead();
  out.closeWrite();
  err.closeWrite();
  if (launch.unreadableInput) in.closeWrite();

  HelperRun run;
  exchange(in, out, err, launch.input, run, pid);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // -1 covers a child ended by a signal, including the SIGKILL sent by exchange.
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Splits at each line feed without adding an empty last entry. "a\nb\n" gives {"a","b"}, "a\n\nb"
// gives {"a","","b"}, and empty output gives no lines.
std::vector<std::string> HelperRun::outputLines() const {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    const size_t end = output.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(output.substr(start));
      break;
    }
    lines.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> HelperRun::answers() const {
  std::vector<std::string> texts;
  const auto lines = outputLines();
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto answer = nlohmann::json::parse(lines[i]);
    texts.push_back(answer.value("ok", false) ? "ok" : answer.at("error").get<std::string>());
  }
  return texts;
}

// mkdtemp fills in the XXXXXX in place, which is why pattern is a mutable string. path_ only
// points to the models subfolder after the conversion.
ModelFolder::ModelFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zandrel-models-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  // A small generated model with the multilingual tokenizer: the helper
  // loads and runs it like a real one, though its text means nothing.
  const std::filesystem::path root(path_);
  kestrune::tools::TestModelDimensions dimensions;
  dimensions.tokenizerFolder = std::string(KESTRUNE_DATA_DIR) + "/tokenizers/multilingual";
  kestrune::tools::writeTestCheckpoint(root / "checkpoint", dimensions);
  kestrune::tools::convertCheckpoint(root / "checkpoint", root / "models");
  path_ += "/models";
}

// Removes the parent of path_, which is the whole temporary folder: checkpoint, models and any
// emptySibling. Errors are swallowed because a destructor must not throw.
ModelFolder::~ModelFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(path_).parent_path(), ignored);
}

// create_directories succeeds when the folder already exists, so repeated calls return the same
// path.
std::string ModelFolder::emptySibling() const {
  const auto sibling = std::filesystem::path(path_).parent_path() / "empty";
  std::filesystem::create_directories(sibling);
  return sibling.string();
}

// Copies the floats' raw bytes without conversion, so 4 samples become 4 * sizeof(float) bytes in
// this machine's byte order.
std::string pcmBytes(const std::vector<float>& samples) {
  return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
}
