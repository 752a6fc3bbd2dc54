#include "las/laz/chunks/compressed_stream.hpp"

#include <algorithm>
#include <optional>
#include <variant>

#include "las/copc/copc.hpp"
#include "las/laz/chunks/chunk_codec.hpp"
#include "las/laz/chunks/chunk_table.hpp"
#include "las/laz/chunks/laszip_vlr.hpp"
#include "las/laz/chunks/layered_chunk.hpp"

// Reading a LASzip point stream: chunk after chunk, or any chunk alone (what
// the extraction's parallel reading runs on the pool, one chunk a task).
namespace las {

namespace {

// Pointwise chunks (formats 0-5) or layered ones (formats 6-10).
using AnyChunkDecoder = std::variant<laz::ChunkDecoder, laz::LayeredChunkDecoder>;

std::expected<AnyChunkDecoder, Error> chunk_decoder(const laz::LaszipVlr& vlr) {
  if (vlr.compressor == laz::Compressor::layered_chunked) return laz::LayeredChunkDecoder::create(vlr);
  return laz::ChunkDecoder::create(vlr);
}

// One chunk per batch, read into memory and decoded there. With a chunk
// table (or a single pointwise stream) the chunks can also be read in any
// order, each with a decoder and buffers of its own.
class CompressedStreamReader final : public PointStreamReader {
 public:
  CompressedStreamReader(std::shared_ptr<const io::InputFile> file, laz::LaszipVlr vlr, AnyChunkDecoder decoder,
                         laz::ChunkLayout layout, std::uint64_t limit)
      : file_(std::move(file)),
        vlr_(std::move(vlr)),
        record_length_(std::visit([](const auto& d) { return d.record_length(); }, decoder)),
        layout_(std::move(layout)),
        limit_(limit),
        next_state_{std::move(decoder), {}, {}} {
    std::uint64_t first = 0;
    for (const laz::ChunkLocation& chunk : layout_.chunks) {
      first_points_.push_back(first);
      first += chunk.point_count;
    }
  }

  std::optional<std::size_t> chunk_count() const override { return layout_.chunks.size(); }

  std::optional<std::size_t> unit_count() const override {
    if (layout_.sizes == laz::ChunkLayout::Sizes::unknown) return std::nullopt;
    return layout_.chunks.size();
  }

  PointUnit unit(std::size_t index) const override {
    return {first_points_.at(index), layout_.chunks.at(index).point_count};
  }

  std::expected<std::optional<std::vector<Bounds>>, Error> unit_cubes(const Header& header) const override {
    if (!unit_count()) return std::nullopt;
    const laz::ReadAt read_at = [this](std::uint64_t offset, std::span<std::uint8_t> out) {
      return file_->read_at(offset, out);
    };
    return copc::chunk_cubes(header, read_at, file_->size(), layout_);
  }

  std::expected<std::size_t, Error> read_unit(std::size_t index, std::vector<std::uint8_t>& out,
                                              const RecordFilter* keep) const override {
    // The VLR made a decoder once: it makes one again.
    DecodeState state{*chunk_decoder(vlr_), {}, {}};
    auto used = decode_bounded(index, layout_.chunks.at(index), state, out, keep);
    if (!used) return std::unexpected(used.error());
    return static_cast<std::size_t>(layout_.chunks[index].point_count);
  }

  std::expected<std::size_t, Error> read_batch(std::vector<std::uint8_t>& out, const RecordFilter* keep) override {
    if (next_ == layout_.chunks.size()) return 0;
    const laz::ChunkLocation& chunk = layout_.chunks[next_];
    const bool unbounded = layout_.sizes == laz::ChunkLayout::Sizes::unknown;
    auto used = unbounded ? decode_unbounded(chunk, out, keep) : decode_bounded(next_, chunk, next_state_, out, keep);
    if (!used) return std::unexpected(used.error());
    if (layout_.sizes == laz::ChunkLayout::Sizes::unknown && next_ + 1 < layout_.chunks.size()) {
      layout_.chunks[next_ + 1].offset = chunk.offset + *used;
    }
    ++next_;
    return static_cast<std::size_t>(chunk.point_count);
  }

 private:
  // A decoder and its buffers: one per thread.
  struct DecodeState {
    AnyChunkDecoder decoder;
    std::vector<std::uint8_t> buffer;
    std::vector<std::uint8_t> keep;
  };

  // Decodes a chunk whose byte count is known. A stream decodes to its last
  // byte, or one short of it from writers that end streams with a byte more;
  // garbage decodes to somewhere else.
  std::expected<std::size_t, Error> decode_bounded(std::size_t index, const laz::ChunkLocation& chunk,
                                                   DecodeState& state, std::vector<std::uint8_t>& out,
                                                   const RecordFilter* keep) const {
    const std::size_t kept = out.size();
    auto used = decode(chunk.offset, chunk.byte_count, index, chunk, state, out, keep);
    if (!used) return used;
    if (layout_.sizes == laz::ChunkLayout::Sizes::from_table && *used + 1 < chunk.byte_count) {
      out.resize(kept);
      return std::unexpected(laz::codec_error("chunk " + std::to_string(index + 1) +
                                              " is corrupt: its points end after " + std::to_string(*used) +
                                              " of its " + std::to_string(chunk.byte_count) + " bytes"));
    }
    return used;
  }

  std::expected<std::size_t, Error> decode(std::uint64_t offset, std::uint64_t bytes, std::size_t index,
                                           const laz::ChunkLocation& chunk, DecodeState& state,
                                           std::vector<std::uint8_t>& out, const RecordFilter* keep) const {
    const auto held = memory_size(bytes);
    if (!held) {
      return std::unexpected(laz::codec_error("chunk " + std::to_string(index + 1) + " of " + std::to_string(bytes) +
                                              " bytes is larger than this machine can hold in memory"));
    }
    state.buffer.resize(*held);
    if (auto read = file_->read_at(offset, state.buffer); !read) return std::unexpected(read.error());
    const auto points = static_cast<std::size_t>(chunk.point_count);
    if (auto* layered = std::get_if<laz::LayeredChunkDecoder>(&state.decoder)) {
      return layered->decode(state.buffer, points, out, keep);
    }
    const std::size_t first = out.size();
    auto used = std::get<laz::ChunkDecoder>(state.decoder).decode(state.buffer, points, out);
    if (used && keep) filter_records(out, first, record_length_, *keep, state.keep);
    return used;
  }

  // Without a chunk table a chunk ends where its decoding does: read a window
  // that usually holds it, and widen it while the chunk runs past its end.
  std::expected<std::size_t, Error> decode_unbounded(const laz::ChunkLocation& chunk, std::vector<std::uint8_t>& out,
                                                     const RecordFilter* keep) {
    if (chunk.offset > limit_) return std::unexpected(laz::codec_error("the compressed points end early"));
    const std::uint64_t rest = limit_ - chunk.offset;
    std::uint64_t window = std::min(rest, chunk.point_count * (record_length_ + 8) + 64);
    for (;;) {
      auto used = decode(chunk.offset, window, next_, chunk, next_state_, out, keep);
      if (used || window == rest) return used;
      window = std::min(rest, 2 * window);
    }
  }

  std::shared_ptr<const io::InputFile> file_;
  laz::LaszipVlr vlr_;
  std::size_t record_length_;
  laz::ChunkLayout layout_;
  std::vector<std::uint64_t> first_points_;
  std::uint64_t limit_;
  std::size_t next_ = 0;
  DecodeState next_state_;  // read_batch's
};


}  // namespace

std::expected<std::unique_ptr<PointStreamReader>, Error> open_compressed_stream(
    std::shared_ptr<const io::InputFile> file, const FileHeader& file_header) {
  const Header& header = file_header.header;
  auto vlr = laz::LaszipVlr::find(header);
  if (!vlr) return std::unexpected(vlr.error());
  const PointFormat& format = header.point_format();
  auto decoder = chunk_decoder(*vlr);
  if (!decoder) return std::unexpected(decoder.error());
  const laz::ReadAt read_at = [&file](std::uint64_t offset, std::span<std::uint8_t> out) {
    return file->read_at(offset, out);
  };
  auto layout = laz::locate_chunks(read_at, file_header.point_data_offset, file_header.point_data_limit, *vlr,
                                   header.number_of_points(), static_cast<std::uint16_t>(format.record_length()));
  if (!layout) return std::unexpected(layout.error());
  return std::make_unique<CompressedStreamReader>(std::move(file), std::move(*vlr), std::move(*decoder),
                                                  std::move(*layout), file_header.point_data_limit);
}

}  // namespace las
