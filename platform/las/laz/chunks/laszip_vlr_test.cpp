/*
 * Tests the LASzip VLR code in four ways. It round-trips for_point_format, serialize and parse for
 * formats 0 to 5, and checks the exact message parse gives for each kind of malformed payload. It
 * also tests check_point_format's refusals and which of a header's VLRs find picks. The messages
 * are compared in full, so rewording an error in laszip_vlr.cpp breaks these tests.
 */
#include "las/laz/chunks/laszip_vlr.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "las/format/bytes.hpp"
#include "las/testing/test_files.hpp"

namespace las::laz {
namespace {

TEST(LaszipVlr, WhatWeWriteForEachFormat) {
  using enum ItemType;
  // Formats 2 and 5 carry 3 extra bytes as a trailing BYTE item; the others have none.
  const std::pair<std::uint8_t, std::vector<LaszipItem>> cases[] = {
      {0, {{point10, 20, 2}}},
      {1, {{point10, 20, 2}, {gpstime11, 8, 2}}},
      {2, {{point10, 20, 2}, {rgb12, 6, 2}, {byte, 3, 2}}},
      {3, {{point10, 20, 2}, {gpstime11, 8, 2}, {rgb12, 6, 2}}},
      {4, {{point10, 20, 2}, {gpstime11, 8, 2}, {wavepacket13, 29, 1}}},
      {5, {{point10, 20, 2}, {gpstime11, 8, 2}, {rgb12, 6, 2}, {wavepacket13, 29, 1}, {byte, 3, 2}}},
  };
  for (const auto& [format, items] : cases) {
    // The extra byte count is read back from the expected list: 3 for formats 2 and 5, 0
    // otherwise.
    const std::uint16_t extra = items.back().type == byte ? items.back().size : 0;
    auto vlr = LaszipVlr::for_point_format(format, extra);
    ASSERT_TRUE(vlr.has_value());
    EXPECT_EQ(vlr->compressor, Compressor::pointwise_chunked);
    EXPECT_EQ(vlr->chunk_size, 50000u);
    EXPECT_EQ(vlr->items, items) << "format " << int{format};
    // Each built VLR must pass its own check. For format 5 the record length is 20 + 8 + 6 + 29 +
    // 3 = 66.
    EXPECT_TRUE(vlr->check_point_format(format, static_cast<std::uint16_t>(vlr->record_length())));
    auto back = LaszipVlr::parse(vlr->serialize());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *vlr);
  }
}

TEST(LaszipVlr, MalformedPayloadsAreRefused) {
  // Format 3 with no extra bytes has three items, so the payload is 34 + 18 = 52 bytes.
  const std::vector<std::uint8_t> good = LaszipVlr::for_point_format(3, 0).value().serialize();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> payload;
    std::string message;
  };
  // The payload is copied and one uint16 field is overwritten at the given byte offset.
  auto with = [&](std::size_t at, std::uint16_t value) {
    auto p = good;
    store(p.data() + at, value);
    return p;
  };
  // Each case breaks one check in parse. Dropping the last entry leaves 46 of the 52 bytes. Offset
  // 34 + 12 + 4 is the third entry's version field. Offset 34 + 6 is the second entry's type, and
  // that entry keeps GPSTIME11's version 2, which the message shows.
  const Case cases[] = {
      {"too short", std::vector<std::uint8_t>(good.begin(), good.begin() + 33),
       "laszip error: the LASzip VLR is too short (33 bytes)"},
      {"an item short", std::vector<std::uint8_t>(good.begin(), good.end() - 6),
       "laszip error: the LASzip VLR has 46 bytes but 3 items need 52"},
      {"compressor 0", with(0, 0), "laszip error: unknown compressor 0"},
      {"coder 1", with(2, 1), "laszip error: unknown coder 1"},
      {"RGB12 version 3", with(34 + 12 + 4, 3), "laszip error: item type 8 version 3 is not supported"},
      {"item type 5", with(34 + 6, 5), "laszip error: item type 5 version 2 is not supported"},
  };
  for (const auto& c : cases) {
    auto vlr = LaszipVlr::parse(c.payload);
    ASSERT_FALSE(vlr.has_value()) << c.what;
    EXPECT_EQ(vlr.error().message(), c.message) << c.what;
  }
}

TEST(LaszipVlr, ItemsMustMatchThePointFormat) {
  using enum ItemType;
  struct Case {
    std::uint8_t format;
    std::uint16_t record_length;
    std::vector<LaszipItem> items;
    std::string why;
  };
  // Each case fails a different step. Format 3's list stops after two items, so item 3 is missing.
  // A trailing RGB12 in format 0 is not the byte item. The third and fifth cases fail on record
  // length and on item size.
  const Case cases[] = {
      {1, 28, {{gpstime11, 8, 2}, {point10, 20, 2}}, "item 1 should be POINT10"},
      {3, 28, {{point10, 20, 2}, {gpstime11, 8, 2}}, "item 3 should be RGB12"},
      {1, 31, {{point10, 20, 2}, {gpstime11, 8, 2}, {byte, 2, 2}}, "the items make records of 30 bytes"},
      {0, 23, {{point10, 20, 2}, {rgb12, 3, 2}}, "unexpected items after the point's own"},
      {0, 20, {{point10, 19, 2}}, "item 1 should be POINT10"},
  };
  for (const auto& c : cases) {
    LaszipVlr vlr;
    vlr.items = c.items;
    auto checked = vlr.check_point_format(c.format, c.record_length);
    ASSERT_FALSE(checked.has_value()) << c.why;
    EXPECT_EQ(checked.error().message(), "laszip error: the LASzip VLR does not match point format " +
                                             std::to_string(c.format) + " with record length " +
                                             std::to_string(c.record_length) + ": " + c.why);
  }
  // A format 1 VLR switched to the layered compressor fails the compressor check before any item
  // is compared.
  LaszipVlr layered = LaszipVlr::for_point_format(1, 0).value();
  layered.compressor = Compressor::layered_chunked;
  EXPECT_FALSE(layered.check_point_format(1, 28).has_value()) << "formats 0-5 are pointwise";
}

// The first LASzip VLR of a header is the one, whatever comes after it.
TEST(LaszipVlr, FoundAmongTheHeadersVlrs) {
  const LaszipVlr format3 = LaszipVlr::for_point_format(3, 0).value();
  const LaszipVlr format1 = LaszipVlr::for_point_format(1, 0).value();
  // A non-LASzip VLR placed ahead of or beside the LASzip one, to show that find skips it.
  const Vlr projection{0, "LASF_Projection", 34735, "", {1, 0, 1, 0}};
  Vlr other_record = format3.record();
  // Same user id but a different record id, so is_record refuses it.
  other_record.record_id = 22205;
  Vlr truncated = format3.record();
  // Truncated below the 34-byte fixed part, so parse refuses it.
  truncated.data.resize(33);
  struct Case {
    const char* what;
    std::vector<Vlr> vlrs;
    std::string error;  // empty: found, format3
  };
  // "a broken first" shows that find does not fall back to a later VLR. "of another format" fails
  // because the header expects format 3 records of 34 bytes (20 + 8 + 6), and the format 1 VLR has
  // only two items.
  const Case cases[] = {
      {"none", {}, "laszip vlr not found"},
      {"another record id", {projection, other_record}, "laszip vlr not found"},
      {"after another VLR", {projection, format3.record()}, ""},
      {"the first of two", {format3.record(), truncated}, ""},
      {"a broken first", {truncated, format3.record()}, "laszip error: the LASzip VLR is too short (33 bytes)"},
      {"of another format", {format1.record()},
       "laszip error: the LASzip VLR does not match point format 3 with record length 34: item 3 should be RGB12"},
  };
  for (const auto& c : cases) {
    HeaderBuilder builder(testing::make_header({1, 2}, 3));
    builder.vlrs = c.vlrs;
    const auto found = LaszipVlr::find(builder.build().value());
    if (c.error.empty()) {
      // The error message is streamed only when the assertion fails.
      ASSERT_TRUE(found.has_value()) << c.what << ": " << found.error().message();
      EXPECT_EQ(*found, format3) << c.what;
    } else {
      ASSERT_FALSE(found.has_value()) << c.what;
      EXPECT_EQ(found.error().message(), c.error) << c.what;
    }
  }
  EXPECT_TRUE(LaszipVlr::is_record(format3.record()));
  EXPECT_FALSE(LaszipVlr::is_record(other_record));
}

}  // namespace
}  // namespace las::laz
