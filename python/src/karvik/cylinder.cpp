/*
 * Exposes the core vertical cylinder to Python as karvik.Cylinder. The constructor validates
 * through the core's checked_cylinder, while from_diameter is a second entry point that halves its
 * argument. contains, repr, comparison, hashing and pickling all read the same center and radius.
 * fields is the one tuple behind equality, hashing and the usual pickle path, so two cylinders
 * compare equal exactly when their centers and radii match. create_cylinder_class wires these
 * functions into the type.
 */
#include <limits>
#include <optional>
#include <string>
#include <tuple>

#include "binding/call.hpp"
#include "binding/value.hpp"
#include "geometry/checked.hpp"
#include "geometry/cylinder.hpp"
#include "karvik/classes.hpp"
#include "las/format/number_text.hpp"

namespace karvik_python {
namespace {

using binding::Result;
using las::number_text;
using karvik_core::geometry::VerticalCylinder;
using PyCylinder = binding::Class<VerticalCylinder>;

constexpr char kName[] = "Cylinder";

constexpr char kDoc[] =
    "Cylinder(center_x, center_y, radius)\n--\n\n"
    "Python wrapper for a vertical cylinder geometry.";

constexpr char kFromDiameterDoc[] =
    "from_diameter(center_x, center_y, diameter)\n--\n\n"
    "Create a new vertical cylinder from center coordinates and diameter.\n\n"
    "Args:\n"
    "    center_x: X coordinate of the cylinder center\n"
    "    center_y: Y coordinate of the cylinder center\n"
    "    diameter: Diameter of the cylinder\n\n"
    "Returns:\n"
    "    Cylinder: A new vertical cylinder geometry";

constexpr char kContainsDoc[] =
    "contains($self, x, y, z=0.0)\n--\n\n"
    "Check if a point is inside the cylinder.\n\n"
    "Args:\n"
    "    x: X coordinate\n"
    "    y: Y coordinate\n"
    "    z: Z coordinate (ignored for vertical cylinders)\n\n"
    "Returns:\n"
    "    bool: True if the point is inside the cylinder";

// Ordered comparisons, so a NaN radius or diameter passes.
Result<VerticalCylinder> construct(double center_x, double center_y, double radius) {
  // The core's error text becomes the ValueError message unchanged, so Python callers see the same
  // wording as the core.
  auto cylinder = karvik_core::geometry::checked_cylinder(center_x, center_y, radius);
  if (!cylinder) return binding::value_error(cylinder.error());
  return *cylinder;
}

// Half of the smallest positive diameter is 0; the radius is not tested again.
Result<VerticalCylinder> from_diameter(double center_x, double center_y, double diameter) {
  // This is the only test of the diameter, since the cylinder is then built directly rather than
  // through checked_cylinder; for example, diameter 4 gives radius 2.
  if (diameter <= 0) return binding::value_error("diameter must be positive");
  return VerticalCylinder(center_x, center_y, diameter * 0.5);
}

// z is converted when given, so a z that is no number is refused, but it
// does not take part in the test.
bool contains(const VerticalCylinder& cylinder, double x, double y, std::optional<double> /*z*/) {
  // z is replaced by 0.0, so a point's height never matters: contains(1, 0, 500) and contains(1,
  // 0) give the same answer.
  return cylinder.contains_xyz(x, y, 0.0);
}

// Adding the radius to itself is exact in floating point; a radius of 1.5 gives 3.0.
double diameter(const VerticalCylinder& cylinder) { return cylinder.radius() + cylinder.radius(); }

std::string repr(const VerticalCylinder& cylinder) {
  // The text always names the radius, never the diameter, even for cylinders made by
  // from_diameter.
  return "Cylinder(center_x=" + number_text(cylinder.center_x()) + ", center_y=" +
         number_text(cylinder.center_y()) + ", radius=" + number_text(cylinder.radius()) + ")";
}

// The order matches the constructor's parameters, which the default reduction relies on; compare
// and hash use the same tuple.
std::tuple<double, double, double> fields(const VerticalCylinder& cylinder) {
  return {cylinder.center_x(), cylinder.center_y(), cylinder.radius()};
}

// The constructor refuses the radius 0 that from_diameter makes of the
// smallest diameters; such a cylinder is made again from the smallest one.
binding::Reduction<double, double, double> reduction(const VerticalCylinder& cylinder) {
  // denorm_min * 0.5 is exactly halfway between 0 and denorm_min and rounds to 0, so from_diameter
  // with denorm_min rebuilds the radius of 0.
  if (cylinder.radius() == 0) {
    return {"from_diameter",
            {cylinder.center_x(), cylinder.center_y(), std::numeric_limits<double>::denorm_min()}};
  }
  // Every nonzero radius passes the constructor's three fields under an empty name rather than a
  // method name.
  return {"", fields(cylinder)};
}

}  // namespace

PyTypeObject* create_cylinder_class() {
  // Both arrays are static because the type keeps pointers to them; the empty entry ends each
  // list.
  static PyMethodDef methods[] = {
      binding::static_method<kName, kFromDiameterDoc, &from_diameter>(),
      binding::method<kName, kContainsDoc, &contains>(),
      binding::reduce_method<&reduction>(),
      {},
  };
  // diameter is computed on each read from the radius, while the other three properties read the
  // core's accessors.
  static PyGetSetDef properties[] = {
      binding::property<&VerticalCylinder::center_x>("center_x"),
      binding::property<&VerticalCylinder::center_y>("center_y"),
      binding::property<&VerticalCylinder::radius>("radius"),
      binding::property<&diameter>("diameter"),
      {},
  };
  // compare and hash both go through fields, so cylinders that compare equal also hash alike.
  return PyCylinder::create({
      .name = "karvik.Cylinder",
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
