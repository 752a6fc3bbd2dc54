#pragma once

#include <string>

#include "log/log.hpp"

namespace karvik_core::pipeline {

// Every record of the pipeline carries this target.
inline constexpr const char* kLogTarget = "karvik_core::pipeline::executor";

// Emits a record of the pipeline. Defined in executor.cpp, whichever part of
// the pipeline speaks: every record names the executor as its source.
void emit_record(logging::Level level, const std::string& message);

}  // namespace karvik_core::pipeline

// Formats the message only when the level is enabled.
#define KARVIK_PIPELINE_LOG(level, message)                                              \
  do {                                                                                   \
    if (::logging::enabled(level)) ::karvik_core::pipeline::emit_record(level, message); \
  } while (0)
