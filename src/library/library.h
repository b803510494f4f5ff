// The clip ledger: every video clip the user has given the system, wherever it lies, under an
// identity taken from its content, with its kill windows, the history of every kill moment
// (reviews and render uses) and the scout's worthiness record. Stored whole in
// "<clip folder>/library.json".
//
// A kill moment counts as used only once the user accepts a delivered montage that holds it, and
// the ledger never deletes anything of the user's own files; the only file it ever moves is the
// source named in an explicit `archive_single_used_source`.
//
// One `Library` per process, shared by every request and job thread. Every operation holds one
// re-entrant lock, so the file is always the image of one consistent state.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace rvn::library {

namespace fs = std::filesystem;

// Compared lower-cased.
inline constexpr std::array<std::string_view, 6> VIDEO_EXTS = {".avi", ".m4v", ".mkv",
                                                               ".mov", ".mp4", ".webm"};
inline constexpr size_t FINGERPRINT_BYTES = 1048576;

bool has_video_extension(const fs::path& path);

// The clip id: the first 16 lower-case hex characters of SHA-1 over the file's size in decimal
// followed by its first MiB ("abc" -> "849a2d6d722dd742"). Throws rvn::Error when the file
// cannot be read (for example when it vanished).
std::string fingerprint(const fs::path& path);

// Frame count over frame rate, three decimals; 0.0 when the file cannot be read or has no rate.
// Never fails.
double video_duration(const fs::path& path);

// An id the ledger does not hold ("unknown clip", "unknown segment"); the HTTP layer answers 404.
class NotFoundError : public Error {
 public:
  using Error::Error;
};
// A request the ledger's state does not allow (archive refusals); the HTTP layer answers 409.
class ConflictError : public Error {
 public:
  using Error::Error;
};

class Library {
 public:
  struct Options {
    // Called by `scan` after the clip folder was listed and before any file is fingerprinted
    // (outside the lock). Lets tests change the folder at exactly that moment.
    std::function<void(const std::vector<fs::path>& listed)> after_listing;
  };

  // Creates `folder` (with parents) when missing and loads "library.json" from it. A file that
  // does not parse reads as empty; it is moved aside as "library.json.corrupt-<UTC stamp>" before
  // the first save so the user's history is never overwritten.
  explicit Library(fs::path folder, Options options = {});

  const fs::path& folder() const { return folder_; }
  const fs::path& ledger_path() const { return path_; }

  // Writes the whole ledger atomically (temporary "library.<pid>.<thread id>.tmp", renamed over).
  void save();

  // Registers one video file from anywhere as an external clip and saves. The text may carry
  // blanks and double quotes around it. Absent when it is not an existing regular file with a
  // video extension.
  std::optional<Json> add_path(const std::string& text);
  // The path a pasted text names: blanks and surrounding quotes removed; empty when none is left
  // or when it holds a NUL.
  static std::string clean_pasted_path(const std::string& text);

  // Registers every video file of the clip folder, then lists (in ledger order) those and the
  // external clips whose files still exist, and saves when the registration changed anything
  // (or the ledger file is missing). Throws rvn::Error, changing and saving nothing, when a
  // listed file cannot be fingerprinted. A file whose path, size and modification time are
  // unchanged since its last fingerprint is not read again.
  std::vector<Json> scan();

  // A copy of the entry; absent for an unknown id.
  std::optional<Json> get(const std::string& clip_id) const;

  // Replaces the clip's segments, gives every kill segment its id, source and confidence, and
  // records each moment's history, seeding its review once (a later save never overwrites a
  // review). Unknown id: does nothing.
  void set_segments(const std::string& clip_id, const Json& segments);

  // Stores the scout's worthiness record unchanged (null or empty stores {}). Unknown id: nothing.
  void set_meta(const std::string& clip_id, const Json& record);

  // Legacy whole-clip marker: appends `montage` to used_in of every known clip lacking it.
  void mark_used(const std::vector<std::string>& clip_ids, const std::string& montage);

  // The candidate inventory of the scanned clips: {"clips", "candidates", "counts"}.
  Json workflow_inventory();

  // Sets one moment's review. Throws rvn::Error for a status outside the three, NotFoundError
  // "unknown segment" when no clip holds the id. Returns {"segment_id"} merged with the review.
  Json set_review(const std::string& segment_id, const std::string& status,
                  const std::string& reason = "");

  // Records the moments of a delivered render (items of the render job's clip list) as pending
  // uses; returns how many items were recorded (saves only when any).
  int mark_render_pending(const Json& items, const std::string& montage, const std::string& style,
                          const std::string& job_id, const std::string& output = "");

  // Accepts or declines every pending use of the job; returns how many changed (saves only when
  // any). Resolved uses are never touched again.
  int resolve_render(const std::string& job_id, bool accept);

  // "accepted", "declined" or "pending" (a mix) over the job's uses; absent when it has none.
  std::optional<std::string> render_decision(const std::string& job_id) const;

  // Moves the source of a clip whose single kill moment is Used into `destination` (a rename, or
  // copy and delete across file systems) and points the entry at it. Returns {"id","path","name"}.
  // Throws NotFoundError "unknown clip", ConflictError for the refusals; the ledger is unchanged
  // on any failure.
  Json archive_single_used_source(const std::string& clip_id, const std::string& destination);

  // The scanned clips with no kill candidate at all or at least one Available one.
  std::vector<Json> unused();

  // Takes one entry out of the ledger; `before_save` runs under the lock with the removed entry
  // (the clip routes delete a copy that lies in the clip folder there). Absent for an unknown id.
  std::optional<Json> remove(const std::string& clip_id,
                             const std::function<void(const Json& entry)>& before_save = {});
  // Empties the ledger; `before_save` runs under the lock for every removed entry.
  std::vector<Json> clear(const std::function<void(const Json& entry)>& before_save = {});

 private:
  // The caller holds the lock. `duration` when already measured (outside the lock). Sets
  // `*changed` when the entry is new or any of its fields changed.
  std::string register_file(const fs::path& file, const std::string& clip_id, bool external,
                            std::optional<double> duration = std::nullopt, bool* changed = nullptr);
  // The clip id of `file`, from the cache when its size and modification time are the ones it
  // was fingerprinted with. Throws like `fingerprint`.
  std::string cached_fingerprint(const fs::path& file);
  Json* entry_ptr(const std::string& clip_id);
  // Every object entry by id; valid until an entry is added or removed.
  std::unordered_map<std::string_view, Json*> entry_index();
  void refresh_entry(Json& entry, const fs::path& file, bool* changed);

  fs::path folder_;
  fs::path path_;
  Options options_;
  mutable std::recursive_mutex mutex_;
  Json data_;
  bool unreadable_on_disk_ = false;

  struct FileStamp {
    std::int64_t size;
    std::int64_t mtime_ns;
    std::string id;
  };
  std::mutex fingerprints_mutex_;
  std::unordered_map<std::string, FileStamp> fingerprints_;  // by path
};

}  // namespace rvn::library
