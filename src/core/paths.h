// Where every runtime file lives. Computed once from the environment at start and read-only
// afterwards. Portable mode keeps all writable data under one private root per user; checkout
// mode keeps it in the historical folders inside the source tree.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace rvn::core {

namespace fs = std::filesystem;

struct Paths {
  bool portable = false;
  fs::path package_root, repo_root, legacy_data_root, data_root, assets_root;
  fs::path clips_dir, out_dir, thumb_dir, media_dir, media_file, project_file, projects_dir;
  fs::path beats_cache, private_dir, music_dir, sfx_dir, log_file, sfx_custom_dir;
  fs::path desktop_out, shorts_out, video_ledger_path;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

struct PathInputs {
  EnvLookup env;
  fs::path package_root;
  bool packaged = false;
  fs::path home;
};

// The pure table: every default and override rule, from the given inputs.
Paths compute_paths(const PathInputs& in);

// Where the program's own package (static page, guide) lies, and whether this is a packaged
// build: a checkout has it at <repo>/app beside the build folder of the executable; a packaged
// build carries it as app/ beside the executable.
struct PackageLocation {
  fs::path package_root;
  bool packaged = false;
};
PackageLocation locate_package();

// The process-wide table, computed on first use from the environment at that moment.
const Paths& paths();

// The service's port: RVN_PORT when it holds a valid port number, else 8770.
int service_port();
// "http://127.0.0.1:<port>"
std::string service_url();

// "~" and "~user" at the start stand for a home folder; an unknown user leaves the text as is.
std::string expand_home(const std::string& text);

// Creates the runtime folders (all missing parents, no error when present).
void ensure_runtime_dirs(const Paths& p);
void ensure_runtime_dirs();

}  // namespace rvn::core
