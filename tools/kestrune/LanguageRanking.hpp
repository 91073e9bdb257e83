#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kestrune {
class Kestrune;
}

namespace kestrune::cli {

struct LanguageRanking {
  std::string language;  // the engine's verdict
  // Every language the model knows with its probability, likeliest first.
  std::vector<std::pair<std::string, double>> probabilities;
};

// Detects the language of the first window of `samples` (16 kHz mono) the
// way the engine does, and keeps the whole distribution over the language
// tokens that the decoder's one step yields, not just the chosen language's
// share. Throws the engine's errors.
LanguageRanking rankLanguages(Kestrune& engine, const std::vector<float>& samples);

}  // namespace kestrune::cli
