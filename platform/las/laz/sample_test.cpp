/*
 * Checks the LAZ codec against sample files. Decoding must give the records of a LAS twin or, for
 * files without one, what laz-perf gives. Re-encoding each decoded chunk must give back the file's
 * own chunks and chunk table byte for byte. The LASzip VLR must parse and serialize back to the
 * bytes it was stored as. Each test loops over named samples and tags every failure with the file
 * name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "io/file.hpp"
#include "las/format/bytes.hpp"
#include "las/format/header_codec.hpp"
#include "las/laz/chunks/chunk_codec.hpp"
#include "las/laz/chunks/chunk_table.hpp"
#include "las/laz/chunks/laszip_vlr.hpp"
#include "las/testing/laz_test_files.hpp"
#include "las/testing/lazperf_decoder.hpp"
#include "las/testing/test_files.hpp"

namespace las::laz {
namespace {

using testing::Bytes;
using testing::sample;
using testing::LazSample;
using testing::open_sample;

// Through the reader, the LAZ file of each pair gives exactly the records of its LAS twin.
TEST(LazSamples, DecodeToTheRecordsOfTheirLasTwin) {
  // Each pair names a LAZ sample and the LAS file whose records it must decode to; two LAZ samples
  // share pdal__simple.las as their twin.
  const std::pair<const char*, const char*> pairs[] = {
      {"laz-rs__point10.laz", "laz-rs__point10.las"},
      {"laz-rs__point-time.laz", "laz-rs__point-time.las"},
      {"laz-rs__point-color.laz", "laz-rs__point-color.las"},
      {"laz-rs__point-time-color.laz", "laz-rs__point-time-color.las"},
      {"laz-rs__extra-bytes.laz", "laz-rs__extra-bytes.las"},
      {"laz-rs__point-version-1-point-wise.laz", "laz-rs__point-version-1-point-wise.las"},
      {"laz-perf__point10-1.0.laz", "laz-perf__point10-1.0.las"},
      {"laz-perf__no-points-1.3.laz", "laz-perf__no-points-1.3.las"},
      {"laz-perf__point-time-1.4.las.laz", "laz-perf__point-time.las"},
      {"pdal__simple.laz", "pdal__simple.las"},
      {"pdal__simple-laszip-compressor-version-1.2r0.laz", "pdal__simple.las"},
      {"lidR__Megaplot.laz", "lasR__Megaplot.las"},
  };
  for (const auto& [laz, las] : pairs) {
    const Bytes decoded = testing::read_all(sample(laz));
    const Bytes expected = testing::read_all(sample(las));
    // Sizes are asserted first, and ASSERT ends the whole test, so a length mismatch stops at that
    // pair before any bytes are compared.
    ASSERT_EQ(decoded.size(), expected.size()) << laz;
    // EXPECT_TRUE on the whole vectors reports only the file name on a mismatch, not the bytes
    // themselves.
    EXPECT_TRUE(decoded == expected) << laz;
  }
}

// The LAZ samples without a LAS twin decode to what laz-perf decodes.
TEST(LazSamples, DecodeAsLazPerfDoes) {
  const char* files[] = {
      "pdal__faceraster_numerical_imprecision.laz",
      "lidR__dbh.laz",
      "lastools__france.laz",
      "entwine-ellipsoid-single-laz/ellipsoid.laz",
      "entwine-ellipsoid-multi-laz/ned.laz",
      "entwine-ellipsoid-multi-laz/neu.laz",
      "entwine-ellipsoid-multi-laz/nwd.laz",
      "entwine-ellipsoid-multi-laz/nwu.laz",
      "entwine-ellipsoid-multi-laz/sed.laz",
      "entwine-ellipsoid-multi-laz/seu.laz",
      "entwine-ellipsoid-multi-laz/swd.laz",
      "entwine-ellipsoid-multi-laz/swu.laz",
  };
  // One temporary directory serves every file, and the same lazperf.bin path is passed to each
  // laz-perf run.
  testing::TempDir dir;
  for (const char* name : files) {
    const Bytes ours = testing::read_all(sample(name));
    // If both decoders produced nothing the comparison below would pass, so a non-empty result is
    // checked on its own.
    EXPECT_FALSE(ours.empty()) << name;
    EXPECT_TRUE(ours == testing::lazperf_decode(sample(name), dir.file("lazperf.bin"))) << name;
  }
}

// Re-encoding the decoded points with the file's own items and chunk size
// gives back its compressed chunks and chunk table byte for byte.
TEST(LazSamples, ReencodeByteForByte) {
  const char* files[] = {
      "laz-rs__point10.laz",
      "laz-rs__point-time.laz",
      "laz-rs__point-color.laz",
      "laz-rs__point-time-color.laz",
      "laz-rs__extra-bytes.laz",
      "laz-perf__point10-1.0.laz",
      "laz-perf__no-points-1.3.laz",
      "laz-perf__point-time-1.4.las.laz",
      "pdal__simple.laz",
      "pdal__faceraster_numerical_imprecision.laz",
      "lidR__Megaplot.laz",
      "lidR__dbh.laz",
      "lastools__france.laz",
      "entwine-ellipsoid-single-laz/ellipsoid.laz",
      "entwine-ellipsoid-multi-laz/ned.laz",
      "entwine-ellipsoid-multi-laz/swu.laz",
  };
  for (const char* name : files) {
    const LazSample s = open_sample(name);
    // Both are built from the file's own VLR, so they use its items and chunk size.
    auto decoder = ChunkDecoder::create(s.vlr);
    auto encoder = ChunkEncoder::create(s.vlr);
    ASSERT_TRUE(decoder && encoder) << name;
    std::vector<ChunkEntry> entries;
    // Point data opens with the 8-byte chunk table offset, so the first chunk starts just past it;
    // with no chunks the table is expected right there.
    std::uint64_t end = s.header.point_data_offset + 8;
    for (const auto& chunk : s.layout.chunks) {
      const auto original = std::span(s.bytes).subspan(chunk.offset, chunk.byte_count);
      Bytes records;
      // A chunk that fails to decode ends the test, since there would be nothing to re-encode.
      ASSERT_TRUE(decoder->decode(original, chunk.point_count, records)) << name;
      Bytes again;
      encoder->encode(records, again);
      ASSERT_EQ(again.size(), original.size()) << name << " chunk at " << chunk.offset;
      EXPECT_TRUE(std::equal(again.begin(), again.end(), original.begin())) << name << " chunk at " << chunk.offset;
      entries.push_back({chunk.point_count, chunk.byte_count});
      // After the loop, end is where the last chunk stops, which is where the table must begin.
      end = chunk.offset + chunk.byte_count;
    }
    Bytes table;
    // The VLR's variable-chunks flag is passed through so the table takes the same form as the
    // file's.
    encode_chunk_table(entries, s.vlr.variable_chunks(), table);
    // Guards the std::equal below from reading past the end of the file.
    ASSERT_LE(end + table.size(), s.bytes.size()) << name;
    // The stored table offset must point right after the last chunk.
    EXPECT_EQ(load<std::uint64_t>(s.bytes.data() + s.header.point_data_offset), end) << name;
    EXPECT_TRUE(std::equal(table.begin(), table.end(), s.bytes.begin() + static_cast<std::ptrdiff_t>(end))) << name;
  }
}

// The VLR reads back as it was stored.
TEST(LazSamples, LaszipVlrRoundTrips) {
  for (const char* name : {"laz-rs__extra-bytes.laz", "pdal__simple-laszip-compressor-version-1.2r0.laz",
                           "pdal__1.2-with-color.copc.laz", "laspy__fullwave.laz"}) {
    const auto file = io::InputFile::open(sample(name));
    ASSERT_TRUE(file.has_value());
    const auto header = read_header(*file);
    ASSERT_TRUE(header.has_value()) << name;
    for (const auto& vlr : header->header.vlrs()) {
      // Only LASzip records are parsed; every other VLR is skipped.
      if (!LaszipVlr::is_record(vlr)) continue;
      auto parsed = LaszipVlr::parse(vlr.data);
      // gtest streams the message only on failure, so parsed.error() is reached only when an error
      // is present.
      ASSERT_TRUE(parsed.has_value()) << name << ": " << parsed.error().message();
      // Serializing must reproduce the stored bytes exactly, not just an equivalent VLR.
      EXPECT_EQ(parsed->serialize(), vlr.data) << name;
    }
  }
}

}  // namespace
}  // namespace las::laz
