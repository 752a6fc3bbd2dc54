/*
 * Opens a LAS or LAZ file and wraps its point data in a Reader that hands out raw records. open
 * reads and checks the header once, then builds a plain stream when the header's compression flag
 * is off and a compressed stream otherwise. Every later call forwards to that stream. unit_cubes
 * also passes the header, and the read calls pass the filter's address, or null when there is no
 * filter.
 */
#include "las/reader.hpp"

#include "io/file.hpp"
#include "las/format/header_codec.hpp"
#include "las/laz/chunks/compressed_stream.hpp"
#include "las/points/plain_stream.hpp"

namespace las {

std::expected<Reader, Error> Reader::open(const std::string& path) {
  auto opened = io::InputFile::open(path);
  if (!opened) return std::unexpected(opened.error());
  // The file goes into a shared_ptr to const so the stream built below can hold on to it after
  // open returns.
  auto file = std::make_shared<const io::InputFile>(std::move(*opened));
  auto file_header = read_header(*file);
  if (!file_header) return std::unexpected(file_header.error());
  const Header& header = file_header->header;
  if (!header.is_compressed()) {
    // The plain stream gets only the point data's byte range, the announced count and the record
    // length, so a count that does not fit the range is reported by the first read, not here.
    auto stream = std::make_unique<PlainStreamReader>(file, file_header->point_data_offset,
                                                      file_header->point_data_limit, header.number_of_points(),
                                                      header.point_format().record_length());
    return Reader(std::move(file_header->header), std::move(stream));
  }
  // Unlike the plain path, this one can fail while opening, for example when the compression flag
  // is set but no LASzip VLR is found.
  auto stream = open_compressed_stream(file, *file_header);
  if (!stream) return std::unexpected(stream.error());
  return Reader(std::move(file_header->header), std::move(*stream));
}

// Private: only open builds a Reader, so each Reader that open returns has a stream.
Reader::Reader(Header header, std::unique_ptr<PointStreamReader> stream)
    : header_(std::move(header)), stream_(std::move(stream)) {}
// Defaulted here rather than in the header, where PointStreamReader is only forward-declared,
// because the unique_ptr member needs the complete type to move and destroy it.
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

std::optional<std::size_t> Reader::chunk_count() const { return stream_->chunk_count(); }
std::optional<std::size_t> Reader::unit_count() const { return stream_->unit_count(); }
PointUnit Reader::unit(std::size_t index) const { return stream_->unit(index); }

std::expected<std::optional<std::vector<Bounds>>, Error> Reader::unit_cubes() const {
  return stream_->unit_cubes(header_);
}

std::expected<std::size_t, Error> Reader::read_unit(std::size_t index, std::vector<std::uint8_t>& out) const {
  // A null filter means every record of the unit is appended.
  return stream_->read_unit(index, out, nullptr);
}

std::expected<std::size_t, Error> Reader::read_unit(std::size_t index, std::vector<std::uint8_t>& out,
                                                    const RecordFilter& keep) const {
  return stream_->read_unit(index, out, &keep);
}

std::expected<std::size_t, Error> Reader::read_batch(std::vector<std::uint8_t>& out) {
  return stream_->read_batch(out, nullptr);
}

std::expected<std::size_t, Error> Reader::read_batch(std::vector<std::uint8_t>& out, const RecordFilter& keep) {
  return stream_->read_batch(out, &keep);
}

}  // namespace las
