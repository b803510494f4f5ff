/*
 * Converts paths and times to and from the text that ffmpeg command lines use. The conversions
 * keep no state; ff_filter_path alone consults the file system, to resolve a path before
 * escape_filter_path quotes it.
 */
#include "media/filter_text.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/error.h"
#include "core/text.h"

namespace rvn::media {

std::string escape_filter_path(const std::string& path_text) {
  std::string out;
  out.reserve(path_text.size() + 8);
  for (char c : path_text) {
    switch (c) {
#ifdef _WIN32
      case '\\':
        out += '/';
        break;
#else
      case '\\':  // an ordinary file-name character here; the option parser would eat it
        out += "\\\\";
        break;
#endif
      case ':':
        out += "\\:";
        break;
      case '\'':
        // Two parsers read this: inside quotes the graph parser keeps the first backslash, so it
        // hands \' to the option parser, which reduces that to a plain quote.
        out += "\\'\\''";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string ts(double seconds) {
  double rounded = std::nearbyint(seconds);  // default rounding mode: ties to even
  // The test precedes the cast because casting NaN or infinity to an integer is undefined. 3725.5
  // rounds to 3726 and prints 01:02:06.
  long long total = (std::isfinite(rounded) && rounded > 0) ? static_cast<long long>(rounded) : 0;
  return fmt::format("{:02d}:{:02d}:{:02d}", total / 3600, total / 60 % 60, total % 60);
}

namespace {

double parse_field(const std::string& field, const std::string& whole) {
  std::string f = core::trim(field);
  // strtod also accepts "inf", "nan" and hex, so the characters are screened first; the end
  // pointer then rejects leftovers such as "1-2".
  bool plain = !f.empty() && f.find_first_not_of("0123456789.+-eE") == std::string::npos;
  char* end = nullptr;
  errno = 0;
  double v = plain ? std::strtod(f.c_str(), &end) : 0.0;
  if (!plain || end != f.c_str() + f.size() || errno == ERANGE || !std::isfinite(v))
    throw Error("invalid time \"" + whole + "\": expected seconds, M:SS or H:MM:SS");
  return v;
}

}  // namespace

double parse_ts(const std::string& text) {
  std::string s = core::trim(text);
  std::vector<std::string> fields;
  for (size_t start = 0;;) {
    size_t colon = s.find(':', start);
    fields.push_back(
        s.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  double total = 0;
  double scale = 1;
  // Fields are weighted from the right: 1:02:03 gives 3 + 2 x 60 + 1 x 3600 = 3723.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it, scale *= 60)
    total += parse_field(*it, text) * scale;
  return total;
}

namespace detail {

std::string ff_filter_path(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(path), ec);
  if (ec) resolved = fs::absolute(path).lexically_normal();
  return escape_filter_path(resolved.generic_string());
}

}  // namespace detail
}  // namespace rvn::media
