#include "server/leftovers.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"

namespace rvn::server {

namespace fs = std::filesystem;

namespace {

bool digits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool hex_digits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// Whether the process that named a leftover is gone. At start nothing of this process is in
// flight, so its own id (reused from a crashed run) counts as gone.
bool process_gone(std::string_view pid_text) {
  if (!digits(pid_text) || pid_text.size() > 9) return false;
  long pid = std::stol(std::string(pid_text));
  if (pid <= 0) return false;
  if (pid == static_cast<long>(::getpid())) return true;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// "<stem>.<pid>.<thread>.tmp", the default temporary sibling of a state file, left by a process
// that is gone.
std::function<bool(const std::string&)> stale_temp_of(const std::string& stem) {
  return [stem](const std::string& name) {
    std::string_view n(name);
    if (!n.starts_with(stem + ".") || !n.ends_with(".tmp")) return false;
    n = n.substr(stem.size() + 1, n.size() - stem.size() - 1 - 4);
    size_t dot = n.find('.');
    if (dot == std::string_view::npos || !digits(n.substr(dot + 1))) return false;
    return process_gone(n.substr(0, dot));
  };
}

// "_job_<pid>_<hex>", a render's working folder, of a process that is gone; "_job_<8 hex>" is
// the name older versions gave it.
bool stale_job_folder(const std::string& name) {
  std::string_view n(name);
  if (!n.starts_with("_job_")) return false;
  n.remove_prefix(5);
  size_t cut = n.find('_');
  if (cut == std::string_view::npos) return n.size() == 8 && hex_digits(n);
  return hex_digits(n.substr(cut + 1)) && process_gone(n.substr(0, cut));
}

std::function<bool(const std::string&)> named(const std::string& wanted) {
  return [wanted](const std::string& name) { return name == wanted; };
}

struct Rule {
  fs::path folder;
  bool folders;  // the leftovers are folders rather than files
  std::function<bool(const std::string&)> matches;
};

}  // namespace

std::vector<fs::path> sweep_leftovers(const core::Paths& p) {
  const std::vector<Rule> rules = {
      {p.out_dir, true, stale_job_folder},
      {p.clips_dir, false, stale_temp_of("library")},
      {p.media_file.parent_path(), false, stale_temp_of(p.media_file.stem().string())},
      {p.sfx_dir, false, stale_temp_of("choice")},
      {p.beats_cache.parent_path(), false, named(p.beats_cache.filename().string() + ".tmp")},
      {p.music_dir, false, named("_catalog.json.tmp")},
      {p.projects_dir, false,
       [](const std::string& n) { return n.ends_with(".json.tmp") || n == "_current.txt.tmp"; }},
      {p.thumb_dir, false,
       [](const std::string& n) {
         return n.find(".tmp-") != std::string::npos && n.ends_with(".jpg");
       }},
      {p.out_dir / "_auditions", false, [](const std::string& n) { return n.ends_with(".part"); }},
  };
  std::vector<fs::path> removed;
  for (const Rule& rule : rules) {
    if (rule.folder.empty()) continue;
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(rule.folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind_ec;
      // Links are never followed: only real files and folders of this program are removed.
      if (it->is_symlink(kind_ec)) continue;
      bool kind_ok = rule.folders ? it->is_directory(kind_ec) : it->is_regular_file(kind_ec);
      if (kind_ok && rule.matches(it->path().filename().string())) found.push_back(it->path());
    }
    for (const fs::path& leftover : found) {
      std::error_code rm;
      if (rule.folders)
        fs::remove_all(leftover, rm);
      else
        fs::remove(leftover, rm);
      if (rm) {
        core::log_line("could not remove leftover " + leftover.string() + ": " + rm.message());
        continue;
      }
      core::log_line("removed leftover of an earlier run: " + leftover.string());
      removed.push_back(leftover);
    }
  }
  return removed;
}

}  // namespace rvn::server
