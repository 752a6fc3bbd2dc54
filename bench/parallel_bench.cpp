// How extraction scales with the pool's threads, each run in a child process
// with its own peak memory (ru_maxrss):
//  - one large LAZ tile (formats 1 and 6), a box keeping 10% and 50% of it,
//    LAS output: the tile's chunks are what the threads share;
//  - 16 LAZ tiles of format 6 with LAZ output keeping 10% and 50%: reading
//    and the output's compression share the threads; the peak memory should
//    not follow the number of points kept.
// Speed-up and peak are relative to the one-thread run of the same job. Each
// thread count runs --repeat times, in turns with the others so that a spell
// of load from elsewhere meets them alike: the best time is shown, and the
// highest peak.
//
//   parallel_bench [--repeat=3] [points_in_the_large_tile=20000000] [points_per_small_tile=2000000]
//                  [dir=/tmp/karvik-parallel-bench]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "extraction_run.hpp"
#include "geometry/box.hpp"
#include "pool/pool.hpp"
#include "tile_grid.hpp"

namespace {

namespace fs = std::filesystem;
using karvik_core::geometry::AxisAlignedBox;

// A box at the centre of the tiles keeping the fraction f of them.
AxisAlignedBox central_box(int side, double f) {
  const double width = side * bench::kGridTile, half = width * std::sqrt(f) / 2;
  const double cx = bench::kGridX0 + width / 2, cy = bench::kGridY0 + width / 2;
  return AxisAlignedBox(cx - half, cx + half, cy - half, cy + half);
}

std::vector<std::string> thread_counts() {
  std::vector<std::string> counts = {"1", "2"};
  const std::size_t all = pool::ThreadPool::default_size();
  if (all > 2) counts.push_back(std::to_string(all));
  return counts;
}

void print_heading(const char* what) {
  std::printf("\n%s\n%-12s %5s %8s %12s %12s %9s %9s %9s %9s\n", what, "job", "kept", "threads", "points read",
              "written", "s", "speed-up", "peak MB", "peak x");
}

void compare_threads(const char* job, double f, const std::string& index, const std::string& output, int side,
                     int repeat) {
  const std::vector<std::string> counts = thread_counts();
  std::vector<bench::Run> best(counts.size());
  for (int i = 0; i < repeat; ++i) {
    for (std::size_t c = 0; c < counts.size(); ++c) {
      const bench::Run r =
          bench::in_child(counts[c], [&] { return bench::extract(index, output, central_box(side, f)); });
      const long peak_kb = std::max(best[c].peak_kb, r.peak_kb);
      if (i == 0 || r.seconds < best[c].seconds) best[c] = r;
      best[c].peak_kb = peak_kb;
    }
  }
  const bench::Run& one = best.front();
  for (std::size_t c = 0; c < counts.size(); ++c) {
    const bench::Run& r = best[c];
    std::printf("%-12s %4.0f%% %8s %12llu %12llu %9.2f %9.2f %9.1f %9.2f\n", job, f * 100, counts[c].c_str(),
                static_cast<unsigned long long>(r.read), static_cast<unsigned long long>(r.written), r.seconds,
                one.seconds / r.seconds, r.peak_kb / 1024.0, static_cast<double>(r.peak_kb) / one.peak_kb);
  }
  fs::remove(output);
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 3;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--repeat=")) {
      repeat = std::max(1, std::atoi(arg.c_str() + std::strlen("--repeat=")));
    } else {
      positional.push_back(arg);
    }
  }
  const auto argument = [&](std::size_t i) { return i < positional.size() ? positional[i].c_str() : nullptr; };
  const std::uint64_t large = argument(0) ? std::strtoull(argument(0), nullptr, 10) : 20'000'000;
  const std::uint64_t small = argument(1) ? std::strtoull(argument(1), nullptr, 10) : 2'000'000;
  const fs::path dir = argument(2) ? argument(2) : "/tmp/karvik-parallel-bench";

  print_heading(("One LAZ tile of " + std::to_string(large) + " points, LAS output").c_str());
  for (const std::uint8_t format : {1, 6}) {
    const std::string index = bench::make_tile_grid(dir, "one", 1, large, format, true).index;
    const std::string job = "format " + std::to_string(format);
    for (const double f : {0.10, 0.50}) compare_threads(job.c_str(), f, index, (dir / "out.las").string(), 1, repeat);
  }

  print_heading(("16 LAZ tiles of " + std::to_string(small) + " points, format 6, LAZ output").c_str());
  const std::string index = bench::make_tile_grid(dir, "sixteen", 4, small, 6, true).index;
  for (const double f : {0.10, 0.50}) compare_threads("16 tiles", f, index, (dir / "out.laz").string(), 4, repeat);
}
