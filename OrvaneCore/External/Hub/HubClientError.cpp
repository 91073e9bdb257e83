/*
 * Builds HubClientError values through static factories, one or more per Case. Each factory passes
 * a case name and payload strings to TypedError and keeps its own detail text and, for HTTP
 * errors, a status code. `caseDescription` turns the kind and detail into a readable message.
 * `errorDescription` adds any note attached by `withContext`. The note lives only in `context_`,
 * so the text form built by TypedError stays the same.
 */
#include "OrvaneCore/External/Hub/HubClientError.hpp"

namespace orvane {

// The case name and payload go to the TypedError base. `kind_`, `detail_` and `statusCode_` feed
// `caseDescription` and the accessors, and `context_` starts empty.
HubClientError::HubClientError(Case kind, std::string caseName, std::vector<std::string> payload,
                               std::string detail, int statusCode)
    : TypedError(std::move(caseName), payload),
      kind_(kind),
      detail_(std::move(detail)),
      statusCode_(statusCode) {}

HubClientError HubClientError::httpStatusCode(int code) {
  // The code is kept three ways: as payload text, as the detail and as the integer `statusCode_`.
  // For example, 404 gives the description "HTTP error with status code: 404".
  return {
      Case::httpStatusCode, "httpStatusCode", {std::to_string(code)}, std::to_string(code), code};
}

HubClientError HubClientError::jsonSerialization(std::string fileURL, std::string message) {
  // Only the payload holds the URL and the quoted message. The detail is the raw message, which
  // `caseDescription` returns with no prefix.
  return {Case::jsonSerialization,
          "jsonSerialization",
          {"fileURL: " + fileURL, "message: " + debugQuoted(message)},
          std::move(message)};
}

// Defines the five single-text factories. `#name` makes the case name equal to the factory name,
// the payload holds the `debugQuoted` text, and the detail holds the raw text.
#define ORVANE_HUB_TEXT_CASE(name)                                    \
  HubClientError HubClientError::name(std::string text) {             \
    return {Case::name, #name, {debugQuoted(text)}, std::move(text)}; \
  }

ORVANE_HUB_TEXT_CASE(downloadError)
ORVANE_HUB_TEXT_CASE(fileNotFound)
ORVANE_HUB_TEXT_CASE(resourceNotFound)
ORVANE_HUB_TEXT_CASE(configurationMissing)
ORVANE_HUB_TEXT_CASE(parseError)
#undef ORVANE_HUB_TEXT_CASE

HubClientError HubClientError::networkError(std::string description) {
  // Unlike the text cases, the payload here is the description itself, not quoted.
  return {Case::networkError, "networkError", {description}, description};
}

HubClientError HubClientError::fileSystemError(const std::exception& underlying) {
  // The text form shows the underlying error's own text form; the
  // description its readable message.
  const auto* typed = dynamic_cast<const TypedError*>(&underlying);
  // `dynamic_cast` on the address gives null when the exception is not a TypedError, so plain
  // exceptions fall back to `what()`.
  std::string description = typed != nullptr ? typed->errorDescription() : underlying.what();
  return {
      Case::fileSystemError, "fileSystemError", {errorText(underlying)}, std::move(description)};
}

HubClientError HubClientError::fileSystemError(std::string description) {
  // The same text serves as payload and detail, unquoted.
  return {Case::fileSystemError, "fileSystemError", {description}, description};
}

HubClientError HubClientError::authorizationRequired() {
  // Cases with no data carry an empty payload and detail; their description is fixed text.
  return {Case::authorizationRequired, "authorizationRequired", {}, {}};
}
HubClientError HubClientError::parse() {
  return {Case::parse, "parse", {}, {}};
}
HubClientError HubClientError::unexpectedError() {
  return {Case::unexpectedError, "unexpectedError", {}, {}};
}

HubClientError HubClientError::withContext(std::string context) const {
  // The copy keeps kind, detail and payload and replaces only the context, so a second call
  // overwrites the first. Equality ignores the context.
  HubClientError copy = *this;
  copy.context_ = std::move(context);
  return copy;
}

std::string HubClientError::errorDescription() const {
  std::string description = caseDescription();
  // For example, context "fetching config" gives "Parse error: x (fetching config)".
  if (!context_.empty()) description += " (" + context_ + ")";
  return description;
}

std::string HubClientError::caseDescription() const {
  switch (kind_) {
    case Case::httpStatusCode: return "HTTP error with status code: " + detail_;
    case Case::jsonSerialization: return detail_;
    case Case::downloadError: return "Download failed: " + detail_;
    case Case::fileNotFound: return "File not found: " + detail_;
    case Case::networkError: return "Network error: " + detail_;
    case Case::resourceNotFound: return "Resource not found: " + detail_;
    case Case::configurationMissing: return "Required configuration file missing: " + detail_;
    case Case::fileSystemError: return "File system error: " + detail_;
    case Case::parseError: return "Parse error: " + detail_;
    case Case::authorizationRequired:
      return "Authentication required. Please provide a valid Hugging Face token.";
    case Case::parse: return "Failed to parse server response.";
    case Case::unexpectedError: return "An unexpected error occurred.";
  }
  // Every Case returns inside the switch; this line is reached only for a value outside the
  // enumerators.
  return {};
}

}  // namespace orvane
