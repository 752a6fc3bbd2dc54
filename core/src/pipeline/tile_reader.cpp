#include "pipeline/tile_reader.hpp"

#include <sys/stat.h>

#include <deque>
#include <memory>
#include <utility>

#include "index/chunk_bounds.hpp"
#include "index/tile_header.hpp"
#include "las/reader.hpp"
#include "pipeline/kept_records.hpp"
#include "pipeline/log.hpp"
#include "pool/pool.hpp"
#include "text/debug_quote.hpp"

namespace karvik_core::pipeline {
namespace {

using Result = std::expected<void, TileIndexError>;

// What one task reading a tile's points gives back: a unit's kept records, or
// those of a whole tile read in one pass.
struct PartRead {
  std::uint64_t points_read = 0;
  std::vector<std::uint8_t> kept;
  std::optional<KeptRecords> whole;
};

struct PartFailure {
  TileIndexError error;
  // A failure to read the tile's points skips the tile; any other ends the extraction.
  bool skips_tile;
};

using PartOutcome = std::expected<PartRead, PartFailure>;

// What tells that a file was rewritten or replaced.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  off_t size;
  std::int64_t modified_ns;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// A tile opened on the pool, with what tells whether its chunk bounds in the
// index still describe it and whether it changes while it is read.
struct Opened {
  std::optional<FileIdentity> identity;
  std::expected<las::Reader, PartFailure> reader;
  std::expected<index::FileStamp, std::string> stamp;
  // A COPC tile's octree cubes, one a unit.
  std::expected<std::optional<std::vector<las::Bounds>>, TileIndexError> cubes;
};

// A tile whose parts are being read: started in order, taken in order.
struct TileState {
  std::size_t index = 0;
  std::optional<FileIdentity> identity;  // when it was opened
  std::shared_ptr<las::Reader> reader;  // null when it could not be opened
  std::optional<KeptRecords> held;      // kept records waiting for the earlier tiles
  std::uint64_t points_read = 0;
  std::uint64_t kept = 0;
  std::optional<TileIndexError> read_failure;
  bool streaming = false;  // its records go to the writer as they are read
  bool one_pass = false;
  std::optional<std::vector<std::size_t>> selected;  // the units to read, when not all
  std::size_t unit_count = 0;                        // to read
  std::size_t started = 0;
  std::size_t taken = 0;
  bool all_started = false;
};

void warn(const std::string& text) { KARVIK_PIPELINE_LOG(logging::Level::Warn, text); }

// A failure to open or read a tile: the tile's own fault skips it; a failure
// of the system ends the extraction.
PartFailure read_failure(las::Error error) {
  const bool system = error.is_system_failure();
  return PartFailure{TileIndexError(std::move(error)), !system};
}

// The units of a tile worth reading: those that meet the selection by their
// chunk bounds in the index while these still describe the file, and by
// their cube in a COPC tile's octree; nothing (every unit) when neither is
// known. Bounds or a hierarchy that cannot be used are ignored with a warning.
std::optional<std::vector<std::size_t>> units_to_read(const index::TileInfo& tile, const Opened& opened,
                                                      const PointSelection& selection) {
  std::optional<std::vector<std::size_t>> selected;
  const auto chunks = index::current_chunk_bounds(tile, opened.stamp, *opened.reader);
  if (!chunks) {
    warn("Chunk bounds of " + debug_quote(tile.location) + " in the index are ignored: " + chunks.error());
  } else if (*chunks) {
    selected.emplace();
    for (std::size_t i = 0; i < (*chunks)->size(); ++i) {
      const index::ChunkBounds& chunk = (**chunks)[i];
      const geometry::Rect xy{chunk.min_x, chunk.min_y, chunk.max_x, chunk.max_y};
      if (selection.meets_box(xy, chunk.min_z, chunk.max_z)) selected->push_back(i);
    }
  }
  if (!opened.cubes) {
    warn("The COPC hierarchy of " + debug_quote(tile.location) + " is ignored: " + opened.cubes.error().to_string());
    return selected;
  }
  if (!*opened.cubes) return selected;
  const std::vector<las::Bounds>& cubes = **opened.cubes;
  std::vector<std::size_t> within;
  const auto consider = [&](std::size_t unit) {
    const las::Bounds& cube = cubes[unit];
    const geometry::Rect xy{cube.min.x, cube.min.y, cube.max.x, cube.max.y};
    if (selection.meets_box(xy, cube.min.z, cube.max.z)) within.push_back(unit);
  };
  if (selected) {
    for (const std::size_t unit : *selected) consider(unit);
  } else {
    for (std::size_t unit = 0; unit < cubes.size(); ++unit) consider(unit);
  }
  return within;
}

// Opens a tile, on the pool, with what its reading needs to know of the file.
Opened open_tile(const index::TileInfo& tile) {
  using Stamp = std::expected<index::FileStamp, std::string>;
  std::optional<FileIdentity> identity = identity_of(tile.location);
  auto reader = las::Reader::open(tile.location);
  Opened opened{identity,
                reader ? std::expected<las::Reader, PartFailure>(std::move(*reader))
                       : std::unexpected(read_failure(std::move(reader.error()))),
                tile.chunks ? index::file_stamp(tile.location) : Stamp(), std::nullopt};
  if (opened.reader) {
    auto cubes = opened.reader->unit_cubes();
    if (!cubes) {
      opened.cubes = std::unexpected(TileIndexError(std::move(cubes.error())));
    } else {
      opened.cubes = std::move(*cubes);
    }
  }
  return opened;
}

}  // namespace

class OrderedTileReader::Run {
 public:
  Run(const OrderedTileReader& reader, TileWriter& out)
      : tiles_(reader.tiles_),
        selection_(reader.selection_),
        settings_(reader.settings_),
        progress_(*reader.settings_.progress),
        out_(out),
        window_(pool::ThreadPool::global().size() + 1) {}

  Result read() {
    for (;;) {
      open_ahead();
      while (reading_.size() < window_) {
        if (settings_.stop.stop_requested()) return std::unexpected(TileIndexError::cancelled());
        if (states_.empty() || states_.back().all_started) {
          if (opening_.empty() || (!reading_.empty() && !opening_.front_ready())) break;
          auto begun = begin_tile(opening_.take());
          if (!begun) return std::unexpected(std::move(begun.error()));
          states_.push_back(std::move(*begun));
          open_ahead();
          continue;
        }
        start_part(states_.back());
      }
      while (!states_.empty() && states_.front().all_started && states_.front().taken == states_.front().started) {
        if (auto finished = finish_tile(states_.front()); !finished) return finished;
        states_.pop_front();
      }
      if (!states_.empty()) {
        if (auto streamed = stream_front(); !streamed) return streamed;
      }
      if (reading_.empty()) {
        if (states_.empty() && opening_.empty() && next_open_ == tiles_.size()) return {};
        continue;
      }
      if (auto taken = take_part(); !taken) return taken;
    }
  }

 private:
  void open_ahead() {
    for (; next_open_ < tiles_.size() && opening_.size() < window_; ++next_open_) {
      opening_.start([&tile = tiles_[next_open_]] { return open_tile(tile); });
    }
  }

  std::expected<TileState, TileIndexError> begin_tile(Opened opened) {
    TileState tile;
    tile.index = next_begin_++;
    tile.identity = opened.identity;
    const std::string& location = tiles_[tile.index].location;
    if (settings_.verbose) {
      KARVIK_PIPELINE_LOG(logging::Level::Info, "Processing tile: " + debug_quote(location));
    }
    if (!opened.reader) {
      if (!opened.reader.error().skips_tile) return std::unexpected(std::move(opened.reader.error().error));
      if (auto skipped = skip("Failed to open " + debug_quote(location) + ": " +
                              opened.reader.error().error.to_string());
          !skipped) {
        return std::unexpected(std::move(skipped.error()));
      }
      tile.all_started = true;
      return tile;
    }
    tile.selected = units_to_read(tiles_[tile.index], opened, selection_);
    tile.reader = std::make_shared<las::Reader>(std::move(*opened.reader));
    tile.held.emplace(tile.reader->layout(), settings_.spill_dir);
    const std::optional<std::size_t> units = tile.reader->unit_count();
    tile.one_pass = !units;
    tile.unit_count = tile.selected ? tile.selected->size() : units.value_or(1);
    tile.all_started = tile.unit_count == 0;
    return tile;
  }

  // One unit of a tile, on the pool.
  PartOutcome read_unit(const las::Reader& reader, std::size_t unit) const {
    if (settings_.stop.stop_requested()) return std::unexpected(PartFailure{TileIndexError::cancelled(), false});
    PartRead part;
    auto count = reader.read_unit(unit, part.kept, selection_.filter(reader.layout()));
    if (!count) return std::unexpected(read_failure(std::move(count.error())));
    part.kept.shrink_to_fit();  // the unit's records were decoded into it; it waits holding the kept ones only
    part.points_read = *count;
    progress_.points_read += *count;
    return part;
  }

  // A tile whose chunks can only be read in order, on the pool: batch by
  // batch, checking for a stop before each. No other task reads the tile.
  PartOutcome read_in_one_pass(las::Reader& reader) const {
    PartRead part{0, {}, KeptRecords(reader.layout(), settings_.spill_dir)};
    const las::RecordFilter keep = selection_.filter(reader.layout());
    for (;;) {
      if (settings_.stop.stop_requested()) return std::unexpected(PartFailure{TileIndexError::cancelled(), false});
      part.kept.clear();
      auto count = reader.read_batch(part.kept, keep);
      if (!count) return std::unexpected(read_failure(std::move(count.error())));
      if (*count == 0) break;
      part.points_read += *count;
      progress_.points_read += *count;
      if (auto held = part.whole->append(part.kept); !held) {
        return std::unexpected(PartFailure{std::move(held.error()), false});
      }
    }
    part.kept.clear();
    return part;
  }

  void start_part(TileState& tile) {
    if (tile.one_pass) {
      reading_.start([this, reader = tile.reader] { return read_in_one_pass(*reader); });
    } else {
      const std::size_t unit = tile.selected ? (*tile.selected)[tile.started] : tile.started;
      reading_.start([this, reader = tile.reader, unit] { return read_unit(*reader, unit); });
    }
    if (++tile.started == tile.unit_count) tile.all_started = true;
  }

  Result write(const las::RecordLayout& layout, std::span<const std::uint8_t> records) {
    return out_.write(layout, records);
  }
  KeptRecords::Write writer() {
    return [this](const las::RecordLayout& layout, std::span<const std::uint8_t> records) {
      return write(layout, records);
    };
  }

  // The first unfinished tile writes what it holds and from then on what it reads.
  Result stream_front() {
    TileState& front = states_.front();
    if (front.streaming || !front.reader || front.read_failure || !out_.can_take_back()) return {};
    if (auto started = out_.start_tile(); !started) return started;
    front.streaming = true;
    if (auto drained = front.held->drain(writer()); !drained) return drained;
    front.held.emplace(front.reader->layout(), settings_.spill_dir);
    return {};
  }

  // Takes the oldest part read into its tile.
  Result take_part() {
    PartOutcome outcome = reading_.take();
    TileState* tile = &states_.front();
    for (std::size_t i = 1; tile->taken == tile->started; ++i) tile = &states_[i];
    ++tile->taken;
    return add_part(*tile, std::move(outcome));
  }

  // Adds a part read to its tile: writes its kept records or holds them.
  Result add_part(TileState& tile, PartOutcome outcome) {
    if (!outcome) {
      if (!outcome.error().skips_tile) return std::unexpected(std::move(outcome.error().error));
      if (!tile.read_failure) {
        tile.read_failure = std::move(outcome.error().error);
        tile.all_started = true;  // the rest of the tile would be read in vain
      }
      return {};
    }
    if (tile.read_failure) return {};
    tile.points_read += outcome->points_read;
    if (outcome->whole) {
      tile.kept += outcome->whole->size();
      if (tile.streaming) return outcome->whole->drain(writer());
      tile.held = std::move(*outcome->whole);
      return {};
    }
    tile.kept += outcome->kept.size() / tile.reader->layout().record_length();
    if (tile.streaming) return out_.write(tile.reader->layout(), outcome->kept);
    return tile.held->append(outcome->kept);
  }

  // Logs a tile that is skipped, or in strict mode fails with it.
  Result skip(const std::string& why) const {
    if (settings_.strict) return std::unexpected(TileIndexError::tile_skipped(why));
    warn(why);
    return {};
  }

  Result skip_tile(TileState& tile, const std::string& why) {
    if (tile.streaming) {
      if (auto taken_back = out_.take_back(); !taken_back) return taken_back;
    }
    if (auto skipped = skip(why); !skipped) return skipped;
    out_.finish_tile(std::nullopt);
    return {};
  }

  // Reads a tile whose file changed while its parts were read again, whole,
  // on this thread: what it keeps replaces what it held or wrote.
  Result read_again(TileState& tile) {
    if (tile.streaming) {
      if (auto taken_back = out_.take_back(); !taken_back) return taken_back;
    }
    const index::TileInfo& info = tiles_[tile.index];
    Opened opened = open_tile(info);
    tile = TileState{.index = tile.index, .identity = opened.identity};
    if (!opened.reader) return add_part(tile, std::unexpected(std::move(opened.reader.error())));
    const std::optional<std::vector<std::size_t>> selected = units_to_read(info, opened, selection_);
    las::Reader& reader = *opened.reader;
    tile.held.emplace(reader.layout(), settings_.spill_dir);
    tile.reader = std::make_shared<las::Reader>(std::move(reader));
    const std::optional<std::size_t> units = tile.reader->unit_count();
    if (!units) return add_part(tile, read_in_one_pass(*tile.reader));
    const std::size_t count = selected ? selected->size() : *units;
    for (std::size_t i = 0; i < count && !tile.read_failure; ++i) {
      if (auto added = add_part(tile, read_unit(*tile.reader, selected ? (*selected)[i] : i)); !added) return added;
    }
    return {};
  }

  Result finish_tile(TileState& tile) {
    const std::string& location = tiles_[tile.index].location;
    const std::string failed = "Failed to read points from " + debug_quote(location) + ": ";
    // Records read while the file changed, or a failure it caused, are not the tile's.
    if (tile.reader && identity_of(location) != tile.identity) {
      if (auto again = read_again(tile); !again) return again;
      if (tile.reader && identity_of(location) != tile.identity) {
        return skip_tile(tile, failed + "the file changed while it was read");
      }
    }
    if (tile.read_failure) return skip_tile(tile, failed + tile.read_failure->to_string());
    if (!tile.reader) {
      out_.finish_tile(std::nullopt);
      return {};
    }
    if (auto drained = tile.held->drain(writer()); !drained) return drained;
    if (settings_.verbose) {
      KARVIK_PIPELINE_LOG(logging::Level::Info, "Tile " + debug_quote(location) + ": " +
                                                    std::to_string(tile.points_read) + " -> " +
                                                    std::to_string(tile.kept) + " points");
    }
    out_.finish_tile(tile.points_read);
    return {};
  }

  const std::vector<index::TileInfo>& tiles_;
  const PointSelection& selection_;
  const TileReadSettings& settings_;
  ExtractionProgress& progress_;
  TileWriter& out_;
  const std::size_t window_;

  pool::OrderedTasks<Opened> opening_;
  pool::OrderedTasks<PartOutcome> reading_;
  std::deque<TileState> states_;  // opened and not yet finished, in tile order
  std::size_t next_open_ = 0;
  std::size_t next_begin_ = 0;
};

std::expected<void, TileIndexError> OrderedTileReader::read(TileWriter& out) const { return Run(*this, out).read(); }

}  // namespace karvik_core::pipeline
