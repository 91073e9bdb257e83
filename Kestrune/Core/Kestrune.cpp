/*
 * Builds the engine and manages its models. The constructor takes each component from the config
 * or makes a default one. initialize resolves or downloads the model folder, then optionally
 * prewarms and loads. loadModels needs a model folder set by setupModels first. It checks that the
 * three model files exist and loads each component that is a model holder. Outside prewarm mode it
 * then loads the tokenizer and checks that the models agree. Every state change goes through
 * setModelState, which passes the old and new state to the state callback. Load times accumulate
 * in currentTimings_.
 */
#include "Kestrune/Core/Kestrune.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "Kestrune/Core/Audio/AudioProcessor.hpp"
#include "Kestrune/Core/Constants.hpp"
#include "Kestrune/Core/EngineModels.hpp"
#include "Kestrune/Core/ModelResolver.hpp"
#include "Kestrune/Core/Text/SegmentSeeker.hpp"
#include "Kestrune/Core/TextDecoder.hpp"
#include "Kestrune/Utilities/ModelUtilities.hpp"
#include "Kestrune/Utilities/WhisperError.hpp"
#include "OrvaneCore/Logging.hpp"
#include "Platform/System/SystemInfo.hpp"

namespace kestrune {

using orvane::Logging;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string twoDecimals(double value) {
  char buffer[64];
  // snprintf truncates to the 64-byte buffer and always terminates the string.
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

// The multilingual models have one token more than the English-only ones.
constexpr int64_t englishOnlyLogitsSize = 51864;

}  // namespace

std::string Kestrune::deviceName() {
  return platform::SystemInfo::current().hwModel;
}

// A component supplied in the config always wins over the default. Logits filters are applied to
// whichever decoder ends up in use.
Kestrune::Kestrune(const KestruneConfig& config)
    : modelCompute_(config.computeOptions.value_or(ModelComputeOptions{})),
      audioInputOptions_(config.audioInputConfig()),
      currentTimings_(TranscriptionTimings{}),
      progress_(orvane::Progress::make()) {
  audioProcessor_ =
      config.audioProcessor ? config.audioProcessor : std::make_shared<AudioProcessor>();
  featureExtractor_ = config.featureExtractor ? config.featureExtractor : makeFeatureExtractor();
  audioEncoder_ = config.audioEncoder ? config.audioEncoder : makeAudioEncoder();
  textDecoder_ = config.textDecoder ? config.textDecoder : std::make_shared<TextDecoder>();
  if (config.logitsFilters) textDecoder_->setLogitsFilters(*config.logitsFilters);
  segmentSeeker_ = config.segmentSeeker ? config.segmentSeeker : std::make_shared<SegmentSeeker>();
  voiceActivityDetector_ = config.voiceActivityDetector;
  // The tokenizer folder falls back to downloadBase when no folder of its own is given.
  const auto& folder = config.tokenizerFolder ? config.tokenizerFolder : config.downloadBase;
  if (folder) tokenizerFolder_ = std::filesystem::path(*folder);
  useBackgroundDownloadSession_ = config.useBackgroundDownloadSession;
  // When verbose is false, logging is turned off whatever logLevel says.
  Logging::updateLogLevel(config.verbose ? config.logLevel : Logging::LogLevel::none);
}

void Kestrune::initialize(const KestruneConfig& config) {
  setupModels(config.model, config.downloadBase, config.modelRepo, config.modelToken,
              configuredModelFolder(config), config.download,
              std::string(Constants::defaultRemoteConfigName),
              config.modelEndpoint.value_or(std::string(Constants::defaultRemoteEndpoint)));
  if (config.prewarm.value_or(false)) {
    Logging::info("Prewarming models...");
    prewarmModels();
  }
  // When load is unset, models load only if a model folder was given explicitly. A folder obtained
  // by downloading alone is not loaded here.
  if (config.load.value_or(config.modelFolder.has_value())) {
    Logging::info("Loading models...");
    loadModels(false);
  }
}

// Exceptions are swallowed because a destructor that throws would terminate the program.
Kestrune::~Kestrune() {
  try {
    if (audioProcessor_) audioProcessor_->stopRecording();
  } catch (...) {
    // Nothing can be done about a recorder that fails to stop while we go.
  }
}

void Kestrune::setModelState(ModelState state) {
  // exchange hands back the previous state, so the callback receives both the old and the new
  // state.
  const ModelState previous = modelState_.exchange(state);
  if (modelStateCallback_) modelStateCallback_(previous, state);
}

void Kestrune::setupModels(const std::optional<std::string>& model,
                           const std::optional<std::string>& downloadBase,
                           const std::optional<std::string>& modelRepo,
                           const std::optional<std::string>& modelToken,
                           const std::optional<std::string>& modelFolder, bool download,
                           const std::string& remoteConfigName, const std::string& endpoint) {
  // An explicit folder wins and skips any download. With no folder and download false,
  // modelFolder_ stays unset and a later loadModels throws modelsUnavailable.
  if (modelFolder) {
    modelFolder_ = std::filesystem::path(*modelFolder);
    return;
  }
  if (!download) return;
  try {
    modelFolder_ = downloadModel(DownloadRequest{
        .model = model,
        .downloadBase = downloadBase,
        .repo = modelRepo.value_or(std::string(defaultModelRepo)),
        .token = modelToken,
        .remoteConfigName = remoteConfigName,
        .endpoint = endpoint,
        .useBackgroundSession = useBackgroundDownloadSession_,
    });
  } catch (const std::exception& error) {
    // Download errors are rethrown as modelsUnavailable, with the original error text appended.
    throw WhisperError::modelsUnavailable(
        "Model not found. Please check the model or repo name and try again.\nError: " +
        orvane::errorText(error));
  }
}

void Kestrune::prewarmModels() {
  loadModels(true);
}

void Kestrune::loadModels(bool prewarmMode) {
  setModelState(prewarmMode ? ModelState::prewarming : ModelState::loading);
  const auto start = Clock::now();
  if (!modelFolder_) throw WhisperError::modelsUnavailable("Model folder is not set.");
  const auto& folder = *modelFolder_;
  Logging::debug("Loading models from " + folder.string() +
                 " with prewarmMode: " + orvane::textForm(prewarmMode));

  const auto melPath = ModelUtilities::detectModelURL(folder, "MelSpectrogram");
  const auto encoderPath = ModelUtilities::detectModelURL(folder, "AudioEncoder");
  const auto decoderPath = ModelUtilities::detectModelURL(folder, "TextDecoder");
  // All three files are checked before any load, so a missing file fails without loading anything.
  for (const auto& path : {melPath, encoderPath, decoderPath}) {
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored)) {
      throw WhisperError::modelsUnavailable("Model file not found at " + path.string());
    }
  }

  // Only components that are model holders are loaded; other supplied components are used as they
  // are.
  if (isModelHolder(featureExtractor_)) {
    Logging::debug("Loading feature extractor");
    loadHolder(featureExtractor_, melPath, modelCompute_.melCompute, prewarmMode);
    Logging::debug("Loaded feature extractor");
  }
  if (isModelHolder(textDecoder_)) {
    Logging::debug("Loading text decoder");
    const auto decoderStart = Clock::now();
    loadHolder(textDecoder_, decoderPath, modelCompute_.textDecoderCompute, prewarmMode);
    const double elapsed = secondsSince(decoderStart);
    currentTimings_.modify([&](TranscriptionTimings& timings) {
      (prewarmMode ? timings.decoderSpecializationTime : timings.decoderLoadTime) = elapsed;
    });
    Logging::debug("Loaded text decoder in " + twoDecimals(currentTimings().decoderLoadTime) + "s");
  }
  if (isModelHolder(audioEncoder_)) {
    Logging::debug("Loading audio encoder");
    const auto encoderStart = Clock::now();
    loadHolder(audioEncoder_, encoderPath, modelCompute_.audioEncoderCompute, prewarmMode);
    const double elapsed = secondsSince(encoderStart);
    currentTimings_.modify([&](TranscriptionTimings& timings) {
      (prewarmMode ? timings.encoderSpecializationTime : timings.encoderLoadTime) = elapsed;
    });
    Logging::debug("Loaded audio encoder in " + twoDecimals(currentTimings().encoderLoadTime) +
                   "s");
  }

  // Prewarming stops before the tokenizer and the agreement check. A later loadModels(false) loads
  // again.
  if (prewarmMode) {
    setModelState(ModelState::prewarmed);
    currentTimings_.modify(
        [&](TranscriptionTimings& timings) { timings.prewarmLoadTime = secondsSince(start); });
    return;
  }
  loadTokenizerIfNeeded();
  checkModelsAgree(featureExtractor_, audioEncoder_, textDecoder_, tokenizer_.get());
  setModelState(ModelState::loaded);
  currentTimings_.modify([&](TranscriptionTimings& timings) {
    // Any earlier prewarm time is included. For example, a prewarm of 3.0 s followed by a 1.5 s
    // load records 4.5 s.
    timings.modelLoading = secondsSince(start) + timings.prewarmLoadTime;
  });
  Logging::info(
      "Loaded models for whisper size: " + std::string(model_variant::description(modelVariant_)) +
      " in " + twoDecimals(currentTimings().modelLoading) + "s");
}

// An existing tokenizer is kept. The model is marked multilingual when its logits size differs
// from the English-only size. The variant is derived from the logits and embedding sizes. Missing
// sizes throw tokenizerUnavailable.
void Kestrune::loadTokenizerIfNeeded() {
  if (tokenizer_) {
    Logging::debug("Tokenizer already exists on Kestrune, skipping load");
    return;
  }
  const auto logitsSize = textDecoder_->logitsSize();
  const auto embedSize = audioEncoderEmbedSize(*audioEncoder_);
  if (!logitsSize || !embedSize) throw WhisperError::tokenizerUnavailable();
  textDecoder_->setIsModelMultilingual(*logitsSize != englishOnlyLogitsSize);
  modelVariant_ =
      ModelUtilities::detectVariant(static_cast<int>(*logitsSize), static_cast<int>(*embedSize));
  Logging::debug("Loading tokenizer for " + std::string(model_variant::description(modelVariant_)));
  const auto start = Clock::now();

  std::vector<std::filesystem::path> searchFolders;
  // The model folder and its hub repository folder are searched only when a model folder is set.
  if (modelFolder_) {
    searchFolders.push_back(*modelFolder_);
    searchFolders.push_back(hubRepositoryFolder(*modelFolder_, modelVariant_));
  }
  tokenizer_ = loadWhisperTokenizer(modelVariant_, tokenizerFolder_, searchFolders,
                                    useBackgroundDownloadSession_);
  // The decoder receives the same tokenizer instance the engine holds.
  textDecoder_->setTokenizer(tokenizer_);
  const double elapsed = secondsSince(start);
  currentTimings_.modify(
      [&](TranscriptionTimings& timings) { timings.tokenizerLoadTime = elapsed; });
  Logging::debug("Loaded tokenizer in " + twoDecimals(elapsed) + "s");
}

// The tokenizer is not released, so a later load skips loading it again.
void Kestrune::unloadModels() {
  setModelState(ModelState::unloading);
  unloadHolder(featureExtractor_);
  unloadHolder(audioEncoder_);
  unloadHolder(textDecoder_);
  setModelState(ModelState::unloaded);
  Logging::info("Unloaded all models");
}

// Model state is left untouched; only recording stops and timings reset.
void Kestrune::clearState() {
  audioProcessor_->stopRecording();
  currentTimings_.set(TranscriptionTimings{});
}

void Kestrune::loggingCallback(orvane::Logging::Callback callback) {
  Logging::updateCallback(std::move(callback));
}

// Uses the feature extractor's window length, or the default when it reports none.
int64_t Kestrune::windowSamples() const {
  return featureExtractorWindowSamples(*featureExtractor_)
      .value_or(Constants::defaultWindowSamples);
}

}  // namespace kestrune
