#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Kestrune/Core/DecodingOptions.hpp"
#include "Kestrune/Core/TranscriptionResult.hpp"

// The speech-to-text HTTP API that OpenAI's clients speak: form fields in,
// JSON, text and subtitle answers and server-sent events out. Nothing here
// knows about sockets; the server feeds it form parts and sends what it
// shapes.
namespace kestrune::cli::api {

// A request the API refuses, with the HTTP status and the fields of the
// API's error object.
class ApiFailure : public std::runtime_error {
 public:
  ApiFailure(int status, std::string message, std::string type,
             std::optional<std::string> param = std::nullopt,
             std::optional<std::string> code = std::nullopt);

  int status() const noexcept { return status_; }
  const std::string& type() const noexcept { return type_; }
  const std::optional<std::string>& param() const noexcept { return param_; }
  const std::optional<std::string>& code() const noexcept { return code_; }

  // {"error":{"message":…,"type":…,"param":…,"code":…}}
  std::string body() const;

  static ApiFailure badField(std::string message, std::string param);
  static ApiFailure serverFault(std::string message);

 private:
  int status_;
  std::string type_;
  std::optional<std::string> param_;
  std::optional<std::string> code_;
};

// Bounds on one multipart upload; a part or field past them is refused
// while it arrives, before the rest is read.
struct FormLimits {
  size_t maxFileBytes = 200u << 20;
  size_t maxFieldBytes = 64u << 10;
  size_t maxParts = 64;
};

struct FormPart {
  std::string name;
  std::string filename;
  std::string content;
};

// Collects the parts of a multipart form as they stream in. Every method
// throws ApiFailure (400 or 413) as soon as a limit is passed.
class FormCollector {
 public:
  explicit FormCollector(FormLimits limits) : limits_(limits) {}
  void beginPart(std::string name, std::string filename);
  void append(std::string_view bytes);
  std::vector<FormPart> take() { return std::move(parts_); }

 private:
  FormLimits limits_;
  std::vector<FormPart> parts_;
};

enum class ResponseFormat { json, text, srt, vtt, verboseJson };

// One transcription or translation request, checked.
struct SpeechRequest {
  DecodingTask task = DecodingTask::transcribe;
  std::string model;
  std::string audio;
  std::string filename;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  std::optional<float> temperature;
  ResponseFormat format = ResponseFormat::json;
  bool segmentTimestamps = false;
  bool wordTimestamps = false;
  bool stream = false;
};

// Reads the form of /v1/audio/transcriptions or /v1/audio/translations.
// Unknown fields are ignored, as the API's clients send fields that newer
// models use. Throws ApiFailure 400 naming the field at fault.
SpeechRequest parseSpeechRequest(const std::vector<FormPart>& parts, DecodingTask task);

// The decoding options the request asks for; `promptTokens` are the
// prompt's tokens, already encoded.
DecodingOptions decodingOptions(const SpeechRequest& request,
                                std::optional<std::vector<int64_t>> promptTokens);

struct ShapedResponse {
  std::string body;
  std::string contentType;
};

// The answer in the requested format; `seconds` is the audio's duration.
ShapedResponse shapeResponse(const SpeechRequest& request, const TranscriptionResult& result,
                             double seconds);

// Server-sent events of a streamed answer, each a complete "data: …" event.
std::string textDeltaEvent(const SpeechRequest& request,
                           const std::vector<TranscriptionSegment>& segments);
std::string textDoneEvent(const SpeechRequest& request, const TranscriptionResult& result,
                          double seconds);
std::string errorEvent(const ApiFailure& failure);

// GET /v1/models
std::string modelList(const std::vector<std::string>& ids, long created);

// The English name of a language code ("en" → "english"), or the code.
std::string languageName(std::string_view code);

}  // namespace kestrune::cli::api
