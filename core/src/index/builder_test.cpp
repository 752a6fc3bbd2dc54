/*
 * Tests for build_index on real files. Tiles are written into a temporary folder and indexed, and
 * the resulting GeoPackage is checked with raw SQL, with TileIndexReader, and by running
 * extractions against a hand-made index. BuilderTest captures warnings through a log sink so that
 * logged text can be matched against report entries. decoded_units decodes a tile fully to give
 * the chunk bounds the index must hold. Further tests cover coordinate systems from WKT and
 * GeoTIFF keys, updates, stop requests, abandoned temporaries, and a SQLite VFS that fails writes
 * as a full disk does.
 */
#include "index/builder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>

#include "geometry/box.hpp"
#include "index/crs.hpp"
#include "index/reader.hpp"
#include "index/sqlite.hpp"
#include "index/tile_header.hpp"
#include "io/fault.hpp"
#include "io/file.hpp"
#include "io/staged_output.hpp"
#include "las/format/header_codec.hpp"
#include "las/reader.hpp"
#include "log/log.hpp"
#include "pipeline/executor.hpp"
#include "testing/gpkg_fixture.hpp"
#include "testing/las_fixture.hpp"
#include "text/utf8.hpp"

namespace karvik_core::index {
namespace {

using geometry::AxisAlignedBox;
using geometry::Rect;
using namespace karvik_core::testing;
using Rows = std::vector<std::vector<std::string>>;

// A complete WKT whose authority code the parser must find; the tests also expect it back as the
// stored SRS definition.
constexpr char kRdNew[] =
    "PROJCS[\"Amersfoort / RD New\",GEOGCS[\"Amersfoort\",DATUM[\"Amersfoort\",SPHEROID[\"Bessel 1841\","
    "6377397.155,299.1528128,AUTHORITY[\"EPSG\",\"7004\"]],AUTHORITY[\"EPSG\",\"6289\"]],PRIMEM[\"Greenwich\",0],"
    "UNIT[\"degree\",0.0174532925199433],AUTHORITY[\"EPSG\",\"4289\"]],PROJECTION[\"Oblique_Stereographic\"],"
    "UNIT[\"metre\",1,AUTHORITY[\"EPSG\",\"9001\"]],AUTHORITY[\"EPSG\",\"28992\"]]";

// A projection VLR carrying the WKT text followed by a null byte.
las::Vlr wkt_vlr(const std::string& wkt) {
  std::vector<std::uint8_t> data(wkt.begin(), wkt.end());
  data.push_back(0);
  return las::Vlr{0, "LASF_Projection", 2112, "OGC WKT", data};
}

// A GeoTIFF key directory holding one key with its value in place.
las::Vlr geotiff_vlr(std::uint16_t key, std::uint16_t value) {
  // The words are copied in host byte order, so the bytes are the host's layout of the directory.
  const std::uint16_t words[] = {1, 1, 0, 1, key, 0, 1, value};
  std::vector<std::uint8_t> data(sizeof words);
  std::memcpy(data.data(), words, sizeof words);
  return las::Vlr{0, "LASF_Projection", 34735, "GeoTIFF keys", data};
}

// A GeoTIFF-keyed system, which the tests see as EPSG:32631.
las::Vlr utm31() { return geotiff_vlr(3072, 32631); }

// Every row of a query, each value as text ("NULL" for null).
Rows query(const fs::path& gpkg, const std::string& sql) {
  sqlite3* db = nullptr;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  EXPECT_EQ(sqlite3_open_v2(gpkg.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db) << ": " << sql;
  Rows rows;
  // stmt stays null when preparing fails, so the loop is skipped and no rows are returned.
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      row.emplace_back(text ? text : "NULL");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// What a full decode of each unit of the file gives: the bounds the index must hold.
std::expected<std::vector<ChunkBounds>, std::string> decoded_units(const std::string& path) {
  auto reader = las::Reader::open(path);
  if (!reader) return std::unexpected(reader.error().message());
  const las::RecordLayout layout = reader->layout();
  std::vector<ChunkBounds> units;
  std::uint64_t first = 0;
  for (std::vector<std::uint8_t> records;; records.clear()) {
    // Each non-empty batch becomes one unit, and first accumulates the counts, so the units follow
    // the reader's batches.
    auto count = reader->read_batch(records);
    if (!count) return std::unexpected(count.error().message());
    if (*count == 0) break;
    // The bounds start at plus and minus 1e308 so that the first point replaces them.
    ChunkBounds unit{first, *count, 1e308, -1e308, 1e308, -1e308, 1e308, -1e308};
    for (std::size_t at = 0; at < records.size(); at += layout.record_length()) {
      const las::Vector3 p = layout.coordinates(&records[at]);
      unit.min_x = std::min(unit.min_x, p.x), unit.max_x = std::max(unit.max_x, p.x);
      unit.min_y = std::min(unit.min_y, p.y), unit.max_y = std::max(unit.max_y, p.y);
      unit.min_z = std::min(unit.min_z, p.z), unit.max_z = std::max(unit.max_z, p.z);
    }
    units.push_back(unit);
    first += *count;
  }
  return units;
}

// The chunk entry the index holds for the tile at `location`, as the reader gives it.
std::optional<std::expected<TileChunks, std::string>> chunk_entry(const fs::path& gpkg, const std::string& location) {
  auto reader = TileIndexReader::open(gpkg.string());
  EXPECT_TRUE(reader);
  // A box this large takes in every tile, so only the location picks the entry.
  auto tiles = reader->read_tiles(std::nullopt, AxisAlignedBox(-1e300, 1e300, -1e300, 1e300));
  EXPECT_TRUE(tiles) << tiles.error().to_string();
  for (const TileInfo& tile : tiles ? *tiles : std::vector<TileInfo>{}) {
    if (tile.location == location) return tile.chunks;
  }
  // Reached when the location is not indexed at all; this differs from an indexed tile without
  // chunks, whose entry is empty.
  ADD_FAILURE() << "no tile " << location;
  return std::nullopt;
}

// Whether the index holds for the file the bounds a full decode gives, with its stamp.
void expect_decoded_bounds(const fs::path& gpkg, const std::string& location) {
  const auto entry = chunk_entry(gpkg, location);
  // Both the stamp and the bounds must match: stale bounds with a fresh stamp fail here, and so do
  // fresh bounds with a stale stamp.
  ASSERT_TRUE(entry && *entry) << location << ": " << (entry ? entry->error() : "no entry");
  EXPECT_EQ((*entry)->stamp, *file_stamp(location)) << location;
  EXPECT_EQ((*entry)->chunks, *decoded_units(location)) << location;
}

// Whole-file bytes, used to prove that a refused or cancelled build left a file exactly as it was.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class BuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::set_max_level(logging::Level::Warn);
    // The lock guards warnings_ in case the sink is called from threads other than the test's.
    logging::set_sink([this](const logging::Record& r) {
      std::lock_guard lock(mutex_);
      warnings_.push_back(std::string(r.target) + ": " + std::string(r.message));
    });
  }
  void TearDown() override {
    // Clearing the sink and turning logging off keeps later tests from writing into this fixture's
    // list.
    logging::set_sink({});
    logging::set_max_level(logging::Level::Off);
  }
  std::vector<std::string> warnings() {
    std::lock_guard lock(mutex_);
    return warnings_;
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // A tile of 4 x 4 points spaced 1 apart from (x0, y0).
  std::string tile(const std::string& name, double x0, double y0, std::vector<las::Vlr> vlrs = {kRdNewVlr()},
                   bool compressed = false) {
    fs::create_directories(fs::path(path(name)).parent_path());
    TileOptions options;
    options.compressed = compressed;
    options.vlrs = std::move(vlrs);
    write_tile(path(name), grid(x0, y0, 4, 1.0), options);
    return path(name);
  }
  static las::Vlr kRdNewVlr() { return wkt_vlr(kRdNew); }

  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // On failure the error is recorded and an empty report returned, so the test runs on and reports
  // every mismatch.
  IndexReport build_ok(const std::vector<std::string>& paths, IndexOptions options = {},
                       const std::string& index = "index.gpkg") {
    auto report = build_index(path(index), paths, options);
    EXPECT_TRUE(report.has_value()) << report.error().to_string();
    return report ? *report : IndexReport{};
  }
  std::string build_error(const std::vector<std::string>& paths, IndexOptions options = {},
                          const std::string& index = "index.gpkg") {
    auto report = build_index(path(index), paths, options);
    EXPECT_FALSE(report.has_value());
    return report ? "" : report.error().to_string();
  }

  TempDir dir_;

 private:
  std::mutex mutex_;
  std::vector<std::string> warnings_;
};

TEST_F(BuilderTest, WritesAGeoPackageOfEveryTileFound) {
  const std::string a = tile("tiles/a.las", 100, 200);
  const std::string b = tile("tiles/deeper/b.LAZ", 104, 200, {kRdNewVlr()}, true);
  const std::string c = tile("single.las", 100, 204);
  std::ofstream(path("tiles/notes.txt")) << "not a tile";
  // a.las is reached twice, through its folder and by name, and notes.txt is not a tile. A count
  // of 3 with no skips shows that duplicates collapse and that other file types are ignored
  // silently.
  const IndexReport report = build_ok({path("tiles"), c, path("tiles/a.las")});
  EXPECT_EQ(report.tiles_indexed, 3u);
  EXPECT_TRUE(report.skipped.empty());
  EXPECT_TRUE(warnings().empty());

  const fs::path gpkg = path("index.gpkg");
  EXPECT_EQ(query(gpkg, "PRAGMA application_id"), Rows{{"1196444487"}});
  EXPECT_EQ(query(gpkg, "PRAGMA user_version"), Rows{{"10400"}});
  // The three fixed SRS rows plus one for the tiles' own system.
  EXPECT_EQ(query(gpkg, "SELECT srs_id FROM gpkg_spatial_ref_sys ORDER BY srs_id"),
            (Rows{{"-1"}, {"0"}, {"4326"}, {"28992"}}));
  EXPECT_EQ(query(gpkg, "SELECT srs_name, organization, organization_coordsys_id, definition FROM"
                        " gpkg_spatial_ref_sys WHERE srs_id = 28992"),
            (Rows{{"Amersfoort / RD New", "EPSG", "28992", kRdNew}}));
  // Three tiles of 4 points spaced 1, at x 100 and 104 and at y 200 and 204, give an extent of 100
  // to 107 by 200 to 207. The chunk table is listed as attributes with no extent or SRS.
  EXPECT_EQ(query(gpkg, "SELECT table_name, data_type, identifier, min_x, min_y, max_x, max_y, srs_id"
                        " FROM gpkg_contents ORDER BY table_name"),
            (Rows{{"tiles", "features", "tiles", "100.0", "200.0", "107.0", "207.0", "28992"},
                  {"tiles_chunks", "attributes", "tiles_chunks", "NULL", "NULL", "NULL", "NULL", "NULL"}}));
  const auto last_change = query(gpkg, "SELECT last_change FROM gpkg_contents WHERE table_name = 'tiles'");
  EXPECT_TRUE(std::regex_match(last_change[0][0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_EQ(query(gpkg, "SELECT * FROM gpkg_geometry_columns"),
            (Rows{{"tiles", "geom", "POLYGON", "28992", "0", "0"}}));
  EXPECT_EQ(query(gpkg, "SELECT * FROM gpkg_extensions"),
            (Rows{{"tiles", "geom", "gpkg_rtree_index", "http://www.geopackage.org/spec120/#extension_rtree",
                   "write-only"}}));
  EXPECT_EQ(query(gpkg, "SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
            (Rows{{"rtree_tiles_geom_delete"}, {"rtree_tiles_geom_insert"}, {"rtree_tiles_geom_update2"},
                  {"rtree_tiles_geom_update4"}, {"rtree_tiles_geom_update5"}, {"rtree_tiles_geom_update6"},
                  {"rtree_tiles_geom_update7"}}));

  // Rows in path order, each file once, with the header's figures and the file's.
  const Rows rows = query(gpkg, "SELECT fid, location, point_count, point_format, las_version, min_z, max_z,"
                                " file_size, modified FROM tiles ORDER BY fid");
  ASSERT_EQ(rows.size(), 3u);
  std::vector<std::string> sorted = {a, b, c};
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i][0], std::to_string(i + 1));
    EXPECT_EQ(rows[i][1], sorted[i]);
    // 16 points from the 4 x 4 grid, then the point format, version and z range the fixture
    // writes.
    EXPECT_EQ((std::vector<std::string>(rows[i].begin() + 2, rows[i].begin() + 7)),
              (std::vector<std::string>{"16", "1", "1.2", "5.0", "8.0"}));
    EXPECT_EQ(rows[i][7], std::to_string(fs::file_size(sorted[i])));
    EXPECT_TRUE(std::regex_match(rows[i][8], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << rows[i][8];
  }

  // The geometry: a 40-byte header with the envelope, then the rectangle as a WKB polygon.
  const Rows blob = query(gpkg, "SELECT hex(geom) FROM tiles WHERE location = '" + a + "'");
  EXPECT_EQ(blob[0][0].substr(0, 16), "4750000340710000");  // "GP", version 0, flags 3, SRS 28992
  // The polygon is one closed ring of five corners of two doubles each, which gives its 80 bytes.
  EXPECT_EQ(blob[0][0].size(), 2u * (40 + 9 + 4 + 80));
  // The R-tree, filled by the triggers, finds each tile by its footprint.
  EXPECT_EQ(query(gpkg, "SELECT t.location FROM tiles t JOIN rtree_tiles_geom r ON r.id = t.fid"
                        " WHERE r.minx <= 105 AND r.maxx >= 105 AND r.miny <= 201 AND r.maxy >= 201"),
            Rows{{b}});
  EXPECT_EQ(query(gpkg, "SELECT count(*) FROM rtree_tiles_geom"), Rows{{"3"}});

  auto reader = TileIndexReader::open(gpkg.string());
  ASSERT_TRUE(reader);
  // Only c, spanning y 204 to 207, meets this box.
  auto tiles = reader->read_tiles(std::nullopt, AxisAlignedBox(100, 101, 206, 207));
  ASSERT_TRUE(tiles) << tiles.error().to_string();
  ASSERT_EQ(tiles->size(), 1u);
  EXPECT_EQ(tiles->front().location, c);
  EXPECT_EQ(tiles->front().bounds.min_x, 100);
  EXPECT_EQ(tiles->front().bounds.max_y, 207);
  // No temporary remains beside the index once the build has succeeded.
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"index.gpkg", "single.las", "tiles"}));
}

TEST_F(BuilderTest, ExtractsWhatAHandMadeIndexExtracts) {
  std::vector<std::pair<std::string, Rect>> hand_made;
  for (int i = 0; i < 4; ++i) {
    // Four tiles on a 10-unit grid, alternating plain and compressed. The hand-made index gives
    // each the footprint x..x+3, y..y+3.
    const double x = 10 * (i % 2), y = 10 * (i / 2);
    const std::string name = "t" + std::to_string(i) + (i % 2 ? ".laz" : ".las");
    tile(name, x, y, {kRdNewVlr()}, i % 2 == 1);
    hand_made.push_back({path(name), {x, y, x + 3, y + 3}});
  }
  write_index(path("hand.gpkg"), hand_made);
  build_ok({dir_.path().string()}, {}, "built.gpkg");
  const AxisAlignedBox box(1.5, 12.5, 0.5, 11.5);
  auto by_hand = pipeline::ExtractionPipeline(path("hand.gpkg"), path("by_hand.las"), false).execute(box);
  auto built = pipeline::ExtractionPipeline(path("built.gpkg"), path("built.las"), false).execute(box);
  ASSERT_TRUE(by_hand) << by_hand.error().to_string();
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(built->tiles_processed, 4u);
  EXPECT_EQ(built->points_written, by_hand->points_written);
  EXPECT_GT(built->points_written, 0u);
  // The extracted files must be identical byte for byte, not just equal in point count.
  EXPECT_EQ(file_bytes(path("built.las")), file_bytes(path("by_hand.las")));
}

TEST(CoordinateSystem, FromWktAndGeoTiffKeys) {
  // Cases: code and name from both WKT forms; a compound system that takes the inner projected
  // code, or its own top-level code when it has one; a local system without a code; doubled quotes
  // in a name; and malformed or empty text, which gives neither.
  const struct {
    const char* wkt;
    std::optional<int> epsg;
    const char* name;
  } wkts[] = {
      {kRdNew, 28992, "Amersfoort / RD New"},
      {"PROJCRS[\"ETRS89 / UTM zone 31N\",BASEGEOGCRS[\"ETRS89\",ID[\"EPSG\",4258]],CONVERSION[\"UTM zone 31N\","
       "METHOD[\"Transverse Mercator\",ID[\"EPSG\",9807]]],CS[Cartesian,2],ID[\"EPSG\",25831]]",
       25831, "ETRS89 / UTM zone 31N"},
      {"COMPD_CS[\"RD New + NAP\",PROJCS[\"Amersfoort / RD New\",GEOGCS[\"Amersfoort\",AUTHORITY[\"EPSG\",\"4289\"]],"
       "AUTHORITY[\"EPSG\",\"28992\"]],VERT_CS[\"NAP height\",AUTHORITY[\"EPSG\",\"5709\"]]]",
       28992, "RD New + NAP"},
      {"COMPD_CS[\"both\",PROJCS[\"a\",AUTHORITY[\"EPSG\",\"1\"]],VERT_CS[\"b\"],AUTHORITY[\"EPSG\",\"7415\"]]", 7415,
       "both"},
      {"LOCAL_CS[\"site grid\",UNIT[\"metre\",1]]", std::nullopt, "site grid"},
      {"PROJCS[\"quoted \"\"name\"\"\",AUTHORITY[\"ESRI\",\"102100\"]]", std::nullopt, "quoted \"name\""},
      {"PROJCS[\"unclosed\",AUTHORITY[\"EPSG\",\"28992\"]", std::nullopt, ""},
      {"not wkt at all", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : wkts) {
    EXPECT_EQ(wkt_epsg(c.wkt), c.epsg) << c.wkt;
    EXPECT_EQ(wkt_name(c.wkt), c.name) << c.wkt;
  }
  // Nesting past any real WKT is refused, not recursed into.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "A[";
  EXPECT_EQ(wkt_epsg(deep), std::nullopt);

  // Words are laid out in host byte order, as in geotiff_vlr.
  const auto keys = [](std::vector<std::uint16_t> words) {
    std::vector<std::uint8_t> bytes(words.size() * 2);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return geotiff_epsg(bytes);
  };
  EXPECT_EQ(keys({1, 1, 0, 2, 2048, 0, 1, 4289, 3072, 0, 1, 28992}), 28992);  // projected before geographic
  EXPECT_EQ(keys({1, 1, 0, 1, 2048, 0, 1, 4326}), 4326);
  EXPECT_EQ(keys({1, 1, 0, 1, 3072, 0, 1, 32767}), std::nullopt);            // user-defined
  EXPECT_EQ(keys({1, 1, 0, 1, 3072, 0, 1, 40000}), std::nullopt);            // private
  EXPECT_EQ(keys({1, 1, 0, 1, 3072, 34736, 1, 0}), std::nullopt);            // value elsewhere
  EXPECT_EQ(keys({1, 1, 0, 9, 3072, 0, 1, 28992}), 28992);                   // more keys announced than held
  // A directory header cut short yields no code.
  EXPECT_EQ(keys({1, 1, 0}), std::nullopt);

  // A WKT's own code first; the GeoTIFF keys only without one.
  las::HeaderBuilder builder;
  // The order of VLRs does not matter: the WKT's code wins although the GeoTIFF keys come first.
  builder.vlrs = {utm31(), wkt_vlr(kRdNew)};
  EXPECT_EQ(coordinate_system_of(*builder.build())->epsg, 28992);
  builder.vlrs = {utm31(), wkt_vlr("LOCAL_CS[\"site grid\"]")};
  const auto mixed = coordinate_system_of(*builder.build());
  // A WKT without a code takes the GeoTIFF code but keeps its own text as the definition.
  EXPECT_EQ(mixed->epsg, 32631);
  EXPECT_EQ(mixed->wkt, "LOCAL_CS[\"site grid\"]");
  builder.vlrs = {wkt_vlr("")};
  // An empty WKT is no coordinate system.
  EXPECT_EQ(coordinate_system_of(*builder.build()), std::nullopt);
}

TEST_F(BuilderTest, RefusesTilesOfDifferentCoordinateSystemsAndWritesNothing) {
  tile("a.las", 0, 0);
  tile("b.las", 10, 0);
  tile("c.las", 20, 0, {utm31()});
  // d has no VLRs, so it counts as having no system rather than as a third conflicting one.
  tile("d.las", 30, 0, {});
  std::ofstream(path("index.gpkg")) << "an earlier index";
  const std::string error = build_error({dir_.path().string()});
  // Each system is named with its tile count and its first tile. The message ends with the index
  // path added by output_error.
  EXPECT_EQ(error, "Output file error: the tiles have different coordinate systems, and an index holds one: "
                   "EPSG:28992 (2 tiles, e.g. " + path("a.las") + ") and EPSG:32631 (1 tile, e.g. " + path("c.las") +
                   "): " + path("index.gpkg"));
  EXPECT_EQ(file_bytes(path("index.gpkg")), "an earlier index");
  // A refused build leaves no temporary, and the earlier index keeps its bytes.
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"a.las", "b.las", "c.las", "d.las", "index.gpkg"}));
}

TEST_F(BuilderTest, TilesWithoutCoordinateSystemAreIndexedWithAWarning) {
  tile("mixed/a.las", 0, 0, {});
  tile("mixed/b.las", 10, 0, {utm31()});
  tile("mixed/c.las", 20, 0, {});
  // The two tiles without a system join the only system present, with one warning naming the first
  // of them.
  build_ok({path("mixed")});
  EXPECT_EQ(query(path("index.gpkg"), "SELECT srs_id FROM gpkg_geometry_columns"), Rows{{"32631"}});
  EXPECT_EQ(query(path("index.gpkg"), "SELECT srs_name, organization, definition FROM gpkg_spatial_ref_sys"
                                      " WHERE srs_id = 32631"),
            (Rows{{"EPSG:32631", "EPSG", "undefined"}}));
  // Every geometry names the table's SRS, the first one written before the system was known too.
  EXPECT_EQ(query(path("index.gpkg"), "SELECT DISTINCT substr(hex(geom), 9, 8) FROM tiles"), Rows{{"777F0000"}});
  EXPECT_EQ(warnings(), std::vector<std::string>{"karvik: 2 tiles have no coordinate system (e.g. " +
                                                 path("mixed/a.las") + "); indexed as EPSG:32631"});

  tile("none/a.las", 0, 0, {});
  build_ok({path("none")}, {}, "none.gpkg");
  // With no system anywhere the table's SRS is the undefined one, -1.
  EXPECT_EQ(query(path("none.gpkg"), "SELECT srs_id FROM gpkg_contents WHERE data_type = 'features'"), Rows{{"-1"}});
  EXPECT_EQ(warnings().back(), "karvik: No tile has a coordinate system (e.g. " + path("none/a.las") +
                                   "); the index has an undefined one");
  // An update names a tile it read without one, else those the index holds.
  build_ok({}, {.layer = "tiles", .update = true}, "none.gpkg");
  EXPECT_EQ(warnings().back(), "karvik: No tile has a coordinate system (in the index); the index has an undefined one");
  tile("none/b.las", 10, 0, {});
  build_ok({path("none")}, {.layer = "tiles", .update = true}, "none.gpkg");
  EXPECT_EQ(warnings().back(), "karvik: No tile has a coordinate system (e.g. " + path("none/b.las") +
                                   "); the index has an undefined one");
}

TEST_F(BuilderTest, UnreadableFilesAreNamedAndLeftOut) {
  const std::string good = tile("good.las", 0, 0);
  std::ofstream(path("garbage.las")) << "not a LAS file at all, just some text";
  // A LAS file cut short: its header announces more points than it holds.
  tile("cut.las", 10, 0);
  // Cutting 5 bytes leaves the header intact while the point data falls short of what it
  // announces.
  fs::resize_file(path("cut.las"), fs::file_size(path("cut.las")) - 5);
  // A LAZ file whose LASzip VLR names an unknown compressor.
  tile("odd.laz", 20, 0, {kRdNewVlr()}, true);
  {
    std::fstream f(path("odd.laz"), std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes = file_bytes(path("odd.laz"));
    const auto at = bytes.find("laszip encoded");
    ASSERT_NE(at, std::string::npos);
    f.seekp(static_cast<std::streamoff>(at + 52));  // the VLR's compressor field, after its 54-byte header
    f.put(16);
  }
  // A name the index cannot store as text.
  const std::string latin1 = path("caf\xe9.las");
  fs::copy_file(good, latin1);
  // missing.las is named directly and so is refused by the search; the other four are found in the
  // folder and fail when read.
  const IndexReport report = build_ok({dir_.path().string(), path("missing.las")});
  EXPECT_EQ(report.tiles_indexed, 1u);
  EXPECT_EQ(query(path("index.gpkg"), "SELECT location FROM tiles"), Rows{{good}});
  std::set<std::pair<std::string, std::string>> skipped;
  for (const auto& s : report.skipped) skipped.insert({s.path, s.reason});
  const std::set<std::pair<std::string, std::string>> expected = {
      {path("missing.las"), "No such file or directory"},
      {path("garbage.las"), "the file signature is not 'LASF': 'not '"},
      {path("cut.las"), "the header announces 16 points of 28 bytes, but the file holds 443 bytes of point data"},
      {path("odd.laz"), "laszip error: unknown compressor 16"},
      {latin1, "the path is not valid UTF-8, which the index stores paths as"},
  };
  EXPECT_EQ(skipped, expected);
  std::set<std::string> logged;
  for (const auto& w : warnings()) logged.insert(w);
  for (const auto& [file, reason] : expected) {
    // The logged path goes through to_utf8_lossy, so even the name that is not UTF-8 can be
    // matched.
    EXPECT_TRUE(logged.contains("karvik: Skipped " + to_utf8_lossy(file) + ": " + reason)) << file;
  }
}

TEST_F(BuilderTest, NoReadableTileWritesNothing) {
  std::ofstream(path("bad.las")) << "LASF";
  fs::create_directories(path("empty"));
  std::ofstream(path("index.gpkg")) << "an earlier index";
  // A file that starts with the signature but has no full header still counts as found, so the
  // failure is that none could be read.
  EXPECT_EQ(build_error({path("bad.las")}),
            "Output file error: none of the 1 LAS/LAZ files could be read; nothing written: " + path("index.gpkg"));
  EXPECT_EQ(build_error({path("empty")}),
            "Output file error: no LAS/LAZ file found to index: " + path("index.gpkg"));
  // No paths at all gives the same failure as an empty folder.
  EXPECT_EQ(build_error({}), "Output file error: no LAS/LAZ file found to index: " + path("index.gpkg"));
  EXPECT_EQ(file_bytes(path("index.gpkg")), "an earlier index");
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"bad.las", "empty", "index.gpkg"}));
  // A folder that does not exist, and an index path that is no regular file.
  EXPECT_EQ(build_error({path("good.las")}, {}, "no/such/dir/index.gpkg").rfind("Output file error: ", 0), 0u);
  tile("good.las", 0, 0);
  // An existing folder given as the index path is refused by name.
  EXPECT_EQ(build_error({path("good.las")}, {}, "empty"), "Output file error: not a regular file: " + path("empty"));
}

TEST_F(BuilderTest, AnEmptyIndexPathIsRefusedBeforeAnythingIsRead) {
  const std::string a = tile("a.las", 0, 0);
  for (const bool update : {false, true}) {
    auto report = build_index("", {a, path("missing.las")}, {.layer = "tiles", .update = update});
    ASSERT_FALSE(report);
    // No warning is logged and nothing is written, which shows that the file search never ran, not
    // even for missing.las.
    EXPECT_EQ(report.error().to_string(), "Failed to open GeoPackage: the path is empty");
  }
  EXPECT_TRUE(warnings().empty());
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"a.las"});
}

// The working directory, changed while it lives.
class WorkingDirectory {
 public:
  // Restores the previous directory on scope exit, even when an assertion returns early.
  explicit WorkingDirectory(const fs::path& path) : previous_(fs::current_path()) { fs::current_path(path); }
  ~WorkingDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// "file:..." is a file's name, as for every other program, not an SQLite URI.
TEST_F(BuilderTest, IndexPathsAreNeverUris) {
  tile("a.las", 0, 0);
  const WorkingDirectory here(dir_.path());
  // A relative name holding a colon and a question mark is created literally as a file in the
  // working directory.
  EXPECT_EQ(build_ok({"a.las"}, {}, "file:x.gpkg?mode=memory").tiles_indexed, 1u);
  tile("b.las", 10, 0);
  // An update opens the same literal name and adds b as a second row.
  EXPECT_EQ(build_index("file:x.gpkg?mode=memory", {"b.las"}, {.layer = "tiles", .update = true})->tiles_indexed, 2u);
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"a.las", "b.las", "file:x.gpkg?mode=memory"}));
  auto reader = TileIndexReader::open("file:x.gpkg?mode=memory");
  ASSERT_TRUE(reader) << reader.error().to_string();
  auto tiles = reader->read_tiles(std::nullopt, AxisAlignedBox(11, 12, 1, 2));
  ASSERT_TRUE(tiles) << tiles.error().to_string();
  EXPECT_EQ(tiles->front().location, path("b.las"));
}

// Devices, FIFOs and dangling links are named for what they are; none is opened (a FIFO would block).
TEST_F(BuilderTest, WhatIsNoRegularFileIsNamedAsSuch) {
  const std::string good = tile("t/good.las", 0, 0);
  const std::string in_folder = tile("t/folder.las/inner.las", 10, 0);
  // A link to a device, inside a folder and ending in .las.
  fs::create_symlink("/dev/zero", path("t/zero.las"));
  ASSERT_EQ(mkfifo(path("t/fifo.laz").c_str(), 0600), 0);
  fs::create_symlink(path("gone.las"), path("t/dangling.las"));
  const IndexReport report = build_ok({path("t"), "/dev/zero"});
  EXPECT_EQ(report.tiles_indexed, 2u);
  std::set<std::pair<std::string, std::string>> skipped;
  for (const auto& s : report.skipped) skipped.insert({s.path, s.reason});
  // A path named directly is refused as "not a regular file or folder", while entries found inside
  // a folder are "not a regular file".
  EXPECT_EQ(skipped, (std::set<std::pair<std::string, std::string>>{
                         {"/dev/zero", "not a regular file or folder"},
                         {path("t/zero.las"), "not a regular file"},
                         {path("t/fifo.laz"), "not a regular file"},
                         {path("t/dangling.las"), "No such file or directory"}}));

  // An indexed tile that became a FIFO keeps its row, named as what it now is.
  fs::remove(good);
  // The indexed tile becomes a FIFO. The update must name it without opening it, since opening
  // would block, and keep its row.
  ASSERT_EQ(mkfifo(good.c_str(), 0600), 0);
  const IndexReport update = build_ok({}, {.layer = "tiles", .update = true});
  EXPECT_EQ(update.tiles_indexed, 2u);
  ASSERT_EQ(update.skipped.size(), 1u);
  EXPECT_EQ(update.skipped[0].path, good);
  EXPECT_EQ(update.skipped[0].reason, "not a regular file");
  // in_folder sorts before good.las, so it holds fid 1.
  EXPECT_EQ(query(path("index.gpkg"), "SELECT location FROM tiles ORDER BY fid"), (Rows{{in_folder}, {good}}));
}

TEST_F(BuilderTest, AStopRequestEndsTheBuildWritingNothing) {
  tile("t/a.las", 0, 0);
  std::ofstream(path("index.gpkg")) << "an earlier index";
  std::stop_source stop;
  // The stop is requested before the build starts, so the very first read already sees it.
  stop.request_stop();
  auto report = build_index(path("index.gpkg"), {path("t")}, {.layer = "tiles", .stop = stop.get_token()});
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), TileIndexError::Kind::Cancelled);
  EXPECT_EQ(file_bytes(path("index.gpkg")), "an earlier index");

  fs::remove(path("index.gpkg"));
  build_ok({path("t")});
  tile("t/b.las", 10, 0);
  const std::string before = file_bytes(path("index.gpkg"));
  // The same stop on an update, with a new tile waiting to be added, leaves the index byte for
  // byte as it was.
  report = build_index(path("index.gpkg"), {path("t")}, {.layer = "tiles", .update = true, .stop = stop.get_token()});
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), TileIndexError::Kind::Cancelled);
  EXPECT_EQ(file_bytes(path("index.gpkg")), before);
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"index.gpkg", "t"}));
}

// Whether another open file description can take the lock of the file at `path`.
bool lockable(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // flock locks belong to the open file description, so this fresh descriptor conflicts with any
  // lock held elsewhere, including in this process.
  const bool locked = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (fd >= 0) close(fd);
  return locked;
}

TEST_F(BuilderTest, TemporariesOfKilledBuildsAreRemovedThoseOfLiveOnesKept) {
  tile("t/a.las", 0, 0);
  // What a killed build leaves: its temporary, unlocked. Names of other forms are not ours to remove.
  for (const char* name : {".index.gpkg.karvik-Ab3xYz.gpkg", ".index.gpkg.karvik-short.gpkg",
                           ".other.gpkg.karvik-Ab3xYz.gpkg", ".index.gpkg.karvik-Ab3xYz.las"}) {
    std::ofstream(path(name)) << "left behind";
  }
  // A live writer's: SQLite opening, writing and closing the file by its name keeps the writer's lock.
  auto live = io::StagedOutput::create_named(path("index.gpkg"));
  ASSERT_TRUE(live);
  {
    auto db = sqlite::open(live->temporary_path(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db);
    ASSERT_TRUE(sqlite::exec(db->get(), "CREATE TABLE t (x); INSERT INTO t VALUES (1)"));
  }
  EXPECT_FALSE(lockable(live->temporary_path()));
  EXPECT_TRUE(lockable(path(".index.gpkg.karvik-Ab3xYz.gpkg")));

  // The build removes only the unlocked temporary of matching form; the live one and the other
  // names remain.
  build_ok({path("t")});
  const std::string live_name = fs::path(live->temporary_path()).filename().string();
  std::vector<std::string> expected = {".index.gpkg.karvik-Ab3xYz.las", ".index.gpkg.karvik-short.gpkg",
                                       ".other.gpkg.karvik-Ab3xYz.gpkg", live_name, "index.gpkg", "t"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folder_entries(), expected);
  EXPECT_FALSE(lockable(live->temporary_path()));
}

// A VFS over the default one whose writes to main database files pass
// through the file layer's fault plan (io::plan_fault): past the plan's
// bytes they fail with SQLITE_FULL, as on a full disk.
class FaultVfs {
 public:
  static constexpr char kName[] = "karvik-fault";
  // A copy of the default VFS that replaces only its name, file size, app data and xOpen; every
  // other call goes straight to the base.
  FaultVfs() : base_(sqlite3_vfs_find(nullptr)), vfs_(*base_) {
    vfs_.zName = kName;
    // SQLite allocates this much per file, which must hold our File followed by the base VFS's own
    // file.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &FaultVfs::open_file;
    // Registered without becoming the default, so only opens that name kName use it.
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 0), SQLITE_OK);
  }
  ~FaultVfs() { sqlite3_vfs_unregister(&vfs_); }

 private:
  // Our file, the base VFS's file right after it.
  struct File {
    sqlite3_file file;
    const char* name;
    bool main_db;
  };
  static sqlite3_file* base_file(sqlite3_file* f) {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(f) + 1);
  }
  // Calls the base file's method in the same slot with the base file object.
  template <auto Method, typename... Args>
  static int forward(sqlite3_file* f, Args... args) {
    return (base_file(f)->pMethods->*Method)(base_file(f), args...);
  }
  static int write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    const File* file = reinterpret_cast<File*>(f);
    const auto size = static_cast<std::size_t>(amount);
    // Any write larger than the plan still allows fails whole with SQLITE_FULL; no partial write
    // is made.
    if (file->main_db && io::allowed_bytes(io::FaultPlan::Operation::write, file->name, size) < size) {
      return SQLITE_FULL;
    }
    return forward<&sqlite3_io_methods::xWrite>(f, data, amount, offset);
  }
  static int open_file(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    const FaultVfs* self = static_cast<FaultVfs*>(vfs->pAppData);
    File* file = reinterpret_cast<File*>(f);
    // SQLite may open temporary files without a name, so an empty string stands in for null.
    file->name = name ? name : "";
    file->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    // pMethods stays null unless the base open succeeds, so a failed open is not closed through
    // our methods.
    file->file.pMethods = nullptr;
    const int rc = self->base_->xOpen(self->base_, name, base_file(f), flags, out_flags);
    if (base_file(f)->pMethods) file->file.pMethods = &kMethods;
    return rc;
  }
  // Version 1: no WAL, no memory mapping, which would bypass xWrite.
  static constexpr sqlite3_io_methods kMethods = {
      1,
      &forward<&sqlite3_io_methods::xClose>,
      &forward<&sqlite3_io_methods::xRead, void*, int, sqlite3_int64>,
      &write,
      &forward<&sqlite3_io_methods::xTruncate, sqlite3_int64>,
      &forward<&sqlite3_io_methods::xSync, int>,
      &forward<&sqlite3_io_methods::xFileSize, sqlite3_int64*>,
      &forward<&sqlite3_io_methods::xLock, int>,
      &forward<&sqlite3_io_methods::xUnlock, int>,
      &forward<&sqlite3_io_methods::xCheckReservedLock, int*>,
      &forward<&sqlite3_io_methods::xFileControl, int, void*>,
      &forward<&sqlite3_io_methods::xSectorSize>,
      &forward<&sqlite3_io_methods::xDeviceCharacteristics>,
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // the methods of later versions
  };
  sqlite3_vfs* base_;
  sqlite3_vfs vfs_;
};

// A write that fails while a large transaction spills its cache, as an
// update's does on a full disk, leaves the pager with a hot journal: it must
// be rolled back, the file as it was and no journal left.
TEST(IndexTransaction, AWriteFailingOnAFullDiskLeavesTheFileAsItWasWithoutJournal) {
  TempDir dir;
  const fs::path file = dir / "index.gpkg";
  // Twenty rows of 1000 random bytes form the baseline whose bytes must survive.
  Gpkg(file).exec("CREATE TABLE t (x BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                  " WHERE i < 20) INSERT INTO t SELECT randomblob(1000) FROM n");
  const std::string before = file_bytes(file);
  const FaultVfs vfs;
  {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE, FaultVfs::kName), SQLITE_OK);
    const sqlite::Database db(handle);
    ASSERT_TRUE(sqlite::exec(db.get(), "PRAGMA cache_size = 8"));  // spills after a few pages
    sqlite::Transaction transaction(db.get());
    ASSERT_TRUE(transaction.begin("BEGIN"));
    // Rewriting every row dirties more pages than the cache of 8 holds, so pages spill to the file
    // inside the transaction.
    ASSERT_TRUE(sqlite::exec(db.get(), "UPDATE t SET x = randomblob(1000)"));
    // From here on, writes to the main database file fail according to the plan.
    io::plan_fault(io::FaultPlan{io::FaultPlan::Operation::write, "index.gpkg", 0, ENOSPC});
    const auto full = sqlite::exec(db.get(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                                             " WHERE i < 200) INSERT INTO t SELECT randomblob(4000) FROM n");
    // The plan is cleared before any assertion can return, so later tests write normally.
    io::plan_fault(std::nullopt);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "database or disk is full");
  }
  // Once the handle and transaction are gone, no journal may remain and the file must match its
  // earlier bytes and still hold 20 rows.
  EXPECT_FALSE(fs::exists(dir / "index.gpkg-journal"));
  EXPECT_EQ(file_bytes(file), before);
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const sqlite::Database read_only(reader);
  sqlite::Statement count(read_only.get(), "SELECT count(*) FROM t");
  ASSERT_TRUE(count.prepared()) << count.errmsg();
  ASSERT_TRUE(count.step().value_or(false)) << count.errmsg();
  EXPECT_EQ(sqlite3_column_int(count.get(), 0), 20);
}

// The real files of other programs: every readable one indexes, every broken one is named.
TEST_F(BuilderTest, RealSamples) {
  const std::set<std::string> broken = {
      "laszip__broken_coder.laz",        "laszip__broken_compressor.laz",     "laszip__broken_type.laz",
      "laszip__broken_version.laz",      "pdal__1.2-with-color-clipped.las", "pdal__garbage_nVariableLength.las"};
  std::size_t readable = 0, with_chunks = 0;
  for (const auto& entry : fs::directory_iterator(KARVIK_SAMPLES_DIR)) {
    const std::string name = entry.path().filename().string();
    // Folders and the samples' notes are not tiles.
    if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
    // Each alone: the samples come in many coordinate systems.
    const std::string index = "sample-" + std::to_string(readable) + ".gpkg";
    auto report = build_index(path(index), {entry.path().string()}, {});
    if (broken.contains(name)) {
      EXPECT_FALSE(report.has_value()) << name;
      const auto logged = warnings();
      EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string& w) {
        // Skips are logged under the absolute, normalised path the search produces.
        return w.starts_with("karvik: Skipped " + fs::absolute(entry.path()).lexically_normal().string() + ": ");
      })) << name;
      continue;
    }
    ASSERT_TRUE(report.has_value()) << name << ": " << report.error().to_string();
    EXPECT_EQ(report->tiles_indexed, 1u) << name;
    // Chunk bounds where every point decodes; none, with the reason, where some do not.
    const std::string location = fs::absolute(entry.path()).lexically_normal().string();
    // Three outcomes: chunk bounds matching a full decode; no entry for a tile without points; or
    // no entry and exactly one without_chunks reason, equal to the decode error.
    if (auto units = decoded_units(location); units && !units->empty()) {
      expect_decoded_bounds(path(index), location);
      EXPECT_TRUE(report->without_chunks.empty()) << name;
      ++with_chunks;
    } else if (units) {
      EXPECT_FALSE(chunk_entry(path(index), location).has_value()) << name << " holds no point";
    } else {
      EXPECT_FALSE(chunk_entry(path(index), location).has_value()) << name;
      ASSERT_EQ(report->without_chunks.size(), 1u) << name;
      EXPECT_EQ(report->without_chunks[0].reason, units.error()) << name;
    }
    auto file = io::InputFile::open(entry.path().string());
    auto header = las::read_header(*file);
    ASSERT_TRUE(header) << name;
    EXPECT_EQ(query(path(index), "SELECT point_count, las_version FROM tiles"),
              (Rows{{std::to_string(header->header.number_of_points()), header->header.version().text()}}))
        << name;
    ++readable;
  }
  EXPECT_EQ(readable, 53u);
  EXPECT_GT(with_chunks, 40u);
  const auto srs_of = [&](const std::string& sample) {
    build_ok({std::string(KARVIK_SAMPLES_DIR) + "/" + sample}, {}, "one.gpkg");
    return query(path("one.gpkg"), "SELECT srs_id FROM gpkg_contents WHERE data_type = 'features'")[0][0];
  };
  EXPECT_EQ(srs_of("pdal__epsg_4326.las"), "4326");           // GeoTIFF keys only
  EXPECT_EQ(srs_of("laz-rs__point10.las"), "-1");             // none
  EXPECT_EQ(srs_of("pdal__permutations_1.2_0.las"), "26915"); // WKT and GeoTIFF keys

  // The eight tiles of one dataset, in one index, extract what a hand-made index over them does.
  const std::string tiles = std::string(KARVIK_SAMPLES_DIR) + "/entwine-ellipsoid-multi-laz";
  const IndexReport report = build_ok({tiles}, {}, "ellipsoid.gpkg");
  EXPECT_EQ(report.tiles_indexed, 8u);
  std::vector<std::pair<std::string, Rect>> hand_made;
  for (const auto& row : query(path("ellipsoid.gpkg"), "SELECT location FROM tiles ORDER BY fid")) {
    auto file = io::InputFile::open(row[0]);
    const las::Bounds b = las::read_header(*file)->header.bounds();
    // The hand-made footprints come straight from each header's bounds.
    hand_made.push_back({row[0], Rect::from_pairs(b.min.x, b.max.x, b.min.y, b.max.y)});
  }
  write_index(path("hand.gpkg"), hand_made);
  auto contents = query(path("ellipsoid.gpkg"), "SELECT min_x, max_x, min_y, max_y FROM gpkg_contents WHERE data_type = 'features'")[0];
  const double mid_x = (std::stod(contents[0]) + std::stod(contents[1])) / 2;
  const double mid_y = (std::stod(contents[2]) + std::stod(contents[3])) / 2;
  // A box around the middle of the index's extent, so that it meets several tiles.
  const AxisAlignedBox box(mid_x - 40, mid_x + 10, mid_y - 15, mid_y + 40);
  auto by_hand = pipeline::ExtractionPipeline(path("hand.gpkg"), path("by_hand.laz"), false).execute(box);
  auto built = pipeline::ExtractionPipeline(path("ellipsoid.gpkg"), path("built.laz"), false).execute(box);
  ASSERT_TRUE(by_hand && built);
  EXPECT_GT(built->points_written, 0u);
  EXPECT_EQ(built->tiles_processed, by_hand->tiles_processed);
  EXPECT_EQ(file_bytes(path("built.laz")), file_bytes(path("by_hand.laz")));
}

TEST_F(BuilderTest, UpdateAddsRereadsAndRemovesTilesKeepingFids) {
  tile("t/a.las", 0, 0);
  tile("t/b.las", 10, 0);
  tile("t/c.las", 20, 0);
  build_ok({path("t")});
  const Rows before = query(path("index.gpkg"), "SELECT fid, location, modified FROM tiles ORDER BY fid");

  // b rewritten with more points elsewhere, c deleted, d added.
  TileOptions options;
  options.vlrs = {kRdNewVlr()};
  // b is rewritten as a 6 x 6 grid at 50, changing its point count, footprint and stamp.
  write_tile(path("t/b.las"), grid(50, 50, 6, 1.0), options);
  fs::remove(path("t/c.las"));
  tile("t/d.las", 30, 0);
  const IndexReport report = build_ok({path("t")}, {.layer = "tiles", .update = true});
  EXPECT_EQ(report.tiles_indexed, 3u);
  // Only b and d are read; a is kept unread and c is removed.
  EXPECT_EQ(report.tiles_read, 2u);
  EXPECT_EQ(report.tiles_removed, 1u);

  const Rows after = query(path("index.gpkg"), "SELECT fid, location, point_count FROM tiles ORDER BY fid");
  // Kept and reread rows keep their fids, and c's fid 3 is not given to d.
  EXPECT_EQ(after, (Rows{{"1", path("t/a.las"), "16"}, {"2", path("t/b.las"), "36"}, {"4", path("t/d.las"), "16"}}));
  // a's unchanged modified time shows its row was not rewritten.
  EXPECT_EQ(query(path("index.gpkg"), "SELECT modified FROM tiles WHERE fid = 1")[0][0], before[0][2]);
  // The R-tree follows the rows: b's new footprint, c gone.
  EXPECT_EQ(query(path("index.gpkg"), "SELECT id, minx, maxy FROM rtree_tiles_geom ORDER BY id"),
            (Rows{{"1", "0.0", "3.0"}, {"2", "50.0", "55.0"}, {"4", "30.0", "3.0"}}));
  EXPECT_EQ(query(path("index.gpkg"), "SELECT min_x, min_y, max_x, max_y FROM gpkg_contents WHERE data_type = 'features'"),
            (Rows{{"0.0", "0.0", "55.0", "55.0"}}));
  auto reader = TileIndexReader::open(path("index.gpkg"));
  auto tiles = reader->read_tiles(std::nullopt, AxisAlignedBox(52, 53, 52, 53));
  ASSERT_TRUE(tiles);
  EXPECT_EQ(tiles->front().location, path("t/b.las"));

  // Nothing changed: every row kept, nothing read, even without paths.
  const IndexReport again = build_ok({}, {.layer = "tiles", .update = true});
  EXPECT_EQ(again.tiles_indexed, 3u);
  EXPECT_EQ(again.tiles_read, 0u);

  // A file that cannot be read again keeps its row as it was.
  std::ofstream(path("t/a.las"), std::ios::trunc) << "broken now";
  const IndexReport broken = build_ok({}, {.layer = "tiles", .update = true});
  EXPECT_EQ(broken.tiles_indexed, 3u);
  ASSERT_EQ(broken.skipped.size(), 1u);
  EXPECT_EQ(broken.skipped[0].path, path("t/a.las"));
  EXPECT_EQ(query(path("index.gpkg"), "SELECT point_count, modified FROM tiles WHERE fid = 1"),
            (Rows{{"16", before[0][2]}}));

  // An update of an index that does not exist yet creates it.
  EXPECT_EQ(build_ok({path("t/d.las")}, {.layer = "tiles", .update = true}, "fresh.gpkg").tiles_indexed, 1u);
}

TEST_F(BuilderTest, UpdateRefusesWhatItCannotUpdateAndChangesNothing) {
  tile("t/a.las", 0, 0);
  build_ok({path("t")});
  tile("t/utm.las", 10, 0, {utm31()});
  const std::string ours = file_bytes(path("index.gpkg"));
  const IndexOptions update{.layer = "tiles", .update = true};
  // The kept row counts "in the index" against the new tile's different system, and the file is
  // left unchanged.
  EXPECT_EQ(build_error({path("t")}, update),
            "Output file error: the tiles have different coordinate systems, and an index holds one: EPSG:28992 "
            "(1 tile, in the index) and EPSG:32631 (1 tile, e.g. " + path("t/utm.las") +
                "); the index is unchanged: " + path("index.gpkg"));
  EXPECT_EQ(file_bytes(path("index.gpkg")), ours);
  EXPECT_EQ(build_error({path("t/a.las")}, {.layer = "other", .update = true}),
            "Output file error: the GeoPackage has no feature table 'other'; the index is unchanged: " +
                path("index.gpkg"));

  // Indexes of other tools: one without a location column, one without our other columns.
  Gpkg lidr(path("lidr.gpkg"));
  lidr.standard_tables();
  lidr.exec("INSERT INTO gpkg_contents VALUES ('tiles', 'features')");
  lidr.exec("INSERT INTO gpkg_geometry_columns VALUES ('tiles', 'geom')");
  lidr.exec("CREATE TABLE tiles (fid INTEGER PRIMARY KEY, filename TEXT, geom BLOB)");
  lidr.exec("INSERT INTO tiles (filename) VALUES ('x.laz')");
  Gpkg plain(path("plain.gpkg"));
  plain.standard_tables();
  plain.feature_table();
  plain.tile("x.laz", {0, 0, 1, 1});
  const std::string lidr_bytes = file_bytes(path("lidr.gpkg")), plain_bytes = file_bytes(path("plain.gpkg"));
  EXPECT_EQ(build_error({path("t/a.las")}, update, "lidr.gpkg"),
            "Output file error: not a karvik tile index: the table 'tiles' has no location column; the index is "
            "unchanged: " + path("lidr.gpkg"));
  EXPECT_EQ(build_error({path("t/a.las")}, update, "plain.gpkg"),
            "Output file error: not a karvik tile index: the table 'tiles' lacks the columns point_count, "
            "point_format, las_version, min_z, max_z, file_size, modified; the index is unchanged: " +
                path("plain.gpkg"));
  EXPECT_EQ(file_bytes(path("lidr.gpkg")), lidr_bytes);
  EXPECT_EQ(file_bytes(path("plain.gpkg")), plain_bytes);
  std::ofstream(path("text.gpkg")) << "not a database";
  // A file that is not a database is also refused as an output error and left as it was.
  EXPECT_TRUE(build_error({path("t/a.las")}, update, "text.gpkg").starts_with("Output file error: "));
  EXPECT_EQ(file_bytes(path("text.gpkg")), "not a database");
}

TEST_F(BuilderTest, AnyLayerNameIsWrittenAndUpdated) {
  tile("a.las", 0, 0);
  // A layer name with quotes and a semicolon must be quoted as one identifier wherever it is used.
  const IndexOptions options{.layer = "tiles \"2024\"; drop", .update = false};
  build_ok({path("a.las")}, options);
  tile("b.las", 10, 0);
  EXPECT_EQ(build_ok({path("b.las")}, {.layer = options.layer, .update = true}).tiles_indexed, 2u);
  // The R-tree table's name embeds the layer name, with its quotes doubled in SQL.
  EXPECT_EQ(query(path("index.gpkg"), "SELECT count(*) FROM \"rtree_tiles \"\"2024\"\"; drop_geom\""),
            Rows{{"2"}});
  auto reader = TileIndexReader::open(path("index.gpkg"));
  auto tiles = reader->read_tiles(std::nullopt, AxisAlignedBox(11, 12, 1, 2));
  ASSERT_TRUE(tiles) << tiles.error().to_string();
  EXPECT_EQ(tiles->front().location, path("b.las"));
}

TEST_F(BuilderTest, UpdateGivesAnIndexWithoutCoordinateSystemTheNewTilesOne) {
  tile("t/a.las", 0, 0, {});
  build_ok({path("t")});
  tile("t/b.las", 10, 0, {utm31()});
  build_ok({path("t")}, {.layer = "tiles", .update = true});
  EXPECT_EQ(query(path("index.gpkg"), "SELECT srs_id FROM gpkg_contents WHERE data_type = 'features'"),
            Rows{{"32631"}});
  // Every geometry is rewritten to name the new SRS, including the row written when the index had
  // none.
  EXPECT_EQ(query(path("index.gpkg"), "SELECT DISTINCT substr(hex(geom), 9, 8) FROM tiles"), Rows{{"777F0000"}});
}

// Points in a pattern that gives every unit bounds of its own.
std::vector<TilePoint> scattered(std::size_t count) {
  std::vector<TilePoint> points;
  for (std::size_t i = 0; i < count; ++i) {
    // x shifts by one every 20000 points and y steps by a multiplier modulo 4001, so each run of
    // points gets bounds of its own.
    points.push_back({100 + static_cast<double>(i % 997) * 0.25 + static_cast<double>(i / 20000),
                      200 + static_cast<double>((i * 7919) % 4001) * 0.01, static_cast<double>(i % 1009) * 0.02 - 3});
  }
  return points;
}

TEST_F(BuilderTest, ChunkBoundsAreThoseOfAFullDecodeOfEachUnit) {
  const struct {
    const char* name;
    std::uint8_t format;
    bool compressed;
  } cases[] = {{"slices.las", 1, false}, {"f1.laz", 1, true}, {"f3.laz", 3, true},
               {"f6.laz", 6, true},      {"f7.laz", 7, true}};
  for (const auto& c : cases) {
    TileOptions options;
    options.format = c.format;
    options.compressed = c.compressed;
    options.vlrs = {kRdNewVlr()};
    // 110000 points per tile, in one uncompressed and four compressed point formats.
    write_tile(path(c.name), scattered(110'000), options);
  }
  const IndexReport report = build_ok({dir_.path().string()});
  EXPECT_EQ(report.tiles_indexed, 5u);
  EXPECT_TRUE(report.without_chunks.empty());
  for (const auto& c : cases) {
    expect_decoded_bounds(path("index.gpkg"), path(c.name));
    // Three units for each tile: 50000, 50000 and 10000 points, as the chunk rows below show.
    EXPECT_EQ(decoded_units(path(c.name))->size(), 3u) << c.name;
  }

  // The table as written: its columns, its index, and a row of every chunk of every tile.
  const fs::path gpkg = path("index.gpkg");
  // Every column is NOT NULL, and fid is the only primary key.
  EXPECT_EQ(query(gpkg, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('tiles_chunks')"),
            (Rows{{"fid", "INTEGER", "1", "1"},         {"tile_fid", "INTEGER", "1", "0"},
                  {"chunk", "INTEGER", "1", "0"},       {"first_point", "INTEGER", "1", "0"},
                  {"point_count", "INTEGER", "1", "0"}, {"min_x", "DOUBLE", "1", "0"},
                  {"max_x", "DOUBLE", "1", "0"},        {"min_y", "DOUBLE", "1", "0"},
                  {"max_y", "DOUBLE", "1", "0"},        {"min_z", "DOUBLE", "1", "0"},
                  {"max_z", "DOUBLE", "1", "0"},        {"file_size", "INTEGER", "1", "0"},
                  {"file_modified_ns", "INTEGER", "1", "0"}}));
  // The index is on tile_fid and then chunk, matching lookups of a tile's chunks in order.
  EXPECT_EQ(query(gpkg, "SELECT name FROM pragma_index_info('tiles_chunks_tile_fid')"),
            (Rows{{"tile_fid"}, {"chunk"}}));
  const FileStamp stamp = *file_stamp(path("slices.las"));
  EXPECT_EQ(query(gpkg, "SELECT chunk, first_point, point_count, file_size, file_modified_ns FROM tiles_chunks"
                        " WHERE tile_fid = (SELECT fid FROM tiles WHERE location = '" + path("slices.las") +
                        "') ORDER BY chunk"),
            (Rows{{"0", "0", "50000", std::to_string(stamp.size), std::to_string(stamp.modified_ns)},
                  {"1", "50000", "50000", std::to_string(stamp.size), std::to_string(stamp.modified_ns)},
                  {"2", "100000", "10000", std::to_string(stamp.size), std::to_string(stamp.modified_ns)}}));
  // Five tiles of three chunks each give 15 rows.
  EXPECT_EQ(query(gpkg, "SELECT count(*) FROM tiles_chunks"), Rows{{"15"}});
}

TEST_F(BuilderTest, ATileWhosePointsCannotAllBeReadGetsNoChunkRows) {
  const std::string good = tile("good.laz", 0, 0, {kRdNewVlr()}, true);
  // A LAZ tile whose header announces a point more than its chunks hold: the header reads, the points do not.
  const std::string short_tile = tile("short.laz", 10, 0, {kRdNewVlr()}, true);
  {
    std::fstream f(short_tile, std::ios::in | std::ios::out | std::ios::binary);
    // One more than the 16 points the chunks hold.
    const std::uint32_t count = 17;
    f.seekp(107);  // the legacy point count of a LAS 1.2 header
    f.write(reinterpret_cast<const char*>(&count), 4);
  }
  const IndexReport report = build_ok({dir_.path().string()});
  EXPECT_EQ(report.tiles_indexed, 2u);
  ASSERT_EQ(report.without_chunks.size(), 1u);
  EXPECT_EQ(report.without_chunks[0].path, short_tile);
  EXPECT_EQ(warnings(), std::vector<std::string>{"karvik: No chunk bounds for " + short_tile +
                                                 " (it will be read whole): " + report.without_chunks[0].reason});
  EXPECT_EQ(query(path("index.gpkg"), "SELECT t.location, count(c.fid) FROM tiles t LEFT JOIN tiles_chunks c"
                                      " ON c.tile_fid = t.fid GROUP BY t.fid ORDER BY t.fid"),
            (Rows{{good, "1"}, {short_tile, "0"}}));
  EXPECT_FALSE(chunk_entry(path("index.gpkg"), short_tile).has_value());
  expect_decoded_bounds(path("index.gpkg"), good);
}

TEST_F(BuilderTest, WithoutChunksTheIndexHoldsHeadersOnly) {
  const std::string a = tile("a.laz", 0, 0, {kRdNewVlr()}, true);
  build_ok({a}, {.layer = "tiles", .update = false, .chunks = false});
  // Without chunks, neither the chunk table nor its contents row is created.
  EXPECT_EQ(query(path("index.gpkg"), "SELECT table_name FROM gpkg_contents"), Rows{{"tiles"}});
  EXPECT_EQ(query(path("index.gpkg"), "SELECT count(*) FROM sqlite_master WHERE name LIKE 'tiles_chunks%'"),
            Rows{{"0"}});
  EXPECT_FALSE(chunk_entry(path("index.gpkg"), a).has_value());
}

TEST_F(BuilderTest, UpdateKeepsTheChunkBoundsCurrent) {
  const std::string a = tile("t/a.las", 0, 0), b = tile("t/b.laz", 10, 0, {kRdNewVlr()}, true);
  const std::string c = tile("t/c.las", 20, 0);
  const fs::path gpkg = path("index.gpkg");
  build_ok({path("t")});
  const auto rows_of = [&](const std::string& location) {
    return query(gpkg, "SELECT c.fid, c.min_x, c.max_x FROM tiles_chunks c JOIN tiles t ON t.fid = c.tile_fid"
                       " WHERE t.location = '" + location + "' ORDER BY c.chunk");
  };
  const Rows a_rows = rows_of(a);
  ASSERT_EQ(a_rows.size(), 1u);

  // b rewritten elsewhere with the same size (only its time and bounds tell), c deleted, d added.
  TileOptions compressed;
  compressed.compressed = true;
  compressed.vlrs = {kRdNewVlr()};
  const std::uint64_t b_size = fs::file_size(b);
  write_tile(b, grid(60, 0, 4, 1.0), compressed);
  // The same size ensures that only the modification time and the bounds reveal the rewrite.
  ASSERT_EQ(fs::file_size(b), b_size);
  fs::remove(c);
  const std::string d = tile("t/d.laz", 30, 0, {kRdNewVlr()}, true);
  const IndexReport report = build_ok({path("t")}, {.layer = "tiles", .update = true});
  EXPECT_EQ(report.tiles_read, 2u);
  // a is unchanged, so its chunk rows, fids included, stay exactly as they were.
  EXPECT_EQ(rows_of(a), a_rows);
  EXPECT_EQ(rows_of(b)[0][1], "60.0");
  for (const std::string& tile : {a, b, d}) expect_decoded_bounds(gpkg, tile);
  // One chunk row per tile: c's rows went with its tile and b's old rows were replaced.
  EXPECT_EQ(query(gpkg, "SELECT count(*) FROM tiles_chunks"), Rows{{"3"}});

  // Rows that are not sound (here: a gap) are replaced although the file is unchanged.
  Gpkg(gpkg).exec("UPDATE tiles_chunks SET chunk = 1 WHERE fid = " + a_rows[0][0]);
  EXPECT_EQ(build_ok({}, {.layer = "tiles", .update = true}).tiles_read, 1u);
  expect_decoded_bounds(gpkg, a);
  EXPECT_EQ(build_ok({}, {.layer = "tiles", .update = true}).tiles_read, 0u);

  // Without chunks an update drops them; with them again, every tile gets them.
  build_ok({}, {.layer = "tiles", .update = true, .chunks = false});
  EXPECT_EQ(query(gpkg, "SELECT table_name FROM gpkg_contents"), Rows{{"tiles"}});
  EXPECT_EQ(query(gpkg, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'tiles_chunks%'"), Rows{{"0"}});
  EXPECT_FALSE(chunk_entry(gpkg, a).has_value());
  EXPECT_EQ(build_ok({}, {.layer = "tiles", .update = true}).tiles_read, 3u);
  for (const std::string& tile : {a, b, d}) expect_decoded_bounds(gpkg, tile);
  EXPECT_EQ(query(gpkg, "SELECT data_type FROM gpkg_contents WHERE table_name = 'tiles_chunks'"),
            Rows{{"attributes"}});

  // A table of that name that is not ours is refused, the index unchanged.
  Gpkg(gpkg).exec("DROP TABLE tiles_chunks; CREATE TABLE tiles_chunks (fid INTEGER PRIMARY KEY, notes TEXT)");
  const std::string before = file_bytes(gpkg);
  EXPECT_EQ(build_error({}, {.layer = "tiles", .update = true}),
            "Output file error: the table 'tiles_chunks' is not a karvik chunk table: it lacks the columns "
            "tile_fid, chunk, first_point, point_count, min_x, max_x, min_y, max_y, min_z, max_z, file_size, "
            "file_modified_ns; the index is unchanged: " + gpkg.string());
  EXPECT_EQ(file_bytes(gpkg), before);
}

}  // namespace
}  // namespace karvik_core::index
