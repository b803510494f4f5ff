/*
 * Works out where files live and which port the service uses. The process-wide table is built
 * once: the executable's location gives the package root, the environment gives the overrides, and
 * compute_paths turns both into a full set of paths without creating anything. Folder creation is
 * a separate step that takes a finished table. Port and home-folder lookups stand apart from the
 * table and consult the environment at each call.
 */
#include "core/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/text.h"

namespace rvn::core {

namespace {

// Accepts "~" and "~/..." against the given home, not the process's own, so the result follows the
// caller's inputs; "~user" is not expanded here. A relative value is resolved against the current
// folder. When the file system cannot be asked, the path is only tidied as text.
fs::path expand_and_absolute(const std::string& value, const fs::path& home) {
  std::string v = value;
  if (v == "~") {
    v = home.string();
  } else if (v.rfind("~/", 0) == 0) {
    v = (home / v.substr(2)).string();
  }
  std::error_code ec;
  fs::path abs = fs::absolute(v, ec);
  if (ec) abs = fs::path(v);
  // Resolves links and ".." where the path exists, and normalises the part that does not.
  fs::path canon = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : canon;
}

// An empty name means the current user: a non-empty HOME wins, then the password database entry
// for the user id. A named user is looked up only in that database.
std::optional<std::string> home_of(std::string_view user) {
  if (user.empty()) {
    if (auto home = env("HOME"); home && !home->empty()) return *home;
  }
  // The strings in the entry point into this buffer, so the folder is copied into its own string
  // before returning.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = user.empty() ? getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)
                        : getpwnam_r(std::string(user).c_str(), &entry, buffer.data(),
                                     buffer.size(), &found);
  if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

// The user name is what stands between "~" and the first slash. For "~media/clips" the slash is at
// 6, the name is the 5 characters "media", and "/clips" is appended to that user's home. A bare
// "~" has no slash and gives the home folder alone.
std::string expand_home(const std::string& text) {
  if (text.empty() || text[0] != '~') return text;
  size_t slash = text.find('/');
  std::string_view user =
      std::string_view(text).substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  auto home = home_of(user);
  if (!home) return text;
  return *home + (slash == std::string::npos ? std::string() : text.substr(slash));
}

Paths compute_paths(const PathInputs& in) {
  auto get = [&](const char* name) -> std::string {
    // The lookup may be left unset in the inputs; calling an empty std::function would throw, so
    // that reads as no variables at all.
    auto v = in.env ? in.env(name) : std::nullopt;
    return v ? trim(*v) : std::string();
  };
  // Values are trimmed first, so a variable holding only blanks counts as unset and the fallback
  // applies. Fallbacks are used as they are, without expansion.
  auto over = [&](const char* name, const fs::path& fallback) -> fs::path {
    std::string v = get(name);
    return v.empty() ? fallback : expand_and_absolute(v, in.home);
  };

  Paths p;
  p.package_root = in.package_root;
  p.repo_root = in.package_root.parent_path();
  p.legacy_data_root = p.repo_root / "fixtures" / "_rvn";
  std::string data_dir = get("RVN_DATA_DIR");
  // An explicit data folder is enough to switch on portable mode, even in a checkout.
  p.portable =
      !data_dir.empty() || truthy(in.env ? in.env("RVN_PORTABLE") : std::nullopt) || in.packaged;
  if (!data_dir.empty()) {
    p.data_root = expand_and_absolute(data_dir, in.home);
  } else if (p.portable) {
    auto lad = in.env ? in.env("LOCALAPPDATA") : std::nullopt;
    fs::path base = lad ? fs::path(*lad) : in.home / "AppData" / "Local";
    p.data_root = fs::absolute(base / "Brisklow" / "Reelvane").lexically_normal();
  } else {
    p.data_root = p.legacy_data_root;
  }
  std::string assets = get("RVN_ASSETS_DIR");
  p.assets_root = assets.empty() ? p.repo_root / "assets" : expand_and_absolute(assets, in.home);

  const fs::path& d = p.data_root;
  const fs::path& l = p.legacy_data_root;
  bool port = p.portable;
  // From here on a single override moves just its own entry; the rest stay under the data root, or
  // in the checkout folders when not portable.
  p.clips_dir = over("RVN_CLIPS_DIR", port ? d / "montage-clips" : p.repo_root / "montage-clips");
  p.out_dir = over("RVN_OUT_DIR", (port ? d : l) / "out");
  p.thumb_dir = over("RVN_THUMB_DIR", (port ? d : l) / "thumbs");
  p.media_dir = over("RVN_MEDIA_DIR", (port ? d : l) / "imports");
  p.media_file = over("RVN_MEDIA_FILE", (port ? d : l) / "media.json");
  p.project_file = over("RVN_PROJECT_FILE", (port ? d : l) / "project.json");
  p.projects_dir = over("RVN_PROJECTS_DIR", (port ? d : l) / "projects");
  p.beats_cache = over("RVN_BEATS_CACHE", (port ? d : l) / "beats.json");
  p.private_dir = over("RVN_PRIVATE_DIR", port ? d / "private" : p.package_root / "_private");
  p.music_dir = over("RVN_MUSIC_DIR", port ? d / "music" : p.assets_root / "music");
  p.sfx_dir = over("RVN_SFX_DIR", port ? d / "sfx" : p.assets_root / "sfx");
  p.log_file = over("RVN_LOG_FILE", port ? d / "logs" / "reelvane.log" : l / "reelvane.log");
  // Built on sfx_dir after its override, so moving the effects folder moves the custom one along;
  // the ledger path below follows clips_dir in the same way. Keep these after the entries they
  // depend on.
  p.sfx_custom_dir = over("RVN_CUSTOM_SFX_DIR", p.sfx_dir / "custom");
  p.desktop_out = over("RVN_OUTPUT_DIR", in.home / "Desktop" / "Reelvane Montages");
  p.shorts_out = over("RVN_SHORTS_OUTPUT_DIR", in.home / "Desktop" / "Kestrix Shorts");
  p.video_ledger_path = p.clips_dir / "library.json";
  return p;
}

// The presence of a "static" folder decides. For /srv/rvn/build/reelvane the first candidate is
// /srv/rvn/app, the second /srv/rvn/build/app. If neither has it, the checkout path is returned
// without the packaged flag, so callers still get a path, though nothing was found there.
PackageLocation locate_package() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  fs::path exe_dir = ec ? fs::current_path() : exe.parent_path();
  // Checkout: <repo>/build/reelvane with <repo>/app holding the page.
  fs::path checkout = exe_dir.parent_path() / "app";
  if (fs::exists(checkout / "static", ec)) return {fs::weakly_canonical(checkout, ec), false};
  // Packaged: the page travels beside the executable.
  fs::path packaged = exe_dir / "app";
  if (fs::exists(packaged / "static", ec)) return {packaged, true};
  return {checkout, false};
}

// The static local is initialised once even when several threads arrive together. Environment
// changes after the first call have no effect on the table.
const Paths& paths() {
  static const Paths table = [] {
    auto loc = locate_package();
    PathInputs in;
    in.env = [](const std::string& n) { return env(n.c_str()); };
    in.package_root = loc.package_root;
    in.packaged = loc.packaged;
    auto home = env("HOME");
    in.home = home && !home->empty() ? fs::path(*home) : fs::path("/");
    return compute_paths(in);
  }();
  return table;
}

int service_port() {
  auto v = env("RVN_PORT");
  if (v) {
    try {
      size_t used = 0;
      std::string t = trim(*v);
      int port = std::stoi(t, &used);
      // The whole text must be consumed: for "8080x" stoi reads 4 of 5 characters, so the default
      // is used. Text that is no number, or too large for an int, throws and ends at the same
      // default.
      if (used == t.size() && port > 0 && port < 65536) return port;
    } catch (...) {
    }
  }
  return 8770;
}

std::string service_url() { return "http://127.0.0.1:" + std::to_string(service_port()); }

void ensure_runtime_dirs(const Paths& p) {
  // Collects errors instead of throwing; one folder that cannot be made does not stop the others.
  std::error_code ec;
  for (const auto* dir : {&p.data_root, &p.clips_dir, &p.out_dir, &p.thumb_dir, &p.media_dir,
                          &p.projects_dir, &p.private_dir})
    fs::create_directories(*dir, ec);
  // In checkout mode the music, effects and log folders are not created here.
  if (p.portable) {
    for (const fs::path& dir : {p.music_dir, p.sfx_dir, p.sfx_custom_dir, p.log_file.parent_path()})
      fs::create_directories(dir, ec);
  }
}

void ensure_runtime_dirs() { ensure_runtime_dirs(paths()); }

}  // namespace rvn::core
