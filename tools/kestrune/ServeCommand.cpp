/*
 * Runs the serve subcommand: a cpp-httplib server with OpenAI-style transcription and translation
 * endpoints, a model list, a health check and a dictation page. Speech uploads are read as a
 * streamed multipart form, parsed and pushed to the RequestQueue as jobs, while the connection
 * thread waits on a SpeechChannel and answers once or as server-sent events. runServe binds the
 * port first, loads the models on their own thread meanwhile, and serves until StopWatcher sees
 * SIGINT, SIGTERM or a failed load; ApiServer::stop then cancels every tracked channel.
 */
#include "tools/kestrune/ServeCommand.hpp"

#include <httplib.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "OrvaneCore/JSONWriter.hpp"
#include "Platform/System/SystemInfo.hpp"
#include "tools/kestrune/CommandFailure.hpp"
#include "tools/kestrune/DictationPage.hpp"
#include "tools/kestrune/OpenAIApi.hpp"
#include "tools/kestrune/RequestQueue.hpp"
#include "tools/kestrune/ServedModels.hpp"
#include "tools/kestrune/SpeechJob.hpp"

namespace kestrune::cli {

namespace {

using api::ApiFailure;
using httplib::Request;
using httplib::Response;

// Set by the signal handler and cleared by each StopWatcher; an atomic flag is all the handler
// touches.
std::atomic<bool> stopRequested = false;

// C linkage, as std::signal expects for a handler.
extern "C" void requestServeStop(int) {
  stopRequested = true;
}

constexpr const char* jsonType = "application/json";
// Connections beyond the queue's: page loads, model lists, health checks and
// uploads still arriving get threads of their own while the queue is full.
constexpr size_t spareConnectionThreads = 16;
// How often a streamed answer without news checks that its client is still
// there.
constexpr std::chrono::milliseconds streamHeartbeat{1000};

void send(Response& res, const ApiFailure& failure) {
  res.status = failure.status();
  res.set_content(failure.body(), jsonType);
  // Tells clients of a full queue or an unready server to retry after one second.
  if (failure.status() == 429 || failure.status() == 503) res.set_header("Retry-After", "1");
}

// The status a failure of the HTTP layer itself gets in the API's shape.
ApiFailure protocolFailure(int status) {
  switch (status) {
    case 404: return ApiFailure(404, "Not found.", "invalid_request_error");
    case 405: return ApiFailure(405, "Method not allowed.", "invalid_request_error");
    case 413:
      return ApiFailure(413, "The request is larger than this server accepts.",
                        "invalid_request_error", std::nullopt, std::string("file_too_large"));
    case 414: return ApiFailure(414, "The request target is too long.", "invalid_request_error");
    default:
      // Any other status below 500, such as 400, reads as an unreadable request.
      if (status >= 500) return ApiFailure(status, "Internal server error.", "server_error");
      return ApiFailure(status, "The request could not be read.", "invalid_request_error");
  }
}

// Compares without stopping at the first difference, so the time taken
// tells nothing about how much of a guessed key was right.
bool sameKey(std::string_view given, std::string_view expected) {
  // A length mismatch is preset as a difference, so a prefix of the key never matches.
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); ++i) {
    // Indexes the key modulo its length, so a longer guess never reads past it and the time
    // depends only on the guess's length; authorize calls this only with a non-empty key, so the
    // modulo never divides by zero.
    difference |= static_cast<unsigned char>(given[i] ^ expected[i % expected.size()]);
  }
  return difference == 0;
}

// Reads the multipart form as it arrives. Once a limit is passed the rest
// is read and dropped rather than left unread: a client still sending when
// the connection closes would lose the answer to a reset. The whole body is
// bounded by the server's payload limit.
std::vector<api::FormPart> readForm(const httplib::ContentReader& reader,
                                    const api::FormLimits& limits) {
  api::FormCollector collector(limits);
  std::optional<ApiFailure> refusal;
  const auto guarded = [&refusal](auto&& step) {
    // After a refusal each later callback skips its step but still returns true, so the body keeps
    // being read.
    if (refusal) return true;
    try {
      step();
    } catch (const ApiFailure& failure) {
      refusal = failure;
    }
    return true;
  };
  const bool complete = reader(
      [&](const httplib::MultipartFormData& part) {
        return guarded([&] { collector.beginPart(part.name, part.filename); });
      },
      [&](const char* data, size_t length) {
        return guarded([&] { collector.append(std::string_view(data, length)); });
      });
  // A refusal wins over an incomplete read, so the client learns which limit it passed.
  if (refusal) throw *refusal;
  if (!complete) {
    throw ApiFailure(400, "The multipart form could not be read.", "invalid_request_error");
  }
  return collector.take();
}

class ApiServer {
 public:
  ApiServer(const ServeSettings& settings, ServedModels& models, RequestQueue& queue)
      : settings_(settings), models_(models), queue_(queue), created_(std::time(nullptr)) {
    // MiB to bytes: 25 becomes 26214400.
    limits_.maxFileBytes = static_cast<size_t>(settings.maxUploadMb) << 20;
    configure();
    route();
  }

  httplib::Server& http() { return http_; }

  // Stops accepting connections and cancels every transcription still
  // running or waiting, so that their connections end soon instead of after
  // all the queued work.
  void stop() {
    {
      std::lock_guard guard(channelsLock_);
      // Cancels under the lock so a channel tracked meanwhile is not missed; expired entries are
      // skipped.
      for (const auto& each : channels_) {
        if (const auto channel = each.lock()) channel->cancel();
      }
    }
    // Makes listen_after_bind return in runServe.
    http_.stop();
  }

 private:
  void configure() {
    // Every running or queued speech request holds a connection thread while it waits, so the pool
    // covers them all plus 16 spare: 8 workers and a queue of 4 give 28 threads.
    const size_t threads =
        queue_.workers() + static_cast<size_t>(settings_.maxQueue) + spareConnectionThreads;
    // The library takes ownership of the queue it is handed.
    http_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    http_.set_read_timeout(static_cast<time_t>(settings_.timeoutSeconds));
    http_.set_write_timeout(static_cast<time_t>(settings_.timeoutSeconds));
    http_.set_keep_alive_timeout(5);
    // The whole body may hold the other fields too.
    http_.set_payload_max_length(limits_.maxFileBytes + limits_.maxParts * limits_.maxFieldBytes);
    http_.set_pre_routing_handler(
        [this](const Request& req, Response& res) { return authorize(req, res); });
    http_.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
      // A response that already has a body, such as one set by send(), is kept; only bare statuses
      // from the library get an API-shaped body.
      if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
      send(res, protocolFailure(res.status));
      return httplib::Server::HandlerResponse::Handled;
    }));
    http_.set_exception_handler([](const Request&, Response& res, std::exception_ptr error) {
      // Any exception escaping a handler is answered as a server fault in the API's shape.
      send(res, ApiFailure::serverFault("Internal error: " + describe(error)));
    });
  }

  void route() {
    http_.Get("/", [](const Request&, Response& res) {
      res.set_content(std::string(dictationPage()), "text/html; charset=utf-8");
    });
    http_.Get("/health", [this](const Request&, Response& res) { health(res); });
    http_.Get("/v1/models", [this](const Request&, Response& res) {
      res.set_content(api::modelList(models_.names(), created_), jsonType);
    });
    http_.Post("/v1/audio/transcriptions",
               [this](const Request& req, Response& res, const httplib::ContentReader& reader) {
                 // Both speech routes read the body through a ContentReader as it arrives; they
                 // differ only in the decoding task.
                 speech(req, res, reader, DecodingTask::transcribe);
               });
    http_.Post("/v1/audio/translations",
               [this](const Request& req, Response& res, const httplib::ContentReader& reader) {
                 speech(req, res, reader, DecodingTask::translate);
               });
  }

  httplib::Server::HandlerResponse authorize(const Request& req, Response& res) const {
    // Without a key everything is open; with one only paths under /v1/ are checked, so the page
    // and /health never need it. Unhandled lets routing go on.
    if (settings_.apiKey.empty() || req.path.rfind("/v1/", 0) != 0) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    const std::string header = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    // rfind(prefix, 0) == 0 tests that the header starts with "Bearer ".
    if (header.rfind(prefix, 0) == 0 && sameKey(header.substr(prefix.size()), settings_.apiKey)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    send(res, ApiFailure(401,
                         header.empty() ? "You didn't provide an API key. Send it as "
                                          "'Authorization: Bearer KEY'."
                                        : "Incorrect API key provided.",
                         "invalid_request_error", std::nullopt, std::string("invalid_api_key")));
    // The body is left unread, so this connection cannot carry another request.
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  }

  void health(Response& res) const {
    orvane::JSONWriter writer;
    writer.beginObject().field("status", models_.ready() ? "ready" : "loading");
    writer.key("models").beginArray();
    for (const auto& name : models_.names()) writer.value(name);
    writer.endArray().endObject();
    // 503 while models load, so health checks can wait for readiness.
    res.status = models_.ready() ? 200 : 503;
    res.set_content(writer.take(), jsonType);
  }

  void speech(const Request& req, Response& res, const httplib::ContentReader& reader,
              DecodingTask task) {
    try {
      if (!req.is_multipart_form_data()) {
        throw ApiFailure(400, "The request must be a multipart/form-data upload.",
                         "invalid_request_error");
      }
      // Shared, like the channel, because the queued job and the stream provider can outlive this
      // handler call.
      auto request = std::make_shared<const api::SpeechRequest>(
          api::parseSpeechRequest(readForm(reader, limits_), task));
      const auto engine = models_.engine(request->model);
      // Tracked before queuing, so stop() can cancel it even while it still waits for a worker.
      const auto channel = track(std::make_shared<SpeechChannel>());
      const bool queued =
          queue_.tryPush([engine, request, channel] { runSpeechJob(*engine, *request, *channel); });
      // A refused job was dropped without running, so the channel is simply released.
      if (!queued) {
        throw ApiFailure(429, "The server is busy: too many requests are waiting. Retry shortly.",
                         "rate_limit_error", std::nullopt, std::string("queue_full"));
      }
      // Blocks this connection thread until the job reports, which is why configure() reserves a
      // thread for every queued request.
      answer(res, request, channel);
    } catch (const ApiFailure& failure) {
      send(res, failure);
      // A refused upload may be left half read.
      res.set_header("Connection", "close");
    }
  }

  std::shared_ptr<SpeechChannel> track(std::shared_ptr<SpeechChannel> channel) {
    std::lock_guard guard(channelsLock_);
    // Prunes ended channels on each insert; weak pointers keep the list from extending any
    // channel's life.
    std::erase_if(channels_, [](const auto& each) { return each.expired(); });
    channels_.push_back(channel);
    return channel;
  }

  // Waits for the job: a whole answer, or from the decoded audio on a
  // stream of events.
  static void answer(Response& res, const std::shared_ptr<const api::SpeechRequest>& request,
                     const std::shared_ptr<SpeechChannel>& channel) {
    // The first update is awaited before any status is chosen, so a failure reported first is
    // still answered as a plain error with its own status.
    SpeechUpdate update = channel->next();
    if (update.kind == SpeechUpdate::Kind::failed) throw *update.failure;
    if (request->stream) {
      stream(res, request, channel);
      return;
    }
    while (!update.final()) update = channel->next();
    if (update.kind == SpeechUpdate::Kind::failed) throw *update.failure;
    const auto shaped = api::shapeResponse(*request, *update.result, update.seconds);
    res.set_content(shaped.body, shaped.contentType);
  }

  static void stream(Response& res, const std::shared_ptr<const api::SpeechRequest>& request,
                     const std::shared_ptr<SpeechChannel>& channel) {
    res.set_header("Cache-Control", "no-cache");
    // Keeps caches and buffering proxies from holding events back.
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [request, channel](size_t, httplib::DataSink& sink) {
          // httplib calls this repeatedly; each call waits at most a second for news.
          const auto update = channel->next(streamHeartbeat);
          std::string event;
          if (!update) {
            // An event-stream comment line that clients ignore; its write still fails once the
            // client is gone.
            event = ": keep-alive\n\n";
          } else if (update->kind == SpeechUpdate::Kind::segments) {
            event = api::textDeltaEvent(*request, update->segments);
          } else if (update->kind == SpeechUpdate::Kind::finished) {
            event = api::textDoneEvent(*request, *update->result, update->seconds);
          } else if (update->kind == SpeechUpdate::Kind::failed) {
            event = api::errorEvent(*update->failure);
          }
          // A failed write returns false, which aborts the response.
          if (!event.empty() && !sink.write(event.data(), event.size())) return false;
          // After a finished or failed event the chunked body is closed.
          if (update && update->final()) sink.done();
          return true;
        },
        // A client that leaves early stops its transcription.
        [channel](bool complete) {
          // complete is false when the response ended before done().
          if (!complete) channel->cancel();
        });
  }

  const ServeSettings& settings_;
  ServedModels& models_;
  RequestQueue& queue_;
  const long created_;
  api::FormLimits limits_;
  std::mutex channelsLock_;
  std::vector<std::weak_ptr<SpeechChannel>> channels_;
  // Declared last, so it is destroyed first, before the members its handlers use.
  httplib::Server http_;
};

int defaultWorkers() {
  // At least one worker even when the processor count comes back as zero or less.
  return std::max(1, platform::activeProcessorCount());
}

// Stops the server on SIGINT or SIGTERM, or once `failed` is set. It asks
// again until the server is gone: a stop that comes before the server has
// started listening would be lost otherwise.
class StopWatcher {
 public:
  StopWatcher(ApiServer& server, const std::atomic<bool>& failed) {
    // Cleared so a stop left from an earlier serve in the same process does not end this one at
    // once.
    stopRequested = false;
    std::signal(SIGINT, requestServeStop);
    std::signal(SIGTERM, requestServeStop);
    thread_ = std::jthread([&server, &failed](const std::stop_token& done) {
      while (!done.stop_requested()) {
        // stop() is repeated every 100 ms while a stop is pending, until the watcher is destroyed.
        if (stopRequested || failed) server.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~StopWatcher() {
    thread_.request_stop();
    // Joined before the default handlers return, so a later Ctrl-C ends the process as usual.
    thread_.join();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
  }
  StopWatcher(const StopWatcher&) = delete;
  StopWatcher& operator=(const StopWatcher&) = delete;

  bool signalled() const { return stopRequested; }

 private:
  std::jthread thread_;
};

int bind(httplib::Server& http, const ServeSettings& settings) {
  if (settings.port == 0) {
    // bind_to_any_port returns the chosen port, or a non-positive value on failure.
    const int port = http.bind_to_any_port(settings.host);
    if (port > 0) return port;
  } else if (http.bind_to_port(settings.host, settings.port)) {
    return settings.port;
  }
  throw CommandFailure("cannot listen on " + settings.host + ":" + std::to_string(settings.port) +
                       " (address in use, or not an address of this machine)");
}

}  // namespace

CLI::App* addServeCommand(CLI::App& app, ServeSettings& settings) {
  auto* serve = app.add_subcommand(
      "serve",
      "Serve the OpenAI-style speech-to-text HTTP API (/v1/audio/transcriptions, "
      "/v1/audio/translations, /v1/models, /health) and a dictation page at / until Ctrl-C.");
  serve
      ->add_option("-m,--model", settings.models,
                   "model folder to serve, named by its folder name in requests; repeat for "
                   "several (\"whisper-1\" stands for the first)")
      ->envname("KESTRUNE_MODEL")
      ->type_name("DIR");
  serve->add_option("--host", settings.host, "address to listen on")->capture_default_str();
  // With 0, bind() reports the port the system chose.
  serve->add_option("--port", settings.port, "port to listen on; 0 picks a free one")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  serve
      ->add_option("--api-key", settings.apiKey,
                   "key that requests to /v1/ must send as 'Authorization: Bearer KEY'")
      ->envname("KESTRUNE_API_KEY")
      ->type_name("KEY");
  serve->add_option("--max-upload-mb", settings.maxUploadMb, "largest audio upload, in MiB")
      ->check(CLI::Range(int64_t{1}, int64_t{4096}))
      ->capture_default_str();
  serve
      ->add_option("--max-queue", settings.maxQueue,
                   "requests that may wait for a worker; more are answered 429")
      ->check(CLI::Range(int64_t{0}, int64_t{1024}))
      ->capture_default_str();
  // No default is captured: runServe uses one worker per processor when the setting is not
  // positive.
  serve
      ->add_option("--workers", settings.workers,
                   "requests transcribed at once (default: one per processor)")
      ->check(CLI::Range(int64_t{1}, int64_t{256}));
  serve
      ->add_option("--timeout", settings.timeoutSeconds,
                   "seconds a connection may stall while sending or receiving")
      ->check(CLI::Range(int64_t{1}, int64_t{3600}))
      ->capture_default_str();
  return serve;
}

int runServe(const ServeSettings& settings, std::ostream& out, std::ostream& err) {
  // Only built here; load() runs on the loader thread after the port is bound.
  ServedModels models(settings.models);
  // A client that hangs up mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  const size_t workers =
      static_cast<size_t>(settings.workers > 0 ? settings.workers : defaultWorkers());
  // Built before the server, which holds a reference to it, and so destroyed after it; its
  // destructor runs the jobs still waiting.
  RequestQueue queue(workers, static_cast<size_t>(settings.maxQueue));
  ApiServer server(settings, models, queue);
  // Binding before loading lets the address be printed and /health answer "loading" during a long
  // load.
  const int port = bind(server.http(), settings);
  out << "kestrune: listening on http://" << settings.host << ':' << port << '\n' << std::flush;

  std::exception_ptr loadFailure;
  std::atomic<bool> loadFailed = false;
  // Captures by reference; loadFailure is read only after join(), which orders the read after the
  // write.
  std::jthread loader([&] {
    try {
      models.load();
      std::string names;
      for (const auto& name : models.names()) names += (names.empty() ? "" : ", ") + name;
      out << "kestrune: ready; models " << names << '\n' << std::flush;
    } catch (...) {
      loadFailure = std::current_exception();
      // Set after the exception is stored; the watcher polls this flag and stops the server.
      loadFailed = true;
    }
  });
  {
    const StopWatcher watcher(server, loadFailed);
    // Blocks until stop(); a stop asked for before this call is repeated by the watcher.
    server.http().listen_after_bind();
    // Waits for loading to end even after a stop, so the loader is done before the watcher and
    // server go.
    loader.join();
    if (watcher.signalled()) err << "kestrune: stopped\n" << std::flush;
  }
  // A failed load ends the command with its exception, after the server has stopped.
  if (loadFailure) std::rethrow_exception(loadFailure);
  return 0;
}

}  // namespace kestrune::cli
