/*
 * Builds or updates the GeoPackage tile index. build_index first checks the index name, clears
 * abandoned temporaries and gathers the tile files. It then runs either build_new, which fills a
 * staged temporary file in one transaction and then commits it, or update_existing, which works
 * inside one BEGIN IMMEDIATE transaction on the existing file. Both modes read headers, and
 * optionally chunk bounds, through read_tiles, whose consumer tallies coordinate systems and
 * writes rows with write_tile. Helpers pass errors as text, the two mode functions turn them into
 * TileIndexError, and any failure after a stop request becomes cancelled.
 */
#include "index/builder.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "index/crs.hpp"
#include "index/file_search.hpp"
#include "index/geopackage.hpp"
#include "index/reader.hpp"
#include "index/sqlite.hpp"
#include "index/tile_header.hpp"
#include "io/staged_output.hpp"
#include "log/log.hpp"
#include "log_targets.hpp"
#include "pool/pool.hpp"
#include "text/utf8.hpp"

namespace karvik_core::index {
namespace {

namespace fs = std::filesystem;
using geopackage::ChunkRows;
using geopackage::TileRows;
using sqlite::quote_identifier;
using sqlite::Transaction;

// Headers read ahead of the rows being written.
constexpr std::size_t kWindow = 64;

// Appends the index path, converted with to_utf8_lossy, so that a name that is not UTF-8 still
// gives a printable message.
TileIndexError output_error(const std::string& index_path, const std::string& text) {
  return TileIndexError::output_error(text + ": " + to_utf8_lossy(index_path));
}

// Every skip is both logged as a warning and recorded in the report, so the log and the report
// name the same files with the same reason.
void skip(IndexReport& report, std::string path, std::string reason) {
  KARVIK_LOG(logging::Level::Warn, log_targets::kIndexBuilder, "Skipped " + to_utf8_lossy(path) + ": " + reason);
  report.skipped.push_back({std::move(path), std::move(reason)});
}

// The files `paths` name, the unusable paths skipped.
std::vector<std::string> collect_files(const std::vector<std::string>& paths, IndexReport& report) {
  FoundFiles found = find_tile_files(paths);
  // Files the search refuses, such as missing paths or non-regular files, enter the report before
  // any header is read.
  for (SkippedFile& skipped : found.skipped) skip(report, std::move(skipped.path), std::move(skipped.reason));
  return std::move(found.files);
}

void warn_about_tiles_without_crs(const CrsTally& tally) {
  if (auto note = tally.without_note()) KARVIK_LOG(logging::Level::Warn, log_targets::kIndexBuilder, *note);
}

// A tile as read for the index: its header and, when asked for, its chunk bounds or why there are none.
struct ReadTile {
  TileHeader header;
  // Empty when chunk bounds were not asked for, an error text when reading them failed, and
  // otherwise the bounds. write_tile treats each of the three cases differently.
  std::optional<std::expected<std::vector<ChunkBounds>, std::string>> chunks;
};

std::expected<ReadTile, std::string> read_tile(const std::string& path, bool chunks) {
  auto header = read_tile_header(path);
  if (!header) return std::unexpected(std::move(header.error()));
  ReadTile tile{std::move(*header), std::nullopt};
  // Chunk bounds are read against the stamp the header read recorded. A chunk failure is kept
  // inside the tile instead of being returned, so the tile can still be indexed from its header.
  if (chunks) tile.chunks = read_chunk_bounds(path, tile.header.stamp);
  return tile;
}

// Reads the headers of `files` (and their chunk bounds, with `options.chunks`)
// on the worker pool and hands each, in order, to `consume` on this thread;
// files that cannot be read are skipped. Fails once `options.stop` is requested.
template <typename Consume>
std::expected<void, std::string> read_tiles(const std::vector<std::string>& files, const IndexOptions& options,
                                            IndexReport& report, Consume&& consume) {
  // Stays a value unless a stop or a failed consume sets it. A run in which every file is skipped
  // still ends as a value, which is why the callers check tiles_read.
  std::expected<void, std::string> outcome;
  pool::ordered_map<std::expected<ReadTile, std::string>>(
      files.size(), kWindow,
      [&](std::size_t i) -> std::expected<ReadTile, std::string> {
        // Once stopped, the files still queued are not read; consume sees the stop first.
        if (options.stop.stop_requested()) return std::unexpected(std::string());
        return read_tile(files[i], options.chunks);
      },
      [&](std::size_t i, std::expected<ReadTile, std::string> tile) {
        // Checked again here because a tile that was read before the stop may still arrive; it is
        // not written, and the returned false ends the run.
        if (options.stop.stop_requested()) {
          outcome = std::unexpected("stopped on request");
          return false;
        }
        // A read failure skips only this file; returning true keeps the run going.
        if (!tile) {
          skip(report, files[i], std::move(tile.error()));
          return true;
        }
        // Counted before the write is attempted. A failed write aborts the whole build anyway, so
        // the count is only used on success.
        ++report.tiles_read;
        outcome = consume(*tile);
        return outcome.has_value();
      });
  return outcome;
}

// Writes the tile's row (new, or over `fid`) and, where they were read whole, its chunk rows.
std::expected<void, std::string> write_tile(TileRows& rows, ChunkRows* chunk_rows, const ReadTile& tile,
                                            std::optional<std::int64_t> fid, IndexReport& report) {
  // What rows.write yields is handed to the chunk rows below, tying them to this tile's row.
  auto written = rows.write(tile.header, fid);
  if (!written) return std::unexpected(written.error());
  // No chunk rows are written when the index keeps none or when chunks were not read for this
  // tile.
  if (!chunk_rows || !tile.chunks) return {};
  // The tile keeps its tile row but gets no chunk rows, and it is listed in without_chunks; the
  // build still succeeds.
  if (!*tile.chunks) {
    KARVIK_LOG(logging::Level::Warn, log_targets::kIndexBuilder,
               "No chunk bounds for " + to_utf8_lossy(tile.header.location) + " (it will be read whole): " +
                   tile.chunks->error());
    report.without_chunks.push_back({tile.header.location, tile.chunks->error()});
    return {};
  }
  // Chunk rows carry the stamp the tile was read with; update_existing later compares it against
  // the file.
  return chunk_rows->write(*written, **tile.chunks, tile.header.stamp);
}

// Fills a new, empty database with the tiles; the error is a text.
std::expected<void, std::string> write_new(sqlite3* db, const IndexOptions& options,
                                           const std::vector<std::string>& files, IndexReport& report) {
  const std::string& table = options.layer;
  // The file is discarded on failure: no journal needed.
  if (auto ok = sqlite::exec(db, "PRAGMA journal_mode = OFF"); !ok) return ok;
  Transaction transaction(db);
  if (auto ok = transaction.begin("BEGIN"); !ok) return ok;
  // The tables are created before TileRows and ChunkRows prepare their statements, since SQLite
  // cannot prepare a statement on a table that does not exist.
  if (auto ok = geopackage::create(db, table); !ok) return ok;
  TileRows rows(db, table);
  if (auto ok = rows.prepared(); !ok) return ok;
  std::optional<ChunkRows> chunk_rows;
  if (options.chunks) {
    if (auto ok = geopackage::create_chunk_table(db, table); !ok) return ok;
    if (auto ok = chunk_rows.emplace(db, table).prepared(); !ok) return ok;
  }
  // Each read tile's coordinate system is tallied, and the table's SRS is chosen only after every
  // row has been written.
  CrsTally tally;
  auto written = read_tiles(files, options, report, [&](const ReadTile& tile) {
    tally.add(tile.header.crs, tile.header.location);
    return write_tile(rows, chunk_rows ? &*chunk_rows : nullptr, tile, std::nullopt, report);
  });
  if (!written) return written;
  // Every file was skipped, for example "none of the 1 LAS/LAZ files could be read". The build
  // fails instead of committing an empty index.
  if (report.tiles_read == 0) {
    return std::unexpected("none of the " + std::to_string(files.size()) +
                           " LAS/LAZ files could be read; nothing written");
  }
  // A conflict fails before the warning is logged or an SRS row is added, so a refused build
  // writes nothing.
  if (auto conflict = tally.conflict()) return std::unexpected(*conflict);
  warn_about_tiles_without_crs(tally);
  auto srs_id = geopackage::srs_for(db, tally.chosen());
  if (!srs_id) return std::unexpected(srs_id.error());
  if (auto ok = geopackage::finish_contents(db, table, *srs_id); !ok) return ok;
  return transaction.commit();
}

std::expected<IndexReport, TileIndexError> build_new(const std::string& index_path, const IndexOptions& options,
                                                     const std::vector<std::string>& files, IndexReport report) {
  // Checked before the staged file is created, so an empty file list leaves no temporary behind
  // and any existing index untouched.
  if (files.empty()) return std::unexpected(output_error(index_path, "no LAS/LAZ file found to index"));
  auto staged = io::StagedOutput::create_named(index_path);
  if (!staged) return std::unexpected(TileIndexError::output_error(staged.error().message()));
  auto db = geopackage::open(staged->temporary_path(), SQLITE_OPEN_READWRITE);
  if (!db) return std::unexpected(output_error(index_path, db.error()));
  if (auto ok = write_new(db->get(), options, files, report); !ok) {
    return std::unexpected(output_error(index_path, ok.error()));
  }
  // The database is closed explicitly so that a failed close is reported. The close comes before
  // commit so that only a finished file takes the place of index_path.
  if (sqlite3_close(db->release()) != SQLITE_OK) return std::unexpected(output_error(index_path, "closing failed"));
  if (auto ok = staged->commit(); !ok) return std::unexpected(TileIndexError::output_error(ok.error().message()));
  // For a new index, every tile read is indexed.
  report.tiles_indexed = report.tiles_read;
  return report;
}

std::expected<IndexReport, TileIndexError> update_existing(const std::string& index_path, const IndexOptions& options,
                                                           const std::vector<std::string>& files, IndexReport report) {
  const std::string& table = options.layer;
  auto db = geopackage::open(index_path, SQLITE_OPEN_READWRITE);
  // Failing to open is a GeoPackage error. Every later failure is an output error noting that the
  // index is unchanged.
  if (!db) return std::unexpected(TileIndexError::geo_package_open(db.error() + ": " + to_utf8_lossy(index_path)));
  const auto failed = [&](const std::string& text) {
    return std::unexpected(output_error(index_path, text + "; the index is unchanged"));
  };
  Transaction transaction(db->get());
  // BEGIN IMMEDIATE takes SQLite's write lock at once, before the checks, so no other writer can
  // change the index between these reads and the writes below.
  if (auto ok = transaction.begin("BEGIN IMMEDIATE"); !ok) return failed(ok.error());
  // The table must be a tile table of ours before its columns and rows are read.
  if (auto ok = geopackage::check_tile_table(db->get(), table); !ok) return failed(ok.error());
  auto srs_id = geopackage::tile_table_srs(db->get(), table);
  if (!srs_id) return failed(srs_id.error());
  auto index_crs = geopackage::crs_of_srs(db->get(), *srs_id);
  if (!index_crs) return failed(index_crs.error());
  auto indexed = geopackage::indexed_files(db->get(), table);
  if (!indexed) return failed(indexed.error());
  auto had_chunks = geopackage::check_chunk_table(db->get(), table);
  if (!had_chunks) return failed(had_chunks.error());
  // The chunk rows there are, which decide with the tile rows which tiles to read again.
  std::optional<ChunkTable> chunks_there;
  // There are four cases. Chunks wanted and present: open them to judge which tiles to read again.
  // Wanted but absent: create the table, which makes every tile count as changed. Present but not
  // wanted: drop the table. Neither: nothing to do.
  if (options.chunks && *had_chunks) {
    auto opened = ChunkTable::open(db->get(), table);
    if (!opened) return failed(opened.error());
    chunks_there.emplace(std::move(*opened));
  } else if (options.chunks) {
    if (auto ok = geopackage::create_chunk_table(db->get(), table); !ok) return failed(ok.error());
  } else if (*had_chunks) {
    if (auto ok = geopackage::drop_chunk_table(db->get(), table); !ok) return failed(ok.error());
  }

  TileRows rows(db->get(), table);
  if (auto ok = rows.prepared(); !ok) return failed(ok.error());
  // New rows take the index's SRS only when it has a coordinate system, and the undefined SRS
  // otherwise.
  rows.use_srs(index_crs->has_value() ? *srs_id : geopackage::kUndefinedSrs);
  std::optional<ChunkRows> chunk_rows;
  if (options.chunks) {
    if (auto ok = chunk_rows.emplace(db->get(), table).prepared(); !ok) return failed(ok.error());
  }
  // A tile is kept when its file has the stamp of its row and, with chunks, of its sound chunk rows.
  const auto unchanged = [&](const geopackage::IndexedFile& file, const FileStamp& stamp) {
    if (!file.is_stamped(stamp)) return false;
    if (!options.chunks) return true;
    // Chunks are wanted but the table has just been created, so every kept file is read again to
    // fill it.
    if (!chunks_there) return false;
    const auto entry = chunks_there->read(file.fid);
    // The entry must exist and be sound, with no error, and its stamp must match. A gap or another
    // unsound row forces a reread even of an unchanged file.
    return entry && *entry && (*entry)->stamp == stamp;
  };
  std::vector<std::string> to_read;
  std::size_t kept = 0;
  // Each indexed file is either removed (gone), kept (unchanged), or queued to be read again. A
  // file whose stamp cannot be taken is queued, and if reading it then fails its row is kept.
  for (const auto& [location, file] : *indexed) {
    if (is_gone(location)) {
      if (auto ok = rows.remove(file.fid); !ok) return failed(ok.error());
      ++report.tiles_removed;
    } else if (auto stamp = file_stamp(location); stamp && unchanged(file, *stamp)) {
      ++kept;
    } else {
      to_read.push_back(location);
    }
  }
  if (chunk_rows) {
    // Rows of tiles gone (also those deleted by other programs) and of tiles to read again, which may fail.
    if (auto ok = sqlite::exec(db->get(), "DELETE FROM " + quote_identifier(geopackage::chunk_table(table)) +
                                              " WHERE tile_fid NOT IN (SELECT fid FROM " + quote_identifier(table) +
                                              ")");
        !ok) {
      return failed(ok.error());
    }
    // The chunk rows of queued tiles are removed now, so a reread that yields no chunk bounds
    // leaves none instead of stale ones.
    for (const std::string& location : to_read) {
      if (auto ok = chunk_rows->remove(indexed->at(location).fid); !ok) return failed(ok.error());
    }
  }
  for (const std::string& file : files) {
    // Paths already indexed were handled by the scan above, so a file both indexed and named is
    // read at most once.
    if (!indexed->contains(file)) to_read.push_back(file);
  }
  // Sorted so that new rows receive fids in path order, as they do in a new index.
  std::sort(to_read.begin(), to_read.end());

  CrsTally tally;
  // Kept rows count under the index's system. The empty location stands for the index itself in
  // the tally's messages.
  tally.add(*index_crs, "", kept);
  // Skips from the file search were recorded earlier; only skips from this read are counted below.
  const std::size_t skipped_before = report.skipped.size();
  auto written = read_tiles(to_read, options, report, [&](const ReadTile& tile) {
    tally.add(tile.header.crs, tile.header.location);
    const auto existing = indexed->find(tile.header.location);
    return write_tile(rows, chunk_rows ? &*chunk_rows : nullptr, tile,
                      existing == indexed->end() ? std::nullopt : std::optional(existing->second.fid), report);
  });
  if (!written) return failed(written.error());
  // Indexed files that cannot be read again keep their rows as they were.
  std::size_t unreadable_kept = 0;
  // An indexed file skipped now keeps its old row, so it still counts toward the index and its
  // system. A skipped new file adds nothing.
  for (std::size_t i = skipped_before; i < report.skipped.size(); ++i) {
    if (indexed->contains(report.skipped[i].path)) ++unreadable_kept;
  }
  tally.add(*index_crs, "", unreadable_kept);
  if (auto conflict = tally.conflict()) return failed(*conflict);
  // Example: rows a, b and c, with a unchanged, b unreadable and c changed, plus a new file d.
  // That gives 1 kept + 1 unreadable + 2 read = 4.
  report.tiles_indexed = kept + unreadable_kept + report.tiles_read;
  // An update that would leave no row fails instead of committing an empty index.
  if (report.tiles_indexed == 0) return failed("no tile would be left in the index");
  warn_about_tiles_without_crs(tally);
  auto final_srs = geopackage::srs_for(db->get(), tally.chosen());
  if (!final_srs) return failed(final_srs.error());
  if (auto ok = geopackage::finish_contents(db->get(), table, *final_srs); !ok) return failed(ok.error());
  if (auto ok = transaction.commit(); !ok) return failed(ok.error());
  return report;
}

}  // namespace

std::expected<IndexReport, TileIndexError> build_index(const std::string& index_path,
                                                       const std::vector<std::string>& paths,
                                                       const IndexOptions& options) {
  // The name is checked first, so an empty path fails with nothing read, searched or logged.
  if (auto name = sqlite::file_name(index_path); !name) {
    return std::unexpected(TileIndexError::geo_package_open(std::move(name.error())));
  }
  io::StagedOutput::remove_abandoned(index_path);
  IndexReport report;
  const std::vector<std::string> files = collect_files(paths, report);
  std::error_code error;
  // With update, a missing index, or one whose existence cannot be checked (exists gives false
  // when it sets the error), is built new.
  auto built = options.update && fs::exists(index_path, error) ? update_existing(index_path, options, files, report)
                                                                : build_new(index_path, options, files, report);
  // A failure after a stop is reported as cancelled whatever its text, because the helpers stop
  // with messages of their own.
  if (!built && options.stop.stop_requested()) return std::unexpected(TileIndexError::cancelled());
  return built;
}

}  // namespace karvik_core::index
