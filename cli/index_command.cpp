/*
 * Runs the index subcommand. It parses --update, --chunks/--no-chunks and --layer into
 * IndexOptions, takes the first positional as the index and the rest as inputs, and calls
 * build_index on a worker thread through run_watched, which hands its stop token over via
 * options.stop. The report decides the ending: a stop by signal when no report came, a failure
 * message, or a count line whose status is kFailure when any file was left out.
 */
#include <cstdio>

#include "command_line.hpp"
#include "commands.hpp"
#include "error.hpp"
#include "index/builder.hpp"
#include "interrupt.hpp"
#include "terminal.hpp"
#include "text/utf8.hpp"

namespace karvik_cli {

int run_index(std::vector<std::string> words) {
  CommandLine command_line("index");
  karvik_core::index::IndexOptions options;
  bool chunks = false, no_chunks = false;
  command_line.flag("--update", options.update);
  command_line.flag("--chunks", chunks);
  command_line.flag("--no-chunks", no_chunks);
  command_line.value_option("--layer");
  if (const auto status = command_line.parse(std::move(words))) return *status;
  if (chunks && no_chunks) return usage_error("index", "give --chunks or --no-chunks, not both");
  // Chunks are on by default: only --no-chunks turns them off, and --chunks alone changes nothing.
  options.chunks = !no_chunks;
  const auto layer = command_line.value("--layer");
  if (!layer) return usage_error("index", layer.error());
  if (*layer) options.layer = **layer;
  const auto paths = command_line.paths();
  if (!paths) return usage_error("index", paths.error());
  if (paths->size() < 2) return usage_error("index", "give the index and at least one file or folder");

  // No progress is drawn: the watch callback below does nothing.
  Terminal terminal(false);
  terminal.capture_logs(logging::Level::Warn);  // each file left out, with its reason
  const std::vector<std::string> inputs(paths->begin() + 1, paths->end());
  const InterruptGuard interrupts;
  auto report = run_watched(
      [&](std::stop_token stop) {
        // build_index sees the stop that run_watched requests after a signal only through this
        // token in options.
        options.stop = std::move(stop);
        return karvik_core::index::build_index(paths->front(), inputs, options);
      },
      [] {});
  // A signal only counts when the build returned an error; a report finished in spite of the
  // signal is printed as usual.
  if (const int signal = InterruptGuard::signal_received(); signal != 0 && !report) {
    std::fprintf(stderr, "karvik: interrupted; nothing was written\n");
    return exit_status_for(signal);
  }
  if (!report) {
    std::fprintf(stderr, "karvik: %s\n", karvik_core::indexing_failure(report.error()).c_str());
    return kFailure;
  }
  std::printf("Indexed %zu tiles into %s (%zu read, %zu removed)", report->tiles_indexed,
              karvik_core::to_utf8_lossy(paths->front()).c_str(), report->tiles_read, report->tiles_removed);
  // The first format has no %zu and ignores the count; 3 skipped files append "; 3 files left
  // out".
  std::printf(report->skipped.empty() ? "\n" : "; %zu files left out\n", report->skipped.size());
  return report->skipped.empty() ? 0 : kFailure;
}

}  // namespace karvik_cli
