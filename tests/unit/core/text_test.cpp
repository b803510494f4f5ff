/*
 * Checks the number and text helpers of core/text.h against fixed tables of input and expected
 * output, with no state shared between the tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/text.h"

namespace rvn::core {
namespace {

// Whole values keep a trailing ".0", and negative zero keeps its sign. 0.0001 stays in plain
// decimals while 1e-05 and 1e16 take an exponent of at least two digits.
TEST(Numbers, ShortestForm) {
  static const struct {
    double x;
    const char* text;
  } cases[] = {
      {4.0, "4.0"},        {0.1, "0.1"},       {-2.5, "-2.5"},     {0.0, "0.0"},
      {1e-05, "1e-05"},    {0.0001, "0.0001"}, {1e16, "1e+16"},    {123456789.0, "123456789.0"},
      {0.3 + 0.6, "0.8999999999999999"},       {1.65, "1.65"},     {108.0, "108.0"},
      {2.5e-07, "2.5e-07"}, {1.5e+20, "1.5e+20"}, {-0.0, "-0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(num(c.x), c.text);
}

// 0.0005 is stored slightly above the tie, so it rounds up to 0.001.
TEST(Numbers, FixedThree) {
  static const struct {
    double x;
    const char* text;
  } cases[] = {{1.0, "1.000"}, {0.0005, "0.001"}, {2.0004, "2.000"}, {-0.25, "-0.250"},
               {12.3456, "12.346"}};
  for (const auto& c : cases) EXPECT_EQ(fmt3(c.x), c.text);
}

TEST(Numbers, RoundHalfEvenLikeTheReference) {
  // The binary value decides: 2.675 is stored just below the tie, 0.125 is an exact tie.
  static const struct {
    double x;
    int decimals;
    double expected;
  } cases[] = {
      {2.675, 2, 2.67}, {0.125, 2, 0.12}, {0.375, 2, 0.38}, {10.025, 2, 10.03},
      {12.075, 2, 12.07}, {0.5, 0, 0.0},  {1.5, 0, 2.0},    {2.5, 0, 2.0},
      {-2.5, 0, -2.0},  {201.0, 0, 201.0}, {3.14159, 3, 3.142},
  };
  // EXPECT_DOUBLE_EQ accepts a difference of up to 4 ULPs.
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(round_half_even(c.x, c.decimals), c.expected) << c.x;
}

TEST(Text, TruthyAndTrim) {
  // Case and surrounding spaces are ignored, but the whole word must match: "yess" is false, as
  // are unset and empty values.
  static const struct {
    std::optional<std::string> value;
    bool truthy;
  } cases[] = {{std::nullopt, false}, {"1", true},    {" Yes ", true}, {"TRUE", true},
               {"on", true},          {"0", false},   {"no", false},   {"", false},
               {"yess", false}};
  for (const auto& c : cases) EXPECT_EQ(truthy(c.value), c.truthy) << c.value.value_or("<unset>");
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  // "\r\n" is one break, and the empty line after b counts, which makes four.
  EXPECT_EQ(split_lines("a\r\nb\n\nc").size(), 4u);
}

}  // namespace
}  // namespace rvn::core
