/*
 * Formats time points as UTC text through one strftime helper, which drops fractions of a second.
 */
#include "core/timefmt.h"

#include <ctime>

namespace rvn::core {

namespace {
std::string format_utc(std::chrono::system_clock::time_point t, const char* pattern) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Fills the caller's own tm, where plain gmtime would share one static result between threads.
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, pattern, &tm);
  return buf;
}
}  // namespace

std::string iso_utc(std::chrono::system_clock::time_point t) {
  return format_utc(t, "%Y-%m-%dT%H:%M:%S+00:00");
}

std::string iso_utc_now() { return iso_utc(std::chrono::system_clock::now()); }

std::string utc_stamp_compact() {
  return format_utc(std::chrono::system_clock::now(), "%Y%m%dT%H%M%SZ");
}

}  // namespace rvn::core
