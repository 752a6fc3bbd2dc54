#pragma once

#include <expected>
#include <stop_token>
#include <string>

#include "error.hpp"
#include "geometry/geometry.hpp"
#include "pipeline/output.hpp"
#include "pipeline/progress.hpp"
#include "pipeline/statistics.hpp"

namespace karvik_core::pipeline {

// One extraction: select the tiles of the index that meet the geometry, read
// and filter them on the worker pool (OrderedTileReader), and stream the kept
// records, in tile order, into one output file behind the first tile's header
// (ExtractionOutput).
class ExtractionPipeline {
 public:
  ExtractionPipeline(std::string index_path, std::string output_path, bool verbose)
      : index_path_(std::move(index_path)), output_path_(std::move(output_path)), verbose_(verbose) {}

  // A requested stop ends the extraction at the next chunk with Cancelled,
  // writing nothing; `progress`, when given, is kept up to date.
  std::expected<ExtractionStats, TileIndexError> execute(const geometry::Geometry& geometry, std::stop_token stop = {},
                                                         ExtractionProgress* progress = nullptr) const {
    return run(geometry, nullptr, std::move(stop), progress);
  }
  // The same extraction with the kept records going to `sink`, converted to
  // the output's layout; the output path is not used. With no point kept the
  // sink is still started.
  std::expected<ExtractionStats, TileIndexError> execute_into(RecordSink& sink, const geometry::Geometry& geometry,
                                                              std::stop_token stop = {},
                                                              ExtractionProgress* progress = nullptr) const {
    return run(geometry, &sink, std::move(stop), progress);
  }

 private:
  std::expected<ExtractionStats, TileIndexError> run(const geometry::Geometry& geometry, RecordSink* sink,
                                                     std::stop_token stop, ExtractionProgress* progress) const;

  std::string index_path_;
  std::string output_path_;
  bool verbose_;
};

}  // namespace karvik_core::pipeline
