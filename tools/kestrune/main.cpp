// kestrune: transcribes audio files, detects their language and converts
// Whisper checkpoints into model folders.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <iostream>

#include "tools/kestrune/CommandLine.hpp"

namespace {

// A pipe whose reader has gone reports an error condition for writing.
bool standardOutputClosed() {
  pollfd watch{.fd = STDOUT_FILENO, .events = POLLOUT, .revents = 0};
  return ::poll(&watch, 1, 0) == 1 && (watch.revents & POLLERR) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output is then a failed write, which the commands
  // turn into a quiet end, instead of a silent death in mid-file.
  std::signal(SIGPIPE, SIG_IGN);
  const kestrune::cli::Terminals terminals{.out = ::isatty(STDOUT_FILENO) == 1,
                                           .err = ::isatty(STDERR_FILENO) == 1,
                                           .outClosed = standardOutputClosed};
  return kestrune::cli::run(argc, argv, std::cout, std::cerr, terminals);
}
