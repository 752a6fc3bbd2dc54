/*
 * Runs one extraction from a tile index to an output. stage selects the tiles whose footprints
 * meet the geometry, refuses a file output that is the index or a selected tile, and has
 * OrderedTileReader stream the kept records into an ExtractionOutput behind the first tile's
 * header. It stops before naming the output. FinishedExtraction::commit then names the staged file
 * and adds the elapsed time.
 */
#include "pipeline/executor.hpp"

#include <sys/stat.h>

#include <chrono>

#include "index/reader.hpp"
#include "las/reader.hpp"
#include "pipeline/log.hpp"
#include "pipeline/selection.hpp"
#include "pipeline/tile_reader.hpp"
#include "text/debug_quote.hpp"

namespace karvik_core::pipeline {
void emit_record(logging::Level level, const std::string& message) { logging::emit(level, log_targets::kPipeline, message); }

namespace {

void inform(const std::string& text) { KARVIK_PIPELINE_LOG(logging::Level::Info, text); }

// Refuses an output path that names the index or a selected tile, by device
// and inode, so that links and other spellings count too.
std::expected<void, TileIndexError> refuse_input_as_output(const std::string& output_path,
                                                           const std::string& index_path,
                                                           const std::vector<index::TileInfo>& tiles) {
  struct stat output;
  // A path that does not exist yet, or that cannot be stat'ed, cannot be an input, so nothing is
  // refused.
  if (stat(output_path.c_str(), &output) != 0) return {};
  const auto is_output = [&](const std::string& path) {
    struct stat input;
    // Equal device and inode mean one file, however it is reached: a hard link, a symbolic link
    // (stat follows it) or a spelling such as ./a.las.
    return stat(path.c_str(), &input) == 0 && input.st_dev == output.st_dev && input.st_ino == output.st_ino;
  };
  if (is_output(index_path)) {
    return std::unexpected(TileIndexError::output_error("the output is the tile index itself: " + output_path));
  }
  for (const index::TileInfo& tile : tiles) {
    if (is_output(tile.location)) {
      return std::unexpected(TileIndexError::output_error("the output is the selected tile " +
                                                          debug_quote(tile.location) + ": " + output_path));
    }
  }
  return {};
}

std::expected<las::Header, TileIndexError> header_of(const std::string& path) {
  // The tile is opened only for its header; a failure comes back as a TileIndexError built from
  // the LAS error.
  auto reader = las::Reader::open(path);
  if (!reader) return std::unexpected(TileIndexError(std::move(reader.error())));
  return reader->header();
}

}  // namespace

std::expected<ExtractionStats, TileIndexError> FinishedExtraction::commit() && {
  if (output_) {
    if (auto committed = output_->commit(); !committed) {
      return std::unexpected(TileIndexError::output_error(committed.error().message()));
    }
    if (verbose_) inform("Wrote output to: " + debug_quote(output_path_));
  }
  // Timed from stage's start, so the time spent naming the output is included.
  stats_.elapsed_time =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
  return stats_;
}

std::expected<FinishedExtraction, TileIndexError> ExtractionPipeline::stage(const geometry::Geometry& geometry,
                                                                            RecordSink* sink, std::stop_token stop,
                                                                            ExtractionProgress* progress) const {
  const auto start = std::chrono::steady_clock::now();
  ExtractionProgress unwatched;
  // Without a progress from the caller, the updates go to a local that nobody reads, so later code
  // never has to test for null.
  ExtractionProgress& watched = progress ? *progress : unwatched;
  if (verbose_) inform("Opening tile index: " + debug_quote(index_path_));
  auto index = index::TileIndexReader::open(index_path_);
  if (!index) return std::unexpected(std::move(index.error()));
  // A successful read holds at least one tile, because a selection that meets no tile comes back
  // as NoTilesFound; tiles->front() below relies on that.
  auto tiles = index->read_tiles(std::nullopt, geometry);
  if (!tiles) return std::unexpected(std::move(tiles.error()));
  // Checked before tiles_total is set, so a stop requested before the run leaves the progress at
  // zero tiles.
  if (stop.stop_requested()) return std::unexpected(TileIndexError::cancelled());
  watched.tiles_total = tiles->size();
  if (verbose_) inform("Found " + std::to_string(tiles->size()) + " intersecting tiles");
  // A sink gets the records instead of a file, so no output path is checked.
  if (!sink) {
    if (auto refused = refuse_input_as_output(output_path_, index_path_, *tiles); !refused) {
      return std::unexpected(std::move(refused.error()));
    }
  }

  // The first tile gives the output's header; read now so that its failure
  // is known before any tile is streamed.
  ExtractionStats stats;
  stats.tiles_processed = tiles->size();
  // The header's result goes in unexamined. As the tests show, an unreadable first tile fails the
  // run only when there is a point to write.
  ExtractionOutput output(output_path_, sink, header_of(tiles->front().location), stop, stats, watched);
  const GeometrySelection selection(geometry);
  const OrderedTileReader reader(*tiles, selection,
                                 {verbose_, strict_, ExtractionOutput::spill_directory(output_path_, sink), stop, &watched});
  if (auto read = reader.read(output); !read) return std::unexpected(std::move(read.error()));
  watched.points_read = stats.points_read;

  if (verbose_) {
    inform("Total: read " + std::to_string(stats.points_read) + " points, writing " +
           std::to_string(stats.points_written) + " points");
  }
  std::optional<io::StagedOutput> staged;
  // With nothing kept, no file is named and an existing output stays as it was; a sink is still
  // started.
  if (stats.points_written == 0) {
    KARVIK_PIPELINE_LOG(logging::Level::Warn, "No points to write!");
    if (auto finished = output.finish_without_points(); !finished) return std::unexpected(std::move(finished.error()));
  } else {
    // A stop that arrives while tiles are read is caught here, before the output is closed, so
    // nothing gets named.
    if (stop.stop_requested()) return std::unexpected(TileIndexError::cancelled());
    auto closed = output.close();
    if (!closed) return std::unexpected(std::move(closed.error()));
    // close may hand back no staged file, as for a sink's run; commit then has nothing to name.
    if (*closed) staged.emplace(std::move(**closed));
  }
  return FinishedExtraction(stats, std::move(staged), output_path_, verbose_, start);
}

}  // namespace karvik_core::pipeline
