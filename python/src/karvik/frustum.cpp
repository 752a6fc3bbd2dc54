/*
 * Exposes the core Frustum to Python as karvik.Frustum, storing next to the core value the corner
 * angles exactly as passed. Construction goes through checked_frustum, and contains delegates to
 * the core. The properties read the core through core_field. fields rebuilds the nine constructor
 * arguments from the core's accessors plus the stored angles, and that tuple drives comparison,
 * hashing and pickling.
 */
#include <string>
#include <tuple>

#include "binding/call.hpp"
#include "binding/value.hpp"
#include "geometry/checked.hpp"
#include "geometry/frustum.hpp"
#include "karvik/classes.hpp"
#include "las/format/number_text.hpp"

namespace karvik_python {
namespace {

using binding::Result;
using las::number_text;
using karvik_core::geometry::Frustum;
using PyFrustum = binding::Class<FrustumObject>;

constexpr char kName[] = "Frustum";

constexpr char kDoc[] =
    "Frustum(origin_x, origin_y, origin_z, phi1, theta1, phi2, theta2, min_distance, max_distance)\n--\n\n"
    "Python wrapper for a frustum (truncated pyramid) geometry.\n\n"
    "A frustum is defined by an origin point, angular bounds (two corner angles),\n"
    "and distance bounds (near and far planes).\n\n"
    "Uses geographic coordinates:\n"
    "- phi (azimuth): measured clockwise from north (0-360 degrees)\n"
    "- theta (elevation): measured above/below horizontal (-90 to +90 degrees)";

constexpr char kContainsDoc[] =
    "contains($self, x, y, z)\n--\n\n"
    "Check if a 3D point is inside the frustum.\n\n"
    "Args:\n"
    "    x: X coordinate\n"
    "    y: Y coordinate\n"
    "    z: Z coordinate\n\n"
    "Returns:\n"
    "    bool: True if the point is inside the frustum";

// The ordered tests let a NaN distance through; the core refuses it, and
// that refusal is a ValueError with the core's message too.
Result<FrustumObject> construct(double origin_x, double origin_y, double origin_z, double phi1, double theta1,
                                double phi2, double theta2, double min_distance, double max_distance) {
  // The core's validation message becomes the ValueError text unchanged.
  auto frustum = karvik_core::geometry::checked_frustum(origin_x, origin_y, origin_z, phi1, theta1, phi2, theta2,
                                                        min_distance, max_distance);
  if (!frustum) return binding::value_error(frustum.error());
  // The angles are kept as the caller gave them, so fields and pickling return those exact values
  // rather than anything derived from the core's radians.
  return FrustumObject{*frustum, phi1, theta1, phi2, theta2};
}

bool contains(const FrustumObject& object, double x, double y, double z) {
  // Only the core value is consulted here; the stored degree angles take no part in the test.
  return object.frustum.contains_xyz(x, y, z);
}

// The template binds a Frustum accessor at compile time, turning it into a plain getter of
// FrustumObject; for example, core_field<&Frustum::origin_x> returns object.frustum.origin_x().
template <double (Frustum::*Field)() const>
double core_field(const FrustumObject& object) {
  return (object.frustum.*Field)();
}

// The constructor's arguments.
using Fields = std::tuple<double, double, double, double, double, double, double, double, double>;

// The order matches the constructor's nine parameters, with the four angles taken from the stored
// degrees.
Fields fields(const FrustumObject& object) {
  const Frustum& f = object.frustum;
  return {f.origin_x(), f.origin_y(), f.origin_z(),     object.phi1,     object.theta1,
          object.phi2,  object.theta2, f.min_distance(), f.max_distance()};
}

binding::Reduction<double, double, double, double, double, double, double, double, double> reduction(
    const FrustumObject& object) {
  // The reduction passes the nine fields in constructor order under an empty name, as the
  // cylinder's reduction does for nonzero radii.
  return {"", fields(object)};
}

// The angles are not printed, so frustums that differ only in their angles show the same text yet
// compare unequal.
std::string repr(const FrustumObject& object) {
  const Frustum& frustum = object.frustum;
  return "Frustum(origin=(" + number_text(frustum.origin_x()) + ", " + number_text(frustum.origin_y()) + ", " +
         number_text(frustum.origin_z()) + "), min_distance=" + number_text(frustum.min_distance()) +
         ", max_distance=" + number_text(frustum.max_distance()) + ")";
}

}  // namespace

PyTypeObject* create_frustum_class() {
  static PyMethodDef methods[] = {
      binding::method<kName, kContainsDoc, &contains>(),
      binding::reduce_method<&reduction>(),
      {},
  };
  // Only the origin and the two distances are exposed as properties; the corner angles are
  // reachable only through pickling and comparison.
  static PyGetSetDef properties[] = {
      binding::property<&core_field<&Frustum::origin_x>>("origin_x"),
      binding::property<&core_field<&Frustum::origin_y>>("origin_y"),
      binding::property<&core_field<&Frustum::origin_z>>("origin_z"),
      binding::property<&core_field<&Frustum::min_distance>>("min_distance"),
      binding::property<&core_field<&Frustum::max_distance>>("max_distance"),
      {},
  };
  // compare and hash both use fields, so the angles count toward equality and the hash.
  return PyFrustum::create({
      .name = "karvik.Frustum",
      .doc = kDoc,
      .constructor = binding::constructor<kDoc, &construct>,
      .repr = binding::text_slot<&repr>,
      .str = nullptr,
      .compare = binding::compare<&fields>,
      .hash = binding::hash<&fields>,
      .methods = methods,
      .properties = properties,
  });
}

}  // namespace karvik_python
