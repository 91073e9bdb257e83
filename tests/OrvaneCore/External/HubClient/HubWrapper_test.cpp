/*
 * Tests the wrapper around HubApi: the order in which tokenFromEnvironment looks for a token,
 * settings taken from constructor arguments before environment variables, the stdout line and
 * online state in continuous-integration mode, and snapshots sent to the emulated hub.
 * ScopedEnvironment sets or unsets variables for one scope. Cases unset the token variables first,
 * so values already present in the environment cannot decide the outcome.
 */
#include "OrvaneCore/HubWrapper.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "Platform/Net/Sha256.hpp"
#include "tests/OrvaneCore/External/HubClient/HubEmulator.hpp"

namespace {

using namespace orvane;
namespace fs = std::filesystem;

using hubtest::ScopedEnvironment;

// Variables that each case clears before setting its own.
const std::vector<std::string> tokenVariables = {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN",
                                                 "HF_TOKEN_PATH", "HF_HOME"};

// Order seen in the cases: HF_TOKEN, then HUGGING_FACE_HUB_TOKEN, then the file named by
// HF_TOKEN_PATH, then a token file under HF_HOME, then ~/.cache/huggingface/token, then
// ~/.huggingface/token. Empty values and empty files are skipped, and a file's content is returned
// as it is, line feed included.
TEST(HubWrapperTest, TokenComesFromTheFirstSourceThatHasOne) {
  hubtest::TemporaryFolder home;
  const auto file = [&](const std::string& relative, const std::string& content) {
    hubtest::writeFile(home.path() / relative, content);
  };
  const struct {
    const char* name;
    std::map<std::string, std::string> variables;  // "$HOME" is replaced by the folder
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> expected;
  } cases[] = {
      {"variable first", {{"HF_TOKEN", "a"}, {"HUGGING_FACE_HUB_TOKEN", "b"}}, {}, "a"},
      {"empty variable skipped", {{"HF_TOKEN", ""}, {"HUGGING_FACE_HUB_TOKEN", "b"}}, {}, "b"},
      {"token path keeps its line feed",
       {{"HF_TOKEN_PATH", "$HOME/my-token"}},
       {{"my-token", "secret\n"}, {".cache/huggingface/token", "later"}},
       "secret\n"},
      {"token path with tilde", {{"HF_TOKEN_PATH", "~/my-token"}}, {{"my-token", "t"}}, "t"},
      {"unreadable token path falls through",
       {{"HF_TOKEN_PATH", "$HOME/absent"}, {"HF_HOME", "$HOME/hf"}},
       {{"hf/token", "from-home"}},
       "from-home"},
      {"cache token before the old place",
       {},
       {{".cache/huggingface/token", "c"}, {".huggingface/token", "d"}},
       "c"},
      {"old place last", {}, {{".huggingface/token", "d"}}, "d"},
      {"empty file skipped",
       {},
       {{".cache/huggingface/token", ""}, {".huggingface/token", "d"}},
       "d"},
      {"nothing", {}, {}, std::nullopt},
  };
  for (const auto& entry : cases) {
    // Removes the previous case's files.
    fs::remove_all(home.path());
    fs::create_directories(home.path());
    for (const auto& [relative, content] : entry.files) file(relative, content);
    std::map<std::string, std::optional<std::string>> environment{{"HOME", home.path().string()}};
    for (const auto& name : tokenVariables) environment[name] = std::nullopt;
    // The pair is copied, so replacing "$HOME" does not change the case table.
    for (auto [name, value] : entry.variables) {
      // Replaces the first "$HOME" (five characters) with the temporary home folder.
      if (const auto at = value.find("$HOME"); at != std::string::npos)
        value.replace(at, 5, home.path().string());
      environment[name] = value;
    }
    const ScopedEnvironment scope(environment);
    EXPECT_EQ(tokenFromEnvironment(), entry.expected) << entry.name;
  }
}

TEST(HubWrapperTest, SettingsComeFromArgumentsThenEnvironment) {
  hubtest::TemporaryFolder home;
  {
    const ScopedEnvironment scope({{"HOME", home.path().string()},
                                   {"HF_ENDPOINT", "http://127.0.0.1:9"},
                                   {"HF_TOKEN", "env-token"},
                                   {"CI_DISABLE_NETWORK_MONITOR", std::nullopt}});
    const HubApiWrapper fromEnvironment;
    EXPECT_EQ(fromEnvironment.impl.endpoint, "http://127.0.0.1:9");
    EXPECT_EQ(fromEnvironment.impl.hfToken, "env-token");
    // Without an argument, the download base is HOME/Documents/huggingface.
    EXPECT_EQ(fromEnvironment.impl.downloadBase, home.path() / "Documents" / "huggingface");
    // Offline mode stays unset unless it is given.
    EXPECT_FALSE(fromEnvironment.impl.useOfflineMode.has_value());
    const Repo repo{"org/data", RepoType::datasets};
    // Repository location: base, then type, then owner and name, here for a dataset.
    EXPECT_EQ(fromEnvironment.localRepoLocation(repo),
              home.path() / "Documents" / "huggingface" / "datasets" / "org" / "data");

    // Arguments take priority over HF_ENDPOINT and HF_TOKEN.
    const HubApiWrapper given(fs::path("/base"), "arg-token", "http://127.0.0.1:8");
    EXPECT_EQ(given.impl.endpoint, "http://127.0.0.1:8");
    EXPECT_EQ(given.impl.hfToken, "arg-token");
    EXPECT_EQ(given.impl.downloadBase, fs::path("/base"));
  }
  const ScopedEnvironment scope({{"HF_ENDPOINT", std::nullopt}});
  // With HF_ENDPOINT unset, the endpoint falls back to defaultHubEndpoint.
  EXPECT_EQ(HubApiWrapper(fs::path("/base")).impl.endpoint, std::string(defaultHubEndpoint));
}

// With CI_DISABLE_NETWORK_MONITOR set, construction prints whether a token was found, and the
// client still reports itself as online.
TEST(HubWrapperTest, ContinuousIntegrationModeReportsTheTokenAndStaysOnline) {
  const struct {
    std::optional<std::string> token;
    std::string line;
  } cases[] = {{"t", "✅ got token\n"}, {std::nullopt, "🔴 NO TOKEN **\n"}};
  hubtest::TemporaryFolder home;
  for (const auto& entry : cases) {
    std::map<std::string, std::optional<std::string>> environment{
        {"HOME", home.path().string()}, {"CI_DISABLE_NETWORK_MONITOR", "1"}};
    for (const auto& name : tokenVariables) environment[name] = std::nullopt;
    environment["HF_TOKEN"] = entry.token;
    const ScopedEnvironment scope(environment);
    // Captures stdout around construction only, so just the token line is compared.
    testing::internal::CaptureStdout();
    const HubApiWrapper wrapper(home.path());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), entry.line);
    EXPECT_FALSE(wrapper.impl.isOffline());
  }
}

TEST(HubWrapperTest, SnapshotGoesToTheEndpointOfTheEnvironment) {
  hubtest::HubEmulator hub;
  hub.addFile("models/org/model", "config.json", "{}");
  hub.addFile("models/org/model", "tokenizer.json", "{}");
  hub.control({{"token", "secret"}});
  hubtest::TemporaryFolder base;
  const ScopedEnvironment scope({{"HF_ENDPOINT", hub.endpoint()},
                                 {"HF_TOKEN", "secret"},
                                 {"CI_DISABLE_NETWORK_MONITOR", "1"}});
  testing::internal::CaptureStdout();
  const HubApiWrapper wrapper(base.path());
  testing::internal::GetCapturedStdout();
  const Repo repo{"org/model", RepoType::models};
  // Only tokenizer.json matches "tok*", so listing and snapshot both skip config.json.
  EXPECT_EQ(wrapper.getFilenames(repo, "main", {"tok*"}),
            std::vector<std::string>{"tokenizer.json"});
  const auto folder = wrapper.snapshot(repo, "main", {"tok*"});
  EXPECT_EQ(folder, wrapper.localRepoLocation(repo));
  EXPECT_TRUE(fs::exists(folder / "tokenizer.json"));
  EXPECT_FALSE(fs::exists(folder / "config.json"));
}

// A token file ends with a line feed; sent as it is, that line feed would
// end the request's header block and the headers after it (Range among
// them) would be lost.
TEST(HubWrapperTest, TokenFileLineFeedStaysOutOfTheRequests) {
  hubtest::HubEmulator hub;
  const std::string weights = hubtest::patternBytes(100000, 2);
  hub.addFile("models/org/model", "weights.bin", weights);
  // With SHA-256 tags, the partial file's name can be built from the content hash.
  hub.control({{"token", "secret"}, {"sha256_etags", true}});
  hubtest::TemporaryFolder home;
  hubtest::writeFile(home.path() / "token", "secret\n");
  std::map<std::string, std::optional<std::string>> environment{
      {"HOME", home.path().string()},
      {"HF_TOKEN_PATH", (home.path() / "token").string()},
      {"CI_DISABLE_NETWORK_MONITOR", "1"}};
  for (const auto& name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HF_HOME"})
    environment[name] = std::nullopt;
  const ScopedEnvironment scope(environment);
  testing::internal::CaptureStdout();
  const HubApiWrapper wrapper(home.path() / "hub", std::nullopt, hub.endpoint());
  testing::internal::GetCapturedStdout();
  // The token read from the file keeps its line feed, so it is the request path that must leave it
  // out.
  ASSERT_EQ(wrapper.impl.hfToken, "secret\n") << "the token itself is read unchanged";

  // An earlier attempt left the first 4096 bytes.
  const Repo repo{"org/model", RepoType::models};
  const auto folder = wrapper.localRepoLocation(repo);
  hubtest::writeFile(folder / ".cache" / "huggingface" / "download" /
                         ("weights.bin." + platform::net::sha256Hex(weights) + ".incomplete"),
                     weights.substr(0, 4096));
  wrapper.snapshot(repo, "main", {"*.bin"});
  EXPECT_EQ(hubtest::readFile(folder / "weights.bin"), weights);
  // No redirect is set here, so the body is fetched from the hub's /resolve/ path.
  const auto gets = hub.requests("GET", "/resolve/");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["authorization"], "Bearer secret");
  // The Range header reaches the server, so the line feed did not cut off the headers after the
  // token.
  EXPECT_EQ(gets[0]["range"], "bytes=4096-");
}

}  // namespace
