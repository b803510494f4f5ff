#include "core/desktop.h"

#include "core/process.h"
#include "core/text.h"

namespace rvn::core {

namespace {

// Tests and headless runs set RVN_NO_DESKTOP so nothing pops up on a developer's screen.
bool desktop_disabled() { return truthy(env("RVN_NO_DESKTOP")); }

bool display_available() {
  auto set = [](const char* name) {
    auto value = env(name);
    return value && !trim(*value).empty();
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

std::string linux_patterns(const std::string& patterns) {
  std::string out;
  size_t pos = 0;
  while (pos < patterns.size()) {
    size_t start = patterns.find_first_not_of(' ', pos);
    if (start == std::string::npos) break;
    size_t end = patterns.find(' ', start);
    std::string word = patterns.substr(start, end == std::string::npos ? end : end - start);
    if (!out.empty()) out += ' ';
    out += word == "*.*" ? "*" : word;
    pos = end;
  }
  return out;
}

// Runs the chooser and returns what it printed; empty on every kind of failure or a cancel.
std::string run_chooser(const std::vector<std::string>& arguments, double timeout_seconds) {
  if (desktop_disabled() || !display_available()) return {};
  SpawnOptions options;
  options.executable = "zenity";
  options.arguments = arguments;
  options.timeout_seconds = timeout_seconds;
  try {
    ProcessResult result = run_process(options);
    // zenity exits 1 on cancel and 5 on its own time-out; only a clean exit is a choice.
    if (!result.ok()) return {};
    return result.stdout_text;
  } catch (...) {
    return {};
  }
}

}  // namespace

bool open_in_desktop(const std::string& target) {
  if (desktop_disabled()) return false;
  try {
    return spawn_detached("xdg-open", {target});
  } catch (...) {
    return false;
  }
}

std::vector<std::string> file_chooser_arguments(const std::string& title,
                                                const std::vector<FileFilter>& filters,
                                                Selection selection) {
  std::vector<std::string> args = {"--file-selection", "--title=" + title};
  if (selection == Selection::kMany) {
    args.push_back("--multiple");
    // Paths may hold "|", zenity's default separator; they never hold a line break we accept.
    args.push_back("--separator=\n");
  }
  for (const auto& filter : filters) {
    args.push_back("--file-filter=" + filter.label + " | " + linux_patterns(filter.patterns));
  }
  return args;
}

std::vector<std::string> folder_chooser_arguments(const std::string& title) {
  return {"--file-selection", "--directory", "--title=" + title};
}

std::vector<std::string> chosen_paths(const std::string& output) {
  std::vector<std::string> paths;
  for (const auto& line : split_lines(output)) {
    std::string path = trim(line);
    if (!path.empty()) paths.push_back(std::move(path));
  }
  return paths;
}

std::vector<std::string> choose_files(const std::string& title,
                                      const std::vector<FileFilter>& filters, Selection selection,
                                      double timeout_seconds) {
  auto paths =
      chosen_paths(run_chooser(file_chooser_arguments(title, filters, selection), timeout_seconds));
  if (selection == Selection::kOne && paths.size() > 1) paths.resize(1);
  return paths;
}

std::string choose_folder(const std::string& title, double timeout_seconds) {
  auto paths = chosen_paths(run_chooser(folder_chooser_arguments(title), timeout_seconds));
  return paths.empty() ? std::string() : paths.front();
}

}  // namespace rvn::core
