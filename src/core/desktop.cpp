#include "core/desktop.h"

#include "core/process.h"
#include "core/text.h"

namespace rvn::core {

bool open_in_desktop(const std::string& target) {
  // Tests and headless runs set RVN_NO_DESKTOP so nothing pops up on a developer's screen.
  if (truthy(env("RVN_NO_DESKTOP"))) return false;
  try {
    return spawn_detached("xdg-open", {target});
  } catch (...) {
    return false;
  }
}

}  // namespace rvn::core
