#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kestrune::cli {

// One of `count` parts of a sorted input list: the inputs whose position
// (from 0) modulo `count` is `index`. Indexes count from 0, as Slurm array
// task ids of `--array=0-(N-1)` and GNU parallel's `{%}` minus one do.
struct Shard {
  size_t index = 0;
  size_t count = 1;
};

// Reads "K/N". Throws UsageFailure with what is wrong (not two whole
// numbers, N of 0, K not below N).
Shard parseShard(const std::string& text);

// The positions in a list of `size` inputs that belong to `shard`.
std::vector<size_t> shardPositions(size_t size, const Shard& shard);

}  // namespace kestrune::cli
