// The project store: every montage the page edits is one project file in the projects folder,
// one of them is current, and the old single project file of earlier installations is folded
// into the first project. The editor state is opaque here except for the few fields the
// browser's summaries read.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace rvn::server {

namespace fs = std::filesystem;

// The largest editor state accepted from the page. Generous for any timeline, small enough that
// a runaway page cannot exhaust memory.
inline constexpr size_t PROJECT_MAX_BYTES = 20u * 1024 * 1024;

// ---- Pure rules ----

// The file stem of a project id: its ASCII letters and digits only ("a1-b2" -> "a1b2"). Empty
// when nothing is left, which names no file.
std::string project_file_stem(const std::string& id);

// The usual truth test of stored values: null, false, 0, "", [] and {} are empty.
bool json_empty(const Json& value);

// A value shown as text: strings unchanged, null as "", anything else as its JSON text.
std::string json_text(const Json& value);

// A display name: trimmed, "Untitled" when nothing is left.
std::string clean_project_name(const std::string& name);

// The browser's summary of one stored project record {id, name, data, updated}. Tolerates any
// shape of editor state: what it cannot read counts as absent.
Json project_summary(const Json& record);

// Where a project's thumbnail preview starts, in seconds, for one tray item: max(0, start), or
// max(start, kill - 0.6) when the item has a kill; three decimals.
double preview_time(const Json& tray_item);

// A project file's summary with what sorting needs beside it.
struct ListedProject {
  Json summary;
  fs::file_time_type modified{};
};

// Newest first by the "updated" text; projects written within the same second fall back to the
// file's modification time (newest first), then to the id, so the order never depends on the
// folder's listing order.
void sort_newest_first(std::vector<ListedProject>& projects);

// A fresh id: 8 lower-case hex characters from the secure random source.
std::string new_project_id();

// ---- The store ----

// One store per service. Every operation holds the store's lock, so two requests never write the
// same "<id>.json.tmp" at once and a first start never creates two projects; each write still
// goes through the temporary file and an atomic rename, so a reader never sees half a file.
class ProjectStore {
 public:
  ProjectStore(fs::path projects_dir, fs::path legacy_project_file);

  struct Listing {
    Json projects = Json::array();  // summaries, newest first
    std::optional<std::string> current;
  };

  struct Created {
    std::string id, name;
  };

  // Ensures one project, then lists them with the current id.
  Listing list();
  // Ensures one project; an empty id means the current one. A project found becomes current and
  // is answered as {id, name, data}; otherwise absent (the current project is left alone).
  std::optional<Json> get(const std::string& id);
  // Writes {id, name, data} (an empty id gets a new one) and makes it current; returns the id.
  // Throws HttpError 400 for an id that names no file.
  std::string save(const std::string& id, const std::string& name, const Json& data);
  // A new empty project, current.
  Created create(const std::string& name);
  // A copy of `source_id` under a new id, current; absent when the source does not exist.
  std::optional<Created> duplicate(const std::string& source_id, const std::string& name);
  // Renames an existing project (an empty name keeps the old one); false when there is none.
  bool rename(const std::string& id, const std::string& name);
  // Removes the project, ensures one project, returns the current id.
  std::optional<std::string> remove(const std::string& id);
  // Makes an existing project current; false when there is none.
  bool open(const std::string& id);

  // The path of a project's file; empty when the id names no file.
  fs::path file_of(const std::string& id) const;

 private:
  // The summary of one file (absent when it holds no project), parsed again only when the
  // file's time or size changed: listing must not re-read every large project on each request.
  std::optional<Json> summary_locked(const fs::path& file, fs::file_time_type* modified = nullptr);
  void remember_locked(const fs::path& file, const Json& record);
  bool has_project_locked();
  std::optional<Json> read_locked(const std::string& id) const;
  void write_locked(const std::string& id, const std::string& name, const Json& data);
  std::vector<ListedProject> listed_locked();
  std::optional<std::string> current_locked();
  void set_current_locked(const std::string& id);
  std::string unused_id_locked() const;
  void migrate_locked();
  void ensure_one_locked();

  fs::path dir_;
  fs::path legacy_file_;
  std::mutex mutex_;

  struct CachedSummary {
    fs::file_time_type modified{};
    std::uintmax_t size = 0;
    std::optional<Json> summary;
  };
  std::map<std::string, CachedSummary> summaries_;
};

}  // namespace rvn::server
