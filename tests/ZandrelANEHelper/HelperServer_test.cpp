#include "ZandrelANEHelper/HelperServer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "HelperProcess.hpp"
#include "Kestrune/Utilities/WhisperError.hpp"

namespace {

using namespace zandrel;

// An engine that answers with prepared results and records what it was given.
struct Script {
  // Indexed by call number across the whole session: the n-th transcribe call returns answers[n].
  std::vector<std::vector<EngineResult>> answers;  // one per call; a missing one throws
  std::vector<std::string> languages;
  std::vector<std::vector<float>> samples;
  std::vector<HelperConfiguration> builds;
};

class ScriptedEngine : public HelperEngine {
 public:
  explicit ScriptedEngine(Script& script) : script_(script) {}
  // Records the language and samples before choosing an answer, so calls that throw are counted as
  // well.
  std::vector<EngineResult> transcribe(std::vector<float> samples,
                                       const std::string& language) override {
    script_.languages.push_back(language);
    script_.samples.push_back(std::move(samples));
    // The call's index is the number of recorded calls minus one, so the first call is 0.
    const size_t call = script_.languages.size() - 1;
    if (call >= script_.answers.size()) {
      throw kestrune::WhisperError::transcriptionFailed("Audio samples are nil");
    }
    return script_.answers[call];
  }

 private:
  // A reference, so everything recorded lands in the caller's Script, which must outlive the
  // server.
  Script& script_;
};

struct Served {
  int status;
  std::vector<std::string> lines;
  std::string diagnostics;
};

// Reuses HelperRun::outputLines so that splitting matches the process-based tests. The default
// model path is "/models", and a caller may pass another path or none.
Served serve(Script& script, const std::string& input,
             std::optional<std::string> modelPath = "/models") {
  StreamFile in(input), out, err;
  HelperServer server({in.descriptor(), out.descriptor(), err.descriptor()},
                      [&](const HelperConfiguration& configuration) {
                        script.builds.push_back(configuration);
                        return std::make_unique<ScriptedEngine>(script);
                      });
  const int status = server.run(modelPath);
  HelperRun run;
  run.output = out.content();
  return {status, run.outputLines(), err.content()};
}

// Builds one request: a JSON header line with the sample count, optional extra fields spliced in
// before the closing brace, then that many zero floats as raw bytes. For example,
// transcribeLine(2) is the header followed by 8 bytes when floats are 4 bytes wide.
std::string transcribeLine(size_t samples, const std::string& extra = "") {
  return "{\"cmd\":\"transcribe\",\"samples\":" + std::to_string(samples) + extra + "}\n" +
         pcmBytes(std::vector<float>(samples, 0.0f));
}

// Each entry becomes one segment, and std::nullopt gives a segment without word timings.
EngineResult result(std::string text,
                    std::vector<std::optional<std::vector<EngineWordTiming>>> segments) {
  EngineResult r{std::move(text), {}};
  for (auto& words : segments) r.segments.push_back({std::move(words)});
  return r;
}

// Cuts the line at the decode_ms field, whose value depends on timing. When the field is absent,
// find gives npos and the whole line is kept.
std::string withoutDecodeTime(const std::string& line) {
  return line.substr(0, line.find(",\"decode_ms\":"));
}

TEST(HelperServer, BuildsTheFixedConfigurationOnce) {
  Script script;
  // Two requests, so two prepared answers. The expected output is the start-up line plus one line
  // per request, which gives 3.
  script.answers = {{}, {}};
  const Served served = serve(script, transcribeLine(0) + transcribeLine(0), "/m/folder/");
  ASSERT_EQ(script.builds.size(), 1u);
  const HelperConfiguration& configuration = script.builds[0];
  EXPECT_EQ(configuration.modelFolder, "/m/folder/");
  EXPECT_EQ(configuration.model, "large-v3-v20240930");
  // Compared as integers because the enumerators' names are not used here.
  EXPECT_EQ(static_cast<int>(configuration.melCompute), 1);
  EXPECT_EQ(static_cast<int>(configuration.audioEncoderCompute), 3);
  EXPECT_EQ(static_cast<int>(configuration.textDecoderCompute), 3);
  EXPECT_FALSE(configuration.verbose);
  EXPECT_TRUE(configuration.prewarm && configuration.load);
  EXPECT_EQ(served.lines.size(), 3u);
}

TEST(HelperServer, JoinsTextsAndListsEveryWord) {
  Script script;
  script.answers = {{
      result(" Hello",
             {std::vector<EngineWordTiming>{{" Hello", 0.0f, 0.56f, 0.9f}}, std::nullopt}),
      result(" world/ é ", {std::vector<EngineWordTiming>{{" world/", 0.56f, 1.0f, 0.5f},
                                                          {" é", 1.0f, 1.25f, 0.125f}}}),
  }};
  // One request, for which the engine returns two results.
  const Served served = serve(script, transcribeLine(1));
  ASSERT_EQ(served.lines.size(), 2u);
  // The expected line shows how the answer is built: the texts joined with a space and stripped at
  // both ends, the slash escaped, whole-number times printed without decimals, and no words for
  // the segment with nullopt timings.
  EXPECT_EQ(withoutDecodeTime(served.lines[1]),
            "{\"ok\":true,\"text\":\"Hello  world\\/ é\",\"words\":["
            "{\"word\":\" Hello\",\"start\":0,\"end\":0.56,\"probability\":0.9},"
            "{\"word\":\" world\\/\",\"start\":0.56,\"end\":1,\"probability\":0.5},"
            "{\"word\":\" é\",\"start\":1,\"end\":1.25,\"probability\":0.125}]");
  EXPECT_NE(served.diagnostics.find(" words=3\n"), std::string::npos);
}

TEST(HelperServer, PassesSamplesAndLanguageUnchanged) {
  Script script;
  script.answers = {{}, {}, {}, {}};
  // Negative zero, a huge value, NaN and a negative number check that bytes pass through
  // untouched. memcmp is used because NaN never compares equal to itself.
  const float odd[] = {-0.0f, 1e30f, std::numeric_limits<float>::quiet_NaN(), -2.5f};
  const std::string payload(reinterpret_cast<const char*>(odd), sizeof odd);
  const std::string input = "{\"cmd\":\"transcribe\",\"samples\":4}\n" + payload +
                            transcribeLine(0, ",\"language\":null") +
                            transcribeLine(0, ",\"language\":\"\"") +
                            transcribeLine(0, ",\"language\":\"de\"");
  serve(script, input);
  // Both the omitted language and null become "en", while an empty string is passed on as it is.
  EXPECT_EQ(script.languages, (std::vector<std::string>{"en", "en", "", "de"}));
  ASSERT_EQ(script.samples[0].size(), 4u);
  EXPECT_EQ(std::memcmp(script.samples[0].data(), odd, sizeof odd), 0);
}

TEST(HelperServer, FailedTranscriptionKeepsServing) {
  Script script;
  script.answers = {{result("first", {})}};
  // The second call has no prepared answer and throws; the third is served
  // again by the same engine (and throws too).
  const Served served = serve(script, transcribeLine(2) + transcribeLine(3) + transcribeLine(0));
  ASSERT_EQ(served.lines.size(), 4u);
  const std::string failure =
      "{\"ok\":false,\"error\":\"transcription failed: transcriptionFailed(\\\"Audio samples are "
      "nil\\\")\"}";
  EXPECT_EQ(served.lines[2], failure);
  EXPECT_EQ(served.lines[3], failure);
  EXPECT_EQ(script.builds.size(), 1u);
  EXPECT_NE(served.diagnostics.find("[ane-helper] decode failed samples=3 decode_ms="),
            std::string::npos);
  EXPECT_EQ(served.status, 0);
}

// A NaN probability cannot be written as JSON. The server stops after that answer with status 1
// and never reads the second request, so only one language is recorded.
TEST(HelperServer, UnencodableAnswerEndsWithStatusOne) {
  Script script;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  script.answers = {{result("x", {std::vector<EngineWordTiming>{{"x", 0.0f, 1.0f, nan}}})}, {}};
  const Served served = serve(script, transcribeLine(1) + transcribeLine(0));
  EXPECT_EQ(served.status, 1);
  EXPECT_EQ(served.lines.size(), 1u);  // only the ready answer
  const std::string tail = "[ane-helper] response encoding failed\n";
  ASSERT_GE(served.diagnostics.size(), tail.size());
  EXPECT_EQ(served.diagnostics.substr(served.diagnostics.size() - tail.size()), tail);
  EXPECT_EQ(script.languages.size(), 1u);
}

// Each case makes the factory throw a different exception type. The only thing written is a single
// failure line on the output stream, and nothing goes to the error stream.
TEST(HelperServer, BuildFailureUsesTheErrorsTextForm) {
  struct Case {
    std::function<void()> fail;
    std::string text;
  };
  const Case cases[] = {
      {[] { throw kestrune::WhisperError::tokenizerUnavailable(); },
       "model load failed: tokenizerUnavailable(\\\"Tokenizer is unavailable\\\")"},
      {[] { throw std::runtime_error("runtime said no"); }, "model load failed: runtime said no"},
  };
  for (const Case& c : cases) {
    StreamFile in, out, err;
    HelperServer server({in.descriptor(), out.descriptor(), err.descriptor()},
                        [&](const HelperConfiguration&) -> std::unique_ptr<HelperEngine> {
                          c.fail();
                          // Never reached, since c.fail() always throws. It is only there to
                          // satisfy the declared return type.
                          return nullptr;
                        });
    EXPECT_EQ(server.run("/m"), 1);
    EXPECT_EQ(out.content(), "{\"ok\":false,\"error\":\"" + c.text + "\"}\n");
    EXPECT_EQ(err.content(), "");
  }
}

}  // namespace
