/*
 * Checks render_two_decimals against the text Python's '.2f' formatting gives, covering exact
 * ties, values just off a tie, negative zero, large magnitudes and non-finite values.
 */
#include "text/number.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace karvik_core {
namespace {

TEST(RenderTwoDecimals, RoundsLikePythonFormat) {
  struct Case {
    double value;
    const char* text;
  };
  // 0.125 and 0.375 are exact ties in binary, so they round to the even digit.
  const Case cases[] = {
      {1.5, "1.50"}, {3.0, "3.00"}, {0.125, "0.12"}, {0.375, "0.38"}, {2.675, "2.67"},  // 2.675 is below the tie
      {0.005, "0.01"}, {-0.001, "-0.00"}, {1e21, "1000000000000000000000.00"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"}, {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_two_decimals(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace karvik_core
