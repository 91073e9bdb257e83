// Decoding throughput of several sequences at once. Four sequences (each
// its own window, decoded greedily for --steps steps after its first step)
// are decoded by 1, 2 and 4 worker threads sharing one loaded decoder, whose
// concurrent steps are gathered into one product per layer; and, for
// comparison, by 4 workers each with a decoder of its own (the same weights
// loaded four times, so that nothing is gathered: every step reads its
// weights alone, as before steps were gathered). The variants run in turns,
// --repeat times; the medians give tokens per second and the ratios to one
// worker, all from the same run: wall | processor time. On a machine
// shared with other work, threads of one process get more of the cores
// the more of them there are, so the processor-time ratio is the one to
// read there.
//
//   batched_decoding_bench [--models tiny,base] [--steps N] [--repeat N]
//
// --steps 0 times only the steps handed over together (for profiles).
//
// The models are generated with this build's kestrune-make-test-model and
// kestrune-convert (16-bit weights) under the temporary folder, once.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/ML/Float16Conversion.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/System/ThreadPool.hpp"
#include "bench/BenchSupport.hpp"

namespace {

namespace fs = std::filesystem;
using benchsupport::firstLine;
using benchsupport::processSeconds;
using platform::ml::Float16;
using platform::ml::MLComputeUnits;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

constexpr size_t sequences = 4;
constexpr int64_t startOfTranscript = 50258;

fs::path modelFolder(const std::string& preset) {
  return benchsupport::generatedModels(
      fs::temp_directory_path() / ("kestrune-batch-bench-" + preset), preset);
}

// One sequence's decoder inputs: its window, its caches, the greedy token.
class Sequence {
 public:
  Sequence(const MLModel& decoder, unsigned seed) {
    for (const auto& [name, description] : decoder.modelDescription().inputDescriptionsByName) {
      const auto& constraint = *description.multiArrayConstraint;
      arrays_.emplace(name, MLMultiArray(constraint.shape, constraint.dataType));
    }
    MLMultiArray& window = arrays_.at("encoder_output_embeds");
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    Float16* values = window.data<Float16>();
    for (int64_t i = 0; i < window.count(); ++i) values[i] = Float16(normal(generator));
  }

  // Greedy steps at positions [first, first + count).
  void decode(const MLModel& decoder, int64_t first, int64_t count) {
    for (int64_t position = first; position < first + count; ++position) {
      setPosition(position);
      const auto outputs = decoder.prediction(provider());
      token_ = largest(*outputs->featureValue("logits")->multiArrayValue());
      keep(*outputs, position);
    }
  }

  MLDictionaryFeatureProvider provider() const {
    std::map<std::string, MLFeatureValue, std::less<>> values;
    for (const auto& [name, array] : arrays_) values.emplace(name, MLFeatureValue(array));
    return MLDictionaryFeatureProvider(std::move(values));
  }

  void setPosition(int64_t position) {
    arrays_.at("input_ids").data<int32_t>()[0] = static_cast<int32_t>(token_);
    arrays_.at("cache_length").data<int32_t>()[0] = static_cast<int32_t>(position);
    int32_t* mask = arrays_.at("kv_cache_update_mask").data<int32_t>();
    Float16* padding = arrays_.at("decoder_key_padding_mask").data<Float16>();
    const int64_t length = arrays_.at("kv_cache_update_mask").count();
    for (int64_t j = 0; j < length; ++j) {
      mask[j] = j == position ? 1 : 0;
      padding[j] = Float16(j <= position ? 0.0f : -10000.0f);
    }
  }

 private:
  static int64_t largest(const MLMultiArray& logits) {
    std::vector<float> values(static_cast<size_t>(logits.count()));
    platform::ml::convertFloat16ToFloat32(logits.data<Float16>(), values.data(), values.size());
    return std::max_element(values.begin(), values.end()) - values.begin();
  }

  void keep(const platform::ml::MLFeatureProvider& outputs, int64_t position) {
    for (const char* name : {"key", "value"}) {
      const auto updates =
          *outputs.featureValue(std::string(name) + "_cache_updates")->multiArrayValue();
      MLMultiArray& cache = arrays_.at(std::string(name) + "_cache");
      const int64_t length = cache.shape()[3];
      Float16* target = cache.data<Float16>();
      const Float16* source = updates.data<Float16>();
      for (int64_t c = 0; c < updates.count(); ++c) target[c * length + position] = source[c];
    }
  }

  std::map<std::string, MLMultiArray, std::less<>> arrays_;
  int64_t token_ = startOfTranscript;
};

struct Timing {
  double wall = 0;
  double cpu = 0;
};

// The four sequences decoded by `workers` threads (sequence i by thread
// i % workers), each thread with decoders[thread % decoders.size()], for
// `steps` steps from position 1 (the first steps, which make each window's
// cross-attention keys and values, were taken before).
Timing decodeAll(std::vector<Sequence>& all, const std::vector<std::shared_ptr<MLModel>>& decoders,
                 size_t workers, int64_t steps) {
  const auto start = Clock::now();
  const double cpuStart = processSeconds();
  std::vector<std::thread> threads;
  for (size_t t = 0; t < workers; ++t) {
    threads.emplace_back([&, t] {
      const MLModel& decoder = *decoders[t % decoders.size()];
      for (size_t i = t; i < all.size(); i += workers) all[i].decode(decoder, 1, steps);
    });
  }
  for (auto& thread : threads) thread.join();
  return {std::chrono::duration<double>(Clock::now() - start).count(), processSeconds() - cpuStart};
}

struct Options {
  std::vector<std::string> models{"tiny", "base"};
  int64_t steps = 48;
  size_t repeat = 3;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--steps" && i + 1 < argc) {
      options.steps = std::clamp<int64_t>(std::strtol(argv[++i], nullptr, 10), 0, 200);
    } else if (argument == "--repeat" && i + 1 < argc) {
      options.repeat = std::max<size_t>(1, std::strtoul(argv[++i], nullptr, 10));
    } else if (argument == "--models" && i + 1 < argc) {
      options.models.clear();
      std::stringstream list(argv[++i]);
      for (std::string name; std::getline(list, name, ',');) options.models.push_back(name);
    } else {
      std::fprintf(stderr,
                   "usage: batched_decoding_bench [--models tiny,base] [--steps N] [--repeat N]\n");
      std::exit(2);
    }
  }
  return options;
}

void benchModel(const std::string& preset, const Options& options) {
  const fs::path folder = modelFolder(preset) / "TextDecoder.mlmodelc";
  const platform::ml::MLModelConfiguration units{MLComputeUnits::cpuAndNeuralEngine};
  const std::vector<std::shared_ptr<MLModel>> shared{MLModel::load(folder, units)};
  std::vector<std::shared_ptr<MLModel>> separate;
  for (size_t i = 0; i < sequences; ++i) separate.push_back(MLModel::load(folder, units));
  std::vector<Sequence> all;
  for (size_t i = 0; i < sequences; ++i) {
    all.emplace_back(*shared[0], 100 + unsigned(i));
    all.back().decode(*shared[0], 0, 1);
    all.back().decode(*separate[i], 0, 1);
  }
  struct Variant {
    const char* label;
    size_t workers;
    const std::vector<std::shared_ptr<MLModel>>* decoders;
  };
  const Variant variants[] = {{"1 worker", 1, &shared},
                              {"2 workers, one decoder", 2, &shared},
                              {"4 workers, one decoder", 4, &shared},
                              {"4 workers, a decoder each (nothing gathered)", 4, &separate}};
  std::vector<std::vector<Timing>> timings(std::size(variants));
  for (size_t round = 0; round < options.repeat && options.steps > 0; ++round) {
    for (size_t v = 0; v < std::size(variants); ++v) {
      timings[v].push_back(
          decodeAll(all, *variants[v].decoders, variants[v].workers, options.steps));
    }
  }
  const auto median = [](std::vector<Timing> values) {
    std::sort(values.begin(), values.end(),
              [](const Timing& a, const Timing& b) { return a.wall < b.wall; });
    return values[values.size() / 2];
  };
  // One step of 1, 2 and 4 sequences handed over together (predictions()),
  // in turns: the cost of a step as the rows grow.
  for (auto& sequence : all) sequence.setPosition(8);
  std::vector<MLDictionaryFeatureProvider> providers;
  for (const auto& sequence : all) providers.push_back(sequence.provider());
  const size_t together[] = {1, 2, 4};
  std::vector<std::vector<Timing>> stepTimings(std::size(together));
  for (size_t round = 0; round < 10 * options.repeat; ++round) {
    for (size_t v = 0; v < std::size(together); ++v) {
      std::vector<const platform::ml::MLFeatureProvider*> batch;
      for (size_t i = 0; i < together[v]; ++i) batch.push_back(&providers[i]);
      const auto start = Clock::now();
      const double cpuStart = processSeconds();
      shared[0]->predictions(batch);
      stepTimings[v].push_back({std::chrono::duration<double>(Clock::now() - start).count(),
                                processSeconds() - cpuStart});
    }
  }
  const double tokens = double(sequences) * double(options.steps);
  const Timing one = options.steps > 0 ? median(timings[0]) : Timing{};
  std::printf("\n== %s-sized model, 16-bit decoder weights: %zu sequences x %lld steps\n",
              preset.c_str(), sequences, static_cast<long long>(options.steps));
  const Timing lone = median(stepTimings[0]);
  for (size_t v = 0; v < std::size(together); ++v) {
    const Timing t = median(stepTimings[v]);
    std::printf(
        "  one step of %zu sequence(s) together %8.2f ms wall %8.2f ms processor  %.2fx | %.2fx "
        "the tokens per second of a lone step\n",
        together[v], t.wall * 1e3, t.cpu * 1e3, double(together[v]) * lone.wall / t.wall,
        double(together[v]) * lone.cpu / t.cpu);
  }
  for (size_t v = 0; v < std::size(variants) && options.steps > 0; ++v) {
    const Timing t = median(timings[v]);
    std::printf(
        "  %-46s %8.1f ms wall %8.1f ms processor  %7.1f tokens/s  %.2fx | %.2fx one worker\n",
        variants[v].label, t.wall * 1e3, t.cpu * 1e3, tokens / t.wall, one.wall / t.wall,
        one.cpu / t.cpu);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  std::printf("machine: %u processors, %zu pool threads, load average %s\n",
              std::thread::hardware_concurrency(), platform::ThreadPool::shared().threadCount(),
              firstLine("/proc/loadavg").c_str());
  for (const auto& preset : options.models) benchModel(preset, options);
  std::printf("\nload average at the end: %s\n", firstLine("/proc/loadavg").c_str());
  return 0;
}
