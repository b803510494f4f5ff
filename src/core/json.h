// JSON and state files. Every state file is written whole to a temporary sibling, synced and
// renamed over the old one; a file that cannot be parsed reads as empty, but is kept aside
// before anything is written over it, so a user's history is never silently thrown away.
#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace rvn {

// Key order is part of several file formats, so ordered objects are the default everywhere.
using Json = nlohmann::ordered_json;

namespace core {

namespace fs = std::filesystem;

// Two-space indentation with non-ASCII escaped as \uXXXX (the state-file layout).
std::string dump_pretty(const Json& j);
// One line, non-ASCII escaped.
std::string dump_line(const Json& j);

// Parses text; absent when it is not JSON.
std::optional<Json> parse_json(const std::string& text);

// Whole file as bytes. Throws rvn::Error when it cannot be read.
std::string read_file(const fs::path& path);

// Writes `content` to `tmp` (default: "<name>.<pid>.<thread>.tmp" beside the target), flushes it
// to disk and renames it over `path`. The temporary file is removed on every failure. Throws
// rvn::Error with a readable message.
void write_file_atomic(const fs::path& path, const std::string& content, const fs::path& tmp = {});

// The default temporary sibling for `path`: "<stem>.<pid>.<thread id>.tmp" in the same folder.
fs::path temp_sibling(const fs::path& path);

// Reads a JSON state file. Absent file or unparsable text read as absent; `corrupt` (when given)
// says whether the file existed but could not be parsed.
std::optional<Json> read_json_file(const fs::path& path, bool* corrupt = nullptr);

// When `path` exists and does not parse as JSON, moves it aside as
// "<name>.corrupt-<UTC stamp>" and logs one line naming it. Returns the new path, if any.
// Call before the first save over a file that was read as empty because it was unparsable.
std::optional<fs::path> keep_corrupt_aside(const fs::path& path);

// Gives `object` room for `count` members without copying what it holds. An ordered object is a
// vector of (const key, value) pairs; such a pair cannot be moved without a possible throw, so the
// vector deep-copies every member whenever it grows. Adding one member to an object that holds a
// whole clip history, or a third member to an answer that holds the whole ledger, copies all of
// it: objects that gain members after holding large values get their room first.
void reserve_members(Json& object, size_t count);

// A request value switched on, as the page means it: not null, false, zero, empty text, or an
// empty list or object.
bool truthy(const Json& value);

}  // namespace core
}  // namespace rvn
