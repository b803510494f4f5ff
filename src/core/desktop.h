// The desktop shell, the one place that knows the platform: opening a URL, file or folder with
// the user's default application, and the flag that keeps child processes windowless.
#pragma once
#include <string>

namespace rvn::core {

#ifdef _WIN32
inline constexpr unsigned long NO_WINDOW = 0x08000000;  // CREATE_NO_WINDOW
#else
inline constexpr unsigned long NO_WINDOW = 0;
#endif

// Opens a URL, file or folder with the default application. Never fails the caller: returns
// false when nothing could be started.
bool open_in_desktop(const std::string& target);

}  // namespace rvn::core
