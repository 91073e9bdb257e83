#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "OrvaneCore/TaskCancellation.hpp"
#include "tools/kestrune/OpenAIApi.hpp"

namespace kestrune::cli {

class ToolEngine;

// What one request's transcription tells the connection waiting for it, in
// order: `started` once the audio is decoded, `segments` per decoded window
// (only for streamed answers), then `finished` or `failed`.
struct SpeechUpdate {
  enum class Kind { started, segments, finished, failed };
  SpeechUpdate(Kind kind, double seconds) : kind(kind), seconds(seconds) {}

  Kind kind = Kind::started;
  double seconds = 0;  // the audio's duration, from `started` on
  std::vector<TranscriptionSegment> segments;
  std::shared_ptr<TranscriptionResult> result;
  std::optional<api::ApiFailure> failure;

  bool final() const { return kind == Kind::finished || kind == Kind::failed; }

  static SpeechUpdate started(double seconds);
  static SpeechUpdate found(std::vector<TranscriptionSegment> segments, double seconds);
  static SpeechUpdate finished(std::shared_ptr<TranscriptionResult> result, double seconds);
  static SpeechUpdate failed(api::ApiFailure failure);
};

// The hand-over between the worker that transcribes and the connection that
// answers. The connection cancels it when its client has gone, and the
// transcription stops at its next check.
class SpeechChannel {
 public:
  void push(SpeechUpdate update);
  // The next update, or none when `timeout` passes first.
  std::optional<SpeechUpdate> next(std::chrono::milliseconds timeout);
  // Waits as long as it takes.
  SpeechUpdate next();

  void cancel() const { cancellation_.cancel(); }
  const orvane::CancellationToken& cancellation() const { return cancellation_; }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<SpeechUpdate> updates_;
  orvane::CancellationToken cancellation_;
};

// Decodes the uploaded audio, transcribes it on `engine` and reports through
// `channel`; never throws. Undecodable audio fails with 400, an engine
// fault with 500.
void runSpeechJob(ToolEngine& engine, const api::SpeechRequest& request, SpeechChannel& channel);

}  // namespace kestrune::cli
