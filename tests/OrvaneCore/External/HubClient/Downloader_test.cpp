/*
 * Tests the resumable downloader against a local hub emulator that serves one 1 MiB patterned file
 * and can inject faults: dropped connections, stalls, server errors, ignored or wrong ranges, and
 * corrupt, short or slow answers. The downloader writes into a partial file that must exist
 * beforehand and, on success, moves it to the destination. download returns a stream of states,
 * which drain reads up to the first Completed or Failed. The tests check the Range header of each
 * logged GET, the progress states, the files left on disk and the type of each failure.
 */
#include "OrvaneCore/External/Hub/Downloader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "OrvaneCore/External/Hub/HubApi.hpp"
#include "Platform/Net/NetworkError.hpp"
#include "Platform/Net/Sha256.hpp"
#include "tests/OrvaneCore/External/HubClient/HubEmulator.hpp"

namespace {

using namespace orvane;
namespace fs = std::filesystem;
using platform::net::NetworkError;

// Every state up to and including the first completed or failed one; gives
// up after `limit` so that a broken downloader cannot hang the test.
std::vector<DownloadState> drain(DownloadStream& stream,
                                 std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::vector<DownloadState> states;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each wait is capped at 100 ms, so the deadline is checked even while the stream stays
    // silent.
    auto state = stream.next(std::chrono::milliseconds(100));
    if (!state) continue;
    states.push_back(*state);
    if (std::holds_alternative<Completed>(*state) || std::holds_alternative<Failed>(*state)) break;
  }
  return states;
}

// Keeps only Downloading states, in arrival order.
std::vector<Downloading> progressOf(const std::vector<DownloadState>& states) {
  std::vector<Downloading> found;
  for (const auto& state : states)
    if (const auto* downloading = std::get_if<Downloading>(&state)) found.push_back(*downloading);
  return found;
}

class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub.addFile("models/org/model", "blob.bin", content);
    // An empty partial file is needed because a download without one fails before any request (see
    // MissingPartialFileFailsWithoutARequest).
    hubtest::writeFile(partial, "");
  }
  std::string address(const std::string& file = "blob.bin") const {
    return hub.endpoint() + "/org/model/resolve/main/" + file;
  }
  // Faults always target blob.bin and are sent as a one-element faults list.
  void fault(nlohmann::json spec) const {
    spec["file"] = "blob.bin";
    hub.control({{"faults", {spec}}});
  }

  hubtest::HubEmulator hub;
  hubtest::TemporaryFolder folder;
  // 1 << 20 = 1048576 bytes, the size quoted in the integrity messages below.
  const std::string content = hubtest::patternBytes(1 << 20, 5);
  const int64_t size = static_cast<int64_t>(content.size());
  // The out folder does not exist beforehand, so completing a download has to create it.
  const fs::path destination = folder.path() / "out" / "blob.bin";
  const fs::path partial = folder.path() / "blob.bin.tag.incomplete";
};

// A 4096-byte partial file makes the first progress 4096 / 1048576, and the single GET asks for
// bytes=4096-.
TEST_F(DownloaderTest, ResumesFromThePartialFile) {
  hubtest::writeFile(partial, content.substr(0, 4096));
  // 65536 is the chunk size; the partial file grows in whole steps of this many bytes.
  Downloader downloader(destination, partial, false, 65536);
  // The arguments after the address are token, an unused nullopt, expected size, time-out in
  // seconds and retry count, as the failure cases name them.
  const auto stream = downloader.download(address(), std::nullopt, std::nullopt, size, 10, 5);
  const auto states = drain(*stream);

  ASSERT_TRUE(std::holds_alternative<NotStarted>(states.front()));
  const auto progress = progressOf(states);
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.front().progress, 4096.0 / static_cast<double>(size));
  EXPECT_FALSE(progress.front().speed.has_value());
  EXPECT_DOUBLE_EQ(progress.back().progress, 1.0);
  ASSERT_TRUE(std::holds_alternative<Completed>(states.back()));
  EXPECT_EQ(std::get<Completed>(states.back()).location, destination);
  EXPECT_EQ(hubtest::readFile(destination), content);
  EXPECT_FALSE(fs::exists(partial));
  const auto gets = hub.requests("GET", "blob.bin");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["range"], "bytes=4096-");
}

TEST_F(DownloaderTest, DroppedConnectionResumesAfterTheLastWrittenChunk) {
  // The connection drops after 300000 bytes. Only whole chunks reach the partial file, so 4 ×
  // 65536 = 262144 bytes are kept and the second GET resumes from 262144, not from 300000.
  fault({{"kind", "drop"}, {"after", 300000}});
  Downloader downloader(destination, partial, false, 65536);
  const auto stream = downloader.download(address(), "token", std::nullopt, size, 10, 5);
  const auto states = drain(*stream);
  ASSERT_TRUE(std::holds_alternative<Completed>(states.back()));
  EXPECT_EQ(hubtest::readFile(destination), content);
  const auto gets = hub.requests("GET", "blob.bin");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1]["range"], "bytes=262144-") << "four whole chunks were on disk";
  // The token becomes a Bearer authorization header on the request.
  EXPECT_EQ(gets[0]["authorization"], "Bearer token");
  for (const auto& step : progressOf(states)) {
    if (step.progress > 0.3) {
      EXPECT_TRUE(step.speed.has_value());
    }
  }
  // While the connection is down nothing moves, and the progress says so.
  const auto progress = progressOf(states);
  EXPECT_NE(std::find_if(progress.begin(), progress.end(),
                         [](const Downloading& step) {
                           return step.speed == 0.0 && step.completedBytes == 262144;
                         }),
            progress.end());
}

// Drops ten times with two retries give three GETs and then a NetworkError. A 500 or a 404 is not
// retried and becomes DownloadError.unexpectedError. A 6 s stall against a 1 s time-out fails
// after one GET. In each case the partial file stays for a later resume, and no destination
// appears.
TEST_F(DownloaderTest, FailuresEndTheTransferAndKeepThePartialFile) {
  const struct {
    const char* name;
    nlohmann::json fault;
    std::string file;
    int retries;
    double timeout;
    bool networkError;  // else DownloadError.unexpectedError
    size_t gets;
    std::string message;  // part of the readable message
  } cases[] = {
      {"drops beyond the retries",
       {{"kind", "drop"}, {"after", 1000}, {"times", 10}},
       "blob.bin",
       2,
       10,
       true,
       3,
       "the connection to 127.0.0.1"},
      {"server error, no retry",
       {{"kind", "status500"}},
       "blob.bin",
       5,
       10,
       false,
       1,
       "HTTP 500 Internal Server Error from http://127.0.0.1"},
      {"missing file, no retry", nullptr, "absent.bin", 5, 10, false, 1,
       "HTTP 404 Not Found from http://127.0.0.1"},
      {"stall past the time-out",
       {{"kind", "stall"}, {"after", 1000}, {"seconds", 6}},
       "blob.bin",
       0,
       1,
       true,
       1,
       "the transfer stalled: no data from 127.0.0.1"},
  };
  for (const auto& entry : cases) {
    hub.resetLog();
    if (!entry.fault.is_null()) fault(entry.fault);
    Downloader downloader(destination, partial, false, 65536);
    const auto stream = downloader.download(address(entry.file), std::nullopt, std::nullopt, size,
                                            entry.timeout, entry.retries);
    const auto states = drain(*stream);
    ASSERT_TRUE(std::holds_alternative<Failed>(states.back())) << entry.name;
    try {
      std::rethrow_exception(std::get<Failed>(states.back()).error);
    } catch (const NetworkError& error) {
      EXPECT_TRUE(entry.networkError) << entry.name << ": " << error.what();
      EXPECT_FALSE(error.isCancelled()) << entry.name;
      EXPECT_NE(std::string(error.what()).find(entry.message), std::string::npos) << error.what();
    } catch (const DownloadError& error) {
      EXPECT_FALSE(entry.networkError) << entry.name;
      EXPECT_EQ(error.kind(), DownloadError::Case::unexpectedError) << entry.name;
      EXPECT_STREQ(error.what(), "unexpectedError") << "the text form stays the case name";
      EXPECT_NE(error.errorDescription().find(entry.message), std::string::npos)
          << error.errorDescription();
      EXPECT_NE(error.errorDescription().find(entry.file), std::string::npos)
          << error.errorDescription();
    }
    EXPECT_EQ(hub.requests("GET", entry.file).size(), entry.gets) << entry.name;
    EXPECT_TRUE(fs::exists(partial)) << entry.name;
    EXPECT_FALSE(fs::exists(destination)) << entry.name;
  }
}

// How the server answers a resumed request decides what the partial file
// keeps; whatever the answer, the finished file is the server's file.
TEST_F(DownloaderTest, ResumedTransferAppendsOnlyToAMatchingRange) {
  // An honoured range is appended to. A whole-file answer to a range request replaces the partial
  // bytes within the same GET. A wrong range leads to a second GET without a Range header. A
  // complete partial file asks for bytes=1048576- and still completes. A longer one, 1048576 + 8
  // bytes of "trailing" = 1048584, is fetched again from the start.
  const struct {
    const char* name;
    std::string partial;  // content of the partial file before the transfer
    nlohmann::json fault;
    std::vector<nlohmann::json> ranges;  // the Range header of each GET
  } cases[] = {
      {"range honoured", content.substr(0, 4096), nullptr, {"bytes=4096-"}},
      {"whole file instead of the range",
       content.substr(0, 4096),
       {{"kind", "ignore_range"}},
       {"bytes=4096-"}},
      {"range from the wrong place",
       content.substr(0, 4096),
       {{"kind", "wrong_range"}},
       {"bytes=4096-", nullptr}},
      {"partial file already complete", content, nullptr, {"bytes=1048576-"}},
      {"partial file longer than the file",
       content + "trailing",
       nullptr,
       {"bytes=1048584-", nullptr}},
  };
  for (const auto& entry : cases) {
    hub.resetLog();
    if (!entry.fault.is_null()) fault(entry.fault);
    // Each case starts without a destination, so Completed cannot rest on a file left by the
    // previous case.
    fs::remove(destination);
    hubtest::writeFile(partial, entry.partial);
    Downloader downloader(destination, partial, false, 65536);
    // The expected hash makes every case prove that the finished bytes are the server's file.
    const auto stream = downloader.download(address(), std::nullopt, std::nullopt, size, 10, 0,
                                            platform::net::sha256Hex(content));
    const auto states = drain(*stream);
    ASSERT_TRUE(std::holds_alternative<Completed>(states.back())) << entry.name;
    EXPECT_TRUE(hubtest::readFile(destination) == content) << entry.name;
    EXPECT_FALSE(fs::exists(partial)) << entry.name;
    std::vector<nlohmann::json> ranges;
    for (const auto& get : hub.requests("GET", "blob.bin")) ranges.push_back(get["range"]);
    EXPECT_EQ(ranges, entry.ranges) << entry.name;
  }
}

// A file that is not the server's file never takes its place, and its
// partial file is not kept for a later resumption.
TEST_F(DownloaderTest, FileFailingTheSizeOrHashCheckIsRemoved) {
  // "corrupt" changes bytes and fails the hash check. "short" ends the answer after 5000 bytes. In
  // the last case the expected size is 1048576 − 100 = 1048476 while the server sends the whole
  // file. Each fails with fileIntegrityError and removes both files.
  const struct {
    const char* name;
    nlohmann::json fault;
    int64_t expectedSize;
    std::string message;
  } cases[] = {
      {"changed bytes", {{"kind", "corrupt"}}, size, "Hash mismatch for blob.bin from http://"},
      {"short answer", {{"kind", "short"}, {"after", 5000}}, size, "expected 1048576 bytes"},
      {"more than announced", nullptr, size - 100, "more than the expected 1048476 bytes"},
  };
  for (const auto& entry : cases) {
    if (!entry.fault.is_null()) fault(entry.fault);
    hubtest::writeFile(partial, "");
    Downloader downloader(destination, partial, false, 65536);
    const auto stream =
        downloader.download(address(), std::nullopt, std::nullopt, entry.expectedSize, 10, 0,
                            platform::net::sha256Hex(content));
    const auto states = drain(*stream);
    ASSERT_TRUE(std::holds_alternative<Failed>(states.back())) << entry.name;
    try {
      std::rethrow_exception(std::get<Failed>(states.back()).error);
    } catch (const EnvironmentError& error) {
      EXPECT_EQ(error.kind(), EnvironmentError::Case::fileIntegrityError) << entry.name;
      EXPECT_NE(error.errorDescription().find(entry.message), std::string::npos)
          << error.errorDescription();
    } catch (const std::exception& error) {
      ADD_FAILURE() << entry.name << ": " << error.what();
    }
    EXPECT_FALSE(fs::exists(destination)) << entry.name;
    EXPECT_FALSE(fs::exists(partial)) << entry.name;
  }
}

TEST_F(DownloaderTest, ProgressIsReportedWhileBytesArriveNotOnlyPerChunk) {
  // One 10 MiB chunk would hold the whole file: every report but the first
  // and the last comes from bytes still in memory.
  fault({{"kind", "slow"}, {"piece", 65536}, {"delay", 0.04}});
  // The emulator sends 64 KiB pieces every 0.04 s, so at least five distinct amounts show that
  // progress is reported before a chunk is written.
  Downloader downloader(destination, partial, false, 10 << 20);
  const auto stream = downloader.download(address(), std::nullopt, std::nullopt, size, 10, 0);
  const auto progress = progressOf(drain(*stream));
  std::set<int64_t> amounts;
  for (const auto& step : progress) amounts.insert(step.completedBytes);
  EXPECT_GE(amounts.size(), 5u) << "16 pieces over about 0.6 s";
  // Progress never goes backwards, and it always equals completedBytes / size. Every report after
  // the first carries a speed.
  for (size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GE(progress[i].completedBytes, progress[i - 1].completedBytes);
    EXPECT_EQ(progress[i].totalBytes, size);
    EXPECT_DOUBLE_EQ(progress[i].progress,
                     static_cast<double>(progress[i].completedBytes) / static_cast<double>(size));
    EXPECT_TRUE(progress[i].speed.has_value());
  }
  EXPECT_EQ(progress.back().completedBytes, size);
}

// Without an expected size, only the starting Downloading state appears, with progress 0, and the
// transfer still completes.
TEST_F(DownloaderTest, UnknownSizeReportsNoProgressButCompletes) {
  Downloader downloader(destination, partial, false, 65536);
  const auto stream =
      downloader.download(address(), std::nullopt, std::nullopt, std::nullopt, 10, 5);
  const auto states = drain(*stream);
  const auto progress = progressOf(states);
  ASSERT_EQ(progress.size(), 1u) << "only the starting state";
  EXPECT_EQ(progress[0].progress, 0);
  ASSERT_TRUE(std::holds_alternative<Completed>(states.back()));
  EXPECT_EQ(hubtest::readFile(destination), content);
}

// A subscriber added while the download runs sees the same end. One added after completion gets
// Completed at once, as the zero wait shows.
TEST_F(DownloaderTest, EveryListenerSeesTheEndIncludingLateOnes) {
  Downloader downloader(destination, partial, false, 65536);
  const auto first = downloader.download(address(), std::nullopt, std::nullopt, size, 10, 5);
  const auto second = downloader.subscribe();
  EXPECT_TRUE(std::holds_alternative<Completed>(drain(*first).back()));
  EXPECT_TRUE(std::holds_alternative<Completed>(drain(*second).back()));
  const auto late = downloader.subscribe();
  const auto state = late->next(std::chrono::milliseconds(0));
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(std::holds_alternative<Completed>(*state));
}

TEST_F(DownloaderTest, CancelStopsAStalledTransferPromptly) {
  // The server pauses 20 s after 70000 bytes, within the 30 s time-out, so only cancel can end the
  // transfer quickly.
  fault({{"kind", "stall"}, {"after", 70000}, {"seconds", 20}});
  Downloader downloader(destination, partial, false, 65536);
  const auto stream = downloader.download(address(), std::nullopt, std::nullopt, size, 30, 5);
  // Wait until the first chunk is on disk, then cancel.
  for (int i = 0; i < 100 && Downloader::incompleteFileSize(partial) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The wait before this point lasts at most 100 × 50 ms = 5 s for the first chunk to reach disk.
  const auto started = std::chrono::steady_clock::now();
  downloader.cancel();
  const auto states = drain(*stream, std::chrono::seconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_TRUE(std::holds_alternative<Failed>(states.back()));
  try {
    std::rethrow_exception(std::get<Failed>(states.back()).error);
  } catch (const NetworkError& error) {
    EXPECT_TRUE(error.isCancelled());
  }
  // Of the 70000 bytes received, only the one whole chunk of 65536 stays in the partial file.
  EXPECT_EQ(Downloader::incompleteFileSize(partial), 65536);
}

// Without a partial file, the download fails before contacting the server.
TEST_F(DownloaderTest, MissingPartialFileFailsWithoutARequest) {
  fs::remove(partial);
  Downloader downloader(destination, partial, false, 65536);
  const auto stream = downloader.download(address(), std::nullopt, std::nullopt, size, 10, 5);
  EXPECT_TRUE(std::holds_alternative<Failed>(drain(*stream).back()));
  EXPECT_TRUE(hub.requests("GET", "blob.bin").empty());
}

// moveDownloadedFile creates the missing folders a and b, overwrites the existing target and
// removes the source. A second move, with the source gone, throws filesystem_error.
TEST(MoveDownloadedFileTest, ReplacesTheTargetAndCreatesFolders) {
  hubtest::TemporaryFolder folder;
  const auto from = folder.path() / "part";
  const auto to = folder.path() / "a" / "b" / "file";
  hubtest::writeFile(from, "new");
  hubtest::writeFile(to, "old");
  moveDownloadedFile(from, to);
  EXPECT_EQ(hubtest::readFile(to), "new");
  EXPECT_FALSE(fs::exists(from));
  EXPECT_THROW(moveDownloadedFile(from, to), fs::filesystem_error);
}

}  // namespace
