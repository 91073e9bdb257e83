#pragma once

#include <filesystem>
#include <vector>

#include "tools/kestrune/InputList.hpp"

namespace kestrune::cli {

// Where each input's results go under an output folder: a relative path
// without the format's extension, one per input, in input order, no two
// alike. A file found in a folder named on the command line keeps its path
// relative to that folder; every other input its path relative to the
// deepest folder that holds all of them (files of one folder are named
// after themselves alone). Standard input is "stdin". When two inputs
// would share a name (a.wav and a.mp3) both keep their extension (a.wav,
// a.mp3), as does one whose plain name another took; what still collides
// gets a number.
//
// The paths never leave the folder: inputs given with "..", absolute or
// through symbolic links are placed by their normalised absolute path, so
// no part of the result is "..", "." or empty.
std::vector<std::filesystem::path> resultStems(const std::vector<InputEntry>& inputs);

}  // namespace kestrune::cli
