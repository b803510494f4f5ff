/*
 * Keeps a JSON list of registered audio and image files. Registering a file checks it, looks for
 * an entry that already refers to it, and otherwise copies it into the media folder if asked,
 * appends an entry and rewrites the whole list. One mutex covers both reading and registering, and
 * the helpers ending in _locked expect their caller to hold it. The "url" field is worked out for
 * the returned item, after the list has been saved.
 */
#include "server/media_catalog.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>
#include <system_error>

#include "core/crypto.h"
#include "core/keep_aside.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "server/media_paths.h"

namespace rvn::server {

namespace {

// Registrations read, append and save the whole file; one lock keeps two overlapping ones from
// each saving a list without the other's item.
std::mutex& catalog_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string random_hex(size_t chars) {
  static const char* DIGITS = "0123456789abcdef";
  // Each byte gives two digits, so an odd count rounds up and is trimmed below: 5 characters take
  // 3 bytes, giving 6 digits cut to 5.
  std::string bytes = core::random_bytes((chars + 1) / 2);
  std::string out;
  for (unsigned char b : bytes) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 15];
  }
  out.resize(chars);
  return out;
}

const char* kind_name(MediaKind kind) { return kind == MediaKind::kAudio ? "audio" : "image"; }

std::string text_of(const Json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Comparing resolved paths handles different spellings and links; fs::equivalent also matches hard
// links. An error there counts as not the same.
bool same_file(const fs::path& a, const fs::path& b) {
  auto ra = resolved_path(a);
  auto rb = resolved_path(b);
  if (ra && rb && *ra == *rb) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// Copies `from` to `to` through a temporary sibling, keeping access and modification times; the
// target appears whole or not at all.
bool copy_with_times(const fs::path& from, const fs::path& to) {
  // The temporary file sits in the target's own folder so that the final rename stays on one
  // filesystem.
  fs::path tmp = to.parent_path() / (".copy-" + random_hex(12) + ".part");
  std::error_code ec;
  if (!fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec)) {
    fs::remove(tmp, ec);
    return false;
  }
  struct stat st {};
  // Failing to carry the times over does not fail the copy.
  if (::stat(from.c_str(), &st) == 0) {
    timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, tmp.c_str(), times, 0);
  }
  fs::rename(tmp, to, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

}  // namespace

// The random prefix lets sources with equal file names share one folder: "song.mp3" becomes
// something like "3fa91c07be_song.mp3".
std::string media_copy_name(const std::string& name) { return random_hex(10) + "_" + name; }

std::string media_url(const Json& item) {
  return "/media/" + fs::path(text_of(item, "path")).filename().string();
}

Json with_url(Json item) {
  item["url"] = media_url(item);
  return item;
}

MediaCatalog::MediaCatalog(fs::path file, fs::path media_dir)
    : file_(std::move(file)), media_dir_(std::move(media_dir)) {}

namespace {

// The list of a catalogue file: the file itself when it is a list, or its "items"; absent for
// any other shape.
const Json* catalogue_list(const Json& data) {
  // The result points into `data`, so it is valid only while that value lives.
  if (data.is_array()) return &data;
  if (data.is_object()) {
    auto it = data.find("items");
    if (it != data.end() && it->is_array()) return &*it;
  }
  return nullptr;
}

}  // namespace

std::vector<Json> MediaCatalog::load_locked() const {
  std::vector<Json> items;
  auto data = core::read_json_file(file_);
  if (!data) return items;
  const Json* list = catalogue_list(*data);
  if (!list) return items;
  for (const auto& item : *list) {
    // Entries skipped here are also gone from the file after the next registration saves the list.
    if (item.is_object() && item.contains("path")) items.push_back(item);
  }
  return items;
}

void MediaCatalog::save_locked(const std::vector<Json>& items) {
  // An unparsable catalogue, or one of a shape this program does not know, was read as empty;
  // keep the user's copy before writing over it.
  bool corrupt = false;
  auto data = core::read_json_file(file_, &corrupt);
  // An object without an "items" list parses but is still set aside; one with such a list is
  // rewritten as a plain array.
  if (corrupt || (data && !catalogue_list(*data))) core::keep_aside(file_);
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item);
  core::write_file_atomic(file_, core::dump_pretty(list));
}

std::vector<Json> MediaCatalog::items() const {
  std::lock_guard lock(catalog_mutex());
  return load_locked();
}

std::optional<Json> MediaCatalog::register_file(const std::string& source, CopyIn copy_in,
                                                const std::string& name) {
  try {
    // An embedded NUL would cut the path short in C calls such as stat.
    if (source.empty() || source.find('\0') != std::string::npos) return std::nullopt;
    fs::path given(expand_home(source));
    std::error_code ec;
    MediaKind kind = media_kind(given);
    if (!fs::is_regular_file(given, ec) ||
        (kind != MediaKind::kAudio && kind != MediaKind::kImage)) {
      return std::nullopt;
    }
    fs::path absolute = fs::absolute(given, ec).lexically_normal();
    if (ec) return std::nullopt;

    // Held from the load through the copy to the save, so simultaneous requests for one file
    // produce a single entry.
    std::lock_guard lock(catalog_mutex());
    std::vector<Json> items = load_locked();
    for (const auto& item : items) {
      // For a copied item "path" names the copy, so "source" is what identifies the original. A
      // match returns the existing entry, ignoring the new name and copy choice.
      std::string known = text_of(item, "source");
      if (known.empty()) known = text_of(item, "path");
      if (!known.empty() && same_file(known, absolute)) return with_url(item);
    }

    fs::path path = absolute;
    bool external = true;
    auto folder = resolved_path(media_dir_);
    auto real = resolved_path(absolute);
    // Both sides are resolved first, so a link counts by where it leads. A file already inside is
    // listed in place, with "external" still true.
    bool inside = folder && real && strictly_inside(*real, *folder);
    if (copy_in == CopyIn::kYes && !inside) {
      fs::create_directories(media_dir_, ec);
      fs::path target =
          fs::absolute(media_dir_, ec) / media_copy_name(absolute.filename().string());
      if (!copy_with_times(absolute, target)) return std::nullopt;
      path = target.lexically_normal();
      external = false;
    }

    Json item = Json::object();
    item["id"] = random_hex(16);
    item["name"] = name.empty() ? given.filename().string() : name;
    item["path"] = path.string();
    item["source"] = absolute.string();
    item["kind"] = kind_name(kind);
    item["external"] = external;
    item["added"] = core::iso_utc_now();
    items.push_back(item);
    try {
      save_locked(items);
    } catch (...) {
      // The copy is of no use without its entry.
      if (!external) fs::remove(path, ec);
      // Rethrown to the outer handler, which logs it and returns an absent result.
      throw;
    }
    return with_url(item);
  } catch (const std::exception& e) {
    core::log_line(std::string("media registration failed: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace rvn::server
