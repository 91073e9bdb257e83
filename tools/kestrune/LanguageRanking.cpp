/*
 * Runs the engine's language detection on one window of audio and turns the logits it saw into a
 * ranked probability list. rankLanguages pads or trims the samples to a window, then extracts mel
 * features and encodes them. The decoder detects the language from a start-of-transcript prompt,
 * using a LogitsKeeper that records each step's logits before handing the choice to a greedy
 * sampler. distribution then applies a softmax over the language tokens of those logits and sorts
 * the result.
 */
#include "tools/kestrune/LanguageRanking.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "Kestrune/Core/Audio/AudioProcessing.hpp"
#include "Kestrune/Core/EngineModels.hpp"
#include "Kestrune/Core/Kestrune.hpp"
#include "Kestrune/Core/Text/TokenSampler.hpp"
#include "Kestrune/Core/Text/WhisperTokenizer.hpp"
#include "Kestrune/Core/TextDecoding.hpp"
#include "Kestrune/Utilities/WhisperError.hpp"

namespace kestrune::cli {

namespace {

using platform::ml::MLMultiArray;

// The greedy choice, keeping the logits it was shown: by then the decoder
// has left only the language tokens standing.
class LogitsKeeper final : public TokenSampling {
 public:
  explicit LogitsKeeper(int64_t endToken)
      : greedy_(platform::ml::Float16(0.0f), endToken, DecodingOptions{}) {}

  SamplingResult update(const std::vector<int64_t>& tokens, const MLMultiArray& logits,
                        const std::vector<float>& logProbs) override {
    // Replaced on every step, so only the last step's logits remain; with no step, they stay empty
    // and so does the distribution.
    logits_ = logits.toFloatVector();
    return greedy_.update(tokens, logits, logProbs);
  }
  SamplingResult finalize(const std::vector<int64_t>& tokens,
                          const std::vector<float>& logProbs) override {
    return greedy_.finalize(tokens, logProbs);
  }
  const std::vector<float>& logits() const { return logits_; }

 private:
  GreedyTokenSampler greedy_;
  std::vector<float> logits_;
};

std::string languageCode(const WhisperTokenizer& tokenizer, int64_t token) {
  std::string text = tokenizer.decode({token});
  // Strips '<', '|' and '>' from both ends, turning "<|en|>" into "en".
  const auto trimmed = [](char c) { return c == '<' || c == '|' || c == '>'; };
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), trimmed));
  text.erase(std::find_if_not(text.rbegin(), text.rend(), trimmed).base(), text.end());
  return text;
}

// Softmax over the language tokens' logits.
std::vector<std::pair<std::string, double>> distribution(const WhisperTokenizer& tokenizer,
                                                         const std::vector<float>& logits) {
  std::vector<std::pair<std::string, double>> ranked;
  // Subtracting the highest logit keeps every weight at most 1 and free of overflow: logits 10 and
  // 8 give weights 1 and about 0.135, that is probabilities of about 0.881 and 0.119.
  double highest = -INFINITY;
  for (const int64_t token : tokenizer.allLanguageTokens()) {
    // Tokens outside the logits vector are ignored.
    if (token < 0 || token >= static_cast<int64_t>(logits.size())) continue;
    highest = std::max(highest, static_cast<double>(logits[static_cast<size_t>(token)]));
  }
  double total = 0;
  for (const int64_t token : tokenizer.allLanguageTokens()) {
    if (token < 0 || token >= static_cast<int64_t>(logits.size())) continue;
    const double weight = std::exp(logits[static_cast<size_t>(token)] - highest);
    // Drops a NaN such as -inf minus -inf; a masked -inf logit gives weight 0 and is kept.
    if (!std::isfinite(weight)) continue;
    ranked.emplace_back(languageCode(tokenizer, token), weight);
    total += weight;
  }
  // Leaves zeros rather than dividing by a zero total.
  for (auto& entry : ranked) entry.second = total > 0 ? entry.second / total : 0;
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    // Equal probabilities fall back to code order, so the listing is the same on every run.
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  return ranked;
}

}  // namespace

LanguageRanking rankLanguages(Kestrune& engine, const std::vector<float>& samples) {
  const auto tokenizer = engine.tokenizer();
  const auto& decoder = engine.textDecoder();
  if (!tokenizer || !decoder) throw WhisperError::tokenizerUnavailable();
  if (!decoder->isModelMultilingual()) {
    throw WhisperError::decodingFailed("Language detection not supported for this model");
  }
  const auto padded = engine.audioProcessor()->padOrTrim(samples, 0, engine.windowSamples());
  if (!padded) throw WhisperError::transcriptionFailed("The audio holds no samples");
  const auto mel = extractFeatures(*engine.featureExtractor(), *padded);
  if (!mel) throw WhisperError::transcriptionFailed("Mel output is nil");
  const auto encoded = encodeFeatures(*engine.audioEncoder(), *mel);
  if (!encoded) throw WhisperError::transcriptionFailed("Encoder output is nil");

  const auto& special = tokenizer->specialTokens();
  // The prompt is the start-of-transcript token alone.
  auto inputs = decoder->prepareDecoderInputs({special.startOfTranscriptToken});
  LogitsKeeper sampler(special.endToken);
  const auto detected = decoder->detectLanguage(*encoded, *inputs, sampler, DecodingOptions{},
                                                platform::ml::Float16(0.0f));
  return {detected.language, distribution(*tokenizer, sampler.logits())};
}

}  // namespace kestrune::cli
