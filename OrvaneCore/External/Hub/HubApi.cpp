/*
 * Implements the hub client declared in HubApi.hpp. It builds listing and file addresses, runs GET
 * and HEAD requests that turn status and transport failures into HubClientError, and reads and
 * writes the three-line record kept beside each downloaded file (commit hash, entity tag, seconds
 * since the epoch). `snapshot` either checks the local copy when offline, or lists the matching
 * names, refuses any unsafe one, and then fetches each file in turn with a HubFileDownloader. Each
 * file's byte counts are folded into one overall TransferProgress. A record that cannot be read is
 * logged, deleted and treated as absent.
 */
#include "OrvaneCore/External/Hub/HubApi.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <unordered_set>

#include "OrvaneCore/ConcurrencyUtilities.hpp"
#include "OrvaneCore/External/Hub/HubClientError.hpp"
#include "OrvaneCore/Logging.hpp"
#include "OrvaneCore/TaskCancellation.hpp"
#include "Platform/Net/NetworkError.hpp"
#include "Platform/Net/Sha256.hpp"

namespace orvane {
namespace fs = std::filesystem;
namespace net = platform::net;

namespace {

// Limit on the same-host redirects that httpHead follows; after this many hops the last answer is
// used as it stands.
constexpr int maxRelativeRedirects = 20;

// std::regex_match must match the whole text, and the pattern is compiled again on every call.
bool matchesPattern(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

std::string withoutTrailingSlash(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Escapes each component of a slash-separated path, keeping the slashes.
std::string escapedPath(const std::string& path) {
  std::string escaped;
  size_t start = 0;
  while (true) {
    // Once no slash is left, `slash - start` is huge and substr stops at the end. "a b/c" becomes
    // escape("a b") + "/" + escape("c"), and a leading slash yields an empty first component.
    const auto slash = path.find('/', start);
    escaped += net::escapePathComponent(path.substr(start, slash - start));
    if (slash == std::string::npos) break;
    escaped += '/';
    start = slash + 1;
  }
  return escaped;
}

std::string lastPathComponent(const std::string& url) {
  // For an absolute URL only its path is used. Trailing slashes are dropped but a lone "/" is
  // kept, so ".../resolve/main/dir/w.bin" gives "w.bin" for the fileNotFound error.
  std::string path = url;
  if (const auto parts = net::parseAbsoluteURL(url)) path = parts->path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string statusContext(int status, const std::string& url) {
  return "HTTP " + net::statusText(status) + " from " + net::displayURL(url);
}

// Raises the hub client error of a failed status.
[[noreturn]] void raiseStatus(int status, const std::string& url) {
  const std::string context = statusContext(status, url);
  // 401 and 403 both mean authorization is required; 404 names the missing file; every other
  // failed status carries its bare code.
  if (status == 401 || status == 403)
    throw HubClientError::authorizationRequired().withContext(context);
  if (status == 404)
    throw HubClientError::fileNotFound(lastPathComponent(url)).withContext(context);
  throw HubClientError::httpStatusCode(status).withContext(context);
}

void authorize(net::HttpRequest& request, const std::optional<std::string>& token) {
  // No Authorization header is sent when the token is absent or only whitespace.
  if (const auto value = headerToken(token))
    net::setHeader(request.headers, "Authorization", "Bearer " + *value);
}

bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Bytes are read as unsigned, so bytes above 0x7f (UTF-8 text) pass; only bytes below 0x20 and
    // DEL count.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// Why a name from the server cannot be a path below the repository's
// folder; empty when it can.
std::string unsafeNameReason(const std::string& name) {
  if (name.empty()) return "it is empty";
  if (hasControlCharacter(name)) return "it contains a control character";
  if (name.front() == '/') return "it is an absolute path";
  std::vector<std::string_view> components;
  // Splits only on '/', so "a//b" and a trailing slash in "a/" both produce an empty component.
  for (size_t start = 0;;) {
    const auto slash = name.find('/', start);
    components.push_back(std::string_view(name).substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  for (const auto component : components) {
    if (component == "..") return "it would be stored outside the repository's folder";
    if (component.empty() || component == ".") return "it has an empty or \".\" component";
  }
  // Only the exact prefix ".cache/huggingface" is refused: ".cache/other/x" passes, while
  // ".cache/huggingface/download/a" does not.
  if (components.size() >= 2 && components[0] == ".cache" && components[1] == "huggingface")
    return "it lies among the client's own records";
  return {};
}

// Runs a request, turning transport failures into hub client errors.
template <typename Body>
auto guarded(Body&& body) -> decltype(body()) {
  // A HubClientError passes unchanged, and any other std::exception becomes downloadError with its
  // what() text. Exceptions not derived from std::exception pass through untouched.
  try {
    return body();
  } catch (const HubClientError&) {
    throw;
  } catch (const std::exception& error) {
    throw HubClientError::downloadError(error.what());
  }
}

std::optional<int64_t> decimal(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  int64_t value = 0;
  const auto* end = text->data() + text->size();
  // from_chars accepts a leading '-' but no spaces or '+'. "-5" gives -5, while "12 ", "1e3" and
  // values beyond int64 give none.
  const auto [stop, error] = std::from_chars(text->data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::optional<double> decimalNumber(const std::string& text) {
  // Needed because strtod on an empty string consumes nothing, and the end check would then accept
  // it as 0.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtod skips leading whitespace and also accepts "nan", "inf" and hexadecimal forms, so
  // callers trim and range-check the result.
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

std::string trimmedLine(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  // Text that is only whitespace gives an empty string.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

// Line breaks of any kind cut the text, as the metadata may come from
// another platform.
std::vector<std::string> linesOf(const std::string& text) {
  // Starts with one empty part, so "" gives one empty line and "a\nb\n" gives {"a", "b", ""}.
  std::vector<std::string> parts(1);
  for (const char c : text) {
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f')
      parts.emplace_back();
    else
      parts.back() += c;
  }
  return parts;
}

std::string readWholeFile(const fs::path& path) {
  // Binary mode keeps the bytes as stored; a file that cannot be opened throws filesystem_error
  // with io_error.
  std::ifstream input(path, std::ios::binary);
  if (!input)
    throw fs::filesystem_error("cannot read file", path, std::make_error_code(std::errc::io_error));
  std::ostringstream content;
  content << input.rdbuf();
  return content.str();
}

// Writes next to the target first so that readers never see half a file.
void writeAtomically(const fs::path& path, const std::string& content) {
  fs::path temporary = path;
  // The temporary sits beside the target, so the rename stays within one folder; after a failed
  // write the ".writing" file remains.
  temporary += ".writing";
  {
    std::ofstream output(temporary, std::ios::binary | std::ios::trunc);
    output << content;
    output.close();
    // Checked after close so that a failed final flush is caught as well.
    if (!output)
      throw fs::filesystem_error("cannot write file", temporary,
                                 std::make_error_code(std::errc::io_error));
  }
  // rename replaces an existing record in one step.
  fs::rename(temporary, path);
}

std::string describe(const std::exception& error) {
  // A TypedError gives its own description, which can differ from what().
  if (const auto* typed = dynamic_cast<const TypedError*>(&error)) return typed->errorDescription();
  return error.what();
}

std::vector<std::string> matchingAny(const std::vector<std::string>& names,
                                     const std::vector<std::string>& globs) {
  // Without patterns every name is kept as it is, duplicates included.
  if (globs.empty()) return names;
  std::unordered_set<std::string> matched;
  for (const auto& glob : globs)
    for (auto& name : matching(names, glob)) matched.insert(std::move(name));
  std::vector<std::string> result;
  for (const auto& name : names)
    if (matched.erase(name) > 0) result.push_back(name);
  return result;
}

}  // namespace

EnvironmentError::EnvironmentError(Case kind, std::string name, std::string message)
    : TypedError(std::move(name), {debugQuoted(message)}),
      kind_(kind),
      message_(std::move(message)) {}

EnvironmentError EnvironmentError::invalidMetadataError(std::string message) {
  return {Case::invalidMetadataError, "invalidMetadataError", std::move(message)};
}
EnvironmentError EnvironmentError::offlineModeError(std::string message) {
  return {Case::offlineModeError, "offlineModeError", std::move(message)};
}
EnvironmentError EnvironmentError::fileIntegrityError(std::string message) {
  return {Case::fileIntegrityError, "fileIntegrityError", std::move(message)};
}
EnvironmentError EnvironmentError::fileWriteError(std::string message) {
  return {Case::fileWriteError, "fileWriteError", std::move(message)};
}

std::string EnvironmentError::errorDescription() const {
  switch (kind_) {
    case Case::invalidMetadataError: return "Invalid metadata: " + message_;
    case Case::offlineModeError: return "Offline mode error: " + message_;
    case Case::fileIntegrityError: return "File integrity check failed: " + message_;
    case Case::fileWriteError: return "Failed to write file: " + message_;
  }
  // Reached only for a kind value outside the enum.
  return message_;
}

void checkRepositoryFilename(const std::string& relativeFilename) {
  // For example, "../w.bin" is refused because of its ".." component.
  if (const auto reason = unsafeNameReason(relativeFilename); !reason.empty())
    throw EnvironmentError::invalidMetadataError(
        "Refusing the file name " + debugQuoted(relativeFilename) + " from the server: " + reason);
}

void checkEntityTag(const std::string& etag, const std::string& relativeFilename) {
  // The tag becomes part of a partial file's name, so a slash or control character in it could
  // change the path.
  if (etag.find('/') != std::string::npos || hasControlCharacter(etag))
    throw EnvironmentError::invalidMetadataError(
        "Refusing the entity tag " + debugQuoted(etag) + " of " + relativeFilename +
        " from the server: it cannot be part of a file name");
}

std::optional<std::string> headerToken(const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  // A token file's closing line feed is dropped: "abc\n" becomes "abc".
  std::string trimmed = trimmedLine(*token);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string normalizedEtag(std::string etag) {
  // W/"abc" becomes abc; only an uppercase "W/" at the very start is removed, and a tag of bare
  // quotes becomes empty.
  if (etag.starts_with("W/")) etag.erase(0, 2);
  while (!etag.empty() && etag.front() == '"') etag.erase(0, 1);
  while (!etag.empty() && etag.back() == '"') etag.pop_back();
  return etag;
}

bool HubApi::isOffline() const {
  // An explicit setting wins. Otherwise CI_DISABLE_NETWORK_MONITOR=1 forces online mode, and only
  // then does the monitor decide; with no monitor the client is online.
  if (useOfflineMode) return *useOfflineMode;
  if (const char* flag = std::getenv("CI_DISABLE_NETWORK_MONITOR");
      flag != nullptr && std::string_view(flag) == "1")
    return false;
  return networkMonitor != nullptr && !networkMonitor->isConnected();
}

fs::path HubApi::localRepoLocation(const Repo& repo) const {
  // A slash in the id nests folders, so "org/name" gives downloadBase/<type>/org/name.
  return downloadBase / std::string(text(repo.type)) / repo.id;
}

fs::path HubApi::metadataLocation(const Repo& repo) const {
  // The records live inside the repository's own folder, which is why unsafeNameReason refuses
  // names there and offlineSnapshot skips it.
  return localRepoLocation(repo) / ".cache" / "huggingface" / "download";
}

std::string HubApi::filesListAddress(const Repo& repo, const std::string& revision) const {
  // Each part of the id is escaped separately, while the revision is escaped as one component.
  return withoutTrailingSlash(endpoint) + "/api/" + std::string(text(repo.type)) + "/" +
         escapedPath(repo.id) + "/revision/" + net::escapePathComponent(revision);
}

std::string HubApi::fileAddress(const Repo& repo, const std::string& revision,
                                const std::string& relativeFilename) const {
  std::string address = withoutTrailingSlash(endpoint);
  // Model repositories have no type segment in file addresses; other types get one.
  if (repo.type != RepoType::models) address += "/" + std::string(text(repo.type));
  return address + "/" + escapedPath(repo.id) + "/resolve/" + net::escapePathComponent(revision) +
         "/" + escapedPath(relativeFilename);
}

std::pair<std::string, net::HttpResponse> HubApi::httpGet(const std::string& url) const {
  return guarded([&] {
    net::HttpRequest request;
    request.url = url;
    request.timeoutSeconds = requestTimeout;
    authorize(request, hfToken);
    auto response = net::HttpClient::send(request);
    // Status 0 means no HTTP answer arrived.
    if (response.statusCode == 0) throw HubClientError::unexpectedError();
    if (response.statusCode < 200 || response.statusCode > 299)
      raiseStatus(response.statusCode, url);
    // The body is moved out first, so the returned response no longer holds it.
    std::string body = std::move(response.body);
    return std::pair{std::move(body), std::move(response)};
  });
}

net::HttpResponse HubApi::httpHead(const std::string& url) const {
  return guarded([&] {
    net::HttpRequest request;
    request.method = "HEAD";
    request.url = url;
    request.timeoutSeconds = requestTimeout;
    // Redirects are followed by hand below, so that a cross-host redirect can be kept as the
    // answer.
    request.followRedirects = false;
    authorize(request, hfToken);
    // Asks for the unencoded form so that Content-Length is the size of the file itself.
    net::setHeader(request.headers, "Accept-Encoding", "identity");
    net::HttpResponse response;
    for (int hop = 0;; ++hop) {
      response = net::HttpClient::send(request);
      // Keeps the requested URL when the client reports none, so relative references resolve and
      // getFileMetadata has a location.
      if (response.url.empty()) response.url = request.url;
      const auto location = response.header("Location");
      const bool redirect = response.statusCode >= 300 && response.statusCode <= 399;
      // A redirect to another host (a content server) is the answer itself:
      // its headers describe the file. Only a same-host move is followed.
      if (!redirect || !location || net::parseAbsoluteURL(*location) || hop >= maxRelativeRedirects)
        break;
      const auto next = net::resolveReference(request.url, *location);
      if (!next) break;
      request.url = *next;
      net::setHeader(request.headers, "Location", *next);
    }
    if (response.statusCode == 0) throw HubClientError::unexpectedError();
    // 3xx counts as success here, because a cross-host redirect carries the file's headers.
    if (response.statusCode < 200 || response.statusCode > 399)
      raiseStatus(response.statusCode, url);
    return response;
  });
}

FileMetadata HubApi::getFileMetadata(const std::string& url) const {
  const auto response = httpHead(url);
  FileMetadata metadata;
  const auto location = response.header("Location");
  // For a redirect the location is the content server's URL; otherwise it is the final URL, or the
  // requested one if that is empty.
  if (response.statusCode == 302 && location)
    metadata.location = *location;
  else
    metadata.location = response.url.empty() ? url : response.url;
  metadata.commitHash = response.header("X-Repo-Commit");
  // The linked headers describe the file behind the redirect and take precedence over the plain
  // ones.
  auto etag = response.header("X-Linked-Etag");
  if (!etag) etag = response.header("ETag");
  if (etag) metadata.etag = normalizedEtag(*etag);
  auto size = decimal(response.header("X-Linked-Size"));
  // Content-Length is used only when X-Linked-Size is absent; an X-Linked-Size that is not a
  // number leaves the size empty.
  if (!response.header("X-Linked-Size")) size = decimal(response.header("Content-Length"));
  metadata.size = size;
  return metadata;
}

std::optional<LocalDownloadFileMetadata> HubApi::readDownloadMetadata(
    const fs::path& metadataPath) const {
  std::error_code existsError;
  // A missing file, or one whose existence cannot be checked, simply means there is no record.
  if (!fs::exists(metadataPath, existsError)) return std::nullopt;
  try {
    const auto parts = linesOf(readWholeFile(metadataPath));
    if (parts.size() < 3)
      throw EnvironmentError::invalidMetadataError("Metadata file is missing required fields");
    const auto seconds = decimalNumber(trimmedLine(parts[2]));
    // The clock counts nanoseconds in 64 bits, about 292 years either side
    // of 1970; a time beyond that (or nan, inf) cannot be a real timestamp.
    constexpr double clockRangeSeconds = 9.2e9;
    // Written as a negated comparison so that NaN also fails; 9.2e9 seconds is about the 292-year
    // range noted above.
    if (!seconds || !(std::fabs(*seconds) < clockRangeSeconds))
      throw EnvironmentError::invalidMetadataError("Invalid timestamp format");
    std::string filename = metadataPath.filename().string();
    // Removes the 9-character ".metadata" suffix: "w.bin.metadata" gives "w.bin".
    if (filename.ends_with(".metadata")) filename.resize(filename.size() - 9);
    const auto since = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(*seconds));
    return LocalDownloadFileMetadata{trimmedLine(parts[0]), trimmedLine(parts[1]),
                                     std::move(filename),
                                     std::chrono::system_clock::time_point(since)};
  } catch (const EnvironmentError& error) {
    Logging::error("Invalid metadata file " + metadataPath.string() + ": " +
                   error.errorDescription() + ". Removing it from disk and continuing.");
  } catch (const std::exception& error) {
    Logging::error("Error reading metadata file " + metadataPath.string() + ": " + error.what() +
                   ". Removing it from disk and continuing.");
  }
  // Reached only after a logged failure: the bad record is deleted so it is not read again, and
  // only a failed deletion is thrown.
  std::error_code removeError;
  fs::remove(metadataPath, removeError);
  if (removeError)
    throw EnvironmentError::invalidMetadataError("Could not remove corrupted metadata file: " +
                                                 removeError.message());
  return std::nullopt;
}

void HubApi::writeDownloadMetadata(const std::string& commitHash, const std::string& etag,
                                   const fs::path& metadataPath) const {
  const double seconds =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  char number[64];
  const auto written = std::to_chars(number, number + sizeof number, seconds);
  const std::string content =
      commitHash + "\n" + etag + "\n" + std::string(number, written.ptr) + "\n";
  try {
    // A failure in either creating the folders or writing the record is rethrown as fileWriteError
    // with the cause's description.
    fs::create_directories(metadataPath.parent_path());
    writeAtomically(metadataPath, content);
  } catch (const std::exception& error) {
    throw EnvironmentError::fileWriteError("Failed to write metadata to " + metadataPath.string() +
                                           ": " + describe(error));
  }
}

std::string HubApi::computeFileHash(const fs::path& file) {
  return net::fileSha256Hex(file);
}

std::vector<std::string> HubApi::getFilenames(const Repo& repo, const std::string& revision,
                                              const std::vector<std::string>& globs) const {
  const std::string address = filesListAddress(repo, revision);
  std::string body;
  try {
    body = httpGet(address).first;
  } catch (const HubClientError& error) {
    if (error.kind() != HubClientError::Case::fileNotFound) throw;
    // A 404 on the listing means the repository or revision does not exist, so the message says
    // that instead of naming a file.
    throw error.withContext(statusContext(404, address) + ": no repository " + repo.id +
                            " with revision " + revision);
  }
  std::vector<std::string> names;
  try {
    // The answer must hold "siblings" entries, each with a string "rfilename"; a missing key or
    // wrong type is also a json exception and becomes a parse error.
    const auto json = nlohmann::json::parse(body);
    for (const auto& sibling : json.at("siblings"))
      names.push_back(sibling.at("rfilename").get<std::string>());
  } catch (const nlohmann::json::exception&) {
    throw HubClientError::parse().withContext("the file list from " + net::displayURL(address) +
                                              " is not the hub's JSON answer");
  }
  return matchingAny(names, globs);
}

fs::path HubApi::offlineSnapshot(const Repo& repo, const std::vector<std::string>& globs) const {
  const fs::path repoDestination = localRepoLocation(repo);
  std::error_code error;
  // Offline, only what is on disk counts: the revision is not consulted, and the folder must
  // exist.
  if (!fs::is_directory(repoDestination, error))
    throw EnvironmentError::offlineModeError("Repository not available locally");
  const fs::path root = fs::weakly_canonical(repoDestination);
  const fs::path bookkeeping = root / ".cache" / "huggingface";
  std::vector<std::string> files;
  // A walk error simply ends the loop; the files found up to then are used.
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // The client's own metadata and partial files are not repository files.
    if (it->is_directory() && it->path() == bookkeeping) {
      // Skips the whole .cache/huggingface folder, so records and partial files are never taken as
      // repository files.
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    // The walk starts at the resolved folder, so each entry's own path is
    // already below it; a linked file keeps its name, not its target's.
    files.push_back(it->path().lexically_relative(root).generic_string());
  }
  if (files.empty())
    throw EnvironmentError::offlineModeError("No files available locally for this repository");
  const auto kept = matchingAny(files, globs);
  if (kept.empty())
    throw EnvironmentError::offlineModeError(
        "No files matching the requested patterns are available locally");
  const fs::path metadataFolder = metadataLocation(repo);
  for (const auto& relative : kept) {
    const auto record = readDownloadMetadata(metadataFolder / (relative + ".metadata"));
    // readDownloadMetadata may have just deleted a bad record, which also ends up here.
    if (!record) throw EnvironmentError::offlineModeError("Metadata not available for " + relative);
    // Only a tag shaped like a SHA-256 triggers a full-file hash; other tags (such as 40-hex ones)
    // only need their record to exist.
    if (matchesPattern(record->etag, sha256Pattern) &&
        computeFileHash(repoDestination / relative) != record->etag)
      throw EnvironmentError::fileIntegrityError("Hash mismatch for " + relative);
  }
  return repoDestination;
}

fs::path HubApi::snapshot(const Repo& repo, const std::string& revision,
                          const std::vector<std::string>& globs,
                          const SnapshotProgressHandler& progressHandler) const {
  // When offline, the revision is ignored and the local copy is checked instead.
  if (isOffline()) return offlineSnapshot(repo, globs);
  const fs::path repoDestination = localRepoLocation(repo);
  const fs::path repoMetadataDestination = metadataLocation(repo);
  const auto names = getFilenames(repo, revision, globs);
  // Every name is checked before the first byte is written.
  for (const auto& name : names) checkRepositoryFilename(name);
  // The parent counts one unit per file, and each file is a child of 100 units with weight 1.
  const auto progress = TransferProgress::make(static_cast<int64_t>(names.size()));
  auto report = [&] {
    if (progressHandler) progressHandler(*progress);
  };
  int64_t earlierFiles = 0;  // bytes received for the files before this one
  for (const auto& name : names) {
    const auto child = TransferProgress::make(100);
    progress->addChild(child, 1);
    const HubFileDownloader downloader{
        *this, repo,    revision, repoDestination,     repoMetadataDestination,
        name,  hfToken, endpoint, useBackgroundSession};
    downloader.download([&](const Downloading& state) {
      // Progress 0.37 gives 37 of the child's 100 units.
      child->setCompletedUnitCount(static_cast<int64_t>(state.progress * 100));
      if (state.speed) {
        child->setThroughput(state.speed);
        progress->setThroughput(state.speed);
      }
      // The overall byte count adds this file's bytes to those of earlier files: with 500 bytes
      // done before and 200 now, the total is 700.
      const TransferBytes bytes{name, state.completedBytes, state.totalBytes,
                                earlierFiles + state.completedBytes};
      child->setBytes(bytes);
      progress->setBytes(bytes);
      report();
    });
    // Uses what the child last recorded; a file whose local copy was current reports no state and
    // adds nothing.
    earlierFiles += child->bytes().fileCompleted;
    // Cancellation is checked only between files; the loop stops and the path is still returned
    // after a final report.
    if (Task::isCancelled()) break;
    // Marks the file complete even when no state arrived for it.
    child->setCompletedUnitCount(100);
  }
  report();
  return repoDestination;
}

}  // namespace orvane
