#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "geometry/traits.hpp"
#include "index/crs.hpp"
#include "index/sqlite.hpp"
#include "index/tile.hpp"
#include "index/tile_header.hpp"

// Writing a GeoPackage 1.4 feature table of tile footprints the way GDAL
// writes one: the core tables, the spatial reference systems, the feature
// table and its R-tree spatial index kept up to date by the standard's
// triggers; its rows and those of its chunk table; the checks that an
// existing GeoPackage holds tables of ours. Failures are SQLite's texts.
namespace karvik_core::index::geopackage {

// The SRS id of "Undefined Cartesian SRS", for tiles without coordinate system.
inline constexpr std::int64_t kUndefinedSrs = -1;

// The columns of the feature table after fid and geom, as written.
inline constexpr const char* kTileColumns[] = {"location", "point_count", "point_format", "las_version",
                                               "min_z",    "max_z",       "file_size",    "modified"};

// The attribute table of chunk bounds beside the feature table `table`.
std::string chunk_table(const std::string& table);
// Its columns after fid, as written: the tile's fid in `table`, the chunk's
// number from 0, its first point and point count, its bounds, and the stamp
// (file_stamp) of the file they were computed from.
inline constexpr const char* kChunkColumns[] = {"tile_fid", "chunk", "first_point", "point_count",
                                                "min_x",    "max_x", "min_y",       "max_y",
                                                "min_z",    "max_z", "file_size",   "file_modified_ns"};

// Registers ST_MinX, ST_MaxX, ST_MinY, ST_MaxY and ST_IsEmpty, which the
// R-tree triggers call, on the connection (read from the geometry headers).
std::expected<void, std::string> register_functions(sqlite3* db);

// A connection (sqlite::open) with those functions registered, for writing.
std::expected<sqlite::Database, std::string> open(const std::string& path, int flags);

// A new, empty GeoPackage: application id and version, the core tables with
// the required SRS rows, and the feature table `table` with its R-tree index.
std::expected<void, std::string> create(sqlite3* db, const std::string& table);

// The chunk table of `table`, its index on (tile_fid, chunk) and its
// gpkg_contents row, as an attribute table.
std::expected<void, std::string> create_chunk_table(sqlite3* db, const std::string& table);
// Drops the chunk table of `table` and its gpkg_contents row, where they exist.
std::expected<void, std::string> drop_chunk_table(sqlite3* db, const std::string& table);

// The SRS id for the coordinate system (none: undefined), its row added when
// missing: the EPSG code as id and organisation code, the WKT as definition.
std::expected<std::int64_t, std::string> srs_for(sqlite3* db, const std::optional<CoordinateSystem>& crs);
// The coordinate system an SRS row describes, as srs_for wrote it.
std::expected<std::optional<CoordinateSystem>, std::string> crs_of_srs(sqlite3* db, std::int64_t srs_id);

// Sets the table's gpkg_contents row (extent of all rows, time of change) and
// gpkg_geometry_columns row to the SRS, and every geometry's SRS id with it;
// the time of change of its chunk table's row too, where there is one.
std::expected<void, std::string> finish_contents(sqlite3* db, const std::string& table, std::int64_t srs_id);

// Refuses, with the reason, a table that is not a feature table of tiles as
// we write it (registered in gpkg_contents, with our columns).
std::expected<void, std::string> check_tile_table(sqlite3* db, const std::string& table);
// The SRS id of that table's geometry column, which must be "geom".
std::expected<std::int64_t, std::string> tile_table_srs(sqlite3* db, const std::string& table);
// Whether the chunk table of `table` exists; refuses, with the reason, one
// that lacks our columns.
std::expected<bool, std::string> check_chunk_table(sqlite3* db, const std::string& table);

// A row of the feature table: its fid and the file's size and modification
// time as written.
struct IndexedFile {
  std::int64_t fid;
  std::uint64_t size;
  std::string modified;
  bool is_stamped(const FileStamp& stamp) const { return size == stamp.size && modified == modified_text(stamp); }
};
// The rows of the feature table by location.
std::expected<std::unordered_map<std::string, IndexedFile>, std::string> indexed_files(sqlite3* db,
                                                                                      const std::string& table);

// Writes tile rows, each in the SRS known when it is written: the first
// coordinate system met (finish_contents aligns the rows at the end).
class TileRows {
 public:
  TileRows(sqlite3* db, const std::string& table);
  // Fails with SQLite's text where a statement could not be prepared.
  std::expected<void, std::string> prepared() const;
  // Writes the tile as a new row, or over row `fid`; returns the row's fid.
  std::expected<std::int64_t, std::string> write(const TileHeader& tile, std::optional<std::int64_t> fid);
  std::expected<void, std::string> remove(std::int64_t fid);
  // The SRS the rows are written in until a tile's coordinate system sets it.
  void use_srs(std::int64_t srs_id) { srs_id_ = srs_id; }

 private:
  sqlite3* db_;
  sqlite::Statement insert_, update_, remove_;
  std::int64_t srs_id_ = kUndefinedSrs;
};

// Writes the chunk rows of tiles in the chunk table of `table`: all of a tile's, or none.
class ChunkRows {
 public:
  ChunkRows(sqlite3* db, const std::string& table);
  std::expected<void, std::string> prepared() const;
  // The rows of the tile's chunks, numbered from 0, with the stamp of its file.
  std::expected<void, std::string> write(std::int64_t tile_fid, const std::vector<ChunkBounds>& chunks,
                                         const FileStamp& stamp);
  // Deletes the tile's rows.
  std::expected<void, std::string> remove(std::int64_t tile_fid);

 private:
  sqlite::Statement insert_, remove_;
};

// A GeoPackage geometry: little-endian header with the x/y envelope, then the
// rectangle as a WKB polygon.
std::vector<std::uint8_t> rectangle_blob(const geometry::Rect& rect, std::int64_t srs_id);

}  // namespace karvik_core::index::geopackage
