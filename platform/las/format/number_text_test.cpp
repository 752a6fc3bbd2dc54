/*
 * Checks number_text three ways: against a table of exact expected strings, at the two ends of the
 * double range, and by reading the text of random finite doubles back with strtod. The table pins
 * down the positional layout, signs, NaN and infinities. The random test checks in bulk that the
 * output never uses an exponent and always round-trips.
 */
#include "las/format/number_text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace las {
namespace {

TEST(NumberText, Table) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      {10000.0, "10000"},
      {0.5, "0.5"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {-0.0, "-0"},
      {0.0, "0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456789012345680.0, "123456789012345680"},
      // Shortest digits, not the double's exact value 99999999999999991611392.
      {1e23, "100000000000000000000000"},
      {-1.5e300, "-15" + std::string(299, '0')},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
      {0.000123, "0.000123"},
      {123.456, "123.456"},
      {5e-324, "0." + std::string(323, '0') + "5"},
  };
  // Streaming the expected text into the failure message shows which case failed.
  for (const auto& c : cases) EXPECT_EQ(number_text(c.value), c.text) << c.text;
}

TEST(NumberText, ExtremesArePositional) {
  const std::string max = number_text(std::numeric_limits<double>::max());
  // The largest double has 17 shortest digits and a decimal exponent of 308, so the output is
  // those 17 digits and 292 zeros: 309 characters, with no sign and no point.
  EXPECT_EQ(max.size(), 309u);
  EXPECT_EQ(max.find_first_not_of("0123456789"), std::string::npos);
  const std::string tiny = number_text(std::numeric_limits<double>::denorm_min());
  // rfind with position 0 checks only for a prefix, so this asserts the text starts with "0.".
  EXPECT_EQ(tiny.rfind("0.", 0), 0u);
  EXPECT_EQ(tiny.back(), '5');  // 4.9406564584124654e-324 shortest is 5e-324
  EXPECT_EQ(std::strtod(tiny.c_str(), nullptr), std::numeric_limits<double>::denorm_min());
}

TEST(NumberText, RandomDoublesReadBackExactly) {
  // The fixed seed makes every run draw the same doubles, so a failure can be reproduced.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 200000; ++i) {
    // Random bit patterns cover every exponent and the subnormals, which uniformly drawn reals
    // would rarely reach.
    const double value = std::bit_cast<double>(rng());
    // NaN and the infinities are skipped because strtod of their text can never compare equal to
    // the value.
    if (!std::isfinite(value)) continue;
    const std::string text = number_text(value);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
  }
}

}  // namespace
}  // namespace las
