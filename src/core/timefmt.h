#pragma once
#include <chrono>
#include <string>

namespace rvn::core {

// ISO 8601 in UTC with whole seconds and the offset written "+00:00" (the stamp of every file).
std::string iso_utc(std::chrono::system_clock::time_point t);
std::string iso_utc_now();
// "20261215T020938Z": for file names.
std::string utc_stamp_compact();

}  // namespace rvn::core
