// Runs of `kestrune transcribe` over many inputs: batches, failures,
// signals, resuming a killed run, and shards spread by GNU parallel.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "tests/Support/SpeechFixtures.hpp"
#include "tests/Support/TemporaryFolder.hpp"
#include "tests/tools/kestrune/ToolProcess.hpp"
#include "tools/kestrune-make-test-model/TestModelGenerator.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// allow_exceptions is false, so a torn line becomes a discarded value instead of throwing, and its
// position in the file stays visible.
std::vector<json> manifestLines(const fs::path& path) {
  std::vector<json> lines;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    lines.push_back(json::parse(line, nullptr, false));
  }
  return lines;
}

// Input -> status of every whole line; a line that does not parse fails.
std::multimap<std::string, std::string> statuses(const fs::path& manifest) {
  std::multimap<std::string, std::string> found;
  for (const auto& line : manifestLines(manifest)) {
    EXPECT_TRUE(line.is_object()) << manifest;
    if (line.is_object()) found.emplace(line.at("input"), line.at("status"));
  }
  return found;
}

// A generated model (random weights: the text means nothing) and a second
// of the repository's speech to copy wherever an input is needed.
class ArchiveRunTest : public ::testing::Test {
 protected:
  // Built once per suite: a checkpoint with random weights, converted by the tool into a model,
  // then one second of 16 kHz mono audio cut by ffmpeg. ffmpeg runs only if conversion succeeded,
  // so prepared_ holds the first failing step.
  static void SetUpTestSuite() {
    suite_ = std::make_unique<testsupport::TemporaryFolder>();
    tools::TestModelDimensions dimensions;
    dimensions.tokenizerFolder = std::string(KESTRUNE_DATA_DIR) + "/tokenizers/multilingual";
    tools::writeTestCheckpoint(suite_->path() / "checkpoint", dimensions);
    prepared_ = runTool({"convert", "checkpoint", "model"}, suite_->path());
    if (prepared_.status == 0) {
      prepared_ = runProgram({"ffmpeg", "-nostdin", "-v", "error", "-i",
                              testsupport::audioFixture("sentences/01-en-us.opus"), "-t", "1",
                              "-ar", "16000", "-ac", "1", "second.wav"},
                             suite_->path());
    }
  }
  static void TearDownTestSuite() { suite_.reset(); }
  // Every test fails at once with the stderr of whichever preparation step failed.
  void SetUp() override { ASSERT_EQ(prepared_.status, 0) << prepared_.err; }

  static std::string model() { return (suite_->path() / "model").string(); }

  // Copies of the second of speech at `names` under the work folder.
  void makeInputs(const std::vector<std::string>& names) const {
    for (const auto& name : names) {
      fs::create_directories((work_.path() / name).parent_path());
      // copy_file refuses an existing target, so a name already used must be removed first, as the
      // resume test does with its pipe.
      fs::copy_file(suite_->path() / "second.wav", work_.path() / name);
    }
  }
  void writeList(const std::vector<std::string>& names) const {
    std::ofstream list(work_.path() / "list.txt");
    for (const auto& name : names) list << name << '\n';
  }
  ToolRun transcribe(std::vector<std::string> arguments) const {
    // Each run gets the subcommand and model first; the test's own arguments follow.
    arguments.insert(arguments.begin(), {"transcribe", "--model", model()});
    return runTool(arguments, work_.path());
  }
  // The script runs with `$MODEL` naming the model folder, and
  // `until_two_done` waiting (a minute at most) until run.jsonl records two
  // inputs as done.
  ToolRun shell(const std::string& script) const {
    // grep -c counts lines holding "done" in quotes; 600 tries at 0.1 s give the minute.
    const std::string waiting = R"sh(
      until_two_done() {
        for i in $(seq 600); do
          [ "$(grep -c '"done"' run.jsonl 2>/dev/null)" = 2 ] && return
          sleep 0.1
        done
      })sh";
    // The model path is quoted so bash reads it as one word.
    return runShell("MODEL=" + shellQuoted(model()) + waiting + "\n" + script, work_.path());
  }

  testsupport::TemporaryFolder work_;

 private:
  static inline std::unique_ptr<testsupport::TemporaryFolder> suite_;
  static inline ToolRun prepared_;
};

TEST_F(ArchiveRunTest, BatchesOfFilesWriteEveryResultAndAFailureCostsOnlyItself) {
  makeInputs({"in/x/a.wav", "in/y/a.wav", "in/b.wav", "in/c.wav"});
  // A file that is not audio must fail alone while the other four complete.
  std::ofstream(work_.path() / "in/broken.wav") << "not audio";
  const auto run = transcribe(
      {"--recursive", "in", "--workers", "2", "-o", "out", "-f", "txt", "--manifest", "run.jsonl"});
  // Exit status 1 reports that some input failed, even though the others succeeded.
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("kestrune: in/broken.wav: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("kestrune: 4 done, 1 failed, 0 skipped; "), std::string::npos) << run.err;
  // x/a.wav and y/a.wav share a name, so their results keep their folders; the rest sit directly
  // under out.
  for (const char* result : {"out/x/a.txt", "out/y/a.txt", "out/b.txt", "out/c.txt"}) {
    EXPECT_TRUE(fs::is_regular_file(work_.path() / result)) << result;
  }
  EXPECT_FALSE(fs::exists(work_.path() / "out/broken.txt"));

  std::map<std::string, json> byInput;
  for (const auto& line : manifestLines(work_.path() / "run.jsonl"))
    byInput[line.at("input")] = line;
  ASSERT_EQ(byInput.size(), 5u);
  const auto& failed = byInput.at("in/broken.wav");
  EXPECT_EQ(failed.at("status"), "failed");
  EXPECT_FALSE(failed.at("error").get<std::string>().empty());
  const auto& done = byInput.at("in/y/a.wav");
  EXPECT_EQ(done.at("status"), "done");
  EXPECT_EQ(done.at("outputs"), json::array({"out/y/a.txt"}));
  EXPECT_NEAR(done.at("duration").get<double>(), 1.0, 0.01);
  EXPECT_GT(done.at("realtime_factor").get<double>(), 0);
  EXPECT_FALSE(done.at("language").get<std::string>().empty());
  EXPECT_TRUE(done.at("error").is_null());
}

// The list is read back sorted as in/a, in/b, in/c-pipe, in/x/d, so a and b finish before the run
// blocks on the pipe, whatever the listed order.
TEST_F(ArchiveRunTest, AKilledRunGivenAgainDoesOnlyTheRest) {
  makeInputs({"in/a.wav", "in/b.wav", "in/x/d.wav"});
  // The third input is a pipe nobody writes to: the run waits there, with
  // the first ones done, until it is killed.
  writeList({"in/x/d.wav", "in/a.wav", "in/c-pipe.wav", "in/b.wav"});
  const auto first = shell(R"sh(
    mkfifo in/c-pipe.wav
    "$KESTRUNE" transcribe -m "$MODEL" --files-from list.txt -o out -f txt,json \
        --manifest run.jsonl >/dev/null 2>&1 &
    pid=$!
    until_two_done
    kill -KILL $pid
    wait $pid
    echo $?)sh");
  // 137 is 128 + 9: the run died from SIGKILL, not from finishing.
  ASSERT_EQ(first.out, "137\n") << first.err;
  EXPECT_EQ(statuses(work_.path() / "run.jsonl"),
            (std::multimap<std::string, std::string>{{"in/a.wav", "done"}, {"in/b.wav", "done"}}));
  // Kept to show the second run leaves a finished result untouched.
  const auto resultTime = fs::last_write_time(work_.path() / "out/a.json");
  // A later kill may tear the last line; reading back passes over it.
  std::ofstream(work_.path() / "run.jsonl", std::ios::app) << R"({"input":"in/x/d.wav","sta)";
  fs::remove(work_.path() / "in/c-pipe.wav");
  // The pipe is replaced by real audio so the second run can finish it; it is removed first
  // because copy_file will not overwrite.
  makeInputs({"in/c-pipe.wav"});

  const std::vector<std::string> again{"--files-from", "list.txt",  "-o",
                                       "out",          "-f",        "txt,json",
                                       "--manifest",   "run.jsonl", "--skip-existing"};
  const auto second = transcribe(again);
  ASSERT_EQ(second.status, 0) << second.err;
  // a and b are skipped as done; c-pipe and x/d are transcribed.
  EXPECT_NE(second.err.find("kestrune: 2 done, 0 failed, 2 skipped; "), std::string::npos)
      << second.err;
  EXPECT_EQ(fs::last_write_time(work_.path() / "out/a.json"), resultTime);
  for (const char* result : {"out/c-pipe.txt", "out/x/d.json", "out/b.json"}) {
    EXPECT_TRUE(fs::is_regular_file(work_.path() / result)) << result;
  }
  const auto lines = manifestLines(work_.path() / "run.jsonl");
  // Two lines from the killed run, the torn one, then four from the second run.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_TRUE(lines[2].is_discarded());  // the torn line, ended before the next
  std::multimap<std::string, std::string> later;
  for (size_t i = 3; i < lines.size(); ++i)
    later.emplace(lines[i].at("input"), lines[i].at("status"));
  EXPECT_EQ(later, (std::multimap<std::string, std::string>{{"in/a.wav", "skipped"},
                                                            {"in/b.wav", "skipped"},
                                                            {"in/c-pipe.wav", "done"},
                                                            {"in/x/d.wav", "done"}}));
  // Once everything is done the model is not even loaded.
  const auto third = transcribe(again);
  // With every input done, the run reports four skipped and exits 0.
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_NE(third.err.find("kestrune: 0 done, 0 failed, 4 skipped; "), std::string::npos)
      << third.err;
}

TEST_F(ArchiveRunTest, CtrlCStopsTheRunWithTheManifestWhole) {
  makeInputs({"a.wav", "b.wav", "d.wav"});
  // After two inputs are done, SIGINT is sent while the run waits on a pipe nobody writes. If it
  // is still alive after 20 s, writing to the pipe releases it so the test does not hang, and the
  // printed notice then makes the status check fail.
  const auto run = shell(R"sh(
    mkfifo c.wav
    "$KESTRUNE" transcribe -m "$MODEL" a.wav b.wav c.wav d.wav -o out --manifest run.jsonl \
        >/dev/null 2>err.txt &
    pid=$!
    until_two_done
    kill -INT $pid
    # Nobody ever writes to the pipe the run waits on: it stops all the same.
    for i in $(seq 200); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
    if kill -0 $pid 2>/dev/null; then echo "still waiting on the pipe"; : > c.wav; fi
    wait $pid
    echo $?
    cat err.txt)sh");
  // 130 is 128 + 2, the exit of an interrupted run.
  ASSERT_EQ(run.out.substr(0, 4), "130\n") << run.out << run.err;
  // The two left undone are c.wav and d.wav.
  EXPECT_NE(run.out.find("kestrune: stopped; 2 inputs left undone\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(statuses(work_.path() / "run.jsonl"),
            (std::multimap<std::string, std::string>{{"a.wav", "done"}, {"b.wav", "done"}}));
  EXPECT_FALSE(fs::exists(work_.path() / "out/d.txt"));
}

TEST_F(ArchiveRunTest, FourShardsUnderGnuParallelCoverTheListExactlyOnce) {
  std::vector<std::string> names;
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g"}) {
    // a, b and c go under in/one and the rest under in/two, so results must keep their folders.
    names.push_back(std::string("in/") + (name[0] < 'd' ? "one/" : "two/") + name + ".wav");
  }
  makeInputs(names);
  // Shards never see the whole list in the same order it is written.
  std::vector<std::string> shuffled(names.rbegin(), names.rend());
  writeList(shuffled);
  // parallel replaces {} with 0 to 3, giving each shard its own manifest. The quoted '>' reaches
  // the job's shell, which applies the redirection.
  const auto run = shell(R"sh(
    parallel --will-cite -j4 "$KESTRUNE" transcribe -m "$MODEL" --files-from list.txt \
        --shard {}/4 --manifest 'shard-{}.jsonl' -o out -f txt '>' /dev/null ::: 0 1 2 3)sh");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::multiset<std::string> covered;
  for (int shard = 0; shard < 4; ++shard) {
    const auto found = statuses(work_.path() / ("shard-" + std::to_string(shard) + ".jsonl"));
    // Seven inputs over four shards: none is empty, and the union must equal the inputs exactly
    // once.
    EXPECT_FALSE(found.empty()) << shard;
    for (const auto& [input, status] : found) {
      EXPECT_EQ(status, "done") << input;
      covered.insert(input);
    }
  }
  EXPECT_EQ(covered, std::multiset<std::string>(names.begin(), names.end()));
  for (const auto& name : names) {
    // Each result mirrors the input's place under in, with its extension changed to .txt.
    const auto result = work_.path() / "out" / fs::path(name).lexically_relative("in");
    EXPECT_TRUE(fs::is_regular_file(fs::path(result).replace_extension(".txt"))) << result;
  }
}

}  // namespace
}  // namespace kestrune::testing
