/*
 * Names and selects the compute backend, and runs a batch through repeated single predictions. It
 * also provides manifest checks and array conversions. The checks look up inputs, outputs, integer
 * parameters and weight tensors, and throw modelLoadFailed with a readable message on any
 * mismatch. The conversions move values between MLMultiArray and float32 vectors, taking memcpy or
 * the float16 converters when the array is contiguous and element-wise access otherwise.
 */
#include "Platform/ML/ModelExecutor.hpp"

#include <cstring>

#include "Platform/ML/Float16Conversion.hpp"
#include "Platform/ML/MatrixUnits.hpp"
#include "Platform/ML/PlatformMLError.hpp"

namespace platform::ml {

std::string_view backendName(ComputeBackend backend) noexcept {
  switch (backend) {
    case ComputeBackend::cpu: return "cpu";
    case ComputeBackend::matrixUnits: return "matrix-units";
  }
  return "cpu";
}

ComputeBackend selectBackend(MLComputeUnits computeUnits) noexcept {
  // Only these two compute-unit settings allow the matrix units. cpuOnly, for example, gets the
  // plain CPU path even on an AMX machine.
  const bool accelerator =
      computeUnits == MLComputeUnits::all || computeUnits == MLComputeUnits::cpuAndNeuralEngine;
  return accelerator && kernels::matrixUnitLevel() != kernels::MatrixUnitLevel::none
             ? ComputeBackend::matrixUnits
             : ComputeBackend::cpu;
}

std::vector<FeatureArrays> ModelExecutor::predictBatch(
    std::span<const FeatureArrays> inputs) const {
  std::vector<FeatureArrays> outputs;
  outputs.reserve(inputs.size());
  // Inputs are predicted in order, one at a time. An exception from predict() propagates, and the
  // outputs gathered so far are dropped.
  for (const FeatureArrays& one : inputs) outputs.push_back(predict(one));
  return outputs;
}

namespace manifest_checks {

void fail(const ExecutorContext& context, const std::string& problem) {
  // Always throws, so the code after a failed check in its callers never runs.
  throw PlatformMLError(PlatformMLError::Code::modelLoadFailed, context.fileLabel + ": " + problem);
}

namespace {
const MLMultiArrayConstraint& feature(const ExecutorContext& context,
                                      const MLFeatureDescription* found, const char* role,
                                      std::string_view name, MLMultiArrayDataType dataType,
                                      size_t rank) {
  const std::string label = std::string(role) + " \"" + std::string(name) + "\"";
  if (found == nullptr) fail(context, "the " + context.manifest.kind + " kind needs the " + label);
  const auto& constraint = *found->multiArrayConstraint;
  // Both the data type and the rank must match exactly; the other dimensions of the shape are not
  // checked here.
  if (constraint.dataType != dataType) {
    fail(context, "the " + label + " must be " + std::string(dataTypeName(dataType)) + ", not " +
                      std::string(dataTypeName(constraint.dataType)));
  }
  if (constraint.shape.size() != rank) {
    fail(context, "the " + label + " must have " + std::to_string(rank) + " dimensions, not " +
                      shapeText(constraint.shape));
  }
  return constraint;
}
}  // namespace

const MLMultiArrayConstraint& input(const ExecutorContext& context, std::string_view name,
                                    MLMultiArrayDataType dataType, size_t rank) {
  return feature(context, context.manifest.findInput(name), "input", name, dataType, rank);
}

const MLMultiArrayConstraint& output(const ExecutorContext& context, std::string_view name,
                                     MLMultiArrayDataType dataType, size_t rank) {
  return feature(context, context.manifest.findOutput(name), "output", name, dataType, rank);
}

int64_t integer(const ExecutorContext& context, std::string_view name) {
  const auto& parameters = context.manifest.parameters;
  const auto found = parameters.find(std::string(name));
  if (found == parameters.end()) {
    fail(context, "the parameter \"" + std::string(name) + "\" is missing");
  }
  // The value must be a JSON integer greater than zero. For example, 0, -4 and 3.5 are all
  // rejected, and dump() shows the offending value.
  if (!found->is_number_integer() || found->get<int64_t>() <= 0) {
    fail(context, "the parameter \"" + std::string(name) + "\" is " + found->dump() +
                      ", not a positive integer");
  }
  return found->get<int64_t>();
}

const TensorInfo& tensor(const ExecutorContext& context, std::string_view name,
                         const std::vector<int64_t>& shape) {
  if (!context.weights) fail(context, "the model has no weights");
  const TensorInfo* info = context.weights->find(name);
  if (info == nullptr) {
    // Tensor errors name the weights file path, not the manifest's file label.
    throw PlatformMLError(
        PlatformMLError::Code::modelLoadFailed,
        context.weights->path().string() + ": no tensor \"" + std::string(name) + "\"");
  }
  // Shapes must match dimension for dimension; a tensor with the same element count but a
  // different shape is rejected.
  if (info->shape != shape) {
    throw PlatformMLError(PlatformMLError::Code::modelLoadFailed,
                          context.weights->path().string() + ": tensor \"" + std::string(name) +
                              "\" has the shape " + shapeText(info->shape) + ", expected " +
                              shapeText(shape));
  }
  return *info;
}

}  // namespace manifest_checks

std::vector<float> floatValues(const MLMultiArray& array) {
  std::vector<float> values(static_cast<size_t>(array.count()));
  // The fast paths need contiguous storage. Strided arrays and other data types go through
  // toFloatVector().
  if (array.isContiguous()) {
    switch (array.dataType()) {
      case MLMultiArrayDataType::float32:
        std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
        return values;
      case MLMultiArrayDataType::float16:
        convertFloat16ToFloat32(array.data<Float16>(), values.data(), values.size());
        return values;
      default: break;
    }
  }
  return array.toFloatVector();
}

MLMultiArray arrayFromFloats(std::span<const float> values, const std::vector<int64_t>& shape,
                             MLMultiArrayDataType dataType) {
  MLMultiArray array(shape, dataType);
  // The count is checked before any write, so a mismatched input never leaves a half-filled array.
  if (static_cast<size_t>(array.count()) != values.size()) {
    throw PlatformMLError(
        PlatformMLError::Code::invalidArgument,
        std::to_string(values.size()) + " values do not fill the shape " + shapeText(shape));
  }
  switch (dataType) {
    case MLMultiArrayDataType::float32:
      std::memcpy(array.dataPointer(), values.data(), values.size() * sizeof(float));
      break;
    case MLMultiArrayDataType::float16:
      convertFloat32ToFloat16(values.data(), array.data<Float16>(), values.size());
      break;
    default:
      // Other data types are filled element by element through setNumber with flat indices.
      for (size_t i = 0; i < values.size(); ++i) {
        array.setNumber(static_cast<int64_t>(i), values[i]);
      }
  }
  return array;
}

MLMultiArray contiguousArray(const MLMultiArray& array, MLMultiArrayDataType dataType) {
  // With the same type, a contiguous array is returned as it is and a strided one is copied.
  if (array.dataType() == dataType) return array.isContiguous() ? array : array.copy();
  const bool floating = [](MLMultiArrayDataType type) {
    return type == MLMultiArrayDataType::float16 || type == MLMultiArrayDataType::float32;
  }(array.dataType());
  if (floating &&
      (dataType == MLMultiArrayDataType::float16 || dataType == MLMultiArrayDataType::float32)) {
    // A float16 to float32 conversion, or the reverse, goes through a float32 vector and the bulk
    // converters.
    return arrayFromFloats(floatValues(array), array.shape(), dataType);
  }
  MLMultiArray result(array.shape(), dataType);
  // Any other pair of types is converted one element at a time through number() and setNumber().
  for (int64_t i = 0; i < array.count(); ++i) result.setNumber(i, array.number(i));
  return result;
}

}  // namespace platform::ml
