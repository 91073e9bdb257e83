// The pieces behind transcribing archives: input lists, the manifest, the
// places of results, shards and the prefetch queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/Support/TemporaryFolder.hpp"
#include "tools/kestrune/CommandFailure.hpp"
#include "tools/kestrune/InputList.hpp"
#include "tools/kestrune/OutputLayout.hpp"
#include "tools/kestrune/Prefetcher.hpp"
#include "tools/kestrune/RunManifest.hpp"
#include "tools/kestrune/ShardSelection.hpp"

namespace kestrune::cli {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

// Creates missing parent folders; the default text makes every file non-empty.
void touch(const fs::path& path, const std::string& text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string contents(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(PathList, ReadsLinesOrNulTerminatedEntries) {
  struct Case {
    std::string text;
    bool nullSeparated;
    Paths expected;
  };
  // Line mode strips a carriage return before the newline, drops blank lines and keeps a final
  // line without an end. NUL mode keeps entries byte for byte, carriage return included, and drops
  // only empty entries.
  const std::vector<Case> cases{
      {"a.wav\nb c.wav\n", false, {"a.wav", "b c.wav"}},
      // A list written on Windows, blank lines, and a last line without end.
      {"a.wav\r\n\r\n\nb.wav", false, {"a.wav", "b.wav"}},
      // With -0 a name may hold a newline or a carriage return.
      {std::string("new\nline.wav\0b.wav\r\0\0c.wav", 26),
       true,
       {"new\nline.wav", "b.wav\r", "c.wav"}},
      {"", false, {}},
  };
  for (const auto& test : cases) {
    std::istringstream list(test.text);
    EXPECT_EQ(readPathList(list, test.nullSeparated), test.expected) << test.text;
  }
}

TEST(PathList, ListsAndFoldersMakeOneSortedListWithoutDuplicates) {
  testsupport::TemporaryFolder folder;
  const fs::path root = folder.path();
  for (const char* name : {"tree/b.WAV", "tree/sub/a.mp3", "tree/notes.txt", "tree/.hidden.wav",
                           "tree/sub/deeper/c.flac", "loose.wav"}) {
    touch(root / name);
  }
  // A link from tree/sub/loop back to tree; following it would walk the tree forever.
  fs::create_directory_symlink(root / "tree", root / "tree/sub/loop");
  const std::string tree = (root / "tree").string();
  const std::string loose = (root / "loose.wav").string();
  // The list repeats loose.wav in a second spelling, names "-", and names a file the folder walk
  // also finds.
  touch(root / "list.txt",
        loose + "\n" + (root / "tree/../loose.wav").string() + "\n-\n" + tree + "/b.WAV\n");

  std::istringstream noInput;
  const auto inputs = collectInputs({.paths = {tree, loose},
                                     .listFile = (root / "list.txt").string(),
                                     .nullSeparated = false,
                                     .recursive = true,
                                     .globs = {}},
                                    noInput, false);
  Paths paths;
  for (const auto& input : inputs) {
    paths.push_back(input.path);
    EXPECT_FALSE(input.failure) << input.path;
  }
  // The loop back up the tree is not followed; the text file, the hidden
  // file and the second spelling of loose.wav are left out; "-" in a list
  // is a file of that name.
  EXPECT_EQ(paths, (Paths{"./-", loose, tree + "/b.WAV", tree + "/sub/a.mp3",
                          tree + "/sub/deeper/c.flac"}));
  // inputs[2] is tree/b.WAV, found by walking the folder, so its base is the folder. loose.wav was
  // named directly and has no base.
  EXPECT_EQ(inputs[2].base, tree);
  EXPECT_FALSE(inputs[1].base);

  // Globs select among files found under the folder, and ".MP3" matches "a.mp3", so extension case
  // is ignored. "*.flac" matched a file two folders down.
  const auto chosen = collectInputs({.paths = {tree},
                                     .listFile = {},
                                     .nullSeparated = false,
                                     .recursive = true,
                                     .globs = {"sub/*.MP3", "*.flac"}},
                                    noInput, false);
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0].path, tree + "/sub/a.mp3");
  EXPECT_EQ(chosen[1].path, tree + "/sub/deeper/c.flac");
}

TEST(PathList, CommandLineAloneKeepsItsOrderAndAListThatCannotBeReadFails) {
  std::istringstream noInput;
  // With only command-line paths the given order is kept and the duplicate b.wav stays, three
  // entries in all.
  const auto given = collectInputs({.paths = {"b.wav", "a.wav", "b.wav"},
                                    .listFile = {},
                                    .nullSeparated = false,
                                    .recursive = false,
                                    .globs = {}},
                                   noInput, false);
  ASSERT_EQ(given.size(), 3u);
  EXPECT_EQ(given[0].path, "b.wav");
  EXPECT_THROW(collectInputs({.paths = {},
                              .listFile = "/nonexistent/list",
                              .nullSeparated = false,
                              .recursive = false,
                              .globs = {}},
                             noInput, false),
               CommandFailure);
  // A list read from "-" and a path "-" would both need standard input; this is a usage error
  // rather than a command failure.
  EXPECT_THROW(collectInputs({.paths = {"-"},
                              .listFile = "-",
                              .nullSeparated = false,
                              .recursive = false,
                              .globs = {}},
                             noInput, false),
               UsageFailure);
}

// The input name holds quotes and a newline, so the writer must escape them for the entry to read
// back as one JSON line.
TEST(Manifest, LinesReadBackAndATornLineIsPassedOver) {
  testsupport::TemporaryFolder folder;
  const std::string path = folder.file("run.jsonl");
  ManifestEntry done;
  done.input = "x/a \"quoted\"\n.wav";
  done.outputs = {"out/x/a.txt", "out/x/a.srt"};
  done.duration = 12.5;
  done.realtimeFactor = 3.25;
  done.language = "de";
  ManifestEntry failed;
  failed.input = "b.wav";
  failed.status = InputStatus::failed;
  failed.error = "no such file";
  {
    ManifestWriter writer(path);
    writer.append(failed);
    writer.append(done);
  }
  // A run killed in mid-line, then a later run that appends.
  std::ofstream(path, std::ios::app) << R"({"input":"c.wav","status":"do)";
  // The retried entry reuses b.wav's input, so the later "done" line has to override the earlier
  // "failed" one.
  ManifestEntry retried = failed;
  retried.status = InputStatus::done;
  retried.error.reset();
  ManifestEntry skipped = retried;
  skipped.status = InputStatus::skipped;
  {
    // A second writer opens a file that ends mid-line; it must end that line before its own, or
    // its first entry would be glued onto the torn one.
    ManifestWriter writer(path);
    writer.append(retried);
    writer.append(skipped);
  }

  const auto entries = readManifest(path);
  // Only a.wav's "done" entry and b.wav survive: the torn c.wav line is passed over, and b.wav's
  // "skipped" does not replace its "done".
  ASSERT_EQ(entries.size(), 2u);
  const auto& back = entries.at(done.input);
  EXPECT_EQ(back.outputs, done.outputs);
  EXPECT_DOUBLE_EQ(back.duration, 12.5);
  EXPECT_DOUBLE_EQ(back.realtimeFactor, 3.25);
  EXPECT_EQ(back.language, "de");
  EXPECT_EQ(back.status, InputStatus::done);
  EXPECT_FALSE(back.error);
  // The later line wins; a skipped line does not hide what was done.
  EXPECT_EQ(entries.at("b.wav").status, InputStatus::done);
  // The torn line was ended, so the next line stayed whole.
  const std::string text = contents(path);
  // The torn text is followed directly by a newline and the next entry's opening brace.
  EXPECT_NE(text.find("\"status\":\"do\n{"), std::string::npos) << text;

  EXPECT_TRUE(readManifest(folder.file("missing.jsonl")).empty());
  // Each line is refused: empty, not an object, no fields, an unknown status, or an input that is
  // not a string.
  for (const char* line :
       {"", "[]", "{}", R"({"input":"a","status":"finished"})", R"({"input":7,"status":"done"})"}) {
    EXPECT_FALSE(parseManifestLine(line)) << line;
  }
}

TEST(Manifest, AFileThatCannotBeWrittenIsAFailure) {
  // The writer is expected to fail at construction rather than on its first append.
  EXPECT_THROW(ManifestWriter("/nonexistent/folder/run.jsonl"), CommandFailure);
}

// Builds entries with only the path set, so stems are derived from the paths alone.
std::vector<InputEntry> entries(const Paths& paths) {
  std::vector<InputEntry> inputs;
  for (const auto& path : paths) inputs.push_back({path, std::nullopt, std::nullopt});
  return inputs;
}

// Besides collecting stems, this checks each is relative and has no "..", "." or empty component,
// so no result can be placed outside the output folder.
Paths stemsOf(const std::vector<InputEntry>& inputs) {
  Paths stems;
  for (const auto& stem : resultStems(inputs)) {
    stems.push_back(stem.string());
    EXPECT_TRUE(stem.is_relative()) << stem;
    for (const auto& part : stem) {
      EXPECT_NE(part, "..") << stem;
      EXPECT_NE(part, ".") << stem;
      EXPECT_FALSE(part.empty()) << stem;
    }
  }
  return stems;
}

TEST(OutputLayout, ResultsKeepTheirPlaceAndNeverCollideOrClimbOut) {
  // The name of the current folder. "down/d.wav" is placed by its real location when a sibling
  // input climbs above it.
  const std::string here = fs::current_path().filename().string();
  struct Case {
    Paths inputs;
    Paths stems;
  };
  // Stems are as short as possible but unique. For example, "x/a.wav" and "y/a.wav" keep their
  // folders, while "x/a.wav" beside "x/a.mp3" keeps the extensions instead. "-" is named "stdin",
  // and a clash gets ".2".
  const std::vector<Case> cases{
      {{"talk.wav"}, {"talk"}},
      {{"a/one.wav", "a/two.flac"}, {"one", "two"}},
      {{"x/a.wav", "y/a.wav"}, {"x/a", "y/a"}},
      // One name, two formats: both keep their extension.
      {{"x/a.wav", "x/a.mp3", "x/b.wav"}, {"a.wav", "a.mp3", "b"}},
      // A plain name taken by another keeps its extension; what still
      // collides gets a number.
      {{"a.wav", "a.wav.mp3", "a", "a.mp4"}, {"a.wav", "a.wav.mp3", "a", "a.mp4"}},
      {{"-", "stdin", "stdin.wav"}, {"stdin", "stdin.2", "stdin.wav"}},
      // Climbing, absolute and root paths are placed by where they really are.
      {{"../../etc/passwd", "../../etc/hosts"}, {"passwd", "hosts"}},
      {{"../up.wav", "down/d.wav"}, {"up", here + "/down/d"}},
      {{"/a.wav", "/srv/a.wav"}, {"a", "srv/a"}},
      {{"x/../../" + here + "/y/a.wav", "y/b.wav"}, {"a", "b"}},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(stemsOf(entries(test.inputs)), test.stems) << test.inputs.front();
  }
}

TEST(OutputLayout, FilesFoundInAFolderArePlacedRelativeToIt) {
  // A base with or without a trailing slash gives the same relative placement. An input outside
  // any base gets its bare name.
  std::vector<InputEntry> inputs{{"archive/2019/a.wav", "archive", std::nullopt},
                                 {"archive/a.wav", "archive/", std::nullopt},
                                 {"/elsewhere/deep/b.wav", std::nullopt, std::nullopt}};
  EXPECT_EQ(stemsOf(inputs), (Paths{"2019/a", "a", "b"}));
}

TEST(Shards, ParseKOverNFromZeroAndSplitTheListExactlyOnce) {
  for (const auto& [text, index, count] :
       std::vector<std::tuple<std::string, size_t, size_t>>{{"0/1", 0, 1}, {"3/4", 3, 4}}) {
    const auto shard = parseShard(text);
    EXPECT_EQ(shard.index, index);
    EXPECT_EQ(shard.count, count);
  }
  // Refused: k not below n, n of zero, empty or missing parts, letters, a sign, a space, a third
  // number, and a number too large to hold.
  for (const char* bad : {"4/4", "1/0", "", "/", "1", "a/2", "-1/2", "1/2/3", "1 /2", "+1/2",
                          "99999999999999999999999/2"}) {
    EXPECT_THROW(parseShard(bad), UsageFailure) << bad;
  }
  // A shard takes the positions whose remainder modulo the count is its index. With size 7, shard
  // 0 gets 0 and 4 and shard 3 gets only 3. Every position, including none for size 0, must be
  // covered exactly once.
  for (const size_t size : {0, 1, 7, 8}) {
    std::multiset<size_t> covered;
    for (size_t index = 0; index < 4; ++index) {
      for (const size_t position : shardPositions(size, {index, 4})) {
        EXPECT_EQ(position % 4, index);
        covered.insert(position);
      }
    }
    ASSERT_EQ(covered.size(), size);
    for (size_t position = 0; position < size; ++position) EXPECT_EQ(covered.count(position), 1u);
  }
}

TEST(Prefetcher, PreparesAheadInOrderButNeverMoreThanItsCapacity) {
  std::atomic<int> waiting = 0;
  std::atomic<int> mostWaiting = 0;
  // Twenty positions with at most 3 prepared ahead. `waiting` counts inputs prepared but not yet
  // taken, and `mostWaiting` its peak.
  Prefetcher prefetcher(20, 3, [&](size_t position) {
    mostWaiting = std::max(mostWaiting.load(), ++waiting);
    PreparedInput input;
    input.position = position;
    return input;
  });
  for (size_t expected = 0; expected < 20; ++expected) {
    // A slow model: the producer runs ahead meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto input = prefetcher.next();
    ASSERT_TRUE(input);
    EXPECT_EQ(input->position, expected);
    --waiting;
  }
  // After the last position, next reports the end with an empty result.
  EXPECT_FALSE(prefetcher.next());
  // Taken ones make room: at most the capacity plus the one being made.
  EXPECT_LE(mostWaiting.load(), 4);
  EXPECT_GE(mostWaiting.load(), 2);
}

TEST(Prefetcher, StopEndsTheWaitAndPreparesNothingMore) {
  std::atomic<size_t> prepared = 0;
  // A thousand positions, far more than the test reaches, so the end can come only from stop.
  Prefetcher prefetcher(1000, 2, [&](size_t position) {
    ++prepared;
    PreparedInput input;
    input.position = position;
    return input;
  });
  ASSERT_TRUE(prefetcher.next());
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    prefetcher.stop();
  });
  while (prefetcher.next()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stopper.join();
  const size_t after = prepared;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // After the end, at most the one preparation already under way may still finish.
  EXPECT_LE(prepared.load(), after + 1);
  EXPECT_LT(prepared.load(), 1000u);
}

}  // namespace
}  // namespace kestrune::cli
