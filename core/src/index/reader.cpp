#include "index/reader.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "index/geopackage.hpp"
#include "index/sqlite.hpp"
#include "las/format/number_text.hpp"
#include "log/log.hpp"
#include "log_targets.hpp"
#include "text/debug_quote.hpp"
#include "text/utf8.hpp"

namespace karvik_core::index {
namespace {

using geometry::Rect;
using sqlite::column_blob;
using sqlite::column_text;
using sqlite::quote_identifier;
using sqlite::Statement;

// Never SQLITE_OPEN_CREATE: a mistyped path must fail, not leave an empty database behind.
// Never SQLITE_OPEN_URI: the path names a file (see sqlite::file_name).
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;

double read_double(const std::uint8_t* at, bool little_endian) {
  std::uint64_t bits;
  std::memcpy(&bits, at, sizeof bits);
  if (little_endian != (std::endian::native == std::endian::little)) bits = __builtin_bswap64(bits);
  return std::bit_cast<double>(bits);
}

std::uint32_t read_uint32(const std::uint8_t* at, bool little_endian) {
  std::uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return little_endian == (std::endian::native == std::endian::little) ? value : __builtin_bswap32(value);
}

// The x/y bounds of a WKB geometry: Point, LineString, Polygon, their Multi
// kinds and GeometryCollection, in 2D or with Z and/or M (ISO type codes, or
// the extended ones' high bits, with an SRID skipped), each part in either
// byte order. Nothing is allocated: every count is checked against the bytes
// left before it is looped over, and nesting is limited. An empty geometry
// (also a point of NaN coordinates, as GeoPackage writes one) has NaN bounds.
class WkbBounds {
 public:
  explicit WkbBounds(std::span<const std::uint8_t> wkb) : wkb_(wkb) {}

  std::expected<Rect, std::string> read() {
    if (auto ok = geometry(0, 0); !ok) return std::unexpected(std::move(ok.error()));
    if (bounds_.min_x > bounds_.max_x) {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      return Rect{nan, nan, nan, nan};
    }
    return bounds_;
  }

 private:
  static constexpr int kMaxDepth = 32;
  // The least a geometry takes: byte order, type and an empty count.
  static constexpr std::size_t kLeastGeometry = 9;
  enum Kind : std::uint32_t {
    kPoint = 1,
    kLineString,
    kPolygon,
    kMultiPoint,
    kMultiLineString,
    kMultiPolygon,
    kCollection,
  };

  std::size_t left() const { return wkb_.size() - at_; }

  std::expected<const std::uint8_t*, std::string> take(std::size_t bytes) {
    if (bytes > left()) {
      return std::unexpected("the WKB ends at byte " + std::to_string(wkb_.size()) + ", within its geometry");
    }
    const std::uint8_t* start = wkb_.data() + at_;
    at_ += bytes;
    return start;
  }

  std::expected<std::uint32_t, std::string> uint32(bool little_endian) {
    auto bytes = take(4);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return read_uint32(*bytes, little_endian);
  }

  // A count of items of at least `item_bytes` each, which the bytes left must hold.
  std::expected<std::uint32_t, std::string> count(bool little_endian, std::size_t item_bytes) {
    auto n = uint32(little_endian);
    if (n && *n > left() / item_bytes) {
      return std::unexpected("the WKB counts " + std::to_string(*n) + " parts in its last " +
                             std::to_string(left()) + " bytes");
    }
    return n;
  }

  std::expected<void, std::string> points(std::uint32_t n, std::size_t dimensions, bool little_endian,
                                          bool nan_is_empty) {
    for (std::uint32_t i = 0; i < n; ++i) {
      auto point = take(dimensions * 8);
      if (!point) return std::unexpected(std::move(point.error()));
      const double x = read_double(*point, little_endian), y = read_double(*point + 8, little_endian);
      if (nan_is_empty && std::isnan(x) && std::isnan(y)) continue;
      if (std::isnan(x) || std::isnan(y)) return std::unexpected("a WKB coordinate is not a number");
      bounds_.min_x = std::min(bounds_.min_x, x), bounds_.max_x = std::max(bounds_.max_x, x);
      bounds_.min_y = std::min(bounds_.min_y, y), bounds_.max_y = std::max(bounds_.max_y, y);
    }
    return {};
  }

  // Reads a geometry of kind `required` (any with 0), nested `depth` deep.
  std::expected<void, std::string> geometry(int depth, std::uint32_t required) {
    if (depth > kMaxDepth) return std::unexpected("the WKB nests more than " + std::to_string(kMaxDepth) + " deep");
    auto order = take(1);
    if (!order) return std::unexpected(std::move(order.error()));
    if (**order > 1) return std::unexpected("unknown WKB byte order " + std::to_string(**order));
    const bool little = **order == 1;
    auto code = uint32(little);
    if (!code) return std::unexpected(std::move(code.error()));
    const bool z_flag = *code & 0x80000000u, m_flag = *code & 0x40000000u, srid = *code & 0x20000000u;
    const std::uint32_t kind = (*code & 0x1FFFFFFFu) % 1000, iso = (*code & 0x1FFFFFFFu) / 1000;
    if (kind < kPoint || kind > kCollection || iso > 3 || (iso != 0 && (z_flag || m_flag))) {
      return std::unexpected("unknown WKB geometry type " + std::to_string(*code));
    }
    if (required != 0 && kind != required) {
      return std::unexpected("a WKB geometry of type " + std::to_string(kind) + " where type " +
                             std::to_string(required) + " belongs");
    }
    if (srid) {
      if (auto skipped = take(4); !skipped) return std::unexpected(std::move(skipped.error()));
    }
    const std::size_t dimensions = 2 + (z_flag || iso == 1 || iso == 3) + (m_flag || iso == 2 || iso == 3);
    const std::size_t point_bytes = dimensions * 8;
    switch (kind) {
      case kPoint: return points(1, dimensions, little, true);
      case kLineString: {
        auto n = count(little, point_bytes);
        if (!n) return std::unexpected(std::move(n.error()));
        return points(*n, dimensions, little, false);
      }
      case kPolygon: {
        auto rings = count(little, 4);
        if (!rings) return std::unexpected(std::move(rings.error()));
        for (std::uint32_t i = 0; i < *rings; ++i) {
          auto n = count(little, point_bytes);
          if (!n) return std::unexpected(std::move(n.error()));
          if (auto ok = points(*n, dimensions, little, false); !ok) return ok;
        }
        return {};
      }
      default: {
        auto parts = count(little, kLeastGeometry);
        if (!parts) return std::unexpected(std::move(parts.error()));
        const std::uint32_t part_kind = kind == kCollection ? 0 : kind - 3;  // MultiPoint holds points, ...
        for (std::uint32_t i = 0; i < *parts; ++i) {
          if (auto ok = geometry(depth + 1, part_kind); !ok) return ok;
        }
        return {};
      }
    }
  }

  std::span<const std::uint8_t> wkb_;
  std::size_t at_ = 0;
  Rect bounds_{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
               -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
};

// A GeoPackage geometry blob's header, checked: its envelope or, where it
// has none, the WKB after it.
struct BlobHeader {
  std::optional<Rect> envelope;
  std::span<const std::uint8_t> wkb;
};

std::expected<BlobHeader, TileIndexError> read_blob_header(std::span<const std::uint8_t> blob) {
  constexpr std::size_t kMinHeader = 8;
  if (blob.size() < kMinHeader) return std::unexpected(TileIndexError::invalid_geometry("Geometry blob too short"));
  if (blob[0] != 0x47 || blob[1] != 0x50) {
    return std::unexpected(TileIndexError::invalid_geometry("Invalid GeoPackage geometry magic bytes"));
  }
  const std::uint8_t flags = blob[3];
  const int indicator = (flags >> 1) & 7;
  if (indicator > 4) {
    return std::unexpected(TileIndexError::invalid_geometry("Unknown envelope type: " + std::to_string(indicator)));
  }
  if (indicator == 0) {
    // An extended geometry (flag bit 5) holds no standard WKB.
    if (flags & 0x20) {
      return std::unexpected(TileIndexError::invalid_geometry("Geometry has no envelope and is not WKB"));
    }
    return BlobHeader{std::nullopt, blob.subspan(kMinHeader)};
  }
  // The x and y ranges lead every envelope; z and m ranges are not read.
  if (blob.size() < kMinHeader + 32) {
    return std::unexpected(TileIndexError::invalid_geometry("Geometry blob too short for envelope"));
  }
  const bool little_endian = (flags & 1) != 0;
  const double min_x = read_double(&blob[8], little_endian);
  const double max_x = read_double(&blob[16], little_endian);
  const double min_y = read_double(&blob[24], little_endian);
  const double max_y = read_double(&blob[32], little_endian);
  return BlobHeader{Rect::from_pairs(min_x, max_x, min_y, max_y), {}};
}

// The header's envelope, else the bounds of the WKB.
std::expected<Rect, TileIndexError> bounds_of(const BlobHeader& header) {
  if (header.envelope) return *header.envelope;
  auto bounds = WkbBounds(header.wkb).read();
  if (!bounds) {
    return std::unexpected(TileIndexError::invalid_geometry("Geometry has no envelope and " + bounds.error()));
  }
  return *bounds;
}

const char* storage_class(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real number";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "a blob";
    default: return "NULL";
  }
}

// The checks of one tile's chunk rows, taken in chunk order.
class ChunkRowCheck {
 public:
  explicit ChunkRowCheck(sqlite3_stmt* row) : row_(row) {}

  // A whole number of at least `least` in the column, or why not.
  std::expected<std::int64_t, std::string> count(int column, std::int64_t least) const {
    const int type = sqlite3_column_type(row_, column);
    if (type != SQLITE_INTEGER) return std::unexpected(name(column) + " is " + storage_class(type) + ", not an integer");
    const std::int64_t value = sqlite3_column_int64(row_, column);
    if (value < least) {
      return std::unexpected(name(column) + " is " + std::to_string(value) + ", less than " + std::to_string(least));
    }
    return value;
  }

  // The range of the columns `column` (minimum) and `column + 1` (maximum), or why it is none.
  std::expected<std::pair<double, double>, std::string> range(int column) const {
    double bounds[2];
    for (int i = 0; i < 2; ++i) {
      const int type = sqlite3_column_type(row_, column + i);
      if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) {
        return std::unexpected(name(column + i) + " is " + storage_class(type) + ", not a number");
      }
      bounds[i] = sqlite3_column_double(row_, column + i);
      if (!std::isfinite(bounds[i])) {
        return std::unexpected(name(column + i) + " is " + las::number_text(bounds[i]) + ", not a finite number");
      }
    }
    if (bounds[0] > bounds[1]) {
      return std::unexpected(name(column) + " " + las::number_text(bounds[0]) + " is greater than " +
                             name(column + 1) + " " + las::number_text(bounds[1]));
    }
    return std::pair(bounds[0], bounds[1]);
  }

 private:
  std::string name(int column) const { return sqlite3_column_name(row_, column); }
  sqlite3_stmt* row_;
};

// The tiles of the rows `select` gives: location, geometry and, `with_rowid`, the rowid.
std::expected<std::vector<TileInfo>, TileIndexError> read_rows(Statement& select, bool with_rowid) {
  std::vector<TileInfo> tiles;
  for (;;) {
    auto row = select.step();
    if (!row) return std::unexpected(TileIndexError::tile_query(row.error()));
    if (!*row) break;
    auto location = column_text(select.get(), 0);
    if (!location) return std::unexpected(TileIndexError::tile_query(location.error()));
    auto blob = column_blob(select.get(), 1);
    if (!blob) return std::unexpected(TileIndexError::tile_query(blob.error()));
    auto header = read_blob_header(*blob);
    if (!header) return std::unexpected(TileIndexError::tile_query(header.error().to_string()));
    std::optional<std::int64_t> fid;
    if (with_rowid && sqlite3_column_type(select.get(), 2) == SQLITE_INTEGER) {
      fid = sqlite3_column_int64(select.get(), 2);
    }
    // A geometry whose WKB cannot be read costs its row only.
    auto bounds = bounds_of(*header);
    if (!bounds) {
      KARVIK_LOG(logging::Level::Warn, log_targets::kIndexReader,
                 "Skipped the tile " + debug_quote(*location) +
                     (fid ? " (row " + std::to_string(*fid) + " of the index)" : std::string()) + ": " +
                     bounds.error().to_string());
      continue;
    }
    tiles.push_back(TileInfo{std::move(*location), *bounds, fid});
  }
  return tiles;
}

std::string rtree_name(const std::string& table, const std::string& geometry_column) {
  return "rtree_" + table + "_" + geometry_column;
}

// Whether the R-tree triggers of a GeoPackage give the geometry an entry: it
// is neither NULL nor flagged empty in its header. Any other value counts as
// a geometry, so that an R-tree without its row is not taken for complete.
bool has_rtree_entry(sqlite3_stmt* row, int column) {
  const int type = sqlite3_column_type(row, column);
  if (type != SQLITE_BLOB) return type != SQLITE_NULL;
  const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(row, column));
  const bool empty = sqlite3_column_bytes(row, column) >= 8 && blob[0] == 'G' && blob[1] == 'P' && (blob[3] & 0x10);
  return !empty;
}

// The rowid of the first row of `select` (rowid, geometry) whose geometry has
// an R-tree entry; none when no row's has; an error when a row cannot be read.
std::expected<std::optional<std::int64_t>, std::string> first_with_rtree_entry(Statement& select) {
  for (;;) {
    auto row = select.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    if (has_rtree_entry(select.get(), 1)) return sqlite3_column_int64(select.get(), 0);
  }
}

// The footprint as the R-tree query takes it, widened by a hair (1e-9 of
// its coordinates' magnitude): the exact tests round (a cylinder squares
// distances), and a tile they accept on the footprint's very edge must be
// a candidate. What else the margin lets in, the exact test drops. The R-tree
// itself holds single-precision bounds rounded outward, so it never misses.
Rect rtree_query(const Rect& footprint) {
  constexpr double kMargin = 1e-9;
  const double x = (std::abs(footprint.min_x) + std::abs(footprint.max_x)) * kMargin;
  const double y = (std::abs(footprint.min_y) + std::abs(footprint.max_y)) * kMargin;
  return Rect{footprint.min_x - x, footprint.min_y - y, footprint.max_x + x, footprint.max_y + y};
}

bool has_nan(const Rect& r) {
  return std::isnan(r.min_x) || std::isnan(r.min_y) || std::isnan(r.max_x) || std::isnan(r.max_y);
}

}  // namespace

ChunkTable::ChunkTable(std::string name, std::unique_ptr<sqlite::Statement> select)
    : name_(std::move(name)), select_(std::move(select)) {}
ChunkTable::ChunkTable(ChunkTable&&) noexcept = default;
ChunkTable::~ChunkTable() = default;

std::expected<ChunkTable, std::string> ChunkTable::open(sqlite3* db, const std::string& table) {
  const std::string name = geopackage::chunk_table(table);
  auto select = std::make_unique<Statement>(
      db, "SELECT fid, chunk, first_point, point_count, min_x, max_x, min_y, max_y, min_z, max_z, file_size,"
          " file_modified_ns FROM " + quote_identifier(name) + " WHERE tile_fid = ?1 ORDER BY chunk, fid");
  if (!select->prepared()) return std::unexpected(select->errmsg());
  return ChunkTable(name, std::move(select));
}

std::optional<std::expected<TileChunks, std::string>> ChunkTable::read(std::int64_t tile_fid) {
  sqlite3_stmt* row = select_->get();
  sqlite3_reset(row);
  sqlite3_bind_int64(row, 1, tile_fid);
  TileChunks entry;
  const auto check = [&]() -> std::expected<void, std::string> {
    const ChunkRowCheck value(row);
    std::int64_t fid = 0;
    const auto where = [&](const std::string& why) { return "row " + std::to_string(fid) + ": " + why; };
    for (;;) {
      auto more = select_->step();
      if (!more) return std::unexpected("the table cannot be read: " + more.error());
      if (!*more) return {};
      fid = sqlite3_column_int64(row, 0);
      const std::uint64_t expected_chunk = entry.chunks.size();
      std::uint64_t points_before = 0;
      if (!entry.chunks.empty()) points_before = entry.chunks.back().first_point + entry.chunks.back().point_count;
      auto chunk = value.count(1, 0);
      if (!chunk) return std::unexpected(where(chunk.error()));
      if (static_cast<std::uint64_t>(*chunk) < expected_chunk) {
        return std::unexpected(where("chunk " + std::to_string(*chunk) + " appears more than once"));
      }
      if (static_cast<std::uint64_t>(*chunk) > expected_chunk) {
        return std::unexpected(where("chunk " + std::to_string(expected_chunk) + " is missing"));
      }
      auto first_point = value.count(2, 0);
      if (!first_point) return std::unexpected(where(first_point.error()));
      if (static_cast<std::uint64_t>(*first_point) != points_before) {
        return std::unexpected(where("first_point is " + std::to_string(*first_point) + ", the chunks before hold " +
                                     std::to_string(points_before) + " points"));
      }
      auto point_count = value.count(3, 1);
      if (!point_count) return std::unexpected(where(point_count.error()));
      ChunkBounds bounds{.first_point = points_before, .point_count = static_cast<std::uint64_t>(*point_count)};
      double* const edges[3][2] = {{&bounds.min_x, &bounds.max_x}, {&bounds.min_y, &bounds.max_y},
                                   {&bounds.min_z, &bounds.max_z}};
      for (int axis = 0; axis < 3; ++axis) {
        auto range = value.range(4 + 2 * axis);
        if (!range) return std::unexpected(where(range.error()));
        *edges[axis][0] = range->first;
        *edges[axis][1] = range->second;
      }
      auto size = value.count(10, 0);
      if (!size) return std::unexpected(where(size.error()));
      auto modified = value.count(11, std::numeric_limits<std::int64_t>::min());
      if (!modified) return std::unexpected(where(modified.error()));
      const FileStamp stamp{static_cast<std::uint64_t>(*size), *modified};
      if (entry.chunks.empty()) {
        entry.stamp = stamp;
      } else if (stamp != entry.stamp) {
        return std::unexpected(where("its file_size and file_modified_ns (" + std::to_string(stamp.size) + ", " +
                                     std::to_string(stamp.modified_ns) + ") differ from those of chunk 0 (" +
                                     std::to_string(entry.stamp.size) + ", " +
                                     std::to_string(entry.stamp.modified_ns) + ")"));
      }
      entry.chunks.push_back(bounds);
    }
  }();
  sqlite3_reset(row);
  if (!check) return std::unexpected("malformed chunk bounds in '" + name_ + "' (" + check.error() + ")");
  if (entry.chunks.empty()) return std::nullopt;
  return entry;
}

void TileIndexReader::Close::operator()(sqlite3* db) const { sqlite3_close(db); }

std::expected<TileIndexReader, TileIndexError> TileIndexReader::open(std::string_view path) {
  auto name = sqlite::file_name(path);
  if (!name) return std::unexpected(TileIndexError::geo_package_open(std::move(name.error())));
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name->c_str(), &db, kOpenFlags, nullptr);
  if (db == nullptr) return std::unexpected(TileIndexError::geo_package_open(to_utf8_lossy(path)));
  TileIndexReader reader(db);
  if (rc != SQLITE_OK) {
    std::string text = sqlite3_errmsg(db);
    if ((rc & 0xff) == SQLITE_CANTOPEN) text += ": " + to_utf8_lossy(path);
    return std::unexpected(TileIndexError::geo_package_open(std::move(text)));
  }
  sqlite3_extended_result_codes(db, 1);
  if (sqlite3_busy_timeout(db, sqlite::kBusyTimeoutMs) != SQLITE_OK) {
    return std::unexpected(TileIndexError::geo_package_open(sqlite3_errmsg(db)));
  }
  return reader;
}

std::expected<std::vector<std::string>, TileIndexError> TileIndexReader::list_tables() const {
  Statement stmt(db_.get(), "SELECT table_name FROM gpkg_contents WHERE data_type = 'features'");
  if (!stmt.prepared()) return std::unexpected(TileIndexError::tile_query(stmt.errmsg()));
  std::vector<std::string> names;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(TileIndexError::tile_query(row.error()));
    if (!*row) break;
    auto name = column_text(stmt.get(), 0);
    if (!name) return std::unexpected(TileIndexError::tile_query(name.error()));
    names.push_back(std::move(*name));
  }
  return names;
}

std::expected<std::string, TileIndexError> TileIndexReader::find_geometry_column(const std::string& table_name) const {
  Statement stmt(db_.get(), "SELECT column_name FROM gpkg_geometry_columns WHERE table_name = ?1");
  if (!stmt.prepared()) return std::unexpected(TileIndexError::tile_query(stmt.errmsg()));
  auto column = [&]() -> std::expected<std::string, std::string> {
    if (auto ok = stmt.check_parameters(1); !ok) return std::unexpected(ok.error());
    if (sqlite3_bind_text(stmt.get(), 1, table_name.data(), static_cast<int>(table_name.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK) {
      return std::unexpected(stmt.errmsg());
    }
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected("Query returned no rows");
    return column_text(stmt.get(), 0);
  }();
  if (!column) {
    return std::unexpected(
        TileIndexError::tile_query("No geometry column found for table '" + table_name + "': " + column.error()));
  }
  return std::move(*column);
}

std::expected<std::string, TileIndexError> TileIndexReader::resolve_table(
    const std::optional<std::string>& table) const {
  if (table) return *table;
  auto tables = list_tables();
  if (!tables) return std::unexpected(std::move(tables.error()));
  if (tables->empty()) return std::unexpected(TileIndexError::tile_query("No feature tables found"));
  return std::move(tables->front());
}

std::expected<std::vector<TileInfo>, TileIndexError> TileIndexReader::read_tiles(
    const std::optional<std::string>& table_name, const geometry::Geometry& geometry) const {
  auto table = resolve_table(table_name);
  if (!table) return std::unexpected(std::move(table.error()));
  auto geometry_column = find_geometry_column(*table);
  if (!geometry_column) return std::unexpected(std::move(geometry_column.error()));

  // Through the R-tree, where it serves: the candidates' rows in row order.
  // A footprint with NaN (a NaN geometry) is left to the scan, as before.
  std::optional<Statement> candidates;
  const Rect query = rtree_query(geometry::footprint_bounds(geometry));
  if (!has_nan(query)) {
    if (auto rtree = complete_rtree(*table, *geometry_column)) {
      candidates.emplace(db_.get(), "SELECT location, " + quote_identifier(*geometry_column) + ", rowid FROM " +
                                        quote_identifier(*table) + " WHERE rowid IN (SELECT id FROM " +
                                        quote_identifier(*rtree) +
                                        " WHERE minx <= ?2 AND maxx >= ?1 AND miny <= ?4 AND maxy >= ?3)"
                                        " ORDER BY rowid");
      if (!candidates->prepared()) candidates.reset();  // an R-tree of other columns, say: the scan decides
    }
  }
  std::expected<std::vector<TileInfo>, TileIndexError> tiles;
  if (candidates) {
    int parameter = 1;
    for (double bound : {query.min_x, query.max_x, query.min_y, query.max_y}) candidates->bind(parameter++, bound);
    tiles = read_rows(*candidates, true);
  } else {
    tiles = read_all_tiles(*table, *geometry_column);
  }
  if (!tiles) return tiles;
  std::erase_if(*tiles, [&](const TileInfo& tile) { return !geometry::intersects_rect(geometry, tile.bounds); });
  if (tiles->empty()) return std::unexpected(TileIndexError::no_tiles_found());
  read_chunks(*table, *tiles);
  return tiles;
}

std::expected<std::optional<std::string>, TileIndexError> TileIndexReader::spatial_index(
    const std::optional<std::string>& table_name) const {
  auto table = resolve_table(table_name);
  if (!table) return std::unexpected(std::move(table.error()));
  auto geometry_column = find_geometry_column(*table);
  if (!geometry_column) return std::unexpected(std::move(geometry_column.error()));
  return complete_rtree(*table, *geometry_column);
}

// Whether the R-tree can stand for a scan of the table. The triggers of a
// GeoPackage's R-tree extension (ours and GDAL's) keep one entry per row whose
// geometry is neither NULL nor empty, its id the row's fid, and no other
// entry; a tool that writes the table with the triggers dropped leaves it
// stale. Counting would not be cheap: SQLite counts a table's rows by reading
// every page of it (70 ms and more for a million tiles, where opening the
// index and answering a query through the R-tree takes 0.35 ms), and its rows
// with a geometry only by reading every row. So the check is at the ends, a
// few rows read: the first and the last row (in fid order) whose geometry has
// an entry must have the R-tree's smallest and largest ids, where an empty
// R-tree needs a table without such a row. That catches rows appended with
// the triggers dropped (a new row's fid is above all others unless given by
// hand) and rows removed from either end. Rows removed elsewhere leave ids
// that find no row, which costs nothing. What no check short of a pass over
// the table sees, and a count would not see either: a row inserted with a fid
// chosen inside the range, or a geometry changed in place, without the
// triggers.
std::optional<std::string> TileIndexReader::complete_rtree(const std::string& table_name,
                                                           const std::string& geometry_column) const {
  Statement registered(db_.get(), "SELECT 1 FROM gpkg_extensions WHERE lower(table_name) = lower(?1) AND"
                                  " lower(column_name) = lower(?2) AND extension_name = 'gpkg_rtree_index'");
  if (!registered.prepared()) return std::nullopt;  // no gpkg_extensions: no extension
  registered.bind(1, table_name);
  registered.bind(2, geometry_column);
  if (auto found = registered.step(); !found || !*found) return std::nullopt;

  // The R-tree's smallest and largest ids, from its table of ids (one of the
  // shadow tables of SQLite's R*Tree module), each one b-tree descent.
  std::string rtree = rtree_name(table_name, geometry_column);
  const std::string ids = quote_identifier(rtree + "_rowid");
  Statement ends(db_.get(), "SELECT (SELECT min(rowid) FROM " + ids + "), (SELECT max(rowid) FROM " + ids + ")");
  if (!ends.prepared()) return std::nullopt;
  if (auto row = ends.step(); !row || !*row) return std::nullopt;
  const auto id = [&](int column) {
    return sqlite3_column_type(ends.get(), column) == SQLITE_INTEGER
               ? std::optional(sqlite3_column_int64(ends.get(), column))
               : std::nullopt;
  };
  const std::optional<std::int64_t> smallest = id(0), largest = id(1);

  const std::string rows = "SELECT rowid, " + quote_identifier(geometry_column) + " FROM " +
                           quote_identifier(table_name) + " ORDER BY rowid";
  Statement forward(db_.get(), rows), backward(db_.get(), rows + " DESC");
  if (!forward.prepared() || !backward.prepared()) return std::nullopt;  // a table WITHOUT ROWID, say
  const auto first = first_with_rtree_entry(forward);
  if (!first || *first != smallest) return std::nullopt;
  const auto last = first_with_rtree_entry(backward);
  if (!last || *last != largest) return std::nullopt;
  return rtree;
}

std::expected<std::vector<TileInfo>, TileIndexError> TileIndexReader::read_all_tiles(
    const std::string& table_name, const std::string& geometry_column) const {
  const std::string columns = "SELECT location, " + quote_identifier(geometry_column);
  const std::string from = " FROM " + quote_identifier(table_name);
  // The rowid where the table has one (not one WITHOUT ROWID).
  std::optional<Statement> with_rowid(std::in_place, db_.get(), columns + ", rowid" + from);
  if (!with_rowid->prepared()) with_rowid.reset();
  std::optional<Statement> without_rowid;
  if (!with_rowid) without_rowid.emplace(db_.get(), columns + from);
  Statement& stmt = with_rowid ? *with_rowid : *without_rowid;
  if (!stmt.prepared()) return std::unexpected(TileIndexError::tile_query("Failed to prepare query: " + stmt.errmsg()));
  if (auto ok = stmt.check_parameters(0); !ok) return std::unexpected(TileIndexError::tile_query(ok.error()));
  return read_rows(stmt, with_rowid.has_value());
}

void TileIndexReader::read_chunks(const std::string& table_name, std::vector<TileInfo>& tiles) const {
  Statement registered(db_.get(), "SELECT 1 FROM gpkg_contents WHERE table_name = ?1 AND data_type = 'attributes'");
  if (!registered.prepared()) return;  // no gpkg_contents: an index without chunk table
  registered.bind(1, geopackage::chunk_table(table_name));
  if (auto found = registered.step(); !found || !*found) return;
  auto chunks = ChunkTable::open(db_.get(), table_name);
  for (TileInfo& tile : tiles) {
    if (!chunks) {
      tile.chunks = std::unexpected("the chunk table '" + geopackage::chunk_table(table_name) +
                                    "' cannot be read: " + chunks.error());
    } else if (tile.fid) {
      tile.chunks = chunks->read(*tile.fid);
    }
  }
}

std::expected<Rect, TileIndexError> TileIndexReader::extract_bounds_from_blob(std::span<const std::uint8_t> blob) {
  auto header = read_blob_header(blob);
  if (!header) return std::unexpected(std::move(header.error()));
  return bounds_of(*header);
}

}  // namespace karvik_core::index
