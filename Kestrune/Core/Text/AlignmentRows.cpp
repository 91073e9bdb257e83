/*
 * Copies a window of rows from a strided array of any rank into a new dense [rows, columns] array.
 * All dimensions but the last are flattened into one row index through rowOffset, and
 * alignmentRows clamps the window to what the source has, copying each row with one memcpy when
 * its columns are contiguous.
 */
#include "Kestrune/Core/Text/AlignmentRows.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace kestrune {

namespace {

using platform::ml::MLMultiArray;

// Element offset of the start of row `row` of `array`, its leading
// dimensions taken together as the row index.
int64_t rowOffset(const MLMultiArray& array, int64_t row) {
  const std::vector<int64_t>& shape = array.shape();
  int64_t offset = 0;
  // The loop walks the leading dimensions from the innermost to the outermost, splitting the flat
  // row into indices. For example, with shape [2,3,5] and strides [15,5,1], row 4 gives 1*5 + 1*15
  // = 20. With a rank-1 array the loop does not run and the offset is 0.
  for (size_t d = shape.size() - 1; d-- > 0;) {
    offset += (row % shape[d]) * array.strides()[d];
    row /= shape[d];
  }
  return offset;
}

}  // namespace

MLMultiArray alignmentRows(const MLMultiArray& weights, int64_t firstRow, int64_t copiedRows,
                           int64_t rows, int64_t columns) {
  MLMultiArray result({rows, columns}, weights.dataType());
  // An empty shape, or a last dimension of size 0, returns the new array without reading the
  // source.
  if (weights.shape().empty() || weights.shape().back() == 0) return result;
  const int64_t sourceColumns = weights.shape().back();
  const int64_t sourceRows = weights.count() / sourceColumns;
  // The copy stops at the first limit reached: copiedRows, the result's rows, or the rows the
  // source has. For example, with firstRow 2, copiedRows 3, rows 4 and 4 source rows, only rows 2
  // and 3 are copied, into result rows 0 and 1.
  const int64_t lastRow = std::min({firstRow + copiedRows, firstRow + rows, sourceRows});
  const int64_t copiedColumns = std::min(columns, sourceColumns);
  const auto size = static_cast<int64_t>(platform::ml::elementSize(weights.dataType()));
  const int64_t columnStride = weights.strides().back();
  const auto* source = static_cast<const std::byte*>(weights.dataPointer());
  auto* target = static_cast<std::byte*>(result.dataPointer());
  // A negative firstRow skips the source rows below 0, so the first result rows stay as
  // constructed.
  for (int64_t row = std::max<int64_t>(firstRow, 0); row < lastRow; ++row) {
    const std::byte* from = source + rowOffset(weights, row) * size;
    // The result is dense, so a row starts at (row - firstRow) * columns elements, regardless of
    // the source's strides.
    std::byte* to = target + (row - firstRow) * columns * size;
    // Contiguous columns are copied in one call; otherwise each element is copied one at a time at
    // its stride.
    if (columnStride == 1) {
      std::memcpy(to, from, static_cast<size_t>(copiedColumns * size));
      continue;
    }
    for (int64_t column = 0; column < copiedColumns; ++column) {
      std::memcpy(to + column * size, from + column * columnStride * size,
                  static_cast<size_t>(size));
    }
  }
  return result;
}

}  // namespace kestrune
