#pragma once

#include <string>
#include <string_view>

// The targets the core logs under. The Python module hands each record to the
// `logging` logger python_logger_name(target), the name users configure.
namespace karvik_core::log_targets {

// The extraction pipeline: skipped tiles, progress ("karvik_core.pipeline.executor" in Python).
inline constexpr std::string_view kPipeline = "karvik_core::pipeline::executor";
// The index reader: rows it skips ("karvik_core.index.reader" in Python).
inline constexpr std::string_view kIndexReader = "karvik_core::index::reader";
// The index builder: files left out. Short, so that users find its notes under "karvik".
inline constexpr std::string_view kIndexBuilder = "karvik";

// The target with "." for each "::".
inline std::string python_logger_name(std::string_view target) {
  std::string name;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target.compare(i, 2, "::") == 0) {
      name.push_back('.');
      ++i;
    } else {
      name.push_back(target[i]);
    }
  }
  return name;
}

}  // namespace karvik_core::log_targets
