/*
 * Adapts the Kestrune engine to HelperEngine. build copies HelperConfiguration into a
 * KestruneConfig, fixes the engine's log level at error and creates the engine. transcribe decodes
 * with one fixed set of options, where only the language varies, and converts each result into the
 * engine-neutral EngineResult, copying the text and each segment's word timings.
 */
#include "ZandrelANEHelper/KestruneHelperEngine.hpp"

#include "Kestrune/Core/Constants.hpp"
#include "Kestrune/Core/Kestrune.hpp"

namespace zandrel {

namespace {

// A plain cast: ComputeUnits is numbered to match the runtime's units, so cpuAndNeuralEngine (3)
// becomes runtime unit 3.
platform::ml::MLComputeUnits computeUnits(ComputeUnits units) {
  return static_cast<platform::ml::MLComputeUnits>(static_cast<int>(units));
}

// The options every request is decoded with; only the language varies.
kestrune::DecodingOptions requestOptions(const std::string& language) {
  // Decoding starts at temperature 0; with 5 fallbacks in steps of 0.2, a retry can reach 1.0.
  // Word timestamps are on because the helper's answer carries the timing of each word.
  return kestrune::DecodingOptions{
      .verbose = false,
      .task = kestrune::DecodingTask::transcribe,
      .language = language,
      .temperature = 0.0f,
      .temperatureIncrementOnFallback = 0.2f,
      .temperatureFallbackCount = 5,
      .sampleLength = kestrune::Constants::maxTokenContext,
      .topK = 5,
      .usePrefillPrompt = true,
      .skipSpecialTokens = true,
      .withoutTimestamps = false,
      .wordTimestamps = true,
      .windowClipTime = 1.0f,
      .suppressBlank = false,
      .compressionRatioThreshold = 2.4f,
      .logProbThreshold = -1.0f,
      .firstTokenLogProbThreshold = -1.5f,
      .noSpeechThreshold = 0.6f,
  };
}

EngineResult engineResult(const kestrune::TranscriptionResult& result) {
  EngineResult converted;
  converted.text = result.text();
  for (const auto& segment : result.segments()) {
    EngineSegment engineSegment;
    // A segment without timings keeps `words` absent rather than empty, keeping the distinction
    // that EngineSegment documents.
    if (segment.words) {
      std::vector<EngineWordTiming> words;
      for (const auto& word : *segment.words) {
        words.push_back({word.word, word.start, word.end, word.probability});
      }
      engineSegment.words = std::move(words);
    }
    converted.segments.push_back(std::move(engineSegment));
  }
  return converted;
}

}  // namespace

std::unique_ptr<HelperEngine> KestruneHelperEngine::build(
    const HelperConfiguration& configuration) {
  kestrune::KestruneConfig config;
  config.model = configuration.model;
  config.modelFolder = configuration.modelFolder;
  config.computeOptions = kestrune::ModelComputeOptions(
      computeUnits(configuration.melCompute), computeUnits(configuration.audioEncoderCompute),
      computeUnits(configuration.textDecoderCompute));
  config.verbose = configuration.verbose;
  config.logLevel = orvane::Logging::LogLevel::error;
  config.prewarm = configuration.prewarm;
  config.load = configuration.load;
  config.download = configuration.download;
  config.useBackgroundDownloadSession = configuration.useBackgroundDownloadSession;
  return std::make_unique<KestruneHelperEngine>(kestrune::Kestrune::create(config));
}

KestruneHelperEngine::KestruneHelperEngine(std::shared_ptr<kestrune::Kestrune> engine)
    : engine_(std::move(engine)) {}

std::vector<EngineResult> KestruneHelperEngine::transcribe(std::vector<float> samples,
                                                           const std::string& language) {
  std::vector<EngineResult> converted;
  // The engine returns pointers to results; each one is converted in order, so the results keep
  // the engine's order.
  for (const auto& result : engine_->transcribe(samples, requestOptions(language))) {
    converted.push_back(engineResult(*result));
  }
  return converted;
}

}  // namespace zandrel
