/*
 * Loads a model folder into an MLModel and runs predictions through it. load reads the manifest
 * and finds the executor kind it names. It opens the weights when that kind needs them or the file
 * is present, picks a compute backend and builds the executor, and any failure along the way
 * becomes a load error that names the folder. prediction and predictions check each input against
 * the description built from the manifest, pass the arrays to the executor, and check its outputs
 * against the declared ones. The async variants run the same calls on the shared thread pool, and
 * the model's fields are set only in the constructor.
 */
#include "Platform/ML/MLModel.hpp"

#include "Platform/ML/ModelExecutor.hpp"
#include "Platform/ML/PlatformMLError.hpp"
#include "Platform/ML/RuntimeLog.hpp"
#include "Platform/System/ThreadPool.hpp"

namespace platform::ml {

namespace {

// Marked noreturn so that a catch handler or branch ending in this call needs no return statement
// after it; load's handlers depend on that.
[[noreturn]] void loadFailure(const std::filesystem::path& folder, const std::string& problem) {
  throw PlatformMLError(PlatformMLError::Code::modelLoadFailed,
                        "Failed to load the model at " + folder.string() + ": " + problem);
}

[[noreturn]] void predictionFailure(const std::filesystem::path& folder,
                                    const std::string& problem) {
  throw PlatformMLError(PlatformMLError::Code::predictionFailed,
                        "Prediction failed for the model at " + folder.string() + ": " + problem);
}

// Both maps are keyed by feature name, and emplace keeps the first entry, so a repeated name in
// the manifest leaves only its first description.
MLModelDescription describe(const ModelManifest& manifest) {
  MLModelDescription description;
  for (const auto& feature : manifest.inputs) {
    description.inputDescriptionsByName.emplace(feature.name, feature);
  }
  for (const auto& feature : manifest.outputs) {
    description.outputDescriptionsByName.emplace(feature.name, feature);
  }
  return description;
}

}  // namespace

MLModel::MLModel(Passkey, std::filesystem::path location, std::string kind,
                 MLModelDescription description, MLModelConfiguration configuration,
                 std::string backendName, std::unique_ptr<const ModelExecutor> executor)
    : location_(std::move(location)),
      kind_(std::move(kind)),
      description_(std::move(description)),
      configuration_(configuration),
      backendName_(std::move(backendName)),
      executor_(std::move(executor)) {}

MLModel::~MLModel() = default;

std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& contentsOf,
                                       const MLModelConfiguration& configuration) {
  std::error_code error;
  // The error_code overload returns false instead of throwing, so a missing path, an unreadable
  // one and a plain file all give the same "not a model folder" failure.
  if (!std::filesystem::is_directory(contentsOf, error)) {
    loadFailure(contentsOf, "not a model folder");
  }
  try {
    const auto manifestPath = contentsOf / ModelManifest::fileName;
    const ModelManifest manifest = ModelManifest::read(manifestPath);
    const ExecutorKind* kind = findExecutorKind(manifest.kind);
    if (kind == nullptr) {
      loadFailure(contentsOf, manifestPath.string() + ": unknown kind \"" + manifest.kind + "\"");
    }
    std::shared_ptr<const SafeTensors> weights;
    const auto weightsPath = contentsOf / ModelManifest::weightsFileName;
    // The same error_code is reused: if the existence check itself fails, it counts as absent. For
    // a kind that needs weights, open is called whether or not the file exists; otherwise weights
    // stays null in the context.
    if (kind->needsWeights || std::filesystem::exists(weightsPath, error)) {
      weights = SafeTensors::open(weightsPath);
    }
    const ComputeBackend backend = selectBackend(configuration.computeUnits);
    const ExecutorContext context{manifest, weights, backend, manifestPath.string()};
    auto executor = kind->create(context);
    RuntimeLog::debug("Loaded " + manifest.kind + " model " + contentsOf.string() +
                      " (compute units " +
                      std::string(computeUnitsName(configuration.computeUnits)) + ") on the " +
                      std::string(ml::backendName(backend)) + " backend");
    // Passkey is private, so only members can supply it, while make_shared can still reach the
    // public constructor because the key is passed in.
    return std::make_shared<MLModel>(Passkey{}, contentsOf, manifest.kind, describe(manifest),
                                     configuration, std::string(ml::backendName(backend)),
                                     std::move(executor));
  } catch (const PlatformMLError& failure) {
    // Errors with any other code are rethrown unchanged, and so are load failures that already
    // carry the folder prefix, such as the unknown-kind failure thrown inside this try. Other load
    // failures are wrapped once more, so "bad json" becomes "Failed to load the model at
    // m.mlmodelc: bad json".
    if (failure.code() != PlatformMLError::Code::modelLoadFailed ||
        std::string_view(failure.what()).starts_with("Failed to load the model at ")) {
      throw;
    }
    loadFailure(contentsOf, failure.what());
  } catch (const std::bad_alloc&) {
    loadFailure(contentsOf, "out of memory");
  } catch (const std::exception& failure) {
    loadFailure(contentsOf, failure.what());
  }
}

std::future<std::shared_ptr<MLModel>> MLModel::loadAsync(std::filesystem::path contentsOf,
                                                         MLModelConfiguration configuration) {
  // The path is moved into the task and the configuration is copied, so the caller's arguments may
  // be gone before the pool runs it.
  return ThreadPool::shared().submit([contentsOf = std::move(contentsOf), configuration] {
    return load(contentsOf, configuration);
  });
}

namespace {

// Every declared input, present with its declared shape, in its declared type.
FeatureArrays checkedInputs(const MLModel& model, const MLFeatureProvider& from) {
  FeatureArrays inputs;
  for (const auto& [name, feature] : model.modelDescription().inputDescriptionsByName) {
    const auto value = from.featureValue(name);
    // Only declared inputs are looked up; extra features in the provider are ignored.
    if (!value) predictionFailure(model.location(), "the input \"" + name + "\" is missing");
    const auto array = value->multiArrayValue();
    if (!array) {
      predictionFailure(model.location(), "the input \"" + name + "\" is not a multi-array");
    }
    // The constraint is dereferenced without a check, so every declared input must carry a
    // multi-array constraint.
    const auto& constraint = *feature.multiArrayConstraint;
    if (array->shape() != constraint.shape) {
      predictionFailure(model.location(), "the input \"" + name + "\" has the shape " +
                                              shapeText(array->shape()) + ", expected " +
                                              shapeText(constraint.shape));
    }
    // Arrays of the right type go through as they are (strides and all), so
    // large caches are never copied per call.
    inputs.emplace(name, array->dataType() == constraint.dataType
                             ? *array
                             : contiguousArray(*array, constraint.dataType));
  }
  // The inputs are keyed by name in the order of the description's map, not the provider's.
  return inputs;
}

// The executor's outputs, checked against the declared ones.
std::shared_ptr<MLFeatureProvider> outputFeatures(const MLModel& model,
                                                  const FeatureArrays& outputs) {
  std::map<std::string, MLFeatureValue, std::less<>> values;
  for (const auto& [name, feature] : model.modelDescription().outputDescriptionsByName) {
    const auto found = outputs.find(name);
    const auto& constraint = *feature.multiArrayConstraint;
    // Outputs get no type conversion, unlike inputs, so the shape and type must match exactly.
    // Outputs the executor produces but the manifest does not declare are dropped.
    if (found == outputs.end() || found->second.shape() != constraint.shape ||
        found->second.dataType() != constraint.dataType) {
      predictionFailure(model.location(), "the " + model.kind() +
                                              " executor did not produce the output \"" + name +
                                              "\" as declared");
    }
    values.emplace(name, MLFeatureValue(found->second));
  }
  return std::make_shared<MLDictionaryFeatureProvider>(std::move(values));
}

// Runs the executor: a failure other than the runtime's own becomes a
// prediction failure naming the model.
template <typename Run>
auto runExecutor(const std::filesystem::path& location, const Run& run) -> decltype(run()) {
  try {
    // A PlatformMLError keeps its own code; only other exceptions get rewrapped with the model's
    // folder.
    return run();
  } catch (const PlatformMLError&) {
    throw;
  } catch (const std::exception& failure) {
    predictionFailure(location, failure.what());
  }
}

}  // namespace

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& from,
                                                       const MLPredictionOptions&) const {
  // A missing or mismatched input throws here, before the executor sees any data.
  const FeatureArrays inputs = checkedInputs(*this, from);
  const FeatureArrays outputs = runExecutor(location_, [&] { return executor_->predict(inputs); });
  return outputFeatures(*this, outputs);
}

std::vector<std::shared_ptr<MLFeatureProvider>> MLModel::predictions(
    std::span<const MLFeatureProvider* const> batch, const MLPredictionOptions&) const {
  // Every element is checked before the executor runs, so a null pointer or a bad input anywhere
  // fails the whole call with no prediction made.
  std::vector<FeatureArrays> inputs;
  inputs.reserve(batch.size());
  for (const MLFeatureProvider* from : batch) {
    if (from == nullptr) {
      throw PlatformMLError(PlatformMLError::Code::invalidArgument, "No input features given");
    }
    inputs.push_back(checkedInputs(*this, *from));
  }
  const std::vector<FeatureArrays> outputs =
      runExecutor(location_, [&] { return executor_->predictBatch(inputs); });
  std::vector<std::shared_ptr<MLFeatureProvider>> results;
  results.reserve(outputs.size());
  // There is one checked provider per element that predictBatch returns, each validated like a
  // single prediction.
  for (const FeatureArrays& one : outputs) results.push_back(outputFeatures(*this, one));
  return results;
}

std::future<std::shared_ptr<MLFeatureProvider>> MLModel::predictionAsync(
    std::shared_ptr<const MLFeatureProvider> from, MLPredictionOptions options) const {
  // A null input is checked on the calling thread, so it throws directly instead of through the
  // future.
  if (!from) {
    throw PlatformMLError(PlatformMLError::Code::invalidArgument, "No input features given");
  }
  // shared_from_this requires the model to be owned by a shared_ptr, which load's make_shared
  // ensures. The captured pointer keeps the model alive while the task waits in the queue.
  auto self = shared_from_this();
  return ThreadPool::shared().submit([self = std::move(self), from = std::move(from), options] {
    return self->prediction(*from, options);
  });
}

}  // namespace platform::ml
