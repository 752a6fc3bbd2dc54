/*
 * Hands out the chunk bounds stored in the index for a tile only after checking them against the
 * opened file. The checks run in a fixed order: the stored entry itself, then the file stamp, then
 * the unit count, then each unit's first point and point count. The first check that fails becomes
 * the error text, so a changed stamp is reported before any chunk mismatch.
 */
#include "index/chunk_bounds.hpp"

#include <optional>

namespace karvik_core::index {

std::expected<const std::vector<ChunkBounds>*, std::string> current_chunk_bounds(
    const TileInfo& tile, const std::expected<FileStamp, std::string>& stamp, const las::Reader& file) {
  // A tile without a stored entry gives success holding a null pointer, which callers must tell
  // apart from an error.
  if (!tile.chunks) return nullptr;
  if (!*tile.chunks) return std::unexpected(tile.chunks->error());
  const TileChunks& entry = **tile.chunks;
  if (!stamp) return std::unexpected(stamp.error());
  if (*stamp != entry.stamp) return std::unexpected("the file changed after it was indexed");
  const std::optional<std::size_t> units = file.unit_count();
  // A file with no unit table gives no count, and that never equals a size, so it fails even when
  // the index lists zero chunks; an index listing 4 against a file with 3 reads "they list 4
  // chunks, the file has 3".
  if (units != entry.chunks.size()) {
    return std::unexpected("they list " + std::to_string(entry.chunks.size()) + " chunks, the file has " +
                           (units ? std::to_string(*units) : "chunks without a table"));
  }
  for (std::size_t i = 0; i < entry.chunks.size(); ++i) {
    const ChunkBounds& chunk = entry.chunks[i];
    const las::PointUnit unit = file.unit(i);
    // An index chunk with first point 100 and count 50 against a file unit with first point 100
    // and count 60 is reported as "100 to 150 in the index, 100 to 160 in the file".
    if (unit.first_point != chunk.first_point || unit.point_count != chunk.point_count) {
      return std::unexpected("chunk " + std::to_string(i) + " holds points " + std::to_string(chunk.first_point) +
                             " to " + std::to_string(chunk.first_point + chunk.point_count) + " in the index, " +
                             std::to_string(unit.first_point) + " to " +
                             std::to_string(unit.first_point + unit.point_count) + " in the file");
    }
  }
  // The pointer refers into `tile`'s own entry, so it is valid only while `tile` lives.
  return &entry.chunks;
}

}  // namespace karvik_core::index
