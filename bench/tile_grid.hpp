#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "geometry/traits.hpp"
#include "testing/gpkg_writer.hpp"
#include "tile_generator.hpp"

namespace bench {

// A square of side x side generated tiles of 1 km from (kGridX0, kGridY0),
// tile i at column i % side and row i / side, and their index (header bounds
// only). Tiles already in the folder are kept; the index is written anew.
constexpr double kGridTile = 1000, kGridX0 = 100000, kGridY0 = 400000;

struct TileGrid {
  std::vector<std::string> tiles;
  std::string index;
};

inline TileGrid make_tile_grid(const std::filesystem::path& dir, const std::string& name, int side,
                               std::uint64_t points, std::uint8_t format, bool compressed) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  const std::string stem = name + "_" + std::to_string(points) + "_f" + std::to_string(format);
  TileGrid grid;
  std::vector<std::pair<std::string, karvik_core::geometry::Rect>> rows;
  for (int i = 0; i < side * side; ++i) {
    const double x = kGridX0 + (i % side) * kGridTile, y = kGridY0 + (i / side) * kGridTile;
    const fs::path path = dir / (stem + "_" + std::to_string(i) + (compressed ? ".laz" : ".las"));
    if (!fs::exists(path)) {
      const TileParams params{x, y, kGridTile, points, format, static_cast<std::uint32_t>(i + 1), compressed};
      if (auto ok = generate_tile(path.string(), params); !ok) {
        std::fprintf(stderr, "generating %s: %s\n", path.c_str(), ok.error().message().c_str());
        std::exit(1);
      }
    }
    grid.tiles.push_back(path.string());
    rows.push_back({path.string(), {x, y, x + kGridTile, y + kGridTile}});
  }
  const fs::path index = dir / (stem + (compressed ? ".laz" : ".las") + ".gpkg");
  fs::remove(index);
  karvik_core::testing::write_index(index, rows);
  grid.index = index.string();
  return grid;
}

}  // namespace bench
