// The checks that keep every media reference of a project inside places the system already
// knows: imported pictures and audio must lie inside the media folder, video lanes must name a
// clip of the ledger. A reference that fails a check is absent, never an error.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/paths.h"

namespace rvn::server {

namespace fs = std::filesystem;

enum class MediaKind { kNone, kImage, kAudio, kVideo };

// Kind of a file by its extension compared lower-cased; kNone for any other extension.
MediaKind media_kind(const fs::path& path);

using core::expand_home;

// Absolute, with every link and ".." resolved as far as the path exists; absent when the path
// cannot be resolved (a link loop, a name too long).
std::optional<fs::path> resolved_path(const fs::path& path);

// Whether `path` names something below `folder` (both already resolved), never the folder itself.
bool strictly_inside(const fs::path& path, const fs::path& folder);

// Accepts "/media/<name>" (a name inside `media_dir`) or a file path ("~" expanded, relative
// paths taken from the working folder). The path is resolved with links and ".." and accepted
// only when it lies strictly inside the resolved `media_dir`, is a regular file and has the audio
// (image) kind. Returns the resolved absolute path; absent otherwise, never fails.
std::optional<fs::path> local_audio_path(std::string_view text, const fs::path& media_dir);
std::optional<fs::path> local_image_path(std::string_view text, const fs::path& media_dir);

// Maps a ledger clip id to the path the ledger holds for it; absent for an unknown id.
using ClipPathLookup = std::function<std::optional<std::string>(const std::string& clip_id)>;

struct RegisteredVideo {
  std::string clip_id;
  fs::path path;
};

// The trimmed id must name a ledger entry whose path, made absolute, is a regular file of the
// video kind. Clips may be registered from anywhere on disk, so there is no folder check here:
// only clips the editor can already preview pass. Absent otherwise, never fails.
std::optional<RegisteredVideo> registered_video_path(std::string_view clip_id,
                                                     const ClipPathLookup& lookup);

}  // namespace rvn::server
