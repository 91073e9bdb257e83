#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "ZandrelANEHelper/HelperServer.hpp"
#include "ZandrelANEHelper/KestruneHelperEngine.hpp"

namespace {

// Standard output carries nothing but answers. Libraries below us may print
// to it (the hub client's continuous-integration notice, say), so answers
// get a private copy of the descriptor and whatever else writes to standard
// output reaches standard error instead.
zandrel::HelperStreams protocolStreams() {
  zandrel::HelperStreams streams;
  const int answers = ::dup(STDOUT_FILENO);
  if (answers < 0) return streams;
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(answers);
    return streams;
  }
  streams.output = answers;
  return streams;
}

constexpr const char* usage =
    "usage: ZANDREL_ANE_MODEL_PATH=MODEL_FOLDER ZandrelANEHelper\n"
    "A transcription server on standard input and output. It loads the model folder, answers\n"
    "one JSON line when ready, then reads requests: a JSON line followed by raw 32-bit float\n"
    "PCM samples at 16 kHz; each is answered with one JSON line (text, words, timings).\n"
    "\"quit\" or the end of input stops it. Diagnostics go to standard error.\n";

}  // namespace

int main(int argc, char** argv) {
  // The host starts it without arguments; a person asking for help gets
  // words, not a protocol answer.
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << usage;
    return 0;
  }
  // A parent that stops reading must not kill us mid-answer; the write
  // failure is reported and ends the process instead.
  std::signal(SIGPIPE, SIG_IGN);
  std::optional<std::string> modelPath;
  if (const char* value = std::getenv("ZANDREL_ANE_MODEL_PATH")) modelPath = value;
  zandrel::HelperServer server(protocolStreams(), zandrel::KestruneHelperEngine::build);
  return server.run(modelPath);
}
