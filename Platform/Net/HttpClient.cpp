/*
 * Sends HTTP requests through libcurl's easy interface and offers helpers for header fields, URLs,
 * status phrases and path escaping. perform checks the headers, builds the library's header list
 * and sets up one handle. Its header, body and progress callbacks all work on a single Transfer,
 * which gathers the response, keeps any exception thrown by the caller's handlers, and watches for
 * cancellation and silence. Once the transfer ends, perform rethrows a kept exception, returns
 * early for a receiver that refused the body, or turns a library failure into a NetworkError with
 * a readable message. send gathers the body into the response, while stream passes the head and
 * each body piece to the caller.
 */
#include "Platform/Net/HttpClient.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "Platform/Net/NetworkError.hpp"

namespace platform::net {
namespace {

// Lengths must match before any byte is compared, and each byte is lowered through the current C
// locale, so "Content-Type" matches "content-type" but no prefix of it does.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips spaces, tabs, CR and LF from both ends, so " gzip\r\n" gives "gzip"; empty or all-blank
// text gives an empty string.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// RFC 9110 token characters: what a field name may be made of.
bool isTokenCharacter(char c) {
  // Passing a negative char to isalnum is undefined, so bytes above 127 go through unsigned char
  // first.
  const auto byte = static_cast<unsigned char>(c);
  return std::isalnum(byte) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A line break would end the header block early and turn the rest into
// another header or the body; NUL would cut the line short. The value is
// never quoted in the message: it may be a credential.
void checkHeaders(const HeaderFields& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenCharacter))
      throw std::invalid_argument(
          "refusing to send an HTTP header whose name is not a valid token");
    // The explicit length of 3 is needed: a plain "\r\n\0" literal would end at the NUL and never
    // search for it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      throw std::invalid_argument("refusing to send the HTTP header \"" + name +
                                  "\": its value contains a line break or NUL");
  }
}

void initialiseOnce() {
  // call_once runs the library's global setup a single time across threads, before the first
  // handle is created.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Everything the callbacks of one transfer share.
struct Transfer {
  CURL* handle = nullptr;
  const StreamHandlers* handlers = nullptr;
  const std::atomic<bool>* cancelled = nullptr;
  HttpResponse response;
  bool headDelivered = false;
  bool stoppedByReceiver = false;
  std::exception_ptr receiverError;
  // Idle watch: the time of the last byte moved either way, and whether the
  // transfer was stopped for staying idle past the request's limit.
  std::chrono::steady_clock::duration idleLimit{};
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
  curl_off_t lastReceived = 0;
  curl_off_t lastSent = 0;
  bool stalled = false;

  // Fills in the status and address of the response whose head just ended
  // and hands it to the receiver; false when the receiver wants no body.
  bool deliverHead() {
    // Repeated calls give the same answer without calling the receiver again, because onBody calls
    // this for every piece and perform calls it once more for a response that has no body.
    if (headDelivered) return !stoppedByReceiver;
    headDelivered = true;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    response.statusCode = static_cast<int>(status);
    char* effective = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
      response.url = effective;
    // With no onResponse handler, as for send, the body is always wanted.
    if (handlers == nullptr || !handlers->onResponse) return true;
    // Nothing may unwind through the library's frames: a receiver's
    // exception is kept and rethrown once the transfer has stopped.
    try {
      if (!handlers->onResponse(response)) stoppedByReceiver = true;
    } catch (...) {
      receiverError = std::current_exception();
      return false;
    }
    return !stoppedByReceiver;
  }
};

size_t onHeaderLine(char* data, size_t size, size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  // Header bytes count as activity for the idle watch as well.
  transfer.lastActivity = std::chrono::steady_clock::now();
  const std::string_view line(data, size * count);
  // Each response of a redirect chain (and any interim answer) starts again.
  if (line.starts_with("HTTP/")) {
    // Headers are cleared only when a new status line begins, so a redirect's headers never mix
    // with the final response's headers.
    transfer.response.headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // Lines without a colon, such as the blank line that ends the head, are skipped. Fields keep
    // their arrival order with duplicates, so headerValue finds the first one.
    transfer.response.headers.emplace_back(trimmed(line.substr(0, colon)),
                                           trimmed(line.substr(colon + 1)));
  }
  // Returning any count other than the full size would make the library abort the transfer.
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  // Returning 0 makes the library stop with a write error. perform checks receiverError and
  // stoppedByReceiver before it looks at that result.
  if (!transfer.deliverHead()) return 0;
  const std::string_view piece(data, size * count);
  if (transfer.handlers == nullptr || !transfer.handlers->onData) {
    // Without an onData handler the pieces pile up in response.body, which send returns whole.
    transfer.response.body.append(piece);
    return piece.size();
  }
  try {
    transfer.handlers->onData(piece);
  } catch (...) {
    transfer.receiverError = std::current_exception();
    return 0;
  }
  return piece.size();
}

// Called about once a second at least, and whenever bytes move. The
// library's own low-speed limit averages over several seconds, so a server
// that sent a little and then fell silent would go unnoticed for longer
// than the limit; this watches for the silence itself.
int onProgress(void* context, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto& transfer = *static_cast<Transfer*>(context);
  // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK. perform reports that as a
  // cancellation unless stalled is set.
  if (transfer.cancelled != nullptr && transfer.cancelled->load()) return 1;
  const auto now = std::chrono::steady_clock::now();
  if (received != transfer.lastReceived || sent != transfer.lastSent) {
    transfer.lastReceived = received;
    transfer.lastSent = sent;
    transfer.lastActivity = now;
  } else if (now - transfer.lastActivity > transfer.idleLimit) {
    transfer.stalled = true;
    return 1;
  }
  return 0;
}

// Only the listed results get their own codes; all others map to other.
NetworkError::Code codeOf(CURLcode result) {
  switch (result) {
    case CURLE_ABORTED_BY_CALLBACK: return NetworkError::Code::cancelled;
    case CURLE_OPERATION_TIMEDOUT: return NetworkError::Code::timedOut;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return NetworkError::Code::cannotConnect;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING: return NetworkError::Code::connectionLost;
    default: return NetworkError::Code::other;
  }
}

std::string whereFrom(const std::string& url) {
  // Gives host:port, or just the host when the port part is empty. An address that does not parse
  // is shown without its query or fragment instead.
  const auto parts = parseAbsoluteURL(url);
  if (!parts) return displayURL(url);
  return parts->port.empty() ? parts->host : parts->host + ":" + parts->port;
}

// A message a person can act on: what happened, with which address, and the
// library's own words for the details.
std::string transportMessage(CURL* handle, CURLcode result, const HttpRequest& request,
                             const std::string& detail) {
  // The address that failed, which after a redirect is not the one asked.
  char* effective = nullptr;
  const std::string address =
      curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective
          ? effective
          : request.url;
  const std::string url = displayURL(address);
  switch (codeOf(result)) {
    case NetworkError::Code::timedOut: {
      long sentBytes = 0;  // the request went out: the connection was made
      curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &sentBytes);
      char seconds[32];
      // %g prints 30.0 as "30" and 0.5 as "0.5".
      std::snprintf(seconds, sizeof seconds, "%g", request.timeoutSeconds);
      // No request bytes means the timeout came before the request went out, so it is reported as
      // a failure to connect; otherwise it is reported as a stall.
      if (sentBytes == 0)
        return "no connection to " + whereFrom(address) + " within " + seconds + " s (" + url + ")";
      return "the transfer stalled: no data from " + whereFrom(address) + " for " + seconds +
             " s (" + url + ")";
    }
    case NetworkError::Code::cannotConnect:
      return "cannot connect to " + whereFrom(address) + " (" + url + "): " + detail;
    case NetworkError::Code::connectionLost:
      return "the connection to " + whereFrom(address) + " was lost (" + url + "): " + detail;
    default: return detail + " (" + url + ")";
  }
}

void configure(CURL* handle, const HttpRequest& request, curl_slist* headers, Transfer& transfer,
               char* errorBuffer) {
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
  // Stops the library from using signals for its timeouts, which is required when transfers run on
  // several threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 20L);
  // GET is the library's default. HEAD asks for no body. POST passes an explicit size, so a body
  // containing NUL is sent whole. Any other method is sent as a custom request with no body set
  // here.
  if (request.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    // The library reads this buffer during the transfer, so request.body has to stay alive until
    // perform returns, which it does.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // Example: 30 s gives 30000 ms, and 0.0005 s is raised to 1 ms. The same value sets the connect
  // timeout and the idle limit; no overall limit is set, so a long transfer keeps going as long as
  // bytes keep moving.
  const auto timeoutMs = static_cast<long>(std::max(1.0, request.timeoutSeconds * 1000));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  transfer.idleLimit = std::chrono::milliseconds(timeoutMs);
  // Bodies arrive in pieces of at most this size; callers gather them.
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 16384L);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  // Progress callbacks are off by default; turning them on is what drives onProgress.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
}

HttpResponse perform(const HttpRequest& request, const StreamHandlers* handlers,
                     const std::atomic<bool>* cancelled) {
  checkHeaders(request.headers);
  initialiseOnce();
  // A request already cancelled fails before any handle or connection is made.
  if (cancelled != nullptr && cancelled->load()) throw NetworkError::cancelled();
  const std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) throw NetworkError(NetworkError::Code::other, "could not create a transfer");
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    // On failure the library returns null and leaves the old list intact, still owned by headers.
    curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
    if (appended == nullptr) throw NetworkError(NetworkError::Code::other, "out of memory");
    (void)headers.release();
    headers.reset(appended);
  }
  Transfer transfer;
  transfer.handle = handle.get();
  transfer.handlers = handlers;
  transfer.cancelled = cancelled;
  // Zeroed so an empty first byte means the library wrote no details and curl_easy_strerror is
  // used instead.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  configure(handle.get(), request, headers.get(), transfer, errorBuffer);
  const CURLcode result = curl_easy_perform(handle.get());
  // A receiver's exception wins over the library result, which in that case is only the abort that
  // the exception caused.
  if (transfer.receiverError) std::rethrow_exception(transfer.receiverError);
  // A receiver that declined the body gets the head-only response rather than an error.
  if (transfer.stoppedByReceiver) return std::move(transfer.response);
  if (result != CURLE_OK) {
    const std::string detail = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(result);
    // A stall also shows up as an abort by callback; it is remapped to a timeout so it is not
    // reported as a cancellation.
    const CURLcode cause = transfer.stalled ? CURLE_OPERATION_TIMEDOUT : result;
    if (cause == CURLE_ABORTED_BY_CALLBACK) throw NetworkError::cancelled();
    throw NetworkError(codeOf(cause), transportMessage(handle.get(), cause, request, detail));
  }
  transfer.deliverHead();  // a response without a body
  // onResponse may throw during this final delivery too.
  if (transfer.receiverError) std::rethrow_exception(transfer.receiverError);
  return std::move(transfer.response);
}

}  // namespace

// Returns the first field whose name matches, ignoring case, or nullopt when no field matches.
std::optional<std::string> headerValue(const HeaderFields& fields, std::string_view name) {
  for (const auto& [key, value] : fields)
    if (equalsIgnoringCase(key, name)) return value;
  return std::nullopt;
}

void setHeader(HeaderFields& fields, std::string name, std::string value) {
  // Removes every earlier field with this name, ignoring case, so the new value appears once, at
  // the end.
  removeHeader(fields, name);
  fields.emplace_back(std::move(name), std::move(value));
}

void removeHeader(HeaderFields& fields, std::string_view name) {
  std::erase_if(fields, [&](const auto& field) { return equalsIgnoringCase(field.first, name); });
}

HttpResponse HttpClient::send(const HttpRequest& request, const std::atomic<bool>* cancelled) {
  return perform(request, nullptr, cancelled);
}

HttpResponse HttpClient::stream(const HttpRequest& request, const StreamHandlers& handlers,
                                const std::atomic<bool>* cancelled) {
  return perform(request, &handlers, cancelled);
}

std::optional<URLParts> parseAbsoluteURL(const std::string& url) {
  struct URLDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
  };
  const std::unique_ptr<CURLU, URLDeleter> handle(curl_url());
  // Relative references and text the library rejects give nullopt, as does an address without a
  // scheme or host. Parts that are absent read as empty strings.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart which) -> std::string {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, 0) != CURLUE_OK || text == nullptr) return {};
    std::string value(text);
    curl_free(text);
    return value;
  };
  URLParts parts{part(CURLUPART_SCHEME), part(CURLUPART_HOST), part(CURLUPART_PORT),
                 part(CURLUPART_PATH), part(CURLUPART_QUERY)};
  if (parts.scheme.empty() || parts.host.empty()) return std::nullopt;
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

std::optional<std::string> resolveReference(const std::string& base, const std::string& reference) {
  struct URLDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
  };
  const std::unique_ptr<CURLU, URLDeleter> handle(curl_url());
  // Setting the reference on a handle that already holds the base resolves it against that base;
  // an absolute reference replaces the base entirely.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  char* text = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr)
    return std::nullopt;
  std::string resolved(text);
  curl_free(text);
  return resolved;
}

std::string displayURL(const std::string& url) {
  return url.substr(0, url.find_first_of("?#"));
}

std::string statusText(int statusCode) {
  static constexpr std::pair<int, const char*> phrases[] = {
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {410, "Gone"},
      {416, "Range Not Satisfiable"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  // Example: 404 gives "404 Not Found"; 418 is not in the table and gives "418".
  for (const auto& [code, phrase] : phrases)
    if (code == statusCode) return std::to_string(code) + " " + phrase;
  return std::to_string(statusCode);
}

std::string escapePathComponent(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string escaped;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Only letters, digits and -._~ pass through unchanged; every other byte becomes %XX in
    // upper-case hex, so "a b/c" becomes "a%20b%2Fc" and each byte of a multi-byte character is
    // escaped on its own.
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      escaped += c;
    } else {
      escaped += '%';
      escaped += digits[byte >> 4];
      escaped += digits[byte & 0xF];
    }
  }
  return escaped;
}

}  // namespace platform::net
