// karvik beside other LiDAR tools on one job: a square box over 9 of 16
// generated LAZ tiles of 2,000,000 points (a 2.2 km square over the lower
// left 3 x 3 tiles: 18 M points read, 9.68 M kept), LAZ output, point formats
// 1 and 6. karvik runs with all threads, from an index of header bounds (it
// reads the 9 tiles whole, as the others do) and from the index `karvik
// index` writes (with chunk bounds: it reads only the chunks the box meets).
// Every run is a process of its own, timed with its peak memory (ru_maxrss),
// best of --repeat runs; the last columns are each run's time over karvik's.
//
//   tools_bench [--las2las=PROGRAM] [--pdal=PROGRAM] [--points=N] [--repeat=N] [--dir=DIR]
//
// The other tools are built outside the repository and given by path; a
// tool not given is left out:
//   las2las -i TILE... -merged -inside MIN_X MIN_Y MAX_X MAX_Y -o OUT.laz   (the 9 tiles the box meets)
//   pdal tindex merge --tindex INDEX --filespec OUT.laz --bounds "([MIN_X, MAX_X], [MIN_Y, MAX_Y])"
// PDAL's tile index of the 16 tiles is made once beforehand with
// `pdal tindex create` (not timed). Each output's point count is printed
// beside karvik's, from its header.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "extraction_run.hpp"
#include "geometry/box.hpp"
#include "index/builder.hpp"
#include "las/reader.hpp"
#include "tile_grid.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kSide = 4;
constexpr double kMinX = bench::kGridX0 + 400, kMaxX = bench::kGridX0 + 2600;
constexpr double kMinY = bench::kGridY0 + 400, kMaxY = bench::kGridY0 + 2600;

struct Options {
  std::string las2las;
  std::string pdal;
  std::uint64_t points = 2'000'000;
  int repeat = 2;
  fs::path dir = "/tmp/karvik-tools-bench";
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](const char* name) { return arg.substr(std::strlen(name)); };
    if (arg.starts_with("--las2las=")) {
      o.las2las = value("--las2las=");
    } else if (arg.starts_with("--pdal=")) {
      o.pdal = value("--pdal=");
    } else if (arg.starts_with("--points=")) {
      o.points = std::strtoull(value("--points=").c_str(), nullptr, 10);
    } else if (arg.starts_with("--repeat=")) {
      o.repeat = std::max(1, std::atoi(value("--repeat=").c_str()));
    } else if (arg.starts_with("--dir=")) {
      o.dir = value("--dir=");
    } else {
      std::fprintf(stderr,
                   "usage: tools_bench [--las2las=PROGRAM] [--pdal=PROGRAM] [--points=N] [--repeat=N] [--dir=DIR]\n");
      std::exit(2);
    }
  }
  return o;
}

std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", v);
  return text;
}

// The points in a LAS or LAZ file's header; 0 when it cannot be read.
std::uint64_t points_in(const std::string& path) {
  auto reader = las::Reader::open(path);
  return reader ? reader->header().number_of_points() : 0;
}

struct Row {
  std::string tool;
  double seconds = 1e30;
  long peak_kb = 0;
  std::uint64_t written = 0;
};

// The best of `repeat` runs of a program writing `output`; exits when it fails.
Row time_program(const std::string& tool, const std::vector<std::string>& argv, const std::string& output,
                 int repeat) {
  Row row{tool};
  for (int i = 0; i < repeat; ++i) {
    fs::remove(output);
    const bench::ProgramRun run = bench::run_program(argv);
    if (!run.succeeded) {
      std::fprintf(stderr, "%s failed (run it by hand to see why): %s ...\n", tool.c_str(), argv[0].c_str());
      std::exit(1);
    }
    if (run.seconds < row.seconds) row = {tool, run.seconds, run.peak_kb, 0};
  }
  row.written = points_in(output);
  fs::remove(output);
  return row;
}

void compare(const Options& o, std::uint8_t format) {
  const bench::TileGrid grid = bench::make_tile_grid(o.dir, "tools", kSide, o.points, format, true);
  const std::string output = (o.dir / "out.laz").string();
  const karvik_core::geometry::AxisAlignedBox box(kMinX, kMaxX, kMinY, kMaxY);

  const auto time_karvik = [&](const std::string& tool, const std::string& index) {
    Row row{tool};
    for (int i = 0; i < o.repeat; ++i) {
      const bench::Run r = bench::in_child("", [&] { return bench::extract(index, output, box); });
      if (r.seconds < row.seconds) row = {tool, r.seconds, r.peak_kb, r.written};
    }
    fs::remove(output);
    return row;
  };
  const Row karvik = time_karvik("karvik", grid.index);
  // The index `karvik index` writes by default: with each chunk's bounds, so
  // that the chunks the box misses are not read.
  const std::string chunk_index = (o.dir / ("tools_f" + std::to_string(format) + ".chunks.gpkg")).string();
  bench::in_child("", [&] {
    fs::remove(chunk_index);
    if (!karvik_core::index::build_index(chunk_index, grid.tiles, {})) std::exit(1);
    return bench::Run{};
  });
  const Row pruned = time_karvik("karvik, chunk bounds", chunk_index);
  fs::remove(chunk_index);
  std::vector<Row> rows = {karvik, pruned};

  if (!o.las2las.empty()) {
    std::vector<std::string> argv = {o.las2las, "-i"};
    for (int row = 0; row < 3; ++row) {
      for (int column = 0; column < 3; ++column) argv.push_back(grid.tiles[row * kSide + column]);
    }
    for (const std::string& a : {std::string("-merged"), std::string("-inside"), number(kMinX), number(kMinY),
                                 number(kMaxX), number(kMaxY), std::string("-o"), output}) {
      argv.push_back(a);
    }
    rows.push_back(time_program("las2las", argv, output, o.repeat));
  }

  if (!o.pdal.empty()) {
    const std::string tindex = (o.dir / ("tools_f" + std::to_string(format) + ".tindex.gpkg")).string();
    fs::remove(tindex);
    const std::string files = (o.dir / ("tools_" + std::to_string(o.points) + "_f" + std::to_string(format) +
                                        "_*.laz")).string();
    if (!bench::run_program({o.pdal, "tindex", "create", "--tindex", tindex, "--filespec", files, "-f", "GPKG",
                             "--fast_boundary"})
             .succeeded) {
      std::fprintf(stderr, "pdal tindex create failed\n");
      std::exit(1);
    }
    const std::string bounds =
        "([" + number(kMinX) + ", " + number(kMaxX) + "], [" + number(kMinY) + ", " + number(kMaxY) + "])";
    rows.push_back(time_program(
        "pdal", {o.pdal, "tindex", "merge", "--tindex", tindex, "--filespec", output, "--bounds", bounds}, output,
        o.repeat));
    fs::remove(tindex);
  }

  std::printf("\npoint format %u: 9 of 16 LAZ tiles of %llu points, LAZ output\n", unsigned{format},
              static_cast<unsigned long long>(o.points));
  std::printf("%-21s %7s %12s %9s %14s %22s\n", "tool", "s", "written", "peak MB", "over karvik",
              "over karvik, chunks");
  for (const Row& r : rows) {
    std::printf("%-21s %7.2f %12llu %9.1f %13.2fx %21.2fx\n", r.tool.c_str(), r.seconds,
                static_cast<unsigned long long>(r.written), r.peak_kb / 1024.0, r.seconds / karvik.seconds,
                r.seconds / pruned.seconds);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  for (const std::uint8_t format : {1, 6}) compare(options, format);
}
