#include "las/laz/chunks/compressed_stream.hpp"

#include <algorithm>
#include <optional>
#include <variant>

#include "las/format/bytes.hpp"
#include "las/laz/chunks/chunk_codec.hpp"
#include "las/laz/chunks/chunk_table.hpp"
#include "las/laz/chunks/laszip_vlr.hpp"
#include "las/laz/chunks/layered_chunk.hpp"
#include "pool/pool.hpp"

// Writing a LASzip point stream: its chunks encoded in parallel on the worker
// pool and written in order.
namespace las {

namespace {

// Pointwise chunks (formats 0-5) or layered ones (formats 6-10).
using AnyChunkEncoder = std::variant<laz::ChunkEncoder, laz::LayeredChunkEncoder>;

std::expected<AnyChunkEncoder, Error> chunk_encoder(const laz::LaszipVlr& vlr) {
  if (vlr.compressor == laz::Compressor::layered_chunked) return laz::LayeredChunkEncoder::create(vlr);
  return laz::ChunkEncoder::create(vlr);
}

// Collects records into chunks of the VLR's chunk size. Each full chunk is
// encoded on the worker pool, a few at a time, and written in order as its
// encoding ends; the chunk table and its offset are written when finishing.
class CompressedStreamWriter final : public PointStreamWriter {
 public:
  CompressedStreamWriter(io::OutputFile& file, laz::LaszipVlr vlr, std::size_t record_length)
      : file_(file),
        vlr_(std::move(vlr)),
        record_length_(record_length),
        chunk_bytes_(std::size_t{vlr_.chunk_size} * record_length_),
        window_(pool::ThreadPool::global().size() + 1) {}

  std::expected<void, Error> write(std::span<const std::uint8_t> records) override {
    if (auto started = start(); !started) return started;
    if (!pending_.empty()) {
      const std::size_t take = std::min(records.size(), chunk_bytes_ - pending_.size());
      pending_.insert(pending_.end(), records.begin(), records.begin() + static_cast<std::ptrdiff_t>(take));
      records = records.subspan(take);
      if (pending_.size() < chunk_bytes_) return {};
      if (auto room = make_room(); !room) return room;
      encode_chunk(std::move(pending_));
      pending_.clear();
    }
    while (records.size() >= chunk_bytes_) {
      if (auto room = make_room(); !room) return room;
      encode_chunk({records.begin(), records.begin() + static_cast<std::ptrdiff_t>(chunk_bytes_)});
      records = records.subspan(chunk_bytes_);
    }
    pending_.assign(records.begin(), records.end());
    return {};
  }

  // Keeps the records of the chunk being filled, which a rewind puts back.
  StreamMark mark() override {
    marked_pending_ = pending_;
    return {data_start_.has_value(), file_.position(), entries_.size() + (unwritten_ ? 1 : 0) + encoding_.size()};
  }

  // Writes every chunk begun, then cuts the file after the chunks that were
  // begun at the mark.
  std::expected<void, Error> rewind(const StreamMark& mark) override {
    while (unwritten_ || !encoding_.empty()) {
      if (auto written = write_oldest(); !written) return written;
    }
    std::uint64_t end = mark.position;
    if (mark.started) {
      entries_.resize(mark.chunks);
      end = *data_start_ + 8;
      for (const laz::ChunkEntry& entry : entries_) end += entry.byte_count;
    } else {
      entries_.clear();
      data_start_.reset();
    }
    if (auto cut = file_.truncate(end); !cut) return cut;
    pending_ = marked_pending_;
    return {};
  }

  std::expected<void, Error> finish() override {
    if (auto started = start(); !started) return started;
    if (!pending_.empty()) {
      if (auto room = make_room(); !room) return room;
      encode_chunk(std::move(pending_));
      pending_.clear();
    }
    while (unwritten_ || !encoding_.empty()) {
      if (auto written = write_oldest(); !written) return written;
    }
    if (!table_start_) {
      std::vector<std::uint8_t> table;
      laz::encode_chunk_table(entries_, false, table);
      const std::uint64_t at = file_.position();
      if (auto written = file_.write(table); !written) return written;
      table_start_ = at;
    }
    std::uint8_t offset[8];
    store<std::int64_t>(offset, static_cast<std::int64_t>(*table_start_));
    return file_.write_at(*data_start_, offset);
  }

 private:
  struct EncodedChunk {
    std::uint64_t point_count;
    std::vector<std::uint8_t> bytes;
  };

  // The table offset comes first; until it is patched it points at itself,
  // which readers take for a missing table.
  std::expected<void, Error> start() {
    if (data_start_) return {};
    const std::uint64_t at = file_.position();
    std::uint8_t offset[8];
    store<std::int64_t>(offset, static_cast<std::int64_t>(at));
    if (auto written = file_.write(offset); !written) return written;
    data_start_ = at;
    return {};
  }

  // Writes the oldest chunks until another may start encoding.
  std::expected<void, Error> make_room() {
    while (unwritten_ || encoding_.size() >= window_) {
      if (auto written = write_oldest(); !written) return written;
    }
    return {};
  }

  void encode_chunk(std::vector<std::uint8_t> records) {
    encoding_.start([vlr = &vlr_, records = std::move(records), length = record_length_] {
      EncodedChunk chunk{records.size() / length, {}};
      // The VLR made an encoder when the stream was created: it makes one again.
      std::visit([&](auto&& e) { e.encode(records, chunk.bytes); }, *chunk_encoder(*vlr));
      return chunk;
    });
  }

  // A chunk that failed to be written stays first in line for the next try.
  std::expected<void, Error> write_oldest() {
    if (!unwritten_) unwritten_ = encoding_.take();
    if (auto written = file_.write(unwritten_->bytes); !written) return written;
    entries_.push_back({unwritten_->point_count, unwritten_->bytes.size()});
    unwritten_.reset();
    return {};
  }

  io::OutputFile& file_;
  const laz::LaszipVlr vlr_;  // makes each chunk's encoder
  std::size_t record_length_;
  std::size_t chunk_bytes_;
  std::size_t window_;
  std::vector<std::uint8_t> pending_;
  std::vector<std::uint8_t> marked_pending_;
  pool::OrderedTasks<EncodedChunk> encoding_;
  std::optional<EncodedChunk> unwritten_;
  std::vector<laz::ChunkEntry> entries_;
  std::optional<std::uint64_t> data_start_;
  std::optional<std::uint64_t> table_start_;
};


}  // namespace

std::expected<std::unique_ptr<PointStreamWriter>, Error> create_compressed_stream(io::OutputFile& file,
                                                                                  HeaderBuilder& header) {
  auto vlr = laz::LaszipVlr::for_point_format(header.point_format.id, header.point_format.extra_bytes);
  if (!vlr) return std::unexpected(vlr.error());
  auto encoder = chunk_encoder(*vlr);
  if (!encoder) return std::unexpected(encoder.error());
  std::erase_if(header.vlrs, laz::LaszipVlr::is_record);
  header.vlrs.push_back(vlr->record());
  const std::size_t record_length = std::visit([](const auto& e) { return e.record_length(); }, *encoder);
  return std::make_unique<CompressedStreamWriter>(file, std::move(*vlr), record_length);
}


}  // namespace las
