// Keys and switches of the model providers. Keys come from the environment after merging the
// program's .env file (variables already set win); switches are read at every call.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rvn::models {

// The .env files merged, first found first: RVN_ENV_FILE alone when set; otherwise ".env" in
// the data root and then in the current folder.
std::vector<std::filesystem::path> dotenv_candidates();

// Merges KEY=VALUE lines ("export " prefix, quotes and comments allowed) of the .env files into
// the process environment without overriding variables that are already set. Thread-safe.
void merge_dotenv();

// Merges the .env file, then returns the trimmed value of the first of `names` that is set and
// not blank; absent when none is.
std::optional<std::string> load_key(const std::vector<std::string>& names);

// A switch is on unless its value, trimmed and lower-cased, is empty, "0", "false", "no" or
// "off" (unset is off).
bool flag_on(const char* name);

// The environment value, or `fallback` when unset or blank.
std::string setting(const char* name, const std::string& fallback);
// A positive number of seconds from a setting, or `fallback`.
double seconds_setting(const char* name, double fallback);

// `text` with every occurrence of `secret` replaced, so an answer that echoes a request header
// cannot carry a key into a log or an error.
std::string redact(std::string text, const std::string& secret);

// Bytes as UTF-8 text, every invalid sequence replaced by U+FFFD (answers go into JSON logs).
std::string utf8_clean(const std::string& bytes);

// A line to the diagnostic stream, whole.
void diag_line(const std::string& line);

}  // namespace rvn::models
