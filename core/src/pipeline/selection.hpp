#pragma once

#include "geometry/geometry.hpp"
#include "las/format/record_layout.hpp"
#include "las/points/record_filter.hpp"

namespace karvik_core::pipeline {

// What the tile reader keeps: the records of a batch it marks, and the parts
// of a tile worth reading, judged by their bounds.
class PointSelection {
 public:
  virtual ~PointSelection() = default;
  // Whether a kept point may lie within the x/y rectangle and the z interval
  // [min_z, max_z]. A NaN z bound meets every z.
  virtual bool meets_box(const geometry::Rect& xy, double min_z, double max_z) const = 0;
  // Marks the records of a batch, in `layout`, to keep.
  virtual las::RecordFilter filter(const las::RecordLayout& layout) const = 0;
};

// The points inside one geometry, which must outlive it. A batch visits the
// geometry's kind once; its points run through that kind's own test.
class GeometrySelection final : public PointSelection {
 public:
  explicit GeometrySelection(const geometry::Geometry& geometry) : geometry_(geometry) {}

  bool meets_box(const geometry::Rect& xy, double min_z, double max_z) const override {
    return geometry::meets_box(geometry_, xy, min_z, max_z);
  }
  las::RecordFilter filter(const las::RecordLayout& layout) const override;

 private:
  const geometry::Geometry& geometry_;
};

}  // namespace karvik_core::pipeline
