#include "text/number.hpp"

#include <charconv>
#include <cmath>

namespace karvik_core {

std::string render_two_decimals(double value) {
  // As Python's format(value, '.2f') writes the non-finite values.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[400];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  return std::string(buf, result.ptr);
}

}  // namespace karvik_core
