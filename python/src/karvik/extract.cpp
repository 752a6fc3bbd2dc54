/*
 * Implements karvik.extract(). It turns the geometry argument into a core Geometry, builds an
 * ExtractionPipeline from the paths and flags, and hands the pipeline's stage() to run_watched.
 * run_watched then runs the stage under progress and signal supervision. On success, the
 * pipeline's ExtractionStats are copied into the Statistics value that the ExtractionStats class
 * wraps. extract_definition exposes the function to the module as a single PyMethodDef.
 */
#include "karvik/extract.hpp"

#include <optional>
#include <stop_token>
#include <utility>

#include "binding/call.hpp"
#include "karvik/classes.hpp"
#include "karvik/run.hpp"
#include "pipeline/summary.hpp"

namespace karvik_python {
namespace {

using binding::Result;
using karvik_core::pipeline::ExtractionPipeline;
using karvik_core::pipeline::ExtractionStats;

constexpr char kDoc[] =
    "extract(index_path, output_path, geometry, verbose=False, progress=None, strict=False)\n--\n\n"
    "Extract points from LAS/LAZ files using a GeoPackage tile index.\n\n"
    "Args:\n"
    "    index_path: Path to the GeoPackage tile index file\n"
    "    output_path: Path where the extracted points will be written\n"
    "    geometry: Extraction geometry (BoundingBox or Cylinder)\n"
    "    verbose: Whether to log detailed progress information (default: False)\n"
    "    progress: Called about ten times a second and at the end with an ExtractionProgress (default: None)\n"
    "    strict: Fail, writing nothing, when a tile cannot be read instead of skipping it (default: False)\n\n"
    "Returns:\n"
    "    ExtractionStats: Statistics about the extraction process\n\n"
    "Raises:\n"
    "    ValueError: If the geometry is not valid\n"
    "    RuntimeError: If the extraction fails\n\n"
    "Example:\n"
    "    ```python\n"
    "    import karvik\n\n"
    "    # Create a bounding box\n"
    "    bbox = karvik.BoundingBox(10000, 20000, 30000, 40000)\n\n"
    "    # Extract points\n"
    "    stats = karvik.extract(\"tiles.gpkg\", \"output.laz\", bbox, verbose=True)\n"
    "    print(f\"Extracted {stats.points_written} points\")\n"
    "    ```";

// elapsed_seconds turns the pipeline's timing into the seconds that Statistics holds; the field
// order follows the Statistics struct, with tiles_skipped last.
Statistics to_statistics(const ExtractionStats& stats) {
  return {stats.tiles_processed, stats.points_read, stats.points_written,
          karvik_core::pipeline::elapsed_seconds(stats), stats.tiles_skipped};
}

// The pipeline writes the output file. It refuses an index path holding a
// NUL byte itself, with the index reader's error.
Result<Statistics> extract(binding::UncheckedPath index_path, binding::Path output_path, PyObject* geometry_object,
                           std::optional<bool> verbose, binding::OrNone<binding::Callable> progress,
                           std::optional<bool> strict) {
  // The geometry is checked before the pipeline is built, so an unrecognised geometry fails first,
  // with ValueError.
  const Result<Geometry> geometry = geometry_of(geometry_object);
  if (!geometry) return std::unexpected(geometry.error());
  // When verbose or strict is omitted, it is False.
  const ExtractionPipeline pipeline(std::move(index_path.text), std::move(output_path.text), verbose.value_or(false),
                                    strict.value_or(false));
  // When progress is omitted or None, run_watched receives a null pointer instead of a callable.
  auto stats = run_watched(*geometry, progress ? progress->object : nullptr,
                           [&](const Geometry& value, std::stop_token stop, auto* counters) {
                             // A null sink, unlike read()'s ArraySink, means no records are handed
                             // back to Python.
                             return pipeline.stage(value, nullptr, stop, counters);
                           });
  // Errors from run_watched pass through unchanged: either an exception already set, or the
  // ValueError carrying the pipeline's failure.
  if (!stats) return std::unexpected(std::move(stats.error()));
  return to_statistics(*stats);
}

}  // namespace

PyMethodDef* extract_definition() {
  // The definition is static, so the pointer handed to the module stays valid for the life of the
  // process.
  static PyMethodDef definition = binding::function<kDoc, &extract>();
  return &definition;
}

}  // namespace karvik_python
