/*
 * Tests TileIndexReader against GeoPackage files built on disk for each test. It covers row order
 * and geometric filtering, the errors of opening and querying, the decoding of geometry blobs with
 * and without header envelopes, chunk tables, and selection through an R-tree. Most tests build an
 * index with the Gpkg helper, open it through open_ok, and compare either the selected locations
 * or the exact error text, so messages are part of what is checked. The R-tree tests compare each
 * index against a copy whose gpkg_extensions rows are deleted, which the reader must scan, so both
 * paths must give the same fids in the same order. Two tests run ogr2ogr and need it installed.
 */
#include "index/reader.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include "geometry/box.hpp"
#include "geometry/cylinder.hpp"
#include "geometry/frustum.hpp"
#include "geometry/geometry.hpp"
#include "index/geopackage.hpp"
#include "index/sqlite.hpp"
#include "log/log.hpp"
#include "pipeline/executor.hpp"
#include "testing/gpkg_fixture.hpp"
#include "testing/las_fixture.hpp"

namespace karvik_core::index {
namespace {

using geometry::AxisAlignedBox;
using geometry::Rect;
using namespace karvik_core::testing;

// A box far wider than any tile, so read_tiles keeps every row that decodes. AxisAlignedBox takes
// min_x, max_x, min_y, max_y, while the Rect literals below are min_x, min_y, max_x, max_y.
constexpr AxisAlignedBox kEverything(-1e300, 1e300, -1e300, 1e300);

// Opens the index and records a test failure carrying the error text when opening fails.
TileIndexReader open_ok(const fs::path& path) {
  auto reader = TileIndexReader::open(path.string());
  EXPECT_TRUE(reader.has_value()) << reader.error().to_string();
  return std::move(*reader);
}

// The error text of reading every tile of the first feature table. It is an empty string when the
// read succeeds, which then also fails the caller's comparison.
std::string read_error(const fs::path& path) {
  auto tiles = open_ok(path).read_tiles(std::nullopt, kEverything);
  EXPECT_FALSE(tiles.has_value());
  return tiles ? "" : tiles.error().to_string();
}

// Rows c, a, b and a get fids 1 to 4 in that order. The full read returns all four in that order,
// the duplicate a.laz included; nothing is sorted by location or position.
TEST(TileIndexReader, ReadsTilesInRowOrderAndFiltersByGeometry) {
  TempDir dir;
  Gpkg g(dir / "index.gpkg");
  g.standard_tables();
  g.feature_table();
  g.tile("c.laz", {20, 0, 30, 10});
  g.tile("a.laz", {0, 0, 10, 10});
  g.tile("b.laz", {10, 0, 20, 10});
  g.tile("a.laz", {0, 0, 10, 10});

  const auto reader = open_ok(g.path());
  auto all = reader.read_tiles(std::nullopt, kEverything);
  ASSERT_TRUE(all) << all.error().to_string();
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].location, "c.laz");
  EXPECT_EQ((*all)[1].location, "a.laz");
  EXPECT_EQ((*all)[3].location, "a.laz");
  // Row three is b.laz, {10, 0, 20, 10}, so its bounds keep max_x 20 from the Rect's third value.
  EXPECT_EQ((*all)[2].bounds.max_x, 20);

  // A box touching the edge x = 10 meets a.laz and b.laz; a cylinder around (25, 5) meets b and c.
  auto edge = reader.read_tiles(std::nullopt, AxisAlignedBox(9, 10, 1, 2));
  // Three tiles, not two: both a.laz rows touch x = 10. The order a, b, a is row order.
  ASSERT_TRUE(edge);
  ASSERT_EQ(edge->size(), 3u);
  EXPECT_EQ((*edge)[0].location, "a.laz");
  EXPECT_EQ((*edge)[1].location, "b.laz");
  // Worked: the cylinder spans x 20 to 30 and lies 5 from b.laz's edge x = 20, equal to its
  // radius, so the tangent b is kept. c comes first because its row (fid 1) precedes b's (fid 3).
  auto circle = reader.read_tiles(std::string("tiles"), geometry::VerticalCylinder(25, 5, 5));
  ASSERT_TRUE(circle);
  ASSERT_EQ(circle->size(), 2u);
  EXPECT_EQ((*circle)[0].location, "c.laz");
  EXPECT_EQ((*circle)[1].location, "b.laz");

  // No tile meets this box, and read_tiles reports NoTilesFound rather than returning an empty
  // list.
  auto none = reader.read_tiles(std::nullopt, AxisAlignedBox(100, 200, 100, 200));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), TileIndexError::Kind::NoTilesFound);
}

TEST(TileIndexReader, ListsTablesAndReadsOnlyTheFirst) {
  TempDir dir;
  Gpkg g(dir / "index.gpkg");
  g.standard_tables();
  g.feature_table("first");
  g.feature_table("second");
  // A gpkg_contents entry of another data type. list_tables leaves it out, and the default table
  // is chosen among feature tables only.
  g.exec("INSERT INTO gpkg_contents VALUES ('raster', 'tiles')");
  g.tile("one.las", {0, 0, 1, 1}, "first");
  g.tile("two.las", {0, 0, 1, 1}, "second");
  const auto reader = open_ok(g.path());
  auto tables = reader.list_tables();
  ASSERT_TRUE(tables);
  EXPECT_EQ(*tables, (std::vector<std::string>{"first", "second"}));
  // No name given, so only the first listed feature table is read, though "second" also meets the
  // box.
  auto tiles = reader.read_tiles(std::nullopt, kEverything);
  ASSERT_TRUE(tiles);
  ASSERT_EQ(tiles->size(), 1u);
  EXPECT_EQ(tiles->front().location, "one.las");
  auto second = reader.read_tiles(std::string("second"), kEverything);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->front().location, "two.las");
}

// The table and column names contain double quotes. The reader must quote them as SQL identifiers,
// doubling each inner quote as this CREATE TABLE does.
TEST(TileIndexReader, NamesWithQuotesAreQuotedIdentifiers) {
  TempDir dir;
  Gpkg g(dir / "index.gpkg");
  g.standard_tables();
  g.exec("INSERT INTO gpkg_contents VALUES ('my \"tiles\" table', 'features')");
  g.exec("INSERT INTO gpkg_geometry_columns VALUES ('my \"tiles\" table', 'the \"geom\"')");
  g.exec("CREATE TABLE \"my \"\"tiles\"\" table\" (location TEXT, \"the \"\"geom\"\"\" BLOB)");
  g.tile("q.laz", {0, 0, 1, 1}, "my \"tiles\" table");
  auto tiles = open_ok(g.path()).read_tiles(std::nullopt, kEverything);
  ASSERT_TRUE(tiles) << tiles.error().to_string();
  EXPECT_EQ(tiles->front().location, "q.laz");
}

// Each case builds its own file and names the exact message read_tiles must give. The prefix shows
// the stage: opening, finding the table and column, preparing the query, a column's type, or
// decoding the geometry.
TEST(TileIndexReader, QueryFailures) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(Gpkg&)> build;
    std::string error;
  };
  // Flags 0x03 give envelope indicator 1 (flags >> 1) and a little-endian header. This blob is too
  // short for that envelope, as its case's message states.
  const Blob short_blob = envelope_blob(0, 1, 0, 1, 0x03, 39);
  const Case cases[] = {
      {"no gpkg tables", [](Gpkg& g) { g.exec("CREATE TABLE x (a)"); },
       "Failed to query tiles: no such table: gpkg_contents"},
      {"no feature table",
       [](Gpkg& g) {
         g.standard_tables();
         g.exec("INSERT INTO gpkg_contents VALUES ('r', 'tiles')");
       },
       "Failed to query tiles: No feature tables found"},
      {"no geometry column",
       [](Gpkg& g) {
         g.standard_tables();
         g.exec("INSERT INTO gpkg_contents VALUES ('t', 'features')");
       },
       "Failed to query tiles: No geometry column found for table 't': Query returned no rows"},
      {"no location column",
       [](Gpkg& g) {
         g.standard_tables();
         g.exec("INSERT INTO gpkg_contents VALUES ('t', 'features')");
         g.exec("INSERT INTO gpkg_geometry_columns VALUES ('t', 'geom')");
         g.exec("CREATE TABLE t (path TEXT, geom BLOB)");
       },
       "Failed to query tiles: Failed to prepare query: no such column: location"},
      {"null location",
       [](Gpkg& g) {
         g.standard_tables();
         g.feature_table();
         const Blob b = envelope_blob(0, 1, 0, 1);
         g.row("tiles", nullptr, &b);
       },
       "Failed to query tiles: Invalid column type Null at index: 0, name: location"},
      {"null geometry",
       [](Gpkg& g) {
         g.standard_tables();
         g.feature_table("tiles", "shape");
         g.row("tiles", "a.laz", nullptr);
       },
       "Failed to query tiles: Invalid column type Null at index: 1, name: shape"},
      {"integer location",
       [](Gpkg& g) {
         g.standard_tables();
         g.exec("INSERT INTO gpkg_contents VALUES ('t', 'features')");
         g.exec("INSERT INTO gpkg_geometry_columns VALUES ('t', 'geom')");
         g.exec("CREATE TABLE t (location, geom)");  // no affinity: 7 stays an integer
         // The blob here is one byte and would fail to decode, yet the location's type is what is
         // reported, so the location is checked first.
         g.exec("INSERT INTO t VALUES (7, x'00')");
       },
       "Failed to query tiles: Invalid column type Integer at index: 0, name: location"},
      {"location not utf-8",
       [](Gpkg& g) {
         g.standard_tables();
         g.feature_table();
         // The byte at index 1 of this text is not valid UTF-8, so converting the location fails
         // and the message names that byte.
         g.exec("INSERT INTO tiles (location, geom) VALUES (CAST(x'61ff' AS TEXT), x'00')");
       },
       "Failed to query tiles: Conversion error from type Text at index: 0, invalid utf-8 sequence of 1 bytes from "
       "index 1"},
      {"bad blob far away",
       [&](Gpkg& g) {
         g.standard_tables();
         g.feature_table();
         g.tile("a.laz", {0, 0, 1, 1});
         // The valid first row does not save the read. A blob cut short within its envelope fails
         // the whole call instead of being skipped, unlike a missing envelope with unreadable WKB.
         g.row("tiles", "b.laz", &short_blob);
       },
       "Failed to query tiles: Invalid geometry in tile index: Geometry blob too short for envelope"},
      {"empty blob",
       [](Gpkg& g) {
         g.standard_tables();
         g.feature_table();
         // A zero-length blob fails the plain length check before its magic or envelope is
         // examined.
         g.exec("INSERT INTO tiles (location, geom) VALUES ('a', x'')");
       },
       "Failed to query tiles: Invalid geometry in tile index: Geometry blob too short"},
  };
  // Numbers the files so that no case reads a database another case built.
  int n = 0;
  for (const auto& c : cases) {
    const fs::path path = dir / ("case" + std::to_string(n++) + ".gpkg");
    {
      Gpkg g(path);
      c.build(g);
    }
    EXPECT_EQ(read_error(path), c.error) << c.name;
  }
}

TEST(TileIndexReader, EmptyTableGivesNoTilesFound) {
  TempDir dir;
  Gpkg g(dir / "index.gpkg");
  g.standard_tables();
  g.feature_table();
  // An empty table is not a query failure. The message has no "Failed to query tiles" prefix and
  // is the same NoTilesFound error as a geometry that misses every tile.
  EXPECT_EQ(read_error(g.path()), "No tiles found intersecting the extraction geometry");
}

TEST(TileIndexReader, OpenFailures) {
  TempDir dir;
  auto missing_dir = TileIndexReader::open((dir / "nope" / "index.gpkg").string());
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().to_string(),
            "Failed to open GeoPackage: unable to open database file: " + (dir / "nope" / "index.gpkg").string());

  // The explicit length 9 keeps the NUL at index 2 inside the string, and open refuses the path
  // rather than opening the shorter name before the NUL.
  const std::string with_nul("ab\0c.gpkg", 9);
  auto nul = TileIndexReader::open(with_nul);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().to_string(), "Failed to open GeoPackage: nul byte found in provided data at position: 2");

  // A missing file inside an existing directory fails at open and is not created.
  const fs::path mistyped = dir / "mistyped.gpkg";
  auto missing = TileIndexReader::open(mistyped.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Failed to open GeoPackage: unable to open database file: " + mistyped.string());
  EXPECT_FALSE(fs::exists(mistyped));
  // An existing empty file is an empty database.
  const fs::path empty = dir / "empty.gpkg";
  // A zero-byte file opens and fails only at the first query, since SQLite treats it as an empty
  // database.
  std::ofstream{empty};
  EXPECT_EQ(read_error(empty), "Failed to query tiles: no such table: gpkg_contents");

  const fs::path text = dir / "text.gpkg";
  // 4096 bytes of text still open without error. The file is refused only when read_tiles runs its
  // first query, which is why read_error, expecting open to succeed, sees the message.
  std::ofstream(text) << std::string(4096, 'x');
  EXPECT_EQ(read_error(text), "Failed to query tiles: file is not a database");

  // Not SQLite's private temporary database.
  auto empty_path = TileIndexReader::open("");
  ASSERT_FALSE(empty_path);
  EXPECT_EQ(empty_path.error().to_string(), "Failed to open GeoPackage: the path is empty");
}

// A path is a file's path, never an SQLite URI (BuilderTest.IndexPathsAreNeverUris opens "file:x.gpkg").
TEST(TileIndexReader, UrisAreNotInterpreted) {
  TempDir dir;
  Gpkg g(dir / "index.gpkg");
  g.standard_tables();
  g.feature_table();
  g.tile("a.laz", {0, 0, 1, 1});
  // Neither a file: URI with a query string nor the in-memory name is interpreted. Each is taken
  // as a file name that does not exist, so open fails with the path as given.
  for (const std::string& uri : {"file:" + (dir / "index.gpkg").string() + "?mode=ro", std::string("file::memory:")}) {
    auto reader = TileIndexReader::open(uri);
    ASSERT_FALSE(reader) << uri;
    EXPECT_EQ(reader.error().to_string(), "Failed to open GeoPackage: unable to open database file: " + uri);
  }
  // Only index.gpkg is in the directory afterwards, so no file named after either URI was created.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ExtractBoundsFromBlob, Failures) {
  struct Case {
    Blob blob;
    const char* text;
  };
  // Every rejected blob is InvalidGeometry, and its text is the shared prefix followed by the
  // specific reason.
  Blob bad_magic = envelope_blob(0, 1, 0, 1);
  // Alters the second magic byte of an otherwise valid blob, so only the magic check can fail.
  bad_magic[1] = 0x51;
  // Seven zero bytes are shorter than the 8-byte header, so the length is refused before the magic
  // is compared.
  Blob short_bad_magic(7, 0);
  // Bit 0 of the flags is the byte order and bits 1 to 3 are the envelope indicator. 0x0A gives 5
  // and 0x0F gives 7, beyond the indicators 1 to 4 that decode. 0x00 and 0x20 have indicator 0, no
  // envelope, so the WKB after the header is read instead. With bit 5 set, that WKB is refused
  // outright.
  const Case cases[] = {
      {Blob(7, 0x47), "Geometry blob too short"},
      {short_bad_magic, "Geometry blob too short"},
      {bad_magic, "Invalid GeoPackage geometry magic bytes"},
      {envelope_blob(0, 1, 0, 1, 0x00), "Geometry has no envelope and unknown WKB geometry type 0"},
      {envelope_blob(0, 1, 0, 1, 0x20), "Geometry has no envelope and is not WKB"},
      {envelope_blob(0, 1, 0, 1, 0x0A), "Unknown envelope type: 5"},
      {envelope_blob(0, 1, 0, 1, 0x0F), "Unknown envelope type: 7"},
      {envelope_blob(0, 1, 0, 1, 0x03, 39), "Geometry blob too short for envelope"},
      {envelope_blob(0, 1, 0, 1, 0x09, 8), "Geometry blob too short for envelope"},
  };
  for (const auto& c : cases) {
    auto r = TileIndexReader::extract_bounds_from_blob(c.blob);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), TileIndexError::Kind::InvalidGeometry);
    EXPECT_EQ(r.error().to_string(), std::string("Invalid geometry in tile index: ") + c.text);
  }
}

TEST(ExtractBoundsFromBlob, DecodesEveryIndicatorAndByteOrder) {
  // Indicators 2 to 4 carry z or m ranges after x/y in the header, but only x/y are compared.
  // Setting 0x30 turns on bits 4 and 5 to show they are ignored when an envelope is present.
  for (std::uint8_t indicator = 1; indicator <= 4; ++indicator) {
    for (std::uint8_t little = 0; little <= 1; ++little) {
      // Bits 4 to 7 (empty, extended type) are not examined.
      const auto flags = static_cast<std::uint8_t>(indicator << 1 | little | 0x30);
      auto r = TileIndexReader::extract_bounds_from_blob(envelope_blob(1.5, 2.5, -3, 4e6, flags, 40));
      ASSERT_TRUE(r) << int(indicator);
      EXPECT_EQ(r->min_x, 1.5);
      EXPECT_EQ(r->max_x, 2.5);
      EXPECT_EQ(r->min_y, -3);
      EXPECT_EQ(r->max_y, 4e6);
    }
  }
  // Worked: envelope values 9, 1, 8, 2 come back as min_x 1, max_x 9, min_y 2. Each pair is sorted
  // into its minimum and maximum, not refused.
  auto swapped = TileIndexReader::extract_bounds_from_blob(envelope_blob(9, 1, 8, 2));
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->min_x, 1);
  EXPECT_EQ(swapped->max_x, 9);
  EXPECT_EQ(swapped->min_y, 2);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An all-NaN envelope, the empty geometry, is accepted and yields NaN bounds rather than an
  // error.
  auto empty = TileIndexReader::extract_bounds_from_blob(envelope_blob(nan, nan, nan, nan));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::isnan(empty->min_x));
}

// WKB bytes, each value in the byte order of the geometry last begun.
class Wkb {
 public:
  // Starts a geometry by writing its byte-order marker and type code. All later values switch to
  // that order until the next call, so a nested part can differ from its parent.
  Wkb& geometry(std::uint32_t type, bool little_endian = true) {
    little_endian_ = little_endian;
    bytes_.push_back(little_endian ? 1 : 0);
    return count(type);
  }
  // A 32-bit value in the current byte order, used for counts, type codes and SRIDs.
  Wkb& count(std::uint32_t value) {
    put(value);
    return *this;
  }
  Wkb& coordinates(std::initializer_list<double> values) {
    for (double v : values) put(v);
    return *this;
  }
  // A raw byte unaffected by byte order, used for a byte-order marker the reader must refuse.
  Wkb& byte(std::uint8_t value) {
    bytes_.push_back(value);
    return *this;
  }
  // A GeoPackage geometry of these bytes: a header without envelope, then the WKB.
  Blob blob() const {
    // Magic, version 0 and flags 0x01 (little-endian header, indicator 0, no envelope), then four
    // more header bytes, so the WKB starts at byte 8.
    Blob blob = {'G', 'P', 0, 0x01, 0, 0, 0, 0};
    blob.resize(blob.size() + bytes_.size());
    std::copy(bytes_.begin(), bytes_.end(), blob.end() - static_cast<std::ptrdiff_t>(bytes_.size()));
    return blob;
  }

 private:
  template <typename T>
  void put(T value) {
    // Takes the value's native bytes and reverses them when the requested order differs from the
    // machine's, so the output is the same on either kind of host.
    auto bytes = std::bit_cast<std::array<std::uint8_t, sizeof(T)>>(value);
    if (little_endian_ != (std::endian::native == std::endian::little)) std::reverse(bytes.begin(), bytes.end());
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  bool little_endian_ = true;
  Blob bytes_;
};

// The same geometry without the header's envelope: the rectangle as WKB only.
Blob without_envelope(const Rect& rect) {
  // The erased bytes 8 to 39 are the four doubles of the header's x/y envelope. Without them, the
  // WKB follows the 8-byte header directly, and the flags byte is rewritten to match.
  Blob blob = geopackage::rectangle_blob(rect, geopackage::kUndefinedSrs);
  blob.erase(blob.begin() + 8, blob.begin() + 40);
  blob[3] = 0x01;  // little-endian header, no envelope
  return blob;
}

TEST(ExtractBoundsFromBlob, WithoutEnvelopeTheBoundsOfTheWkb) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Rect empty{nan, nan, nan, nan};
  Wkb deep;
  // Forty collections each holding one part, then a point: 41 levels, past the limit of 32 named
  // in the last case.
  for (int i = 0; i < 40; ++i) deep.geometry(7).count(1);
  deep.geometry(1).coordinates({1, 2});
  // Z and M values never enter the bounds: "polygon Z" has z of 7 and 1, yet its bounds are 0 to
  // 10. ISO codes add 1000, 2000 or 3000. Extended codes set 0x80000000 (Z) or 0x40000000 (M), and
  // 0x20000000 means an SRID follows the type. Mixing both kinds, 0x80000000 | 1001 = 2147484649,
  // is refused. An empty (NaN) point adds nothing to the bounds, but a NaN inside a line string is
  // refused.
  const struct Case {
    const char* name;
    Blob blob;
    std::optional<Rect> bounds;  // none: refused with `error`
    std::string error;
  } cases[] = {
      {"point", Wkb().geometry(1).coordinates({1.5, -2}).blob(), Rect{1.5, -2, 1.5, -2}, ""},
      {"point, big-endian", Wkb().geometry(1, false).coordinates({1.5, -2}).blob(), Rect{1.5, -2, 1.5, -2}, ""},
      {"point Z (ISO)", Wkb().geometry(1001).coordinates({1, 2, 3}).blob(), Rect{1, 2, 1, 2}, ""},
      {"point M (ISO)", Wkb().geometry(2001).coordinates({1, 2, 3}).blob(), Rect{1, 2, 1, 2}, ""},
      {"point ZM (ISO), big-endian", Wkb().geometry(3001, false).coordinates({1, 2, 3, 4}).blob(), Rect{1, 2, 1, 2},
       ""},
      {"point Z (extended)", Wkb().geometry(0x80000001).coordinates({1, 2, 3}).blob(), Rect{1, 2, 1, 2}, ""},
      {"point M (extended)", Wkb().geometry(0x40000001).coordinates({1, 2, 3}).blob(), Rect{1, 2, 1, 2}, ""},
      {"point ZM (extended), big-endian", Wkb().geometry(0xC0000001, false).coordinates({1, 2, 3, 4}).blob(),
       Rect{1, 2, 1, 2}, ""},
      {"point with an SRID (extended)", Wkb().geometry(0x20000001).count(28992).coordinates({1, 2}).blob(),
       Rect{1, 2, 1, 2}, ""},
      {"line string", Wkb().geometry(2).count(3).coordinates({0, 5, 4, -1, 2, 9}).blob(), Rect{0, -1, 4, 9}, ""},
      {"polygon Z with a hole, big-endian",
       Wkb().geometry(1003, false).count(2).count(4).coordinates({0, 0, 7, 10, 0, 7, 10, 10, 7, 0, 0, 7})
           .count(4).coordinates({2, 2, 1, 3, 2, 1, 3, 3, 1, 2, 2, 1}).blob(),
       Rect{0, 0, 10, 10}, ""},
      {"multipolygon, its parts in both byte orders",
       Wkb().geometry(6, false).count(2)
           .geometry(3).count(1).count(4).coordinates({0, 0, 1, 0, 1, 1, 0, 0})
           .geometry(3, false).count(1).count(4).coordinates({5, 5, 6, 5, 6, -6, 5, 5}).blob(),
       Rect{0, -6, 6, 5}, ""},
      {"multipoint with an empty point",
       Wkb().geometry(4).count(2).geometry(1).coordinates({nan, nan}).geometry(1).coordinates({3, 4}).blob(),
       Rect{3, 4, 3, 4}, ""},
      {"multilinestring M (ISO)",
       Wkb().geometry(2005).count(1).geometry(2002).count(2).coordinates({1, 1, 0, 2, 3, 0}).blob(), Rect{1, 1, 2, 3},
       ""},
      {"collection in a collection",
       Wkb().geometry(7).count(2).geometry(1).coordinates({-1, -1})
           .geometry(7, false).count(1).geometry(2, false).count(2).coordinates({4, 4, 5, 6}).blob(),
       Rect{-1, -1, 5, 6}, ""},
      {"empty point", Wkb().geometry(1).coordinates({nan, nan}).blob(), empty, ""},
      {"empty line string", Wkb().geometry(2).count(0).blob(), empty, ""},
      {"empty multipolygon", Wkb().geometry(6).count(0).blob(), empty, ""},
      {"collection of empty parts", Wkb().geometry(7).count(2).geometry(3).count(0).geometry(4).count(0).blob(), empty,
       ""},
      {"no WKB", Wkb().blob(), std::nullopt, "the WKB ends at byte 0, within its geometry"},
      {"point cut short", Wkb().geometry(1).coordinates({1}).blob(), std::nullopt,
       "the WKB ends at byte 13, within its geometry"},
      {"ring cut short", Wkb().geometry(3).count(1).count(4).coordinates({0, 0, 1, 0, 1, 1}).blob(), std::nullopt,
       "the WKB counts 4 parts in its last 48 bytes"},
      {"huge point count", Wkb().geometry(2).count(0xFFFFFFFF).coordinates({1, 2}).blob(), std::nullopt,
       "the WKB counts 4294967295 parts in its last 16 bytes"},
      {"huge ring count", Wkb().geometry(3).count(0x40000000).blob(), std::nullopt,
       "the WKB counts 1073741824 parts in its last 0 bytes"},
      {"huge part count", Wkb().geometry(7).count(0xFFFFFFFF).geometry(1).coordinates({1, 2}).blob(), std::nullopt,
       "the WKB counts 4294967295 parts in its last 21 bytes"},
      {"unknown byte order", Wkb().byte(2).count(1).coordinates({1, 2}).blob(), std::nullopt,
       "unknown WKB byte order 2"},
      {"a curve", Wkb().geometry(8).count(0).blob(), std::nullopt, "unknown WKB geometry type 8"},
      {"ISO code past ZM", Wkb().geometry(4001).coordinates({1, 2}).blob(), std::nullopt,
       "unknown WKB geometry type 4001"},
      {"ISO code with a Z flag", Wkb().geometry(0x80000000 | 1001).coordinates({1, 2, 3}).blob(), std::nullopt,
       "unknown WKB geometry type 2147484649"},
      {"multipoint holding a line string", Wkb().geometry(4).count(1).geometry(2).count(0).blob(), std::nullopt,
       "a WKB geometry of type 2 where type 1 belongs"},
      {"coordinate not a number", Wkb().geometry(2).count(1).coordinates({nan, 1}).blob(), std::nullopt,
       "a WKB coordinate is not a number"},
      {"nested 41 deep", deep.blob(), std::nullopt, "the WKB nests more than 32 deep"},
  };
  for (const Case& c : cases) {
    const auto bounds = TileIndexReader::extract_bounds_from_blob(c.blob);
    // The messages count WKB bytes. A point cut short ends at 13 = 1 order byte + 4 type bytes +
    // one 8-byte coordinate. "ring cut short" declares 4 points with 48 bytes left, three points'
    // worth. "huge part count" has 21 bytes left: one point, 1 + 4 + 16.
    if (!c.bounds) {
      ASSERT_FALSE(bounds) << c.name;
      EXPECT_EQ(bounds.error().to_string(), "Invalid geometry in tile index: Geometry has no envelope and " + c.error)
          << c.name;
      continue;
    }
    ASSERT_TRUE(bounds) << c.name << ": " << bounds.error().to_string();
    const double expected[] = {c.bounds->min_x, c.bounds->min_y, c.bounds->max_x, c.bounds->max_y};
    const double got[] = {bounds->min_x, bounds->min_y, bounds->max_x, bounds->max_y};
    for (int i = 0; i < 4; ++i) {
      // NaN never equals NaN, so a NaN expected value only requires NaN back.
      if (std::isnan(expected[i])) {
        EXPECT_TRUE(std::isnan(got[i])) << c.name << " " << i;
      } else {
        EXPECT_EQ(got[i], expected[i]) << c.name << " " << i;
      }
    }
  }
}

TEST(TileIndexReader, RowsWithoutEnvelopeGetTheBoundsOfTheirWkbOrAreSkipped) {
  TempDir dir;
  Gpkg g(dir / "index.gpkg");
  g.standard_tables();
  g.feature_table();
  g.tile("a.laz", {0, 0, 10, 10});
  const Blob b = without_envelope({10, 0, 20, 10});
  g.row("tiles", "b.laz", &b);
  // Type 8 is not read, so c.laz has neither an envelope nor readable WKB. It is skipped with a
  // warning rather than failing the read.
  const Blob curve = Wkb().geometry(8).count(0).blob();
  g.row("tiles", "c.laz", &curve);
  std::vector<std::string> warnings;
  // Warnings are captured through the sink. The level and sink are restored before any assertion
  // can return early.
  logging::set_max_level(logging::Level::Warn);
  logging::set_sink([&](const logging::Record& r) {
    warnings.push_back(std::string(r.target) + ": " + std::string(r.message));
  });
  const auto reader = open_ok(g.path());
  auto tiles = reader.read_tiles(std::nullopt, kEverything);
  // x 15 to 16 lies inside b.laz only, whose bounds come from its WKB, so that row is both decoded
  // and tested.
  auto beside = reader.read_tiles(std::nullopt, AxisAlignedBox(15, 16, 5, 6));
  logging::set_sink({});
  logging::set_max_level(logging::Level::Off);
  ASSERT_TRUE(tiles) << tiles.error().to_string();
  ASSERT_EQ(tiles->size(), 2u);
  EXPECT_EQ((*tiles)[1].location, "b.laz");
  EXPECT_EQ((*tiles)[1].bounds.min_x, 10);
  EXPECT_EQ((*tiles)[1].bounds.max_x, 20);
  EXPECT_EQ((*tiles)[1].bounds.max_y, 10);
  ASSERT_TRUE(beside);
  ASSERT_EQ(beside->size(), 1u);
  EXPECT_EQ(beside->front().location, "b.laz");
  const std::string skipped = "karvik_core::index::reader: Skipped the tile \"c.laz\" (row 3 of the index): Invalid "
                              "geometry in tile index: Geometry has no envelope and unknown WKB geometry type 8";
  // Each read_tiles call decodes every row again, so the skipped row is warned about once per
  // call, twice here. "row 3" is its position among the rows.
  EXPECT_EQ(warnings, (std::vector<std::string>{skipped, skipped}));
}

TEST(TileIndexReader, AnIndexWithoutEnvelopesExtractsWhatOneWithThemExtracts) {
  TempDir dir;
  std::vector<std::pair<std::string, Rect>> tiles;
  for (int i = 0; i < 3; ++i) {
    const std::string path = (dir / ("t" + std::to_string(i) + ".las")).string();
    write_tile(path, grid(10.0 * i, 0, 4, 1.0), TileOptions{});
    tiles.push_back({path, Rect{10.0 * i, 0, 10.0 * i + 3, 3}});
  }
  // The same three tiles twice: this index has header envelopes, and the one built below holds WKB
  // only.
  write_index(dir / "with.gpkg", tiles);
  Gpkg without(dir / "without.gpkg");
  without.standard_tables();
  without.feature_table();
  for (const auto& [location, rect] : tiles) {
    const Blob blob = without_envelope(rect);
    without.row("tiles", location.c_str(), &blob);
  }
  // Worked: x 1.5 to 12.5 meets t0 (0 to 3) and t1 (10 to 13) but not t2 (20 to 23), so two tiles
  // are processed.
  const AxisAlignedBox box(1.5, 12.5, 0.5, 2.5);
  auto with_stats = pipeline::ExtractionPipeline((dir / "with.gpkg").string(), (dir / "with.las").string(), false)
                        .execute(box);
  auto without_stats =
      pipeline::ExtractionPipeline((dir / "without.gpkg").string(), (dir / "without.las").string(), false)
          .execute(box);
  ASSERT_TRUE(with_stats) << with_stats.error().to_string();
  ASSERT_TRUE(without_stats) << without_stats.error().to_string();
  EXPECT_EQ(without_stats->tiles_processed, 2u);
  EXPECT_GT(without_stats->points_written, 0u);
  // The two extractions must produce byte-identical files.
  std::ifstream with_file(dir / "with.las", std::ios::binary), without_file(dir / "without.las", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(without_file), {}),
            std::string(std::istreambuf_iterator<char>(with_file), {}));
}

// Indexes written by GDAL, as the rest of the world writes them.
TEST(TileIndexReader, ReadsGdalGeoPackages) {
  TempDir dir;
  const fs::path csv = dir / "tiles.csv";
  std::ofstream(csv) << "location,WKT\n"
                        "tiles/a.laz,\"POLYGON((0 0,10 0,10 10,0 10,0 0))\"\n"
                        "tiles/b.laz,\"POLYGON((10 0,20 0,20 10,10 10,10 0))\"\n"
                        "\"tiles/c d.laz\",\"POLYGON((0 10,10 10,10 25,0 25,0 10))\"\n";
  const fs::path gpkg = dir / "tiles.gpkg";
  // KEEP_GEOM_COLUMNS=NO drops the WKT column once it has become the geometry, so the table holds
  // location and the geometry column "geom" that the test expects.
  const std::string cmd = "ogr2ogr -f GPKG -a_srs EPSG:28992 -oo GEOM_POSSIBLE_NAMES=WKT -oo KEEP_GEOM_COLUMNS=NO '" +
                          gpkg.string() + "' '" + csv.string() + "' -nln footprints 2>&1";
  // ogr2ogr must be on the path; without it this test fails rather than being skipped.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "ogr2ogr (gdal-bin) is needed: " << cmd;
  const auto reader = open_ok(gpkg);
  auto tables = reader.list_tables();
  ASSERT_TRUE(tables);
  EXPECT_EQ(*tables, std::vector<std::string>{"footprints"});
  auto column = reader.find_geometry_column("footprints");
  ASSERT_TRUE(column);
  EXPECT_EQ(*column, "geom");
  // Worked: x 5 to 6, y 12 to 30 misses a.laz and b.laz, whose y stops at 10, and meets "tiles/c
  // d.laz" (y 10 to 25). The space in its location survives the CSV quoting.
  auto tiles = reader.read_tiles(std::nullopt, AxisAlignedBox(5, 6, 12, 30));
  ASSERT_TRUE(tiles) << tiles.error().to_string();
  ASSERT_EQ(tiles->size(), 1u);
  EXPECT_EQ(tiles->front().location, "tiles/c d.laz");
  EXPECT_EQ(tiles->front().bounds.max_y, 25);
  auto all = reader.read_tiles(std::nullopt, kEverything);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].bounds.min_x, 10);
}

// Tiles a (fid 1) and b (fid 2) side by side and c (fid 3) far off; a has
// three chunks, c one, b none.
void chunked_index(Gpkg& g) {
  g.standard_tables();
  g.feature_table();
  g.tile("a.laz", {0, 0, 10, 10});
  g.tile("b.laz", {10, 0, 20, 10});
  g.tile("c.laz", {100, 100, 110, 110});
  g.chunk_table();
  // Each row holds fid, tile fid, chunk number, first_point, point_count, the x, y and z ranges,
  // file_size and file_modified_ns. Tile a's chunks start at points 0, 10 and 20, each the sum of
  // the counts before (10 + 10 = 20), and share the stamp (1000, 5).
  g.exec("INSERT INTO tiles_chunks VALUES (1, 1, 0, 0, 10, 0, 4, 0, 10, 1, 2, 1000, 5),"
         " (2, 1, 1, 10, 10, 4, 8, 0, 10, -1, 3, 1000, 5), (3, 1, 2, 20, 5, 8, 10, 2, 3, 0, 0, 1000, 5),"
         " (4, 3, 0, 0, 7, 100, 110, 100, 110, 5, 6, 77, -12)");
}

TEST(TileIndexReader, ChunkBoundsOfTheSelectedTiles) {
  TempDir dir;
  Gpkg g(dir / "index.gpkg");
  chunked_index(g);
  // x 5 to 15 meets a and b but not c, so the chunk entries are checked only for the selected
  // tiles.
  auto tiles = open_ok(g.path()).read_tiles(std::nullopt, AxisAlignedBox(5, 15, 1, 2));
  ASSERT_TRUE(tiles) << tiles.error().to_string();
  ASSERT_EQ(tiles->size(), 2u);
  const TileInfo &a = (*tiles)[0], &b = (*tiles)[1];
  EXPECT_EQ(a.fid, 1);
  EXPECT_EQ(b.fid, 2);
  ASSERT_TRUE(a.chunks && *a.chunks) << (a.chunks ? a.chunks->error() : "no entry");
  EXPECT_EQ((*a.chunks)->stamp, (FileStamp{1000, 5}));
  EXPECT_EQ((*a.chunks)->chunks, (std::vector<ChunkBounds>{{0, 10, 0, 4, 0, 10, 1, 2},
                                                          {10, 10, 4, 8, 0, 10, -1, 3},
                                                          {20, 5, 8, 10, 2, 3, 0, 0}}));
  // b has no rows in the chunk table, so its entry is absent rather than an error.
  EXPECT_FALSE(b.chunks.has_value());
  auto c = open_ok(g.path()).read_tiles(std::nullopt, AxisAlignedBox(101, 102, 101, 102));
  ASSERT_TRUE(c && c->front().chunks && *c->front().chunks);
  EXPECT_EQ((*c->front().chunks)->stamp, (FileStamp{77, -12}));

  // Without registration the table is not ours to read; an index without one reads as it always did.
  g.exec("DELETE FROM gpkg_contents WHERE table_name = 'tiles_chunks'");
  auto unregistered = open_ok(g.path()).read_tiles(std::nullopt, kEverything);
  ASSERT_TRUE(unregistered);
  for (const TileInfo& tile : *unregistered) EXPECT_FALSE(tile.chunks.has_value()) << tile.location;
  // A registered table that cannot be read makes every tile's entry that error, never the read's.
  g.exec("INSERT INTO gpkg_contents VALUES ('tiles_chunks', 'attributes')");
  // The registered table now lacks a column the query needs, so opening the ChunkTable fails. That
  // message goes to every tile's entry while the read itself succeeds.
  g.exec("ALTER TABLE tiles_chunks DROP COLUMN file_modified_ns");
  auto unreadable = open_ok(g.path()).read_tiles(std::nullopt, kEverything);
  ASSERT_TRUE(unreadable);
  ASSERT_EQ(unreadable->size(), 3u);
  for (const TileInfo& tile : *unreadable) {
    ASSERT_TRUE(tile.chunks && !*tile.chunks);
    EXPECT_EQ(tile.chunks->error(), "the chunk table 'tiles_chunks' cannot be read: no such column: file_modified_ns");
  }
}

TEST(TileIndexReader, EachKindOfCorruptChunkRowRejectsItsTileOnly) {
  // 9e999 overflows to infinity when SQLite parses the literal, which the reader refuses as not
  // finite.
  const struct {
    const char* sql;
    std::string error;
  } cases[] = {
      {"UPDATE tiles_chunks SET max_x = 9e999 WHERE fid = 2", "row 2: max_x is inf, not a finite number"},
      {"UPDATE tiles_chunks SET min_z = -9e999 WHERE fid = 1", "row 1: min_z is -inf, not a finite number"},
      // NaN is stored as NULL.
      {"UPDATE tiles_chunks SET min_y = NULL WHERE fid = 3", "row 3: min_y is NULL, not a number"},
      {"UPDATE tiles_chunks SET min_y = 7, max_y = 6.5 WHERE fid = 2", "row 2: min_y 7 is greater than max_y 6.5"},
      {"DELETE FROM tiles_chunks WHERE fid = 2", "row 3: chunk 1 is missing"},
      {"DELETE FROM tiles_chunks WHERE fid = 1", "row 2: chunk 0 is missing"},
      {"UPDATE tiles_chunks SET chunk = 1 WHERE fid = 3", "row 3: chunk 1 appears more than once"},
      {"UPDATE tiles_chunks SET chunk = -1 WHERE fid = 1", "row 1: chunk is -1, less than 0"},
      {"UPDATE tiles_chunks SET first_point = 11 WHERE fid = 2",
       "row 2: first_point is 11, the chunks before hold 10 points"},
      {"UPDATE tiles_chunks SET first_point = 1 WHERE fid = 1",
       "row 1: first_point is 1, the chunks before hold 0 points"},
      {"UPDATE tiles_chunks SET point_count = 0 WHERE fid = 3", "row 3: point_count is 0, less than 1"},
      {"UPDATE tiles_chunks SET point_count = -10 WHERE fid = 1", "row 1: point_count is -10, less than 1"},
      {"UPDATE tiles_chunks SET file_size = 999 WHERE fid = 3",
       "row 3: its file_size and file_modified_ns (999, 5) differ from those of chunk 0 (1000, 5)"},
      {"UPDATE tiles_chunks SET file_modified_ns = 6 WHERE fid = 2",
       "row 2: its file_size and file_modified_ns (1000, 6) differ from those of chunk 0 (1000, 5)"},
      {"UPDATE tiles_chunks SET file_size = -1 WHERE fid = 1", "row 1: file_size is -1, less than 0"},
      {"UPDATE tiles_chunks SET chunk = 'one' WHERE fid = 1", "row 2: chunk 0 is missing"},
      {"UPDATE tiles_chunks SET chunk = 'two' WHERE fid = 3", "row 3: chunk is text, not an integer"},
      {"UPDATE tiles_chunks SET point_count = 2.5 WHERE fid = 2", "row 2: point_count is a real number, not an integer"},
      {"UPDATE tiles_chunks SET first_point = NULL WHERE fid = 1", "row 1: first_point is NULL, not an integer"},
      {"UPDATE tiles_chunks SET max_z = x'00' WHERE fid = 2", "row 2: max_z is a blob, not a number"},
      {"UPDATE tiles_chunks SET min_x = 'west' WHERE fid = 1", "row 1: min_x is text, not a number"},
      {"UPDATE tiles_chunks SET file_modified_ns = NULL WHERE fid = 3",
       "row 3: file_modified_ns is NULL, not an integer"},
  };
  // Each case starts from a fresh index. Every change touches rows 1 to 3, all of tile a's chunks,
  // so a's entry must be an error while c's, from row 4, must still read.
  for (const auto& c : cases) {
    TempDir dir;
    Gpkg g(dir / "index.gpkg");
    chunked_index(g);
    g.exec(c.sql);
    auto tiles = open_ok(g.path()).read_tiles(std::nullopt, kEverything);
    ASSERT_TRUE(tiles) << c.sql;
    ASSERT_EQ(tiles->size(), 3u);
    const TileInfo &a = (*tiles)[0], &far = (*tiles)[2];
    ASSERT_TRUE(a.chunks && !*a.chunks) << c.sql;
    // The row detail is wrapped with the chunk table's name.
    EXPECT_EQ(a.chunks->error(), "malformed chunk bounds in 'tiles_chunks' (" + c.error + ")") << c.sql;
    EXPECT_TRUE(far.chunks && *far.chunks) << c.sql;
  }
}

// Tile selection through the R-tree.

using Tiles = std::vector<std::pair<std::string, Rect>>;

// A GeoPackage as our builder writes it, its R-tree kept by the triggers,
// listing the tiles in order (fids from 1).
void write_rtree_index(const fs::path& path, const Tiles& tiles) {
  // Created if absent. All rows go in one transaction, and the triggers from geopackage::create
  // keep rtree_tiles_geom in step with each insert.
  auto db = geopackage::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db) << db.error();
  sqlite::Transaction transaction(db->get());
  ASSERT_TRUE(transaction.begin("BEGIN"));
  ASSERT_TRUE(geopackage::create(db->get(), "tiles"));
  sqlite::Statement insert(db->get(), "INSERT INTO tiles (geom, location) VALUES (?1, ?2)");
  for (const auto& [location, rect] : tiles) {
    insert.bind(1, geopackage::rectangle_blob(rect, geopackage::kUndefinedSrs));
    insert.bind(2, location);
    auto ok = insert.run();
    ASSERT_TRUE(ok) << ok.error();
  }
  ASSERT_TRUE(transaction.commit());
}

// Runs SQL on a connection with the functions the R-tree triggers call.
void exec_with_triggers(const fs::path& index, const std::string& sql) {
  // Opened without CREATE, so the index must already exist.
  auto db = geopackage::open(index.string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db) << db.error();
  auto ok = sqlite::exec(db->get(), sql);
  ASSERT_TRUE(ok) << ok.error();
}

// A copy of the index whose R-tree is not registered, which the reader scans.
fs::path unregistered_copy(const fs::path& index) {
  // The copy sits beside the index as .scan.gpkg and replaces an earlier copy. Deleting every
  // gpkg_extensions row unregisters the R-tree while its table and rows stay in place.
  fs::path copy = index;
  copy.replace_extension(".scan.gpkg");
  fs::copy_file(index, copy, fs::copy_options::overwrite_existing);
  Gpkg(copy).exec("DELETE FROM gpkg_extensions");
  return copy;
}

std::optional<std::string> spatial_index_of(const fs::path& index) {
  // nullopt both when the reader would scan and when spatial_index fails; only the EXPECT tells
  // the two apart.
  auto rtree = open_ok(index).spatial_index(std::nullopt);
  EXPECT_TRUE(rtree) << rtree.error().to_string();
  return rtree ? *rtree : std::nullopt;
}

// The tiles as text ("fid location" a line), or the error; the fids must ascend.
std::string selected(const fs::path& index, const geometry::Geometry& geometry) {
  // Fids must ascend, so the R-tree path must give row order rather than the order its search
  // meets entries. A tile without a fid prints as -1.
  auto tiles = open_ok(index).read_tiles(std::nullopt, geometry);
  if (!tiles) return tiles.error().to_string();
  std::string text;
  for (std::size_t i = 0; i < tiles->size(); ++i) {
    const TileInfo& tile = (*tiles)[i];
    if (i > 0) {
      EXPECT_LT((*tiles)[i - 1].fid, tile.fid) << "not in row order: " << index;
    }
    text += std::to_string(tile.fid.value_or(-1)) + " " + tile.location + "\n";
  }
  return text;
}

geometry::Frustum frustum(double x, double y, double phi1, double phi2, double theta1, double theta2, double near,
                          double far) {
  // Frustum::create takes phi1, theta1, phi2, theta2 and a z of 10, while this helper takes both
  // phi values first. The result is dereferenced, so every frustum built here must be accepted.
  return *geometry::Frustum::create(x, y, 10, phi1, theta1, phi2, theta2, near, far);
}

// A grid of 30 x 30 tiles of 10.01 units, each a little larger than its cell
// so that neighbours overlap, with coordinates of a national grid that single
// precision cannot hold; a few large tiles over them; written in a shuffled
// order, so that neither fids nor the R-tree follow space.
Tiles grid_tiles() {
  // A fixed seed makes the tiles and their shuffle the same on every run. Worked: 30 x 30 = 900
  // grid tiles plus 5 large ones, 905 in all, with fids following the shuffled order.
  constexpr double kX0 = 155000.123, kY0 = 463000.777, kSize = 10.01;
  Tiles tiles;
  std::mt19937 random(7);
  std::uniform_real_distribution<double> grow(0, 0.5);
  for (int i = 0; i < 30; ++i) {
    for (int j = 0; j < 30; ++j) {
      const double x = kX0 + i * kSize, y = kY0 + j * kSize;
      tiles.push_back({"tile_" + std::to_string(i) + "_" + std::to_string(j) + ".laz",
                       Rect{x, y, x + kSize + grow(random), y + kSize + grow(random)}});
    }
  }
  for (int k = 0; k < 5; ++k) {
    const double x = kX0 + 60 * k, y = kY0 + 40 * k;
    // Each large tile of 55.5 by 70.25 covers several grid cells, so probes meet tiles of both
    // sizes.
    tiles.push_back({"large_" + std::to_string(k) + ".laz", Rect{x, y, x + 55.5, y + 70.25}});
  }
  std::shuffle(tiles.begin(), tiles.end(), random);
  return tiles;
}

// Boxes, cylinders and frustums over and around the grid: inside, on tile
// edges and corners, tangent to them, beyond the grid, over all of it.
std::vector<geometry::Geometry> probe_geometries(const Tiles& tiles) {
  using geometry::VerticalCylinder;
  std::vector<geometry::Geometry> probes = {
      AxisAlignedBox(155000, 155400, 463000, 463400),
      AxisAlignedBox(155150.5, 155151.5, 463150.5, 463151.5, 0.0, 1.0),
      AxisAlignedBox(-1e300, 1e300, -1e300, 1e300),
      AxisAlignedBox(0, 1, 0, 1),
      AxisAlignedBox(155000, 155001, 462000, 462001),
      VerticalCylinder(155100, 463100, 15),
      VerticalCylinder(155000, 463000, 0.2),
      VerticalCylinder(155300.5, 463300.5, 1000),
      VerticalCylinder(154000, 463100, 5),
      frustum(155100, 463100, 20, 70, -10, 10, 0, 50),
      frustum(155200, 463050, 300, 30, -60, -20, 5, 80),
      frustum(155150, 463150, 0, 360, -90, 90, 0, 1e6),
  };
  // Each tile's edges and corners touched by a box, and its corner by a tangent cylinder.
  for (std::size_t i = 0; i < tiles.size(); i += 37) {
    // Every 37th tile, at indices 0 to 888, gives 25 tiles and 100 probes. The two boxes share
    // only an edge or corner line with the tile.
    const Rect& r = tiles[i].second;
    probes.push_back(AxisAlignedBox(r.max_x, r.max_x + 1, r.min_y + 1, r.min_y + 2));
    probes.push_back(AxisAlignedBox(r.min_x - 1, r.min_x, r.max_y, r.max_y + 3));
    // Worked: 3 right and 4 above the top-right corner with radius 5, and sqrt(9 + 16) = 5, so the
    // cylinder is tangent at that corner. The next one is 2 left of the left edge with radius 2,
    // tangent to that edge.
    probes.push_back(VerticalCylinder(r.max_x + 3, r.max_y + 4, 5));
    probes.push_back(VerticalCylinder(r.min_x - 2, (r.min_y + r.max_y) / 2, 2));
  }
  return probes;
}

TEST(TileIndexReader, TheRtreeSelectsWhatTheScanSelects) {
  TempDir dir;
  const Tiles tiles = grid_tiles();
  write_rtree_index(dir / "index.gpkg", tiles);
  const fs::path scanned = unregistered_copy(dir / "index.gpkg");
  EXPECT_EQ(spatial_index_of(dir / "index.gpkg"), "rtree_tiles_geom");
  EXPECT_EQ(spatial_index_of(scanned), std::nullopt);
  std::size_t found = 0;
  for (const geometry::Geometry& probe : probe_geometries(tiles)) {
    const std::string expected = selected(scanned, probe);
    EXPECT_EQ(selected(dir / "index.gpkg", probe), expected) << "probe " << found;
    // Counts the probes that select something, so the comparison cannot pass on probes that all
    // miss.
    found += expected.starts_with("No tiles found") ? 0 : 1;
  }
  EXPECT_GT(found, 30u);
  // A NaN geometry selects nothing either way.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN coordinate or radius selects nothing on either path, giving NoTilesFound rather than
  // every tile.
  for (const fs::path& index : {dir / "index.gpkg", scanned}) {
    EXPECT_EQ(selected(index, AxisAlignedBox(nan, 155400, 463000, 463400)),
              "No tiles found intersecting the extraction geometry");
    EXPECT_EQ(selected(index, geometry::VerticalCylinder(155100, 463100, nan)),
              "No tiles found intersecting the extraction geometry");
  }
}

// GDAL writes the R-tree of its own (bulk-loaded), without the rows of empty
// or NULL geometries, which the scan cannot read.
TEST(TileIndexReader, TheRtreeOfAGdalGeoPackage) {
  TempDir dir;
  std::ofstream csv(dir / "tiles.csv");
  csv << "location,WKT\n";
  for (int i = 0; i < 20; ++i) {
    for (int j = 0; j < 20; ++j) {
      // Tiles 8 wide at a pitch of 7.7 overlap their neighbours by 0.3.
      const double x = 1000.3 + 7.7 * i, y = 2000.6 + 7.7 * j;
      csv << "t" << i << "_" << j << ".laz,\"POLYGON((" << x << " " << y << "," << x + 8 << " " << y << "," << x + 8
          << " " << y + 8 << "," << x << " " << y + 8 << "," << x << " " << y << "))\"\n";
    }
  }
  csv.close();
  const fs::path gpkg = dir / "tiles.gpkg";
  const std::string cmd = "ogr2ogr -f GPKG -oo GEOM_POSSIBLE_NAMES=WKT -oo KEEP_GEOM_COLUMNS=NO '" + gpkg.string() +
                          "' '" + (dir / "tiles.csv").string() + "' -nln footprints 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "ogr2ogr (gdal-bin) is needed: " << cmd;
  const fs::path scanned = unregistered_copy(gpkg);
  EXPECT_EQ(spatial_index_of(gpkg), "rtree_footprints_geom");
  // The third probe has radius 1e-6 at the top-right corner of tile (5, 5), inside the 0.3
  // overlap, where tiles (5, 5), (5, 6), (6, 5) and (6, 6) meet.
  const std::vector<geometry::Geometry> probes = {
      AxisAlignedBox(1010, 1020, 2010, 2011),  geometry::VerticalCylinder(1050, 2050, 15),
      geometry::VerticalCylinder(1000.3 + 7.7 * 5 + 8, 2000.6 + 7.7 * 5 + 8, 1e-6),
      frustum(1080, 2080, 100, 200, -5, 5, 0, 40), AxisAlignedBox(0, 1, 0, 1)};
  for (const geometry::Geometry& probe : probes) EXPECT_EQ(selected(gpkg, probe), selected(scanned, probe));

  // Rows without geometry at both ends and amid the others: the R-tree has no
  // entry for them, and still holds every row it should.
  exec_with_triggers(gpkg, "INSERT INTO footprints (fid, location, geom) VALUES (0, 'null.laz', NULL);"
                           " INSERT INTO footprints (location, geom) VALUES"
                           " ('empty.laz', x'47500011000000000103000000000000'), ('null2.laz', NULL);"
                           " UPDATE footprints SET geom = NULL WHERE fid = 100");
  // fid 0 precedes all others and the two later rows follow them, so rows without geometry sit at
  // both ends and amid the rest. The R-tree lacks their entries yet is still used.
  EXPECT_EQ(spatial_index_of(gpkg), "rtree_footprints_geom");
  EXPECT_EQ(selected(gpkg, probes[1]), selected(scanned, probes[1]));
  // The scanned copy must decode every row and fails on a NULL geometry, while the R-tree never
  // reads those rows.
  EXPECT_EQ(selected(unregistered_copy(gpkg), probes[1]),
            "Failed to query tiles: Invalid column type Null at index: 1, name: geom");
}

// A tool that writes the table with the triggers dropped (here: no ST_
// functions on its connection) leaves the R-tree stale: rows added at the end
// or removed from either end make the reader scan, and it answers right.
TEST(TileIndexReader, AStaleRtreeIsNotUsed) {
  const Tiles tiles = grid_tiles();
  const AxisAlignedBox over_all(-1e300, 1e300, -1e300, 1e300);
  const geometry::VerticalCylinder circle(155100, 463100, 15);
  const auto without_triggers = [](Gpkg& g) {
    // Dropping every trigger on the R-tree leaves it unchanged by the edits below.
    for (const char* t : {"insert", "update2", "update4", "update5", "update6", "update7", "delete"}) {
      g.exec(std::string("DROP TRIGGER rtree_tiles_geom_") + t);
    }
  };
  struct Case {
    const char* name;
    std::function<void(Gpkg&)> change;
    bool used;
  };
  // used tells whether the reader still takes the R-tree. Adding a row, removing the first or
  // last, or nulling the last turns it down. Deleting fids 3, 6 and so on up to 897, 299 rows,
  // keeps it used.
  const Case cases[] = {
      {"added", [](Gpkg& g) { g.tile("new.laz", {155095, 463095, 155105, 463105}); }, false},
      {"last removed", [](Gpkg& g) { g.exec("DELETE FROM tiles WHERE fid = (SELECT max(fid) FROM tiles)"); },
       false},
      {"first removed", [](Gpkg& g) { g.exec("DELETE FROM tiles WHERE fid = 1"); }, false},
      {"last made empty",
       [](Gpkg& g) { g.exec("UPDATE tiles SET geom = NULL WHERE fid = (SELECT max(fid) FROM tiles)"); }, false},
      // Removed amid the others: their ids find no row, and nothing else is amiss.
      {"removed amid", [](Gpkg& g) { g.exec("DELETE FROM tiles WHERE fid % 3 = 0 AND fid < 900"); }, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_rtree_index(dir / "index.gpkg", tiles);
    {
      Gpkg g(dir / "index.gpkg");
      without_triggers(g);
      c.change(g);
    }
    // Whichever path is taken, the answer must match a scan of the same rows.
    const fs::path scanned = unregistered_copy(dir / "index.gpkg");
    EXPECT_EQ(spatial_index_of(dir / "index.gpkg"),
              c.used ? std::optional<std::string>("rtree_tiles_geom") : std::nullopt)
        << c.name;
    for (const geometry::Geometry& probe : {geometry::Geometry(over_all), geometry::Geometry(circle)}) {
      EXPECT_EQ(selected(dir / "index.gpkg", probe), selected(scanned, probe)) << c.name;
    }
  }
  // With the triggers in place, the same changes keep the R-tree in step.
  TempDir dir;
  write_rtree_index(dir / "index.gpkg", tiles);
  // With the triggers in place, removing both ends and nulling fid 2 also updates the R-tree, so
  // it is still used.
  exec_with_triggers(dir / "index.gpkg", "DELETE FROM tiles WHERE fid = 1 OR fid = (SELECT max(fid) FROM tiles);"
                                         " UPDATE tiles SET geom = NULL WHERE fid = 2");
  EXPECT_EQ(spatial_index_of(dir / "index.gpkg"), "rtree_tiles_geom");
  // The circle must select a different list than the full box, which shows the R-tree filters
  // rather than returning everything.
  EXPECT_NE(selected(dir / "index.gpkg", circle), selected(dir / "index.gpkg", over_all));
}

TEST(TileIndexReader, WithoutAnRtreeEveryRowIsRead) {
  TempDir dir;
  // The fixture writes no R-tree and no gpkg_extensions.
  write_index(dir / "plain.gpkg", {{"a.laz", {0, 0, 10, 10}}, {"b.laz", {10, 0, 20, 10}}});
  EXPECT_EQ(spatial_index_of(dir / "plain.gpkg"), std::nullopt);
  EXPECT_EQ(selected(dir / "plain.gpkg", AxisAlignedBox(12, 13, 1, 2)), "2 b.laz\n");
  // Registered without its table, or an R-tree not registered.
  Gpkg g(dir / "plain.gpkg");
  g.exec("CREATE TABLE gpkg_extensions (table_name TEXT, column_name TEXT, extension_name TEXT NOT NULL,"
         " definition TEXT NOT NULL, scope TEXT NOT NULL)");
  // Registered, but no rtree_tiles_geom table exists, so the reader scans.
  g.exec("INSERT INTO gpkg_extensions VALUES ('tiles', 'geom', 'gpkg_rtree_index', '', 'write-only')");
  EXPECT_EQ(spatial_index_of(dir / "plain.gpkg"), std::nullopt);
  EXPECT_EQ(selected(dir / "plain.gpkg", AxisAlignedBox(12, 13, 1, 2)), "2 b.laz\n");
  g.exec("DELETE FROM gpkg_extensions");
  // A table without registration is not used either.
  g.exec("CREATE VIRTUAL TABLE rtree_tiles_geom USING rtree(id, minx, maxx, miny, maxy)");
  g.exec("INSERT INTO rtree_tiles_geom VALUES (1, 0, 10, 0, 10), (2, 10, 20, 0, 10)");
  EXPECT_EQ(spatial_index_of(dir / "plain.gpkg"), std::nullopt);
  // Once registered, it serves: a far row the scan cannot read is not read.
  g.exec("INSERT INTO gpkg_extensions VALUES ('Tiles', 'GEOM', 'gpkg_rtree_index', '', 'write-only')");
  EXPECT_EQ(spatial_index_of(dir / "plain.gpkg"), "rtree_tiles_geom");
  // fid 1's blob is now one byte. A box over b only never reads it, while a box over a reads it
  // and fails.
  g.exec("UPDATE tiles SET geom = x'00' WHERE fid = 1");
  EXPECT_EQ(selected(dir / "plain.gpkg", AxisAlignedBox(12, 13, 1, 2)), "2 b.laz\n");
  EXPECT_EQ(selected(dir / "plain.gpkg", AxisAlignedBox(2, 3, 1, 2)),
            "Failed to query tiles: Invalid geometry in tile index: Geometry blob too short");
}

TEST(TileIndexReader, TheRtreeGivesTilesInRowOrder) {
  TempDir dir;
  // Fids against space: the R-tree meets the tiles in another order than their rows'.
  Tiles tiles;
  for (int i = 0; i < 200; ++i) {
    // 37 and 200 share no factor, so x takes every integer from 0 to 199 once, in an order
    // unrelated to the fids.
    const double x = (i * 37) % 200;
    tiles.push_back({"t" + std::to_string(i) + ".laz", Rect{x, 0, x + 1.5, 1}});
  }
  write_rtree_index(dir / "index.gpkg", tiles);
  // Rows with fids given out of order too.
  exec_with_triggers(dir / "index.gpkg",
                     "INSERT INTO tiles (fid, geom, location) SELECT 1000 - fid, geom, 'copy of ' || location"
                     " FROM tiles WHERE fid % 2 = 0 ORDER BY fid");
  // The copies of the rows with even fids (2 to 200) get fids 1000 - fid, 998 down to 800, so fids
  // descend in insertion order.
  ASSERT_EQ(spatial_index_of(dir / "index.gpkg"), "rtree_tiles_geom");
  const AxisAlignedBox box(50, 150, 0, 1);
  const std::string through_rtree = selected(dir / "index.gpkg", box);
  EXPECT_EQ(through_rtree, selected(unregistered_copy(dir / "index.gpkg"), box));
  // Worked: x to x + 1.5 meets 50 to 150 for x from 49 to 150, 102 tiles. The copies come from odd
  // i (fid i + 1 even), whose x = 37i mod 200 is odd. The odd x from 49 to 149 add 51 more: 153.
  EXPECT_EQ(std::count(through_rtree.begin(), through_rtree.end(), '\n'), 153);
}

}  // namespace
}  // namespace karvik_core::index
