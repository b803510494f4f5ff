/*
 * Resolves a tool to a path, preferring a setting over the search path.
 */
#include "core/tools.h"

#include "core/process.h"
#include "core/text.h"

namespace rvn::core {

std::optional<std::string> find_tool(const std::string& name, const char* setting) {
  if (setting) {
    std::string v = trim(env(setting).value_or(""));
    if (!v.empty()) {
      // A non-blank setting is final: if it finds nothing, `name` is not tried.
      auto p = find_executable(v);
      return p ? std::optional<std::string>(p->string()) : std::nullopt;
    }
  }
  auto p = find_executable(name);
  return p ? std::optional<std::string>(p->string()) : std::nullopt;
}

}  // namespace rvn::core
