/*
 * Tests for TileIndexError. They check the display text of each kind, that streaming an error
 * prints exactly that text, and which kinds carry a lower-level cause. They also check the debug
 * rendering that names the kind, and the whole-run prefixes added by extraction_failure and
 * indexing_failure.
 */
#include "error.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace karvik_core {
namespace {

// Each case pairs an error with its exact display text. The cases with an empty payload show that
// the prefix, colon and space stay even when nothing follows them.
TEST(TileIndexError, DisplayTextIsPrefixAndPayload) {
  struct Case {
    TileIndexError error;
    std::string text;
  };
  const Case cases[] = {
      {TileIndexError::geo_package_open("x"), "Failed to open GeoPackage: x"},
      {TileIndexError::tile_query("No feature tables found"), "Failed to query tiles: No feature tables found"},
      {TileIndexError::invalid_geometry("Geometry blob too short"),
       "Invalid geometry in tile index: Geometry blob too short"},
      {TileIndexError(las::Error("bad chunk")), "LAS/LAZ file error: bad chunk"},
      {TileIndexError::no_tiles_found(), "No tiles found intersecting the extraction geometry"},
      {TileIndexError::output_error("disk full"), "Output file error: disk full"},
      {TileIndexError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "I/O error: No such file or directory"},
      {TileIndexError::geo_package_open(""), "Failed to open GeoPackage: "},
      {TileIndexError::tile_query(""), "Failed to query tiles: "},
      {TileIndexError::invalid_geometry(""), "Invalid geometry in tile index: "},
      {TileIndexError::output_error(""), "Output file error: "},
  };
  // Both routes to the text are compared, to_string and operator<<, so neither can drift from the
  // other.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    std::ostringstream out;
    out << c.error;
    EXPECT_EQ(out.str(), c.text);
  }
  // The no-tiles error has no payload, so its text has a fixed length: the 51 characters of the
  // expected message above.
  EXPECT_EQ(TileIndexError::no_tiles_found().to_string().size(), 51u);
}

// source() is empty for kinds that carry text or nothing. The platform error and the error_code
// come back unchanged inside the Cause variant, under the alternative std::get expects.
TEST(TileIndexError, OnlyPlatformAndIoErrorsHaveACause) {
  EXPECT_FALSE(TileIndexError::tile_query("no such table: gpkg_contents").source());
  EXPECT_FALSE(TileIndexError::no_tiles_found().source());
  EXPECT_FALSE(TileIndexError::output_error("x").source());

  const auto las = TileIndexError(las::Error("laszip vlr not found")).source();
  ASSERT_TRUE(las);
  EXPECT_EQ(std::get<las::Error>(*las).message(), "laszip vlr not found");

  const auto code = std::make_error_code(std::errc::permission_denied);
  const auto io = TileIndexError::io(code).source();
  ASSERT_TRUE(io);
  EXPECT_EQ(std::get<std::error_code>(*io), code);
}

TEST(TileIndexError, DebugRenderingNamesTheKind) {
  // The debug form puts the payload in quotes and escapes the quotes inside it, so a payload
  // holding quotes stays readable as one string.
  EXPECT_EQ(TileIndexError::tile_query("a \"b\"").debug_string(), "TileQuery(\"a \\\"b\\\"\")");
  // A kind without payload is rendered as its bare name, with no parentheses.
  EXPECT_EQ(TileIndexError::no_tiles_found().debug_string(), "NoTilesFound");
  EXPECT_EQ(TileIndexError(las::Error("e")).debug_string(), "PointCloudIO(\"e\")");
  EXPECT_EQ(TileIndexError::no_tiles_found().kind(), TileIndexError::Kind::NoTilesFound);
}

// render is a plain function pointer, so one table covers both prefixes, and each case states the
// full text a front end would show.
TEST(TileIndexError, FailureOfARunIsItsPrefixAndTheDisplayText) {
  struct Case {
    std::string (*render)(const TileIndexError&);
    TileIndexError error;
    std::string text;
  };
  const Case cases[] = {
      {extraction_failure, TileIndexError::no_tiles_found(),
       "Extraction failed: No tiles found intersecting the extraction geometry"},
      {extraction_failure, TileIndexError::cancelled(), "Extraction failed: Extraction cancelled"},
      {extraction_failure, TileIndexError(las::Error("bad chunk")), "Extraction failed: LAS/LAZ file error: bad chunk"},
      {indexing_failure, TileIndexError::output_error("no tile could be read"),
       "Indexing failed: Output file error: no tile could be read"},
      {indexing_failure, TileIndexError::geo_package_open("x"), "Indexing failed: Failed to open GeoPackage: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.render(c.error), c.text);
}

}  // namespace
}  // namespace karvik_core
