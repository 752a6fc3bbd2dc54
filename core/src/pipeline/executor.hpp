#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "error.hpp"
#include "geometry/geometry.hpp"
#include "io/staged_output.hpp"
#include "pipeline/output.hpp"
#include "pipeline/progress.hpp"
#include "pipeline/statistics.hpp"

namespace karvik_core::pipeline {

// An extraction whose points are all written: its output is complete but not
// yet named, so that the caller may still drop it (a stop requested at the
// last moment, a progress callback that failed). Dropped, it leaves nothing.
class FinishedExtraction {
 public:
  FinishedExtraction(ExtractionStats stats, std::optional<io::StagedOutput> output, std::string output_path,
                     bool verbose, std::chrono::steady_clock::time_point start)
      : stats_(stats),
        output_(std::move(output)),
        output_path_(std::move(output_path)),
        verbose_(verbose),
        start_(start) {}

  const ExtractionStats& stats() const { return stats_; }
  // Names the output (a sink's run, or one that kept nothing, has none) and
  // returns the statistics, elapsed time included.
  std::expected<ExtractionStats, TileIndexError> commit() &&;

 private:
  ExtractionStats stats_;
  std::optional<io::StagedOutput> output_;
  std::string output_path_;
  bool verbose_;
  std::chrono::steady_clock::time_point start_;
};

// One extraction: select the tiles of the index that meet the geometry, read
// and filter them on the worker pool (OrderedTileReader), and stream the kept
// records, in tile order, into one output file behind the first tile's header
// (ExtractionOutput). An output that is the index or a selected tile is
// refused before anything is read. In strict mode a tile that cannot be read
// fails the extraction instead of being skipped.
class ExtractionPipeline {
 public:
  ExtractionPipeline(std::string index_path, std::string output_path, bool verbose, bool strict = false)
      : index_path_(std::move(index_path)), output_path_(std::move(output_path)), verbose_(verbose), strict_(strict) {}

  // A requested stop ends the extraction at the next chunk with Cancelled,
  // writing nothing; `progress`, when given, is kept up to date.
  std::expected<ExtractionStats, TileIndexError> execute(const geometry::Geometry& geometry,
                                                         std::stop_token stop = {},
                                                         ExtractionProgress* progress = nullptr) const {
    return commit(stage(geometry, nullptr, std::move(stop), progress));
  }
  // The same extraction with the kept records going to `sink`, converted to
  // the output's layout; the output path is not used. With no point kept the
  // sink is still started.
  std::expected<ExtractionStats, TileIndexError> execute_into(RecordSink& sink, const geometry::Geometry& geometry,
                                                              std::stop_token stop = {},
                                                              ExtractionProgress* progress = nullptr) const {
    return commit(stage(geometry, &sink, std::move(stop), progress));
  }
  // The extraction up to naming its output, which is left to the caller.
  std::expected<FinishedExtraction, TileIndexError> stage(const geometry::Geometry& geometry, RecordSink* sink,
                                                          std::stop_token stop = {},
                                                          ExtractionProgress* progress = nullptr) const;

 private:
  static std::expected<ExtractionStats, TileIndexError> commit(
      std::expected<FinishedExtraction, TileIndexError> finished) {
    if (!finished) return std::unexpected(std::move(finished.error()));
    return std::move(*finished).commit();
  }

  std::string index_path_;
  std::string output_path_;
  bool verbose_;
  bool strict_;
};

}  // namespace karvik_core::pipeline
