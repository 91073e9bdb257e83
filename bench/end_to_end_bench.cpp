// End to end on the engine, with the decoding options the helper serves
// requests with, on a generated tiny-sized model (4 layers, d 384, the
// multilingual vocabulary and tokenizer):
//   1. the realtime factor on 60 s of audio with a forced number of tokens
//      per window (the end token suppressed, no fallbacks, no early stop:
//      random weights would otherwise stop at any point), without and with
//      word timestamps, split into the stages of the timings report;
//   2. batch throughput of 30 s clips at 1, 2 and 16 concurrent workers
//      (all sharing the process's one pool and its two cores).
// Wall and processor times are printed side by side (see
// model_ratios_bench.cpp for why).
//
//   end_to_end_bench [--tokens N] [--clips N]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Kestrune/Core/Kestrune.hpp"
#include "Platform/System/ThreadPool.hpp"
#include "bench/BenchSupport.hpp"

namespace {

namespace fs = std::filesystem;
using benchsupport::firstLine;
using benchsupport::processSeconds;
using Clock = std::chrono::steady_clock;

// Builds the model once under the temporary folder and reuses it on later runs. Only the converted
// decoder's presence is checked, so any folder holding TextDecoder.mlmodelc counts as ready.
fs::path tinyModel() {
  const fs::path tools = fs::path(KESTRUNE_BINARY_DIR) / "tools";
  const fs::path work = fs::temp_directory_path() / "kestrune-end-to-end-bench-tiny";
  if (fs::exists(work / "models" / "TextDecoder.mlmodelc")) return work / "models";
  // The shell command chains the generator and the converter with &&, so conversion runs only if
  // the checkpoint was written. Each path is single-quoted for the shell, and both tools' standard
  // output is discarded.
  const std::string make =
      "'" + (tools / "kestrune-make-test-model" / "kestrune-make-test-model").string() + "' '" +
      (work / "checkpoint").string() +
      "' --preset tiny --tokenizer '" KESTRUNE_DATA_DIR
      "/tokenizers/multilingual' > /dev/null && '" +
      (tools / "kestrune-convert" / "kestrune-convert").string() + "' '" +
      (work / "checkpoint").string() + "' '" + (work / "models").string() + "' > /dev/null";
  // A nonzero status from either tool ends the whole program with status 1 before any timing.
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr,
                 "cannot make the tiny model (build kestrune-make-test-model and "
                 "kestrune-convert first)\n");
    std::exit(1);
  }
  return work / "models";
}

// Returns 16 kHz mono samples: a sine whose phase rate drifts slowly with a second, much slower
// sine, plus Gaussian noise. For example, 60 s gives 960000 samples. The same seed always gives
// the same clip.
std::vector<float> testAudio(double seconds, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> samples(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.3f * std::sin(0.05f * float(i) * (1.0f + 0.3f * std::sin(float(i) * 1e-4f))) +
                 noise(generator);
  }
  return samples;
}

// The helper's options (KestruneHelperEngine), with the length forced.
kestrune::DecodingOptions forcedOptions(int64_t tokens, bool wordTimestamps) {
  kestrune::DecodingOptions options{
      .verbose = false,
      .task = kestrune::DecodingTask::transcribe,
      .language = "en",
      .temperature = 0.0f,
      .temperatureIncrementOnFallback = 0.2f,
      .temperatureFallbackCount = 0,
      .sampleLength = tokens,
      .topK = 5,
      .usePrefillPrompt = true,
      .skipSpecialTokens = true,
      .withoutTimestamps = true,
      .wordTimestamps = wordTimestamps,
      .windowClipTime = 1.0f,
      .suppressBlank = false,
  };
  // With this token suppressed, no window can end early, so each one decodes the full sampleLength
  // tokens.
  options.suppressTokens = {50257};  // the end of text
  // These thresholds are cleared, and temperatureFallbackCount is 0, so no window is judged failed
  // or retried at another temperature.
  options.compressionRatioThreshold = std::nullopt;
  options.logProbThreshold = std::nullopt;
  options.firstTokenLogProbThreshold = std::nullopt;
  options.noSpeechThreshold = std::nullopt;
  return options;
}

// Prints the token counts, the realtime factor by wall time and by processor time spread over the
// pool's threads, then each stage as milliseconds and as a share of fullPipeline.
void printStages(const char* title, const kestrune::TranscriptionTimings& t, double wall,
                 double cpu) {
  const double audio = t.inputAudioSeconds;
  std::printf("\n%s\n", title);
  // std::max keeps the per-window average finite when no window was decoded.
  std::printf("  windows %.0f, tokens %.0f (%.1f a window), audio %.1f s\n", t.totalDecodingWindows,
              t.totalDecodingLoops, t.totalDecodingLoops / std::max(1.0, t.totalDecodingWindows),
              audio);
  const size_t cores = platform::ThreadPool::shared().threadCount();
  // For example, 4 s of processor time on 2 cores estimates 2 s on an idle machine. On 60 s of
  // audio that is a factor of 0.033, or 30x faster than real time.
  const double idle = cpu / double(cores);
  std::printf(
      "  realtime factor %.3f wall | %.3f idle (processor / %zu cores); %.1fx | %.1fx "
      "faster than real time\n",
      wall / audio, idle / audio, cores, audio / wall, audio / idle);
  struct Stage {
    const char* name;
    double seconds;
  };
  const Stage stages[] = {{"audio processing", t.audioProcessing},
                          {"log-mel", t.logmels},
                          {"encoding", t.encoding},
                          {"decoding init", t.decodingInit},
                          {"decoder predictions", t.decodingPredictions},
                          {"logits filtering", t.decodingFiltering},
                          {"sampling", t.decodingSampling},
                          {"kv cache update", t.decodingKvCaching},
                          {"word timestamps", t.decodingWordTimestamps},
                          {"windowing", t.decodingWindowing},
                          {"full pipeline", t.fullPipeline}};
  for (const Stage& stage : stages) {
    std::printf("  %-20s %9.1f ms  %5.1f%%\n", stage.name, stage.seconds * 1e3,
                100 * stage.seconds / t.fullPipeline);
  }
  // Skipped when no tokens were decoded, because every per-token figure divides by
  // totalDecodingLoops.
  if (t.totalDecodingLoops > 0) {
    std::printf(
        "  per token: prediction %.2f ms, filtering + sampling %.3f ms (%.1f%% of a "
        "prediction), cache update %.3f ms (%.1f%%)\n",
        t.decodingPredictions / t.totalDecodingLoops * 1e3,
        (t.decodingFiltering + t.decodingSampling) / t.totalDecodingLoops * 1e3,
        100 * (t.decodingFiltering + t.decodingSampling) / t.decodingPredictions,
        t.decodingKvCaching / t.totalDecodingLoops * 1e3,
        100 * t.decodingKvCaching / t.decodingPredictions);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int64_t tokens = 64;
  size_t clips = 4;
  // Arguments are read in pairs. A trailing lone argument and any unknown option are ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    // Unparsable text gives 0 from strtol, which the floor raises to 8 tokens. The --clips option
    // below likewise falls back to at least 1.
    if (option == "--tokens") tokens = std::max(8L, std::strtol(argv[i + 1], nullptr, 10));
    if (option == "--clips") clips = std::max(1UL, std::strtoul(argv[i + 1], nullptr, 10));
  }
  std::printf("end to end on a generated tiny-sized model; %zu pool threads; load average %s\n",
              platform::ThreadPool::shared().threadCount(), firstLine("/proc/loadavg").c_str());
  kestrune::KestruneConfig config;
  config.modelFolder = tinyModel().string();
  // With downloading off, the engine must find everything in the generated folder.
  config.download = false;
  const auto engine = kestrune::Kestrune::create(config);

  const std::vector<float> minute = testAudio(60.0, 1);
  for (const bool words : {false, true}) {
    const auto options = forcedOptions(tokens, words);
    // This untimed first call absorbs one-time allocations, so the timed call that follows
    // measures steady work.
    engine->transcribe(minute, options);  // warm: the first window's allocations
    const auto start = Clock::now();
    const double cpuStart = processSeconds();
    const auto results = engine->transcribe(minute, options);
    const double cpu = processSeconds() - cpuStart;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    // An empty result ends the run with status 1 before anything about that pass is printed.
    if (results.empty()) {
      std::fprintf(stderr, "no result\n");
      return 1;
    }
    const std::string title = "60 s, " + std::to_string(tokens) + " tokens a window, " +
                              (words ? "with" : "without") + " word timestamps";
    // The stage report uses only the first result's timings.
    printStages(title.c_str(), results.front()->timings(), wall, cpu);
  }

  std::printf("\nbatch of %zu clips of 30 s, %lld tokens a window:\n", clips,
              static_cast<long long>(tokens));
  std::vector<std::vector<float>> batch;
  // Seeds 10, 11, ... give each clip distinct audio.
  for (size_t i = 0; i < clips; ++i) batch.push_back(testAudio(30.0, unsigned(10 + i)));
  double single = 0;
  // A worker count of 1 must come first, because it sets `single`, the baseline for the later
  // ratios.
  for (const int64_t workers : {1, 2, 16}) {
    auto options = forcedOptions(tokens, false);
    options.concurrentWorkerCount = workers;
    const auto start = Clock::now();
    const double cpuStart = processSeconds();
    const auto outcomes = engine->transcribeWithResults(batch, options);
    const double cpu = processSeconds() - cpuStart;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    // For example, 4 clips (120 s of audio) finishing in 6 s of wall time prints 20.0 audio
    // seconds a second. If one worker took 8 s idle and two take 5 s, the ratio is 1.60x.
    const double idle = cpu / double(platform::ThreadPool::shared().threadCount());
    if (workers == 1) single = idle;
    std::printf(
        "  %2lld workers: %.2f s wall | %.2f s idle, %.1f | %.1f audio seconds a second "
        "(%.2fx the single worker's idle throughput)\n",
        static_cast<long long>(workers), wall, idle, 30.0 * double(clips) / wall,
        30.0 * double(clips) / idle, single / idle);
    // A short or long list of outcomes is only reported, and the run goes on.
    if (outcomes.size() != clips) std::fprintf(stderr, "  %zu outcomes\n", outcomes.size());
  }
  std::printf("\nload average at the end: %s\n", firstLine("/proc/loadavg").c_str());
  return 0;
}
