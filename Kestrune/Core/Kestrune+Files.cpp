/*
 * Transcribes audio files, either by loading a whole file into memory or by streaming it in
 * chunks. Single-file, multi-file and language-detection calls all feed that work. In full-file
 * mode the decoded samples go to the in-memory transcribe overloads. In incremental mode
 * openFileStream builds a chunked stream, and transcribeFileStream transcribes each chunk, moves
 * its results onto the file's timeline and sorts them by seek time. The batch entry point returns
 * one outcome per input path, holding either results or the exception that path raised. Loading
 * and streaming times are written into currentTimings_, and state changes go to the optional state
 * callback.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "Kestrune/Core/Audio/AudioProcessor+IncrementalLoading.hpp"
#include "Kestrune/Core/Audio/AudioProcessor.hpp"
#include "Kestrune/Core/Audio/EnergyVAD.hpp"
#include "Kestrune/Core/Batching.hpp"
#include "Kestrune/Core/Constants.hpp"
#include "Kestrune/Core/EngineModels.hpp"
#include "Kestrune/Core/Kestrune.hpp"
#include "Kestrune/Core/Text/TokenSampler.hpp"
#include "Kestrune/Core/Text/WhisperTokenizer.hpp"
#include "Kestrune/Utilities/WhisperError.hpp"
#include "OrvaneCore/Logging.hpp"

namespace kestrune {

using orvane::Logging;

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so changes to the system clock do not affect the elapsed time.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Results from a chunk are timed from the chunk's first sample. This moves every segment and word
// onto the file's timeline: `seek` is shifted in samples, and start and end are shifted in
// seconds. With a sample rate of 16000, an offset of 480000 samples adds 30 s to each time.
void shiftResult(TranscriptionResult& result, int64_t offset) {
  const float seconds = static_cast<float>(offset) / static_cast<float>(Kestrune::sampleRate);
  result.modifySegments([&](std::vector<TranscriptionSegment>& segments) {
    for (auto& segment : segments) {
      segment.seek += offset;
      segment.start += seconds;
      segment.end += seconds;
      if (!segment.words) continue;
      for (auto& word : *segment.words) {
        word.start += seconds;
        word.end += seconds;
      }
    }
  });
  // A result with no seek time counts as 0, so it ends up with exactly the chunk's start in
  // seconds.
  result.setSeekTime(result.seekTime().value_or(0.0f) + seconds);
}

}  // namespace

// With no callback registered, state changes are dropped.
void Kestrune::tellTranscriptionState(TranscriptionState state) const {
  if (transcriptionStateCallback_) transcriptionStateCallback_(state);
}

TranscriptionResults Kestrune::transcribe(const std::string& audioPath,
                                          const std::optional<AudioInputOptions>& audioInputOptions,
                                          const std::optional<DecodingOptions>& decodeOptions,
                                          const TranscriptionCallback& callback) {
  // Before the file is read: unusable settings are the caller's error.
  if (decodeOptions) decodeOptions->validate();
  // Per-call input options replace the engine's stored defaults as a whole object, not field by
  // field.
  const AudioInputOptions inputOptions = audioInputOptions.value_or(audioInputOptions_);
  const auto& mode = inputOptions.audioLoadingMode;
  if (mode.kind() == AudioLoadingMode::Kind::fullFile) {
    tellTranscriptionState(TranscriptionState::convertingAudio);
    const auto start = Clock::now();
    const auto samples = AudioProcessor::loadAudioAsFloatArray(audioPath, inputOptions.channelMode);
    const double elapsed = secondsSince(start);
    currentTimings_.modify([&](TranscriptionTimings& timings) { timings.audioLoading = elapsed; });
    Logging::debug("Audio loading and convert time: " + orvane::textForm(elapsed));
    Logging::logCurrentMemoryUsage("Audio Loading and Convert");
    tellTranscriptionState(TranscriptionState::transcribing);
    try {
      // The null segment callback makes the in-memory overload fall back to the engine's own
      // segmentDiscoveryCallback_.
      auto results = transcribe(samples, decodeOptions, callback, nullptr);
      tellTranscriptionState(TranscriptionState::finished);
      return results;
    } catch (...) {
      tellTranscriptionState(TranscriptionState::finished);
      throw;
    }
  }

  // Here loading and transcribing overlap, so audioLoading records their combined time, whether
  // the call succeeds or fails.
  const auto start = Clock::now();
  const auto recordTime = [&] {
    const double elapsed = secondsSince(start);
    currentTimings_.modify([&](TranscriptionTimings& timings) { timings.audioLoading = elapsed; });
    Logging::debug("Audio streaming and transcription time: " + orvane::textForm(elapsed));
    Logging::logCurrentMemoryUsage("Audio Streaming");
  };
  try {
    auto stream = openFileStream(audioPath, inputOptions);
    // Passing true makes transcribeFileStream report the transcribing and finished states itself.
    auto results = transcribeFileStream(stream, decodeOptions, callback, true);
    recordTime();
    return results;
  } catch (...) {
    recordTime();
    throw;
  }
}

// Chunk duration and the bound on buffered chunks come from the loading mode. The model window
// length and the chunking detector also go to the loader. That detector is the configured one, or
// a fresh default energy detector.
IncrementalFileStream Kestrune::openFileStream(const std::string& audioPath,
                                               const AudioInputOptions& inputOptions) const {
  const auto& mode = inputOptions.audioLoadingMode;
  return AudioProcessor::loadFileIncrementally(
      audioPath, inputOptions.channelMode, mode.chunkDurationSeconds(), mode.maxBufferedChunks(),
      windowSamples(), detectorForChunking());
}

TranscriptionResults Kestrune::transcribeFileStream(
    IncrementalFileStream& stream, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionCallback& callback, bool withStateCallbacks) {
  if (decodeOptions && !decodeOptions->clipTimestamps.empty()) {
    throw WhisperError::transcriptionFailed(
        "clipTimestamps is not supported with AudioLoadingMode.incremental. Use .fullFile, or "
        "transcribe the desired range as a separate call.");
  }
  if (withStateCallbacks) tellTranscriptionState(TranscriptionState::transcribing);
  TranscriptionResults all;
  try {
    // Chunks are pulled until next() returns empty. Passing the chunk offset shifts only the
    // segment callbacks; the returned results are still chunk-relative, which is why shiftResult
    // is applied below.
    while (auto chunk = stream.next()) {
      const int64_t offset = chunk->audioChunk.seekOffsetIndex;
      auto results =
          transcribe(chunk->audioChunk.audioSamples, offset, decodeOptions, callback, nullptr);
      for (const auto& result : results) {
        shiftResult(*result, offset);
        all.push_back(result);
      }
      // The signal is sent only after the chunk's results have been stored. A chunk whose
      // transcription throws never signals.
      if (chunk->completionSignal) chunk->completionSignal();
    }
  } catch (...) {
    if (withStateCallbacks) tellTranscriptionState(TranscriptionState::finished);
    throw;
  }
  // Chunks may finish out of order, so results are sorted by seek time. stable_sort keeps arrival
  // order for equal times, and a missing seek time sorts as 0.
  std::stable_sort(all.begin(), all.end(), [](const auto& left, const auto& right) {
    return left->seekTime().value_or(0.0f) < right->seekTime().value_or(0.0f);
  });
  if (withStateCallbacks) tellTranscriptionState(TranscriptionState::finished);
  return all;
}

// Returns exactly one outcome per path, in path order. Only a WhisperError from validation is
// turned into outcomes; any other exception from validate() propagates.
std::vector<TranscriptionOutcome> Kestrune::transcribeWithResults(
    const std::vector<std::string>& audioPaths,
    const std::optional<AudioInputOptions>& audioInputOptions,
    const std::optional<DecodingOptions>& decodeOptions, const TranscriptionCallback& callback) {
  if (decodeOptions) {
    // Every file would fail alike; none is read.
    try {
      decodeOptions->validate();
    } catch (const WhisperError&) {
      // Each element holds the same exception_ptr.
      return std::vector<TranscriptionOutcome>(audioPaths.size(), std::current_exception());
    }
  }
  const AudioInputOptions inputOptions = audioInputOptions.value_or(audioInputOptions_);
  if (inputOptions.audioLoadingMode.kind() == AudioLoadingMode::Kind::fullFile) {
    tellTranscriptionState(TranscriptionState::convertingAudio);
    const auto start = Clock::now();
    auto loaded = audioProcessor_->loadAudio(audioPaths, inputOptions.channelMode);
    const double elapsed = secondsSince(start);
    currentTimings_.modify([&](TranscriptionTimings& timings) { timings.audioLoading = elapsed; });
    Logging::debug("Total Audio Loading and Converting Time: " + orvane::textForm(elapsed));
    tellTranscriptionState(TranscriptionState::transcribing);

    // Only arrays that loaded are transcribed. The loop below interleaves the outcomes back by
    // position. For example, if b fails to load among paths [a, b, c], then arrays = [a, c],
    // transcribed = [ra, rc] and outcomes = [ra, load error of b, rc].
    std::vector<std::vector<float>> arrays;
    for (auto& outcome : loaded) {
      if (auto* samples = std::get_if<std::vector<float>>(&outcome)) {
        arrays.push_back(std::move(*samples));
      }
    }
    auto transcribed = transcribeWithResults(arrays, decodeOptions, callback);
    std::vector<TranscriptionOutcome> outcomes;
    size_t next = 0;
    for (const auto& outcome : loaded) {
      if (const auto* error = std::get_if<std::exception_ptr>(&outcome)) {
        outcomes.emplace_back(*error);
      } else {
        // If fewer transcription outcomes come back than arrays were sent, the remaining loaded
        // paths get an empty result list, so outcomes still line up with paths.
        outcomes.push_back(next < transcribed.size()
                               ? std::move(transcribed[next])
                               : TranscriptionOutcome(TranscriptionResults{}));
        ++next;
      }
    }
    tellTranscriptionState(TranscriptionState::finished);
    return outcomes;
  }

  tellTranscriptionState(TranscriptionState::transcribing);
  const auto start = Clock::now();
  const int64_t workers = decodeOptions ? decodeOptions->concurrentWorkerCount : 0;
  const size_t total = audioPaths.size();
  // A concurrentWorkerCount of zero or below, or no options at all, gives a batch size equal to
  // the number of paths.
  const size_t batchSize = workers > 0 ? static_cast<size_t>(workers) : total;
  // weak_from_this is empty unless the engine is owned by a shared_ptr. In that case every path
  // reports the "deallocated" failure. Workers that run after the engine is destroyed report the
  // same failure.
  const std::weak_ptr<Kestrune> weakEngine = weak_from_this();
  auto transcribePath = [&, weakEngine](size_t index) -> TranscriptionOutcome {
    const auto engine = weakEngine.lock();
    if (!engine) {
      return std::make_exception_ptr(
          WhisperError::transcriptionFailed("Kestrune instance was deallocated"));
    }
    try {
      auto stream = engine->openFileStream(audioPaths[index], inputOptions);
      // Passing false keeps per-file state callbacks quiet; this method reports once for the whole
      // batch.
      return engine->transcribeFileStream(stream, decodeOptions, callback, false);
    } catch (...) {
      // Any exception becomes this path's outcome, so one bad file does not stop the others.
      return std::current_exception();
    }
  };
  auto outcomes = runInBatches<TranscriptionOutcome>(total, batchSize, transcribePath);
  const double elapsed = secondsSince(start);
  // Streamed batches store their time as audioProcessing, whereas the single-file streaming path
  // stores it as audioLoading.
  currentTimings_.modify([&](TranscriptionTimings& timings) { timings.audioProcessing = elapsed; });
  Logging::debug("Total Audio Streaming and Transcription Time: " + orvane::textForm(elapsed));
  if (total > 0) tellTranscriptionState(TranscriptionState::finished);
  return outcomes;
}

// Keeps positions but drops each error: a failed path becomes nullopt.
std::vector<std::optional<TranscriptionResults>> Kestrune::transcribe(
    const std::vector<std::string>& audioPaths,
    const std::optional<AudioInputOptions>& audioInputOptions,
    const std::optional<DecodingOptions>& decodeOptions, const TranscriptionCallback& callback) {
  std::vector<std::optional<TranscriptionResults>> results;
  for (auto& outcome :
       transcribeWithResults(audioPaths, audioInputOptions, decodeOptions, callback)) {
    if (auto* success = std::get_if<TranscriptionResults>(&outcome)) {
      results.emplace_back(std::move(*success));
    } else {
      results.emplace_back(std::nullopt);
    }
  }
  return results;
}

LanguageDetection Kestrune::detectLanguage(const std::string& audioPath) {
  std::error_code ignored;
  // With the error_code overload, a failure to query the path counts as "does not exist" instead
  // of throwing.
  if (!std::filesystem::exists(audioPath, ignored)) {
    throw WhisperError::loadAudioFailed("Resource path does not exist " + audioPath);
  }
  // Only the first 30 seconds are read: detection looks at one window.
  auto buffer = audioProcessor_->loadAudio(audioPath, ChannelMode::sumChannels(), 0.0, 30.0);
  return detectLangauge(AudioProcessor::convertBufferToArray(buffer, 1024));
}

// Loads models on first use under loadingLock_, then requires a multilingual model and a
// tokenizer. The audio is padded or trimmed to one window, turned into mel features and encoded.
// One greedy step at temperature 0 from the start-of-transcript token then picks the language. An
// empty stage output throws transcriptionFailed unchanged. Any std::exception from the decoding
// step becomes a generic decodingFailed.
LanguageDetection Kestrune::detectLangauge(const std::vector<float>& audioArray) {
  {
    std::lock_guard guard(loadingLock_);
    if (modelState() != ModelState::loaded) loadModels(false);
  }
  if (!textDecoder_->isModelMultilingual()) {
    throw WhisperError::decodingFailed("Language detection not supported for this model");
  }
  if (!tokenizer_) throw WhisperError::tokenizerUnavailable();
  DecodingOptions options;
  // Only verbosity follows the global logging state; every other option keeps its default.
  options.verbose = Logging::isLoggingEnabled();

  const int64_t window = windowSamples();
  const auto padded = audioProcessor_->padOrTrim(audioArray, 0, window);
  if (!padded) throw WhisperError::transcriptionFailed("Audio samples are nil");
  const auto mel = extractFeatures(*featureExtractor_, *padded);
  if (!mel) throw WhisperError::transcriptionFailed("Mel output is nil");
  const auto encoded = encodeFeatures(*audioEncoder_, *mel);
  if (!encoded) throw WhisperError::transcriptionFailed("Encoder output is nil");

  try {
    const auto& special = tokenizer_->specialTokens();
    auto inputs = textDecoder_->prepareDecoderInputs({special.startOfTranscriptToken});
    GreedyTokenSampler sampler(static_cast<platform::ml::Float16>(0.0f), special.endToken, options);
    const auto result = textDecoder_->detectLanguage(*encoded, *inputs, sampler, options,
                                                     static_cast<platform::ml::Float16>(0.0f));
    return {result.language, result.languageProbs};
  } catch (const std::exception&) {
    throw WhisperError::decodingFailed("Language detection failed");
  }
}

}  // namespace kestrune
