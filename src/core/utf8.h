// UTF-8 checks for text from outside. File names on Linux are bytes and need not be UTF-8, but
// every state file and answer is JSON text, which must be.
#pragma once
#include <string>
#include <string_view>

namespace rvn::core {

// Whether `s` is well-formed UTF-8 (no stray continuation bytes, overlong forms, surrogates or
// code points above U+10FFFF).
bool valid_utf8(std::string_view s);
// `s` with every byte that is not part of a well-formed UTF-8 sequence replaced by `with`.
std::string replace_invalid_utf8(std::string_view s, std::string_view with);

}  // namespace rvn::core
