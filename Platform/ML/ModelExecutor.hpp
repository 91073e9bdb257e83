#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/MLComputeUnits.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/ModelManifest.hpp"
#include "Platform/ML/SafeTensors.hpp"

namespace platform::ml {

using FeatureArrays = std::map<std::string, MLMultiArray, std::less<>>;

// The processors a model runs on: the CPU's vector units in float32 (and
// 16-bit weights), or its matrix units with BF16 operands (see
// MatrixUnits.hpp) where the configuration allows the accelerator (the
// units `all` and `cpuAndNeuralEngine`) and the CPU has them. Executors
// receive the choice; callers of the runtime only choose compute units.
enum class ComputeBackend { cpu, matrixUnits };
std::string_view backendName(ComputeBackend backend) noexcept;
ComputeBackend selectBackend(MLComputeUnits computeUnits) noexcept;

struct ExecutorContext {
  const ModelManifest& manifest;
  std::shared_ptr<const SafeTensors> weights;  // null for kinds without weights
  ComputeBackend backend = ComputeBackend::cpu;
  std::string fileLabel;  // the model.json path, for messages
};

// Runs one kind of model. predict() gets every declared input with its
// declared shape and type (possibly strided: read through the strides, or
// take contiguousArray()), and returns every declared output; it
// is called from many threads at once and must keep no per-call state in
// the executor.
class ModelExecutor {
 public:
  virtual ~ModelExecutor() = default;
  virtual FeatureArrays predict(const FeatureArrays& inputs) const = 0;
  // Several predictions at once, outputs in input order; the first bad
  // input fails the call. Executors whose predictions share work (a
  // decoder step reads its weights once for all sequences) do them
  // together; by default they run one after another.
  virtual std::vector<FeatureArrays> predictBatch(std::span<const FeatureArrays> inputs) const;
};

struct ExecutorKind {
  std::string_view kind;
  bool needsWeights;
  // Checks the manifest's parameters, features and the weights; throws
  // PlatformMLError (modelLoadFailed) naming what is wrong.
  std::unique_ptr<const ModelExecutor> (*create)(const ExecutorContext& context);
};

// The kinds this runtime can run.
std::span<const ExecutorKind> executorKinds();
const ExecutorKind* findExecutorKind(std::string_view kind);

// Checks used by the executors' factories; each throws PlatformMLError
// (modelLoadFailed) with the file label in front.
namespace manifest_checks {
[[noreturn]] void fail(const ExecutorContext& context, const std::string& problem);
// The declared input/output of that name with that data type and rank.
const MLMultiArrayConstraint& input(const ExecutorContext& context, std::string_view name,
                                    MLMultiArrayDataType dataType, size_t rank);
const MLMultiArrayConstraint& output(const ExecutorContext& context, std::string_view name,
                                     MLMultiArrayDataType dataType, size_t rank);
// A positive integer parameter.
int64_t integer(const ExecutorContext& context, std::string_view name);
// The weights tensor of that name with exactly that shape.
const TensorInfo& tensor(const ExecutorContext& context, std::string_view name,
                         const std::vector<int64_t>& shape);
}  // namespace manifest_checks

// A contiguous array of `dataType` holding the values of `array` (the same
// handle when nothing needs to change).
MLMultiArray contiguousArray(const MLMultiArray& array, MLMultiArrayDataType dataType);

// Float32 copies of an array's values in row-major order, and the reverse
// into a fresh array of the given shape and type.
std::vector<float> floatValues(const MLMultiArray& array);
MLMultiArray arrayFromFloats(std::span<const float> values, const std::vector<int64_t>& shape,
                             MLMultiArrayDataType dataType);

}  // namespace platform::ml
