// Hashing, Base64 and secure random bytes (OpenSSL underneath).
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace rvn::core {

std::string sha1_hex(std::string_view data);
// Standard alphabet with padding.
std::string base64_encode(std::string_view data);
// URL-safe alphabet ("-", "_"), no padding.
std::string base64url_nopad(std::string_view data);
// Standard alphabet with padding; absent for any character outside the alphabet or bad length.
std::optional<std::string> base64_decode_strict(std::string_view text);
std::string random_bytes(size_t n);
// Compares without an early exit, so timing does not reveal the common prefix.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace rvn::core
