#pragma once

#include <string>

#include "log/log.hpp"
#include "log_targets.hpp"

namespace karvik_core::pipeline {

// Emits a record of the pipeline, under log_targets::kPipeline. Defined in
// executor.cpp, whichever part of the pipeline speaks: every record names the
// executor as its source.
void emit_record(logging::Level level, const std::string& message);

}  // namespace karvik_core::pipeline

// Formats the message only when the level is enabled.
#define KARVIK_PIPELINE_LOG(level, message)                                              \
  do {                                                                                   \
    if (::logging::enabled(level)) ::karvik_core::pipeline::emit_record(level, message); \
  } while (0)
