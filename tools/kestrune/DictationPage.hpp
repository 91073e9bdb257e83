#pragma once

#include <string_view>

namespace kestrune::cli {

// The dictation page served at "/": one self-contained HTML document with
// its script, no build step and nothing fetched from elsewhere. It records
// the microphone (or takes a dropped file), streams the upload's text as it
// is decoded, shows each word's timing on hover and copies the text.
std::string_view dictationPage();

}  // namespace kestrune::cli
