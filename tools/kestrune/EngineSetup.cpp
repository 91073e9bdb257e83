/*
 * Sets up the command-line tool's engine. The model reference is resolved to a folder, with any
 * download shown as a progress line, and every failure becomes a CommandFailure or UsageFailure
 * carrying one readable message. ToolEngine records the progress object of each transcribe task it
 * sets up. samplesDone sums those objects under a lock, and resetSamplesDone empties the list
 * before a new run.
 */
#include "tools/kestrune/EngineSetup.hpp"

#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "Kestrune/Utilities/WhisperError.hpp"
#include "OrvaneCore/Progress.hpp"
#include "OrvaneCore/TypedError.hpp"
#include "tools/kestrune/CommandFailure.hpp"
#include "tools/kestrune/ConverterStage.hpp"
#include "tools/kestrune/DownloadDisplay.hpp"

namespace kestrune::cli {

std::string describe(const std::exception& error) {
  // WhisperError supplies its own message; any other exception is worded by orvane::errorText.
  if (const auto* whisper = dynamic_cast<const WhisperError*>(&error)) return whisper->message();
  return orvane::errorText(error);
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return describe(caught);
  } catch (...) {
    // Something thrown that is not a std::exception still yields a message, so no caller has to
    // catch it.
    return "unknown error";
  }
}

std::shared_ptr<TranscribeTask> ToolEngine::setupTranscribeTask(
    TranscriptionTimings currentTimings, std::shared_ptr<orvane::Progress> progress,
    std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
    std::shared_ptr<FeatureExtracting> featureExtractor,
    std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
    std::shared_ptr<const WhisperTokenizer> tokenizer) {
  if (progress) {
    std::lock_guard guard(tasksLock_);
    // Kept under the lock because samplesDone may read the list from another thread while tasks
    // are being set up.
    taskProgress_.push_back(progress);
  }
  return Kestrune::setupTranscribeTask(currentTimings, std::move(progress),
                                       std::move(audioProcessor), std::move(audioEncoder),
                                       std::move(featureExtractor), std::move(segmentSeeker),
                                       std::move(textDecoder), std::move(tokenizer));
}

void ToolEngine::resetSamplesDone() {
  std::lock_guard guard(tasksLock_);
  taskProgress_.clear();
}

int64_t ToolEngine::samplesDone() const {
  std::lock_guard guard(tasksLock_);
  int64_t done = 0;
  // The total counts every task recorded since the last reset, finished ones included.
  for (const auto& progress : taskProgress_) done += progress->completedUnitCount();
  return done;
}

ResolvedModel resolveToolModel(const std::string& reference, const ModelAccess& access,
                               std::ostream& err, bool terminal) {
  DownloadDisplay display(err, terminal);
  ModelResolveOptions options;
  if (access.cacheDir) options.cacheRoot = *access.cacheDir;
  options.token = access.token;
  options.endpoint = access.endpoint;
  options.offline = access.offline;
  options.converter = std::make_shared<ConverterStage>();
  // The display is captured by reference, so these callbacks must not outlive this call; the
  // resolver uses them only during resolveModel.
  options.progress = [&](const CheckpointDownloadProgress& progress) { display.update(progress); };
  options.notice = [&](const std::string& line) {
    // The progress line is cleared first so the notice starts on a clean line instead of being
    // mixed into it.
    display.finish();
    err << "kestrune: " << line << '\n';
  };
  try {
    return resolveModel(reference, options);
  } catch (const std::exception& failure) {
    // The line is cleared before the failure goes up, so the error message is not drawn over the
    // progress text.
    display.finish();
    throw CommandFailure(describe(failure));
  }
}

std::shared_ptr<ToolEngine> loadEngine(const std::optional<std::string>& model) {
  if (!model || model->empty()) {
    // A missing or empty model is a usage error (status 2), not a failed run.
    throw UsageFailure(
        std::string("no model given: pass --model (a name such as tiny, or a folder) or set "
                    "KESTRUNE_MODEL; ") +
        modelAdvice);
  }
  std::string modelFolder;
  try {
    // Default access settings are used; the download line is drawn only when standard error is a
    // terminal.
    modelFolder =
        resolveToolModel(*model, {}, std::cerr, ::isatty(STDERR_FILENO) == 1).folder.string();
  } catch (const CommandFailure& failure) {
    // The same message is thrown again with the model advice appended.
    throw CommandFailure(std::string(failure.what()) + "; " + modelAdvice);
  }
  std::error_code error;
  // The error_code overload reports a missing or unreadable folder as false instead of throwing.
  if (!std::filesystem::is_directory(modelFolder, error)) {
    throw CommandFailure("model folder " + modelFolder + " does not exist; " + modelAdvice);
  }
  KestruneConfig config;
  config.modelFolder = modelFolder;
  // download is off because the folder was already resolved above.
  config.download = false;
  config.load = true;
  config.verbose = false;
  try {
    return Kestrune::create<ToolEngine>(config);
  } catch (const WhisperError& failure) {
    // Only the no-usable-model case gets the model advice; other load errors keep their own
    // message.
    if (failure.kind() == WhisperError::Case::modelsUnavailable) {
      throw CommandFailure("no usable model in " + modelFolder + ": " + failure.message() + "; " +
                           modelAdvice);
    }
    throw CommandFailure("cannot load the model in " + modelFolder + ": " + failure.message());
  } catch (const std::exception& failure) {
    throw CommandFailure("cannot load the model in " + modelFolder + ": " + describe(failure));
  }
}

}  // namespace kestrune::cli
