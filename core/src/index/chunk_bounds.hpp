#pragma once

#include <expected>
#include <string>
#include <vector>

#include "index/tile.hpp"
#include "las/reader.hpp"

namespace karvik_core::index {

// The chunk bounds the index holds for `tile`, when they still describe the
// file opened as `file`: `stamp`, taken when it was opened, is theirs, and its
// units are their chunks (as many, each with the same first point and point
// count). Null when the index holds none for the tile; otherwise, when they
// must not be used (a malformed entry, a file changed since it was indexed),
// the reason.
std::expected<const std::vector<ChunkBounds>*, std::string> current_chunk_bounds(
    const TileInfo& tile, const std::expected<FileStamp, std::string>& stamp, const las::Reader& file);

}  // namespace karvik_core::index
