#pragma once

#include <string>
#include <vector>

#include "index/builder.hpp"

// Finding the LAS/LAZ files to index on the file system.
namespace karvik_core::index {

struct FoundFiles {
  // Absolute, normalised paths, sorted, each once.
  std::vector<std::string> files;
  // The paths that name nothing usable, with the reason, in the order met.
  std::vector<SkippedFile> skipped;
};

// The files named and the .las/.laz files (extension in any case) in the
// folders named, searched recursively. A path that does not exist, is neither
// a regular file nor a folder, is a folder that cannot be searched whole, or
// is not valid UTF-8 (the index stores paths as text) is skipped, and so is
// a .las/.laz entry of a folder that is no regular file (a device, a FIFO, a
// dangling link).
FoundFiles find_tile_files(const std::vector<std::string>& paths);

// Whether the file no longer exists (its path, or a folder on it, is gone);
// false when it cannot be told (no permission, say).
bool is_gone(const std::string& path);

}  // namespace karvik_core::index
