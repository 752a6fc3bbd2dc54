/*
 * Presents a Statistics record to Python as karvik.ExtractionStats. The class has no constructor,
 * so values come only from extract() or from the _unpickle static method that pickling names.
 * fields is the single tuple behind equality, hashing and the pickle reduction, so an unpickled
 * copy compares equal to its source. repr lists most counters, while str hands three of them to
 * the pipeline's summary text.
 */
#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>

#include "binding/call.hpp"
#include "binding/value.hpp"
#include "karvik/classes.hpp"
#include "pipeline/summary.hpp"
#include "text/number.hpp"

namespace karvik_python {
namespace {

using karvik_core::render_two_decimals;
using PyExtractionStats = binding::Class<Statistics>;

// Only points written, tiles processed and elapsed time reach the summary; points_read and
// tiles_skipped are not shown.
std::string str(const Statistics& stats) {
  return karvik_core::pipeline::summary(stats.points_written, stats.tiles_processed, stats.elapsed_time);
}

// tiles_skipped is left out here, so two statistics that differ only there print the same yet
// compare unequal.
std::string repr(const Statistics& stats) {
  return "ExtractionStats(tiles_processed=" + std::to_string(stats.tiles_processed) +
         ", points_read=" + std::to_string(stats.points_read) +
         ", points_written=" + std::to_string(stats.points_written) +
         ", elapsed_time=" + render_two_decimals(stats.elapsed_time) + "s)";
}

constexpr char kName[] = "ExtractionStats";

// The class has no constructor: only extract() makes statistics, and pickle
// through this.
constexpr char kUnpickleDoc[] =
    "_unpickle(tiles_processed, points_read, points_written, elapsed_time, tiles_skipped=0)\n--\n\n"
    "Statistics with these values; what unpickling calls.";

// Because tiles_skipped is optional and defaults to 0, argument tuples of four values still
// unpickle.
Statistics unpickle(std::size_t tiles_processed, std::uint64_t points_read, std::uint64_t points_written,
                    double elapsed_time, std::optional<std::size_t> tiles_skipped) {
  return {tiles_processed, points_read, points_written, elapsed_time, tiles_skipped.value_or(0)};
}

// The order must match _unpickle's parameters, because the reduction passes this tuple to it as
// its arguments.
std::tuple<std::size_t, std::uint64_t, std::uint64_t, double, std::size_t> fields(const Statistics& stats) {
  return {stats.tiles_processed, stats.points_read, stats.points_written, stats.elapsed_time, stats.tiles_skipped};
}

binding::Reduction<std::size_t, std::uint64_t, std::uint64_t, double, std::size_t> reduction(
    const Statistics& stats) {
  // Pickling records a call of ExtractionStats._unpickle with all five fields, tiles_skipped
  // included.
  return {"_unpickle", fields(stats)};
}

}  // namespace

PyTypeObject* create_extraction_stats_class() {
  static PyMethodDef methods[] = {
      binding::static_method<kName, kUnpickleDoc, &unpickle>(),
      binding::reduce_method<&reduction>(),
      {},
  };
  static PyGetSetDef properties[] = {
      binding::property<&Statistics::tiles_processed>("tiles_processed",
                                                      "Number of tiles that were successfully processed."),
      binding::property<&Statistics::points_read>("points_read", "Total number of points read from all tiles."),
      binding::property<&Statistics::points_written>("points_written",
                                                     "Number of points that passed the geometry filter."),
      binding::property<&Statistics::elapsed_time>("elapsed_time", "Total time taken for the extraction in seconds."),
      binding::property<&Statistics::tiles_skipped>(
          "tiles_skipped", "Number of tiles that could not be opened or read and contributed no points."),
      {},
  };
  // compare and hash share fields, so equal statistics hash alike, with elapsed_time compared
  // exactly as a double.
  return PyExtractionStats::create({
      .name = "karvik.ExtractionStats",
      .doc = "Python wrapper for extraction statistics.",
      .constructor = nullptr,
      .repr = binding::text_slot<&repr>,
      .str = binding::text_slot<&str>,
      .compare = binding::compare<&fields>,
      .hash = binding::hash<&fields>,
      .methods = methods,
      .properties = properties,
  });
}

}  // namespace karvik_python
