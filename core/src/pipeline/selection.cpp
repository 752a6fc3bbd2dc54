/*
 * Builds a batch filter that picks the geometry's kind once, then marks each record by testing its
 * coordinates with that kind's contains_xyz.
 */
#include "pipeline/selection.hpp"

namespace karvik_core::pipeline {

las::RecordFilter GeometrySelection::filter(const las::RecordLayout& layout) const {
  return std::visit(
      [&layout](const auto& geometry) -> las::RecordFilter {
        // The geometry is captured by reference, so it must outlive the returned filter.
        return [&geometry, layout](std::span<const std::uint8_t> records, std::size_t length,
                                   std::span<std::uint8_t> keep) {
          for (std::size_t i = 0; i < keep.size(); ++i) {
            // Record i begins at byte i times the record length.
            const las::Vector3 p = layout.coordinates(records.data() + i * length);
            keep[i] = geometry.contains_xyz(p.x, p.y, p.z);
          }
        };
      },
      geometry_);
}

}  // namespace karvik_core::pipeline
