#pragma once

// GeoPackages (see gpkg_writer.hpp) and temporary folders for tests.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "testing/gpkg_writer.hpp"

namespace karvik_core::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/karvik-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace karvik_core::testing
