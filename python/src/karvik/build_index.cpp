/*
 * Exposes build_index to Python and defines IndexReport, the read-only type it returns. The
 * wrapper fills IndexOptions from the optional arguments, makes the core index logger follow
 * Python's logger level, and runs the core build while forwarding its log records. A failure
 * becomes ValueError through indexing_failure. Success becomes an IndexSummary, returned as an
 * IndexReport instance because Class<IndexSummary> wraps a type that has no to_python.
 */
#include "karvik/build_index.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "binding/call.hpp"
#include "binding/text_and_paths.hpp"
#include "error.hpp"
#include "index/builder.hpp"
#include "log_targets.hpp"
#include "logbridge/forward.hpp"

namespace karvik_python {
namespace {

using binding::Result;

// index_path and paths are required; layer, update and chunks carry defaults, matching the three
// std::optional parameters.
constexpr char kDoc[] =
    "build_index(index_path, paths, layer=\"tiles\", update=False, chunks=True)\n--\n\n"
    "Build a GeoPackage tile index of LAS/LAZ files, as extract() reads it.\n\n"
    "Args:\n"
    "    index_path: Path of the GeoPackage to write\n"
    "    paths: A path or an iterable of paths: LAS/LAZ files, or folders searched recursively for .las and .laz\n"
    "    layer: Name of the feature table (default: \"tiles\")\n"
    "    update: Update an existing index: add new files, read changed ones again, drop rows of files gone\n"
    "        (default: False)\n"
    "    chunks: Also record the bounds of each tile's chunks, so that extractions read only the chunks they\n"
    "        need; without, the index holds headers only and an update drops the chunk bounds (default: True)\n\n"
    "Returns:\n"
    "    IndexReport: How many tiles the index lists and how many files were left out\n\n"
    "Raises:\n"
    "    ValueError: If no index can be written (no readable tile, differing coordinate systems, an index\n"
    "        to update that is not a tile index)\n\n"
    "Files that cannot be read are left out, each logged as a warning on the logger \"karvik\".";

// What an IndexReport instance holds.
struct IndexSummary {
  std::size_t tiles_indexed;
  // A count only: the skipped file names go to the log, not into the report.
  std::size_t tiles_skipped;
};

// E.g. "IndexReport(tiles_indexed=3, tiles_skipped=1)".
std::string repr(const IndexSummary& summary) {
  return "IndexReport(tiles_indexed=" + std::to_string(summary.tiles_indexed) +
         ", tiles_skipped=" + std::to_string(summary.tiles_skipped) + ")";
}

// The headers are read with the GIL released; skipped files reach Python's logging meanwhile.
Result<IndexSummary> build_index(binding::Path index_path, binding::PathList paths, std::optional<binding::Text> layer,
                                 std::optional<bool> update, std::optional<bool> chunks) {
  karvik_core::index::IndexOptions options;
  // The layer is set only when given; otherwise whatever IndexOptions starts with is kept.
  if (layer) options.layer = std::move(layer->text);
  // These fallbacks, false and true, must match the defaults written in kDoc.
  options.update = update.value_or(false);
  options.chunks = chunks.value_or(true);
  // On failure an exception is already pending, so already_raised passes it on instead of raising
  // a new one.
  if (!logbridge::follow_logger_level(karvik_core::log_targets::kIndexBuilder)) return binding::already_raised();
  // The builder is captured by reference, so index_path, paths and options must live until
  // run_forwarding_logs returns, which they do here.
  auto report = logbridge::run_forwarding_logs(
      [&] { return karvik_core::index::build_index(index_path.text, paths.paths, options); }, [] {});
  // indexing_failure turns the core error into the ValueError text.
  if (!report) return binding::value_error(karvik_core::indexing_failure(report.error()));
  // tiles_skipped is the number of entries in the report's skipped list.
  return IndexSummary{report->tiles_indexed, report->skipped.size()};
}

}  // namespace

PyMethodDef* build_index_definition() {
  // Static, so the definition stays valid for as long as the module uses it.
  static PyMethodDef definition = binding::function<kDoc, &build_index>();
  return &definition;
}

PyTypeObject* create_index_report_class() {
  static PyGetSetDef properties[] = {
      binding::property<&IndexSummary::tiles_indexed>("tiles_indexed", "Number of tiles the index lists."),
      binding::property<&IndexSummary::tiles_skipped>("tiles_skipped",
                                                      "Number of files left out because they could not be read."),
      {},
  };
  // No constructor is given, so instances come from build_index's result rather than being built
  // from Python; the two fields are exposed as read-only properties.
  return binding::Class<IndexSummary>::create({
      .name = "karvik.IndexReport",
      .doc = "What build_index() did: the tiles the index lists and the files it left out.",
      .constructor = nullptr,
      .repr = binding::text_slot<&repr>,
      .str = nullptr,
      .compare = nullptr,
      .hash = nullptr,
      .methods = nullptr,
      .properties = properties,
  });
}

}  // namespace karvik_python
