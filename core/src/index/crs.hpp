#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "las/format/header.hpp"

namespace karvik_core::index {

// A tile's coordinate system as its file states it: the EPSG code when it is
// known, the WKT when the file has one (at least one of the two).
struct CoordinateSystem {
  std::optional<int> epsg;
  std::string wkt;

  // Two tiles share a coordinate system when their EPSG codes are equal, or,
  // without codes, their WKT texts.
  std::string identity() const;
  // For messages and the index: "EPSG:28992", else the WKT's own name.
  std::string name() const;
};

// How many tiles carry each coordinate system, in the order first seen: the
// one an index of them gets, or why they cannot share one.
class CrsTally {
 public:
  // Counts `tiles` tiles of the system (none: tiles without one); `example`
  // names one of them for messages, "" for tiles the index already holds.
  void add(const std::optional<CoordinateSystem>& crs, const std::string& example, std::size_t tiles = 1);

  // The system of the first tile that has one; none when no tile has one.
  std::optional<CoordinateSystem> chosen() const;

  // "the tiles have different coordinate systems, ...: EPSG:28992 (12 tiles,
  // e.g. /a.laz) and EPSG:32631 (3 tiles, e.g. /b.laz)" when there are
  // several; tiles counted without example are those the index holds.
  std::optional<std::string> conflict() const;

  // The warning that tiles without coordinate system are indexed in the
  // chosen one (or in an undefined one); none when every tile has one.
  std::optional<std::string> without_note() const;

 private:
  struct Entry {
    std::string identity;
    CoordinateSystem crs;
    std::size_t tiles;
    std::string example;
  };
  std::vector<Entry> entries_;
  std::size_t without_ = 0;
  std::string without_example_;
};

// The WKT (VLR or EVLR "LASF_Projection" 2112) with the EPSG code it names;
// without a code there, the EPSG code of the GeoTIFF keys (34735): of the
// projected, else the geographic type key. None when the file has neither.
std::optional<CoordinateSystem> coordinate_system_of(const las::Header& header);

// The EPSG code a WKT (1 or 2) gives the coordinate system itself: the
// AUTHORITY or ID of the outermost element, or for a compound system without
// one, that of its first (horizontal) part.
std::optional<int> wkt_epsg(std::string_view wkt);
// The name of the outermost element, or empty.
std::string wkt_name(std::string_view wkt);

// The EPSG code of a GeoTIFF key directory (the 34735 VLR's payload).
std::optional<int> geotiff_epsg(std::span<const std::uint8_t> directory);

}  // namespace karvik_core::index
