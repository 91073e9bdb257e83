// A program built against the installed engine: prints how many 16 kHz
// samples the engine's audio stage makes of the file it is given.
#include <cstdio>

#include "Kestrune/Core/Audio/AudioProcessor.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::printf("%zu\n", kestrune::AudioProcessor::loadAudioAsFloatArray(argv[1]).size());
}
