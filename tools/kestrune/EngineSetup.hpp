#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Kestrune/Core/Kestrune.hpp"
#include "Kestrune/Core/ModelResolver.hpp"

namespace orvane {
class Progress;
}

namespace kestrune::cli {

// The engine as the tool runs it: it keeps the progress of every
// transcription task it starts, so that a display can tell how many samples
// of the current file are done, whether the file runs as one task, as
// voice-activity chunks or as streamed pieces.
class ToolEngine : public Kestrune {
 public:
  std::shared_ptr<TranscribeTask> setupTranscribeTask(
      TranscriptionTimings currentTimings, std::shared_ptr<orvane::Progress> progress,
      std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
      std::shared_ptr<FeatureExtracting> featureExtractor,
      std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
      std::shared_ptr<const WhisperTokenizer> tokenizer) override;

  // Forgets the tasks of the previous file.
  void resetSamplesDone();
  // Samples done by every task started since the last reset.
  int64_t samplesDone() const;

 protected:
  explicit ToolEngine(const KestruneConfig& config) : Kestrune(config) {}

 private:
  mutable std::mutex tasksLock_;
  std::vector<std::shared_ptr<orvane::Progress>> taskProgress_;
};

// Where the tool finds hub models; absent values come from the environment
// (KESTRUNE_CACHE_DIR, HF_TOKEN, HF_ENDPOINT, HF_HUB_OFFLINE).
struct ModelAccess {
  std::optional<std::string> cacheDir;
  std::optional<std::string> token;
  std::optional<std::string> endpoint;
  bool offline = false;
};

// Turns a model reference (a model folder, a checkpoint folder or .pt file,
// a short name such as "small", a hub repository id) into a model folder,
// downloading and converting on first use; progress and notices go to
// `err`, the download bar only when `terminal`. Throws CommandFailure.
ResolvedModel resolveToolModel(const std::string& reference, const ModelAccess& access,
                               std::ostream& err, bool terminal);

// Builds and loads the engine on a model reference (resolved as above,
// reporting on standard error). Unknown names, missing model files or
// models that do not load become CommandFailure with advice on how to get
// a model; no model at all is a UsageFailure.
std::shared_ptr<ToolEngine> loadEngine(const std::optional<std::string>& model);

}  // namespace kestrune::cli
