#pragma once

#include <string>

namespace kestrune::cli {

// The text of `kestrune --version`: the release, then the runtime it runs on.
std::string versionText();

}  // namespace kestrune::cli
