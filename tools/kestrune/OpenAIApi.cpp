/*
 * Turns the form of a speech-to-text request into a checked SpeechRequest, and turns a
 * transcription result into that API's JSON, plain text, subtitles or server-sent events.
 * FormCollector gathers parts as they stream in and enforces the part-count and size limits while
 * bytes arrive. take() then hands the parts to parseSpeechRequest, which validates each known
 * field and finally their combination. Every refusal is an ApiFailure, whose body() renders the
 * API's error object both for plain replies and, through errorEvent, for streams. shapeResponse
 * picks the reply format, while textDeltaEvent and textDoneEvent frame streamed JSON as "data: …"
 * events.
 */
#include "tools/kestrune/OpenAIApi.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "Kestrune/Core/Constants.hpp"
#include "Kestrune/Utilities/ResultWriter.hpp"
#include "OrvaneCore/JSONWriter.hpp"

namespace kestrune::cli::api {

namespace {

using orvane::JSONWriter;

// Error type of every 400 raised in this file, including each badField.
constexpr const char* invalidRequest = "invalid_request_error";

// Writes the key in every case, so an absent param or code still appears in the error object as
// JSON null rather than being left out.
void optionalText(JSONWriter& writer, std::string_view name, const std::optional<std::string>& v) {
  writer.key(name);
  if (v) {
    writer.value(*v);
  } else {
    writer.null();
  }
}

// Each char is passed to tolower as unsigned char, because a negative char value is undefined
// behaviour for std::tolower.
std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Strips spaces, tabs, CR and LF at both ends; an empty or all-blank view gives "". Example: "
// en\r\n" has begin 1 and end 2, so it yields the substring of length 2 - 1 + 1 = 2, "en".
std::string trimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return "";
  const auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

// Matching is exact and case-sensitive; the caller trims but does not lowercase, so "JSON" is
// refused.
std::optional<ResponseFormat> formatNamed(std::string_view name) {
  if (name == "json") return ResponseFormat::json;
  if (name == "text") return ResponseFormat::text;
  if (name == "srt") return ResponseFormat::srt;
  if (name == "vtt") return ResponseFormat::vtt;
  if (name == "verbose_json") return ResponseFormat::verboseJson;
  return std::nullopt;
}

// Accepts either a code or a name known to Constants::languageCode, after trimming and
// lowercasing, and always returns the code. The error message quotes the value as sent.
std::string languageField(const std::string& value) {
  const std::string lower = lowercase(trimmed(value));
  if (Constants::isLanguageCode(lower)) return lower;
  if (const auto code = Constants::languageCode(lower)) return std::string(*code);
  throw ApiFailure::badField(
      "Invalid language '" + value + "'. Language parameter must be specified in ISO-639-1 format.",
      "language");
}

// strtof must consume the whole trimmed text (*end == '\0'), so "0.5x" fails. Empty text is tested
// on its own, because strtof on "" also leaves end at a '\0'. NaN and infinity are refused, and
// the range is inclusive: "0", "1" and "1e-1" all pass.
float temperatureField(const std::string& value) {
  const std::string text = trimmed(value);
  char* end = nullptr;
  const float number = std::strtof(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(number) || number < 0 || number > 1) {
    throw ApiFailure::badField(
        "Invalid temperature '" + value + "': expected a number from 0 to 1.", "temperature");
  }
  return number;
}

// Only true/1 and false/0 are accepted, in any case; a blank value counts as false, and anything
// else, such as "yes", throws.
bool booleanField(const std::string& value, const std::string& name) {
  const std::string lower = lowercase(trimmed(value));
  if (lower == "true" || lower == "1") return true;
  if (lower == "false" || lower == "0" || lower.empty()) return false;
  throw ApiFailure::badField("Invalid value '" + value + "' for " + name + ": expected a boolean.",
                             name);
}

// Each occurrence only ever sets a flag, so sending the field twice with "word" and "segment"
// turns both on.
void granularityField(const std::string& value, SpeechRequest& request) {
  const std::string lower = lowercase(trimmed(value));
  if (lower == "word") {
    request.wordTimestamps = true;
  } else if (lower == "segment") {
    request.segmentTimestamps = true;
  } else {
    throw ApiFailure::badField(
        "Invalid timestamp granularity '" + value + "': expected 'word' or 'segment'.",
        "timestamp_granularities");
  }
}

// Enforces the pairings the API documents once every field is known.
void checkCombination(const SpeechRequest& request, bool granularitiesGiven) {
  // Granularities pass without verbose_json when streaming, because textDeltaEvent uses the word
  // flag to add word timings to each delta.
  if (granularitiesGiven && request.format != ResponseFormat::verboseJson && !request.stream) {
    throw ApiFailure::badField(
        "timestamp_granularities is only supported with response_format 'verbose_json'.",
        "timestamp_granularities");
  }
  // Subtitle formats cannot be streamed as text deltas, so srt and vtt are refused together with
  // stream.
  if (request.stream &&
      (request.format == ResponseFormat::srt || request.format == ResponseFormat::vtt)) {
    throw ApiFailure::badField(
        "Streaming is supported with response_format 'json', 'text' or 'verbose_json'.", "stream");
  }
}

// The word text is trimmed of surrounding whitespace; start and end are written as given.
void writeWord(JSONWriter& writer, const WordTiming& word) {
  writer.beginObject()
      .field("word", trimmed(word.word))
      .field("start", word.start)
      .field("end", word.end)
      .endObject();
}

// Flattens the words of every segment into one array. A segment without word data adds nothing, so
// the array may be empty.
void writeWords(JSONWriter& writer, const std::vector<TranscriptionSegment>& segments) {
  writer.key("words").beginArray();
  for (const auto& segment : segments) {
    if (!segment.words) continue;
    for (const auto& word : *segment.words) writeWord(writer, word);
  }
  writer.endArray();
}

// Writes one segment object with its token ids as a flat array, followed by its decoding
// statistics.
void writeSegment(JSONWriter& writer, const TranscriptionSegment& segment) {
  writer.beginObject()
      .field("id", segment.id)
      .field("seek", segment.seek)
      .field("start", segment.start)
      .field("end", segment.end)
      .field("text", segment.text)
      .key("tokens")
      .beginArray();
  for (const auto token : segment.tokens) writer.value(token);
  writer.endArray()
      .field("temperature", segment.temperature)
      .field("avg_logprob", segment.avgLogprob)
      .field("compression_ratio", segment.compressionRatio)
      .field("no_speech_prob", segment.noSpeechProb)
      .endObject();
}

// Billing-style usage as the API reports it: whole seconds, rounded up.
void writeUsage(JSONWriter& writer, double seconds) {
  // Example: 12.2 seconds is reported as 13, and 0.0 as 0.
  writer.key("usage")
      .beginObject()
      .field("type", "duration")
      .field("seconds", static_cast<int64_t>(std::ceil(seconds)))
      .endObject();
}

// Segments are written unless only word granularity was asked for. With neither flag the reply has
// segments; with word only it has words; with both it has both. The language is shown by name
// through languageName.
std::string verboseJSON(const SpeechRequest& request, const TranscriptionResult& result,
                        double seconds) {
  const auto segments = result.segments();
  JSONWriter writer;
  writer.beginObject()
      .field("task", std::string(description(request.task)))
      .field("language", languageName(result.language()))
      .field("duration", seconds)
      .field("text", trimmed(result.text()));
  if (request.segmentTimestamps || !request.wordTimestamps) {
    writer.key("segments").beginArray();
    for (const auto& segment : segments) writeSegment(writer, segment);
    writer.endArray();
  }
  if (request.wordTimestamps) writeWords(writer, segments);
  writeUsage(writer, seconds);
  writer.endObject();
  return writer.take();
}

// A server-sent event ends with a blank line, hence the two newlines.
std::string event(const std::string& json) {
  return "data: " + json + "\n\n";
}

}  // namespace

// The message goes to runtime_error, so what() returns it and body() reads it back from there.
ApiFailure::ApiFailure(int status, std::string message, std::string type,
                       std::optional<std::string> param, std::optional<std::string> code)
    : std::runtime_error(std::move(message)),
      status_(status),
      type_(std::move(type)),
      param_(std::move(param)),
      code_(std::move(code)) {}

// Produces the nested {"error":{…}} object; param and code become null when absent.
std::string ApiFailure::body() const {
  JSONWriter writer;
  writer.beginObject().key("error").beginObject().field("message", std::string(what()));
  writer.field("type", type_);
  optionalText(writer, "param", param_);
  optionalText(writer, "code", code_);
  writer.endObject().endObject();
  return writer.take();
}

// Always status 400 with type invalid_request_error and the field name as param; code stays null.
ApiFailure ApiFailure::badField(std::string message, std::string param) {
  return ApiFailure(400, std::move(message), invalidRequest, std::move(param));
}

// Status 500 with no param and no code.
ApiFailure ApiFailure::serverFault(std::string message) {
  return ApiFailure(500, std::move(message), "server_error");
}

// The count is checked before adding, so with maxParts 64 exactly 64 parts are accepted and the
// 65th beginPart throws.
void FormCollector::beginPart(std::string name, std::string filename) {
  if (parts_.size() >= limits_.maxParts) {
    throw ApiFailure(
        400, "Too many form fields: at most " + std::to_string(limits_.maxParts) + " are accepted.",
        invalidRequest);
  }
  parts_.push_back(FormPart{std::move(name), std::move(filename), {}});
}

// Bytes go to the most recently begun part; bytes that arrive before any beginPart mean the form
// is malformed.
void FormCollector::append(std::string_view bytes) {
  if (parts_.empty()) throw ApiFailure(400, "Malformed multipart form.", invalidRequest);
  auto& part = parts_.back();
  // A part with a filename, or one named "file", gets the file limit; any other part gets the
  // smaller field limit.
  const bool isFile = !part.filename.empty() || part.name == "file";
  const size_t limit = isFile ? limits_.maxFileBytes : limits_.maxFieldBytes;
  // The sum is checked before appending, so content never exceeds the limit. Example: with 65536
  // bytes allowed, 65530 held plus 10 arriving is 65540, which throws.
  if (part.content.size() + bytes.size() > limit) {
    if (isFile) {
      throw ApiFailure(413,
                       "Maximum content size limit (" + std::to_string(limit) +
                           " bytes) exceeded for the uploaded file.",
                       invalidRequest, part.name, std::string("file_too_large"));
    }
    throw ApiFailure::badField(
        "Form field '" + part.name + "' is longer than " + std::to_string(limit) + " bytes.",
        part.name);
  }
  part.content.append(bytes);
}

// Parts are read in order. A later non-file field overwrites an earlier one of the same name,
// while a second file throws. Language is read only for transcription and ignored for translation.
SpeechRequest parseSpeechRequest(const std::vector<FormPart>& parts, DecodingTask task) {
  SpeechRequest request;
  request.task = task;
  bool haveFile = false;
  bool haveModel = false;
  bool granularitiesGiven = false;
  for (const auto& part : parts) {
    const std::string& name = part.name;
    if (name == "file") {
      if (haveFile) throw ApiFailure::badField("Only one file may be uploaded.", "file");
      haveFile = true;
      request.audio = part.content;
      request.filename = part.filename;
    } else if (name == "model") {
      haveModel = true;
      request.model = trimmed(part.content);
    } else if (name == "language" && task == DecodingTask::transcribe) {
      // A blank language leaves it unset, which decodingOptions turns into language detection.
      if (!trimmed(part.content).empty()) request.language = languageField(part.content);
    } else if (name == "prompt") {
      if (!trimmed(part.content).empty()) request.prompt = part.content;
    } else if (name == "temperature") {
      // A blank temperature is not skipped: temperatureField refuses empty text.
      request.temperature = temperatureField(part.content);
    } else if (name == "response_format") {
      const auto format = formatNamed(trimmed(part.content));
      if (!format) {
        throw ApiFailure::badField("Invalid response_format '" + part.content +
                                       "': expected json, text, srt, verbose_json or vtt.",
                                   "response_format");
      }
      request.format = *format;
    } else if (name == "timestamp_granularities[]" || name == "timestamp_granularities") {
      granularitiesGiven = true;
      granularityField(part.content, request);
    } else if (name == "stream") {
      request.stream = booleanField(part.content, "stream");
    }
  }
  // A missing file and an empty one give different messages.
  if (!haveFile) throw ApiFailure::badField("Missing required parameter: 'file'.", "file");
  if (request.audio.empty()) throw ApiFailure::badField("The uploaded file is empty.", "file");
  if (!haveModel || request.model.empty()) {
    throw ApiFailure::badField("Missing required parameter: 'model'.", "model");
  }
  // Checked only after the loop, because form fields may arrive in any order.
  checkCombination(request, granularitiesGiven);
  return request;
}

// An absent temperature becomes 0.
DecodingOptions decodingOptions(const SpeechRequest& request,
                                std::optional<std::vector<int64_t>> promptTokens) {
  return DecodingOptions{
      .task = request.task,
      .language = request.language,
      .temperature = request.temperature.value_or(0.0f),
      .usePrefillPrompt = true,
      // Without a language the model is asked which one it hears.
      .detectLanguage = !request.language.has_value(),
      .skipSpecialTokens = true,
      .wordTimestamps = request.wordTimestamps,
      .promptTokens = std::move(promptTokens),
  };
}

// json leaves the switch through break and is written after it, as the text plus usage.
ShapedResponse shapeResponse(const SpeechRequest& request, const TranscriptionResult& result,
                             double seconds) {
  constexpr const char* json = "application/json";
  constexpr const char* plain = "text/plain; charset=utf-8";
  switch (request.format) {
    // Plain text is trimmed and ends with exactly one newline.
    case ResponseFormat::text: return {trimmed(result.text()) + "\n", plain};
    case ResponseFormat::srt: return {WriteSRT("").content(result), plain};
    case ResponseFormat::vtt: return {WriteVTT("").content(result), plain};
    case ResponseFormat::verboseJson: return {verboseJSON(request, result, seconds), json};
    case ResponseFormat::json: break;
  }
  JSONWriter writer;
  writer.beginObject().field("text", trimmed(result.text()));
  writeUsage(writer, seconds);
  writer.endObject();
  return {writer.take(), json};
}

// Segment texts are concatenated untrimmed, so successive deltas join with their own spacing.
std::string textDeltaEvent(const SpeechRequest& request,
                           const std::vector<TranscriptionSegment>& segments) {
  std::string text;
  for (const auto& segment : segments) text += segment.text;
  JSONWriter writer;
  writer.beginObject().field("type", "transcript.text.delta").field("delta", text);
  // Word timings ride along when asked for, so a page can show them as the
  // text arrives.
  if (request.wordTimestamps) writeWords(writer, segments);
  writer.endObject();
  return event(writer.take());
}

// Unlike verbose_json, this event reports the language as the result's code, not its name.
std::string textDoneEvent(const SpeechRequest& /*request*/, const TranscriptionResult& result,
                          double seconds) {
  JSONWriter writer;
  writer.beginObject()
      .field("type", "transcript.text.done")
      .field("text", trimmed(result.text()))
      .field("language", result.language());
  writeUsage(writer, seconds);
  writer.endObject();
  return event(writer.take());
}

// A failure in mid-stream is sent as an event with the same body a plain error reply would have.
std::string errorEvent(const ApiFailure& failure) {
  return event(failure.body());
}

// Each id becomes one model entry sharing the same created value; no ids gives an empty data
// array.
std::string modelList(const std::vector<std::string>& ids, long created) {
  JSONWriter writer;
  writer.beginObject().field("object", "list").key("data").beginArray();
  for (const auto& id : ids) {
    writer.beginObject()
        .field("id", id)
        .field("object", "model")
        .field("created", static_cast<int64_t>(created))
        .field("owned_by", "kestrune")
        .endObject();
  }
  writer.endArray().endObject();
  return writer.take();
}

// Linear search over Constants::languages; a code not in the table is returned unchanged.
std::string languageName(std::string_view code) {
  for (const auto& [name, languageCode] : Constants::languages) {
    if (languageCode == code) return std::string(name);
  }
  return std::string(code);
}

}  // namespace kestrune::cli::api
