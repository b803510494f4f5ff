// Byte ranges for the video and output routes.
#pragma once
#include <cstdint>
#include <string>

namespace rvn::server {

struct RangeAnswer {
  enum Kind { kWhole, kPartial, kUnsatisfiable } kind = kWhole;
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
  uint64_t length() const { return last - first + 1; }
};

// "bytes=first-last" and "bytes=first-": an empty first reads as 0 (so "bytes=-N" yields the start
// of the file, as the editor's player never sends it), the last is capped at the file's last byte.
// Several ranges get the whole file; non-numbers or a start past the end are unsatisfiable.
RangeAnswer parse_range(const std::string& header, uint64_t file_size);

}  // namespace rvn::server
