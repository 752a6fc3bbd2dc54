#pragma once

#include <string>

namespace las {

// The shortest decimal that reads back as the same double, always in
// positional notation, without a fractional part for integral values:
// 10000.0 -> "10000", 1e-7 -> "0.0000001", 1e23 -> a 1 and 23 zeros,
// NaN -> "NaN", -inf -> "-inf". Every number users see goes through it.
std::string number_text(double value);

}  // namespace las
