// File paths and times as they are written inside ffmpeg command lines and filter graphs.
#pragma once
#include <filesystem>
#include <string>

namespace rvn::media {

namespace fs = std::filesystem;

// A path text for a single-quoted filter option (fontfile='...'): forward slashes, ":" as "\:".
// A "'" inside the path closes the quote, adds an escaped quote and reopens, so a folder such as
// "Tom's clips" cannot end the option early and rewrite the graph. Pure: no file-system access.
std::string escape_filter_path(const std::string& path_text);

// Seconds as HH:MM:SS (rounded to whole seconds, ties to even; negative as 0; hours may grow past
// two digits).
std::string ts(double seconds);

// "83", "1:23" or "1:02:03" (each field a decimal number, white space around the text ignored)
// to seconds. Throws rvn::Error for a malformed field.
double parse_ts(const std::string& text);

namespace detail {

// The absolute, resolved form of `path`, escaped by escape_filter_path.
std::string ff_filter_path(const fs::path& path);

}  // namespace detail
}  // namespace rvn::media
