#pragma once

#include <expected>
#include <optional>
#include <string>

#include "io/error.hpp"
#include "io/file.hpp"

namespace io {

// Where the output is written while it is produced: a file without a name
// (O_TMPFILE) in the destination's folder, which commit() names under a
// temporary name and renames over the destination. A failed extraction leaves
// an existing file untouched and, even when the process is killed, nothing
// behind. Where the file system has no unnamed files, a named temporary file
// `.NAME.karvik-XXXXXX.EXT` stands in, removed on failure. A destination that
// is a pipe, a FIFO or a socket cannot be rewound: the file is written in full
// without a name in the temporary directory, and commit() copies it there in
// one pass. Any other destination that exists and is not a regular file
// (/dev/null) is written directly.
// The file is locked (flock) while it is staged, so that
// remove_abandoned() tells the named temporary of a live writer from one a
// killed process left.
class StagedOutput {
 public:
  static std::expected<StagedOutput, Error> create(const std::string& destination);
  // Always the named temporary file, for writers that open the file by its
  // name (SQLite); a destination that exists must be a regular file.
  static std::expected<StagedOutput, Error> create_named(const std::string& destination);
  // Whether create() writes the destination itself: it exists and is neither
  // a regular file nor a stream.
  static bool writes_destination(const std::string& destination);
  // Where files that wait for this destination go: its folder, or the
  // temporary directory for one that exists and is not a regular file.
  static std::string waiting_folder(const std::string& destination);
  // Removes the named temporaries of `destination` that no writer holds
  // locked: those of a process killed while it wrote them.
  static void remove_abandoned(const std::string& destination);
  StagedOutput(StagedOutput&& other) noexcept;
  StagedOutput& operator=(StagedOutput&&) = delete;
  ~StagedOutput();  // removes a named temporary file unless committed

  // The file to write, once; its path() is the destination, for its extension and errors.
  OutputFile take_file();
  // The named temporary file's path; empty for the other kinds.
  const std::string& temporary_path() const { return temporary_; }
  // Names the written file as the destination, with the permissions of a newly created file.
  std::expected<void, Error> commit();

 private:
  enum class Kind { unnamed, named_temporary, destination, stream };
  StagedOutput(Kind kind, std::string destination, Descriptor held, Descriptor writing, std::string temporary);
  static std::expected<StagedOutput, Error> named_temporary(const std::string& destination);
  std::expected<void, Error> copy_to_stream();

  Kind kind_;
  std::string destination_;
  // The staged file, locked until it is committed or removed; the unnamed
  // file is named (or a stream's copied) through it at commit. The writer
  // closes its own descriptor.
  Descriptor held_;
  std::optional<OutputFile> file_;
  std::string temporary_;  // the named temporary file, until committed
};

}  // namespace io
