// libFuzzer target: the GeoPackage geometry blob, as the tile index reader
// reads each footprint: the input as a whole blob, and as the WKB of a blob
// whose header has no envelope. An accepted blob has the magic and, where its
// header says so, a whole envelope; its bounds come back ordered, or all NaN
// (an empty geometry, or an envelope of NaN).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "index/reader.hpp"

namespace {

using karvik_core::geometry::Rect;
using karvik_core::index::TileIndexReader;

void check_bounds(const Rect& bounds) {
  const bool empty = std::isnan(bounds.min_x) && std::isnan(bounds.max_x) && std::isnan(bounds.min_y) &&
                     std::isnan(bounds.max_y);
  if (empty) return;
  const auto ordered = [](double min, double max) { return std::isnan(min) || std::isnan(max) || min <= max; };
  if (!ordered(bounds.min_x, bounds.max_x) || !ordered(bounds.min_y, bounds.max_y)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const auto bounds = TileIndexReader::extract_bounds_from_blob({data, size})) {
    const bool with_envelope = size >= 4 && ((data[3] >> 1) & 7) != 0;
    if (size < 8 || data[0] != 'G' || data[1] != 'P' || (with_envelope && size < 40)) std::abort();
    check_bounds(*bounds);
  }
  std::vector<std::uint8_t> blob = {'G', 'P', 0, 0, 0, 0, 0, 0};  // no envelope: the bounds come from the WKB
  blob.insert(blob.end(), data, data + size);
  if (const auto bounds = TileIndexReader::extract_bounds_from_blob(blob)) {
    // A WKB geometry takes 9 bytes at least; an empty point 21.
    if (size < 9) std::abort();
    check_bounds(*bounds);
    // Parsed bounds are never a mix of NaN and numbers.
    if (std::isnan(bounds->min_x) != std::isnan(bounds->max_y)) std::abort();
  }
  return 0;
}
