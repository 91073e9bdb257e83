/*
 * Joins the release macro and the runtime summary into two lines.
 */
#include "tools/kestrune/Version.hpp"

#include "Platform/ML/RuntimeSummary.hpp"

namespace kestrune::cli {

std::string versionText() {
  return "kestrune " KESTRUNE_VERSION "\nruntime: " + platform::ml::runtimeSummary();
}

}  // namespace kestrune::cli
