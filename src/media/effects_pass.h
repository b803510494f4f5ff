// The effects pass: one source, one filter graph, one graded segment. The graph reads [0:v] and
// writes exactly one labelled output [v]; the source's audio, when present, is copied untouched so
// picture and sound keep one timeline.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rvn::media {

namespace fs = std::filesystem;

// "ffmpeg -y -hide_banner -loglevel error -i {src} -filter_complex {fc} -map [v] -map 0:a?"
// ["-t {seg_dur:.3f}" when seg_dur is given and non-zero] VBR "-c:a copy {out}"
std::vector<std::string> apply_command(const std::string& ff, const fs::path& src,
                                       const fs::path& out, const std::string& fc,
                                       std::optional<double> seg_dur);

namespace detail {

// Runs the effects pass (what "effects pass {out file name}", 600 s) and returns `out`.
fs::path apply(const fs::path& src, const fs::path& out, const std::string& fc,
               std::optional<double> seg_dur = std::nullopt);

}  // namespace detail
}  // namespace rvn::media
