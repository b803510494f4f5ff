/*
 * Turns text references to media into absolute file paths, or into nothing when a check fails.
 * Audio and image references share one path: trim, map to a file, resolve both file and folder,
 * compare them component by component, then test file type and extension. Video references go
 * through a caller-supplied lookup instead and get no folder comparison. The functions keep no
 * state, and file system errors end up as absent results.
 */
#include "server/media_paths.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "core/text.h"

namespace rvn::server {

namespace {

struct KindRow {
  std::string_view extension;
  MediaKind kind;
};

// Keys are lower-case and keep the leading dot, because media_kind compares them with the lowered
// result of path.extension(), which includes the dot.
constexpr std::array<KindRow, 19> MEDIA_KINDS = {{
    {".bmp", MediaKind::kImage},  {".gif", MediaKind::kImage},  {".jpg", MediaKind::kImage},
    {".png", MediaKind::kImage},  {".jpeg", MediaKind::kImage}, {".webp", MediaKind::kImage},
    {".aac", MediaKind::kAudio},  {".m4a", MediaKind::kAudio},  {".mp3", MediaKind::kAudio},
    {".ogg", MediaKind::kAudio},  {".wav", MediaKind::kAudio},  {".flac", MediaKind::kAudio},
    {".opus", MediaKind::kAudio}, {".avi", MediaKind::kVideo},  {".m4v", MediaKind::kVideo},
    {".mkv", MediaKind::kVideo},  {".mov", MediaKind::kVideo},  {".webm", MediaKind::kVideo},
    {".mp4", MediaKind::kVideo},
}};

constexpr std::string_view MEDIA_URL_PREFIX = "/media/";

}  // namespace

std::optional<fs::path> resolved_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  fs::path out = fs::weakly_canonical(absolute, ec);
  if (ec) return std::nullopt;
  out = out.lexically_normal();
  // A trailing slash leaves an empty last component. Without dropping it, the folder "/d/media/"
  // would not match "/d/media/a.png" in strictly_inside.
  if (out.has_parent_path() && !out.has_filename()) out = out.parent_path();
  return out;
}

// Comparing whole components rather than text keeps "/d/media2/a.png" out of "/d/media".
bool strictly_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  for (; p != path.end(); ++p) {
    if (!p->empty() && *p != "." && *p != "..") return true;
  }
  return false;
}

namespace {

std::optional<fs::path> local_media_path(std::string_view text, const fs::path& media_dir,
                                         MediaKind kind) {
  std::string trimmed = core::trim(text);
  // An embedded NUL would cut the path short at the system call, after the checks below.
  if (trimmed.empty() || trimmed.find('\0') != std::string::npos || media_dir.empty()) {
    return std::nullopt;
  }
  // When the rest after the prefix starts with a slash, operator/ discards media_dir, so the
  // folder check must run on the resolved result.
  fs::path candidate = trimmed.starts_with(MEDIA_URL_PREFIX)
                           ? media_dir / trimmed.substr(MEDIA_URL_PREFIX.size())
                           : fs::path(expand_home(trimmed));
  auto folder = resolved_path(media_dir);
  auto file = resolved_path(candidate);
  if (!folder || !file || !strictly_inside(*file, *folder)) return std::nullopt;
  std::error_code ec;
  // The kind is read from the resolved path, so a link counts by its target's extension.
  if (!fs::is_regular_file(*file, ec) || media_kind(*file) != kind) return std::nullopt;
  return file;
}

}  // namespace

MediaKind media_kind(const fs::path& path) {
  std::string extension = core::lower(path.extension().string());
  for (const auto& row : MEDIA_KINDS) {
    if (row.extension == extension) return row.kind;
  }
  return MediaKind::kNone;
}

std::optional<fs::path> local_audio_path(std::string_view text, const fs::path& media_dir) {
  return local_media_path(text, media_dir, MediaKind::kAudio);
}

std::optional<fs::path> local_image_path(std::string_view text, const fs::path& media_dir) {
  return local_media_path(text, media_dir, MediaKind::kImage);
}

std::optional<RegisteredVideo> registered_video_path(std::string_view clip_id,
                                                     const ClipPathLookup& lookup) {
  std::string id = core::trim(clip_id);
  if (id.empty() || !lookup) return std::nullopt;
  auto stored = lookup(id);
  if (!stored || stored->empty() || stored->find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path path = fs::absolute(fs::path(*stored), ec);
  if (ec) return std::nullopt;
  // Only the text is normalised here; unlike resolved_path, links stay unresolved.
  path = path.lexically_normal();
  if (!fs::is_regular_file(path, ec) || media_kind(path) != MediaKind::kVideo) return std::nullopt;
  return RegisteredVideo{id, path};
}

}  // namespace rvn::server
