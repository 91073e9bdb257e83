// The helper under memory pressure, watched through the allocation watch
// (its own program, since the watch replaces the global operator new).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AllocationWatch.hpp"
#include "HelperProcess.hpp"
#include "ZandrelANEHelper/HelperServer.hpp"
#include "ZandrelANEHelper/KestruneHelperEngine.hpp"

namespace {

using namespace zandrel;

std::string transcribeLine(size_t samples) {
  return "{\"cmd\":\"transcribe\",\"samples\":" + std::to_string(samples) + "}\n" +
         pcmBytes(std::vector<float>(samples, 0.0f));
}

// Answers every request with one result whose text is `textBytes` long.
class LongAnswerEngine : public HelperEngine {
 public:
  explicit LongAnswerEngine(size_t textBytes) : textBytes_(textBytes) {}
  size_t calls = 0;

  std::vector<EngineResult> transcribe(std::vector<float>, const std::string&) override {
    ++calls;
    std::vector<EngineResult> results{{std::string(textBytes_, 'a'), {}}};
    // The first answer finds no memory for its assembly.
    if (calls == 1) allocationwatch::failNextOfAtLeast(textBytes_);
    return results;
  }

 private:
  size_t textBytes_;
};

TEST(HelperMemory, AnswerThatCannotBeAssembledFailsOnlyItsRequest) {
  const size_t textBytes = 1 << 20;
  StreamFile in(transcribeLine(2) + transcribeLine(3)), out, err;
  HelperServer server({in.descriptor(), out.descriptor(), err.descriptor()},
                      [textBytes](const HelperConfiguration&) -> std::unique_ptr<HelperEngine> {
                        return std::make_unique<LongAnswerEngine>(textBytes);
                      });
  EXPECT_EQ(server.run("/m"), 0);
  HelperRun run;
  run.output = out.content();
  const auto lines = run.outputLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "{\"ok\":false,\"error\":\"transcription failed: std::bad_alloc\"}");
  EXPECT_EQ(lines[2].substr(0, 20), "{\"ok\":true,\"text\":\"a");
  const std::string diagnostics = err.content();
  EXPECT_NE(diagnostics.find("[ane-helper] decode failed samples=2 decode_ms="), std::string::npos);
  EXPECT_NE(diagnostics.find("[ane-helper] decode complete samples=3 "), std::string::npos);
}

// From the request line on, the only buffer as large as the payload is the
// one the samples are read into: the engine transcribes that one.
TEST(HelperMemory, PayloadIsHeldOnceFromReadingToTranscription) {
  const ModelFolder folder;
  // 60 s: larger than any buffer the engine makes for itself.
  constexpr size_t samples = 960000;
  StreamFile in(transcribeLine(samples)), out, err;
  HelperServer server({in.descriptor(), out.descriptor(), err.descriptor()},
                      [](const HelperConfiguration& configuration) {
                        auto engine = KestruneHelperEngine::build(configuration);
                        allocationwatch::startRecording(samples * sizeof(float));
                        return engine;
                      });
  const int status = server.run(folder.path());
  const std::vector<size_t> large = allocationwatch::stopRecording();
  EXPECT_EQ(status, 0);
  HelperRun run;
  run.output = out.content();
  ASSERT_EQ(run.outputLines().size(), 2u);
  EXPECT_EQ(run.outputLines()[1].substr(0, 10), "{\"ok\":true");
  EXPECT_EQ(large, std::vector<size_t>{samples * sizeof(float)});
}

}  // namespace
