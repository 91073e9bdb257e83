/*
 * Runs one speech request on a worker and reports progress to the connection through a
 * SpeechChannel. The upload is written to a temporary file for the decoder, decoded into samples,
 * and transcribed on the engine with the request's options. The channel gets "started", optional
 * segment updates, then "finished" or "failed". runSpeechJob catches every exception into a
 * "failed" update, so the reader waiting on next() ends with a final update.
 */
#include "tools/kestrune/SpeechJob.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "Kestrune/Core/Audio/AudioProcessor.hpp"
#include "Kestrune/Core/Text/WhisperTokenizer.hpp"
#include "Kestrune/Utilities/TranscriptionUtilities.hpp"
#include "tools/kestrune/CommandFailure.hpp"
#include "tools/kestrune/EngineSetup.hpp"
#include "tools/kestrune/FileDescriptor.hpp"

namespace kestrune::cli {

namespace {

namespace fs = std::filesystem;
using api::ApiFailure;

// The upload as a private file for the audio decoder, which reads files;
// removed when the job is done with it.
class UploadFile {
 public:
  UploadFile(const std::string& bytes, const std::string& filename) {
    const std::string suffix = extensionOf(filename);
    path_ = (fs::temp_directory_path() / ("kestrune-upload-XXXXXX" + suffix)).string();
    // mkstemps fills in the six X's and leaves the suffix of that length after them.
    const int descriptor = ::mkstemps(path_.data(), static_cast<int>(suffix.size()));
    if (descriptor < 0) {
      // Cleared so the destructor does not unlink a name this object never created.
      path_.clear();
      throw ApiFailure::serverFault("Cannot store the upload: " + std::string(strerror(errno)));
    }
    FileDescriptor file(descriptor);
    if (!writeAll(file.get(), bytes) || !file.close()) {
      // errno is read before unlink, which could otherwise overwrite it.
      const std::string reason = std::strerror(errno);
      ::unlink(path_.c_str());
      path_.clear();
      throw ApiFailure::serverFault("Cannot store the upload: " + reason);
    }
  }
  ~UploadFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  // The decoder guesses some formats from the name; only a short plain
  // extension is kept, never anything that could reach outside the folder.
  static std::string extensionOf(const std::string& filename) {
    // "talk.mp3" keeps ".mp3", "a.tar.gz" keeps ".gz", and "x./y" or "clip.mp 3" keep nothing.
    const auto dot = filename.rfind('.');
    if (dot == std::string::npos) return "";
    const std::string extension = filename.substr(dot + 1);
    if (extension.empty() || extension.size() > 8) return "";
    for (const unsigned char c : extension) {
      if (!std::isalnum(c)) return "";
    }
    return "." + extension;
  }

  std::string path_;
};

std::vector<float> decodedAudio(const api::SpeechRequest& request) {
  // The file lives until this function returns, so it is removed whether decoding succeeds or
  // throws.
  const UploadFile upload(request.audio, request.filename);
  std::vector<float> samples;
  try {
    samples = AudioProcessor::loadAudioAsFloatArray(upload.path());
  } catch (const std::exception& failure) {
    throw ApiFailure::badField("Audio file could not be decoded or its format is not supported (" +
                                   describe(failure) + ").",
                               "file");
  }
  // A file that decodes to no samples is the client's fault (400), not the engine's.
  if (samples.empty()) throw ApiFailure::badField("The audio file holds no sound.", "file");
  return samples;
}

std::shared_ptr<TranscriptionResult> combined(const TranscriptionResults& results) {
  // One result passes through unchanged, none gives an empty result, and several are merged into
  // one.
  if (results.size() == 1) return results.front();
  if (results.empty()) return TranscriptionResult::make("", {}, "", {});
  return TranscriptionUtilities::mergeTranscriptionResults(results);
}

void transcribe(ToolEngine& engine, const api::SpeechRequest& request, SpeechChannel& channel) {
  const auto samples = decodedAudio(request);
  // Duration in seconds is samples over rate: 48000 samples at a rate of 16000 are 3 seconds.
  const double seconds = static_cast<double>(samples.size()) / AudioProcessor::sampleRate;
  channel.push(SpeechUpdate::started(seconds));

  std::optional<std::vector<int64_t>> promptTokens;
  // The prompt is encoded with a leading space before it reaches the decoding options.
  if (request.prompt) promptTokens = engine.tokenizer()->encode(" " + *request.prompt);
  const auto options = api::decodingOptions(request, std::move(promptTokens));
  SegmentDiscoveryCallback onSegments;
  if (request.stream) {
    // Capturing the channel by reference holds because the engine calls this only before
    // transcribe() returns; unstreamed requests leave the callback empty.
    onSegments = [&channel, seconds](const std::vector<TranscriptionSegment>& found) {
      channel.push(SpeechUpdate::found(found, seconds));
    };
  }
  // For the rest of this call the channel's token is in scope, which is how cancel() from the
  // connection reaches the engine's checks.
  const orvane::CancellationScope scope(channel.cancellation());
  const auto result = combined(engine.transcribe(samples, options, nullptr, onSegments));
  channel.push(SpeechUpdate::finished(result, seconds));
}

}  // namespace

SpeechUpdate SpeechUpdate::started(double seconds) {
  return {Kind::started, seconds};
}

SpeechUpdate SpeechUpdate::found(std::vector<TranscriptionSegment> segments, double seconds) {
  SpeechUpdate update(Kind::segments, seconds);
  update.segments = std::move(segments);
  return update;
}

SpeechUpdate SpeechUpdate::finished(std::shared_ptr<TranscriptionResult> result, double seconds) {
  SpeechUpdate update(Kind::finished, seconds);
  update.result = std::move(result);
  return update;
}

SpeechUpdate SpeechUpdate::failed(api::ApiFailure failure) {
  SpeechUpdate update(Kind::failed, 0);
  update.failure = std::move(failure);
  return update;
}

void SpeechChannel::push(SpeechUpdate update) {
  {
    std::lock_guard guard(mutex_);
    updates_.push_back(std::move(update));
  }
  // Waiters are woken after the lock is released, so they can take the update at once.
  arrived_.notify_all();
}

std::optional<SpeechUpdate> SpeechChannel::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wake-ups; none is returned only if the queue is still
  // empty when the timeout ends.
  if (!arrived_.wait_for(lock, timeout, [this] { return !updates_.empty(); })) return std::nullopt;
  SpeechUpdate update = std::move(updates_.front());
  updates_.pop_front();
  return update;
}

SpeechUpdate SpeechChannel::next() {
  std::unique_lock lock(mutex_);
  // Blocks with no limit, so it relies on runSpeechJob always pushing a final update.
  arrived_.wait(lock, [this] { return !updates_.empty(); });
  SpeechUpdate update = std::move(updates_.front());
  updates_.pop_front();
  return update;
}

void runSpeechJob(ToolEngine& engine, const api::SpeechRequest& request, SpeechChannel& channel) {
  try {
    // A client that left while its request waited costs no work.
    if (channel.cancellation().isCancelled()) throw orvane::CancellationError();
    transcribe(engine, request, channel);
  } catch (const ApiFailure& failure) {
    // Failures raised with a status, such as 400 for undecodable audio or 500 for an unstorable
    // upload, reach the client as they are.
    channel.push(SpeechUpdate::failed(failure));
  } catch (const orvane::CancellationError&) {
    // The client has left or the server is stopping; only the latter still
    // reads this.
    channel.push(
        SpeechUpdate::failed(ApiFailure(503, "The request was cancelled: the server is stopping.",
                                        "server_error", std::nullopt, std::string("cancelled"))));
  } catch (const std::exception& failure) {
    channel.push(SpeechUpdate::failed(
        ApiFailure::serverFault("Transcription failed: " + describe(failure))));
  } catch (...) {
    channel.push(SpeechUpdate::failed(ApiFailure::serverFault("Transcription failed.")));
  }
  // The server never reads per-task sample counts; without this the engine's
  // list of them would grow with every request.
  engine.resetSamplesDone();
}

}  // namespace kestrune::cli
