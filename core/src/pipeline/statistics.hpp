#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace karvik_core::pipeline {

struct ExtractionStats {
  // Every tile selected, those skipped included.
  std::size_t tiles_processed = 0;
  std::uint64_t points_read = 0;
  std::uint64_t points_written = 0;
  std::chrono::nanoseconds elapsed_time{0};
  // The tiles that could not be opened or read, which contributed nothing.
  std::size_t tiles_skipped = 0;
};

}  // namespace karvik_core::pipeline
