/*
 * Implements a spherical sector around an origin point. create checks the two distances and turns
 * the degree angles into radian intervals. contains_xyz converts a point to distance, elevation
 * and azimuth and tests each against those intervals. z_range and compute_bounding_box give
 * axis-aligned bounds that hold the whole region, for coarse filtering. Azimuth is measured
 * clockwise from +y (atan2(dx, dy)), so 0 points north and a quarter turn points east. An azimuth
 * interval may run through 0; azimuth_wraps_ marks that case, and both the point test and the box
 * go through azimuth_inside.
 */
#include "geometry/frustum.hpp"

#include <cmath>

#include "las/format/number_text.hpp"

namespace karvik_core::geometry {
namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kTwoPi = 6.283185307179586;
// Slightly below 2*pi, so that a full circle is recognised despite rounding.
constexpr double kFullCircle = 6.283185306179586;
// Below this distance a point counts as the origin itself, and below this horizontal distance the
// azimuth is left at 0, so asin and atan2 are never given a zero-length vector.
constexpr double kDegenerate = 1e-10;
// Spans in degrees at or below 0.1, or at or above 359.9, are read as the full circle, so a zero
// span means every azimuth rather than none.
constexpr double kMinAzimuthSpan = 0.1;
constexpr double kMaxAzimuthSpan = 359.9;

// Into [0, 2*pi): the remainder keeps the dividend's sign, so add a turn when negative.
double normalize_angle(double radians) {
  double p = std::fmod(radians, kTwoPi);
  // Worked case: -90 degrees is -pi/2, whose remainder stays -pi/2, so the result is 3pi/2 (west).
  if (p < 0) p += kTwoPi;
  return p;
}

struct Cardinal {
  double angle, sin, cos;
};
// The double-precision sine and cosine of north, east, south and west.
constexpr Cardinal kCardinals[] = {
    {0.0, 0.0, 1.0},
    {1.5707963267948966, 1.0, 6.123233995736766e-17},
    {3.141592653589793, 1.2246467991473532e-16, -1.0},
    {4.71238898038469, -1.0, -1.8369701987210297e-16},
};

}  // namespace

std::expected<Frustum, std::string> Frustum::create(double origin_x, double origin_y, double origin_z, double phi1,
                                                    double theta1, double phi2, double theta2, double min_distance,
                                                    double max_distance) {
  // The test is written as !(x >= 0) so that a NaN distance is refused as well.
  if (!(min_distance >= 0)) {
    return std::unexpected("min_distance must be non-negative, got " + las::number_text(min_distance));
  }
  // Equal distances are accepted, and so is an infinite max_distance; a NaN max fails the
  // comparison and is refused.
  if (!(max_distance >= min_distance)) {
    return std::unexpected("max_distance (" + las::number_text(max_distance) + ") must be >= min_distance (" +
                           las::number_text(min_distance) + ")");
  }
  Frustum f;
  // The span is taken from the raw degree values, before normalising. For phi1 = 350 and phi2 = 10
  // it is 340, so the interval is not treated as a full circle.
  const double dphi = std::fabs(phi2 - phi1);
  if (dphi >= kMaxAzimuthSpan || dphi <= kMinAzimuthSpan) {
    f.phi_min_ = 0;
    f.phi_max_ = kTwoPi;
    f.azimuth_wraps_ = false;
  } else {
    const double p1 = normalize_angle(phi1 * kDegToRad);
    const double p2 = normalize_angle(phi2 * kDegToRad);
    const double smaller = p1 < p2 ? p1 : p2;
    const double larger = p1 < p2 ? p2 : p1;
    const double d = std::fabs(p2 - p1);
    // The interval goes the shorter way round. With 350 and 10 degrees, d is about 5.93 rad and
    // 2pi - d about 0.35, so it wraps and runs from 350 degrees (phi_min_) through north to 10
    // degrees (phi_max_). A span of exactly half a turn does not wrap.
    f.azimuth_wraps_ = !(d <= kTwoPi - d);
    f.phi_min_ = f.azimuth_wraps_ ? larger : smaller;
    f.phi_max_ = f.azimuth_wraps_ ? smaller : larger;
  }
  // Elevations are neither normalised nor clamped here; only their order is settled, so theta1 and
  // theta2 may be given either way round.
  const double t1 = theta1 * kDegToRad;
  const double t2 = theta2 * kDegToRad;
  f.theta_min_ = t1 < t2 ? t1 : t2;
  f.theta_max_ = t1 < t2 ? t2 : t1;
  f.origin_x_ = origin_x;
  f.origin_y_ = origin_y;
  f.origin_z_ = origin_z;
  f.min_distance_ = min_distance;
  f.max_distance_ = max_distance;
  return f;
}

bool Frustum::azimuth_inside(double azimuth) const {
  // A full-circle frustum from create has phi_max_ equal to 2pi and accepts every azimuth here,
  // whatever the wrap flag says.
  if (phi_max_ >= kFullCircle) return true;
  // When wrapped, the accepted set is from phi_min_ up to the full turn, together with 0 up to
  // phi_max_.
  if (azimuth_wraps_) return azimuth >= phi_min_ || azimuth <= phi_max_;
  return phi_min_ <= azimuth && azimuth <= phi_max_;
}

bool Frustum::contains_xyz(double x, double y, double z) const {
  const double dx = x - origin_x_;
  const double dy = y - origin_y_;
  const double dz = z - origin_z_;
  const double h2 = dy * dy + dx * dx;
  double r = std::sqrt(h2 + dz * dz);
  double elevation = 0;
  double azimuth = 0;
  // A point at the origin gets r = 0, elevation 0 and azimuth 0. It is inside only if
  // min_distance_ is 0, elevation 0 lies in the interval and azimuth 0 is accepted.
  if (r < kDegenerate) {
    r = 0;
  } else {
    elevation = std::asin(dz / r);
    // Straight above or below the origin the azimuth is undefined and stays 0, so such points pass
    // only when the azimuth interval accepts north.
    if (!(std::sqrt(h2) < kDegenerate)) azimuth = normalize_angle(std::atan2(dx, dy));
  }
  // Both distance bounds and both elevation bounds are inclusive.
  if (r < min_distance_ || r > max_distance_) return false;
  if (elevation < theta_min_ || elevation > theta_max_) return false;
  return azimuth_inside(azimuth);
}

ZRange Frustum::z_range() const {
  // z - origin_z = r sin(elevation), r within the distances and the elevation
  // within the interval (asin gives no more than a quarter turn either way).
  const double quarter = kTwoPi / 4;
  // The elevation interval is clamped to a quarter turn either way before the sine is taken,
  // matching the range asin gives in contains_xyz.
  const double top = std::sin(theta_max_ < quarter ? theta_max_ : quarter);
  const double bottom = std::sin(theta_min_ > -quarter ? theta_min_ : -quarter);
  // A positive top sine is scaled by max_distance_. A negative bottom sine is also scaled by
  // max_distance_; otherwise the nearest distance gives the extreme. Example: elevations 10 to 30
  // degrees, distances 5 to 20 and origin_z 0 give a bottom of 5 * 0.174 = 0.87 and a top of 20 *
  // 0.5 = 10. A zero sine yields 0 directly, so an infinite distance does not produce NaN.
  const auto reach = [this](double s, bool farthest) {
    return s == 0 ? 0 : (farthest ? max_distance_ : min_distance_) * s;
  };
  // The margin grows with the magnitudes involved so that rounding in the sine products does not
  // shut out boundary points. For origin_z 100 and max 20 it is 1e-9 * 121 = 1.21e-7.
  const double margin = 1e-9 * (1 + std::fabs(origin_z_) + max_distance_);
  return {origin_z_ + reach(bottom, bottom < 0) - margin, origin_z_ + reach(top, top > 0) + margin};
}

Rect Frustum::compute_bounding_box() const {
  // The horizontal reach is widest at the elevation nearest the horizontal: an
  // interval that holds elevation 0 reaches max_distance, beyond both of its ends.
  const bool holds_horizontal = theta_min_ <= 0 && 0 <= theta_max_;
  // The four corner reaches take the near and far distance at both elevation limits; the fifth
  // adds the full distance when the horizontal lies inside the interval.
  const double reaches[5] = {
      min_distance_ * std::cos(theta_min_),
      min_distance_ * std::cos(theta_max_),
      max_distance_ * std::cos(theta_min_),
      max_distance_ * std::cos(theta_max_),
      holds_horizontal ? max_distance_ : std::nan(""),  // a NaN reach widens nothing
  };
  // The box starts at the origin, so it holds the apex even when min_distance_ is positive. This
  // makes the box looser but keeps it covering the region.
  double min_x = origin_x_, max_x = origin_x_, min_y = origin_y_, max_y = origin_y_;
  auto widen = [&](double sin_phi, double cos_phi) {
    for (double h : reaches) {
      const double px = origin_x_ + sin_phi * h;
      const double py = origin_y_ + cos_phi * h;
      min_x = std::fmin(min_x, px);
      max_x = std::fmax(max_x, px);
      min_y = std::fmin(min_y, py);
      max_y = std::fmax(max_y, py);
    }
  };
  // Over an azimuth interval, sin and cos reach their extremes only at the interval's ends or at
  // cardinal directions inside it. So the two ends plus each accepted cardinal bound every
  // direction.
  widen(std::sin(phi_min_), std::cos(phi_min_));
  widen(std::sin(phi_max_), std::cos(phi_max_));
  if (azimuth_wraps_) widen(0.0, 1.0);
  // For a full circle all four cardinals pass, which gives a square centred on the origin whose
  // half-side is the largest reach.
  for (const Cardinal& c : kCardinals) {
    if (azimuth_inside(c.angle)) widen(c.sin, c.cos);
  }
  return Rect::from_pairs(min_x, max_x, min_y, max_y);
}

}  // namespace karvik_core::geometry
