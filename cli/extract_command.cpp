/*
 * Runs the extract subcommand. It declares the flags and the three geometry options on a
 * CommandLine, parses the words, and builds one Geometry from whichever geometry option was given,
 * using the geometry module's checked constructors. It then checks the two positionals (index,
 * output), sets the terminal's log level and an InterruptGuard, and runs the pipeline's stage on a
 * worker thread through run_watched while this thread draws progress. The staged result is
 * committed only when no signal was noted. The summary line goes to stdout, and the exit status
 * says whether any tile could be read.
 */
#include <chrono>
#include <cstdio>
#include <exception>
#include <expected>
#include <stop_token>

#include "command_line.hpp"
#include "commands.hpp"
#include "error.hpp"
#include "geometry/checked.hpp"
#include "geometry/geometry.hpp"
#include "interrupt.hpp"
#include "pipeline/executor.hpp"
#include "pipeline/summary.hpp"
#include "terminal.hpp"

namespace karvik_cli {
namespace {

using namespace karvik_core;
using geometry::Geometry;

// The geometry options: the numbers each takes, at least and at most.
struct GeometryOption {
  const char* name;
  std::size_t min, max;
};
// min and max are the counts numbers() accepts, min or max and nothing between: a box takes 4
// numbers (x and y ranges) or 6 (with a z range), never 5.
constexpr GeometryOption kBox{"--box", 4, 6}, kCylinder{"--cylinder", 3, 3}, kFrustum{"--frustum", 9, 9};

// The one geometry option of the command line, checked as the constructors check it.
std::expected<Geometry, std::string> parse_geometry(CommandLine& line) {
  // All three are asked before any error is returned, since paths() needs numbers() to have
  // accepted every numbers option; stopping after the first would leave the others' words
  // unaccounted for.
  auto box = line.numbers(kBox.name, kBox.min, kBox.max);
  auto cylinder = line.numbers(kCylinder.name, kCylinder.min, kCylinder.max);
  auto frustum = line.numbers(kFrustum.name, kFrustum.min, kFrustum.max);
  for (const auto* given : {&box, &cylinder, &frustum}) {
    if (!*given) return std::unexpected(given->error());
  }
  // No geometry and two geometries are the same usage error: --box with --cylinder gives a count
  // of 2.
  const int count = (*box ? 1 : 0) + (*cylinder ? 1 : 0) + (*frustum ? 1 : 0);
  if (count != 1) return std::unexpected("give one geometry: --box, --cylinder or --frustum");
  // Turns a checked constructor's result into this function's result: its error string passes
  // through unchanged, and a made shape becomes a Geometry.
  const auto checked = [](auto made) -> std::expected<Geometry, std::string> {
    if (!made) return std::unexpected(made.error());
    return Geometry(*made);
  };
  if (*box) {
    const auto& b = **box;
    // Six numbers add the z range; otherwise numbers() let through exactly four, the box in x and
    // y only.
    if (b.size() == 6) return checked(geometry::checked_box(b[0], b[1], b[2], b[3], b[4], b[5]));
    return checked(geometry::checked_box(b[0], b[1], b[2], b[3]));
  }
  if (*cylinder) {
    const auto& c = **cylinder;
    return checked(geometry::checked_cylinder(c[0], c[1], c[2]));
  }
  // Neither box nor cylinder was given and the count is 1, so the frustum holds its nine numbers.
  const auto& f = **frustum;
  return checked(geometry::checked_frustum(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]));
}

}  // namespace

int run_extract(std::vector<std::string> words) {
  CommandLine command_line("extract");
  bool verbose = false, quiet = false, strict = false;
  command_line.flag("--verbose", verbose);
  command_line.flag("--quiet", quiet);
  command_line.flag("--strict", strict);
  // Each geometry option is registered with its largest count, so CLI11 keeps up to that many
  // words after it.
  for (const GeometryOption& option : {kBox, kCylinder, kFrustum}) command_line.numbers_option(option.name, option.max);
  if (const auto status = command_line.parse(std::move(words))) return *status;
  auto geometry = parse_geometry(command_line);
  if (!geometry) return usage_error("extract", geometry.error());
  const auto paths = command_line.paths();
  if (!paths) return usage_error("extract", paths.error());
  // Exactly two positionals: the index first, the output path second.
  if (paths->size() != 2) return usage_error("extract", "give the index and the output path");
  if (verbose && quiet) return usage_error("extract", "--verbose and --quiet exclude each other");

  Terminal terminal(!quiet);
  // --quiet lets only errors through, --verbose adds info messages, and the default shows warnings
  // and errors.
  terminal.capture_logs(quiet ? logging::Level::Error : verbose ? logging::Level::Info : logging::Level::Warn);
  const InterruptGuard interrupts;
  // The pipeline and progress outlive run_watched, which joins its worker before returning, so the
  // lambdas can take them by reference; the watcher reads progress while the worker fills it.
  const pipeline::ExtractionPipeline pipeline((*paths)[0], (*paths)[1], verbose, strict);
  pipeline::ExtractionProgress progress;

  // The extraction runs beside this thread, which watches for signals and draws progress.
  auto result = run_watched(
      [&](std::stop_token stop) { return pipeline.stage(*geometry, nullptr, stop, &progress); },
      [&] { terminal.show_progress({progress.tiles_done, progress.tiles_total, progress.points_read}); });
  terminal.clear_progress();

  // A signal that came at the very end still leaves the output unwritten.
  if (const int signal = InterruptGuard::signal_received(); signal != 0) {
    std::fprintf(stderr, "karvik: interrupted; nothing was written\n");
    // The shell's convention: SIGINT (2) gives 130.
    return exit_status_for(signal);
  }
  // Only a successful stage is committed, and commit can fail on its own; a stage error passes
  // through unchanged to the same failure message.
  std::expected<pipeline::ExtractionStats, TileIndexError> stats =
      result ? std::move(*result).commit() : std::unexpected(std::move(result.error()));
  if (!stats) {
    std::fprintf(stderr, "karvik: %s\n", extraction_failure(stats.error()).c_str());
    return kFailure;
  }
  std::string line = pipeline::summary(*stats);
  // Example: 3 of 10 tiles unreadable appends "; 3 of 10 tiles skipped" to the summary.
  if (stats->tiles_skipped > 0) {
    line += "; " + std::to_string(stats->tiles_skipped) + " of " + std::to_string(stats->tiles_processed) +
            " tiles skipped";
  }
  std::printf("%s\n", line.c_str());
  // Nothing could be read: a run over missing tiles is not a success.
  return stats->tiles_skipped == stats->tiles_processed ? kFailure : 0;
}

}  // namespace karvik_cli
