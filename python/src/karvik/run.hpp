#pragma once

#include <Python.h>

#include "binding/error.hpp"
#include "error.hpp"
#include "geometry/geometry.hpp"
#include "karvik/supervision.hpp"
#include "log_targets.hpp"
#include "logbridge/forward.hpp"
#include "pipeline/executor.hpp"

// What extract() and read() share: recognising the geometry, and running the
// pipeline with the GIL released while this thread forwards its log records,
// watches for signals and reports progress.
namespace karvik_python {

using karvik_core::geometry::Geometry;

// A copy of the core value, the classes tested in a fixed order; ValueError
// for an object of none of them.
binding::Result<Geometry> geometry_of(PyObject* object);

// Runs execute(geometry, stop_token, progress counters), a call of the
// pipeline's stage(). Its output is named only once nothing stopped it: no
// exception raised meanwhile (a signal handler's, a log handler's), no signal
// pending at its end and no exception from the last progress report. Fails
// with the exception that stopped it, or with ValueError "Extraction failed:
// ..." carrying the pipeline's error.
template <typename Execute>
binding::Result<karvik_core::pipeline::ExtractionStats> run_watched(const Geometry& geometry, PyObject* progress,
                                                                    Execute&& execute) {
  if (!logbridge::follow_logger_level(karvik_core::log_targets::kPipeline)) return binding::already_raised();
  Supervision supervision(progress);
  auto finished = logbridge::run_forwarding_logs(
      [&] { return execute(geometry, supervision.stop_token(), supervision.counters()); },
      [&] { supervision.tick(); });
  if (supervision.raise_stop()) return binding::already_raised();
  if (!finished) return binding::value_error(karvik_core::extraction_failure(finished.error()));
  if (PyErr_CheckSignals() < 0 || !supervision.report_end()) return binding::already_raised();
  auto stats = std::move(*finished).commit();
  if (!logbridge::emit_queued()) return binding::already_raised();
  if (!stats) return binding::value_error(karvik_core::extraction_failure(stats.error()));
  return std::move(*stats);
}

}  // namespace karvik_python
