#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "error.hpp"
#include "index/tile.hpp"
#include "las/format/record_layout.hpp"
#include "pipeline/progress.hpp"
#include "pipeline/selection.hpp"

namespace karvik_core::pipeline {

// Where OrderedTileReader puts the kept records, tile after tile in tile order.
class TileWriter {
 public:
  virtual ~TileWriter() = default;
  // Whether records written for a tile can be taken back. Then the first
  // tile not yet finished has its records written as they are read; else
  // each tile's records wait until all its points are read.
  virtual bool can_take_back() const = 0;
  // Before a tile's first record is written: where take_back() returns to.
  virtual std::expected<void, TileIndexError> start_tile() = 0;
  virtual std::expected<void, TileIndexError> write(const las::RecordLayout& layout,
                                                    std::span<const std::uint8_t> records) = 0;
  // Drops the records written since start_tile().
  virtual std::expected<void, TileIndexError> take_back() = 0;
  // After each tile: the number of its points read, or nothing for a tile
  // that contributes nothing because it could not be opened or read.
  virtual void finish_tile(std::optional<std::uint64_t> points_read) = 0;
};

struct TileReadSettings {
  bool verbose = false;
  // A tile that cannot be read fails the read instead of being skipped.
  bool strict = false;
  // Where kept records beyond the memory budget wait.
  std::string spill_dir;
  std::stop_token stop;
  ExtractionProgress* progress = nullptr;
};

// Reads the tiles' points on the worker pool and keeps those the selection
// marks. The unit of work is a part of a tile that decodes on its own (a LAZ
// chunk or a slice of plain records; a whole tile whose chunks can only be
// read in order); the parts of one tile and of the following ones are read
// together, a bounded number at a time, and their kept records go to the
// writer in (tile, part) order. Only the parts whose chunk bounds in the index
// (while they still describe the file) and whose COPC octree cube meet the
// selection are read. A tile that cannot be opened or read, through a fault
// of its own, is logged here and contributes none of its records; a failure
// of the system (no descriptors or memory left, a device error) ends the read.
// A tile whose file changes while it is read is read again once, on this
// thread, and skipped should it change again.
class OrderedTileReader {
 public:
  // `tiles`, `selection` and the settings' progress must outlive the reader.
  OrderedTileReader(const std::vector<index::TileInfo>& tiles, const PointSelection& selection,
                    TileReadSettings settings)
      : tiles_(tiles), selection_(selection), settings_(std::move(settings)) {}

  // Fails with the writer's error, Cancelled once a stop is requested, a
  // failure that is not the tile's own (its kept records could not be held, a
  // failure of the system), or in strict mode the first tile that would be skipped.
  std::expected<void, TileIndexError> read(TileWriter& out) const;

 private:
  class Run;  // the state of one read

  const std::vector<index::TileInfo>& tiles_;
  const PointSelection& selection_;
  TileReadSettings settings_;
};

}  // namespace karvik_core::pipeline
