/*
 * Turns a byte-range header and a file size into the inclusive span to send, or into the verdict
 * that the whole file goes out or that the range cannot be met.
 */
#include "server/range.h"

#include <cctype>

#include "core/text.h"

namespace rvn::server {

namespace {
bool parse_u64(const std::string& s, uint64_t* out) {
  // Nineteen digits stay below 10^19, which fits in 64 bits, so the sum below cannot wrap; a
  // twentieth digit could make it.
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}
}  // namespace

RangeAnswer parse_range(const std::string& header, uint64_t file_size) {
  RangeAnswer a;
  size_t eq = header.find('=');
  std::string spec = core::trim(eq == std::string::npos ? header : header.substr(eq + 1));
  if (spec.find(',') != std::string::npos) return a;  // several ranges: the whole file
  size_t dash = spec.find('-');
  if (dash == std::string::npos) {
    a.kind = RangeAnswer::kUnsatisfiable;
    return a;
  }
  std::string first_s = core::trim(spec.substr(0, dash));
  std::string last_s = core::trim(spec.substr(dash + 1));
  uint64_t first = 0, last = 0;
  if (!first_s.empty() && !parse_u64(first_s, &first)) {
    a.kind = RangeAnswer::kUnsatisfiable;
    return a;
  }
  if (file_size == 0 || first >= file_size) {
    a.kind = RangeAnswer::kUnsatisfiable;
    return a;
  }
  if (last_s.empty()) {
    last = file_size - 1;
  } else if (!parse_u64(last_s, &last)) {
    a.kind = RangeAnswer::kUnsatisfiable;
    return a;
  }
  // The subtraction cannot wrap, since size 0 has already returned. With 1000 bytes,
  // "bytes=900-5000" becomes 900 to 999, a length of 100.
  if (last > file_size - 1) last = file_size - 1;
  if (last < first) {
    a.kind = RangeAnswer::kUnsatisfiable;
    return a;
  }
  a.kind = RangeAnswer::kPartial;
  a.first = first;
  a.last = last;
  return a;
}

}  // namespace rvn::server
