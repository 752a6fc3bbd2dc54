/*
 * Builds and maintains a GeoPackage of tile footprints in SQLite: create lays down the core
 * tables, the feature table, its R-tree and the triggers that keep the R-tree in step, and
 * create_chunk_table adds the attribute table of chunk bounds. The triggers call the ST_
 * functions, so every connection that writes the feature table must come from open, or have
 * register_functions run on it. TileRows and ChunkRows write rows through statements prepared
 * once, and srs_for adds spatial reference rows as coordinate systems appear. finish_contents is
 * the closing step: it gives every geometry the final SRS id, then sets the extent and SRS of the
 * table's metadata rows. The check_ functions, tile_table_srs and indexed_files read an existing
 * file back before it is updated.
 */
#include "index/geopackage.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>

#include "index/reader.hpp"
#include "index/sqlite.hpp"

namespace karvik_core::index::geopackage {
namespace {

using geometry::Rect;
using sqlite::exec;
using sqlite::quote_identifier;
using sqlite::Statement;

constexpr std::int64_t kApplicationId = 0x47504B47;  // "GPKG"
constexpr std::int64_t kUserVersion = 10400;         // GeoPackage 1.4
// create writes this as the first id for systems without an EPSG code, and srs_for counts new ids
// upward from it, so these rows stay apart from EPSG codes used as ids.
constexpr std::int64_t kCustomSrs = 100000;          // first id for a system without EPSG code
constexpr char kGeometryColumn[] = "geom";

constexpr char kWgs84Wkt[] =
    "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563,AUTHORITY[\"EPSG\",\"7030\"]],"
    "AUTHORITY[\"EPSG\",\"6326\"]],PRIMEM[\"Greenwich\",0,AUTHORITY[\"EPSG\",\"8901\"]],UNIT[\"degree\","
    "0.0174532925199433,AUTHORITY[\"EPSG\",\"9122\"]],AXIS[\"Latitude\",NORTH],AXIS[\"Longitude\",EAST],"
    "AUTHORITY[\"EPSG\",\"4326\"]]";

// The two rows inserted at the end, ids -1 and 0, are the undefined systems; crs_of_srs maps both
// back to no coordinate system.
constexpr char kCoreTables[] =
    "CREATE TABLE gpkg_spatial_ref_sys (srs_name TEXT NOT NULL, srs_id INTEGER NOT NULL PRIMARY KEY,"
    " organization TEXT NOT NULL, organization_coordsys_id INTEGER NOT NULL, definition TEXT NOT NULL,"
    " description TEXT);"
    "CREATE TABLE gpkg_contents (table_name TEXT NOT NULL PRIMARY KEY, data_type TEXT NOT NULL,"
    " identifier TEXT UNIQUE, description TEXT DEFAULT '',"
    " last_change DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),"
    " min_x DOUBLE, min_y DOUBLE, max_x DOUBLE, max_y DOUBLE, srs_id INTEGER,"
    " CONSTRAINT fk_gc_r_srs_id FOREIGN KEY (srs_id) REFERENCES gpkg_spatial_ref_sys(srs_id));"
    "CREATE TABLE gpkg_geometry_columns (table_name TEXT NOT NULL, column_name TEXT NOT NULL,"
    " geometry_type_name TEXT NOT NULL, srs_id INTEGER NOT NULL, z TINYINT NOT NULL, m TINYINT NOT NULL,"
    " CONSTRAINT pk_geom_cols PRIMARY KEY (table_name, column_name),"
    " CONSTRAINT uk_gc_table_name UNIQUE (table_name),"
    " CONSTRAINT fk_gc_tn FOREIGN KEY (table_name) REFERENCES gpkg_contents(table_name),"
    " CONSTRAINT fk_gc_srs FOREIGN KEY (srs_id) REFERENCES gpkg_spatial_ref_sys (srs_id));"
    "CREATE TABLE gpkg_extensions (table_name TEXT, column_name TEXT, extension_name TEXT NOT NULL,"
    " definition TEXT NOT NULL, scope TEXT NOT NULL,"
    " CONSTRAINT ge_tce UNIQUE (table_name, column_name, extension_name));"
    "INSERT INTO gpkg_spatial_ref_sys VALUES ('Undefined Cartesian SRS', -1, 'NONE', -1, 'undefined',"
    " 'undefined Cartesian coordinate reference system');"
    "INSERT INTO gpkg_spatial_ref_sys VALUES ('Undefined geographic SRS', 0, 'NONE', 0, 'undefined',"
    " 'undefined geographic coordinate reference system');";

// The R-tree triggers of GeoPackage 1.4 (insert, update2, update4 to update7, delete).
std::string rtree_triggers(const std::string& table) {
  // The R-tree table's name here must match the one create makes, "rtree_<table>_geom"; both are
  // built from the raw table name before quoting.
  const std::string t = quote_identifier(table), c = quote_identifier(kGeometryColumn);
  const std::string r = quote_identifier("rtree_" + table + "_" + kGeometryColumn);
  const auto name = [&](const char* suffix) {
    return quote_identifier("rtree_" + table + "_" + kGeometryColumn + "_" + suffix);
  };
  // One R-tree row per feature: its fid and the x/y bounds read from the geometry's header by the
  // registered functions.
  const std::string values = "(NEW.\"fid\", ST_MinX(NEW." + c + "), ST_MaxX(NEW." + c + "), ST_MinY(NEW." + c +
                             "), ST_MaxY(NEW." + c + "))";
  // If ST_IsEmpty returns NULL (a blob without the GP magic), both the present and the absent test
  // are NULL, so no trigger fires for that row and the R-tree is left unchanged.
  const std::string new_present = "(NEW." + c + " NOTNULL AND NOT ST_IsEmpty(NEW." + c + "))";
  const std::string new_absent = "(NEW." + c + " ISNULL OR ST_IsEmpty(NEW." + c + "))";
  const std::string old_present = "(OLD." + c + " NOTNULL AND NOT ST_IsEmpty(OLD." + c + "))";
  const std::string old_absent = "(OLD." + c + " ISNULL OR ST_IsEmpty(OLD." + c + "))";
  // Seven triggers: insert adds a present geometry; with an unchanged fid, update6 moves an entry,
  // update7 adds one and update2 drops one; with a changed fid, update4 and update5 drop the old
  // entry and, for a present geometry, add the new one; delete drops the entry of a non-NULL
  // geometry.
  return "CREATE TRIGGER " + name("insert") + " AFTER INSERT ON " + t + " WHEN " + new_present +
         " BEGIN INSERT OR REPLACE INTO " + r + " VALUES " + values + "; END;" +
         "CREATE TRIGGER " + name("update6") + " AFTER UPDATE OF " + c + " ON " + t +
         " WHEN OLD.\"fid\" = NEW.\"fid\" AND " + new_present + " AND " + old_present + " BEGIN UPDATE " + r +
         " SET minx = ST_MinX(NEW." + c + "), maxx = ST_MaxX(NEW." + c + "), miny = ST_MinY(NEW." + c +
         "), maxy = ST_MaxY(NEW." + c + ") WHERE id = NEW.\"fid\"; END;" +
         "CREATE TRIGGER " + name("update7") + " AFTER UPDATE OF " + c + " ON " + t +
         " WHEN OLD.\"fid\" = NEW.\"fid\" AND " + new_present + " AND " + old_absent + " BEGIN INSERT INTO " + r +
         " VALUES " + values + "; END;" +
         "CREATE TRIGGER " + name("update2") + " AFTER UPDATE OF " + c + " ON " + t +
         " WHEN OLD.\"fid\" = NEW.\"fid\" AND " + new_absent + " BEGIN DELETE FROM " + r +
         " WHERE id = OLD.\"fid\"; END;" +
         "CREATE TRIGGER " + name("update4") + " AFTER UPDATE ON " + t + " WHEN OLD.\"fid\" != NEW.\"fid\" AND " +
         new_absent + " BEGIN DELETE FROM " + r + " WHERE id IN (OLD.\"fid\", NEW.\"fid\"); END;" +
         "CREATE TRIGGER " + name("update5") + " AFTER UPDATE ON " + t + " WHEN OLD.\"fid\" != NEW.\"fid\" AND " +
         new_present + " BEGIN DELETE FROM " + r + " WHERE id = OLD.\"fid\"; INSERT OR REPLACE INTO " + r +
         " VALUES " + values + "; END;" +
         "CREATE TRIGGER " + name("delete") + " AFTER DELETE ON " + t + " WHEN OLD." + c +
         " NOT NULL BEGIN DELETE FROM " + r + " WHERE id = OLD.\"fid\"; END;";
}

// Bounds of a GeoPackage blob for the SQL functions; a value that is not a blob, or a blob the
// reader refuses, gives nullopt, which the callers turn into SQL NULL.
std::optional<Rect> envelope_of(sqlite3_value* value) {
  if (sqlite3_value_type(value) != SQLITE_BLOB) return std::nullopt;
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_value_blob(value));
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(value));
  auto rect = TileIndexReader::extract_bounds_from_blob({data, size});
  return rect ? std::optional<Rect>(*rect) : std::nullopt;
}

// One instantiation per edge of Rect, chosen by the member pointer, so the four ST_Min/Max
// functions share a single body.
template <double Rect::*Edge>
void envelope_edge(sqlite3_context* context, int, sqlite3_value** arguments) {
  if (const auto rect = envelope_of(arguments[0])) {
    sqlite3_result_double(context, (*rect).*Edge);
  } else {
    sqlite3_result_null(context);
  }
}

// ST_IsEmpty reads only the header flag and never parses the WKB; a value that is not a blob, is
// shorter than 8 bytes or lacks the magic gives NULL.
void is_empty(sqlite3_context* context, int, sqlite3_value** arguments) {
  sqlite3_value* value = arguments[0];
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_value_blob(value));
  if (sqlite3_value_type(value) != SQLITE_BLOB || sqlite3_value_bytes(value) < 8 || data[0] != 'G' ||
      data[1] != 'P') {
    sqlite3_result_null(context);
    return;
  }
  sqlite3_result_int(context, (data[3] & 0x10) != 0);  // the header's empty-geometry flag
}

void put(std::vector<std::uint8_t>& out, const void* bytes, std::size_t size) {
  const auto* begin = static_cast<const std::uint8_t*>(bytes);
  out.insert(out.end(), begin, begin + size);
}

// Writes the value's bytes lowest first on any host; for example, a uint32 of 3 becomes 03 00 00
// 00. On a big-endian host the bytes are bit_cast into an array and reversed first.
template <typename T>
void put_le(std::vector<std::uint8_t>& out, T value) {
  if constexpr (std::endian::native == std::endian::big) {
    auto bits = std::bit_cast<std::array<std::uint8_t, sizeof(T)>>(value);
    std::reverse(bits.begin(), bits.end());
    put(out, bits.data(), bits.size());
  } else {
    put(out, &value, sizeof value);
  }
}

// The header's SRS id: the four bytes after magic, version and flags, copied as they lie into an
// int32. A blob shorter than 8 bytes gives 0.
std::int32_t blob_srs(std::span<const std::uint8_t> blob) {
  std::int32_t srs = 0;
  if (blob.size() >= 8) std::memcpy(&srs, blob.data() + 4, 4);
  return srs;
}

// Rewrites the geometries whose header names another SRS.
std::expected<void, std::string> set_geometry_srs(sqlite3* db, const std::string& table, std::int64_t srs_id) {
  // Pairs of fid and bounds for the rows to rewrite. The select lives in its own block, so it is
  // finished before the first UPDATE runs and the table is not changed while being scanned.
  std::vector<std::pair<std::int64_t, Rect>> stale;
  {
    Statement select(db, "SELECT fid, geom FROM " + quote_identifier(table));
    if (!select.prepared()) return std::unexpected(select.errmsg());
    for (;;) {
      auto row = select.step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto blob = sqlite::column_blob(select.get(), 1);
      if (!blob) return std::unexpected(blob.error());
      // Rows already in the target SRS are left alone, so a second call with the same id rewrites
      // nothing.
      if (blob_srs(*blob) == srs_id) continue;
      // A geometry is rebuilt from its bounds alone, as rectangle_blob's polygon, so anything in
      // the blob beyond its bounds is not kept. An unreadable blob stops the whole pass with the
      // reader's error.
      auto rect = TileIndexReader::extract_bounds_from_blob(*blob);
      if (!rect) return std::unexpected(rect.error().to_string());
      stale.emplace_back(sqlite3_column_int64(select.get(), 0), *rect);
    }
  }
  Statement update(db, "UPDATE " + quote_identifier(table) + " SET geom = ?1 WHERE fid = ?2");
  if (!update.prepared()) return std::unexpected(update.errmsg());
  for (const auto& [fid, rect] : stale) {
    // Each UPDATE of geom also fires the update6 trigger, which writes the same bounds into the
    // R-tree again.
    update.bind(1, rectangle_blob(rect, srs_id));
    update.bind(2, fid);
    if (auto ok = update.run(); !ok) return ok;
  }
  return {};
}

// The names of the table's columns; none where there is no such table.
std::expected<std::vector<std::string>, std::string> columns_of(sqlite3* db, const std::string& table) {
  Statement info(db, "SELECT name FROM pragma_table_info(?1)");
  info.bind(1, table);
  std::vector<std::string> columns;
  for (;;) {
    auto row = info.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(info.get(), 0)));
  }
  return columns;
}

// Those of `names` that `columns` lacks, as a list ("" when none).
std::string missing_columns(const std::vector<std::string>& columns, std::span<const char* const> names) {
  // For example, columns {fid, geom} and names {fid, location, modified} give "location,
  // modified"; the order of `names` is kept.
  std::string missing;
  for (const char* name : names) {
    if (std::find(columns.begin(), columns.end(), name) == columns.end()) {
      missing += (missing.empty() ? "" : ", ") + std::string(name);
    }
  }
  return missing;
}

// Fails unless every statement is prepared, with the first one's error.
std::expected<void, std::string> all_prepared(std::initializer_list<const Statement*> statements) {
  for (const Statement* s : statements) {
    if (!s->prepared()) return std::unexpected(s->errmsg());
  }
  return {};
}

}  // namespace

// Each function takes one argument and is marked deterministic. If registration fails partway, the
// functions registered before the failure stay on the connection.
std::expected<void, std::string> register_functions(sqlite3* db) {
  struct Function {
    const char* name;
    void (*call)(sqlite3_context*, int, sqlite3_value**);
  };
  const Function functions[] = {
      {"ST_MinX", &envelope_edge<&Rect::min_x>}, {"ST_MaxX", &envelope_edge<&Rect::max_x>},
      {"ST_MinY", &envelope_edge<&Rect::min_y>}, {"ST_MaxY", &envelope_edge<&Rect::max_y>},
      {"ST_IsEmpty", &is_empty},
  };
  for (const Function& f : functions) {
    if (sqlite3_create_function(db, f.name, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, f.call, nullptr,
                                nullptr) != SQLITE_OK) {
      return std::unexpected(sqlite3_errmsg(db));
    }
  }
  return {};
}

// The connection's error from sqlite::open is passed on unchanged; a connection on which a
// function cannot be registered is not returned.
std::expected<sqlite::Database, std::string> open(const std::string& path, int flags) {
  auto db = sqlite::open(path, flags);
  if (!db) return db;
  if (auto ok = register_functions(db->get()); !ok) return std::unexpected(ok.error());
  return db;
}

std::expected<void, std::string> create(sqlite3* db, const std::string& table) {
  const std::string t = quote_identifier(table);
  const std::string rtree = "rtree_" + table + "_" + kGeometryColumn;
  std::string sql = "PRAGMA application_id = " + std::to_string(kApplicationId) + ";" +
                    "PRAGMA user_version = " + std::to_string(kUserVersion) + ";" + kCoreTables;
  // AUTOINCREMENT keeps SQLite from reusing the fid of a deleted tile, and chunk rows refer to
  // tiles by that fid.
  sql += "CREATE TABLE " + t +
         " (\"fid\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, \"geom\" POLYGON, \"location\" TEXT NOT NULL,"
         " \"point_count\" INTEGER, \"point_format\" INTEGER, \"las_version\" TEXT, \"min_z\" DOUBLE,"
         " \"max_z\" DOUBLE, \"file_size\" INTEGER, \"modified\" DATETIME);";
  sql += "CREATE VIRTUAL TABLE " + quote_identifier(rtree) + " USING rtree(id, minx, maxx, miny, maxy);";
  sql += rtree_triggers(table);
  if (auto ok = exec(db, sql); !ok) return ok;

  Statement wgs84(db, "INSERT INTO gpkg_spatial_ref_sys VALUES ('WGS 84 geodetic', 4326, 'EPSG', 4326, ?1,"
                      " 'longitude/latitude coordinates in decimal degrees on the WGS 84 spheroid')");
  wgs84.bind(1, std::string(kWgs84Wkt));
  if (auto ok = wgs84.run(); !ok) return ok;
  Statement contents(db, "INSERT INTO gpkg_contents (table_name, data_type, identifier, srs_id)"
                         " VALUES (?1, 'features', ?1, -1)");
  contents.bind(1, table);
  if (auto ok = contents.run(); !ok) return ok;
  Statement columns(db, "INSERT INTO gpkg_geometry_columns VALUES (?1, ?2, 'POLYGON', -1, 0, 0)");
  columns.bind(1, table);
  columns.bind(2, std::string(kGeometryColumn));
  if (auto ok = columns.run(); !ok) return ok;
  Statement extension(db, "INSERT INTO gpkg_extensions VALUES (?1, ?2, 'gpkg_rtree_index',"
                          " 'http://www.geopackage.org/spec120/#extension_rtree', 'write-only')");
  extension.bind(1, table);
  extension.bind(2, std::string(kGeometryColumn));
  return extension.run();
}

// For example, "tiles" gives "tiles_chunks"; every chunk function derives the name here, so they
// all agree on it.
std::string chunk_table(const std::string& table) { return table + "_chunks"; }

// The index on (tile_fid, chunk) serves ChunkRows::remove, which deletes by tile_fid. The table is
// registered as attributes, with no geometry column and no SRS.
std::expected<void, std::string> create_chunk_table(sqlite3* db, const std::string& table) {
  const std::string chunks = chunk_table(table);
  const std::string sql =
      "CREATE TABLE " + quote_identifier(chunks) +
      " (\"fid\" INTEGER PRIMARY KEY NOT NULL, \"tile_fid\" INTEGER NOT NULL, \"chunk\" INTEGER NOT NULL,"
      " \"first_point\" INTEGER NOT NULL, \"point_count\" INTEGER NOT NULL, \"min_x\" DOUBLE NOT NULL,"
      " \"max_x\" DOUBLE NOT NULL, \"min_y\" DOUBLE NOT NULL, \"max_y\" DOUBLE NOT NULL, \"min_z\" DOUBLE NOT NULL,"
      " \"max_z\" DOUBLE NOT NULL, \"file_size\" INTEGER NOT NULL, \"file_modified_ns\" INTEGER NOT NULL);"
      "CREATE INDEX " + quote_identifier(chunks + "_tile_fid") + " ON " + quote_identifier(chunks) +
      " (\"tile_fid\", \"chunk\");";
  if (auto ok = exec(db, sql); !ok) return ok;
  Statement contents(db, "INSERT INTO gpkg_contents (table_name, data_type, identifier, description)"
                         " VALUES (?1, 'attributes', ?1, ?2)");
  contents.bind(1, chunks);
  contents.bind(2, "Bounds of the chunks of the tiles of '" + table + "', for reading only the chunks needed");
  return contents.run();
}

// DROP TABLE IF EXISTS and a DELETE that matches no row both succeed, so calling this when there
// is no chunk table is not an error.
std::expected<void, std::string> drop_chunk_table(sqlite3* db, const std::string& table) {
  const std::string chunks = chunk_table(table);
  if (auto ok = exec(db, "DROP TABLE IF EXISTS " + quote_identifier(chunks)); !ok) return ok;
  Statement contents(db, "DELETE FROM gpkg_contents WHERE table_name = ?1");
  contents.bind(1, chunks);
  return contents.run();
}

// With an EPSG code, the code itself is the id. Without one, the id is that of a NONE row with the
// same WKT, or one past the highest id at or above 100000; when there is none, it stays 100000.
std::expected<std::int64_t, std::string> srs_for(sqlite3* db, const std::optional<CoordinateSystem>& crs) {
  if (!crs) return kUndefinedSrs;
  std::int64_t id = crs->epsg.value_or(kCustomSrs);
  if (!crs->epsg) {
    // A system without code: the row of the same WKT, or a new id past the others.
    Statement same(db, "SELECT srs_id FROM gpkg_spatial_ref_sys WHERE organization = 'NONE' AND definition = ?1");
    same.bind(1, crs->wkt);
    auto row = same.step();
    if (!row) return std::unexpected(row.error());
    if (*row) return sqlite3_column_int64(same.get(), 0);
    // For example, with custom rows 100000 and 100001 this yields 100002. With no such rows max()
    // is NULL, the column type check fails, and id keeps kCustomSrs.
    Statement next(db, "SELECT max(srs_id) + 1 FROM gpkg_spatial_ref_sys WHERE srs_id >= ?1");
    next.bind(1, kCustomSrs);
    auto highest = next.step();
    if (!highest) return std::unexpected(highest.error());
    if (sqlite3_column_type(next.get(), 0) == SQLITE_INTEGER) id = sqlite3_column_int64(next.get(), 0);
  }
  std::string name = wkt_name(crs->wkt);
  if (name.empty()) name = crs->epsg ? crs->name() : "Unnamed coordinate system";
  // INSERT OR IGNORE keeps an existing row with this id as it is, even if its definition differs.
  // organization_coordsys_id repeats the id, so a custom system's "code" is its own id.
  Statement insert(db, "INSERT OR IGNORE INTO gpkg_spatial_ref_sys (srs_name, srs_id, organization,"
                       " organization_coordsys_id, definition) VALUES (?1, ?2, ?3, ?2, ?4)");
  insert.bind(1, name);
  insert.bind(2, id);
  insert.bind(3, std::string(crs->epsg ? "EPSG" : "NONE"));
  // An empty WKT is stored as "undefined", the text crs_of_srs reads back as no WKT.
  insert.bind(4, crs->wkt.empty() ? std::string("undefined") : crs->wkt);
  if (auto ok = insert.run(); !ok) return std::unexpected(ok.error());
  return id;
}

// The reverse of srs_for: ids -1 and 0, a missing row, and a row with neither an EPSG code nor a
// definition all give no coordinate system. The organisation is matched only as "EPSG" or "epsg".
std::expected<std::optional<CoordinateSystem>, std::string> crs_of_srs(sqlite3* db, std::int64_t srs_id) {
  Statement select(db, "SELECT organization, organization_coordsys_id, definition FROM gpkg_spatial_ref_sys"
                       " WHERE srs_id = ?1");
  select.bind(1, srs_id);
  auto row = select.step();
  if (!row) return std::unexpected(row.error());
  if (!*row || srs_id == kUndefinedSrs || srs_id == 0) return std::nullopt;
  CoordinateSystem crs;
  auto organization = sqlite::column_text(select.get(), 0);
  if (organization && (*organization == "EPSG" || *organization == "epsg")) {
    crs.epsg = static_cast<int>(sqlite3_column_int64(select.get(), 1));
  }
  auto definition = sqlite::column_text(select.get(), 2);
  if (definition && *definition != "undefined") crs.wkt = std::move(*definition);
  if (!crs.epsg && crs.wkt.empty()) return std::nullopt;
  return crs;
}

// The geometries are rewritten before the extent is computed, so the extent is taken from the
// rewritten blobs. The extent uses the ST_ functions, so the connection must have them registered;
// an empty table gets a NULL extent.
std::expected<void, std::string> finish_contents(sqlite3* db, const std::string& table, std::int64_t srs_id) {
  if (auto ok = set_geometry_srs(db, table, srs_id); !ok) return ok;
  const std::string t = quote_identifier(table);
  Statement contents(db, "UPDATE gpkg_contents SET last_change = strftime('%Y-%m-%dT%H:%M:%fZ','now'),"
                         " srs_id = ?2, (min_x, min_y, max_x, max_y) = (SELECT min(ST_MinX(geom)),"
                         " min(ST_MinY(geom)), max(ST_MaxX(geom)), max(ST_MaxY(geom)) FROM " + t +
                         ") WHERE table_name = ?1");
  if (!contents.prepared()) return std::unexpected(contents.errmsg());
  contents.bind(1, table);
  contents.bind(2, srs_id);
  if (auto ok = contents.run(); !ok) return ok;
  // Matches no row when the table has no chunk table, and that still succeeds.
  Statement chunks(db, "UPDATE gpkg_contents SET last_change = strftime('%Y-%m-%dT%H:%M:%fZ','now')"
                       " WHERE table_name = ?1");
  chunks.bind(1, chunk_table(table));
  if (auto ok = chunks.run(); !ok) return ok;
  Statement columns(db, "UPDATE gpkg_geometry_columns SET srs_id = ?2 WHERE table_name = ?1");
  columns.bind(1, table);
  columns.bind(2, srs_id);
  return columns.run();
}

// A failed prepare means gpkg_contents is missing, which is reported as "not a GeoPackage". The
// location column is checked first so that a foreign table gets its own message. Extra columns are
// allowed.
std::expected<void, std::string> check_tile_table(sqlite3* db, const std::string& table) {
  Statement contents(db, "SELECT 1 FROM gpkg_contents WHERE table_name = ?1 AND data_type = 'features'");
  if (!contents.prepared()) return std::unexpected("not a GeoPackage (" + contents.errmsg() + ")");
  contents.bind(1, table);
  auto found = contents.step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected("the GeoPackage has no feature table '" + table + "'");
  auto columns = columns_of(db, table);
  if (!columns) return std::unexpected(columns.error());
  if (!missing_columns(*columns, std::array{"location"}).empty()) {
    return std::unexpected("not a karvik tile index: the table '" + table + "' has no location column");
  }
  std::vector<const char*> required = {"fid", kGeometryColumn};
  required.insert(required.end(), std::begin(kTileColumns), std::end(kTileColumns));
  if (const std::string missing = missing_columns(*columns, required); !missing.empty()) {
    return std::unexpected("not a karvik tile index: the table '" + table + "' lacks the columns " + missing);
  }
  return {};
}

std::expected<std::int64_t, std::string> tile_table_srs(sqlite3* db, const std::string& table) {
  Statement select(db, "SELECT srs_id, column_name FROM gpkg_geometry_columns WHERE table_name = ?1");
  select.bind(1, table);
  auto row = select.step();
  if (!row) return std::unexpected(row.error());
  // A missing row is turned into an error here so that it ends in the same refusal as a column
  // with another name. Only the first row is read; create's unique constraint on table_name allows
  // one.
  auto column = *row ? sqlite::column_text(select.get(), 1) : std::unexpected(std::string());
  if (!column || *column != kGeometryColumn) {
    return std::unexpected("not a karvik tile index: its geometry column is not geom");
  }
  return sqlite3_column_int64(select.get(), 0);
}

// false when the chunk table does not exist (no columns); an error when it exists without our
// columns.
std::expected<bool, std::string> check_chunk_table(sqlite3* db, const std::string& table) {
  const std::string chunks = chunk_table(table);
  auto columns = columns_of(db, chunks);
  if (!columns) return std::unexpected(columns.error());
  if (columns->empty()) return false;
  std::vector<const char*> required = {"fid"};
  required.insert(required.end(), std::begin(kChunkColumns), std::end(kChunkColumns));
  if (const std::string missing = missing_columns(*columns, required); !missing.empty()) {
    return std::unexpected("the table '" + chunks + "' is not a karvik chunk table: it lacks the columns " + missing);
  }
  return true;
}

// Keyed by location: if two rows share a location, the later row read replaces the earlier. A NULL
// modified becomes "", and a NULL file_size reads as 0.
std::expected<std::unordered_map<std::string, IndexedFile>, std::string> indexed_files(sqlite3* db,
                                                                                      const std::string& table) {
  Statement select(db, "SELECT fid, location, file_size, modified FROM " + quote_identifier(table));
  if (!select.prepared()) return std::unexpected(select.errmsg());
  std::unordered_map<std::string, IndexedFile> files;
  for (;;) {
    auto row = select.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto location = sqlite::column_text(select.get(), 1);
    if (!location) return std::unexpected(location.error());
    const auto* modified = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 3));
    files[std::move(*location)] = {sqlite3_column_int64(select.get(), 0),
                                   static_cast<std::uint64_t>(sqlite3_column_int64(select.get(), 2)),
                                   modified ? modified : ""};
  }
  return files;
}

// The three statements are prepared once and reused for every row; callers must check prepared()
// before write or remove.
TileRows::TileRows(sqlite3* db, const std::string& table)
    : db_(db),
      insert_(db, "INSERT INTO " + quote_identifier(table) +
                      " (geom, location, point_count, point_format, las_version, min_z, max_z, file_size,"
                      " modified) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"),
      update_(db, "UPDATE " + quote_identifier(table) +
                      " SET geom = ?1, location = ?2, point_count = ?3, point_format = ?4, las_version = ?5,"
                      " min_z = ?6, max_z = ?7, file_size = ?8, modified = ?9 WHERE fid = ?10"),
      remove_(db, "DELETE FROM " + quote_identifier(table) + " WHERE fid = ?1") {}

std::expected<void, std::string> TileRows::prepared() const { return all_prepared({&insert_, &update_, &remove_}); }

// srs_id_ is set from the first tile with a coordinate system, and only while it is still
// undefined. After that, or after use_srs, later tiles' systems are not looked at, and
// finish_contents realigns the geometries at the end.
std::expected<std::int64_t, std::string> TileRows::write(const TileHeader& tile, std::optional<std::int64_t> fid) {
  if (srs_id_ == kUndefinedSrs && tile.crs) {
    auto srs = srs_for(db_, tile.crs);
    if (!srs) return std::unexpected(srs.error());
    srs_id_ = *srs;
  }
  Statement& s = fid ? update_ : insert_;
  s.bind(1, rectangle_blob(tile.footprint, srs_id_));
  s.bind(2, tile.location);
  s.bind(3, static_cast<std::int64_t>(tile.point_count));
  s.bind(4, static_cast<std::int64_t>(tile.point_format));
  s.bind(5, tile.las_version);
  s.bind(6, tile.min_z);
  s.bind(7, tile.max_z);
  s.bind(8, static_cast<std::int64_t>(tile.stamp.size));
  s.bind(9, modified_text(tile.stamp));
  if (fid) s.bind(10, *fid);
  if (auto ok = s.run(); !ok) return std::unexpected(ok.error());
  // With fid given, the update runs and that fid is returned; otherwise the new row's rowid, which
  // is its fid because fid is the INTEGER PRIMARY KEY.
  return fid ? *fid : sqlite3_last_insert_rowid(db_);
}

std::expected<void, std::string> TileRows::remove(std::int64_t fid) {
  remove_.bind(1, fid);
  return remove_.run();
}

// Both statements name chunk_table(table), which create_chunk_table must have made first, or
// prepared() reports the failure.
ChunkRows::ChunkRows(sqlite3* db, const std::string& table)
    : insert_(db, "INSERT INTO " + quote_identifier(chunk_table(table)) +
                      " (tile_fid, chunk, first_point, point_count, min_x, max_x, min_y, max_y, min_z, max_z,"
                      " file_size, file_modified_ns) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"),
      remove_(db, "DELETE FROM " + quote_identifier(chunk_table(table)) + " WHERE tile_fid = ?1") {}

std::expected<void, std::string> ChunkRows::prepared() const { return all_prepared({&insert_, &remove_}); }

std::expected<void, std::string> ChunkRows::write(std::int64_t tile_fid, const std::vector<ChunkBounds>& chunks,
                                                  const FileStamp& stamp) {
  // The chunk number is the chunk's position in `chunks`, from 0. Every row of one call carries
  // the same file stamp.
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const ChunkBounds& c = chunks[i];
    insert_.bind(1, tile_fid);
    insert_.bind(2, static_cast<std::int64_t>(i));
    insert_.bind(3, static_cast<std::int64_t>(c.first_point));
    insert_.bind(4, static_cast<std::int64_t>(c.point_count));
    int column = 5;
    // Binds parameters 5 to 10 in the order of the INSERT's column list: min_x, max_x, min_y,
    // max_y, min_z, max_z.
    for (double v : {c.min_x, c.max_x, c.min_y, c.max_y, c.min_z, c.max_z}) insert_.bind(column++, v);
    insert_.bind(11, static_cast<std::int64_t>(stamp.size));
    insert_.bind(12, stamp.modified_ns);
    if (auto ok = insert_.run(); !ok) return ok;
  }
  return {};
}

// Deletes every chunk row of the tile, whatever its number; this is done before writing a tile's
// chunks again.
std::expected<void, std::string> ChunkRows::remove(std::int64_t tile_fid) {
  remove_.bind(1, tile_fid);
  return remove_.run();
}

std::vector<std::uint8_t> rectangle_blob(const Rect& rect, std::int64_t srs_id) {
  std::vector<std::uint8_t> blob;
  // 8 header bytes, a 32-byte envelope, 9 bytes of WKB byte order, type and ring count, 4 for the
  // point count, and 80 for five points of two doubles: 133 bytes.
  blob.reserve(8 + 32 + 9 + 4 + 80);
  put(blob, "GP", 2);
  blob.push_back(0);     // version 1
  // Bit 0 marks little-endian; bits 1 to 3 hold 1, an x/y envelope, which is the field the reader
  // checks when it expects 40 header bytes.
  blob.push_back(0x03);  // little-endian, envelope of x and y
  // The SRS id is narrowed to 32 bits, the width of the header field.
  put_le<std::int32_t>(blob, static_cast<std::int32_t>(srs_id));
  // The envelope order is min x, max x, min y, max y.
  for (double v : {rect.min_x, rect.max_x, rect.min_y, rect.max_y}) put_le(blob, v);
  blob.push_back(1);  // WKB, little-endian
  put_le<std::uint32_t>(blob, 3);  // polygon
  put_le<std::uint32_t>(blob, 1);  // one ring
  put_le<std::uint32_t>(blob, 5);  // of five points, counter-clockwise
  // The ring is closed by repeating the first corner as the fifth point.
  const double ring[5][2] = {{rect.min_x, rect.min_y},
                             {rect.max_x, rect.min_y},
                             {rect.max_x, rect.max_y},
                             {rect.min_x, rect.max_y},
                             {rect.min_x, rect.min_y}};
  for (const auto& point : ring) {
    put_le(blob, point[0]);
    put_le(blob, point[1]);
  }
  return blob;
}

}  // namespace karvik_core::index::geopackage
