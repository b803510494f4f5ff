// Nesting limits of JSON from outside. Copying, printing and freeing a JSON value recurse once
// per level of nesting, so text nested deeper than JSON_MAX_DEPTH is refused before it is parsed
// (core::parse_json does so itself). Real records nest a handful of levels.
#pragma once
#include <string_view>

namespace rvn::core {

inline constexpr int JSON_MAX_DEPTH = 64;

// Whether the arrays and objects of `text` nest at most `max_depth` levels (brackets inside
// strings do not count). One pass over the text, no recursion; says nothing about validity.
bool json_depth_within(std::string_view text, int max_depth = JSON_MAX_DEPTH);

}  // namespace rvn::core
