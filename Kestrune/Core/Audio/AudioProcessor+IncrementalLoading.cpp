/*
 * Streams a file's audio as voice-activity chunks from a background thread while the caller
 * consumes them. The producer reads fixed-length segments into a pending buffer, lets the chunker
 * cut it, hands out only chunks that more audio cannot change, and queues them in the shared
 * State, where next() takes them in order. The load controller counts chunks handed out but not
 * yet signalled as consumed and blocks the producer at the limit; each chunk's completion callback
 * frees its slot. Cancelling or destroying the stream releases a blocked producer and ends the
 * stream; a failure ends it after the queued chunks.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>

#include "Kestrune/Core/Audio/AudioChunker.hpp"
#include "Kestrune/Core/Audio/AudioProcessor+IncrementalLoading.hpp"
#include "Kestrune/Utilities/WhisperError.hpp"
#include "OrvaneCore/Logging.hpp"
#include "OrvaneCore/TypedError.hpp"

namespace kestrune {

IncrementalLoadController::IncrementalLoadController(int maxBufferedChunks)
    : maxBufferedChunks_(maxBufferedChunks) {}

// A producer blocked at the limit queues its own Waiter, and signalChunkConsumed wakes the oldest
// first. The Waiter is shared so its flag outlives its removal from the queue. A producer released
// by termination returns without taking a slot.
void IncrementalLoadController::requestChunkSlot() {
  std::unique_lock lock(mutex_);
  if (isTerminated_) return;
  if (activeChunks_ >= maxBufferedChunks_) {
    const auto waiter = std::make_shared<Waiter>();
    waitingProducers_.push_back(waiter);
    resumed_.wait(lock, [&] { return waiter->resumed; });
    if (isTerminated_) return;
  }
  // A producer woken by a consumed chunk takes the slot that chunk gave up, so the count returns
  // to the limit.
  activeChunks_ += 1;
}

void IncrementalLoadController::signalChunkConsumed() {
  std::lock_guard lock(mutex_);
  // Signals with nothing counted are ignored, so the count never goes negative.
  if (activeChunks_ <= 0) return;
  const int previous = activeChunks_;
  activeChunks_ -= 1;
  // With a limit of 2 and 2 active, a consumed chunk drops the count to 1 and hands the freed slot
  // to the front waiter.
  if (!waitingProducers_.empty() && previous <= maxBufferedChunks_) {
    waitingProducers_.front()->resumed = true;
    waitingProducers_.pop_front();
    // Every waiter wakes, but only the one whose flag was set leaves its wait.
    resumed_.notify_all();
  }
}

void IncrementalLoadController::resumeWaitingProducers() {
  std::lock_guard lock(mutex_);
  // Set before the flags, so a released producer sees termination and returns without counting a
  // slot; later requests also return at once.
  isTerminated_ = true;
  for (const auto& waiter : waitingProducers_) waiter->resumed = true;
  waitingProducers_.clear();
  resumed_.notify_all();
}

int IncrementalLoadController::activeChunks() const {
  std::lock_guard lock(mutex_);
  return activeChunks_;
}

size_t IncrementalLoadController::waitingProducerCount() const {
  std::lock_guard lock(mutex_);
  return waitingProducers_.size();
}

bool IncrementalLoadController::isTerminated() const {
  std::lock_guard lock(mutex_);
  return isTerminated_;
}

struct IncrementalFileStream::State {
  explicit State(int maxBufferedChunks)
      : controller(std::make_shared<IncrementalLoadController>(maxBufferedChunks)) {}

  const std::shared_ptr<IncrementalLoadController> controller;
  // Read by the producer without the mutex at each cancellation check.
  std::atomic<bool> cancelled{false};
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<IncrementalFileChunk> chunks;
  bool finished = false;
  std::exception_ptr error;
  // Set without a notification; the producer writes it while reading, before its final finish().
  std::optional<Interruption> interruption;

  void yield(IncrementalFileChunk chunk) {
    std::lock_guard lock(mutex);
    chunks.push_back(std::move(chunk));
    changed.notify_all();
  }
  void interrupt(Interruption at) {
    std::lock_guard lock(mutex);
    interruption = std::move(at);
  }
  void finish(std::exception_ptr failure = nullptr) {
    std::lock_guard lock(mutex);
    finished = true;
    // The error is kept until next() has handed out every queued chunk.
    error = std::move(failure);
    changed.notify_all();
  }
};

IncrementalFileStream::IncrementalFileStream(std::shared_ptr<State> state, std::thread producer)
    : state_(std::move(state)), producer_(std::move(producer)) {}

IncrementalFileStream::~IncrementalFileStream() {
  // A moved-from stream has no state and owns no thread.
  if (!state_) return;
  cancel();
  // cancel() first releases the producer from any slot wait, so this join can complete.
  if (producer_.joinable()) producer_.join();
}

std::optional<IncrementalFileChunk> IncrementalFileStream::next() {
  std::unique_lock lock(state_->mutex);
  // Queued chunks are still handed out after cancel() or a failure; only an empty queue reports
  // the end.
  state_->changed.wait(lock, [&] { return !state_->chunks.empty() || state_->finished; });
  if (!state_->chunks.empty()) {
    IncrementalFileChunk chunk = std::move(state_->chunks.front());
    state_->chunks.pop_front();
    return chunk;
  }
  // exchange clears the error, so it is thrown once and later calls return no chunk.
  if (state_->error) std::rethrow_exception(std::exchange(state_->error, nullptr));
  return std::nullopt;
}

void IncrementalFileStream::cancel() {
  // Set before the controller is terminated: a producer released from its slot wait sees the flag
  // at its next check and stops instead of queuing another chunk.
  state_->cancelled = true;
  state_->controller->resumeWaitingProducers();
  std::lock_guard lock(state_->mutex);
  // Marks the end at once, so a waiting next() returns without waiting for the producer to exit.
  state_->finished = true;
  state_->changed.notify_all();
}

size_t IncrementalFileStream::pendingChunkCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->chunks.size();
}

const IncrementalLoadController& IncrementalFileStream::controller() const {
  return *state_->controller;
}

std::optional<IncrementalFileStream::Interruption> IncrementalFileStream::interruption() const {
  std::lock_guard lock(state_->mutex);
  return state_->interruption;
}

namespace {

// Thrown by the producer's cancellation checks to unwind run(); the thread swallows it without
// publishing an error.
struct Cancelled {};

// Reads a file segment by segment into a pending array and hands out the
// chunks the chunker cuts from it, keeping back those that more audio could
// still change.
class IncrementalProducer {
 public:
  IncrementalProducer(IncrementalFileStream::State& state, ChannelMode channelMode,
                      double chunkDurationSeconds, int64_t maxChunkLength,
                      std::shared_ptr<const VoiceActivityDetector> vad)
      : state_(state),
        channelMode_(std::move(channelMode)),
        chunkDurationSeconds_(chunkDurationSeconds),
        maxChunkLength_(maxChunkLength),
        chunker_(16000, std::move(vad)) {}

  void run(const std::string& path) {
    platform::audio::AudioFile file = AudioProcessor::openAudioFile(path);
    duration_ = static_cast<double>(file.length()) / file.processingFormat().sampleRate;
    // Fills pending_ past one maximum chunk, or with the whole file when it is shorter.
    readMore(file, false);
    while (!pending_.empty()) {
      checkCancellation();
      const std::vector<AudioChunk> chunks =
          chunker_.chunkAll(pending_, maxChunkLength_, std::nullopt);
      const size_t ready = fileEnded_ ? chunks.size() : settledChunkCount(chunks);
      if (ready == 0) {
        // At the end nothing more can arrive: what the chunker leaves out
        // is a tail shorter than its padding, which no chunk takes.
        if (fileEnded_) break;
        readMore(file, true);
        continue;
      }
      for (size_t index = 0; index < ready; ++index) emit(chunks[index]);
      if (fileEnded_) break;
      const AudioChunk& last = chunks[ready - 1];
      // Samples up to the end of the last emitted chunk are dropped: if it starts at 0 and holds
      // 480000 samples, 480000 go, and globalOffset_ grows by as much so later offsets stay
      // counted from the file's start.
      const auto consumed = static_cast<int64_t>(last.seekOffsetIndex +
                                                 static_cast<int64_t>(last.audioSamples.size()));
      pending_.erase(pending_.begin(), pending_.begin() + consumed);
      globalOffset_ += consumed;
      readMore(file, true);
    }
  }

 private:
  // The leading chunks that were cut at a silence. A chunk whose longest
  // extent reaches the end of the pending audio was cut there only because
  // the reading stopped; more audio may move its cut.
  size_t settledChunkCount(const std::vector<AudioChunk>& chunks) const {
    const auto available = static_cast<int64_t>(pending_.size());
    size_t count = 0;
    // A chunk is settled when even its longest extent ends before the pending audio does: with a
    // maximum of 480000 and 700000 pending, a chunk at 0 counts and one at 480000 does not.
    // Counting stops at the first unsettled chunk.
    while (count < chunks.size() && chunks[count].seekOffsetIndex + maxChunkLength_ < available) {
      ++count;
    }
    return count;
  }

  // Appends segments until the pending audio exceeds one chunk or the file
  // ends; `atLeastOne` reads one segment even when it already does.
  void readMore(platform::audio::AudioFile& file, bool atLeastOne) {
    bool mustRead = atLeastOne;
    while (!fileEnded_ && (mustRead || static_cast<int64_t>(pending_.size()) <= maxChunkLength_)) {
      checkCancellation();
      // Segments are chunkDurationSeconds long; the last is cut at the file's duration.
      const double end = std::min(nextStart_ + chunkDurationSeconds_, duration_);
      if (nextStart_ < end) {
        // The segments share one sample grid anchored at the file's start.
        const double rate = file.processingFormat().sampleRate;
        // Both ends are truncated from absolute times, and each start equals the previous end, so
        // segments meet without gap or overlap: at 44100 Hz and 30 s, [0, 1323000) then [1323000,
        // 2646000).
        const auto startFrame = static_cast<int64_t>(std::trunc(nextStart_ * rate));
        const auto endFrame = std::min(file.length(), static_cast<int64_t>(std::trunc(end * rate)));
        AudioProcessor::appendSegment(file, channelMode_, 0, startFrame, endFrame, pending_);
      }
      nextStart_ = end;
      const bool stopped = stoppedEarly(file);
      // An empty file ends at once: its duration is 0, nothing is appended and run()'s loop never
      // starts.
      fileEnded_ = stopped || nextStart_ >= duration_;
      mustRead = false;
    }
  }

  // True once decoding has stopped at a fault: the file ends there, and the
  // stream says where and why.
  bool stoppedEarly(const platform::audio::AudioFile& file) {
    const auto& interruption = file.interruption();
    if (!interruption) return false;
    const double rate = file.processingFormat().sampleRate;
    // Frame positions become seconds at the decoding format's rate.
    state_.interrupt({static_cast<double>(interruption->frame) / rate,
                      static_cast<double>(interruption->expectedLength) / rate,
                      interruption->reason});
    return true;
  }

  void emit(const AudioChunk& chunk) {
    checkCancellation();
    // May block while the limit of unconsumed chunks is reached; cancel() also ends the wait,
    // which is why the check that follows must come before queuing.
    state_.controller->requestChunkSlot();
    checkCancellation();
    // The callback holds the controller's own shared pointer, not the State, so it still works
    // after the stream is gone.
    const auto controller = state_.controller;
    // Shared by every copy of the callback, so the slot is released at most once per chunk however
    // often the callback runs.
    auto signalled = std::make_shared<std::atomic<bool>>(false);
    state_.yield(
        IncrementalFileChunk{AudioChunk{chunk.seekOffsetIndex + globalOffset_, chunk.audioSamples},
                             [controller, signalled] {
                               if (!signalled->exchange(true)) controller->signalChunkConsumed();
                             }});
  }

  void checkCancellation() const {
    if (state_.cancelled) throw Cancelled{};
  }

  IncrementalFileStream::State& state_;
  const ChannelMode channelMode_;
  const double chunkDurationSeconds_;
  const int64_t maxChunkLength_;
  VADAudioChunker chunker_;
  std::vector<float> pending_;
  int64_t globalOffset_ = 0;
  double duration_ = 0;
  double nextStart_ = 0;
  bool fileEnded_ = false;
};

}  // namespace

IncrementalFileStream AudioProcessor::loadFileIncrementally(
    const std::string& fromPath, const ChannelMode& channelMode, double chunkDurationSeconds,
    int maxBufferedChunks, int64_t maxChunkLength,
    std::shared_ptr<const VoiceActivityDetector> vad) {
  // Written as a negation so that NaN is rejected too.
  if (!(std::isfinite(chunkDurationSeconds) && chunkDurationSeconds > 0)) {
    throw WhisperError::loadAudioFailed("Incremental chunk duration must be greater than 0");
  }
  if (maxBufferedChunks < 1) {
    throw WhisperError::loadAudioFailed("Incremental chunk buffer size must be greater than 0");
  }
  std::error_code error;
  // Filesystem errors are reported through `error` rather than thrown, and count as a missing
  // file.
  if (!std::filesystem::exists(fromPath, error)) {
    throw WhisperError::loadAudioFailed("Audio file not found at path: " + fromPath);
  }
  auto state = std::make_shared<IncrementalFileStream::State>(maxBufferedChunks);
  // The thread shares ownership of the State, so it stays valid whichever side ends first.
  std::thread producer([state, fromPath, channelMode, chunkDurationSeconds, maxChunkLength,
                        vad = std::move(vad)]() mutable {
    // The error is published only after its catch block is left, so that
    // the consumer holds the last reference to it.
    std::exception_ptr failure;
    try {
      IncrementalProducer(*state, channelMode, chunkDurationSeconds, maxChunkLength, std::move(vad))
          .run(fromPath);
    } catch (const Cancelled&) {
    } catch (...) {
      failure = std::current_exception();
    }
    // A failure after cancellation is dropped, and the stream ends as if complete.
    if (failure && !state->cancelled) {
      orvane::Logging::error("Error loading audio file incrementally: " +
                             orvane::errorText(failure));
      return state->finish(std::move(failure));
    }
    failure = nullptr;
    // Every path ends with finish(), so a next() waiting on the stream always returns.
    state->finish();
  });
  return IncrementalFileStream(std::move(state), std::move(producer));
}

}  // namespace kestrune
