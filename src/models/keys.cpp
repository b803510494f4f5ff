/*
 * Fills the process environment from .env files and reads keys and settings back from it, with
 * small helpers for text that goes into diagnostics. Values already in the environment win over
 * the files, and an earlier file wins over a later one. Only load_key triggers the merge; the
 * other lookups see file values only once it has run. Lookups trim what they read and treat blank
 * as unset.
 */
#include "models/keys.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"

namespace rvn::models {

namespace fs = std::filesystem;

// An explicitly named file replaces the usual two instead of joining them. Otherwise the data
// folder comes before the working directory, and so takes precedence.
std::vector<fs::path> dotenv_candidates() {
  std::string explicit_file = core::trim(core::env("RVN_ENV_FILE").value_or(""));
  if (!explicit_file.empty()) return {fs::path(explicit_file)};
  std::vector<fs::path> out;
  out.push_back(core::paths().data_root / ".env");
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) out.push_back(cwd / ".env");
  return out;
}

namespace {

std::string unquote(std::string v) {
  v = core::trim(v);
  // Quoted text is returned as it stands, so "a # b" in quotes keeps its hash. Unquoted, abc #
  // note becomes abc, while abc#1 stays whole because no space precedes the hash.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  // An unquoted value ends at a comment.
  size_t hash = v.find(" #");
  if (hash != std::string::npos) v = core::trim(v.substr(0, hash));
  return v;
}

}  // namespace

void merge_dotenv() {
  // Merges run one at a time, since each one tests and then changes the shared environment.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  for (const fs::path& file : dotenv_candidates()) {
    std::ifstream in(file);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    for (const std::string& raw : core::split_lines(ss.str())) {
      std::string line = core::trim(raw);
      if (line.empty() || line[0] == '#') continue;
      if (line.rfind("export ", 0) == 0) line = core::trim(line.substr(7));
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string name = core::trim(line.substr(0, eq));
      // A variable that exists is kept even when it is empty. Files are read again on each call,
      // so new names are picked up later but changed values are not.
      if (name.empty() || std::getenv(name.c_str())) continue;
      ::setenv(name.c_str(), unquote(line.substr(eq + 1)).c_str(), 0);
    }
  }
}

// The order of names is the priority; a blank variable falls through to the next name.
std::optional<std::string> load_key(const std::vector<std::string>& names) {
  merge_dotenv();
  for (const auto& n : names) {
    std::string v = core::trim(core::env(n.c_str()).value_or(""));
    if (!v.empty()) return v;
  }
  return std::nullopt;
}

// Any text outside this off list counts as on.
bool flag_on(const char* name) {
  std::string v = core::lower(core::trim(core::env(name).value_or("")));
  return !(v.empty() || v == "0" || v == "false" || v == "no" || v == "off");
}

std::string setting(const char* name, const std::string& fallback) {
  std::string v = core::trim(core::env(name).value_or(""));
  return v.empty() ? fallback : v;
}

double seconds_setting(const char* name, double fallback) {
  std::string v = core::trim(core::env(name).value_or(""));
  if (v.empty()) return fallback;
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  // The whole text must be a number above zero: "30" is accepted, while "30s", "0" and "-5" give
  // the fallback.
  return end && *end == '\0' && d > 0 ? d : fallback;
}

std::string redact(std::string text, const std::string& secret) {
  // An empty search text matches at every position, so the loop would never end.
  if (secret.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), "[key]");
    // Skips the five characters of "[key]", so a secret that occurs inside the replacement is not
    // replaced again without end.
    pos += 5;
  }
  return text;
}

std::string utf8_clean(const std::string& in) {
  return core::replace_invalid_utf8(in, "\xEF\xBF\xBD");
}

void diag_line(const std::string& line) {
  // The newline is joined on first so that the line goes out in one write, which makes mixing with
  // other threads' output less likely.
  std::string whole = line + "\n";
  std::cerr << whole << std::flush;
}

}  // namespace rvn::models
