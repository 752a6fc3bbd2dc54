/*
 * Gathers what the tile index records about a LAS or LAZ file: its size and modification time, a
 * summary of its header, and bounds per chunk measured from the points themselves.
 * read_tile_header stats the file before parsing its header. It then checks that the point data
 * can be there: the LASzip VLR for compressed files, enough bytes otherwise. It also checks that
 * the bounds are finite. read_chunk_bounds decodes every batch through a filter that only measures
 * coordinates and checks the chunk totals against the header. It then compares a fresh stamp with
 * the caller's, so the bounds belong to the file that stamp describes.
 */
#include "index/tile_header.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "io/file.hpp"
#include "las/format/header_codec.hpp"
#include "las/laz/chunks/laszip_vlr.hpp"
#include "las/reader.hpp"

namespace karvik_core::index {
namespace {

std::expected<void, std::string> check_point_data(const las::FileHeader& file) {
  const las::Header& header = file.header;
  const auto& format = header.point_format();
  // Compressed point data cannot be sized from the record length, so only the presence of the
  // LASzip VLR is checked.
  if (header.is_compressed()) {
    auto vlr = las::laz::LaszipVlr::find(header);
    if (!vlr) return std::unexpected(vlr.error().message());
    return {};
  }
  const std::uint64_t available = file.point_data_limit - file.point_data_offset;
  // The byte count is divided rather than the point count multiplied, which cannot overflow. For
  // example, 1000 bytes of 20-byte records hold 50 points, so a header announcing 51 is refused.
  if (header.number_of_points() > available / format.record_length()) {
    return std::unexpected(
        las::short_point_data(header.number_of_points(), format.record_length(), available).message());
  }
  return {};
}

}  // namespace

std::expected<FileStamp, std::string> file_stamp(const std::string& path) {
  struct stat st;
  // errno is read straight after stat fails, before another call can change it.
  if (stat(path.c_str(), &st) != 0) return std::unexpected(std::strerror(errno));
  // Directories, devices and the like are refused, so a stamp always describes a regular file.
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
  // The time is kept to the nanosecond, so a rewrite within the same second still changes the
  // stamp wherever the filesystem keeps nanoseconds.
  return FileStamp{static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::string modified_text(const FileStamp& stamp) {
  // Floor division, so that times before 1970 keep their millisecond.
  std::int64_t seconds = stamp.modified_ns / 1'000'000'000, nanoseconds = stamp.modified_ns % 1'000'000'000;
  // C++ division truncates toward zero, so -1 ns first gives 0 s and -1 ns. The correction makes
  // it -1 s and 999999999 ns, printed as 1969-12-31T23:59:59.999Z.
  if (nanoseconds < 0) {
    --seconds;
    nanoseconds += 1'000'000'000;
  }
  std::tm utc{};
  const std::time_t time = seconds;
  gmtime_r(&time, &utc);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // The milliseconds follow the 19-character date and time, so 42000000 ns gives ".042Z".
  std::snprintf(text + n, sizeof text - n, ".%03ldZ", static_cast<long>(nanoseconds / 1'000'000));
  return text;
}

std::expected<TileHeader, std::string> read_tile_header(const std::string& path) {
  // The stamp is taken before the file is read, so it describes the version whose header follows.
  auto stamp = file_stamp(path);
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  auto file = io::InputFile::open(path);
  if (!file) return std::unexpected(file.error().message());
  auto file_header = las::read_header(*file);
  if (!file_header) return std::unexpected(file_header.error().message());
  if (auto ok = check_point_data(*file_header); !ok) return std::unexpected(std::move(ok.error()));

  const las::Header& header = file_header->header;
  const las::Bounds& b = header.bounds();
  // A NaN or infinite bound would make the footprint and the z range meaningless.
  for (double v : {b.min.x, b.max.x, b.min.y, b.max.y, b.min.z, b.max.z}) {
    if (!std::isfinite(v)) return std::unexpected("the header's bounds are not finite numbers");
  }
  return TileHeader{
      .location = path,
      .footprint = geometry::Rect::from_pairs(b.min.x, b.max.x, b.min.y, b.max.y),
      .min_z = std::min(b.min.z, b.max.z),
      .max_z = std::max(b.min.z, b.max.z),
      .point_count = header.number_of_points(),
      .point_format = header.point_format().id,
      .las_version = header.version().text(),
      .stamp = std::move(*stamp),
      .crs = coordinate_system_of(header),
  };
}

std::expected<std::vector<ChunkBounds>, std::string> read_chunk_bounds(const std::string& path,
                                                                       const FileStamp& stamp) {
  auto reader = las::Reader::open(path);
  if (!reader) return std::unexpected(reader.error().message());
  const las::RecordLayout layout = reader->layout();
  ChunkBounds unit;
  std::uint64_t seen = 0;
  // Keeps no record: it only measures them, so layered chunks stop at their coordinates.
  const las::RecordFilter measure = [&](std::span<const std::uint8_t> records, std::size_t length,
                                        std::span<std::uint8_t>) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Each call of the filter starts the bounds afresh, and seen counts the records that it
    // measured.
    unit.min_x = unit.min_y = unit.min_z = inf;
    unit.max_x = unit.max_y = unit.max_z = -inf;
    // Only whole records are measured, so a trailing partial record leaves seen short of the
    // count.
    for (std::size_t at = 0; at + length <= records.size(); at += length) {
      const las::Vector3 p = layout.coordinates(records.data() + at);
      unit.min_x = std::min(unit.min_x, p.x), unit.max_x = std::max(unit.max_x, p.x);
      unit.min_y = std::min(unit.min_y, p.y), unit.max_y = std::max(unit.max_y, p.y);
      unit.min_z = std::min(unit.min_z, p.z), unit.max_z = std::max(unit.max_z, p.z);
      ++seen;
    }
  };
  std::vector<ChunkBounds> units;
  std::vector<std::uint8_t> none;
  std::uint64_t total = 0;
  for (;;) {
    seen = 0;
    auto count = reader->read_batch(none, measure);
    if (!count) return std::unexpected(count.error().message());
    if (*count == 0) break;
    const std::string name = "chunk " + std::to_string(units.size());
    // A batch whose records did not all pass through the filter would give bounds for only part of
    // the chunk.
    if (seen != *count) return std::unexpected(name + " was not measured whole");
    for (double v : {unit.min_x, unit.max_x, unit.min_y, unit.max_y, unit.min_z, unit.max_z}) {
      if (!std::isfinite(v)) return std::unexpected(name + " has coordinates that are not finite numbers");
    }
    // Chunks are numbered in file order by the running total: chunks of 50000 and 30000 points
    // start at 0 and 50000.
    unit.first_point = total;
    unit.point_count = *count;
    total += *count;
    units.push_back(unit);
  }
  // Chunks holding more or fewer points than the header announces make the bounds unreliable.
  if (total != reader->header().number_of_points()) {
    return std::unexpected("the chunks hold " + std::to_string(total) + " points, the header announces " +
                           std::to_string(reader->header().number_of_points()));
  }
  auto after = file_stamp(path);
  if (!after) return std::unexpected(std::move(after.error()));
  // If the size or modification time differs from the caller's stamp, the bounds may mix two
  // versions of the file, so they are discarded.
  if (*after != stamp) return std::unexpected("the file changed while it was read");
  return units;
}

}  // namespace karvik_core::index
