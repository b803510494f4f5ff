/*
 * Stores each project as one JSON file and keeps a marker file naming the current one. Public
 * operations that read or change the store take the mutex once and then work through the _locked
 * helpers; the mutex is not recursive, so they must not call one another. Writes go through
 * write_locked, which checks the id, protects unreadable content, replaces the file and refreshes
 * the summary cache. Listing, opening and finding the current project use that cache, while get,
 * duplicate and rename read the full record. A project is written before the marker is pointed at
 * it.
 */
#include "server/projects.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/crypto.h"
#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace rvn::server {

namespace {

// Neither the underscore nor the .txt ending can come out of file_of, so no project file can
// collide with the marker, and is_json_file skips it in listings.
constexpr const char* MARKER_NAME = "_current.txt";
constexpr const char* UNTITLED = "Untitled";
constexpr const char* MIGRATED_NAME = "My Montage";
// File names stay well inside every file system's limit.
constexpr size_t MAX_STEM = 128;

// A number the page stored, or absent; numeric text counts too, anything else does not.
std::optional<double> number_of(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    std::string s = core::trim(v.get<std::string>());
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // The whole text must be consumed: "12.5" gives 12.5, while "12px" stops early and counts as
    // absent.
    if (end == s.c_str() + s.size()) return d;
  }
  return std::nullopt;
}

double number_or_zero(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0.0;
  return number_of(*it).value_or(0.0);
}

// Returns a reference into obj, or to a shared null when obj is no object or lacks the key.
// Lookups can therefore be chained without checks, but obj must outlive the result, so don't pass
// a temporary and keep the reference.
const Json& field(const Json& obj, const char* key) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

bool is_json_file(const fs::directory_entry& e) {
  std::error_code ec;
  if (!e.is_regular_file(ec)) return false;
  std::string name = e.path().filename().string();
  // The size test rejects a file named just ".json". Temporary files such as "a1.json.tmp" fail
  // the ending test and never show up as projects.
  return name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0;
}

// A project record is a JSON object; anything else in a project file is not a project.
std::optional<Json> read_record(const fs::path& file) {
  auto j = core::read_json_file(file);
  if (!j || !j->is_object()) return std::nullopt;
  return j;
}

// Before a write over `file`: a file there that holds no project (unparsable, or JSON of another
// shape) is moved aside so the write never silently destroys it.
void set_aside_unless_project(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  bool corrupt = false;
  auto j = core::read_json_file(file, &corrupt);
  if (corrupt) {
    core::keep_corrupt_aside(file);
    return;
  }
  // A JSON object is a project and stays where it is for the caller to overwrite. Only a parsed
  // value of another shape, such as a list, goes on to the rename below.
  if (!j || j->is_object()) return;
  fs::path aside = file;
  // "a1.json" becomes "a1.json.corrupt-" plus the stamp, which no longer ends in ".json" and so
  // drops out of the listing.
  aside += ".corrupt-" + core::utc_stamp_compact();
  fs::rename(file, aside, ec);
  if (ec)
    core::log_line("could not keep unreadable " + file.string() + " aside: " + ec.message());
  else
    core::log_line("kept unreadable " + file.filename().string() + " aside as " + aside.string());
}

}  // namespace

// ---- Pure rules ----

std::string project_file_stem(const std::string& id) {
  // Dropping everything else also removes slashes and dots, so the resulting name cannot leave the
  // projects folder. Several ids can share a file: "a1-b2" and "a1b2" both lead to a1b2.json.
  // Explicit ranges keep the result independent of the locale.
  std::string out;
  for (char c : id) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) out += c;
  }
  return out;
}

// Text is judged by length alone, so the strings "0" and "false" are not empty although the number
// 0 and the value false are.
bool json_empty(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return true;
    case Json::value_t::boolean:
      return !v.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return v.get<double>() == 0.0;
    case Json::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return v.empty();
  }
  return true;
}

std::string json_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return core::dump_line(v);
}

std::string clean_project_name(const std::string& name) {
  std::string t = core::trim(name);
  return t.empty() ? UNTITLED : t;
}

// With start 10 and kill 12.5 the preview begins at 11.9. With kill 10.2 the difference is 9.6,
// which lies before the clip, so start wins and the result is 10. A kill that is not numeric
// counts as none.
double preview_time(const Json& item) {
  double start = std::max(0.0, number_or_zero(item, "start"));
  double t = start;
  if (auto kill = number_of(field(item, "kill"))) t = std::max(start, *kill - 0.6);
  return core::round_half_even(t, 3);
}

// Builds the summary without trusting the shape of the record. The id, name and updated values
// always come out as strings, which sort_newest_first, first_listed and open rely on when they
// read them as such.
Json project_summary(const Json& record) {
  const Json& state = field(record, "data");
  const Json& tray_value = field(state, "tray");
  // Static so that the reference below can bind to an empty list without copying a real tray.
  static const Json no_items = Json::array();
  const Json& tray = tray_value.is_array() ? tray_value : no_items;

  int clips = 0;
  double duration = 0.0;
  Json preview_clip = nullptr;
  double preview = 0.0;
  for (const Json& item : tray) {
    if (!item.is_object()) continue;
    ++clips;
    // An item whose end is missing or before its start adds 0 instead of shortening the total:
    // start 5 and end 3 give -2, raised to 0.
    duration += std::max(0.0, number_or_zero(item, "end") - number_or_zero(item, "start"));
    // The first item with a non-empty id supplies both the preview clip and its time; later items
    // only add to the count and duration.
    if (preview_clip.is_null() && !json_empty(field(item, "id"))) {
      preview_clip = json_text(field(item, "id"));
      preview = preview_time(item);
    }
  }

  const Json& name = field(record, "name");
  const Json& style = field(state, "style");
  const Json& song = field(state, "song");
  bool has_intro = !json_empty(field(state, "introClip"));
  return Json{
      {"id", json_text(field(record, "id"))},
      {"name", json_empty(name) ? std::string(UNTITLED) : json_text(name)},
      {"updated",
       json_empty(field(record, "updated")) ? std::string() : json_text(field(record, "updated"))},
      {"clips", clips},
      {"duration", core::round_half_even(duration, 1)},
      {"style", json_empty(style) ? Json("RAZAVA") : style},
      {"song", json_empty(song) ? Json("") : song},
      {"preview_clip", preview_clip},
      {"preview_time", preview},
      {"has_intro", has_intro},
      {"has_recovery", !json_empty(field(state, "pristineRecovery"))},
      {"has_draft", !json_empty(field(state, "pristineDraft"))},
      {"empty", tray.empty() && !has_intro}};
}

// Both keys must be present as strings in each summary, as project_summary guarantees. The
// "updated" texts are compared as plain strings, which gives time order as long as they share one
// ISO format.
void sort_newest_first(std::vector<ListedProject>& projects) {
  std::sort(projects.begin(), projects.end(), [](const ListedProject& a, const ListedProject& b) {
    const std::string& ua = a.summary["updated"].get_ref<const std::string&>();
    const std::string& ub = b.summary["updated"].get_ref<const std::string&>();
    if (ua != ub) return ua > ub;
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.summary["id"].get_ref<const std::string&>() <
           b.summary["id"].get_ref<const std::string&>();
  });
}

std::string new_project_id() {
  static const char* HEX = "0123456789abcdef";
  std::string out;
  // Each byte yields two digits, high half first, so 0xa7 becomes "a7" and four bytes make eight
  // characters.
  for (unsigned char b : core::random_bytes(4)) {
    out += HEX[b >> 4];
    out += HEX[b & 15];
  }
  return out;
}

// ---- The store ----

ProjectStore::ProjectStore(fs::path projects_dir, fs::path legacy_project_file)
    : dir_(std::move(projects_dir)), legacy_file_(std::move(legacy_project_file)) {}

// Callers must test for the empty path before using it, since an id such as "--" has no usable
// characters.
fs::path ProjectStore::file_of(const std::string& id) const {
  std::string stem = project_file_stem(id);
  if (stem.empty()) return {};
  return dir_ / (stem + ".json");
}

namespace {

// The id a project file answers to: its stored id when that id leads back to this file, else
// the file's own stem (a hand-copied file whose id names another file must still be reachable).
std::string identity_of(const Json& record, const fs::path& file) {
  std::string stored = json_text(field(record, "id"));
  // In a1b2.json a stored "a1-b2" is kept, because it reduces to the same stem. If a1b2.json is
  // copied to c3.json, the stored id leads elsewhere and the copy answers to "c3".
  if (!stored.empty() && project_file_stem(stored) + ".json" == file.filename().string())
    return stored;
  return file.stem().string();
}

}  // namespace

// Reads the file itself rather than the cache, which holds summaries without the editor state. The
// mutex must be held.
std::optional<Json> ProjectStore::read_locked(const std::string& id) const {
  fs::path file = file_of(id);
  if (file.empty()) return std::nullopt;
  return read_record(file);
}

namespace {

// Takes the record by value because it overwrites the id; the caller's record stays as stored.
Json summary_with_identity(Json record, const fs::path& file) {
  record["id"] = identity_of(record, file);
  return project_summary(record);
}

}  // namespace

// Looks the file up by its path text and reuses the entry while time and size both match. A file
// that holds no project is cached too, with an absent summary, so it is not parsed again on each
// listing.
std::optional<Json> ProjectStore::summary_locked(const fs::path& file,
                                                 fs::file_time_type* modified) {
  std::error_code ec;
  auto time = fs::last_write_time(file, ec);
  // The size is skipped after a failed time query, because a successful call would clear ec and
  // hide the first error from the test below.
  auto size = ec ? 0 : fs::file_size(file, ec);
  if (ec) {
    // The file is gone or cannot be examined, so its old entry must not be served later.
    summaries_.erase(file.string());
    return std::nullopt;
  }
  if (modified) *modified = time;
  auto it = summaries_.find(file.string());
  if (it != summaries_.end() && it->second.modified == time && it->second.size == size)
    return it->second.summary;
  // Time and size were taken before the parse. If the file changes in between, the entry carries
  // the older values and the next call normally sees a mismatch and parses again.
  CachedSummary entry{time, size, std::nullopt};
  if (auto record = read_record(file)) entry.summary = summary_with_identity(*record, file);
  summaries_[file.string()] = entry;
  return entry.summary;
}

// Fills the cache from the record just written, so the next listing need not parse a possibly
// large file again.
void ProjectStore::remember_locked(const fs::path& file, const Json& record) {
  std::error_code ec;
  auto time = fs::last_write_time(file, ec);
  auto size = ec ? 0 : fs::file_size(file, ec);
  if (ec) return;
  summaries_[file.string()] = CachedSummary{time, size, summary_with_identity(record, file)};
}

// Both id checks come before any disk access, so a refused id leaves nothing behind. The id is
// stored as given, not as its stem, which lets identity_of return the original spelling later.
// Every write sets a new "updated" time and so moves the project up the list.
void ProjectStore::write_locked(const std::string& id, const std::string& name, const Json& data) {
  std::string stem = project_file_stem(id);
  if (stem.empty()) throw HttpError(400, "project id must contain a letter or a digit");
  if (stem.size() > MAX_STEM) throw HttpError(400, "project id is too long");
  std::error_code ec;
  fs::create_directories(dir_, ec);
  fs::path file = dir_ / (stem + ".json");
  // A known project is simply replaced; only what holds no project is looked at again.
  if (!summary_locked(file)) set_aside_unless_project(file);
  Json record{{"id", id}, {"name", name}, {"data", data}, {"updated", core::iso_utc_now()}};
  core::write_file_atomic(file, core::dump_line(record), dir_ / (stem + ".json.tmp"));
  remember_locked(file, record);
}

std::vector<ListedProject> ProjectStore::listed_locked() {
  std::vector<ListedProject> out;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing: the loop ends, and
  // what was gathered so far is sorted and returned.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_json_file(*it)) continue;
    ListedProject p;
    auto summary = summary_locked(it->path(), &p.modified);
    if (!summary) continue;
    p.summary = std::move(*summary);
    out.push_back(std::move(p));
  }
  sort_newest_first(out);
  return out;
}

// Stops at the first file with a usable summary. Files that end in .json but hold no project don't
// count, so a folder of only such files still gets a new project from ensure_one_locked.
bool ProjectStore::has_project_locked() {
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec))
    if (is_json_file(*it) && summary_locked(it->path())) return true;
  return false;
}

namespace {

std::optional<std::string> first_listed(const std::vector<ListedProject>& listed) {
  for (const auto& p : listed) {
    const std::string& id = p.summary["id"].get_ref<const std::string&>();
    if (!id.empty()) return id;
  }
  return std::nullopt;
}

}  // namespace

// The marker is believed only while its id leads to a readable project. After that project is
// removed, or when the marker is missing, the newest listed project is taken instead.
std::optional<std::string> ProjectStore::current_locked() {
  fs::path marker = dir_ / MARKER_NAME;
  std::error_code ec;
  if (fs::exists(marker, ec)) {
    try {
      std::string id = core::trim(core::read_file(marker));
      fs::path file = file_of(id);
      if (!file.empty() && summary_locked(file)) return id;
    } catch (const Error&) {
      // An unreadable marker is no marker.
    }
  }
  return first_listed(listed_locked());
}

void ProjectStore::set_current_locked(const std::string& id) {
  try {
    core::write_file_atomic(dir_ / MARKER_NAME, id, dir_ / (std::string(MARKER_NAME) + ".tmp"));
  } catch (const std::exception& e) {
    // Which project opens next is a convenience; the projects themselves are safe.
    core::log_line(std::string("could not remember the current project: ") + e.what());
  }
}

// Tests for the file rather than a listed project, so a name held by unreadable content is avoided
// as well. The caller must hold the mutex until it has written the file, or another request could
// pick the same id.
std::string ProjectStore::unused_id_locked() const {
  for (;;) {
    std::string id = new_project_id();
    std::error_code ec;
    if (!fs::exists(file_of(id), ec)) return id;
  }
}

void ProjectStore::migrate_locked() {
  std::error_code ec;
  // Any readable project in the folder stops the import, so the old file never competes with
  // existing work.
  if (has_project_locked() || !fs::exists(legacy_file_, ec)) return;
  bool corrupt = false;
  auto old = core::read_json_file(legacy_file_, &corrupt);
  if (corrupt)
    core::log_line("old project file " + legacy_file_.string() +
                   " could not be read; it is left in place");
  // Covers a missing value, a failed parse and an empty state; ensure_one_locked then creates an
  // untitled project instead.
  if (!old || json_empty(*old)) return;
  std::string id = unused_id_locked();
  // The whole content of the old file becomes the "data" of the new record.
  write_locked(id, MIGRATED_NAME, *old);
  set_current_locked(id);
  core::log_line("moved the old project into the project list as \"" + std::string(MIGRATED_NAME) +
                 "\"");
}

// Migration runs first, because an untitled project created earlier would make has_project_locked
// true and block the import.
void ProjectStore::ensure_one_locked() {
  migrate_locked();
  if (has_project_locked()) return;
  std::string id = unused_id_locked();
  write_locked(id, UNTITLED, Json::object());
  set_current_locked(id);
}

ProjectStore::Listing ProjectStore::list() {
  std::lock_guard lock(mutex_);
  ensure_one_locked();
  Listing out;
  auto listed = listed_locked();
  // These summaries are copies made by listed_locked, so moving them out leaves the cache intact.
  for (auto& p : listed) out.projects.push_back(std::move(p.summary));
  out.current = current_locked();
  return out;
}

std::optional<Json> ProjectStore::get(const std::string& id) {
  std::lock_guard lock(mutex_);
  ensure_one_locked();
  // With no current project the id stays empty, file_of names no file, and the result is absent.
  std::string want = id.empty() ? current_locked().value_or("") : id;
  auto record = read_locked(want);
  if (!record) return std::nullopt;
  std::string identity = identity_of(*record, file_of(want));
  // The marker gets the project's own id, not the requested spelling: asking for "a1-b2" when the
  // file stores "a1b2" records and returns "a1b2".
  set_current_locked(identity);
  const Json& name = field(*record, "name");
  const Json& data = field(*record, "data");
  return Json{{"id", identity},
              {"name", json_empty(name) ? std::string(UNTITLED) : json_text(name)},
              {"data", data.is_null() ? Json::object() : data}};
}

std::string ProjectStore::save(const std::string& id, const std::string& name, const Json& data) {
  std::lock_guard lock(mutex_);
  std::string pid = id.empty() ? unused_id_locked() : id;
  // Any empty value, including null, false or an empty list, is stored as an empty object. An
  // existing project with the same file stem is replaced.
  write_locked(pid, clean_project_name(name), json_empty(data) ? Json::object() : data);
  set_current_locked(pid);
  return pid;
}

ProjectStore::Created ProjectStore::create(const std::string& name) {
  std::lock_guard lock(mutex_);
  Created c{unused_id_locked(), clean_project_name(name)};
  write_locked(c.id, c.name, Json::object());
  set_current_locked(c.id);
  return c;
}

std::optional<ProjectStore::Created> ProjectStore::duplicate(const std::string& source_id,
                                                             const std::string& name) {
  std::lock_guard lock(mutex_);
  auto source = read_locked(source_id);
  if (!source) return std::nullopt;
  std::string wanted = core::trim(name);
  // A source named "Clip" gives "Clip Copy", and one without a name gives "Untitled Copy". A name
  // supplied by the caller is used without the suffix.
  Created c{
      unused_id_locked(),
      wanted.empty() ? clean_project_name(json_text(field(*source, "name"))) + " Copy" : wanted};
  const Json& data = field(*source, "data");
  write_locked(c.id, c.name, data.is_null() ? Json::object() : data);
  set_current_locked(c.id);
  return c;
}

bool ProjectStore::rename(const std::string& id, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto record = read_locked(id);
  if (!record) return false;
  std::string wanted = core::trim(name);
  std::string new_name =
      clean_project_name(wanted.empty() ? json_text(field(*record, "name")) : wanted);
  const Json& data = field(*record, "data");
  // Writing under identity_of leads back to the file that was read, so a rename changes the record
  // and never the file name. The current project is not touched.
  write_locked(identity_of(*record, file_of(id)), new_name, data.is_null() ? Json::object() : data);
  return true;
}

std::optional<std::string> ProjectStore::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  fs::path file = file_of(id);
  std::error_code ec;
  if (!file.empty() && fs::exists(file, ec)) {
    // Only a file with a readable summary is deleted; a failed deletion is logged and the call
    // carries on.
    if (summary_locked(file)) {
      fs::remove(file, ec);
      if (ec) core::log_line("could not delete " + file.string() + ": " + ec.message());
    } else {
      // Not a readable project: keep it aside rather than destroy what may still be rescued.
      set_aside_unless_project(file);
    }
  }
  // Must follow the removal, so that deleting the last project leaves a replacement to return as
  // current.
  ensure_one_locked();
  return current_locked();
}

bool ProjectStore::open(const std::string& id) {
  std::lock_guard lock(mutex_);
  fs::path file = file_of(id);
  auto summary = file.empty() ? std::nullopt : summary_locked(file);
  if (!summary) return false;
  // Uses the id from the summary, which is already the one identity_of chose, so the marker leads
  // back to this file.
  set_current_locked((*summary)["id"].get<std::string>());
  return true;
}

}  // namespace rvn::server
