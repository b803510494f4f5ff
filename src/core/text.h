// Small text and number helpers shared by every module.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rvn::core {

std::string trim(std::string_view s);
std::string lower(std::string_view s);
std::string upper(std::string_view s);
bool starts_with_nocase(std::string_view s, std::string_view prefix);
std::vector<std::string> split_lines(std::string_view s);

// Environment variable, absent when unset.
std::optional<std::string> env(const char* name);
// "1", "on", "yes", "true" after trimming and lower-casing; unset is false.
bool truthy(const std::optional<std::string>& value);

// Fixed-point with three decimals, the `{x:.3f}` of command lines and filter graphs.
std::string fmt3(double x);
// Shortest text that reads back as the same double, in the usual repr form: a whole real keeps
// its ".0" (4.0), very small or large magnitudes use an exponent (1e-05, 1e+16).
std::string num(double x);

// Round to `decimals` places, exact ties to even, on the exact binary value of x (the usual
// round(x, n) of scripting languages).
double round_half_even(double x, int decimals);

}  // namespace rvn::core
