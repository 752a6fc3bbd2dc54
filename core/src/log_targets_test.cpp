/*
 * Checks python_logger_name on a table of targets: each "::" becomes one ".", while a lone ":" is
 * kept as it is. In "a:::b" the first pair matches, which leaves ":" after the dot.
 */
#include "log_targets.hpp"

#include <gtest/gtest.h>

#include <string>

namespace karvik_core::log_targets {
namespace {

TEST(LogTargets, PythonLoggerNameHasDotsForPathSeparators) {
  struct Case {
    std::string_view target;
    std::string logger;
  };
  const Case cases[] = {
      {kPipeline, "karvik_core.pipeline.executor"},
      {kIndexBuilder, "karvik"},
      {"a::b", "a.b"},
      {"a:b", "a:b"},
      {"a:::b", "a.:b"},
      {"::", "."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(python_logger_name(c.target), c.logger) << c.target;
}

}  // namespace
}  // namespace karvik_core::log_targets
