/*
 * Sends an extraction's kept records either to a staged output file or to a RecordSink. The file
 * is created on the first write, and the sink is started on the first write or by
 * finish_without_points; both get the header built from the first tile's. Per tile the caller runs
 * start_tile, then writes, then take_back or finish_tile. tile_mark_ and tile_written_ let a
 * tile's output be rewound and uncounted. Writes add to the progress at once, while finish_tile
 * moves the tile's counts into the statistics. close finishes the file and hands its staging to
 * the caller.
 */
#include "pipeline/output.hpp"

#include <filesystem>

#include "las/points/point.hpp"
#include "pipeline/log.hpp"

namespace karvik_core::pipeline {

std::string ExtractionOutput::spill_directory(const std::string& output_path, const RecordSink* sink) {
  // A sink's spill goes to the system temporary directory, or to the working directory when that
  // cannot be found.
  if (sink) {
    std::error_code error;
    const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    return error ? "." : temporary.string();
  }
  // For a file, the spill goes to the staged output's waiting folder for this path.
  return io::StagedOutput::waiting_folder(output_path);
}

// The first tile's header, passed through the builder unchanged: even
// global-encoding bits its version lacks are kept as the tile has them.
std::expected<las::Header, TileIndexError> ExtractionOutput::output_header() const {
  if (!first_tile_) return std::unexpected(first_tile_.error());
  las::HeaderBuilder builder(*first_tile_);
  builder.pass_global_encoding = true;
  // Keeping the bits is only logged at debug level, naming the feature the header's version lacks.
  if (const char* feature = builder.unsupported_global_encoding()) {
    KARVIK_PIPELINE_LOG(logging::Level::Debug, std::string("The first tile's global encoding carries ") + feature +
                                                   ", which version " + builder.version.text() +
                                                   " lacks; kept in the output");
  }
  auto header = builder.build();
  if (!header) return std::unexpected(TileIndexError(std::move(header.error())));
  return std::move(*header);
}

std::expected<void, TileIndexError> ExtractionOutput::start_sink() {
  auto header = output_header();
  if (!header) return std::unexpected(std::move(header.error()));
  // A set sink_layout_ marks the sink as started, so write_to_sink starts it only on its first
  // call.
  sink_layout_ = las::RecordLayout::of(*header);
  return sink_->start(*header);
}

// Cutting back is offered only for a file output that io::StagedOutput does not write at its
// destination directly.
ExtractionOutput::ExtractionOutput(const std::string& output_path, RecordSink* sink,
                                   std::expected<las::Header, TileIndexError> first_tile, std::stop_token stop,
                                   ExtractionStats& stats, ExtractionProgress& progress)
    : output_path_(output_path),
      sink_(sink),
      first_tile_(std::move(first_tile)),
      stop_(std::move(stop)),
      stats_(stats),
      progress_(progress),
      can_take_back_(!sink && !io::StagedOutput::writes_destination(output_path)) {}

std::expected<void, TileIndexError> ExtractionOutput::start_tile() {
  tile_started_ = true;
  tile_mark_.reset();
  // Without a writer yet there is nothing to mark; write_to_file sets the mark when it creates the
  // file mid-tile.
  if (writer_ && writer_->can_rewind()) tile_mark_ = writer_->mark();
  return {};
}

std::expected<void, TileIndexError> ExtractionOutput::take_back() {
  // With a mark the file is rewound; without one, cutting back fails only if a file exists and
  // this tile already wrote records to it.
  if (tile_mark_) {
    if (auto rewound = writer_->rewind(*tile_mark_); !rewound) return rewound;
  } else if (writer_ && tile_written_ > 0) {
    return std::unexpected(TileIndexError::output_error("the output cannot be cut back: " + output_path_));
  }
  // Progress counted these records in write, so taking the tile back removes them.
  progress_.points_written -= tile_written_;
  tile_written_ = 0;
  return {};
}

void ExtractionOutput::finish_tile(std::optional<std::uint64_t> points_read) {
  // No count of points read means the tile was skipped, and its writes never reach the statistics.
  if (points_read) {
    stats_.points_read += *points_read;
    stats_.points_written += tile_written_;
  } else {
    ++stats_.tiles_skipped;
  }
  tile_written_ = 0;
  tile_started_ = false;
  tile_mark_.reset();
  ++progress_.tiles_done;
}

std::expected<void, TileIndexError> ExtractionOutput::write(const las::RecordLayout& layout,
                                                            std::span<const std::uint8_t> records) {
  // A stop is checked before every write, so a cancelled run fails even on an empty slice.
  if (stop_.stop_requested()) return std::unexpected(TileIndexError::cancelled());
  if (records.empty()) return {};
  auto written = sink_ ? write_to_sink(layout, records) : write_to_file(layout, records);
  if (!written) return written;
  // For example, 680 bytes of 34-byte records count as 20 points.
  const std::uint64_t count = records.size() / layout.record_length();
  tile_written_ += count;
  progress_.points_written += count;
  return {};
}

std::expected<void, TileIndexError> ExtractionOutput::write_to_sink(const las::RecordLayout& layout,
                                                                    std::span<const std::uint8_t> records) {
  if (!sink_layout_) {
    if (auto started = start_sink(); !started) return started;
  }
  // A matching layout passes straight through; other layouts are converted into the reused
  // converted_ buffer first.
  if (layout == *sink_layout_) return sink_->append(records);
  if (auto converted = las::convert_records(layout, records, *sink_layout_, converted_); !converted) {
    return std::unexpected(TileIndexError::output_error(converted.error().message()));
  }
  return sink_->append(converted_);
}

std::expected<void, TileIndexError> ExtractionOutput::write_to_file(const las::RecordLayout& layout,
                                                                    std::span<const std::uint8_t> records) {
  if (!writer_) {
    auto header = output_header();
    if (!header) return std::unexpected(std::move(header.error()));
    auto staged = io::StagedOutput::create(output_path_);
    if (!staged) return std::unexpected(TileIndexError::output_error(staged.error().message()));
    staged_.emplace(std::move(*staged));
    auto writer = pointcloud::PointCloudWriter::create(staged_->take_file(), std::move(*header));
    if (!writer) return std::unexpected(std::move(writer.error()));
    writer_.emplace(std::move(*writer));
    // When the file is created during a tile, the mark falls at the first record, so rewinding
    // removes everything this tile wrote.
    if (tile_started_ && writer_->can_rewind()) tile_mark_ = writer_->mark();
  }
  return writer_->write_records(layout, records);
}

std::expected<void, TileIndexError> ExtractionOutput::finish_without_points() {
  // A sink still gets its start, and the header, when no record was ever kept.
  if (sink_ && !sink_layout_) return start_sink();
  return {};
}

std::expected<std::optional<io::StagedOutput>, TileIndexError> ExtractionOutput::close() {
  if (sink_) return std::nullopt;
  if (auto closed = writer_->close(); !closed) return std::unexpected(std::move(closed.error()));
  // The staged output moves to the caller, who gives it the output's name.
  return std::move(staged_);
}

}  // namespace karvik_core::pipeline
