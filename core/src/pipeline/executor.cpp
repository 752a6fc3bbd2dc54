#include "pipeline/executor.hpp"

#include <chrono>

#include "index/reader.hpp"
#include "las/reader.hpp"
#include "pipeline/log.hpp"
#include "pipeline/selection.hpp"
#include "pipeline/tile_reader.hpp"
#include "text/debug_quote.hpp"

namespace karvik_core::pipeline {
void emit_record(logging::Level level, const std::string& message) { logging::emit(level, kLogTarget, message); }

namespace {

void inform(const std::string& text) { KARVIK_PIPELINE_LOG(logging::Level::Info, text); }

std::expected<las::Header, TileIndexError> header_of(const std::string& path) {
  auto reader = las::Reader::open(path);
  if (!reader) return std::unexpected(TileIndexError(std::move(reader.error())));
  return reader->header();
}

}  // namespace

std::expected<ExtractionStats, TileIndexError> ExtractionPipeline::run(const geometry::Geometry& geometry,
                                                                       RecordSink* sink, std::stop_token stop,
                                                                       ExtractionProgress* progress) const {
  const auto start = std::chrono::steady_clock::now();
  ExtractionProgress unwatched;
  ExtractionProgress& watched = progress ? *progress : unwatched;
  if (verbose_) inform("Opening tile index: " + debug_quote(index_path_));
  auto index = index::TileIndexReader::open(index_path_);
  if (!index) return std::unexpected(std::move(index.error()));
  auto tiles = index->read_tiles(std::nullopt, geometry);
  if (!tiles) return std::unexpected(std::move(tiles.error()));
  if (stop.stop_requested()) return std::unexpected(TileIndexError::cancelled());
  watched.tiles_total = tiles->size();
  if (verbose_) inform("Found " + std::to_string(tiles->size()) + " intersecting tiles");

  // The first tile gives the output's header; read now so that its failure
  // is known before any tile is streamed.
  ExtractionStats stats;
  stats.tiles_processed = tiles->size();
  ExtractionOutput output(output_path_, sink, header_of(tiles->front().location), stop, stats, watched);
  const GeometrySelection selection(geometry);
  const OrderedTileReader reader(*tiles, selection,
                                 {verbose_, ExtractionOutput::spill_directory(output_path_, sink), stop, &watched});
  if (auto read = reader.read(output); !read) return std::unexpected(std::move(read.error()));
  watched.points_read = stats.points_read;

  if (verbose_) {
    inform("Total: read " + std::to_string(stats.points_read) + " points, writing " +
           std::to_string(stats.points_written) + " points");
  }
  if (stats.points_written == 0) {
    KARVIK_PIPELINE_LOG(logging::Level::Warn, "No points to write!");
    if (auto finished = output.finish_without_points(); !finished) return std::unexpected(std::move(finished.error()));
  } else {
    if (stop.stop_requested()) return std::unexpected(TileIndexError::cancelled());
    if (auto finished = output.finish(); !finished) return std::unexpected(std::move(finished.error()));
    if (verbose_ && !sink) inform("Wrote output to: " + debug_quote(output_path_));
  }
  stats.elapsed_time = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  return stats;
}

}  // namespace karvik_core::pipeline
