/*
 * Exposes AxisAlignedBox to Python as karvik.BoundingBox. The constructor, new_2d and new_3d all
 * go through make_box, which turns checked_box's error into ValueError. contains chooses a 2-D or
 * 3-D test depending on whether z is given. repr, comparison, hashing and pickling all read the
 * same six fields, which fields orders like the constructor's parameters.
 * create_bounding_box_class builds its method and property tables once, as statics, and passes
 * them to Class::create.
 */
#include <optional>
#include <string>
#include <tuple>

#include "binding/call.hpp"
#include "binding/value.hpp"
#include "geometry/box.hpp"
#include "geometry/checked.hpp"
#include "karvik/classes.hpp"
#include "las/format/number_text.hpp"

namespace karvik_python {
namespace {

using binding::OrNone;
using binding::Result;
using las::number_text;
using karvik_core::geometry::AxisAlignedBox;
using PyBoundingBox = binding::Class<AxisAlignedBox>;

// Used as the owner in binding error texts for the static methods and contains.
constexpr char kName[] = "BoundingBox";

// The header gives six parameters with the last two defaulted, so four are required; construct's
// two OrNone parameters line up with the defaulted ones, as convert_all's static_assert demands.
constexpr char kDoc[] =
    "BoundingBox(min_x, max_x, min_y, max_y, min_z=None, max_z=None)\n--\n\n"
    "Python wrapper for a 2D/3D bounding box geometry.";

// All four parameters are required here, matching new_2d's four plain doubles.
constexpr char kNew2dDoc[] =
    "new_2d(min_x, max_x, min_y, max_y)\n--\n\n"
    "Create a new 2D bounding box (convenience method).\n\n"
    "Args:\n"
    "    min_x: Minimum X coordinate\n"
    "    max_x: Maximum X coordinate\n"
    "    min_y: Minimum Y coordinate\n"
    "    max_y: Maximum Y coordinate\n\n"
    "Returns:\n"
    "    BoundingBox: A new 2D bounding box geometry";

constexpr char kNew3dDoc[] =
    "new_3d(min_x, max_x, min_y, max_y, min_z, max_z)\n--\n\n"
    "Create a new 3D bounding box (convenience method).\n\n"
    "Args:\n"
    "    min_x: Minimum X coordinate\n"
    "    max_x: Maximum X coordinate\n"
    "    min_y: Minimum Y coordinate\n"
    "    max_y: Maximum Y coordinate\n"
    "    min_z: Minimum Z coordinate\n"
    "    max_z: Maximum Z coordinate\n\n"
    "Returns:\n"
    "    BoundingBox: A new 3D bounding box geometry";

// z is the one defaulted parameter, matching contains' OrNone<double>, so contains(1, 2) and
// contains(1, 2, None) both run the 2-D test.
constexpr char kContainsDoc[] =
    "contains($self, x, y, z=None)\n--\n\n"
    "Check if a point is inside the bounding box.\n\n"
    "Args:\n"
    "    x: X coordinate\n"
    "    y: Y coordinate\n"
    "    z: Optional Z coordinate (only checked for 3D boxes)\n\n"
    "Returns:\n"
    "    bool: True if the point is inside the bounding box";

// The one validation of the constructor, new_2d and new_3d. Ordered
// comparisons, so a NaN bound passes.
Result<AxisAlignedBox> make_box(double min_x, double max_x, double min_y, double max_y, std::optional<double> min_z,
                                std::optional<double> max_z) {
  auto box = karvik_core::geometry::checked_box(min_x, max_x, min_y, max_y, min_z, max_z);
  // The checker's message becomes the ValueError text, unchanged.
  if (!box) return binding::value_error(box.error());
  return *box;
}

// OrNone lets an explicit None count as omitted; each bound is then passed to make_box's
// std::optional parameter through its base class.
Result<AxisAlignedBox> construct(double min_x, double max_x, double min_y, double max_y, OrNone<double> min_z,
                                 OrNone<double> max_z) {
  return make_box(min_x, max_x, min_y, max_y, min_z, max_z);
}

Result<AxisAlignedBox> new_2d(double min_x, double max_x, double min_y, double max_y) {
  return make_box(min_x, max_x, min_y, max_y, std::nullopt, std::nullopt);
}

// Unlike the constructor, all six bounds are required and None is refused, since plain double does
// not accept it.
Result<AxisAlignedBox> new_3d(double min_x, double max_x, double min_y, double max_y, double min_z, double max_z) {
  return make_box(min_x, max_x, min_y, max_y, min_z, max_z);
}

bool contains(const AxisAlignedBox& box, double x, double y, OrNone<double> z) {
  // A z that is present, including 0.0, selects the 3-D test; omitted or None selects the 2-D one.
  return z ? box.contains_xyz(x, y, *z) : box.contains_xy(x, y);
}

// The 3-D form only when both z bounds are present.
std::string repr(const AxisAlignedBox& box) {
  std::string text = "BoundingBox(min_x=" + number_text(box.min_x()) + ", max_x=" + number_text(box.max_x()) +
                     ", min_y=" + number_text(box.min_y()) + ", max_y=" + number_text(box.max_y());
  // A box with only one z bound set prints in the 2-D form.
  if (box.min_z() && box.max_z()) {
    text += ", min_z=" + number_text(*box.min_z()) + ", max_z=" + number_text(*box.max_z());
  }
  return text + ")";
}

using Fields = std::tuple<double, double, double, double, std::optional<double>, std::optional<double>>;

// The order matches the constructor's parameters, so one tuple serves comparison, hashing and the
// reduction.
Fields fields(const AxisAlignedBox& box) {
  return {box.min_x(), box.max_x(), box.min_y(), box.max_y(), box.min_z(), box.max_z()};
}

// The constructor takes an absent z bound as None.
binding::Reduction<double, double, double, double, std::optional<double>, std::optional<double>> reduction(
    const AxisAlignedBox& box) {
  // The z bounds stay std::optional here, so an absent one travels as None and comes back through
  // the OrNone parameters.
  return {"", fields(box)};
}

}  // namespace

PyTypeObject* create_bounding_box_class() {
  // Static, so the tables outlive this call and stay valid for the type; the empty entry ends each
  // table.
  static PyMethodDef methods[] = {
      binding::static_method<kName, kNew2dDoc, &new_2d>(),
      binding::static_method<kName, kNew3dDoc, &new_3d>(),
      binding::method<kName, kContainsDoc, &contains>(),
      binding::reduce_method<&reduction>(),
      {},
  };
  static PyGetSetDef properties[] = {
      binding::property<&AxisAlignedBox::min_x>("min_x"), binding::property<&AxisAlignedBox::max_x>("max_x"),
      binding::property<&AxisAlignedBox::min_y>("min_y"), binding::property<&AxisAlignedBox::max_y>("max_y"),
      binding::property<&AxisAlignedBox::min_z>("min_z"), binding::property<&AxisAlignedBox::max_z>("max_z"),
      {},
  };
  // The constructor, repr, comparison and hash are all built from the functions above, so they
  // share the same validation and field order.
  return PyBoundingBox::create({
      .name = "karvik.BoundingBox",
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
