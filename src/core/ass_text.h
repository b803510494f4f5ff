// User text made safe for ASS subtitle scripts, shared by the montage titles and the shorts'
// captions. libass reads "{...}" as an override block, "\N", "\n" and "\h" as escapes, and a
// line break ends the event, so none of these may come from what a user types or says.
#pragma once
#include <string>
#include <string_view>

namespace rvn::core {

// Control characters and line breaks (including U+2028/U+2029) become blanks, "{" -> "(",
// "}" -> ")", "\" -> "/"; bytes that are not UTF-8 become U+FFFD. Nothing is trimmed.
std::string ass_plain_text(std::string_view text);

// Upper case for Unicode letters too (the C library's UTF-8 table), not only ASCII.
std::string upper_unicode(std::string_view text);

// True for blank characters (ASCII white space and the Unicode space separators).
bool is_blank_code_point(char32_t cp);

// The text's code points (invalid bytes read as U+FFFD), and back to UTF-8.
std::u32string utf8_code_points(std::string_view text);
std::string utf8_text(std::u32string_view code_points);

}  // namespace rvn::core
