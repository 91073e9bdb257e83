/*
 * Checks DecodingOptions as the engine receives it. It covers the derived detectLanguage default
 * and the other defaults, prepareSeekClips turning clip times in seconds into pairs of sample
 * indices at 16000 per second, and validate refusing values that cannot drive a transcription. The
 * JSON tests go through toJSON, fromJSON and decode: a round trip must give back an equal object,
 * optional keys may be absent while required ones may not, and failures must surface as
 * JSONDecodingError of a given case. The encodings of DecodingTask and ChunkingStrategy are
 * checked on their own.
 */
#include "Kestrune/Core/DecodingOptions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "Kestrune/Core/JSONDecodingError.hpp"
#include "Kestrune/Utilities/WhisperError.hpp"

namespace kestrune {
namespace {

// When detectLanguage is not given, it takes the opposite of usePrefillPrompt. An explicit value
// wins either way, which the two cases that set both fields show.
TEST(DecodingOptionsTest, DetectLanguageFollowsPrefillPromptUnlessGiven) {
  EXPECT_FALSE(DecodingOptions{}.detectLanguage);
  EXPECT_TRUE(DecodingOptions{.usePrefillPrompt = false}.detectLanguage);
  EXPECT_FALSE(
      (DecodingOptions{.usePrefillPrompt = false, .detectLanguage = false}.detectLanguage));
  EXPECT_TRUE((DecodingOptions{.usePrefillPrompt = true, .detectLanguage = true}.detectLanguage));
}

TEST(DecodingOptionsTest, DefaultsMatchTheDocumentedValues) {
  const DecodingOptions options;
  EXPECT_EQ(options.task, DecodingTask::transcribe);
  EXPECT_FLOAT_EQ(options.temperatureIncrementOnFallback, 0.2f);
  EXPECT_EQ(options.temperatureFallbackCount, 5);
  EXPECT_EQ(options.sampleLength, 224);
  EXPECT_EQ(options.topK, 5);
  EXPECT_EQ(options.windowClipTime, 1.0f);
  EXPECT_EQ(options.compressionRatioThreshold, 2.4f);
  EXPECT_EQ(options.logProbThreshold, -1.0f);
  EXPECT_EQ(options.firstTokenLogProbThreshold, -1.5f);
  EXPECT_EQ(options.noSpeechThreshold, 0.6f);
  EXPECT_EQ(options.concurrentWorkerCount, 16);
  EXPECT_FALSE(options.chunkingStrategy.has_value());
  EXPECT_TRUE(options.suppressTokens.empty());
}

// One row holds the clip times in seconds, the audio length in samples that closes a range left
// open, and the expected start and end sample pairs.
struct ClipCase {
  std::vector<float> timestamps;
  int64_t contentFrames;
  std::vector<SeekClip> expected;
};

TEST(DecodingOptionsTest, PrepareSeekClipsPairsRoundedSampleIndices) {
  // Times are multiplied by 16000, rounded, and then taken two at a time. For example, 2.0 s gives
  // 32000, and with no end given it pairs with contentFrames. {1.0, 3.5, 10.0} gives (16000,
  // 56000) and (160000, 200000). An empty list covers the whole content from 0.
  const std::vector<ClipCase> cases = {
      {{}, 480000, {{0, 480000}}},
      {{2.0f}, 100000, {{32000, 100000}}},
      {{1.0f, 3.5f, 10.0f}, 200000, {{16000, 56000}, {160000, 200000}}},
      // 0.48 of a sample rounds down, 0.5008 rounds up.
      {{0.00003f}, 10, {{0, 10}}},
      {{0.0000313f}, 10, {{1, 10}}},
      // Unordered ranges are kept as given.
      {{5.0f, 2.0f}, 480000, {{80000, 32000}}},
      {{-0.0000313f, 1.0f}, 480000, {{-1, 16000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.timestamps));
    const DecodingOptions options{.clipTimestamps = c.timestamps};
    EXPECT_EQ(options.prepareSeekClips(c.contentFrames), c.expected);
  }
}

TEST(DecodingOptionsTest, UnusableSettingsAreRejectedBeforeTranscribing) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::vector<float>> badClips = {
      {inf}, {0.0f, -inf}, {std::nanf("")}, {1e20f}, {1.0f, -1e20f}};
  for (const auto& clips : badClips) {
    SCOPED_TRACE(testing::PrintToString(clips));
    const DecodingOptions options{.clipTimestamps = clips};
    EXPECT_THROW(options.validate(), WhisperError);
    // prepareSeekClips does its own check, so calling it without validate first still gets the
    // same kind of error.
    try {
      options.prepareSeekClips(480000);
      ADD_FAILURE() << "expected an error";
    } catch (const WhisperError& error) {
      EXPECT_EQ(error.kind(), WhisperError::Case::transcriptionFailed);
    }
  }
  EXPECT_NO_THROW((DecodingOptions{.clipTimestamps = {0.0f, 3600.0f}}.validate()));
}

// Settings that would give no decoding pass, no end to the fallback loop or
// a window padding that is no sample count.
TEST(DecodingOptionsTest, UnusableScheduleAndWindowSettingsAreRejected) {
  const float nan = std::nanf("");
  const float inf = std::numeric_limits<float>::infinity();
  // A window clip time of 1e30 s passes the finite and sign checks, but times 16000 it gives no
  // int64 sample count, hence its own message. The INT64_MAX row shows that the fallback count is
  // printed at full width.
  const struct {
    DecodingOptions options;
    std::string message;
  } refused[] = {
      {{.temperatureFallbackCount = -1},
       "Invalid temperatureFallbackCount -1: must be from 0 to 100"},
      {{.temperatureFallbackCount = 101},
       "Invalid temperatureFallbackCount 101: must be from 0 to 100"},
      {{.temperatureFallbackCount = INT64_MAX},
       "Invalid temperatureFallbackCount 9223372036854775807: must be from 0 to 100"},
      {{.temperature = nan}, "Invalid temperature nan: must be a finite number, 0 or more"},
      {{.temperature = -0.5f}, "Invalid temperature -0.5: must be a finite number, 0 or more"},
      {{.temperatureIncrementOnFallback = inf},
       "Invalid temperatureIncrementOnFallback inf: must be a finite number, 0 or more"},
      {{.windowClipTime = nan}, "Invalid windowClipTime nan: must be a finite number, 0 or more"},
      {{.windowClipTime = -1.0f},
       "Invalid windowClipTime -1.0: must be a finite number, 0 or more"},
      {{.windowClipTime = inf}, "Invalid windowClipTime inf: must be a finite number, 0 or more"},
      {{.windowClipTime = 1e30f}, "Invalid windowClipTime 1e+30: no sample count"},
      {{.maxWindowSeek = 0}, "Invalid maxWindowSeek 0: must be at least 1 sample"},
      {{.maxWindowSeek = -16000}, "Invalid maxWindowSeek -16000: must be at least 1 sample"},
  };
  // Each refused setting must throw a WhisperError equal to transcriptionFailed with exactly this
  // message, so the wording, including how the value is printed, is part of the test.
  for (const auto& item : refused) {
    try {
      item.options.validate();
      ADD_FAILURE() << "accepted: " << item.message;
    } catch (const WhisperError& error) {
      EXPECT_EQ(error, WhisperError::transcriptionFailed(item.message));
    }
  }
  // These are the edges of each allowed range: 0 and the maximum fallback count (100 per the
  // messages), a zero increment, a zero clip time and a one-sample seek.
  const DecodingOptions accepted[] = {
      {.temperatureFallbackCount = 0},
      {.temperatureFallbackCount = DecodingOptions::maxTemperatureFallbackCount},
      {.temperature = 1.0f, .temperatureIncrementOnFallback = 0.0f},
      {.windowClipTime = 0.0f},
      {.maxWindowSeek = 1},
  };
  // On failure the options are printed as JSON, to show which entry was refused.
  for (const auto& options : accepted) EXPECT_NO_THROW(options.validate()) << options.toJSON();
}

// Collects the top-level keys of a JSON object into a sorted set, so key order in the output does
// not matter.
std::set<std::string> keysOf(const nlohmann::json& object) {
  std::set<std::string> keys;
  for (const auto& item : object.items()) keys.insert(item.key());
  return keys;
}

// The default output holds every required key plus the thresholds that have a value. language,
// maxInitialTimestamp, maxWindowSeek, promptTokens, prefixTokens and chunkingStrategy are empty by
// default and must not appear.
TEST(DecodingOptionsJSONTest, DefaultOptionsWriteRequiredKeysAndPresentThresholds) {
  const std::string text = DecodingOptions{}.toJSON();
  const auto json = nlohmann::json::parse(text);
  const std::set<std::string> expected = {"verbose",
                                          "task",
                                          "temperature",
                                          "temperatureIncrementOnFallback",
                                          "temperatureFallbackCount",
                                          "sampleLength",
                                          "topK",
                                          "usePrefillPrompt",
                                          "detectLanguage",
                                          "skipSpecialTokens",
                                          "withoutTimestamps",
                                          "wordTimestamps",
                                          "clipTimestamps",
                                          "windowClipTime",
                                          "suppressBlank",
                                          "suppressTokens",
                                          "concurrentWorkerCount",
                                          "compressionRatioThreshold",
                                          "logProbThreshold",
                                          "firstTokenLogProbThreshold",
                                          "noSpeechThreshold"};
  EXPECT_EQ(keysOf(json), expected);
  // 32-bit fields print in their own shortest form, not widened to 64 bits.
  EXPECT_NE(text.find("\"temperatureIncrementOnFallback\":0.2,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"compressionRatioThreshold\":2.4,"), std::string::npos) << text;
  // The task is written as a one-key object with an empty value. Reading the default text back
  // must give an object equal to a fresh one.
  EXPECT_NE(text.find("\"task\":{\"transcribe\":{}}"), std::string::npos) << text;
  EXPECT_EQ(DecodingOptions::fromJSON(text), DecodingOptions{});
}

// Every field is set away from its default. A null threshold and an empty prefixTokens test the
// two ways an empty value can be written.
TEST(DecodingOptionsJSONTest, EveryFieldRoundTrips) {
  const DecodingOptions options{
      .verbose = true,
      .task = DecodingTask::translate,
      .language = "de",
      .temperature = 0.3f,
      .temperatureIncrementOnFallback = 0.1f,
      .temperatureFallbackCount = 2,
      .sampleLength = 100,
      .topK = 3,
      .usePrefillPrompt = false,
      .detectLanguage = false,
      .skipSpecialTokens = true,
      .withoutTimestamps = true,
      .wordTimestamps = true,
      .maxInitialTimestamp = 1.1f,
      .maxWindowSeek = 320000,
      .clipTimestamps = {0.1f, 2.7f},
      .windowClipTime = 0.7f,
      .promptTokens = std::vector<int64_t>{50360, 1, 2},
      .prefixTokens = std::vector<int64_t>{},
      .suppressBlank = true,
      .suppressTokens = {220, 50257},
      .compressionRatioThreshold = std::nullopt,
      .logProbThreshold = -0.7f,
      .firstTokenLogProbThreshold = std::nullopt,
      .noSpeechThreshold = 0.33f,
      .concurrentWorkerCount = 4,
      .chunkingStrategy = ChunkingStrategy::vad,
  };
  const std::string text = options.toJSON();
  EXPECT_EQ(DecodingOptions::fromJSON(text), options);
  const auto json = nlohmann::json::parse(text);
  EXPECT_EQ(json["chunkingStrategy"], "vad");
  EXPECT_EQ(json["task"], nlohmann::json::parse(R"({"translate":{}})"));
  // A threshold set to nullopt is left out of the output, while an empty prefixTokens is written
  // as an empty array, so decoding can tell the two apart.
  EXPECT_FALSE(json.contains("compressionRatioThreshold"));
  EXPECT_EQ(json["prefixTokens"], nlohmann::json::array());
}

// Removes one key at a time from the full default output. Keys with Threshold in the name are
// optional; every other key must fail with keyNotFound, and the description must name the missing
// key.
TEST(DecodingOptionsJSONTest, RequiredKeysMustBePresentOptionalOnesMayNot) {
  const auto full = nlohmann::json::parse(DecodingOptions{}.toJSON());
  for (const auto& item : full.items()) {
    const bool optional = item.key().find("Threshold") != std::string::npos;
    SCOPED_TRACE(item.key());
    auto json = full;
    json.erase(item.key());
    if (optional) {
      EXPECT_NO_THROW(DecodingOptions::decode(json));
    } else {
      try {
        DecodingOptions::decode(json);
        ADD_FAILURE() << "expected keyNotFound";
      } catch (const JSONDecodingError& error) {
        EXPECT_EQ(error.kind(), JSONDecodingError::Case::keyNotFound);
        EXPECT_NE(error.errorDescription().find(item.key()), std::string::npos);
      }
    }
  }
  auto withoutThreshold = full;
  withoutThreshold.erase("noSpeechThreshold");
  // A missing threshold decodes as no threshold, not as the 0.6 default.
  EXPECT_FALSE(DecodingOptions::decode(withoutThreshold).noSpeechThreshold.has_value());
}

// Each value has the wrong JSON type for its field: a number for a bool, a string for a float, a
// fraction for an integer, a scalar for an array, and strings in an id list. language is absent
// from the default output, so setting it here adds it as a number.
TEST(DecodingOptionsJSONTest, WrongValueTypesAreTypeMismatches) {
  const auto full = nlohmann::json::parse(DecodingOptions{}.toJSON());
  const std::vector<std::pair<std::string, nlohmann::json>> cases = {
      {"verbose", 1},
      {"temperature", "0"},
      {"topK", 2.5},
      {"clipTimestamps", 1.0},
      {"suppressTokens", nlohmann::json::array({"a"})},
      {"language", 3}};
  for (const auto& [key, value] : cases) {
    SCOPED_TRACE(key);
    auto json = full;
    json[key] = value;
    EXPECT_THROW(DecodingOptions::decode(json), JSONDecodingError);
  }
}

// A task is an object with exactly one key naming the case. Zero or two keys fail as dataCorrupted
// with a fixed message. A bare string, an unknown name or a non-object value fail with some
// JSONDecodingError.
TEST(DecodingTaskTest, JSONFormIsOneKeyWithAnEmptyObject) {
  EXPECT_EQ(decodeDecodingTask(nlohmann::json::parse(R"({"transcribe":{}})")),
            DecodingTask::transcribe);
  EXPECT_EQ(decodeDecodingTask(nlohmann::json::parse(R"({"translate":{}})")),
            DecodingTask::translate);
  for (const char* bad : {R"({})", R"({"transcribe":{},"translate":{}})"}) {
    SCOPED_TRACE(bad);
    try {
      decodeDecodingTask(nlohmann::json::parse(bad));
      ADD_FAILURE() << "expected an error";
    } catch (const JSONDecodingError& error) {
      EXPECT_EQ(error.kind(), JSONDecodingError::Case::dataCorrupted);
      EXPECT_EQ(error.errorDescription(), "Invalid number of keys found, expected one.");
    }
  }
  for (const char* bad : {R"("transcribe")", R"({"summarise":{}})", R"({"translate":1})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(decodeDecodingTask(nlohmann::json::parse(bad)), JSONDecodingError);
  }
  EXPECT_EQ(description(DecodingTask::transcribe), "transcribe");
  EXPECT_EQ(description(DecodingTask::translate), "translate");
}

// Raw values must match exactly, with no case folding and no trimming, and decode applies the same
// rule.
TEST(ChunkingStrategyTest, OnlyTheExactRawValuesAreAccepted) {
  EXPECT_EQ(chunkingStrategyFromRawValue("none"), ChunkingStrategy::none);
  EXPECT_EQ(chunkingStrategyFromRawValue("vad"), ChunkingStrategy::vad);
  for (const char* raw : {"VAD", "None", "", " vad"}) {
    EXPECT_FALSE(chunkingStrategyFromRawValue(raw).has_value()) << raw;
  }
  auto json = nlohmann::json::parse(DecodingOptions{}.toJSON());
  json["chunkingStrategy"] = "VAD";
  EXPECT_THROW(DecodingOptions::decode(json), JSONDecodingError);
  json["chunkingStrategy"] = "none";
  EXPECT_EQ(DecodingOptions::decode(json).chunkingStrategy, ChunkingStrategy::none);
}

// Truncated text counts as dataCorrupted, and a well-formed array in place of an object is refused
// as well.
TEST(DecodingOptionsJSONTest, MalformedDocumentIsDataCorrupted) {
  try {
    DecodingOptions::fromJSON("{\"verbose\":");
    ADD_FAILURE() << "expected an error";
  } catch (const JSONDecodingError& error) {
    EXPECT_EQ(error.kind(), JSONDecodingError::Case::dataCorrupted);
  }
  EXPECT_THROW(DecodingOptions::fromJSON("[]"), JSONDecodingError);
}

}  // namespace
}  // namespace kestrune
