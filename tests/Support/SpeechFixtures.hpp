#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tests/Support/TemporaryFolder.hpp"

// The repository's synthesised audio (data/audio, remade by
// scripts/make-audio-fixtures.sh) and recordings joined from its sentences
// by scripts/speech.sh.
namespace testsupport {

inline std::string audioFixture(const std::string& name) {
  return std::string(KESTRUNE_DATA_DIR) + "/audio/" + name;
}

// The first `sentences` spoken sentences, each followed by half a second of
// silence, as a 16 kHz mono file at `path`.
inline void writeSpeech(const std::string& path, int sentences) {
  const std::string command = "KESTRUNE_DATA_DIR='" KESTRUNE_DATA_DIR "' '" KESTRUNE_SOURCE_DIR
                              "/scripts/speech.sh' '" +
                              path + "' " + std::to_string(sentences);
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// The first three sentences (13.26 s: 212144 samples at 16 kHz), made once
// per test program and removed at its end.
inline const std::string& threeSentences() {
  static const TemporaryFolder folder;
  static const std::string path = [] {
    const std::string made = folder.file("three-sentences.wav");
    writeSpeech(made, 3);
    return made;
  }();
  return path;
}

}  // namespace testsupport
