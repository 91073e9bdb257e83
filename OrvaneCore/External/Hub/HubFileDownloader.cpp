/*
 * Fetches one file of a hub repository into `repoDestination`, reusing the local copy when saved
 * metadata shows it is current. `download` reads the local metadata and asks the hub for the
 * remote metadata. It returns early when the commit hash matches, or when the entity tag or
 * content hash matches. Otherwise it streams the file through Downloader into a partial file named
 * by the entity tag, and `await` follows the transfer's states. Metadata is written only after a
 * completed transfer, or after a match found on disk.
 */
#include <chrono>
#include <fstream>
#include <regex>

#include "OrvaneCore/External/Hub/Downloader.hpp"
#include "OrvaneCore/External/Hub/HubApi.hpp"
#include "OrvaneCore/TaskCancellation.hpp"

namespace orvane {
namespace fs = std::filesystem;

namespace {

constexpr int64_t chunkSize = 10485760;
// `await` wakes at least this often, so a cancelled task is noticed even while no state arrives.
constexpr auto pollInterval = std::chrono::milliseconds(100);

// Creates the partial file (and its folders) when it is not there yet.
void preparePartialFile(const fs::path& path) {
  // The parent folders must exist before the ofstream can create the file; `create_directories`
  // does nothing when they already exist.
  fs::create_directories(path.parent_path());
  // An existing partial file is left as it is, not truncated.
  if (fs::exists(path)) return;
  std::ofstream create(path, std::ios::binary);
  if (!create)
    throw fs::filesystem_error("cannot create file", path,
                               std::make_error_code(std::errc::io_error));
}

// Follows the downloader's states until it completes or fails. Cancelling
// this thread's task cancels the transfer, which then ends with a failure.
void await(Downloader& downloader, DownloadStream& states,
           const std::function<void(const Downloading&)>& progressHandler) {
  // The flag makes `cancel` run once. The loop keeps going so the transfer's own Failed state ends
  // it.
  bool cancelRequested = false;
  while (true) {
    if (!cancelRequested && Task::isCancelled()) {
      cancelRequested = true;
      downloader.cancel();
    }
    const auto state = states.next(pollInterval);
    if (!state) continue;
    if (const auto* downloading = std::get_if<Downloading>(&*state)) {
      if (progressHandler) progressHandler(*downloading);
    } else if (const auto* failed = std::get_if<Failed>(&*state)) {
      // The transfer's exception is rethrown as it is; a cancelled transfer surfaces as whatever
      // error Downloader reported.
      std::rethrow_exception(failed->error);
    } else if (std::holds_alternative<Completed>(*state)) {
      return;
    }
  }
}

}  // namespace

fs::path HubFileDownloader::destination() const {
  // The filename is checked on every call before it is joined to a path.
  checkRepositoryFilename(relativeFilename);
  return repoDestination / relativeFilename;
}

fs::path HubFileDownloader::metadataPath() const {
  checkRepositoryFilename(relativeFilename);
  // For example, "sub/config.json" gives "sub/config.json.metadata" under the metadata folder.
  return repoMetadataDestination / (relativeFilename + ".metadata");
}

fs::path HubFileDownloader::partialPath(const std::string& etag) const {
  checkRepositoryFilename(relativeFilename);
  checkEntityTag(etag, relativeFilename);
  // The tag is part of the name, so a file that changed on the server gets a new partial file
  // instead of resuming the old one.
  return repoMetadataDestination / (relativeFilename + "." + etag + ".incomplete");
}

fs::path HubFileDownloader::download(
    const std::function<void(const Downloading&)>& progressHandler) const {
  const auto local = hub.readDownloadMetadata(metadataPath());
  const std::string address = hub.fileAddress(repo, revision, relativeFilename);
  const auto remote = hub.getFileMetadata(address);
  const fs::path target = destination();
  const bool present = fs::exists(target);

  // Fast path: a valid remote commit hash, a file on disk and a saved record with the same commit
  // mean the file is current. This check runs before the metadata completeness check and leaves
  // the metadata untouched.
  if (remote.commitHash &&
      std::regex_match(*remote.commitHash, std::regex(hub.commitHashPattern)) && present && local &&
      local->commitHash == *remote.commitHash)
    return target;

  // Every other path needs the commit hash, tag, size and location.
  if (!remote.commitHash || !remote.etag || !remote.size || remote.location.empty())
    throw EnvironmentError::invalidMetadataError(
        "File metadata must have been retrieved from server");
  checkEntityTag(*remote.etag, relativeFilename);

  // A tag that is a SHA-256 (the hub gives one to large files) is the
  // content's own hash.
  const bool tagIsHash = std::regex_match(*remote.etag, std::regex(hub.sha256Pattern));
  if (present) {
    const bool sameTag = local && local->etag == *remote.etag;
    // A file on disk is kept when the saved tag matches, or when the tag is a hash equal to the
    // file's SHA-256. The metadata is rewritten to record the new commit.
    if (sameTag || (tagIsHash && HubApi::computeFileHash(target) == *remote.etag)) {
      hub.writeDownloadMetadata(*remote.commitHash, *remote.etag, metadataPath());
      return target;
    }
  }

  const fs::path partial = partialPath(*remote.etag);
  preparePartialFile(partial);
  // The expected hash is passed only when the tag is a content hash.
  const auto expectedHash = tagIsHash ? std::optional(*remote.etag) : std::nullopt;
  Downloader downloader(target, partial, backgroundSession, chunkSize);
  const auto states = downloader.download(address, headerToken(hfToken), std::nullopt, remote.size,
                                          hub.transferTimeout, hub.transferRetries, expectedHash);
  await(downloader, *states, progressHandler);
  // On failure `await` throws and this write is skipped, so a later call cannot take the fast path
  // on a broken file.
  hub.writeDownloadMetadata(*remote.commitHash, *remote.etag, metadataPath());
  return target;
}

}  // namespace orvane
