/*
 * Builds the readable text of a transform and the error that a failed inverse reports, with every
 * number written by number_text.
 */
#include "las/format/transform.hpp"

#include "las/format/number_text.hpp"

namespace las {

Error Transform::inverse_error(double value) const {
  return Error("the transform " + describe(*this) + " cannot be inversely applied to " + number_text(value));
}

std::string describe(const Transform& transform) {
  return "{scale: " + number_text(transform.scale) + ", offset: " + number_text(transform.offset) + "}";
}

}  // namespace las
