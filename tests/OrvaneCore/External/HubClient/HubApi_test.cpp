/*
 * Tests HubApi against an emulated hub that serves files from repositories it is given, logs every
 * request and takes control settings for commits, entity tags, redirects and injected faults. The
 * fixture seeds one model repository with four files at commitA and redirects sub/weights.bin to a
 * content host. It then builds a fresh client for each call, pointed at the emulator and a
 * temporary download folder. Tests run listing, snapshot and metadata calls, then check the files
 * on disk, the three-line metadata records and the request log. A test calls resetLog before a
 * step when only that step's requests should be counted.
 */
#include "OrvaneCore/External/Hub/HubApi.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "OrvaneCore/External/Hub/HubClientError.hpp"
#include "Platform/Net/Sha256.hpp"
#include "tests/OrvaneCore/External/HubClient/HubEmulator.hpp"

namespace {

using namespace orvane;
namespace fs = std::filesystem;
using hubtest::readFile;

// Two different 40-character commit hashes, so a test can tell which commit a metadata record
// names after the hub switches from one to the other.
const std::string commitA(40, 'a');
const std::string commitB(40, 'b');

// One parsed metadata record: commit hash, entity tag and timestamp, in the order they appear in
// the file.
struct Metadata {
  std::string commit, etag, timestamp;
};

// Takes one line per field in order; if a line feed is missing, it returns early and the remaining
// fields stay empty, so a short record fails the later field checks. After three lines, start must
// equal the text size, so nothing may follow the third line feed: "a\nb\n1.5\n" ends with start 8
// and size 8.
Metadata readMetadata(const fs::path& path) {
  const std::string text = readFile(path);
  Metadata record;
  size_t start = 0;
  for (auto* field : {&record.commit, &record.etag, &record.timestamp}) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) return record;
    *field = text.substr(start, end - start);
    start = end + 1;
  }
  EXPECT_EQ(start, text.size()) << "three lines, each with a line feed";
  return record;
}

class HubApiTest : public ::testing::Test {
 protected:
  // Four files in one repository at commitA; weights.bin is marked for redirect, so its body is
  // fetched from the content host under /cdn/ and not from the hub's /resolve/ path.
  void SetUp() override {
    hub.addFile("models/org/model", "config.json", R"({"model_type":"whisper"})");
    hub.addFile("models/org/model", "tokenizer.json", R"({"model":{}})");
    hub.addFile("models/org/model", "README.md", "# model\n");
    hub.addFile("models/org/model", "sub/weights.bin", weights);
    hub.control({{"commits", {{"models/org/model", commitA}}}, {"redirect", {"sub/weights.bin"}}});
  }

  // A new client on each call, so a token or timeout set on one copy never carries into another;
  // offline mode is set to false so the client contacts the emulator.
  HubApi api() const {
    HubApi client;
    client.downloadBase = base.path();
    client.endpoint = hub.endpoint();
    client.useOfflineMode = false;
    return client;
  }
  // Where a snapshot of the fixture's repository lands: download base, then repository type, owner
  // and name.
  fs::path repoFolder() const { return base.path() / "models" / "org" / "model"; }
  // Each file's record sits under the repository's .cache/huggingface/download, keeps the file's
  // subfolders and adds ".metadata" to its name.
  fs::path metadataOf(const std::string& relative) const {
    return repoFolder() / ".cache" / "huggingface" / "download" / (relative + ".metadata");
  }
  // Counts body downloads whether they went through the hub or were redirected to the content
  // host; HEAD requests are not counted.
  size_t fileGets() const {
    return hub.requests("GET", "/resolve/").size() + hub.requests("GET", "/cdn/").size();
  }

  hubtest::HubEmulator hub;
  hubtest::TemporaryFolder base;
  const Repo repo{"org/model", RepoType::models};
  // 300000 patterned bytes, so weights.bin is much larger than the small JSON files.
  const std::string weights = hubtest::patternBytes(300000, 7);
};

// An empty glob list selects every file; several globs select the union of their matches, and a
// name matched twice still appears once.
TEST_F(HubApiTest, GetFilenamesListsAllOrTheUnionOfMatches) {
  const struct {
    std::vector<std::string> globs;
    std::set<std::string> expected;
  } cases[] = {
      {{}, {"README.md", "config.json", "sub/weights.bin", "tokenizer.json"}},
      {{"*.json"}, {"config.json", "tokenizer.json"}},
      {{"*.json", "config.*"}, {"config.json", "tokenizer.json"}},
      {{"sub/*", "README.md"}, {"README.md", "sub/weights.bin"}},
      {{"nothing*"}, {}},
  };
  for (const auto& entry : cases) {
    const auto names = api().getFilenames(repo, "main", entry.globs);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), entry.expected);
    // The set conversion would hide duplicates, so the sizes are compared as well.
    EXPECT_EQ(names.size(), entry.expected.size()) << "each name once";
  }
}

TEST_F(HubApiTest, SnapshotFetchesMatchingFilesAndRecordsTheirOrigin) {
  std::vector<double> fractions;
  std::vector<TransferBytes> amounts;
  const auto folder =
      api().snapshot(repo, "main", {"*.json", "sub/*"}, [&](const TransferProgress& progress) {
        fractions.push_back(progress.fractionCompleted());
        amounts.push_back(progress.bytes());
      });
  EXPECT_EQ(folder, repoFolder());
  EXPECT_EQ(readFile(folder / "config.json"), R"({"model_type":"whisper"})");
  EXPECT_EQ(readFile(folder / "sub" / "weights.bin"), weights);
  EXPECT_FALSE(fs::exists(folder / "README.md"));

  const auto lfs = readMetadata(metadataOf("sub/weights.bin"));
  EXPECT_EQ(lfs.commit, commitA);
  // For the redirected file the tag is the SHA-256 of its content, stored without quotes.
  EXPECT_EQ(lfs.etag, platform::net::sha256Hex(weights)) << "the linked tag, quotes removed";
  // The timestamp is a count of seconds since the epoch, so it must exceed 1.7e9.
  EXPECT_GT(std::stod(lfs.timestamp), 1.7e9);
  const auto plain = readMetadata(metadataOf("config.json"));
  // A file served by the hub itself gets a 40-character tag, also stored without quotes.
  EXPECT_EQ(plain.etag.size(), 40u);
  EXPECT_EQ(plain.etag.find('"'), std::string::npos);

  // A finished snapshot leaves no partial ".incomplete" file behind.
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    EXPECT_FALSE(entry.path().string().ends_with(".incomplete")) << entry.path();
  ASSERT_FALSE(fractions.empty());
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
  // Progress never goes backwards.
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  // The large file came from the content host, not through the hub.
  EXPECT_EQ(hub.requests("GET", "/cdn/").size(), 1u);
  // Amounts follow the files; the running total grows with each.
  ASSERT_FALSE(amounts.empty());
  const auto last = amounts.back();
  EXPECT_EQ(last.file, "sub/weights.bin");
  EXPECT_EQ(last.fileCompleted, static_cast<int64_t>(weights.size()));
  EXPECT_EQ(last.fileTotal, static_cast<int64_t>(weights.size()));
  // The running total covers every selected file: weights, plus 24 bytes of config.json and 12 of
  // tokenizer.json; README.md is excluded by the globs.
  EXPECT_EQ(last.completed, static_cast<int64_t>(weights.size() + 24 + 12));
  EXPECT_TRUE(std::is_sorted(amounts.begin(), amounts.end(), [](const auto& a, const auto& b) {
    return a.completed < b.completed;
  }));
}

TEST_F(HubApiTest, UnchangedCommitOrTagMakesNoTransfer) {
  api().snapshot(repo, "main", {});
  hub.resetLog();
  api().snapshot(repo, "main", {});
  EXPECT_EQ(fileGets(), 0u);
  // The second snapshot checks each of the four files with one HEAD and fetches none.
  EXPECT_EQ(hub.requests("HEAD", "/resolve/").size(), 4u);

  // A new commit with the same tags: still nothing to fetch, but the record
  // follows the commit.
  hub.control({{"commits", {{"models/org/model", commitB}}}});
  hub.resetLog();
  api().snapshot(repo, "main", {});
  EXPECT_EQ(fileGets(), 0u);
  // The commit in the record follows the new commit even though no file was downloaded.
  EXPECT_EQ(readMetadata(metadataOf("config.json")).commit, commitB);
}

// The local file is hashed and matches the SHA-256 tag, so a stale record is rewritten and the
// file is left alone.
TEST_F(HubApiTest, TagChangeWithEqualHashRewritesOnlyTheMetadata) {
  api().snapshot(repo, "main", {"sub/*"});
  const auto file = repoFolder() / "sub" / "weights.bin";
  // Plants a record with the wrong commit and an unrelated tag.
  hubtest::writeFile(metadataOf("sub/weights.bin"), commitB + "\nold-tag\n1.5\n");
  const auto before = fs::last_write_time(file);
  hub.resetLog();

  api().snapshot(repo, "main", {"sub/*"});
  EXPECT_EQ(fileGets(), 0u);
  // An unchanged write time shows the file was not written again.
  EXPECT_EQ(fs::last_write_time(file), before);
  const auto record = readMetadata(metadataOf("sub/weights.bin"));
  EXPECT_EQ(record.commit, commitA);
  EXPECT_EQ(record.etag, platform::net::sha256Hex(weights));
}

// New content under a new commit is downloaded again, and the record's tag becomes the new hash.
TEST_F(HubApiTest, ChangedContentIsFetchedAgain) {
  api().snapshot(repo, "main", {"sub/*"});
  const std::string updated = hubtest::patternBytes(1000, 99);
  hub.addFile("models/org/model", "sub/weights.bin", updated);
  hub.control({{"commits", {{"models/org/model", commitB}}}});
  api().snapshot(repo, "main", {"sub/*"});
  EXPECT_EQ(readFile(repoFolder() / "sub" / "weights.bin"), updated);
  EXPECT_EQ(readMetadata(metadataOf("sub/weights.bin")).etag, platform::net::sha256Hex(updated));
}

TEST_F(HubApiTest, CutTransferResumesAtTheLastWrittenChunk) {
  // 24 MiB in 10 MiB chunks, cut after 15 MiB: one chunk reached the disk,
  // the 5 MiB held in memory are fetched again.
  const std::string large = hubtest::patternBytes(24 << 20, 3);
  hub.addFile("models/org/model", "sub/weights.bin", large);
  // The connection drops once 15 << 20 = 15728640 bytes have been sent.
  hub.control({{"faults", {{{"file", "sub/weights.bin"}, {"kind", "drop"}, {"after", 15 << 20}}}}});
  api().snapshot(repo, "main", {"sub/*"});

  const auto gets = hub.requests("GET", "/cdn/");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_TRUE(gets[0]["range"].is_null());
  // The resumed request starts at 10 << 20 = 10485760, the end of the one chunk that reached the
  // disk.
  EXPECT_EQ(gets[1]["range"], "bytes=10485760-");
  // Hashing the assembled file shows the two parts join without a gap or overlap.
  EXPECT_EQ(HubApi::computeFileHash(repoFolder() / "sub" / "weights.bin"),
            platform::net::sha256Hex(large));
}

TEST_F(HubApiTest, PartialFileOfAnEarlierAttemptIsResumed) {
  const auto etag = platform::net::sha256Hex(weights);
  hubtest::writeFile(repoFolder() / ".cache" / "huggingface" / "download" /
                         ("sub/weights.bin." + etag + ".incomplete"),
                     weights.substr(0, 4096));
  api().snapshot(repo, "main", {"sub/*"});
  const auto gets = hub.requests("GET", "/cdn/");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["range"], "bytes=4096-");
  EXPECT_EQ(readFile(repoFolder() / "sub" / "weights.bin"), weights);
}

// A weak "W/" prefix and surrounding quotes are removed, doubled quotes included; a bare tag is
// kept as it is.
TEST_F(HubApiTest, FileMetadataNormalisesTagsAndReadsRedirectsThemselves) {
  const struct {
    std::string header, expected;
  } tags[] = {
      {R"(W/"abc123")", "abc123"},
      {R"("plain")", "plain"},
      {"bare", "bare"},
      {R"(W/""double"")", "double"},
  };
  const auto address = api().fileAddress(repo, "main", "config.json");
  for (const auto& tag : tags) {
    hub.control({{"etags", {{"config.json", tag.header}}}});
    EXPECT_EQ(api().getFileMetadata(address).etag, tag.expected) << tag.header;
  }
  // Stored the same way.
  api().snapshot(repo, "main", {"config.json"});
  // The last tag the emulator served was W/""double"", so the record holds "double".
  EXPECT_EQ(readMetadata(metadataOf("config.json")).etag, "double");

  hub.resetLog();
  // For the redirected file, commit, linked tag, size and location all come from the hub's own
  // HEAD answer.
  const auto linked = api().getFileMetadata(api().fileAddress(repo, "main", "sub/weights.bin"));
  EXPECT_EQ(linked.commitHash, commitA);
  EXPECT_EQ(linked.etag, platform::net::sha256Hex(weights));
  EXPECT_EQ(linked.size, static_cast<int64_t>(weights.size()));
  EXPECT_NE(linked.location.find(hub.contentHost()), std::string::npos) << linked.location;
  EXPECT_TRUE(hub.requests("HEAD", "/cdn/").empty()) << "an absolute redirect is not followed";
}

// The emulator answers the old repository name with a relative redirect to the new one.
TEST_F(HubApiTest, RelativeRedirectOfARenamedRepositoryIsFollowed) {
  hub.control({{"moved", {{"old/model", "org/model"}}}});
  const Repo renamed{"old/model", RepoType::models};
  const auto metadata = api().getFileMetadata(api().fileAddress(renamed, "main", "config.json"));
  EXPECT_EQ(metadata.commitHash, commitA);
  EXPECT_NE(metadata.location.find("/org/model/resolve/main/config.json"), std::string::npos);
  const auto heads = hub.requests("HEAD", "/org/model/");
  ASSERT_EQ(heads.size(), 1u);
  // The emulator records the address it was asked for, and that address matches the location in
  // the metadata.
  EXPECT_EQ(heads[0]["location"], metadata.location) << "the followed request names itself";
}

TEST_F(HubApiTest, HttpFailuresBecomeHubClientErrors) {
  // The hub only accepts the token "secret", and a HEAD for config.json answers 500.
  hub.control({{"token", "secret"},
               {"faults", {{{"file", "config.json"}, {"kind", "status500"}, {"method", "HEAD"}}}}});
  const struct {
    const char* name;
    std::optional<std::string> token;
    std::string relative;
    std::string expected;
    std::string description;
  } cases[] = {
      {"no token", std::nullopt, "README.md", "authorizationRequired",
       "Authentication required. Please provide a valid Hugging Face token. (HTTP 401 "
       "Unauthorized from "},
      {"wrong token", "guess", "README.md", "authorizationRequired", "(HTTP 403 Forbidden from "},
      {"missing file", "secret", "missing.json", R"(fileNotFound("missing.json"))",
       "File not found: missing.json (HTTP 404 Not Found from "},
      {"server failure", "secret", "config.json", "httpStatusCode(500)",
       "HTTP error with status code: 500 (HTTP 500 Internal Server Error from "},
  };
  for (const auto& entry : cases) {
    auto client = api();
    client.hfToken = entry.token;
    try {
      client.getFileMetadata(client.fileAddress(repo, "main", entry.relative));
      ADD_FAILURE() << entry.name << ": no error";
    } catch (const HubClientError& error) {
      // what() gives a short case name; errorDescription gives the full message.
      EXPECT_EQ(std::string(error.what()), entry.expected) << entry.name;
      const std::string address = client.fileAddress(repo, "main", entry.relative);
      // Each description ends with the status, the source "from " and the file address, closed by
      // ")".
      EXPECT_NE(error.errorDescription().find(entry.description + address + ")"), std::string::npos)
          << error.errorDescription();
    }
  }
  // With the token, the fault spent, a snapshot works and carries it.
  auto client = api();
  client.hfToken = "secret";
  EXPECT_NO_THROW(client.snapshot(repo, "main", {"*.json"}));
  // The last HEAD request carries the token as a bearer authorization header.
  EXPECT_EQ(hub.requests("HEAD", "/resolve/").back()["authorization"], "Bearer secret");
}

TEST_F(HubApiTest, ListingFailuresSayWhatWasMissingOrUnreachable) {
  const auto description = [&](const HubApi& client, const Repo& target) -> std::string {
    try {
      client.getFilenames(target, "main", {});
    } catch (const HubClientError& error) {
      return error.errorDescription();
    }
    return "no error";
  };
  auto unreachable = api();
  // Nothing listens on port 1, so the connection fails before any HTTP status exists.
  unreachable.endpoint = "http://127.0.0.1:1";
  EXPECT_TRUE(description(unreachable, repo)
                  .starts_with("Download failed: cannot connect to 127.0.0.1:1 (http://127.0.0.1:1/"
                               "api/models/org/model/revision/main)"))
      << description(unreachable, repo);
  const Repo absent{"org/none", RepoType::models};
  // A 404 from the listing names the revision, and the server's reply text is appended after the
  // address.
  EXPECT_EQ(description(api(), absent),
            "File not found: main (HTTP 404 Not Found from " + hub.endpoint() +
                "/api/models/org/none/revision/main: no repository org/none with revision main)");
}

// Names and tags from the server become paths: one that leads anywhere but
// below the repository's folder stops the snapshot before anything is
// written, even when the server answers for it.
TEST_F(HubApiTest, HostileNamesAndTagsAreRefusedBeforeAnythingIsWritten) {
  // A second folder, to catch writes through an absolute path.
  hubtest::TemporaryFolder outside;
  const std::string absolute = (outside.path() / "planted.json").string();
  const struct {
    const char* name;
    nlohmann::json settings;
    std::vector<std::string> globs;
    std::string message;
  } cases[] = {
      {"parent folder",
       {{"extra_names", {"../escape.json"}}},
       {"*.json"},
       "outside the repository"},
      {"deeper parent",
       {{"extra_names", {"sub/../../../escape.json"}}},
       {},
       "outside the repository"},
      {"absolute path", {{"extra_names", {absolute}}}, {"*.json"}, "is an absolute path"},
      {"own records",
       {{"extra_names", {".cache/huggingface/download/config.json.metadata"}}},
       {},
       "the client's own records"},
      {"control character", {{"extra_names", {"a\x1b[2Jb.json"}}}, {}, "control character"},
      {"tag with a path",
       {{"etags", {{"config.json", R"("x/../../../../../../../escape")"}}}},
       {"config.json"},
       "Refusing the entity tag \"x/../../../../../../../escape\" of config.json"},
  };
  // Each case clears the download base and resets the emulator settings. With serve_unknown set,
  // the emulator also answers for names it does not hold, so only the client's own checks can stop
  // the snapshot.
  for (const auto& entry : cases) {
    fs::remove_all(base.path());
    fs::create_directories(base.path());
    nlohmann::json settings = {{"serve_unknown", "planted"},
                               {"extra_names", nlohmann::json::array()},
                               {"etags", nlohmann::json::object()}};
    // The case's keys override the defaults, so extra names and tags from the previous case are
    // cleared.
    settings.update(entry.settings);
    hub.control(settings);
    try {
      api().snapshot(repo, "main", entry.globs);
      ADD_FAILURE() << entry.name << ": no error";
    } catch (const EnvironmentError& error) {
      EXPECT_EQ(error.kind(), EnvironmentError::Case::invalidMetadataError) << entry.name;
      EXPECT_NE(error.errorDescription().find(entry.message), std::string::npos)
          << error.errorDescription();
    }
    // Collects every regular file under either folder; there must be none.
    std::vector<fs::path> written;
    for (const auto& root : {base.path(), outside.path()})
      for (const auto& file : fs::recursive_directory_iterator(root))
        if (file.is_regular_file()) written.push_back(file.path());
    EXPECT_TRUE(written.empty()) << entry.name << ": " << written.front();
  }
  hub.control({{"serve_unknown", nullptr}, {"extra_names", nlohmann::json::array()}});
}

// The content host alters the bytes, so their hash no longer matches the SHA-256 tag.
TEST_F(HubApiTest, CorruptTransferLeavesNoFileRecordOrPartial) {
  // The content server changes the bytes of a file whose tag is its SHA-256.
  hub.control({{"faults", {{{"file", "sub/weights.bin"}, {"kind", "corrupt"}}}}});
  try {
    api().snapshot(repo, "main", {"sub/*"});
    ADD_FAILURE() << "corrupt file accepted";
  } catch (const EnvironmentError& error) {
    EXPECT_EQ(error.kind(), EnvironmentError::Case::fileIntegrityError);
    // The message names the file, its address, the expected hash and the hash that was received.
    EXPECT_TRUE(error.errorDescription().starts_with(
        "File integrity check failed: Hash mismatch for weights.bin from " +
        api().fileAddress(repo, "main", "sub/weights.bin") + ": expected SHA-256 " +
        platform::net::sha256Hex(weights) + ", received "))
        << error.errorDescription();
  }
  // A failed check leaves no file, no record and no partial, so nothing half-written can be
  // resumed later.
  EXPECT_FALSE(fs::exists(repoFolder() / "sub" / "weights.bin"));
  EXPECT_FALSE(fs::exists(metadataOf("sub/weights.bin")));
  for (const auto& entry : fs::recursive_directory_iterator(repoFolder()))
    EXPECT_FALSE(entry.path().string().ends_with(".incomplete")) << entry.path();
  // The next attempt starts afresh and succeeds.
  api().snapshot(repo, "main", {"sub/*"});
  EXPECT_EQ(readFile(repoFolder() / "sub" / "weights.bin"), weights);
}

// A hang before the HEAD answer and a stall partway through the body must both end by timeout, not
// by waiting for the server.
TEST_F(HubApiTest, StalledServerTimesOutWithAClearMessage) {
  const struct {
    const char* name;
    nlohmann::json fault;
    std::string message;
  } cases[] = {
      {"silent before the head",
       {{"file", "config.json"}, {"kind", "hang"}, {"method", "HEAD"}, {"seconds", 5}},
       "Download failed: the transfer stalled: no data from 127.0.0.1"},
      {"silent in the middle of the file",
       {{"file", "sub/weights.bin"}, {"kind", "stall"}, {"after", 1000}, {"seconds", 5}},
       "the transfer stalled: no data from " + hub.contentHost() + " for 1 s"},
  };
  for (const auto& entry : cases) {
    hub.control({{"faults", {entry.fault}}});
    auto client = api();
    // One-second timeouts and no retries keep each case well under the 4 s bound.
    client.requestTimeout = 1;
    client.transferTimeout = 1;
    client.transferRetries = 0;
    const auto started = std::chrono::steady_clock::now();
    try {
      // The glob is the faulting file's own name, so only that file is requested.
      client.snapshot(repo, "main", {entry.fault["file"].get<std::string>()});
      ADD_FAILURE() << entry.name << ": no error";
    } catch (const HubClientError& error) {
      EXPECT_NE(error.errorDescription().find(entry.message), std::string::npos)
          << error.errorDescription();
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(entry.message), std::string::npos) << error.what();
    }
    // The elapsed time stays below the emulator's 5 s pause, which shows the client's timeout
    // ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << entry.name;
  }
}

}  // namespace
