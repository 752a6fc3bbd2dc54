#pragma once

#include <variant>

#include "geometry/box.hpp"
#include "geometry/cylinder.hpp"
#include "geometry/frustum.hpp"
#include "geometry/traits.hpp"

namespace karvik_core::geometry {

// Any extraction geometry. The front ends build one of these and the
// extraction is compiled once over it: a batch of points visits the variant
// once, then runs the point test of the kind it holds.
using Geometry = std::variant<AxisAlignedBox, VerticalCylinder, Frustum>;

inline bool intersects_rect(const Geometry& geometry, const Rect& rect) {
  return std::visit([&](const auto& g) { return g.intersects_rect(rect); }, geometry);
}

// See meets_box in traits.hpp.
inline bool meets_box(const Geometry& geometry, const Rect& xy, double min_z, double max_z) {
  return std::visit([&](const auto& g) { return meets_box(g, xy, min_z, max_z); }, geometry);
}

// A rectangle holding the geometry's footprint (every x/y of a point it contains).
inline Rect footprint_bounds(const Geometry& geometry) {
  struct Bounds {
    Rect operator()(const AxisAlignedBox& box) const {
      return Rect{box.min_x(), box.min_y(), box.max_x(), box.max_y()};
    }
    Rect operator()(const VerticalCylinder& cylinder) const {
      const double r = cylinder.radius();
      return Rect{cylinder.center_x() - r, cylinder.center_y() - r, cylinder.center_x() + r,
                  cylinder.center_y() + r};
    }
    Rect operator()(const Frustum& frustum) const { return frustum.compute_bounding_box(); }
  };
  return std::visit(Bounds{}, geometry);
}

}  // namespace karvik_core::geometry
