/*
 * Checks hashing, both base64 variants and secret comparison against fixed expected results.
 */
#include <gtest/gtest.h>

#include "core/crypto.h"

namespace rvn::core {
namespace {

TEST(Crypto, Sha1AndBase64) {
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Standard base64 gives "+/8=" for these bytes; the URL form replaces + and / and drops the
  // padding.
  EXPECT_EQ(base64url_nopad(std::string("\xfb\xff", 2)), "-_8");
  // 32 bytes are 256 bits, which need 43 characters of six bits.
  EXPECT_EQ(base64url_nopad(random_bytes(32)).size(), 43u);
  static const struct {
    const char* text;
    std::optional<std::string> decoded;
  } cases[] = {
      {"b3JsaW5kOnB3", "orlind:pw"}, {"b3JsaW5k", "orlind"}, {"YQ==", "a"},
      {"YQ=", std::nullopt},         {"Y!==", std::nullopt}, {"YQ==YQ==", std::nullopt},
      {"b3Js aW5k", std::nullopt},   {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode_strict(c.text), c.decoded) << c.text;
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  EXPECT_FALSE(constant_time_equal("secret", "secreT"));
  EXPECT_FALSE(constant_time_equal("secret", "secret2"));
}

}  // namespace
}  // namespace rvn::core
