#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace kestrune::cli {

// What `kestrune serve` was asked to do, as parsed.
struct ServeSettings {
  std::string host = "127.0.0.1";
  int port = 8080;  // 0 picks a free port, printed when listening
  std::vector<std::string> models;
  std::string apiKey;  // empty: no key asked for
  int64_t maxUploadMb = 200;
  int64_t maxQueue = 16;
  int64_t workers = 0;  // 0: one per processor
  int64_t timeoutSeconds = 30;
};

// Adds the `serve` command and its options to `app`.
CLI::App* addServeCommand(CLI::App& app, ServeSettings& settings);

// Serves the speech-to-text HTTP API and the dictation page until SIGINT or
// SIGTERM; returns 0 then. Prints "listening on http://HOST:PORT" on `out`
// once connections are accepted and "ready" once the models are loaded.
// Throws CommandFailure when the address cannot be used or a model does not
// load, UsageFailure for unusable settings.
int runServe(const ServeSettings& settings, std::ostream& out, std::ostream& err);

}  // namespace kestrune::cli
