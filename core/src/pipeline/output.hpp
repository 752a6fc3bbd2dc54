#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "error.hpp"
#include "io/staged_output.hpp"
#include "las/format/header.hpp"
#include "las/writer.hpp"
#include "pipeline/progress.hpp"
#include "pipeline/statistics.hpp"
#include "pipeline/tile_reader.hpp"
#include "pointcloud/writer.hpp"

namespace karvik_core::pipeline {

// Takes the kept records instead of an output file.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // Called once, before any record, with the header an output file would get.
  virtual std::expected<void, TileIndexError> start(const las::Header& header) = 0;
  // Whole records in the layout of that header, in tile order.
  virtual std::expected<void, TileIndexError> append(std::span<const std::uint8_t> records) = 0;
};

// Where an extraction's kept records go: the output file, staged (see
// io::StagedOutput) and created when the first kept record arrives, behind the
// first tile's header; or a sink. Counts what it is given into the
// statistics and the progress. Records of another layout than the output's
// are converted into it.
class ExtractionOutput final : public TileWriter {
 public:
  // `first_tile` is the first selected tile's header, or why it could not be read.
  ExtractionOutput(const std::string& output_path, RecordSink* sink,
                   std::expected<las::Header, TileIndexError> first_tile, std::stop_token stop, ExtractionStats& stats,
                   ExtractionProgress& progress);

  // Where kept records beyond the memory budget wait: beside the output, or
  // in the temporary directory for a sink or an output that is not a regular file.
  static std::string spill_directory(const std::string& output_path, const RecordSink* sink);

  // Only a regular file can be cut back; a sink, a device or a pipe cannot.
  bool can_take_back() const override { return can_take_back_; }
  std::expected<void, TileIndexError> start_tile() override;
  // Unless a stop was requested.
  std::expected<void, TileIndexError> write(const las::RecordLayout& layout,
                                            std::span<const std::uint8_t> records) override;
  std::expected<void, TileIndexError> take_back() override;
  void finish_tile(std::optional<std::uint64_t> points_read) override;
  // Completes the file, still without the output's name (see
  // io::StagedOutput::commit); nothing for a sink.
  std::expected<std::optional<io::StagedOutput>, TileIndexError> close();
  // What a run that keeps nothing does: starts a sink, leaves a file uncreated.
  std::expected<void, TileIndexError> finish_without_points();

 private:
  std::expected<las::Header, TileIndexError> output_header() const;
  std::expected<void, TileIndexError> start_sink();
  std::expected<void, TileIndexError> write_to_sink(const las::RecordLayout& layout,
                                                    std::span<const std::uint8_t> records);
  std::expected<void, TileIndexError> write_to_file(const las::RecordLayout& layout,
                                                    std::span<const std::uint8_t> records);

  const std::string& output_path_;
  RecordSink* sink_;
  std::expected<las::Header, TileIndexError> first_tile_;
  std::stop_token stop_;
  ExtractionStats& stats_;
  ExtractionProgress& progress_;
  bool can_take_back_;
  std::optional<io::StagedOutput> staged_;
  std::optional<pointcloud::PointCloudWriter> writer_;
  std::optional<las::RecordLayout> sink_layout_;
  std::vector<std::uint8_t> converted_;
  // Where the current tile began: nothing while no file was created for it.
  bool tile_started_ = false;
  std::optional<las::Writer::Mark> tile_mark_;
  std::uint64_t tile_written_ = 0;
};

}  // namespace karvik_core::pipeline
