#pragma once

#include <cstdint>

#include "Platform/ML/MLMultiArray.hpp"

namespace kestrune {

// A new zero-filled [rows, columns] array of the element type of `weights`
// whose row r holds the first `columns` columns of row `firstRow` + r of
// `weights`, for r < `copiedRows`. The leading dimensions of `weights` count
// together as its row index and its last dimension as its columns; rows and
// columns it does not have stay zero.
platform::ml::MLMultiArray alignmentRows(const platform::ml::MLMultiArray& weights,
                                         int64_t firstRow, int64_t copiedRows, int64_t rows,
                                         int64_t columns);

}  // namespace kestrune
