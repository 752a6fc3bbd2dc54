/*
 * Supplies the two field offsets that change with the format number, and the one-line summary of a
 * format built from its has_* predicates.
 */
#include "las/format/point_format.hpp"

namespace las {

std::uint16_t PointFormat::rgb_offset() const {
  // The result depends only on is_extended and has_gps_time: format 2 gives 20, format 3 gives 28,
  // and format 7 gives 30.
  if (is_extended()) return 30;
  return has_gps_time() ? 28 : 20;
}

std::uint16_t PointFormat::waveform_offset() const {
  // Any id without a case, format 10 included, gives 38.
  switch (id) {
    case 4: return 28;
    case 5: return 34;
    case 9: return 30;
    default: return 38;
  }
}

std::string describe(const PointFormat& format) {
  std::string text = "format " + std::to_string(format.id) + " [";
  if (format.has_gps_time()) text += "gps time, ";
  if (format.has_rgb()) text += "rgb, ";
  if (format.has_nir()) text += "nir, ";
  if (format.has_waveform()) text += "waveform, ";
  text += std::to_string(format.extra_bytes) + " extra bytes]";
  return text;
}

}  // namespace las
