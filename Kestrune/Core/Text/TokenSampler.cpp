/*
 * Samples the next token from a decoder step's scores. The greedy sampler copies the scores into a
 * reused scratch buffer, divides them by the temperature when it is not zero, and normalises with
 * one log-sum-exp. It then takes the arg-max at temperature 0 or draws among the top K otherwise,
 * and returns the running token and log-probability lists with one entry added, marked complete
 * when the end token was chosen. `finalize` closes a sequence with the end token. The beam-search
 * sampler only checks its beam size and patience at construction; its `update` and `finalize`
 * always throw.
 */
#include "Kestrune/Core/Text/TokenSampler.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "Kestrune/Core/Text/LogitsAccess.hpp"
#include "Kestrune/Utilities/WhisperError.hpp"
#include "Platform/ML/VectorKernels.hpp"

namespace kestrune {

namespace kernels = platform::ml::kernels;
using platform::ml::Float16;

namespace {

// Log-probability of the fallback choice in `update` when the scores cannot be normalised.
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

// Shortest text that reads back as the same float, with ".0" for whole
// numbers ("1.0", "0.5").
std::string floatText(float value) {
  char buffer[32];
  // `to_chars` without a format writes the shortest text that reads back as the same float, so
  // 2.0f comes out as "2" before the suffix below.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  std::string text(buffer, end);
  // Only finite values without a point or exponent get ".0": "2" becomes "2.0", while "1e+20",
  // "inf" and "nan" stay as written.
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

// A seed from the options makes the random draws repeatable; without one, every sampler gets a
// fresh seed from `random_device`.
GreedyTokenSampler::GreedyTokenSampler(Float16 temperature, int64_t eotToken,
                                       DecodingOptions decodingOptions)
    : temperature_(temperature),
      eotToken_(eotToken),
      decodingOptions_(std::move(decodingOptions)),
      generator_(decodingOptions_.seed
                     ? static_cast<std::mt19937::result_type>(*decodingOptions_.seed)
                     : std::random_device{}()) {}

void GreedyTokenSampler::validate() const {
  // Only sampling needs `topK`; at temperature 0 the arg-max is taken and `topK` is ignored.
  if (temperature_ != Float16(0) && decodingOptions_.topK < 1) {
    throw WhisperError::decodingFailed(
        "topK must be at least 1 when the temperature is not 0, got " +
        std::to_string(decodingOptions_.topK));
  }
}

SamplingResult GreedyTokenSampler::update(const std::vector<int64_t>& tokens,
                                          const platform::ml::MLMultiArray& logits,
                                          const std::vector<float>& logProbs) {
  // Checked on every step, so bad options throw before any scores are read.
  validate();
  LogitsAccess::readScores(logits, scratch_);
  if (temperature_ != Float16(0)) {
    // The factor is formed in half precision, as the model's own scale is.
    const Float16 inverse = Float16(1) / temperature_;
    kernels::scaleAndOffset(scratch_, static_cast<float>(inverse), 0, scratch_);
  }
  // log p[k] = scaled[k] - log(sum(exp(scaled))): one normaliser serves both
  // the greedy and the top-K choice without a full softmax array.
  const float logNormaliser = kernels::logSumExp(scratch_);
  // If the normaliser is not finite, for example when filters set every score to minus infinity,
  // the end token is chosen with a log-probability of minus infinity, which ends the sequence.
  Choice choice{eotToken_, negativeInfinity};
  if (std::isfinite(logNormaliser)) {
    if (temperature_ == Float16(0)) {
      const auto token = static_cast<int64_t>(kernels::argMax(scratch_));
      choice = {token, scratch_[token] - logNormaliser};
    } else {
      choice = chooseTopK(scratch_, logNormaliser);
    }
  }
  // The result starts as copies of the caller's lists, so the caller's vectors are left unchanged.
  SamplingResult result{tokens, logProbs, choice.token == eotToken_};
  result.tokens.push_back(choice.token);
  // Log-probabilities are capped at 0, because rounding in the scaled scores can push a value
  // slightly above it.
  result.logProbs.push_back(std::min(0.0f, choice.logProb));
  return result;
}

GreedyTokenSampler::Choice GreedyTokenSampler::chooseTopK(const std::vector<float>& scaled,
                                                          float logNormaliser) {
  const auto best = kernels::topK(scaled, static_cast<size_t>(decodingOptions_.topK));
  // The probabilities are measured against the whole distribution, so their sum is at most 1 and
  // is not renormalised.
  probabilities_.resize(best.size());
  float sum = 0;
  for (size_t i = 0; i < best.size(); ++i) {
    probabilities_[i] = std::exp(best[i].value - logNormaliser);
    sum += probabilities_[i];
  }
  // 24 random bits give a uniform draw in [0, 1) at float resolution.
  const float unit = static_cast<float>(generator_() >> 8) * 0x1p-24f;
  // Scaling the draw by the sum stands in for renormalising. For probabilities 0.5 and 0.3 (sum
  // 0.8) and unit 0.7, draw = 0.56; the running total 0.5 does not exceed it, but 0.8 does, so
  // index 1 is chosen.
  const float draw = unit * sum;
  // If rounding keeps the running total at or below the draw, the most likely candidate (index 0)
  // is chosen.
  size_t chosen = 0;
  float running = 0;
  for (size_t i = 0; i < best.size(); ++i) {
    running += probabilities_[i];
    if (running > draw) {
      chosen = i;
      break;
    }
  }
  // The log-probability is that of the whole distribution, not of the
  // renormalised top k.
  return {static_cast<int64_t>(best[chosen].index), best[chosen].value - logNormaliser};
}

SamplingResult GreedyTokenSampler::finalize(const std::vector<int64_t>& tokens,
                                            const std::vector<float>& logProbs) {
  // The result is always marked complete. The end token is added with log-probability 0 when the
  // sequence is empty or does not already end with it.
  SamplingResult result{tokens, logProbs, true};
  if (tokens.empty() || tokens.back() != eotToken_) {
    result.tokens.push_back(eotToken_);
    result.logProbs.push_back(0);
  }
  return result;
}

BeamSearchTokenSampler::BeamSearchTokenSampler(int64_t beamSize, int64_t eotToken, float patience)
    : beamSize_(beamSize), eotToken_(eotToken), patience_(patience), maxCandidates_(0) {
  // Truncated product: beam size 5 with patience 1.5 gives 7 candidates. A NaN patience fails both
  // comparisons below and throws.
  const float candidates = std::trunc(static_cast<float>(beamSize) * patience);
  // The upper bound keeps the conversion to an integer defined.
  if (!(candidates >= 1 && candidates < 0x1p62f)) {
    throw WhisperError::decodingFailed("Invalid beam size " + std::to_string(beamSize) +
                                       " or patience " + floatText(patience));
  }
  maxCandidates_ = static_cast<int64_t>(candidates);
}

SamplingResult BeamSearchTokenSampler::update(const std::vector<int64_t>&,
                                              const platform::ml::MLMultiArray&,
                                              const std::vector<float>&) {
  throw WhisperError::decodingFailed("Not implemented: update(tokens:logits:logProbs:)");
}

SamplingResult BeamSearchTokenSampler::finalize(const std::vector<int64_t>&,
                                                const std::vector<float>&) {
  throw WhisperError::decodingFailed("Not implemented: finalize(tokens:logProbs:)");
}

}  // namespace kestrune
