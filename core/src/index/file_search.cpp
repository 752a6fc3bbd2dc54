/*
 * Expands user-given paths into a sorted, duplicate-free list of absolute, lexically normalized
 * tile paths, and records every path it passes over with a reason. Folders are searched
 * recursively for .las and .laz names in any letter case, while a file named directly is taken
 * whatever its extension. is_gone tells a removed file apart from other failures to reach it.
 */
#include "index/file_search.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "text/utf8.hpp"

namespace karvik_core::index {
namespace {

namespace fs = std::filesystem;

bool has_tile_extension(const fs::path& path) {
  // The extension is lowercased so that ".LAZ" and ".Las" match.
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".las" || extension == ".laz";
}

}  // namespace

FoundFiles find_tile_files(const std::vector<std::string>& paths) {
  FoundFiles found;
  const auto skip = [&](std::string path, std::string reason) {
    found.skipped.push_back({std::move(path), std::move(reason)});
  };
  // Paths are made absolute against the current directory and normalized, so "a/./b.las" and
  // "a/b.las" compare equal when duplicates are removed; links are not resolved, so two links to
  // one file stay separate entries.
  const auto normal = [](const fs::path& file) { return fs::absolute(file).lexically_normal().string(); };
  const auto add = [&](const fs::path& file) {
    std::string absolute = normal(file);
    if (validate_utf8(absolute)) {
      skip(std::move(absolute), "the path is not valid UTF-8, which the index stores paths as");
    } else {
      found.files.push_back(std::move(absolute));
    }
  };
  for (const std::string& path : paths) {
    std::error_code error;
    // fs::status follows links, so a link to a folder is searched as a folder.
    const fs::file_status status = fs::status(path, error);
    if (error) {
      skip(path, error.message());
    } else if (fs::is_directory(status)) {
      fs::recursive_directory_iterator entries(path, error), end;
      // An iteration error ends the walk of that folder but keeps the files already added, and one
      // skip entry records the folder.
      for (; !error && entries != end; entries.increment(error)) {
        if (!has_tile_extension(entries->path())) continue;
        // What the entry is, links followed: a device, a FIFO or a dangling link is named, never opened.
        std::error_code unreadable;
        const fs::file_status found = entries->status(unreadable);
        if (unreadable) {
          skip(normal(entries->path()), unreadable.message());
        } else if (fs::is_regular_file(found)) {
          add(entries->path());
        } else if (!fs::is_directory(found)) {
          skip(normal(entries->path()), "not a regular file");
        }
      }
      if (error) skip(path, "the folder cannot be searched: " + error.message());
    } else if (fs::is_regular_file(status)) {
      add(path);
    } else {
      skip(path, "not a regular file or folder");
    }
  }
  // Sorting before std::unique puts equal paths next to each other, so a file reached both through
  // a folder and by name appears once.
  std::sort(found.files.begin(), found.files.end());
  found.files.erase(std::unique(found.files.begin(), found.files.end()), found.files.end());
  return found;
}

bool is_gone(const std::string& path) {
  struct stat st;
  // Only ENOENT or ENOTDIR (a path part is now a plain file) count as gone; other failures, such
  // as a denied permission, give false.
  return stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace karvik_core::index
