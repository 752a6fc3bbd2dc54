#pragma once

#include <string>

// Shortest round-trip numbers are las::number_text ("las/format/number_text.hpp"),
// which core and platform share.
namespace karvik_core {

// Fixed-point with exactly two decimals, correctly rounded from the exact
// value of the double (ties to even): 1.5 -> "1.50".
std::string render_two_decimals(double value);

}  // namespace karvik_core
