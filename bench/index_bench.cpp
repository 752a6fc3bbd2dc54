// read_tiles over an index of 100,000 tiles, beside a bare SQLite scan of the
// same rows (the floor any reader pays); read_tiles answering a 15 m cylinder
// over an index of 1,000,000 tiles as our builder writes it, through its
// R-tree against a scan of every row (the same index with its R-tree
// unregistered), each an extraction's open and query; build_index over 10,000
// small tiles (half LAS, half LAZ, each with a WKT), on one thread and on all,
// beside a plain read of the same headers (open and read 375 bytes per file).
// Each indexing runs in a child process, as the pool reads KARVIK_NUM_THREADS
// once per process; its peak memory is its own.
//
//   build/bench/index_bench [--dir=DIR] [--benchmark_filter=...]
//   build/bench/index_bench --benchmark_filter=Cylinder    # the R-tree against the scan alone
//
// The million-tile indexes are written once (a minute or so) and kept in DIR
// (default /tmp/karvik-index-bench); the small tiles in /tmp/karvik-index-bench-tiles.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "geometry/box.hpp"
#include "geometry/cylinder.hpp"
#include "index/builder.hpp"
#include "index/geopackage.hpp"
#include "index/reader.hpp"
#include "index/sqlite.hpp"
#include "pool/pool.hpp"
#include "testing/gpkg_writer.hpp"
#include "tile_generator.hpp"

namespace {

constexpr int kSide = 316;  // 316 x 316 ~ 100,000 tiles of 1000 x 1000 units

const std::string& index_path() {
  static const std::string path = [] {
    const std::string p = "/tmp/karvik-index-bench-" + std::to_string(getpid()) + ".gpkg";
    std::filesystem::remove(p);
    sqlite3* db = nullptr;
    sqlite3_open(p.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=OFF; BEGIN;"
                 "CREATE TABLE gpkg_contents (table_name TEXT, data_type TEXT);"
                 "CREATE TABLE gpkg_geometry_columns (table_name TEXT, column_name TEXT);"
                 "INSERT INTO gpkg_contents VALUES ('tiles', 'features');"
                 "INSERT INTO gpkg_geometry_columns VALUES ('tiles', 'geom');"
                 "CREATE TABLE tiles (fid INTEGER PRIMARY KEY, location TEXT, geom BLOB);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO tiles (location, geom) VALUES (?, ?)", -1, &stmt, nullptr);
    for (int i = 0; i < kSide; ++i) {
      for (int j = 0; j < kSide; ++j) {
        const std::string location = "/data/ahn/tile_" + std::to_string(i) + "_" + std::to_string(j) + ".laz";
        // The header, then room for a small polygon WKB.
        const auto blob = karvik_core::testing::envelope_blob(i * 1000.0, i * 1000.0 + 1000.0, j * 1000.0,
                                                              j * 1000.0 + 1000.0, 0x03, 40 + 93);
        sqlite3_bind_text(stmt, 1, location.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(stmt, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        sqlite3_step(stmt);
        sqlite3_reset(stmt);
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    std::atexit([] { std::filesystem::remove(index_path()); });
    return p;
  }();
  return path;
}

void BM_SqliteScan(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(index_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::int64_t rows = 0;
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT location, geom FROM tiles", -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, 0));
      benchmark::DoNotOptimize(sqlite3_column_blob(stmt, 1));
      ++rows;
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  state.counters["tiles/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

void BM_ReadTiles(benchmark::State& state) {
  auto reader = karvik_core::index::TileIndexReader::open(index_path());
  const karvik_core::geometry::AxisAlignedBox box(100000, 130000, 100000, 130000);
  std::int64_t rows = 0;
  for (auto _ : state) {
    auto tiles = reader->read_tiles(std::nullopt, box);
    benchmark::DoNotOptimize(tiles);
    rows += kSide * kSide;
  }
  state.counters["tiles/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

// A million tiles of 1 km by 1.25 km in the Dutch grid, each row as our
// builder writes it, with the R-tree its triggers fill.
constexpr int kGridColumns = 1000, kGridRows = 1000;
constexpr double kGridX0 = 10'000, kGridY0 = 300'000, kTileWidth = 1000, kTileHeight = 1250;
constexpr double kCylinderRadius = 15;

std::string& cache_dir() {
  static std::string dir = "/tmp/karvik-index-bench";
  return dir;
}

void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void write_grid_index(const std::string& path) {
  namespace gpkg = karvik_core::index::geopackage;
  auto db = gpkg::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) fail("opening " + path + ": " + db.error());
  karvik_core::index::sqlite::Transaction transaction(db->get());
  auto ok = karvik_core::index::sqlite::exec(db->get(), "PRAGMA journal_mode = OFF");
  if (ok) ok = transaction.begin("BEGIN");
  if (ok) ok = gpkg::create(db->get(), "tiles");
  gpkg::TileRows rows(db->get(), "tiles");
  if (ok) ok = rows.prepared();
  karvik_core::index::TileHeader tile;
  tile.point_count = 25'000'000;
  tile.point_format = 6;
  tile.las_version = "1.4";
  tile.min_z = -5;
  tile.max_z = 120;
  tile.stamp = {300'000'000, 1'700'000'000'000'000'000};
  tile.crs = karvik_core::index::CoordinateSystem{28992, ""};
  for (int i = 0; ok && i < kGridColumns; ++i) {
    for (int j = 0; ok && j < kGridRows; ++j) {
      const double x = kGridX0 + i * kTileWidth, y = kGridY0 + j * kTileHeight;
      const std::string column = std::to_string(i);
      tile.location = "/data/ahn/" + column + "/tile_" + column + "_" + std::to_string(j) + ".laz";
      tile.footprint = {x, y, x + kTileWidth, y + kTileHeight};
      if (auto fid = rows.write(tile, std::nullopt); !fid) ok = std::unexpected(fid.error());
    }
  }
  if (ok) ok = gpkg::finish_contents(db->get(), "tiles", 28992);
  if (ok) ok = transaction.commit();
  if (!ok) fail("writing " + path + ": " + ok.error());
}

// The index with its R-tree and the same index without (its R-tree
// unregistered, so that read_tiles scans), written once under temporary
// names and kept in the cache folder.
struct GridIndexes {
  std::string rtree, scan;
};

const GridIndexes& grid_indexes() {
  static const GridIndexes indexes = [] {
    namespace fs = std::filesystem;
    fs::create_directories(cache_dir());
    const std::string stem = cache_dir() + "/grid-" + std::to_string(kGridColumns * kGridRows);
    GridIndexes paths{stem + ".gpkg", stem + "-scan.gpkg"};
    if (!fs::exists(paths.rtree)) {
      std::fprintf(stderr, "Writing %s (kept for later runs)...\n", paths.rtree.c_str());
      fs::remove(paths.rtree + ".partial");
      write_grid_index(paths.rtree + ".partial");
      fs::rename(paths.rtree + ".partial", paths.rtree);
    }
    if (!fs::exists(paths.scan)) {
      fs::copy_file(paths.rtree, paths.scan + ".partial", fs::copy_options::overwrite_existing);
      sqlite3* db = nullptr;
      sqlite3_open(fs::path(paths.scan + ".partial").c_str(), &db);
      const int rc = sqlite3_exec(db, "DELETE FROM gpkg_extensions", nullptr, nullptr, nullptr);
      sqlite3_close(db);
      if (rc != SQLITE_OK) fail("unregistering the R-tree of " + paths.scan);
      fs::rename(paths.scan + ".partial", paths.scan);
    }
    return paths;
  }();
  return indexes;
}

// Seconds per query of each way, for the ratio printed at the end.
std::map<std::string, double>& query_times() {
  static std::map<std::string, double> measured;
  return measured;
}

// Opens the index and answers a 15 m cylinder, each time elsewhere in the grid
// (on a tile's corner, so that four tiles are selected), as an extraction does.
void cylinder_queries(benchmark::State& state, const std::string& index, bool through_rtree, const char* name) {
  auto reader = karvik_core::index::TileIndexReader::open(index);
  if (!reader) fail(reader.error().to_string());
  if (auto rtree = reader->spatial_index(std::nullopt); !rtree || rtree->has_value() != through_rtree) {
    fail(index + (through_rtree ? ": the R-tree is not used" : ": the R-tree is used"));
  }
  std::uint64_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto i = static_cast<double>(1 + n * 7919 % (kGridColumns - 1));
    const auto j = static_cast<double>(1 + n * 104729 % (kGridRows - 1));
    ++n;
    const karvik_core::geometry::VerticalCylinder cylinder(kGridX0 + i * kTileWidth + 1,
                                                           kGridY0 + j * kTileHeight + 1, kCylinderRadius);
    auto opened = karvik_core::index::TileIndexReader::open(index);
    auto tiles = opened->read_tiles(std::nullopt, cylinder);
    if (!tiles || tiles->size() != 4) fail(std::string(name) + ": not the four tiles around the cylinder");
    benchmark::DoNotOptimize(tiles);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  query_times()[name] = seconds / static_cast<double>(n);
  state.counters["tiles"] = static_cast<double>(kGridColumns * kGridRows);
}

void BM_CylinderThroughRtree(benchmark::State& state) {
  cylinder_queries(state, grid_indexes().rtree, true, "R-tree");
}

void BM_CylinderScan(benchmark::State& state) { cylinder_queries(state, grid_indexes().scan, false, "scan"); }

constexpr int kHeaderTiles = 10'000;
constexpr char kTilesDir[] = "/tmp/karvik-index-bench-tiles";
constexpr char kWkt[] =
    "PROJCS[\"Amersfoort / RD New\",GEOGCS[\"Amersfoort\",DATUM[\"Amersfoort\",SPHEROID[\"Bessel 1841\","
    "6377397.155,299.1528128]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],"
    "PROJECTION[\"Oblique_Stereographic\"],UNIT[\"metre\",1],AUTHORITY[\"EPSG\",\"28992\"]]";

// 10,000 tiles of 1 km with 16 points each, written once and kept.
const std::vector<std::string>& header_tiles() {
  static const std::vector<std::string> tiles = [] {
    std::filesystem::create_directories(kTilesDir);
    std::vector<std::string> paths;
    for (int i = 0; i < kHeaderTiles; ++i) {
      const bool laz = i % 2 == 1;
      const std::string path = std::string(kTilesDir) + "/tile_" + std::to_string(i) + (laz ? ".laz" : ".las");
      if (!std::filesystem::exists(path)) {
        const bench::TileParams params{100000.0 + (i % 100) * 1000.0, 400000.0 + (i / 100) * 1000.0, 1000, 16, 6,
                                       static_cast<std::uint32_t>(i + 1), laz, kWkt};
        if (auto ok = bench::generate_tile(path, params); !ok) {
          std::fprintf(stderr, "generating %s: %s\n", path.c_str(), ok.error().message().c_str());
          std::exit(1);
        }
      }
      paths.push_back(path);
    }
    return paths;
  }();
  return tiles;
}

struct ChildRun {
  double seconds = 0;
  std::size_t tiles = 0;
};

// Indexes the tiles in a child process with the given pool size ("": all).
bench::ChildResult<ChildRun> index_in_child(const std::string& threads) {
  const std::size_t expected = header_tiles().size();
  const auto run = bench::run_in_child<ChildRun>(threads, [] {
    const std::string index = "/tmp/karvik-index-bench-" + std::to_string(getpid()) + ".gpkg";
    const auto start = std::chrono::steady_clock::now();
    // Headers only: the plain read beside it reads headers too.
    auto report = karvik_core::index::build_index(index, {kTilesDir}, {.chunks = false});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::filesystem::remove(index);
    if (!report) std::fprintf(stderr, "indexing failed: %s\n", report.error().to_string().c_str());
    return ChildRun{seconds, report ? report->tiles_indexed : 0};
  });
  if (run.value.tiles != expected) {
    std::fprintf(stderr, "indexed %zu of %zu tiles\n", run.value.tiles, expected);
    std::exit(1);
  }
  return run;
}

// Tiles per second of each benchmark, for the ratios printed at the end.
std::map<std::string, double>& rates() {
  static std::map<std::string, double> measured;
  return measured;
}

void BM_PlainHeaderRead(benchmark::State& state) {
  const std::vector<std::string>& tiles = header_tiles();
  std::size_t files = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    char header[375];
    for (const std::string& tile : tiles) {
      const int fd = open(tile.c_str(), O_RDONLY | O_CLOEXEC);
      benchmark::DoNotOptimize(read(fd, header, sizeof header));
      close(fd);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    files += tiles.size();
  }
  state.counters["tiles/s"] = benchmark::Counter(static_cast<double>(files) / seconds);
  rates()["plain header read"] = static_cast<double>(files) / seconds;
}

void BM_BuildIndex(benchmark::State& state) {
  const std::int64_t threads = state.range(0);
  std::size_t tiles = 0;
  double seconds = 0;
  long peak_kb = 0;
  for (auto _ : state) {
    const auto run = index_in_child(threads > 0 ? std::to_string(threads) : "");
    state.SetIterationTime(run.value.seconds);
    seconds += run.value.seconds;
    tiles += run.value.tiles;
    peak_kb = std::max(peak_kb, run.peak_kb);
  }
  state.counters["tiles/s"] = benchmark::Counter(static_cast<double>(tiles) / seconds);
  state.counters["peak_MB"] = benchmark::Counter(static_cast<double>(peak_kb) / 1024);
  const std::string label = threads > 0 ? std::to_string(threads) + " thread" : "all threads";
  rates()["build_index, " + label] = static_cast<double>(tiles) / seconds;
}

}  // namespace

BENCHMARK(BM_SqliteScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadTiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CylinderThroughRtree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CylinderScan)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlainHeaderRead)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
// 0: all threads (the pool's default size).
BENCHMARK(BM_BuildIndex)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The read_tiles times of the million-tile index, when both ways ran.
void print_query_times() {
  const auto& times = query_times();
  const auto rtree = times.find("R-tree"), scan = times.find("scan");
  if (rtree == times.end() || scan == times.end()) return;
  std::printf("\nread_tiles over %d tiles, a %g m cylinder (open and query):\n", kGridColumns * kGridRows,
              kCylinderRadius);
  std::printf("  through the R-tree %10.3f ms\n", rtree->second * 1e3);
  std::printf("  scan of every row  %10.3f ms\n", scan->second * 1e3);
  std::printf("  the R-tree is %.0f times as fast\n", scan->second / rtree->second);
}

int main(int argc, char** argv) {
  // --dir=DIR: where the million-tile indexes are kept; Google Benchmark gets the rest.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--dir=", 6) == 0) {
      cache_dir() = argv[i] + 6;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_query_times();
  const auto& measured = rates();
  const auto plain = measured.find("plain header read");
  if (plain == measured.end()) return 0;
  std::printf("\nTiles per second against the plain header read (%zu tiles, %zu threads for all):\n",
              header_tiles().size(), pool::ThreadPool::default_size());
  for (const auto& [name, rate] : measured) {
    std::printf("  %-26s %10.0f tiles/s  %6.3f x\n", name.c_str(), rate, rate / plain->second);
  }
  return 0;
}
