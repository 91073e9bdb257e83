/*
 * Implements the transcribe, detect-language and convert commands. runTranscribe gathers the
 * inputs with their output plan, settles those that need no model, and loads the engine only if
 * some remain. transcribeInputs then takes prepared inputs from a Prefetcher in batches, runBatch
 * runs the engine under a progress display, and finishInput writes each result and records it in
 * the summary and the optional manifest. A Run holds the state every input shares, including the
 * cancellation token that a signal sets; inputs stopped by cancellation are never recorded, so a
 * later run takes them up again.
 */
#include "tools/kestrune/FileCommands.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>

#include "Kestrune/Core/Audio/AudioProcessor+IncrementalLoading.hpp"
#include "Kestrune/Core/Audio/AudioProcessor.hpp"
#include "Kestrune/Core/Text/WhisperTokenizer.hpp"
#include "Kestrune/Utilities/ResultWriter.hpp"
#include "Kestrune/Utilities/TranscriptionUtilities.hpp"
#include "OrvaneCore/TaskCancellation.hpp"
#include "Platform/System/SystemInfo.hpp"
#include "tools/kestrune-convert/WhisperConverter.hpp"
#include "tools/kestrune/AudioLoading.hpp"
#include "tools/kestrune/CommandFailure.hpp"
#include "tools/kestrune/EngineSetup.hpp"
#include "tools/kestrune/InputFiles.hpp"
#include "tools/kestrune/InputList.hpp"
#include "tools/kestrune/InterruptWatch.hpp"
#include "tools/kestrune/LanguageRanking.hpp"
#include "tools/kestrune/OutputLayout.hpp"
#include "tools/kestrune/OutputPlan.hpp"
#include "tools/kestrune/Prefetcher.hpp"
#include "tools/kestrune/ProgressDisplay.hpp"
#include "tools/kestrune/RunManifest.hpp"
#include "tools/kestrune/RunSummary.hpp"
#include "tools/kestrune/ShardSelection.hpp"

namespace kestrune::cli {

namespace fs = std::filesystem;

namespace {

// The status of a run stopped by Ctrl-C, as a shell reports one killed by it.
constexpr int interruptedStatus = 130;

// Only spaces, tabs and newlines are stripped, so "  hi\n" gives "hi"; text made only of them
// gives "".
std::string trimmed(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\n");
  if (begin == std::string::npos) return "";
  const auto end = text.find_last_not_of(" \t\n");
  return text.substr(begin, end - begin + 1);
}

// Keeps the process on its first `count` processors. The engine's thread
// pool has one thread per processor the process may run on, so this bounds
// both the threads and the cores they use.
void limitProcessors(int64_t count) {
  cpu_set_t allowed;
  // A non-positive count, or affinity that cannot be read, leaves the process on every processor
  // it has.
  if (count <= 0 || ::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  cpu_set_t kept;
  CPU_ZERO(&kept);
  int64_t taken = 0;
  // Keeps the lowest-numbered allowed processors: with {0,2,4,6} allowed and a count of 2, it
  // keeps {0,2}.
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &kept);
      ++taken;
    }
  }
  // Narrows the set only when fewer were kept than allowed; a count at or above the allowed number
  // changes nothing.
  if (taken < CPU_COUNT(&allowed)) ::sched_setaffinity(0, sizeof kept, &kept);
}

// At least one worker, even when the processor count comes back as zero.
int64_t defaultWorkers() {
  return std::max(1, platform::activeProcessorCount());
}

// Maps parsed settings onto the engine's decoding options; a workers setting of 0 becomes the
// processor count.
DecodingOptions decodingOptions(const TranscribeSettings& settings,
                                const WhisperTokenizer* tokenizer) {
  DecodingOptions options{
      .task = settings.task == "translate" ? DecodingTask::translate : DecodingTask::transcribe,
      .language = settings.language,
      .temperature = settings.temperature,
      .temperatureIncrementOnFallback = settings.temperatureIncrement,
      .temperatureFallbackCount = settings.fallbackCount,
      .sampleLength = settings.maxTokens,
      .usePrefillPrompt = true,
      // Without a language the model is asked which one it hears.
      .detectLanguage = !settings.language.has_value(),
      .skipSpecialTokens = true,
      .wordTimestamps = settings.wordTimestamps,
      .compressionRatioThreshold = settings.compressionRatioThreshold,
      .logProbThreshold = settings.logProbThreshold,
      .firstTokenLogProbThreshold = settings.firstTokenLogProbThreshold,
      .noSpeechThreshold = settings.noSpeechThreshold,
      .concurrentWorkerCount = settings.workers > 0 ? settings.workers : defaultWorkers(),
      .chunkingStrategy = settings.vad ? ChunkingStrategy::vad : ChunkingStrategy::none,
      .seed = settings.seed,
  };
  // No prompt tokens are set without a prompt or a tokenizer; the prompt is trimmed and given one
  // leading space, so "  Hello " is encoded as " Hello".
  if (settings.prompt && tokenizer) {
    // The prompt is text the model takes as said just before the audio;
    // control tokens have no place in it.
    std::vector<int64_t> tokens;
    const int64_t textEnd = tokenizer->specialTokens().specialTokenBegin;
    for (const int64_t token : tokenizer->encode(" " + trimmed(*settings.prompt))) {
      // Ids at or above the first special token are dropped, leaving only text tokens.
      if (token < textEnd) tokens.push_back(token);
    }
    options.promptTokens = std::move(tokens);
  }
  return options;
}

// Incremental loading streams the file in chunks of chunkSeconds with the default buffer cap;
// otherwise the default options load it whole.
AudioInputOptions inputOptions(const TranscribeSettings& settings) {
  AudioInputOptions options;
  if (settings.incremental) {
    options.audioLoadingMode = AudioLoadingMode::incremental(
        settings.chunkSeconds, AudioLoadingMode::defaultMaxBufferedChunks);
  }
  return options;
}

// Measures duration without decoding samples: 480000 frames at 16000 Hz give 30 seconds; an
// unknown rate gives 0.
double audioSeconds(const std::string& file) {
  auto audio = AudioProcessor::openAudioFile(file);
  const double rate = audio.processingFormat().sampleRate;
  return rate > 0 ? static_cast<double>(audio.length()) / rate : 0;
}

// One result is returned as is, several are merged into one, and none give an empty result so
// writers always have something to render.
std::shared_ptr<TranscriptionResult> combined(const TranscriptionResults& results) {
  if (results.size() == 1) return results.front();
  if (results.empty()) return TranscriptionResult::make("", {}, "", {});
  return TranscriptionUtilities::mergeTranscriptionResults(results);
}

// An English-only model can neither translate nor hear another language;
// it would quietly transcribe in English instead.
void requireModelSupports(const Kestrune& engine, const TranscribeSettings& settings) {
  // Without a decoder, or with a multilingual one, nothing is checked.
  const auto& decoder = engine.textDecoder();
  if (!decoder || decoder->isModelMultilingual()) return;
  if (settings.task == "translate") {
    throw UsageFailure(
        "the model knows only English, so --task translate has nothing to do; "
        "use a multilingual model");
  }
  if (settings.language && *settings.language != "en") {
    throw UsageFailure("the model knows only English; --language " + *settings.language +
                       " needs a multilingual model");
  }
}

// Any format other than srt, vtt or json renders as plain trimmed text; json gets a trailing
// newline so its output ends a line.
std::string rendered(const std::string& format, const TranscriptionResult& result,
                     const SubtitleOptions& subtitles) {
  if (format == "srt") return WriteSRT("", subtitles).content(result);
  if (format == "vtt") return WriteVTT("", subtitles).content(result);
  if (format == "json") return WriteJSON("").content(result) + "\n";
  return trimmed(result.text()) + "\n";
}

// The duration comes from the input's measured seconds; the int64 limits are narrowed to int.
SubtitleOptions subtitleOptions(const TranscribeSettings& settings, double seconds) {
  return SubtitleOptions{.duration = static_cast<float>(seconds),
                         .wordCues = settings.wordCues,
                         .maxLineWidth = static_cast<int>(settings.maxLineWidth),
                         .maxLineCount = static_cast<int>(settings.maxLineCount)};
}

// The files a run works through, and what its options make of them.
struct RunInputs {
  std::vector<InputEntry> entries;
  // One list of targets per entry, at the same index as in `entries`.
  std::vector<std::vector<OutputTarget>> plan;
};

// Everything one run shares between its inputs.
struct Run {
  // Holds references to settings, streams and inputs, which must outlive the Run; engine and
  // manifest are non-owning and are set after construction.
  Run(const TranscribeSettings& settings, std::ostream& out, std::ostream& err,
      const RunInputs& inputs)
      : settings(settings), out(out), err(err), inputs(inputs) {}

  const TranscribeSettings& settings;
  std::ostream& out;
  std::ostream& err;
  const RunInputs& inputs;
  ToolEngine* engine = nullptr;
  DecodingOptions options;
  AudioInputOptions audioInput;
  InputFiles files;
  ManifestWriter* manifest = nullptr;
  RunSummary summary;
  orvane::CancellationToken cancellation;
};

// Positions index the entries of this run, which after sharding are a subset of the whole list.
const std::string& nameOf(const Run& run, size_t position) {
  return run.inputs.entries[position].path;
}

void emit(Run& run, const std::string& file, const std::string& content) {
  // The header lets concatenated output from several inputs be told apart; a single input is
  // printed bare.
  if (run.inputs.entries.size() > 1) run.out << "==> " << printable(file) << " <==\n";
  run.out << content;
  // Flushing after each input makes a closed or failing standard output surface at once rather
  // than after later inputs.
  flushStandardOutput(run.out);
}

// Makes the folder of a result below the output folder, and refuses one
// that a symbolic link carries elsewhere.
void prepareResultFolder(const fs::path& target, const std::string& outputDir) {
  const fs::path folder = target.parent_path();
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    throw CommandFailure("cannot create " + printable(folder.string()) + ": " + error.message());
  }
  // Both paths are resolved through symbolic links so the comparison is on real locations: with
  // output folder "out" and a folder that resolves to /tmp, the relative path starts with "..",
  // and the write is refused.
  const fs::path root = fs::weakly_canonical(outputDir, error);
  const fs::path real = fs::weakly_canonical(folder, error);
  const auto relative = real.lexically_relative(root);
  // An empty relative path means none could be formed between the two, and is refused too.
  if (error || relative.empty() || *relative.begin() == "..") {
    throw CommandFailure("cannot write " + printable(target.string()) +
                         ": its folder leads out of the output folder");
  }
}

// Returns the paths written, for the manifest; a write failure becomes a CommandFailure that
// finishInput records against this input alone.
std::vector<std::string> writeResults(Run& run, const std::string& file,
                                      const TranscriptionResult& result, double seconds,
                                      const std::vector<OutputTarget>& targets) {
  const auto subtitles = subtitleOptions(run.settings, seconds);
  bool printed = false;
  std::vector<std::string> written;
  for (const auto& target : targets) {
    const std::string content = rendered(target.format, result, subtitles);
    // A target without a path is standard output.
    if (!target.path) {
      emit(run, file, content);
      printed = true;
      continue;
    }
    if (run.settings.outputDir) prepareResultFolder(*target.path, *run.settings.outputDir);
    // Written atomically, so an interrupted run leaves no half-written result file.
    const auto outcome = writeFileAtomically(target.path->string(), content);
    if (const auto* failure = std::get_if<std::exception_ptr>(&outcome)) {
      throw CommandFailure("cannot write " + printable(target.path->string()) + ": " +
                           describe(*failure));
    }
    written.push_back(target.path->string());
  }
  // When no target went to standard output, the plain text is still printed there.
  if (!printed) emit(run, file, rendered("txt", result, subtitles));
  return written;
}

// Counts the input, says why it failed, and records it in the manifest.
void record(Run& run, size_t position, ManifestEntry entry) {
  // The input's name is filled in here, so callers never set it.
  entry.input = nameOf(run, position);
  if (entry.status == InputStatus::failed) {
    run.err << "kestrune: " << printable(entry.input) << ": " << entry.error.value_or("failed")
            << '\n'
            << std::flush;
  }
  run.summary.add(entry.status, entry.duration);
  if (run.manifest) run.manifest->append(entry);
}

void recordFailure(Run& run, size_t position, const std::string& reason) {
  ManifestEntry entry;
  entry.status = InputStatus::failed;
  entry.error = reason;
  record(run, position, std::move(entry));
}

void warn(Run& run, size_t position, const std::string& warning) {
  run.err << "kestrune: warning: " << printable(nameOf(run, position)) << ": " << warning << '\n';
}

// Decodes one input ahead of the model; runs on the prefetch thread.
PreparedInput prepare(Run& run, size_t position) {
  // Every exception is caught and kept as text, so a bad file becomes a recorded failure rather
  // than an exception on the prefetch thread.
  PreparedInput input;
  input.position = position;
  try {
    // The cancellation check lets reading the path give up once a signal has arrived.
    input.path = run.files.readablePath(nameOf(run, position),
                                        [&run] { return run.cancellation.isCancelled(); });
    // A streamed input is only measured here; the engine reads its samples later, chunk by chunk.
    if (run.settings.incremental) {
      input.seconds = audioSeconds(input.path);
    } else {
      input.audio = loadAudio(input.path);
      input.seconds = input.audio->seconds();
    }
  } catch (const std::exception& failure) {
    input.failure = describe(failure);
  }
  return input;
}

std::string batchLabel(const Run& run, const std::vector<PreparedInput>& batch) {
  // A batch of three shows "3 files"; a single file shows its base name, with "-" shown as
  // "stdin".
  if (batch.size() > 1) return std::to_string(batch.size()) + " files";
  const std::string& file = nameOf(run, batch.front().position);
  return printable(file == "-" ? "stdin" : fs::path(file).filename().string());
}

// Runs the engine on a batch: a streamed file alone, decoded files through
// the batch entry, all at once.
std::vector<TranscriptionOutcome> transcribeBatch(Run& run, std::vector<PreparedInput>& batch) {
  // batchSize makes a streamed batch hold one input, so only the front is used.
  if (run.settings.incremental) {
    try {
      auto stream = run.engine->openFileStream(batch.front().path, run.audioInput);
      auto results = run.engine->transcribeFileStream(stream, run.options, nullptr, true);
      // Known only once the stream has been read to where it stopped.
      if (const auto stopped = stream.interruption()) {
        batch.front().streamWarning = interruptionWarning(
            stopped->stoppedAtSeconds, stopped->expectedSeconds, stopped->reason);
      }
      return {std::move(results)};
    } catch (...) {
      // Failures become outcomes so finishInput can record them per input.
      return {std::current_exception()};
    }
  }
  std::vector<std::vector<float>> arrays;
  // Samples are moved out, so each input's audio is empty afterwards; finishInput uses only the
  // measured seconds.
  for (auto& input : batch) arrays.push_back(std::move(input.audio->samples));
  // One copy of the run's options per array.
  const std::vector<std::optional<DecodingOptions>> options(arrays.size(), run.options);
  // finishInput pairs outcomes with inputs by index.
  return run.engine->transcribeWithOptions(arrays, options);
}

// Rethrows the stored exception only to test its type.
bool wasCancelled(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const orvane::CancellationError&) {
    return true;
  } catch (...) {
    return false;
  }
}

void finishInput(Run& run, const PreparedInput& input, const TranscriptionOutcome& outcome,
                 double elapsed) {
  if (const auto* failure = std::get_if<std::exception_ptr>(&outcome)) {
    // A run stopped by a signal leaves the input for the next run.
    if (!wasCancelled(*failure)) recordFailure(run, input.position, describe(*failure));
    return;
  }
  const std::string& file = nameOf(run, input.position);
  const auto result = combined(std::get<TranscriptionResults>(outcome));
  std::vector<std::string> written;
  try {
    written = writeResults(run, file, *result, input.seconds, run.inputs.plan[input.position]);
  } catch (const OutputFailure&) {
    throw;
  } catch (const CommandFailure& failure) {
    recordFailure(run, input.position, failure.what());
    return;
  }
  if (run.settings.verbose) run.err << result->timingsReport() << '\n' << std::flush;
  ManifestEntry entry;
  entry.outputs = std::move(written);
  entry.duration = input.seconds;
  // The whole batch's time is used: 60 seconds of audio done in 12 seconds give a factor of 5.
  entry.realtimeFactor = elapsed > 0 ? input.seconds / elapsed : 0;
  entry.language = result->language();
  record(run, input.position, std::move(entry));
}

void runBatch(Run& run, std::vector<PreparedInput>& batch) {
  double seconds = 0;
  for (const auto& input : batch) {
    seconds += input.seconds;
    if (input.audio && input.audio->warning) warn(run, input.position, *input.audio->warning);
  }
  // Resetting first makes the progress count only this batch's tasks.
  run.engine->resetSamplesDone();
  const double totalSamples = seconds * AudioProcessor::sampleRate;
  ProgressDisplay display(
      run.err,
      {.terminal = run.settings.progressBar, .intervalSeconds = run.settings.progressInterval},
      batchLabel(run, batch), seconds, [&run, totalSamples] {
        // The fraction done is samples done over total samples; no audio gives 0.
        return totalSamples > 0 ? run.engine->samplesDone() / totalSamples : 0;
      });
  const auto started = std::chrono::steady_clock::now();
  const auto outcomes = transcribeBatch(run, batch);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Shows completion only when the batch was not stopped by a signal.
  display.finish(!run.cancellation.isCancelled());
  for (const auto& input : batch) {
    // Stream warnings are known only after the run and are printed once the display has finished.
    if (input.streamWarning) warn(run, input.position, *input.streamWarning);
  }
  for (size_t i = 0; i < batch.size(); ++i) finishInput(run, batch[i], outcomes.at(i), elapsed);
}

// How many files go to the model at once: with voice-activity chunking the
// workers take the pieces of one file.
size_t batchSize(const TranscribeSettings& settings) {
  // Voice-activity chunking and streaming take one file at a time, as does a workers value of 0;
  // workers 4 otherwise gives batches of four files.
  if (settings.vad || settings.incremental || settings.workers <= 0) return 1;
  return static_cast<size_t>(settings.workers);
}

// Transcribes the inputs at `positions`, decoding the next ones while the
// model works on a batch. A signal stops the batch in hand at its next
// window and starts no other.
void transcribeInputs(Run& run, const std::vector<size_t>& positions) {
  const size_t size = batchSize(run.settings);
  // The prefetcher's index k counts into `positions`, not into the entries.
  Prefetcher prefetcher(positions.size(), size,
                        [&run, &positions](size_t k) { return prepare(run, positions[k]); });
  // A signal cancels the token and stops the prefetcher, so no further input is decoded.
  const InterruptWatch watch([&run, &prefetcher] {
    run.cancellation.cancel();
    prefetcher.stop();
  });
  const orvane::CancellationScope scope(run.cancellation);
  while (!run.cancellation.isCancelled()) {
    // Checked before each batch, so no batch starts once the reader of standard output has gone.
    if (run.settings.outputClosed && run.settings.outputClosed()) throw OutputClosed();
    std::vector<PreparedInput> batch;
    // Inputs that failed to prepare are recorded at once and take no place in the batch.
    while (batch.size() < size) {
      auto input = prefetcher.next();
      if (!input) break;
      if (input->failure) {
        recordFailure(run, input->position, *input->failure);
      } else {
        batch.push_back(std::move(*input));
      }
    }
    // An empty batch means the prefetcher has run out or was stopped.
    if (batch.empty()) break;
    runBatch(run, batch);
  }
}

void requireOneStandardInput(const std::vector<InputEntry>& inputs) {
  // A second "-" would find standard input already read to its end.
  if (std::count_if(inputs.begin(), inputs.end(),
                    [](const InputEntry& input) { return input.path == "-"; }) > 1) {
    throw UsageFailure("standard input (-) can be read only once");
  }
}

bool archiveRun(const TranscribeSettings& settings) {
  // Runs of this kind print a summary even for a single input.
  return settings.filesFrom || settings.recursive || settings.manifest || settings.shard;
}

RunInputs gatherInputs(const TranscribeSettings& settings) {
  if (settings.files.empty() && !settings.filesFrom) {
    throw UsageFailure("name the audio files to transcribe, or a list of them with --files-from");
  }
  std::optional<Shard> shard;
  if (settings.shard) shard = parseShard(*settings.shard);
  // A list file named "-" is read from std::cin.
  auto all = collectInputs({.paths = settings.files,
                            .listFile = settings.filesFrom,
                            .nullSeparated = settings.nullSeparated,
                            .recursive = settings.recursive,
                            .globs = settings.globs},
                           std::cin, shard.has_value());
  requireOneStandardInput(all);
  // Names come from the whole list, so that every shard places its results
  // as a run over all of it would.
  const auto stems = settings.outputDir ? resultStems(all) : std::vector<fs::path>(all.size());
  RunInputs inputs;
  std::vector<fs::path> names;
  for (const size_t position : shardPositions(all.size(), shard.value_or(Shard{}))) {
    inputs.entries.push_back(std::move(all[position]));
    names.push_back(stems[position]);
  }
  std::vector<std::string> paths;
  for (const auto& entry : inputs.entries) paths.push_back(entry.path);
  // skipExisting implies overwriting, since inputs not recorded as done are transcribed again over
  // their old results.
  inputs.plan = planOutputs({.formats = settings.formats,
                             .outputDir = settings.outputDir,
                             .outputFile = settings.outputFile,
                             .overwrite = settings.overwrite || settings.skipExisting,
                             .resultNames = names},
                            paths, paths);
  return inputs;
}

// Targets on standard output count as present, and an empty list counts as all present.
bool resultsExist(const std::vector<OutputTarget>& targets) {
  return std::all_of(targets.begin(), targets.end(), [](const OutputTarget& target) {
    std::error_code error;
    return !target.path || fs::is_regular_file(*target.path, error);
  });
}

// Settles what needs no model (inputs that cannot be read, inputs done by
// an earlier run) and returns the positions left to transcribe.
std::vector<size_t> inputsToTranscribe(Run& run) {
  std::map<std::string, ManifestEntry> earlier;
  // Relies on a manifest path being set whenever skipExisting is.
  if (run.settings.skipExisting) earlier = readManifest(*run.settings.manifest);
  std::vector<size_t> positions;
  for (size_t position = 0; position < run.inputs.entries.size(); ++position) {
    const auto& entry = run.inputs.entries[position];
    const auto found = earlier.find(entry.path);
    const bool done = found != earlier.end() && found->second.status == InputStatus::done &&
                      resultsExist(run.inputs.plan[position]);
    // The order matters: listing failures first, then unreadable files, and only then earlier
    // results, so a file that has become unreadable is reported rather than skipped.
    if (entry.failure) {
      recordFailure(run, position, *entry.failure);
    } else if (const auto reason = unreadableReason(entry.path)) {
      recordFailure(run, position, *reason);
    } else if (done) {
      // A skipped input keeps its earlier outputs and duration; its realtime factor is zeroed
      // because nothing was transcribed.
      ManifestEntry skipped = found->second;
      skipped.status = InputStatus::skipped;
      skipped.realtimeFactor = 0;
      record(run, position, std::move(skipped));
    } else {
      positions.push_back(position);
    }
  }
  return positions;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void flushStandardOutput(std::ostream& out) {
  // errno is cleared first so that a stale value is not taken as the reason for this failure.
  errno = 0;
  out.flush();
  if (out) return;
  // EPIPE means the reader has gone, which is reported apart from other write failures.
  if (errno == EPIPE) throw OutputClosed();
  throw OutputFailure(std::string("cannot write to standard output: ") +
                      (errno != 0 ? std::strerror(errno) : "the write failed"));
}

int runTranscribe(const TranscribeSettings& settings, std::ostream& out, std::ostream& err) {
  const auto started = std::chrono::steady_clock::now();
  // Limited before the engine is loaded, so its thread pool is sized to the processors kept.
  limitProcessors(settings.threads);
  const RunInputs inputs = gatherInputs(settings);
  std::optional<ManifestWriter> manifest;
  if (settings.manifest) manifest.emplace(*settings.manifest);
  Run run{settings, out, err, inputs};
  run.manifest = manifest ? &*manifest : nullptr;
  // An input that cannot be read costs only its own results.
  const auto positions = inputsToTranscribe(run);
  // The model is loaded only when some input remains, so a run where all are skipped or failed
  // needs none.
  if (!positions.empty()) {
    const auto engine = loadEngine(settings.model);
    requireModelSupports(*engine, settings);
    run.engine = engine.get();
    run.options = decodingOptions(settings, engine->tokenizer().get());
    run.audioInput = inputOptions(settings);
    transcribeInputs(run, positions);
  }
  const bool stopped = run.cancellation.isCancelled();
  if (stopped) {
    // Inputs not yet recorded are the ones left: 10 entries with 4 recorded leave 6.
    const size_t left = inputs.entries.size() - run.summary.count();
    err << "kestrune: stopped; " << left << (left == 1 ? " input" : " inputs") << " left undone\n";
  }
  if (archiveRun(settings) || inputs.entries.size() > 1) {
    err << "kestrune: " << run.summary.text(secondsSince(started)) << '\n' << std::flush;
  }
  // An interrupted run reports 130 even when some inputs failed.
  if (stopped) return interruptedStatus;
  return run.summary.anyFailed() ? 1 : 0;
}
int runDetectLanguage(const DetectLanguageSettings& settings, std::ostream& out,
                      std::ostream& err) {
  // Checked before the model loads, so a bad path fails without that cost.
  if (const auto reason = unreadableReason(settings.file)) {
    throw CommandFailure(printable(settings.file) + ": " + *reason);
  }
  InputFiles inputs;
  const std::string path = inputs.readablePath(settings.file);
  const auto engine = loadEngine(settings.model);
  LanguageRanking ranking;
  try {
    // Detection looks at one window: the first 30 seconds.
    const auto audio = loadAudio(path, 30.0);
    if (audio.warning) {
      err << "kestrune: warning: " << printable(settings.file) << ": " << *audio.warning << '\n';
    }
    // A file that decodes to no samples is a failure, not a ranking of silence.
    if (audio.samples.empty()) throw CommandFailure("holds no audio");
    ranking = rankLanguages(*engine, audio.samples);
  } catch (const std::exception& failure) {
    throw CommandFailure(printable(settings.file) + ": " + describe(failure));
  }
  out << "language: " << ranking.language << '\n';
  // Prints at most `top` languages; a shorter ranking is printed whole.
  const size_t shown = std::min(ranking.probabilities.size(), static_cast<size_t>(settings.top));
  for (size_t i = 0; i < shown; ++i) {
    char probability[32];
    std::snprintf(probability, sizeof probability, "%.4f", ranking.probabilities[i].second);
    out << "  " << ranking.probabilities[i].first << ' ' << probability << '\n';
  }
  return 0;
}

int runConvert(const ConvertSettings& settings, std::ostream& out) {
  std::error_code error;
  if (!fs::exists(settings.checkpoint, error)) {
    throw CommandFailure("checkpoint " + settings.checkpoint + " does not exist");
  }
  tools::ConvertOptions options;
  // Half-precision weights unless fp32 is asked for; the decoder is 8-bit only when weights is
  // exactly "int8".
  options.dtype = settings.fp32 ? platform::ml::TensorDType::f32 : platform::ml::TensorDType::f16;
  options.int8Decoder = settings.weights == "int8";
  options.cacheLength = settings.cacheLength;
  options.tokenizerFolder = settings.tokenizer;
  try {
    tools::convertCheckpoint(settings.checkpoint, settings.output, options);
  } catch (const std::exception& failure) {
    throw CommandFailure("cannot convert " + settings.checkpoint + ": " + describe(failure));
  }
  out << "model folder written to " << settings.output << " (" << tools::weightsSummary(options)
      << ")\n";
  return 0;
}

}  // namespace kestrune::cli
