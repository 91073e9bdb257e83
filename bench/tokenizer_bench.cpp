// Loading cost of the real multilingual Whisper tokenizer (50,000 merges,
// 51,865 ids): reading tokenizer.json into a Config tree, and building the
// whole tokenizer from the two files. The target is under 150 ms.
// UnigramLongWord shows that a unigram word costs time in proportion to its
// length (the fitted complexity and the time per character at each length).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "OrvaneCore/External/Hub/ConfigurationReader.hpp"
#include "OrvaneCore/External/Tokenizers/Tokenizer.hpp"
#include "OrvaneCore/External/Tokenizers/UnigramTokenizer.hpp"

namespace {

const std::filesystem::path folder =
    std::filesystem::path(KESTRUNE_DATA_DIR) / "tokenizers" / "multilingual";

void ReadTokenizerJSON(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvane::readConfiguration(folder / "tokenizer.json"));
  }
}
BENCHMARK(ReadTokenizerJSON)->Unit(benchmark::kMillisecond);

void LoadTokenizer(benchmark::State& state) {
  for (auto _ : state) {
    const orvane::Config config = orvane::readConfiguration(folder / "tokenizer_config.json");
    const orvane::Config data = orvane::readConfiguration(folder / "tokenizer.json");
    benchmark::DoNotOptimize(orvane::AutoTokenizer::from(config, data, true));
  }
}
BENCHMARK(LoadTokenizer)->Unit(benchmark::kMillisecond);

void EncodeSentence(benchmark::State& state) {
  const auto tokenizer =
      orvane::AutoTokenizer::from(orvane::readConfiguration(folder / "tokenizer_config.json"),
                                  orvane::readConfiguration(folder / "tokenizer.json"), true);
  const std::string text =
      " And so, my fellow Americans, ask not what your country can do for you, ask what you can "
      "do for your country.";
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer->encode(text));
}
BENCHMARK(EncodeSentence)->Unit(benchmark::kMicrosecond);

// A word without spaces of state.range(0) characters, cut by a small
// unigram vocabulary into two- and one-character pieces and unknowns.
void UnigramLongWord(benchmark::State& state) {
  using orvane::Config;
  const auto piece = [](const char* text, float score) { return Config::array({text, score}); };
  const Config data = Config::dictionary(
      {{"model", Config::dictionary(
                     {{"type", "Unigram"},
                      {"unk_id", 0},
                      {"vocab", Config::array({piece("<unk>", 0), piece("a", -1), piece("b", -1),
                                               piece("c", -1), piece("ab", -1), piece("bc", -1),
                                               piece("abc", -5)})}})}});
  const orvane::UnigramTokenizer model(Config(), data, {});
  std::string word;
  while (word.size() < static_cast<size_t>(state.range(0))) word += "abcq";
  word.resize(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(model.tokenize(word));
  state.SetComplexityN(state.range(0));
  state.counters["seconds_per_char"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(UnigramLongWord)
    ->RangeMultiplier(8)
    ->Range(1 << 9, 1 << 18)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
