/*
 * Wraps OpenSSL calls for hashing, base64, random bytes and comparison, using std::string as a
 * byte container that may hold zero bytes. No function keeps state between calls, and
 * base64url_nopad is built on base64_encode. Failure is reported in two ways: malformed base64
 * gives an empty optional, while a failed random source throws.
 */
#include "core/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "core/error.h"

namespace rvn::core {

// Returns 40 lower-case digits, two for each of the 20 digest bytes with the high half first.
std::string sha1_hex(std::string_view data) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string base64_encode(std::string_view data) {
  // The extra byte is for the terminating zero that EVP_EncodeBlock writes but does not count.
  // Five input bytes need 8 characters, so 9 are reserved and the resize below cuts back to 8.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string base64url_nopad(std::string_view data) {
  std::string out = base64_encode(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Characters are checked here because EVP_DecodeBlock by itself tolerates white space around the
// text. Empty text is accepted and decodes to an empty string.
std::optional<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '/';
    if (c == '=') {
      // Padding may stand only in the last two places, and the next branch refuses a letter after
      // it: both "A===" and "AB=C" fail.
      if (i < text.size() - 2) return std::nullopt;
      ++pad;
    } else if (!alpha || pad > 0) {
      return std::nullopt;
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes. "TWE=" decodes to 3 bytes, and taking off one
  // pad leaves "Ma".
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // Throwing keeps a caller from going on with the zero-filled buffer as if it were random.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw Error("secure random source unavailable");
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Length is not secret here; the contents are.
  if (a.size() != b.size()) return false;
  // A plain memcmp may stop at the first difference, so its timing would depend on the contents.
  // Two empty inputs compare equal.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace rvn::core
