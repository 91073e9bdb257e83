/*
 * Runs the helper's side of a line protocol with its parent. run checks the model folder, start
 * builds the engine through the injected builder and sends a ready answer, and serve then reads
 * one request line at a time and passes it to handleLine. Each step returns an optional exit
 * status: nothing means keep serving, a value ends the process. Every answer passes through send,
 * so an answer that cannot be encoded or written ends the process with 1. A failing request
 * becomes an error answer, and serving goes on.
 */
#include "ZandrelANEHelper/HelperServer.hpp"

#include <chrono>
#include <cinttypes>
#include <new>
#include <system_error>

#include "OrvaneCore/JSONWriter.hpp"
#include "OrvaneCore/TypedError.hpp"
#include "ZandrelANEHelper/Answers.hpp"
#include "ZandrelANEHelper/InputError.hpp"
#include "ZandrelANEHelper/Request.hpp"
#include "ZandrelANEHelper/TranscriptAssembly.hpp"

namespace zandrel {

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The default text form of whatever the engine threw.
std::string thrownText(const std::exception_ptr& error) {
  return orvane::errorText(error);
}

}  // namespace

HelperServer::HelperServer(HelperStreams streams, EngineBuilder buildEngine)
    : input_(streams.input),
      output_(streams.output, streams.error),
      buildEngine_(std::move(buildEngine)) {}

int HelperServer::run(const std::optional<std::string>& modelPath) {
  if (!modelPath || modelPath->empty()) {
    sendError(messages::modelPathRequired);
    return 1;
  }
  // start gives nothing back only when the engine was built and the ready answer was written; any
  // value ends the run before a single request is read.
  if (const auto status = start(*modelPath)) return *status;
  return serve();
}

template <typename Encode>
std::optional<int> HelperServer::send(Encode&& encode) {
  std::string json;
  try {
    json = encode();
  } catch (const orvane::JSONEncodingError&) {
    output_.writeDiagnostic("response encoding failed");
    return 1;
  }
  if (const std::string failure = output_.writeAnswer(json); !failure.empty()) {
    // The parent no longer reads our answers; there is no one left to serve.
    output_.writeDiagnostic("response write failed: " + failure);
    return 1;
  }
  return std::nullopt;
}

std::optional<int> HelperServer::sendError(std::string_view message) {
  return send([&] { return encodeErrorResponse(message); });
}

std::optional<int> HelperServer::start(const std::string& modelPath) {
  const auto loadStart = Clock::now();
  HelperConfiguration configuration;
  configuration.modelFolder = modelPath;
  try {
    engine_ = buildEngine_(configuration);
  } catch (...) {
    // The error text is the fixed message followed by the engine's error. The status is 1 whether
    // or not that answer could be written.
    sendError(std::string(messages::modelLoadFailed) + thrownText(std::current_exception()));
    return 1;
  }
  const double loadMilliseconds = millisecondsSince(loadStart);
  output_.writeDiagnostic(formatted("model ready load_ms=%.1f", loadMilliseconds));
  return send([&] { return encodeReadyResponse(loadMilliseconds); });
}

int HelperServer::serve() {
  for (;;) {
    std::string line;
    try {
      line = input_.readLine();
    } catch (const InputError& error) {
      // End of input is the parent's normal way to finish, hence status 0. An oversized line is
      // answered as an invalid request, and reading goes on.
      if (error.kind() == InputError::Case::endOfFile) return 0;
      if (const auto status = sendError(messages::invalidRequest)) return *status;
      continue;
    } catch (const std::system_error& error) {
      if (const auto status = sendError(messages::invalidRequest)) return *status;
      // Each failed read is still answered first. Only after failureLimit failed reads in a row,
      // with no byte in between, does the helper stop, and it stops with 0.
      if (input_.inputLost()) {
        output_.writeDiagnostic(std::string("standard input keeps failing (") +
                                error.code().message() + "), stopping");
        return 0;
      }
      continue;
    }
    if (const auto status = handleLine(line)) return *status;
  }
}

std::optional<int> HelperServer::handleLine(const std::string& line) {
  const std::optional<Request> request = decodeRequest(line);
  if (!request) return sendError(messages::invalidRequest);
  switch (commandOf(*request)) {
    case Command::quit: return 0;
    case Command::invalidTranscribe: return sendError(messages::invalidTranscribeRequest);
    case Command::transcribe:
      return transcribe(*request->samples, request->language.value_or("en"));
  }
  return std::nullopt;
}

std::optional<int> HelperServer::transcribe(int64_t sampleCount, const std::string& language) {
  std::optional<std::vector<float>> samples;
  try {
    // A payload too large for memory throws std::bad_alloc and leaves `samples` empty, so it is
    // reported the same way as a short payload.
    samples = input_.readPayload(static_cast<uint64_t>(sampleCount));
  } catch (const std::bad_alloc&) {
    output_.writeDiagnostic(formatted("no memory for a payload of samples=%" PRId64, sampleCount));
  }
  if (!samples) {
    // Once a payload is not fully read, the input is out of step with the next request line, so
    // the process ends either way: 0 when the error answer was written, 1 when it was not.
    return sendError(messages::incompletePayload).value_or(0);
  }

  output_.writeDiagnostic(formatted("decode start samples=%" PRId64 " duration_s=%.3f", sampleCount,
                                    static_cast<double>(sampleCount) / 16000.0));
  const auto start = Clock::now();
  // Set only once the engine returns, so a failure while assembling the answer logs the decode
  // time rather than decode plus assembly.
  std::optional<double> elapsed;
  try {
    // The payload goes to the engine as it is and is gone when it returns.
    const std::vector<EngineResult> results = engine_->transcribe(std::move(*samples), language);
    elapsed = millisecondsSince(start);
    return answer(sampleCount, *elapsed, results);
  } catch (...) {
    // The engine's own errors and any other failure on the way to the answer
    // (out of memory while assembling a long one, say) fail this request
    // only.
    output_.writeDiagnostic(formatted("decode failed samples=%" PRId64 " decode_ms=%.1f",
                                      sampleCount, elapsed.value_or(millisecondsSince(start))));
    return sendError(std::string(messages::transcriptionFailed) +
                     thrownText(std::current_exception()));
  }
}

std::optional<int> HelperServer::answer(int64_t sampleCount, double elapsed,
                                        const std::vector<EngineResult>& results) {
  const TranscriptionResponse response{joinedText(results), collectedWords(results), elapsed};
  return send([&] {
    std::string json = encodeTranscriptionResponse(response);
    // Logged inside the encoder, so the completion line appears only after encoding succeeds and
    // before the answer is written.
    output_.writeDiagnostic(formatted("decode complete samples=%" PRId64
                                      " decode_ms=%.1f words=%zu",
                                      sampleCount, elapsed, response.words.size()));
    return json;
  });
}

}  // namespace zandrel
