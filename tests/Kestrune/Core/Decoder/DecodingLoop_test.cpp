/*
 * Drives TextDecoder::decodeText against a scripted decoder whose step t returns logits chosen by
 * a script function and records what each step was fed. Window bundles that decoder, its prefilled
 * inputs and a zero encoder output, and decode runs one window with a greedy sampler that ends on
 * EOT. The tests trace step counts, prompt handling, update and padding masks, caches and
 * alignment rows through the loop. They also cover early stops on the first sampled token, the
 * language choice, refusals before any prediction, failing model outputs and stop answers from the
 * progress callback. Two tests run a second window on the same inputs to show what the stores keep
 * between windows.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "Kestrune/Core/Constants.hpp"
#include "Kestrune/Core/Text/TokenSampler.hpp"
#include "Kestrune/Core/TextDecoder.hpp"
#include "Kestrune/Utilities/WhisperError.hpp"
#include "tests/Kestrune/Core/Decoder/ScriptedDecoder.hpp"

namespace kestrune {
namespace {

using namespace kestrune::scripted;

// With default options the prefill makes this four-token prompt, which the steps feed at positions
// 0 to 3.
const std::vector<int64_t> defaultPrompt = {SOT, EN, TRANSCRIBE, T0};

// A multilingual scripted decoder with inputs prefilled from `prefill`.
struct Window {
  // Inputs are prepared from the start token alone and then prefilled from `prefill`, which builds
  // the initial prompt. For example, previous-text prompt tokens 5 and 6 give SOP, 5, 6 ahead of
  // the start token.
  explicit Window(const DecodingOptions& prefill = {}) {
    decoder.setTokenizer(std::make_shared<FakeTokenizer>());
    decoder.setIsModelMultilingual(true);
    inputs = decoder.prepareDecoderInputs({SOT});
    decoder.prefillDecoderInputs(inputs, prefill);
  }

  // The temperature is turned into a Float16 for the sampler, which is why 0.2 comes back as a
  // rounded half-precision value.
  DecodingResult decode(const DecodingOptions& options = {}, float temperature = 0,
                        const TranscriptionCallback& callback = nullptr) {
    GreedyTokenSampler sampler(Float16(temperature), EOT, options);
    return decoder.decodeText(encoderOutput, *inputs, sampler, options, callback);
  }

  ScriptedDecoder decoder;
  std::shared_ptr<DecodingInputs> inputs;
  // The zero encoder output is 1 x 8 x 1 x W, and W is also the width of each alignment row.
  MLMultiArray encoderOutput = orvane::makeMultiArray({1, 8, 1, ScriptedDecoder::W},
                                                      MLMultiArrayDataType::float16, Float16(0));
};

// Step t prefers text token 400 + t, so every fed token tells its step.
StepLogits countingScript(int64_t step) {
  // A single score makes greedy sampling pick 400 + step. Step 3 therefore yields 403.
  return StepLogits{{{400 + step, 1.0f}}};
}

// The check passes only when the call throws a WhisperError with both this kind and this message.
// A call that returns fails the test, and other exception types propagate out.
void expectWhisperError(const std::function<void()>& call, WhisperError::Case kind,
                        const std::string& message) {
  try {
    call();
    FAIL() << "expected " << message;
  } catch (const WhisperError& error) {
    EXPECT_EQ(error.kind(), kind);
    EXPECT_EQ(error.message(), message);
  }
}

// A four-token prompt with sampleLength 224 gives min(4 + 224 - 1, 223) = 223 steps, so the
// context limit, not the sample length, ends the loop.
TEST(DecodingLoopTest, FourTokenPromptRunsAtMost223Steps) {
  Window window;
  window.decoder.script = countingScript;
  const auto result = window.decode(DecodingOptions{.sampleLength = 224});

  ASSERT_EQ(window.decoder.fed.size(), 223u);
  for (int64_t t = 0; t < 223; ++t) {
    EXPECT_EQ(window.decoder.fed[t].position, t);
    // The first three predictions are discarded: the prompt is fed, then
    // each step feeds what the step before chose.
    EXPECT_EQ(window.decoder.fed[t].token, t < 4 ? defaultPrompt[t] : 400 + t - 1) << t;
  }
  ASSERT_EQ(result.tokens.size(), 224u);  // 223 tokens and the end token
  // The 219 sampled tokens at indices 4 to 222 come from steps 3 to 221. The prediction of step
  // 222, the last step, is not kept, and the end token closes the list.
  EXPECT_EQ(result.tokens[4], 403);       // the first sampled token comes from step 3
  EXPECT_EQ(result.tokens[222], 400 + 221);
  EXPECT_EQ(result.tokens.back(), EOT);
  ASSERT_TRUE(result.timings);
  EXPECT_EQ(result.timings->totalDecodingLoops, 223);
  // There is one cache write fewer than steps, because the last step's outputs are not written.
  EXPECT_EQ(result.timings->totalKVUpdateRuns, 222);
  // The first token's time is recorded, so it is no longer the max sentinel.
  EXPECT_LT(result.timings->firstTokenTime, std::numeric_limits<double>::max());
}

TEST(DecodingLoopTest, SampleLengthBoundsTheLoop) {
  Window window;
  window.decoder.script = countingScript;
  const auto result = window.decode(DecodingOptions{.sampleLength = 3});
  // Four prompt positions plus two more predictions: min(4 + 3 - 1, 223).
  EXPECT_EQ(window.decoder.fed.size(), 6u);
  // Steps 3, 4 and 5 each add one sampled token, so sampleLength counts sampled tokens, and the
  // end token is appended after them.
  EXPECT_EQ(result.tokens, (std::vector<int64_t>{SOT, EN, TRANSCRIBE, T0, 403, 404, 405, EOT}));
}

TEST(DecodingLoopTest, MasksAndCachesFollowTheSteps) {
  Window window;
  // Step 6 chooses the end token, so the window feeds positions 0 to 6 and ends there.
  window.decoder.giveAlignment = true;
  window.decoder.script = [](int64_t step) {
    return step == 6 ? StepLogits{{{EOT, 1.0f}}} : countingScript(step);
  };
  const auto result = window.decode();

  const auto& fed = window.decoder.fed;
  ASSERT_EQ(fed.size(), 7u);
  // The update mask marks only the position being written. The padding mask is 0 up to that
  // position and -10000 after it.
  EXPECT_EQ(fed[0].updateMask, (std::vector<int32_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(fed[0].paddingMask,
            (std::vector<float>{0, -10000, -10000, -10000, -10000, -10000, -10000, -10000}));
  // What the step at position 4 sees, after the step at position 3.
  EXPECT_EQ(fed[4].updateMask, (std::vector<int32_t>{0, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(fed[4].paddingMask, (std::vector<float>{0, 0, 0, 0, 0, -10000, -10000, -10000}));

  ASSERT_TRUE(result.cache && result.cache->keyCache && result.cache->valueCache);
  const auto& keys = *result.cache->keyCache;
  const auto& values = *result.cache->valueCache;
  // The cache is embedding-major: element (e, t) sits at e * S + t. The script writes each value
  // as the negated key.
  for (int64_t e = 0; e < ScriptedDecoder::D; ++e) {
    for (int64_t t = 0; t < 8; ++t) {
      // Step 6 chose the end token, so it wrote nothing.
      const float expected = t < 6 ? ScriptedDecoder::keyValue(t, e) : 0.0f;
      EXPECT_EQ(keys.number(e * ScriptedDecoder::S + t), expected) << e << "," << t;
      EXPECT_EQ(values.number(e * ScriptedDecoder::S + t), -expected) << e << "," << t;
    }
  }
  // The caches in the result are the decoder's own, not copies.
  EXPECT_TRUE(keys.sharesStorage(window.inputs->keyCache()));
  ASSERT_TRUE(result.cache->alignmentWeights);
  const auto& alignment = *result.cache->alignmentWeights;
  for (int64_t row = 0; row < 8; ++row) {
    // Row t + 1 holds what the step at position t returned (t + 1).
    const float expected = row >= 1 && row <= 6 ? static_cast<float>(row) : 0.0f;
    EXPECT_EQ(alignment.number(row * ScriptedDecoder::W), expected) << row;
  }
}

// The first column of each alignment row of a result.
std::vector<float> alignmentRowValues(const DecodingResult& result) {
  // Reads column 0 of each row. The result must carry alignment weights, because they are
  // dereferenced unchecked.
  std::vector<float> values;
  const auto& alignment = *result.cache->alignmentWeights;
  for (int64_t row = 0; row < alignment.shape()[0]; ++row) {
    values.push_back(static_cast<float>(alignment.number(row * alignment.shape()[1])));
  }
  return values;
}

// The result's alignment rows are those of its own tokens, from the
// start-of-transcript token on, and only what this window's steps wrote:
// the step at position t writes t + 1 into row t + 1.
TEST(DecodingLoopTest, AlignmentRowsAreThoseOfTheWindowsTokens) {
  // Builds a script that chooses the end token at lastStep and counts otherwise.
  const auto endsAt = [](int64_t lastStep) {
    return [lastStep](int64_t step) {
      return step == lastStep ? StepLogits{{{EOT, 1.0f}}} : countingScript(step);
    };
  };
  // A previous-text prompt puts the start-of-transcript token at position 3.
  Window prompted(DecodingOptions{.promptTokens = std::vector<int64_t>{5, 6}});
  prompted.decoder.giveAlignment = true;
  prompted.decoder.script = endsAt(8);
  const auto withPrompt = prompted.decode();
  ASSERT_EQ(withPrompt.tokens, (std::vector<int64_t>{SOT, EN, TRANSCRIBE, T0, 406, 407, EOT}));
  ASSERT_TRUE(withPrompt.cache->alignmentWeights);
  // There are seven rows, one per result token, taken from the start-of-transcript position on.
  // Result row 0 is store row 3, written by the step at position 2, and rows 1 to 5 are steps 3 to
  // 7.
  EXPECT_EQ(withPrompt.cache->alignmentWeights->shape(),
            (std::vector<int64_t>{7, ScriptedDecoder::W}));
  // The end token was chosen, not fed: its row was never written.
  EXPECT_EQ(alignmentRowValues(withPrompt), (std::vector<float>{3, 4, 5, 6, 7, 8, 0}));

  // A long window, then a short one on the same inputs: the rows the short
  // one did not write still hold the long one's weights in the store.
  Window window;
  window.decoder.giveAlignment = true;
  window.decoder.script = endsAt(10);
  window.decode();
  // The reset clears the inputs for a new window, but the scripted decoder's step count carries
  // on. The second window's steps are therefore numbered 11 to 16, and step 14 feeds its last
  // prompt token.
  window.inputs->reset(Constants::maxTokenContext);
  window.decoder.script = endsAt(16);  // the sixth step of the second window
  const auto shorter = window.decode();
  ASSERT_EQ(shorter.tokens.size(), 7u);
  // Steps 11 to 15 wrote 12 to 16 into rows 1 to 5.
  EXPECT_EQ(alignmentRowValues(shorter), (std::vector<float>{0, 12, 13, 14, 15, 16, 0}));
}

// Without giveAlignment the scripted decoder returns no weights. The result still has its cache,
// with no alignment entry.
TEST(DecodingLoopTest, NoAlignmentRowsLeaveTheStoreOutOfTheResult) {
  Window window;
  window.decoder.script = [](int64_t step) {
    return step == 4 ? StepLogits{{{EOT, 1.0f}}} : countingScript(step);
  };
  const auto result = window.decode();
  ASSERT_TRUE(result.cache);
  EXPECT_FALSE(result.cache->alignmentWeights);
}

TEST(DecodingLoopTest, FirstSampledEndTokenYieldsThePromptFromItsStart) {
  // A previous-text prompt: the segment starts at the start-of-transcript.
  Window window(DecodingOptions{.promptTokens = std::vector<int64_t>{5, 6}});
  ASSERT_EQ(window.inputs->initialPrompt(),
            (std::vector<int64_t>{SOP, 5, 6, SOT, EN, TRANSCRIBE, T0}));
  // Step 6 feeds the last prompt token, so the end token, scored 3 against 1, is the first sampled
  // token.
  window.decoder.script = [](int64_t step) {
    return step == 6 ? StepLogits{{{EOT, 3.0f}, {400, 1.0f}}} : countingScript(step);
  };
  const auto result = window.decode();
  EXPECT_EQ(window.decoder.fed.size(), 7u);
  // The result starts at the start-of-transcript token, so SOP, 5 and 6 are left out.
  EXPECT_EQ(result.tokens, (std::vector<int64_t>{SOT, EN, TRANSCRIBE, T0, EOT}));
  ASSERT_EQ(result.tokenLogProbs.size(), 5u);
  // The end token's log probability is reported as 0 even though 400 also had a score, which makes
  // the average 0.
  EXPECT_EQ(result.tokenLogProbs.back(), (std::map<int64_t, float>{{EOT, 0.0f}}));
  EXPECT_EQ(result.avgLogProb, 0.0f);
  EXPECT_EQ(result.text, "<|startoftranscript|><|en|><|transcribe|><|0.00|><|endoftext|>");
  // Steps 0 to 5 wrote the caches, and step 6 chose the end token and wrote nothing.
  EXPECT_EQ(result.timings->totalKVUpdateRuns, 6);
}

TEST(DecodingLoopTest, LowFirstTokenConfidenceStopsTheWindow) {
  // Eight equally likely first tokens: log p = -ln 8 ~ -2.08.
  const auto script = [](int64_t step) {
    StepLogits logits = countingScript(step);
    if (step == 3) {
      logits.scores.clear();
      for (int64_t k = 0; k < 8; ++k) logits.scores[500 + k] = 0.0f;
    }
    return logits;
  };
  Window window;
  window.decoder.script = script;
  const auto stopped = window.decode(DecodingOptions{.firstTokenLogProbThreshold = -1.5f});
  // Only steps 0 to 3 ran: the check on the first sampled token ends the window at once, because
  // -2.08 < -1.5.
  EXPECT_EQ(window.decoder.fed.size(), 4u);
  EXPECT_EQ(stopped.tokens, (std::vector<int64_t>{SOT, EN, TRANSCRIBE, T0, EOT}));
  EXPECT_EQ(stopped.fallback, (DecodingFallback{true, "firstTokenLogProbThreshold"}));

  Window lenient;
  lenient.decoder.script = script;
  const auto kept =
      lenient.decode(DecodingOptions{.sampleLength = 3, .firstTokenLogProbThreshold = -2.5f});
  // With a threshold of -2.5 the same token passes, since -2.08 > -2.5. Greedy sampling then keeps
  // the lowest of the eight tied tokens, 500.
  EXPECT_EQ(kept.tokens[4], 500);
  EXPECT_NEAR(kept.tokenLogProbs[4].at(500), -std::log(8.0f), 1e-3);
}

TEST(DecodingLoopTest, PredictedOpeningTimestampReplacesThePromptTimestamp) {
  Window window;
  window.decoder.script = [](int64_t step) {
    // Step 2 feeds the task token, and its prediction takes over position 3 in place of T0.
    if (step == 2) return StepLogits{{{T0 + 5, 1.0f}}};
    return step == 5 ? StepLogits{{{EOT, 1.0f}}} : countingScript(step);
  };
  const auto result = window.decode();
  EXPECT_EQ(window.decoder.fed[3].token, T0 + 5);
  EXPECT_EQ(result.tokens, (std::vector<int64_t>{SOT, EN, TRANSCRIBE, T0 + 5, 403, 404, EOT}));
}

// The language comes from the options first, then from the prompt's language token, and is "en"
// when neither exists. Its single probability entry is 0.
TEST(DecodingLoopTest, LanguageComesFromTheOptionsOrTheSegment) {
  struct Case {
    const char* name;
    std::vector<int64_t> prompt;
    DecodingOptions options;
    std::string language;
    std::map<std::string, float> languageProbs;
  };
  const std::vector<Case> cases = {
      {"the segment's language token", {SOT, FR, TRANSCRIBE, T0}, {}, "fr", {{"fr", 0.0f}}},
      {"the options first", {SOT, FR, TRANSCRIBE, T0}, {.language = "de"}, "de", {{"de", 0.0f}}},
      {"english without a language token", {SOT, T0}, {}, "en", {{"en", 0.0f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window window;
    window.inputs->setInitialPrompt(c.prompt);
    const auto last = static_cast<int64_t>(c.prompt.size()) - 1;
    // The end token is chosen at the step that feeds the last prompt token, so no text is sampled.
    window.decoder.script = [last](int64_t step) {
      return step >= last ? StepLogits{{{EOT, 1.0f}}} : countingScript(step);
    };
    const auto result = window.decode(c.options);
    EXPECT_EQ(result.language, c.language);
    EXPECT_EQ(result.languageProbs, c.languageProbs);
  }
}

TEST(DecodingLoopTest, NegativeNoSpeechThresholdAcceptsAsSilence) {
  Window window;
  window.decoder.script = [](int64_t step) {
    return step == 5 ? StepLogits{{{EOT, 1.0f}}} : countingScript(step);
  };
  // A negative no-speech threshold accepts the window as silence without falling back and reports
  // a no-speech probability of 0.
  const auto result = window.decode(DecodingOptions{.noSpeechThreshold = -0.5f});
  EXPECT_EQ(result.fallback, (DecodingFallback{false, "silence"}));
  EXPECT_EQ(result.noSpeechProb, 0.0f);
}

TEST(DecodingLoopTest, SamplerTemperatureIsReportedRounded) {
  Window window;
  window.decoder.script = [](int64_t step) {
    return step == 4 ? StepLogits{{{EOT, 1.0f}}} : countingScript(step);
  };
  // A nonzero temperature requires topK of at least 1, as the refusal cases below show.
  const auto result = window.decode(DecodingOptions{.topK = 1}, 0.2f);
  EXPECT_EQ(result.temperature, 0.2f);  // the half-precision 0.19995 rounded
}

// Each refusal is thrown before the first prediction, so no step is fed.
TEST(DecodingLoopTest, RefusalsBeforeAnyPrediction) {
  struct Case {
    const char* name;
    std::function<void(Window&)> setUp;
    DecodingOptions options;
    float temperature;
    WhisperError::Case kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no tokenizer",
       [](Window& w) { w.decoder.setTokenizer(nullptr); },
       {},
       0,
       WhisperError::Case::tokenizerUnavailable,
       "Tokenizer is unavailable"},
      {"empty prompt",
       [](Window& w) { w.inputs->setInitialPrompt({}); },
       {},
       0,
       WhisperError::Case::prepareDecoderInputsFailed,
       "Initial prompt must not be empty"},
      {"top-K below one",
       [](Window&) {},
       {.topK = 0},
       0.5f,
       WhisperError::Case::decodingFailed,
       "topK must be at least 1 when the temperature is not 0, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window window;
    c.setUp(window);
    expectWhisperError([&] { window.decode(c.options, c.temperature); }, c.kind, c.message);
    EXPECT_TRUE(window.decoder.fed.empty());
  }
}

// A missing output fails at the first step, after exactly one feed.
TEST(DecodingLoopTest, UnusableModelOutputsFailThePass) {
  struct Case {
    const char* name;
    bool logits, cache;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no logits", false, true, "Unable to decode logits"},
      {"no cache slices", true, false, "Invalid model output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window window;
    window.decoder.giveLogits = c.logits;
    window.decoder.giveCache = c.cache;
    expectWhisperError([&] { window.decode(); }, WhisperError::Case::decodingLogitsFailed,
                       c.message);
    EXPECT_EQ(window.decoder.fed.size(), 1u);
  }
}

// A decoder with no loaded model fails decodeText on logits. An input of another type is refused,
// and the array overload returns nothing.
TEST(DecodingLoopTest, DecoderWithoutModelCannotDecode) {
  Window window;
  TextDecoder unloaded;
  unloaded.setTokenizer(std::make_shared<FakeTokenizer>());
  GreedyTokenSampler sampler(Float16(0), EOT, {});
  expectWhisperError(
      [&] { unloaded.decodeText(window.encoderOutput, *window.inputs, sampler, {}, nullptr); },
      WhisperError::Case::decodingLogitsFailed, "Unable to decode logits");

  struct OtherInput final : TextDecoderInputType {};
  expectWhisperError([&] { unloaded.predictLogits(OtherInput{}); },
                     WhisperError::Case::transcriptionFailed,
                     "Input must be TextDecoderMLMultiArrayInputType");
  EXPECT_FALSE(unloaded.predictLogits(window.inputs->inputIds(), window.inputs->cacheLength(),
                                      window.inputs->keyCache(), window.inputs->valueCache(),
                                      window.inputs->kvCacheUpdateMask(), window.encoderOutput,
                                      window.inputs->decoderKeyPaddingMask()));
}

// The callback reports step totalKVUpdateRuns - 1 and always answers stop. The before-prediction
// hook and the callback wait on each other, so the step at which the answer is read is fixed.
TEST(DecodingLoopTest, CallbackStopsOnlyAfterThePrompt) {
  Window window;
  window.decoder.script = countingScript;
  std::mutex mutex;
  std::condition_variable changed;
  int64_t predicting = -1;
  bool finished = false;
  std::vector<int64_t> reported;
  // Each report answers while the next step's prediction runs, and that
  // prediction waits for the answer: the stop takes effect at a known step.
  window.decoder.beforePrediction = [&](int64_t step) {
    {
      std::lock_guard guard(mutex);
      predicting = step;
    }
    changed.notify_all();
    // From step 1 on, the prediction waits until the earlier step's progress reports have
    // finished.
    if (step > 0) window.decoder.waitForProgressReports();
  };
  const TranscriptionCallback stopAlways = [&](const TranscriptionProgress& progress) {
    const auto step = static_cast<int64_t>(progress.timings.totalKVUpdateRuns) - 1;
    std::unique_lock lock(mutex);
    // The report waits until a later step's prediction has begun, or the window has finished, so
    // its answer arrives during that prediction.
    changed.wait(lock, [&] { return predicting > step || finished; });
    reported.push_back(step);
    // During the prompt the progress holds the four prompt tokens. After that, step 3 shows 5
    // tokens and step 4 shows 6.
    EXPECT_EQ(progress.tokens.size(), static_cast<size_t>(std::max<int64_t>(4, step + 2)));
    return std::optional<bool>(false);
  };
  const auto result = window.decode({}, 0, stopAlways);
  {
    std::lock_guard guard(mutex);
    finished = true;
  }
  changed.notify_all();
  window.decoder.waitForProgressReports();

  // Answers during the prompt (steps 0 to 2) are ignored; the answer to
  // step 3 is read at the end of step 4.
  EXPECT_EQ(window.decoder.fed.size(), 5u);
  // Steps 3 and 4 sampled 403 and 404, and the stop read after step 4 appended the end token.
  EXPECT_EQ(result.tokens, (std::vector<int64_t>{SOT, EN, TRANSCRIBE, T0, 403, 404, EOT}));
  EXPECT_EQ(reported, (std::vector<int64_t>{0, 1, 2, 3, 4}));

  // The stop flag belonged to that window only.
  Window next;
  next.decoder.script = countingScript;
  // The result has 4 prompt tokens, 3 sampled tokens and the end token, the same count as an
  // unstopped window.
  EXPECT_EQ(next.decode(DecodingOptions{.sampleLength = 3}).tokens.size(), 8u);
}

}  // namespace
}  // namespace kestrune
