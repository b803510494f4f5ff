/*
 * Holds the clip ledger in memory and writes it back to library.json in the clip folder. Clips are
 * keyed by a fingerprint of their content, so a folder scan or a pasted path leads a renamed or
 * moved file back to the entry it already has. An entry carries its saved segments and, apart from
 * them, a history per moment with the review and the render uses; the director functions turn
 * entries into candidates with a status. A render is first recorded as pending and later resolved
 * by its job id. Changes to the ledger happen under one recursive mutex, so methods holding it can
 * call save(), which locks again; the fingerprint cache has its own mutex.
 */
#include "library/library.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/log.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "director/candidates.h"

namespace rvn::library {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// A static, because field() returns a reference that must outlive the call.
const Json& null_json() {
  static const Json null_value;
  return null_value;
}

// Gives loops over a value of the wrong type something to iterate without copying the real array.
const Json& empty_array() {
  static const Json empty = Json::array();
  return empty;
}

// Reads without inserting or throwing: a missing key, a stored null and a parent that is no object
// look the same to the caller. The reference points into `object` and lasts only until that is
// changed.
const Json& field(const Json& object, const char* key) {
  if (!object.is_object()) return null_json();
  auto it = object.find(key);
  return it == object.end() ? null_json() : *it;
}

// A number, null or object reads as empty text, which callers handle like a missing field.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// One log line per such name and process, not one per listing.
void log_skipped_name(const fs::path& file) {
  // Has its own mutex because scan() gets here before it takes the ledger lock.
  static std::mutex mutex;
  static std::unordered_set<std::string> logged;
  std::lock_guard lock(mutex);
  // insert() reports false for a name already in the set, so repeated listings stay quiet.
  if (!logged.insert(file.string()).second) return;
  core::log_line("clip folder: skipped " +
                 core::replace_invalid_utf8(file.filename().string(), "?") +
                 ": its name is not valid UTF-8; rename the file to add it");
}

// Fields a saved segment carries beyond what the ledger reads are kept as sent while they nest
// at most this deep and print in at most this many bytes; larger ones are left out with a log
// line. The ledger is printed indented, so a deep value repeats its indentation on every line and
// would make the file grow far beyond the request that sent it.
constexpr int SEGMENT_VALUE_MAX_DEPTH = 4;
constexpr size_t SEGMENT_VALUE_MAX_BYTES = 16 * 1024;

// Levels of arrays and objects in a value: 0 for a scalar. Values from requests are parsed with
// a bounded depth, so the recursion is bounded too.
int nesting(const Json& v) {
  // For {"a": [1, 2]} the numbers give 0, the array 1 and the object 2. An empty array or object
  // still counts as 1.
  if (!v.is_structured()) return 0;
  int deepest = 0;
  for (const auto& child : v) deepest = std::max(deepest, nesting(child));
  return deepest + 1;
}

// Depth is tested first, so a value nested too deep is never printed just to measure it. Both
// limits are inclusive.
bool fits_in_ledger(const Json& v) {
  return nesting(v) <= SEGMENT_VALUE_MAX_DEPTH &&
         core::dump_line(v).size() <= SEGMENT_VALUE_MAX_BYTES;
}

// The segment as the ledger keeps it: every field that fits, and a segment that is no object
// only when it fits itself.
std::optional<Json> bounded_segment(const Json& given, const std::string& clip_id) {
  if (!given.is_object()) {
    if (fits_in_ledger(given)) return given;
    core::log_line("ledger: left out an oversized segment of clip " + clip_id);
    return std::nullopt;
  }
  // The limits apply to each field by itself, so one oversized field is dropped without losing the
  // kill time and the rest of the segment.
  Json seg = Json::object();
  for (const auto& [key, value] : given.items()) {
    if (fits_in_ledger(value)) {
      seg[key] = value;
    } else {
      core::log_line("ledger: left out the oversized \"" + key + "\" of a segment of clip " +
                     clip_id);
    }
  }
  return seg;
}

// Default confidence of a saved segment by its (lower-cased) kind.
double default_confidence(const std::string& kind) {
  // The match is exact, which is why the caller lower-cases the kind first. A kind without a row
  // gets the 0.78 below.
  static const struct {
    const char* kind;
    double confidence;
  } DEFAULTS[] = {{"multi", 0.94}, {"elim", 0.91}, {"knock", 0.86}, {"finish", 0.55}};
  for (const auto& row : DEFAULTS) {
    if (kind == row.kind) return row.confidence;
  }
  return 0.78;
}

// Works on the text alone, so the file need not exist and links are not resolved. Different
// spellings such as "a/../b" and "b" end up as one stored path.
std::string path_text(const fs::path& p) { return fs::absolute(p).lexically_normal().string(); }

// "~" and "~user" at the front, as a shell would expand them.
fs::path expand_home(const std::string& text) {
  if (text.empty() || text[0] != '~') return text;
  size_t slash = text.find('/');
  // For "~user/clips" the slash is at 5, so four characters after the tilde give "user" and the
  // rest is "clips". For "~/clips" the user is empty, which means the current one.
  std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? "" : text.substr(slash + 1);
  std::string home;
  if (user.empty()) {
    // HOME wins over the password database, which is asked only when the variable is unset or
    // empty.
    if (auto h = core::env("HOME")) home = *h;
    if (home.empty()) {
      if (const passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
    }
  } else if (const passwd* pw = ::getpwnam(user.c_str())) {
    home = pw->pw_dir;
  }
  // With an unknown user or no home directory the text stays as typed, and the tilde is then an
  // ordinary character of a relative path.
  if (home.empty()) return text;
  // Joining an empty rest would leave a trailing slash on the home directory.
  return rest.empty() ? fs::path(home) : fs::path(home) / rest;
}

// A rename when both lie on one file system; otherwise a copy under a temporary name in the
// destination, renamed into place once complete, and only then the original removed. On any
// failure the original stays where it was.
void move_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  // Copying helps only when the two paths are on different file systems. Other failures, such as
  // missing permission, are reported at once with the source untouched.
  if (ec != std::errc::cross_device_link) {
    throw Error("could not move " + from.string() + " to " + to.string() + ": " + ec.message());
  }
  // The part file lies in the destination folder so that the closing rename stays on one file
  // system. The process id keeps two processes from writing to the same part file.
  fs::path part =
      to.parent_path() / ("." + to.filename().string() + ".part-" + std::to_string(::getpid()));
  fs::copy_file(from, part, fs::copy_options::overwrite_existing, ec);
  if (!ec) {
    std::error_code size_ec;
    // A copy whose size differs from the source, or whose size cannot be read, counts as failed
    // even though copy_file reported success.
    if (fs::file_size(part, size_ec) != fs::file_size(from, size_ec) || size_ec) {
      ec = size_ec ? size_ec : std::make_error_code(std::errc::io_error);
    }
  }
  if (!ec) fs::rename(part, to, ec);
  // Reached with an error from the copy, the size check or the rename; in each case the part file
  // goes and the source has not been touched yet.
  if (ec) {
    std::error_code ignored;
    fs::remove(part, ignored);
    throw Error("could not copy " + from.string() + " to " + to.string() + ": " + ec.message());
  }
  // If the original cannot be removed, the finished copy is taken away again, so the clip does not
  // end up in two places while the caller is told that the move failed.
  fs::remove(from, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(to, ignored);
    throw Error("could not remove " + from.string() + " after copying it: " + ec.message());
  }
}

// Moves an unusable ledger (valid JSON of the wrong shape) aside the way the core rule does for
// text that does not parse.
std::optional<fs::path> move_aside(const fs::path& path) {
  std::string stamp = core::utc_stamp_compact();
  fs::path aside = path;
  aside += ".corrupt-" + stamp;
  // A rename would replace an existing file, so a free name is searched first: the plain stamp,
  // then the stamp with "-2", "-3" and so on.
  for (int i = 2; fs::exists(aside); ++i) {
    aside = path;
    aside += ".corrupt-" + stamp + "-" + std::to_string(i);
  }
  std::error_code ec;
  fs::rename(path, aside, ec);
  // An empty result tells save() that the old file is still in place, and save() then refuses to
  // write over it.
  if (ec) return std::nullopt;
  core::log_line("kept unreadable " + path.filename().string() + " aside as " + aside.string());
  return aside;
}

// An object without "clips" is accepted because the constructor adds the key. A "clips" that is a
// list or text is not, since all lookups here go by clip id.
bool usable_ledger(const Json& j) {
  return j.is_object() && (!j.contains("clips") || j["clips"].is_object());
}

}  // namespace

// Loads the ledger but does not write it. A ledger that cannot be used is only flagged here, so
// opening the library leaves the old file where it is until something has to be saved.
Library::Library(fs::path folder, Options options)
    : folder_(std::move(folder)), options_(std::move(options)) {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) throw Error("cannot create the clip folder " + folder_.string() + ": " + ec.message());
  path_ = folder_ / "library.json";
  bool corrupt = false;
  std::optional<Json> loaded = core::read_json_file(path_, &corrupt);
  if (loaded && usable_ledger(*loaded)) {
    data_ = std::move(*loaded);
    if (!data_.contains("clips")) data_["clips"] = Json::object();
  } else {
    // At this point a loaded value means JSON that parsed but has the wrong shape. With neither
    // that nor `corrupt` set, there is nothing to preserve and the library simply starts empty.
    data_ = Json{{"clips", Json::object()}};
    // Kept aside (with one log line) by the first save.
    unreadable_on_disk_ = corrupt || loaded.has_value();
  }
}

// Writes the whole ledger, not a difference, so the caller must have finished its change in data_
// before calling.
void Library::save() {
  Lock lock(mutex_);
  if (unreadable_on_disk_) {
    // Never write over the user's history without keeping a copy of it.
    std::optional<fs::path> aside = core::keep_corrupt_aside(path_);
    // Nothing was moved but a file is still there, so it is read again. JSON that parses but has
    // the wrong shape is handled here by move_aside().
    if (!aside && fs::exists(path_)) {
      std::optional<Json> now = core::read_json_file(path_);
      if (!now || !usable_ledger(*now)) aside = move_aside(path_);
      if (!aside && (!now || !usable_ledger(*now))) {
        throw Error("cannot keep the unreadable clip ledger " + path_.string() +
                    " aside; not overwriting it");
      }
    }
    // Cleared only once the old file has been dealt with. The throw above leaves the flag set, so
    // the next save tries again instead of overwriting.
    unreadable_on_disk_ = false;
  }
  // Process and thread id make the temporary name differ between writers, so two of them do not
  // fill the same file.
  std::ostringstream thread_id;
  thread_id << std::this_thread::get_id();
  fs::path tmp =
      folder_ / ("library." + std::to_string(::getpid()) + "." + thread_id.str() + ".tmp");
  core::write_file_atomic(path_, core::dump_pretty(data_), tmp);
}

// Returns the remembered id while size and modification time of the path are unchanged, and
// otherwise reads the file. It must not need the ledger lock, because scan() and add_path() call
// it before taking that one.
std::string Library::cached_fingerprint(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    throw Error("cannot read clip " + file.string() + ": " + std::strerror(errno));
  }
  const std::int64_t size = st.st_size;
  // Seconds and nanoseconds become one integer: 2 s and 5 ns give 2000000005. Two writes within
  // the same second can therefore still be told apart.
  const std::int64_t mtime =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const std::string key = file.string();
  {
    // Held for the lookup only. The file is read with no lock held, so two threads may both read
    // the same file, and the later one just stores its result over the first.
    std::lock_guard<std::mutex> lock(fingerprints_mutex_);
    auto it = fingerprints_.find(key);
    if (it != fingerprints_.end() && it->second.size == size && it->second.mtime_ns == mtime) {
      return it->second.id;
    }
  }
  // Stamped with the state seen before reading: a file that changes while being read gets a new
  // modification time and is read again next time.
  std::string id = fingerprint(file);
  std::lock_guard<std::mutex> lock(fingerprints_mutex_);
  fingerprints_[key] = FileStamp{size, mtime, id};
  return id;
}

// The pointer leads into the ledger itself. Use it under the lock and drop it before a clip is
// added or removed, since that can move the entries. An entry that is no object counts as absent.
Json* Library::entry_ptr(const std::string& clip_id) {
  Json& clips = data_["clips"];
  auto it = clips.find(clip_id);
  if (it == clips.end() || !it->is_object()) return nullptr;
  return &*it;
}

// Both the keys and the pointers refer to memory of the ledger, so the index has to be discarded
// before clips are added or removed.
std::unordered_map<std::string_view, Json*> Library::entry_index() {
  std::unordered_map<std::string_view, Json*> index;
  Json& clips = data_["clips"];
  index.reserve(clips.size());
  for (auto& [id, entry] : clips.items()) {
    if (entry.is_object()) index.emplace(id, &entry);
  }
  return index;
}

void Library::refresh_entry(Json& entry, const fs::path& file, bool* changed) {
  // Moved, renamed or a second copy: the last registration wins; the external flag stays.
  const std::string path = path_text(file);
  // Compares before writing, so a refresh that finds the same values leaves `changed` alone and
  // scan() can skip rewriting the file.
  auto set = [&](const char* key, Json value) {
    auto it = entry.find(key);
    if (it != entry.end() && *it == value) return;
    entry[key] = std::move(value);
    if (changed) *changed = true;
  };
  set("name", fs::path(path).filename().string());
  set("path", path);
  // Fills in keys an entry lacks, so later code finds them. A key that exists keeps its value.
  for (auto [key, empty] : {std::pair{"segments", Json::array()},
                            {"used_in", Json::array()},
                            {"segment_history", Json::object()},
                            {"meta", Json::object()}}) {
    if (!entry.contains(key)) set(key, empty);
  }
}

std::string Library::register_file(const fs::path& file, const std::string& clip_id, bool external,
                                   std::optional<double> duration, bool* changed) {
  // For a known clip just the path, the name and missing keys are touched; `external` and
  // `duration` are ignored, and so the date it was added and its duration survive.
  if (Json* entry = entry_ptr(clip_id)) {
    refresh_entry(*entry, file, changed);
    return clip_id;
  }
  Json& clips = data_["clips"];
  const std::string path = path_text(file);
  const std::string name = fs::path(path).filename().string();
  if (changed) *changed = true;
  Json entry = Json::object();
  entry["id"] = clip_id;
  entry["name"] = name;
  entry["path"] = path;
  entry["added"] = core::iso_utc_now();
  // scan() passes a duration it measured without the lock. Without one the file is probed here,
  // while the caller holds the lock.
  entry["duration"] = duration ? *duration : video_duration(file);
  entry["segments"] = Json::array();
  entry["used_in"] = Json::array();
  entry["segment_history"] = Json::object();
  entry["external"] = external;
  entry["meta"] = Json::object();
  // May move the other entries, so pointers from entry_ptr() or entry_index() taken earlier are no
  // longer valid.
  clips[clip_id] = std::move(entry);
  return clip_id;
}

std::string Library::clean_pasted_path(const std::string& text) {
  std::string cleaned = core::trim(text);
  // Removes all quotes at both ends, as file managers add them when copying a path. Text made of
  // nothing but quotes becomes empty. Spaces inside the quotes stay, because trimming came first.
  size_t first = cleaned.find_first_not_of('"');
  size_t last = cleaned.find_last_not_of('"');
  cleaned = first == std::string::npos ? "" : cleaned.substr(first, last - first + 1);
  // A NUL ends the name at the system call: "/x/secret.txt\0.mp4" would pass the video check
  // and then open the secret.
  if (cleaned.find('\0') != std::string::npos) return "";
  return cleaned;
}

// Empty text, a path that is no regular file and a foreign extension give an empty result; a file
// that cannot be read throws. The clip is marked external when it is new, which lets scan() list
// it from outside the folder.
std::optional<Json> Library::add_path(const std::string& text) {
  std::string cleaned = clean_pasted_path(text);
  if (cleaned.empty()) return std::nullopt;
  fs::path file(cleaned);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec) || !has_video_extension(file)) return std::nullopt;
  // Reads the file before locking, so a slow disk does not hold up other users of the ledger.
  std::string id = cached_fingerprint(file);
  Lock lock(mutex_);
  register_file(file, id, true);
  save();
  return *entry_ptr(id);
}

// Lists, fingerprints and measures the files first and changes the ledger last, under one lock. It
// returns copies in ledger order. An entry whose file is gone stays in the ledger with its history
// but is not listed.
std::vector<Json> Library::scan() {
  std::vector<fs::path> files;
  {
    std::error_code ec;
    // Errors of the iteration end the loop and are reported after it, whereas a single file whose
    // type cannot be read is just skipped.
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind_ec;
      if (!it->is_regular_file(kind_ec) || !has_video_extension(it->path())) continue;
      // The ledger is JSON text: a name that is not UTF-8 cannot be written into it faithfully.
      if (!core::valid_utf8(path_text(it->path()))) {
        log_skipped_name(it->path());
        continue;
      }
      files.push_back(it->path());
    }
    if (ec) throw Error("cannot list the clip folder " + folder_.string() + ": " + ec.message());
  }
  // A directory is listed in no particular order. Sorting makes the order in which new clips join
  // the ledger repeatable, and decides which of two identical files registers last.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  if (options_.after_listing) options_.after_listing(files);

  // Reading a few MiB of many clips (and their durations) needs no lock; only the ledger does.
  // Every file is fingerprinted before anything changes, so a file that vanished fails the whole
  // scan with the ledger untouched.
  std::vector<std::string> ids;
  ids.reserve(files.size());
  for (const auto& file : files) ids.push_back(cached_fingerprint(file));

  // Finding an entry in the ordered ledger is a walk through every clip; a listing looks up
  // every file, so it goes through a hash index instead.
  std::unordered_map<std::string, std::optional<double>> durations;
  {
    // This first lock only finds out which clips are new. It is released before their durations
    // are measured.
    Lock lock(mutex_);
    auto index = entry_index();
    for (size_t i = 0; i < files.size(); ++i) {
      if (!index.count(ids[i])) durations.emplace(ids[i], std::nullopt);
    }
  }
  for (size_t i = 0; i < files.size(); ++i) {
    auto it = durations.find(ids[i]);
    // Two files with the same content share one id and are probed once. A failed probe yields 0.0,
    // which counts as measured and is not repeated.
    if (it != durations.end() && !it->second) it->second = video_duration(files[i]);
  }

  // The ledger may have changed since the first lock, so a new index is built below instead of
  // reusing the earlier one.
  Lock lock(mutex_);
  std::unordered_set<std::string> present;
  bool changed = false;
  // Known clips first, while nothing is added (an added entry may move every other one), then
  // the new ones in listing order, which is the order they join the ledger in.
  std::vector<bool> refreshed(files.size(), false);
  {
    auto index = entry_index();
    for (size_t i = 0; i < files.size(); ++i) {
      if (auto it = index.find(ids[i]); it != index.end()) {
        refresh_entry(*it->second, files[i], &changed);
        present.insert(ids[i]);
        refreshed[i] = true;
      }
    }
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (refreshed[i]) continue;
    // A clip that was known at the first look but removed since has no measured duration, so
    // register_file() measures it. If a.mp4 and b.mp4 are the same new clip, a.mp4 creates the
    // entry and b.mp4 refreshes it, leaving one entry with the path of b.mp4.
    auto known = durations.find(ids[i]);
    register_file(files[i], ids[i], false, known == durations.end() ? std::nullopt : known->second,
                  &changed);
    present.insert(ids[i]);
  }
  // Clips from outside the folder cannot turn up in the directory listing, so they are listed as
  // long as the stored path exists.
  for (const auto& [id, entry] : data_["clips"].items()) {
    if (present.count(id) || !entry.is_object() || field(entry, "external") != true) continue;
    std::error_code ec;
    if (fs::exists(text_of(field(entry, "path")), ec)) present.insert(id);
  }
  // An unchanged listing leaves the file as it is; a missing or unreadable file is written.
  std::error_code exists_ec;
  if (changed || unreadable_on_disk_ || !fs::exists(path_, exists_ec)) save();
  std::vector<Json> listed;
  listed.reserve(present.size());
  for (const auto& [id, entry] : data_["clips"].items()) {
    if (present.count(id)) listed.push_back(entry);
  }
  return listed;
}

std::optional<Json> Library::get(const std::string& clip_id) const {
  // A copy under the lock: another thread may be changing the entry right now.
  Lock lock(mutex_);
  // A const ledger cannot create a missing key, so this relies on the constructor having put
  // "clips" there.
  const Json& clips = data_.at("clips");
  auto it = clips.find(clip_id);
  if (it == clips.end()) return std::nullopt;
  return *it;
}

// Replaces the whole segment list, while histories are merged by segment id. The history of a
// moment missing from the new list stays, so its review and uses are found again if it returns.
// Anything but an array empties the list, and an unknown clip is ignored.
void Library::set_segments(const std::string& clip_id, const Json& segments) {
  Lock lock(mutex_);
  Json* entry = entry_ptr(clip_id);
  if (!entry) return;
  Json processed = Json::array();
  Json& histories = (*entry)["segment_history"];
  if (!histories.is_object()) histories = Json::object();
  for (const auto& given : segments.is_array() ? segments : empty_array()) {
    std::optional<Json> kept = bounded_segment(given, clip_id);
    if (!kept) continue;
    Json seg = std::move(*kept);
    // Pieces without a kill, such as context, are stored as they are: no id, no confidence, no
    // history.
    if (!seg.is_object() || field(seg, "kill").is_null()) {
      processed.push_back(std::move(seg));
      continue;
    }
    double kill = director::kill_seconds(seg["kill"]);
    std::string sid = text_of(field(seg, "segment_id"));
    // Built from clip id and kill time, as mark_render_pending() does for an item without an id,
    // so that both reach the same history.
    if (sid.empty()) sid = director::segment_id(clip_id, kill);
    seg["segment_id"] = sid;
    if (!seg.contains("source")) seg["source"] = "manual";
    // The lower-cased kind and its fallback serve the default confidence and the review. The
    // segment itself keeps the spelling it came with.
    std::string kind = core::lower(text_of(field(seg, "kind")));
    if (kind.empty()) kind = "elim";
    // A "knock" without its own number gets 0.86, and a supplied 1.7 is clamped to 1.0. The
    // segment stores three decimals, but the threshold test below uses the unrounded value.
    double confidence = default_confidence(kind);
    if (auto own = director::number_value(field(seg, "confidence"))) {
      confidence = std::clamp(*own, 0.0, 1.0);
    }
    seg["confidence"] = core::round_half_even(confidence, 3);

    // Looked up anew for each segment, because adding an id can move the histories already there.
    Json& history = histories[sid];
    if (!history.is_object()) history = Json::object();
    // Only fields with a value overwrite the history, so a later save that omits the evidence
    // keeps what was recorded before.
    for (const char* key : {"start", "kill", "end", "kind", "source", "confidence", "evidence"}) {
      if (!field(seg, key).is_null()) history[key] = seg[key];
    }
    if (!history.contains("uses")) history["uses"] = Json::array();
    if (field(history, "review").is_null()) {
      // Seeded once; a user's decision survives every later save or re-detection.
      const bool finish = kind == "finish";
      Json review = Json::object();
      // A "finish" waits for review whatever its confidence, even at 0.99. Other kinds do so only
      // below the threshold; a confidence equal to it is Available.
      review["status"] =
          std::string(finish || confidence < director::AUTO_USE_THRESHOLD ? director::NEEDS_REVIEW
                                                                          : director::AVAILABLE);
      review["reason"] = finish ? "Possible finish confirmation; verify the shot before using it."
                                : "Saved visual kill evidence.";
      review["source"] = seg["source"];
      review["confidence"] = confidence;
      review["kind"] = kind;
      review["evidence"] = field(seg, "evidence").is_null() ? Json::object() : seg["evidence"];
      history["review"] = std::move(review);
    }
    processed.push_back(std::move(seg));
  }
  (*entry)["segments"] = std::move(processed);
  save();
}

// The record replaces the old one as a whole and is not merged; null or an empty record resets it
// to an empty object.
void Library::set_meta(const std::string& clip_id, const Json& record) {
  Lock lock(mutex_);
  Json* entry = entry_ptr(clip_id);
  if (!entry) return;
  (*entry)["meta"] = record.is_null() || record.empty() ? Json::object() : record;
  save();
}

void Library::mark_used(const std::vector<std::string>& clip_ids, const std::string& montage) {
  Lock lock(mutex_);
  // Unknown ids are skipped and the rest still marked. A montage is listed once per clip, however
  // often this is called.
  for (const auto& id : clip_ids) {
    Json* entry = entry_ptr(id);
    if (!entry) continue;
    Json& used_in = (*entry)["used_in"];
    if (!used_in.is_array()) used_in = Json::array();
    if (std::find(used_in.begin(), used_in.end(), montage) == used_in.end()) {
      used_in.push_back(montage);
    }
  }
  save();
}

// Goes through scan(), so asking for the inventory can also register new files and write the
// ledger.
Json Library::workflow_inventory() { return director::inventory(scan()); }

Json Library::set_review(const std::string& segment_id, const std::string& status,
                         const std::string& reason) {
  static const struct {
    std::string_view status;
    const char* reason;
  } REVIEW_REASONS[] = {
      {director::AVAILABLE, "You reviewed and confirmed this kill moment."},
      {director::NEEDS_REVIEW, "Waiting for your review."},
      {director::REJECTED, "You permanently excluded this moment."},
  };
  const char* default_reason = nullptr;
  // The status must match one of the rows letter for letter. This is settled before locking, so a
  // wrong one changes nothing.
  for (const auto& row : REVIEW_REASONS) {
    if (row.status == status) default_reason = row.reason;
  }
  if (!default_reason) throw Error("review status must be Available, Needs Review, or Rejected");

  Lock lock(mutex_);
  // The caller supplies no clip id, so the clips are searched in ledger order until one has a
  // history for the segment.
  for (auto& [id, entry] : data_["clips"].items()) {
    if (!entry.is_object()) continue;
    auto histories = entry.find("segment_history");
    if (histories == entry.end() || !histories->is_object()) continue;
    auto history = histories->find(segment_id);
    if (history == histories->end() || !history->is_object()) continue;
    // Only status, reason and time are replaced; the confidence, kind and evidence stored with the
    // review stay.
    Json& review = (*history)["review"];
    if (!review.is_object()) review = Json::object();
    review["status"] = status;
    review["reason"] = reason.empty() ? std::string(default_reason) : reason;
    review["reviewed_at"] = core::iso_utc_now();
    Json result = Json{{"segment_id", segment_id}};
    for (const auto& [key, value] : review.items()) result[key] = value;
    save();
    return result;
  }
  throw NotFoundError("unknown segment");
}

// First half of a render's bookkeeping; resolve_render() closes it under the same job id. Items of
// unknown clips or without a numeric kill are skipped, and the result counts the items recorded.
int Library::mark_render_pending(const Json& items, const std::string& montage,
                                 const std::string& style, const std::string& job_id,
                                 const std::string& output) {
  const std::string now = core::iso_utc_now();
  Lock lock(mutex_);
  int count = 0;
  for (const auto& item : items.is_array() ? items : empty_array()) {
    std::string clip_id = text_of(field(item, "id"));
    Json* entry = entry_ptr(clip_id);
    if (!entry) continue;
    std::optional<double> kill = director::as_number(field(item, "kill"));
    if (!kill) continue;
    std::string sid = text_of(field(item, "segment_id"));
    if (sid.empty()) sid = director::segment_id(clip_id, *kill);

    Json& histories = (*entry)["segment_history"];
    if (!histories.is_object()) histories = Json::object();
    // A kill that was never saved as a segment gets its history from the item. Without its own
    // limits a kill at 20 s spans 14 to 23, and one at 4 s spans 0 to 7. No review is written, so
    // set_segments() can still seed one.
    if (!histories.contains(sid) || !histories[sid].is_object()) {
      Json history = Json::object();
      history["start"] =
          director::number_value(field(item, "start")).value_or(std::max(0.0, *kill - 6.0));
      history["kill"] = *kill;
      history["end"] = director::number_value(field(item, "end")).value_or(*kill + 3.0);
      std::string kind = text_of(field(item, "kind"));
      std::string source = text_of(field(item, "source"));
      history["kind"] = kind.empty() ? "manual" : kind;
      history["source"] = source.empty() ? "manual" : source;
      history["confidence"] = director::number_value(field(item, "confidence")).value_or(1.0);
      history["uses"] = Json::array();
      histories[sid] = std::move(history);
    }
    // Fetched after the possible insertion above, which may have moved the other histories.
    Json& history = histories[sid];
    Json& uses = history["uses"];
    if (!uses.is_array()) uses = Json::array();

    Json use = Json::object();
    use["job_id"] = job_id;
    use["montage"] = montage;
    use["style"] = style;
    use["status"] = "pending";
    use["rendered_at"] = now;
    use["output"] = output;
    // Recording the same job again updates its existing use, so a moment holds one use per job and
    // is not counted twice in render_decision().
    auto same_job = std::find_if(uses.begin(), uses.end(),
                                 [&](const Json& u) { return field(u, "job_id") == job_id; });
    if (same_job != uses.end() && same_job->is_object()) {
      for (const auto& [key, value] : use.items()) (*same_job)[key] = value;
    } else {
      uses.push_back(std::move(use));
    }
    ++count;
  }
  if (count > 0) save();
  return count;
}

int Library::resolve_render(const std::string& job_id, bool accept) {
  const std::string now = core::iso_utc_now();
  Lock lock(mutex_);
  int count = 0;
  for (auto& [id, entry] : data_["clips"].items()) {
    if (!entry.is_object() || !field(entry, "segment_history").is_object()) continue;
    for (auto& [sid, history] : entry["segment_history"].items()) {
      if (!field(history, "uses").is_array()) continue;
      for (auto& use : history["uses"]) {
        // Only pending uses are changed, so a second call for the same job finds nothing, returns
        // 0 and cannot turn an earlier decision around.
        if (!use.is_object() || field(use, "job_id") != job_id || field(use, "status") != "pending")
          continue;
        use["status"] = accept ? "accepted" : "declined";
        use[accept ? "accepted_at" : "declined_at"] = now;
        std::string montage = text_of(field(use, "montage"));
        // Accepting also notes the montage on the clip, once even if several of its moments were
        // in it. A declined render leaves "used_in" as it was.
        if (accept && !montage.empty()) {
          Json& used_in = entry["used_in"];
          if (!used_in.is_array()) used_in = Json::array();
          if (std::find(used_in.begin(), used_in.end(), montage) == used_in.end()) {
            used_in.push_back(montage);
          }
        }
        ++count;
      }
    }
  }
  if (count > 0) save();
  return count;
}

std::optional<std::string> Library::render_decision(const std::string& job_id) const {
  Lock lock(mutex_);
  size_t total = 0, accepted = 0, declined = 0;
  for (const auto& [id, entry] : data_.at("clips").items()) {
    const Json& histories = field(entry, "segment_history");
    if (!histories.is_object()) continue;
    for (const auto& [sid, history] : histories.items()) {
      const Json& uses = field(history, "uses");
      if (!uses.is_array()) continue;
      for (const auto& use : uses) {
        if (field(use, "job_id") != job_id) continue;
        ++total;
        const Json& status = field(use, "status");
        if (status == "accepted") ++accepted;
        if (status == "declined") ++declined;
      }
    }
  }
  // Has to come first: with no uses at all, accepted == total would hold as 0 == 0. A mixed
  // result, such as two accepted and one declined, is reported as pending.
  if (total == 0) return std::nullopt;
  if (accepted == total) return "accepted";
  if (declined == total) return "declined";
  return "pending";
}

// All checks run before the file is touched. The lock is held throughout, even while a move to
// another file system copies the clip, so the entry cannot change in between.
Json Library::archive_single_used_source(const std::string& clip_id,
                                         const std::string& destination) {
  Lock lock(mutex_);
  Json* entry = entry_ptr(clip_id);
  if (!entry) throw NotFoundError("unknown clip");
  std::vector<Json> candidates = director::candidates_for_entry(*entry);
  // A source with several kills is refused even when one of them is used, because the others still
  // depend on the file.
  if (candidates.size() != 1 || candidates[0]["status"] != director::USED) {
    throw ConflictError("only a single-kill source with an accepted Used moment can be archived");
  }
  fs::path source = fs::absolute(text_of(field(*entry, "path"))).lexically_normal();
  std::error_code ec;
  if (!fs::exists(source, ec)) throw ConflictError("source clip is missing");

  if (destination.find('\0') != std::string::npos)
    throw ConflictError("the Used Clips folder name is not valid");
  fs::path dest = fs::absolute(expand_home(destination)).lexically_normal();
  fs::create_directories(dest, ec);
  if (ec) throw Error("cannot create " + dest.string() + ": " + ec.message());
  // Compares the directories themselves and not their text, so a link to the current folder is
  // recognised too.
  if (fs::equivalent(dest, source.parent_path(), ec)) {
    throw ConflictError("choose a different Used Clips folder");
  }
  fs::path target = dest / source.filename();
  // An existing file is not replaced: clip.mp4 becomes clip_2.mp4, then clip_3.mp4.
  for (int n = 2; fs::exists(target, ec); ++n) {
    target =
        dest / (source.stem().string() + "_" + std::to_string(n) + source.extension().string());
  }
  // Moved before the entry is changed, so a failure throws while the ledger still names the
  // source. Afterwards the entry is marked external, which keeps scan() listing it outside the
  // clip folder.
  move_file(source, target);

  (*entry)["path"] = target.string();
  (*entry)["name"] = target.filename().string();
  (*entry)["external"] = true;
  (*entry)["archived_to"] = target.string();
  (*entry)["archived_at"] = core::iso_utc_now();
  save();
  return Json{{"id", clip_id}, {"path", target.string()}, {"name", target.filename().string()}};
}

std::vector<Json> Library::unused() {
  std::vector<Json> out;
  for (auto& entry : scan()) {
    std::vector<Json> candidates = director::candidates_for_entry(entry);
    bool any_available = std::any_of(candidates.begin(), candidates.end(), [](const Json& c) {
      return c["status"] == director::AVAILABLE;
    });
    // A clip without any candidates counts as unused. One that has candidates needs at least one
    // Available, so clips whose moments are all used, rejected or awaiting review are left out.
    if (candidates.empty() || any_available) out.push_back(std::move(entry));
  }
  return out;
}

// Forgets the entry but leaves the video alone: a file still in the clip folder comes back with
// the next scan() as a new clip with empty segments and history.
std::optional<Json> Library::remove(const std::string& clip_id,
                                    const std::function<void(const Json& entry)>& before_save) {
  Lock lock(mutex_);
  Json& clips = data_["clips"];
  auto it = clips.find(clip_id);
  if (it == clips.end()) return std::nullopt;
  // Moved out first, because erase() destroys the value and invalidates the iterator.
  Json removed = std::move(*it);
  clips.erase(it);
  // Runs with the lock held, after the entry has left memory and before the file is written.
  if (before_save) before_save(removed);
  save();
  return removed;
}

std::vector<Json> Library::clear(const std::function<void(const Json& entry)>& before_save) {
  Lock lock(mutex_);
  std::vector<Json> removed;
  // Moving the entries out leaves nulls under their ids until the object is replaced below, so a
  // callback must work with the entry it is given and not look it up in the ledger.
  for (auto& [id, entry] : data_["clips"].items()) removed.push_back(std::move(entry));
  if (before_save) {
    for (const auto& entry : removed) before_save(entry);
  }
  data_["clips"] = Json::object();
  // One write covers all removals, after the last callback has returned.
  save();
  return removed;
}

}  // namespace rvn::library
