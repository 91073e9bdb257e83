#include "tools/kestrune/FileCommands.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "Kestrune/Core/Audio/AudioProcessor.hpp"
#include "Kestrune/Core/Text/WhisperTokenizer.hpp"
#include "Kestrune/Utilities/ResultWriter.hpp"
#include "Kestrune/Utilities/TranscriptionUtilities.hpp"
#include "Platform/System/SystemInfo.hpp"
#include "tools/kestrune-convert/WhisperConverter.hpp"
#include "tools/kestrune/AudioLoading.hpp"
#include "tools/kestrune/CommandFailure.hpp"
#include "tools/kestrune/EngineSetup.hpp"
#include "tools/kestrune/InputFiles.hpp"
#include "tools/kestrune/LanguageRanking.hpp"
#include "tools/kestrune/OutputPlan.hpp"
#include "tools/kestrune/ProgressDisplay.hpp"

namespace kestrune::cli {

namespace fs = std::filesystem;

namespace {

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
  if (count <= 0 || ::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  cpu_set_t kept;
  CPU_ZERO(&kept);
  int64_t taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &kept);
      ++taken;
    }
  }
  if (taken < CPU_COUNT(&allowed)) ::sched_setaffinity(0, sizeof kept, &kept);
}

int64_t defaultWorkers() {
  return std::max(1, platform::activeProcessorCount());
}

DecodingOptions decodingOptions(const TranscribeSettings& settings,
                                const WhisperTokenizer* tokenizer) {
  DecodingOptions options{
      .task = settings.task == "translate" ? DecodingTask::translate : DecodingTask::transcribe,
      .language = settings.language,
      .temperature = settings.temperature,
      .temperatureIncrementOnFallback = settings.temperatureIncrement,
      .temperatureFallbackCount = settings.fallbackCount,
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
  if (settings.prompt && tokenizer) {
    // The prompt is text the model takes as said just before the audio;
    // control tokens have no place in it.
    std::vector<int64_t> tokens;
    const int64_t textEnd = tokenizer->specialTokens().specialTokenBegin;
    for (const int64_t token : tokenizer->encode(" " + trimmed(*settings.prompt))) {
      if (token < textEnd) tokens.push_back(token);
    }
    options.promptTokens = std::move(tokens);
  }
  return options;
}

AudioInputOptions inputOptions(const TranscribeSettings& settings) {
  AudioInputOptions options;
  if (settings.incremental) {
    options.audioLoadingMode = AudioLoadingMode::incremental(
        settings.chunkSeconds, AudioLoadingMode::defaultMaxBufferedChunks);
  }
  return options;
}

double audioSeconds(const std::string& file) {
  auto audio = AudioProcessor::openAudioFile(file);
  const double rate = audio.processingFormat().sampleRate;
  return rate > 0 ? static_cast<double>(audio.length()) / rate : 0;
}

std::shared_ptr<TranscriptionResult> combined(const TranscriptionResults& results) {
  if (results.size() == 1) return results.front();
  if (results.empty()) return TranscriptionResult::make("", {}, "", {});
  return TranscriptionUtilities::mergeTranscriptionResults(results);
}

// An English-only model can neither translate nor hear another language;
// it would quietly transcribe in English instead.
void requireModelSupports(const Kestrune& engine, const TranscribeSettings& settings) {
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

std::string rendered(const std::string& format, const TranscriptionResult& result,
                     const SubtitleOptions& subtitles) {
  if (format == "srt") return WriteSRT("", subtitles).content(result);
  if (format == "vtt") return WriteVTT("", subtitles).content(result);
  if (format == "json") return WriteJSON("").content(result) + "\n";
  return trimmed(result.text()) + "\n";
}

SubtitleOptions subtitleOptions(const TranscribeSettings& settings, double seconds) {
  return SubtitleOptions{.duration = static_cast<float>(seconds),
                         .wordCues = settings.wordCues,
                         .maxLineWidth = static_cast<int>(settings.maxLineWidth),
                         .maxLineCount = static_cast<int>(settings.maxLineCount)};
}

// Everything one run shares between its inputs.
struct Run {
  const TranscribeSettings& settings;
  std::ostream& out;
  std::ostream& err;
  ToolEngine& engine;
  DecodingOptions options;
  AudioInputOptions audioInput;
  InputFiles inputs;
};

void emit(Run& run, const std::string& file, const std::string& content) {
  if (run.settings.files.size() > 1) run.out << "==> " << printable(file) << " <==\n";
  run.out << content;
  flushStandardOutput(run.out);
}

void writeResults(Run& run, const std::string& file, const TranscriptionResult& result,
                  double seconds, const std::vector<OutputTarget>& targets) {
  const auto subtitles = subtitleOptions(run.settings, seconds);
  bool printed = false;
  for (const auto& target : targets) {
    const std::string content = rendered(target.format, result, subtitles);
    if (!target.path) {
      emit(run, file, content);
      printed = true;
      continue;
    }
    const auto outcome = writeFileAtomically(target.path->string(), content);
    if (const auto* failure = std::get_if<std::exception_ptr>(&outcome)) {
      throw CommandFailure("cannot write " + printable(target.path->string()) + ": " +
                           describe(*failure));
    }
  }
  if (!printed) emit(run, file, rendered("txt", result, subtitles));
}

// Decodes, transcribes and writes one input.
void transcribeOne(Run& run, const std::string& file, const std::vector<OutputTarget>& targets) {
  const std::string path = run.inputs.readablePath(file);
  const std::string label = printable(file == "-" ? "stdin" : fs::path(file).filename().string());
  std::optional<LoadedAudio> audio;
  if (!run.settings.incremental) {
    audio = loadAudio(path);
    if (audio->warning)
      run.err << "kestrune: warning: " << label << ": " << *audio->warning << '\n';
  }
  const double seconds = audio ? audio->seconds() : audioSeconds(path);
  run.engine.resetSamplesDone();
  const double totalSamples = seconds * AudioProcessor::sampleRate;
  ProgressDisplay display(
      run.err,
      {.terminal = run.settings.progressBar, .intervalSeconds = run.settings.progressInterval},
      label, seconds, [&run, totalSamples] {
        return totalSamples > 0 ? run.engine.samplesDone() / totalSamples : 0;
      });
  const auto result = combined(audio ? run.engine.transcribe(audio->samples, run.options)
                                     : run.engine.transcribe(path, run.audioInput, run.options));
  display.finish(true);
  writeResults(run, file, *result, seconds, targets);
  if (run.settings.verbose) run.err << result->timingsReport() << '\n' << std::flush;
}

void requireOneStandardInput(const std::vector<std::string>& files) {
  if (std::count(files.begin(), files.end(), "-") > 1) {
    throw UsageFailure("standard input (-) can be read only once");
  }
}

}  // namespace

void flushStandardOutput(std::ostream& out) {
  errno = 0;
  out.flush();
  if (out) return;
  if (errno == EPIPE) throw OutputClosed();
  throw OutputFailure(std::string("cannot write to standard output: ") +
                      (errno != 0 ? std::strerror(errno) : "the write failed"));
}

int runTranscribe(const TranscribeSettings& settings, std::ostream& out, std::ostream& err) {
  requireOneStandardInput(settings.files);
  limitProcessors(settings.threads);
  const auto plan = planOutputs({.formats = settings.formats,
                                 .outputDir = settings.outputDir,
                                 .outputFile = settings.outputFile,
                                 .overwrite = settings.overwrite},
                                settings.files, settings.files);
  // An input that cannot be read costs only its own results.
  int status = 0;
  std::vector<bool> readable;
  for (const auto& file : settings.files) {
    const auto reason = unreadableReason(file);
    if (reason) err << "kestrune: " << printable(file) << ": " << *reason << '\n' << std::flush;
    readable.push_back(!reason);
    status = reason ? 1 : status;
  }
  if (std::find(readable.begin(), readable.end(), true) == readable.end()) return status;

  const auto engine = loadEngine(settings.model);
  requireModelSupports(*engine, settings);
  Run run{settings,
          out,
          err,
          *engine,
          decodingOptions(settings, engine->tokenizer().get()),
          inputOptions(settings),
          {}};
  for (size_t index = 0; index < settings.files.size(); ++index) {
    if (!readable[index]) continue;
    if (settings.outputClosed && settings.outputClosed()) throw OutputClosed();
    const std::string& file = settings.files[index];
    try {
      transcribeOne(run, file, plan[index]);
    } catch (const OutputFailure&) {
      throw;
    } catch (const OutputClosed&) {
      throw;
    } catch (const std::exception& failure) {
      err << "kestrune: " << printable(file) << ": " << describe(failure) << '\n' << std::flush;
      status = 1;
    }
  }
  return status;
}

int runDetectLanguage(const DetectLanguageSettings& settings, std::ostream& out,
                      std::ostream& err) {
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
    if (audio.samples.empty()) throw CommandFailure("holds no audio");
    ranking = rankLanguages(*engine, audio.samples);
  } catch (const std::exception& failure) {
    throw CommandFailure(printable(settings.file) + ": " + describe(failure));
  }
  out << "language: " << ranking.language << '\n';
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
