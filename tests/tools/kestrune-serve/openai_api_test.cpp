/*
 * Checks the OpenAI-style speech API layer end to end, except the network. Multipart form parts
 * are parsed into a speech request and then into decoding options. The form collector enforces
 * size limits while bytes arrive. One fixed two-segment result is shaped into json, text,
 * verbose_json, srt and vtt bodies, and into server-sent stream events. The bounded request queue
 * and served-model lookup are checked too. Every refusal is an ApiFailure whose HTTP status, type,
 * code and JSON error body are inspected, the body through expectErrorShape.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "tools/kestrune/CommandFailure.hpp"
#include "tools/kestrune/OpenAIApi.hpp"
#include "tools/kestrune/RequestQueue.hpp"
#include "tools/kestrune/ServedModels.hpp"

namespace kestrune::cli {
namespace {

using api::ApiFailure;
using api::FormPart;
using nlohmann::json;

// Puts an audio part named "file" with filename "speech.wav" first, then one part per field with
// an empty filename, in the order given. Repeated names such as "timestamp_granularities[]"
// therefore stay separate parts.
std::vector<FormPart> form(std::vector<std::pair<std::string, std::string>> fields) {
  std::vector<FormPart> parts{{"file", "speech.wav", "RIFF...."}};
  for (auto& [name, value] : fields) parts.push_back({name, "", value});
  return parts;
}

// The error object every failure must carry, whatever its status.
void expectErrorShape(const ApiFailure& failure, const std::optional<std::string>& param) {
  // A body that is not JSON makes parse throw, which fails the test outright rather than as one
  // expectation.
  const json body = json::parse(failure.body());
  ASSERT_TRUE(body.contains("error"));
  const json& error = body.at("error");
  EXPECT_FALSE(error.at("message").get<std::string>().empty());
  EXPECT_FALSE(error.at("type").get<std::string>().empty());
  // "param" and "code" must be present as keys even when null; only "param" is compared against
  // the expected value.
  ASSERT_TRUE(error.contains("param"));
  ASSERT_TRUE(error.contains("code"));
  if (param) {
    EXPECT_EQ(error.at("param"), *param);
  } else {
    EXPECT_TRUE(error.at("param").is_null());
  }
}

// One form carries every field at once. The language is given as the name "German" and must come
// back as the code "de". The two granularity parts must set both the word and the segment flag.
TEST(SpeechRequestParsing, ReadsEveryFieldTheClientsSend) {
  const auto request = api::parseSpeechRequest(form({{"model", "whisper-1"},
                                                     {"language", "German"},
                                                     {"prompt", "Kestrune, Orvane."},
                                                     {"temperature", "0.4"},
                                                     {"response_format", "verbose_json"},
                                                     {"timestamp_granularities[]", "word"},
                                                     {"timestamp_granularities[]", "segment"},
                                                     {"stream", "true"},
                                                     {"include[]", "logprobs"}}),
                                               DecodingTask::transcribe);
  EXPECT_EQ(request.model, "whisper-1");
  EXPECT_EQ(request.filename, "speech.wav");
  EXPECT_EQ(request.audio, "RIFF....");
  EXPECT_EQ(request.language, "de");
  EXPECT_EQ(request.prompt, "Kestrune, Orvane.");
  // value_or(-1) turns a missing temperature into a failed comparison instead of an exception.
  EXPECT_FLOAT_EQ(request.temperature.value_or(-1), 0.4f);
  EXPECT_EQ(request.format, api::ResponseFormat::verboseJson);
  EXPECT_TRUE(request.wordTimestamps);
  EXPECT_TRUE(request.segmentTimestamps);
  EXPECT_TRUE(request.stream);

  // The prompt tokens are passed in separately from the request and must come through unchanged.
  // An explicit language must switch detection off.
  const auto options = api::decodingOptions(request, std::vector<int64_t>{1, 2});
  EXPECT_EQ(options.language, "de");
  EXPECT_FALSE(options.detectLanguage);
  EXPECT_TRUE(options.wordTimestamps);
  EXPECT_FLOAT_EQ(options.temperature, 0.4f);
  EXPECT_EQ(options.promptTokens, (std::vector<int64_t>{1, 2}));
}

// The task comes from the second argument, not from the form, so a translate endpoint yields
// translate even with only "model" sent.
TEST(SpeechRequestParsing, DefaultsLeaveTheLanguageToDetection) {
  const auto request = api::parseSpeechRequest(form({{"model", "m"}}), DecodingTask::translate);
  EXPECT_EQ(request.task, DecodingTask::translate);
  EXPECT_EQ(request.format, api::ResponseFormat::json);
  EXPECT_FALSE(request.stream);
  // With no language field, detectLanguage is expected on; nullopt stands for a request without
  // prompt tokens.
  const auto options = api::decodingOptions(request, std::nullopt);
  EXPECT_EQ(options.task, DecodingTask::translate);
  EXPECT_TRUE(options.detectLanguage);
  EXPECT_FALSE(options.wordTimestamps);
}

// Every case must be refused with status 400, type invalid_request_error and the offending field
// in "param". The first three cases build parts by hand because form() always adds exactly one
// non-empty file. Granularities without verbose_json, and stream combined with srt, are refused as
// combinations, each naming one field. The param is the bare name "timestamp_granularities",
// without the brackets used in the form.
TEST(SpeechRequestParsing, BadFieldsAreRefusedNamingTheField) {
  struct Case {
    const char* what;
    std::vector<FormPart> parts;
    const char* param;
  };
  const std::vector<Case> cases{
      {"no file", {{"model", "", "m"}}, "file"},
      {"empty file", {{"file", "a.wav", ""}, {"model", "", "m"}}, "file"},
      {"two files", {{"file", "a.wav", "x"}, {"file", "b.wav", "y"}, {"model", "", "m"}}, "file"},
      {"no model", form({}), "model"},
      {"blank model", form({{"model", "  "}}), "model"},
      {"format", form({{"model", "m"}, {"response_format", "xml"}}), "response_format"},
      {"language", form({{"model", "m"}, {"language", "klingon"}}), "language"},
      {"temperature text", form({{"model", "m"}, {"temperature", "warm"}}), "temperature"},
      {"temperature high", form({{"model", "m"}, {"temperature", "1.5"}}), "temperature"},
      {"temperature nan", form({{"model", "m"}, {"temperature", "nan"}}), "temperature"},
      {"stream", form({{"model", "m"}, {"stream", "maybe"}}), "stream"},
      {"granularity", form({{"model", "m"}, {"timestamp_granularities[]", "char"}}),
       "timestamp_granularities"},
      {"granularity without verbose_json",
       form({{"model", "m"}, {"timestamp_granularities[]", "word"}}), "timestamp_granularities"},
      {"stream of subtitles",
       form({{"model", "m"}, {"stream", "true"}, {"response_format", "srt"}}), "stream"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    try {
      api::parseSpeechRequest(each.parts, DecodingTask::transcribe);
      // Reached only if parsing returned; an exception other than ApiFailure escapes and fails the
      // test.
      ADD_FAILURE() << "accepted";
    } catch (const ApiFailure& failure) {
      EXPECT_EQ(failure.status(), 400);
      EXPECT_EQ(failure.type(), "invalid_request_error");
      expectErrorShape(failure, each.param);
    }
  }
}

TEST(FormCollecting, LimitsStopAnUploadAsItArrives) {
  // Limits of 10 file bytes, 4 field bytes and 3 parts, small enough to cross within a few calls.
  const api::FormLimits limits{.maxFileBytes = 10, .maxFieldBytes = 4, .maxParts = 3};
  {
    api::FormCollector collector(limits);
    collector.beginPart("file", "a.wav");
    // Bytes are counted across appends to the same part: 5 + 5 reaches the limit of 10 exactly and
    // is still accepted.
    collector.append("12345");
    collector.append("67890");
    try {
      // The eleventh byte crosses the limit, so the refusal comes mid-upload with 413 and names
      // the "file" field.
      collector.append("!");
      ADD_FAILURE() << "an eleventh byte was taken";
    } catch (const ApiFailure& failure) {
      EXPECT_EQ(failure.status(), 413);
      expectErrorShape(failure, "file");
    }
  }
  {
    api::FormCollector collector(limits);
    collector.beginPart("prompt", "");
    // Five bytes in a plain field exceed the 4-byte field limit, which is separate from the file
    // limit.
    EXPECT_THROW(collector.append("12345"), ApiFailure);
  }
  {
    api::FormCollector collector(limits);
    // Three parts fill maxParts; beginning a fourth is refused.
    for (int i = 0; i < 3; ++i) collector.beginPart("model", "");
    EXPECT_THROW(collector.beginPart("model", ""), ApiFailure);
  }
  {
    // Appended bytes go to the part most recently begun. "tiny" is exactly 4 bytes, showing the
    // field limit is inclusive.
    api::FormCollector collector(limits);
    collector.beginPart("file", "a.wav");
    collector.append("abc");
    collector.beginPart("model", "");
    collector.append("tiny");
    const auto parts = collector.take();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].content, "abc");
    EXPECT_EQ(parts[1].content, "tiny");
  }
}

// Two windows, the first with two timed words, the second without words;
// times a 32-bit float holds exactly, since the writers truncate.
std::shared_ptr<TranscriptionResult> twoSegmentResult() {
  // The second segment starts at 3725 s, which is 1:02:05, so the subtitle tests exercise the hour
  // field. Its seek of 480000 must be copied into verbose_json unchanged.
  TranscriptionSegment first{
      .id = 0, .seek = 0, .start = 0.0f, .end = 1.5f, .text = " Hello there"};
  first.tokens = {50364, 2425, 456};
  first.words = std::vector<WordTiming>{{.word = " Hello", .start = 0.125f, .end = 0.625f},
                                        {.word = " there", .start = 0.75f, .end = 1.375f}};
  TranscriptionSegment second{
      .id = 1, .seek = 480000, .start = 3725.0f, .end = 3726.5f, .text = " again."};
  // The full text keeps Whisper's leading space, so shaping must be seen trimming it. Language
  // "en" must be rendered as "english" in verbose_json.
  return TranscriptionResult::make(" Hello there again.", {first, second}, "en", {});
}

// Only format and the two granularity flags are set; task and the other fields keep the request's
// defaults.
api::SpeechRequest requestFor(api::ResponseFormat format, bool words = false,
                              bool segments = false) {
  api::SpeechRequest request;
  request.format = format;
  request.wordTimestamps = words;
  request.segmentTimestamps = segments;
  return request;
}

// Usage seconds are rounded up: a duration of 3726.5 gives 3727.
TEST(ResponseShaping, JsonAndTextCarryTheTrimmedText) {
  const auto result = twoSegmentResult();
  const auto shapedJson =
      api::shapeResponse(requestFor(api::ResponseFormat::json), *result, 3726.5);
  EXPECT_EQ(shapedJson.contentType, "application/json");
  const json body = json::parse(shapedJson.body);
  EXPECT_EQ(body.at("text"), "Hello there again.");
  EXPECT_EQ(body.at("usage").at("type"), "duration");
  EXPECT_EQ(body.at("usage").at("seconds"), 3727);

  const auto text = api::shapeResponse(requestFor(api::ResponseFormat::text), *result, 1);
  // The text format ends with a newline. Its content type only has to start with "text/plain", so
  // a charset suffix may follow.
  EXPECT_EQ(text.body, "Hello there again.\n");
  EXPECT_EQ(text.contentType.rfind("text/plain", 0), 0u);
}

// Each row reads: words asked, segments asked, words expected, segments expected. With no
// granularity at all, segments are still listed. Asking only for words drops the segments.
TEST(ResponseShaping, VerboseJsonListsWhatTheGranularitiesAskFor) {
  const auto result = twoSegmentResult();
  struct Case {
    bool words, segments, expectWords, expectSegments;
  };
  for (const auto& each : std::vector<Case>{{false, false, false, true},
                                            {true, false, true, false},
                                            {false, true, false, true},
                                            {true, true, true, true}}) {
    SCOPED_TRACE(std::to_string(each.words) + std::to_string(each.segments));
    auto request = requestFor(api::ResponseFormat::verboseJson, each.words, each.segments);
    // The "task" field must follow the request, so translate is set here to differ from the
    // default.
    request.task = DecodingTask::translate;
    const json body = json::parse(api::shapeResponse(request, *result, 3726.5).body);
    EXPECT_EQ(body.at("task"), "translate");
    EXPECT_EQ(body.at("language"), "english");
    EXPECT_DOUBLE_EQ(body.at("duration").get<double>(), 3726.5);
    EXPECT_EQ(body.at("text"), "Hello there again.");
    EXPECT_EQ(body.contains("words"), each.expectWords);
    EXPECT_EQ(body.contains("segments"), each.expectSegments);
    if (each.expectWords) {
      ASSERT_EQ(body.at("words").size(), 2u);
      EXPECT_EQ(body.at("words")[0].at("word"), "Hello");
      // 0.75 and 1.375 are exact in a float, so the comparisons cannot drift.
      EXPECT_FLOAT_EQ(body.at("words")[1].at("start").get<float>(), 0.75f);
      EXPECT_FLOAT_EQ(body.at("words")[1].at("end").get<float>(), 1.375f);
    }
    if (each.expectSegments) {
      ASSERT_EQ(body.at("segments").size(), 2u);
      const json& segment = body.at("segments")[1];
      // The second segment has no words, yet every segment key must appear, including the decoding
      // statistics.
      for (const char* key : {"id", "seek", "start", "end", "text", "tokens", "temperature",
                              "avg_logprob", "compression_ratio", "no_speech_prob"}) {
        EXPECT_TRUE(segment.contains(key)) << key;
      }
      EXPECT_EQ(segment.at("seek"), 480000);
      EXPECT_EQ(body.at("segments")[0].at("tokens"), json::array({50364, 2425, 456}));
    }
  }
}

// A segment with word timings yields one cue per word. The wordless second segment yields one cue
// for its whole span. Cues are numbered from 1, so there are three. In srt, 3725 s prints as
// 01:02:05,000 with a comma. In vtt the hour is left out while it is zero and a dot separates the
// milliseconds.
TEST(ResponseShaping, SubtitlesComeFromTheResultWriters) {
  const auto result = twoSegmentResult();
  const auto srt = api::shapeResponse(requestFor(api::ResponseFormat::srt), *result, 1).body;
  EXPECT_EQ(srt,
            "1\n00:00:00,125 --> 00:00:00,625\n Hello\n\n"
            "2\n00:00:00,750 --> 00:00:01,375\n there\n\n"
            "3\n01:02:05,000 --> 01:02:06,500\n again.\n\n");
  const auto vtt = api::shapeResponse(requestFor(api::ResponseFormat::vtt), *result, 1).body;
  EXPECT_EQ(vtt,
            "WEBVTT\n\n"
            "00:00.125 --> 00:00.625\n Hello\n\n"
            "00:00.750 --> 00:01.375\n there\n\n"
            "01:02:05.000 --> 01:02:06.500\n again.\n\n");
}

// Checks the server-sent event framing, "data: " first and a blank line last, then parses the JSON
// after the 6-character prefix.
json eventData(const std::string& event) {
  EXPECT_EQ(event.rfind("data: ", 0), 0u);
  EXPECT_EQ(event.substr(event.size() - 2), "\n\n");
  // One event is one line of data: a line break inside would split it.
  EXPECT_EQ(event.find('\n'), event.size() - 2);
  return json::parse(event.substr(6));
}

TEST(StreamEvents, DeltasDoneAndErrorsAreSingleDataEvents) {
  const auto result = twoSegmentResult();
  const auto segments = result->segments();
  auto request = requestFor(api::ResponseFormat::json);
  // The delta joins the segment texts and keeps the leading space. Only the done event trims.
  json delta = eventData(api::textDeltaEvent(request, segments));
  EXPECT_EQ(delta.at("type"), "transcript.text.delta");
  EXPECT_EQ(delta.at("delta"), " Hello there again.");
  EXPECT_FALSE(delta.contains("words"));

  // Words are attached to a delta only when the request asked for word timestamps.
  request.wordTimestamps = true;
  delta = eventData(api::textDeltaEvent(request, segments));
  ASSERT_EQ(delta.at("words").size(), 2u);

  // The done event rounds usage up as the plain body does: 2.2 s becomes 3.
  const json done = eventData(api::textDoneEvent(request, *result, 2.2));
  EXPECT_EQ(done.at("type"), "transcript.text.done");
  EXPECT_EQ(done.at("text"), "Hello there again.");
  EXPECT_EQ(done.at("usage").at("seconds"), 3);

  // The message holds a line break. It must come out escaped inside the JSON, which eventData's
  // single-line check enforces, and still read back unchanged.
  const json error = eventData(api::errorEvent(ApiFailure::serverFault("line one\nline two")));
  EXPECT_EQ(error.at("error").at("message"), "line one\nline two");
}

// RequestQueue(1, 2) is read here as one running job and two waiting, as the comment below states.
// The gates keep the first job running while the others are pushed.
TEST(RequestQueueing, RefusesPastItsCapacityAndRunsEveryAcceptedJob) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran = 0;
  std::promise<void> firstRunning;
  {
    RequestQueue queue(1, 2);
    ASSERT_TRUE(queue.tryPush([&] {
      firstRunning.set_value();
      released.wait();
      ++ran;
    }));
    // Waiting until the first job has started ensures it has left the waiting slots. Otherwise
    // three jobs would be waiting and the third push would already be refused.
    firstRunning.get_future().wait();
    // One job runs; two may wait; the fourth is refused.
    EXPECT_TRUE(queue.tryPush([&] { ++ran; }));
    EXPECT_TRUE(queue.tryPush([&] { throw std::runtime_error("a job that fails"); }));
    EXPECT_FALSE(queue.tryPush([&] { ++ran; }));
    // Releasing the first job lets the queue drain before its destructor returns.
    release.set_value();
    // Destruction waits for the accepted jobs, even one that throws.
  }
  // Two increments: the first job and the second. The throwing job adds nothing and the refused
  // one never runs.
  EXPECT_EQ(ran, 2);
}

TEST(ModelServing, NamesComeFromFoldersAndClashesAreRefused) {
  for (const auto& [reference, name] : std::vector<std::pair<std::string, std::string>>{
           {"/models/tiny-en", "tiny-en"}, {"/models/tiny-en/", "tiny-en"}, {"base", "base"}}) {
    EXPECT_EQ(ServedModels::nameOf(reference), name) << reference;
  }
  // Two spellings of one folder give one name and are accepted. Two folders with the same last
  // name, or no model at all, are usage errors.
  EXPECT_NO_THROW(ServedModels({"/a/tiny", "/a/tiny/"}));
  EXPECT_THROW(ServedModels({"/a/tiny", "/b/tiny"}), UsageFailure);
  EXPECT_THROW(ServedModels({}), UsageFailure);
}

TEST(ModelServing, UnknownNamesAre404AndKnownOnesWaitForLoading) {
  const ServedModels models({"/a/tiny", "/a/base"});
  // Before loading, each configured name answers 503, and "whisper-1" is answered the same way
  // rather than as unknown.
  for (const std::string name : {"tiny", "base", "whisper-1"}) {
    try {
      models.engine(name);
      ADD_FAILURE() << name << " served before loading";
    } catch (const ApiFailure& failure) {
      EXPECT_EQ(failure.status(), 503) << name;
    }
  }
  try {
    // A name matching no served model is 404 with code model_not_found and param "model".
    models.engine("large-v3");
    ADD_FAILURE() << "unknown model served";
  } catch (const ApiFailure& failure) {
    EXPECT_EQ(failure.status(), 404);
    EXPECT_EQ(failure.code(), "model_not_found");
    expectErrorShape(failure, "model");
  }
}

}  // namespace
}  // namespace kestrune::cli
