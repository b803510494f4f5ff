// Songs: a free-text query (or one exact video id) becomes one local MP3 in the music folder. The
// search and the download are yt-dlp's; this module picks the one result that really is the
// requested track, fixes yt-dlp's arguments, and records in a catalogue which upload each cached
// file came from, so a later render cannot silently switch to another version. There is no
// fallback track: a song that cannot be resolved fails with a clear message.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace rvn::media {

namespace fs = std::filesystem;

// One search result. `duration` is absent when the site reported none; `score` is set only by the
// exact-track search.
struct MusicHit {
  std::string id;
  std::string title;
  std::string uploader;
  std::optional<double> duration;
  std::string url;
  std::optional<int> score;
};

// One value of _catalog.json (every key is always written).
struct MusicCatalogEntry {
  std::string query;
  std::string id;
  std::string title;
  std::string uploader;
  std::string url;
  std::optional<double> duration;  // null when the caller named the id itself
  std::string file;
};

// What the song preview shows: the same file the render plays.
struct SongInfo {
  std::string query;
  std::string file;  // file name
  fs::path path;
  double duration = 0;  // three decimals
  std::string id;
  std::string title;
  std::string uploader;
  std::string url;
};

Json to_json(const MusicHit& hit);
Json to_json(const MusicCatalogEntry& entry);
Json to_json(const SongInfo& info);
// Reads one catalogue value; missing keys read as "" (and duration as null).
MusicCatalogEntry catalog_entry_from_json(const Json& j);

// Where a fetch writes and how it reports progress.
struct MusicOptions {
  fs::path music_dir;                           // empty: MUSIC_DIR of the path table
  std::function<void(const std::string&)> log;  // empty: the application log
};

// A cached file counts only when it exists and is larger than this many bytes.
inline constexpr std::uintmax_t MUSIC_VALID_BYTES = 100000;
inline constexpr double MUSIC_SEARCH_TIMEOUT = 90;
inline constexpr double MUSIC_FETCH_TIMEOUT = 240;

// The trimmed query with every character that is not a letter or digit (of any script) replaced
// by "_", cut to its first 60 characters.
std::string music_slug(const std::string& query);

// The yt-dlp executable: RVN_YTDLP when set; in a packaged build "tools/yt-dlp(.exe)" beside the
// executable; else yt-dlp on the search path. When none exists the bare name is returned, so the
// run fails with the runner's "command not found" message.
std::string yt_dlp_command();

// The video site's watch page for an id: "https://{RVN_MUSIC_SITE}/watch?v={id}".
std::string music_watch_url(const std::string& id);

// Pure builders of the yt-dlp argument lists (the executable first).
std::vector<std::string> music_search_command(const std::string& ytdlp, const std::string& query,
                                              int count);
std::vector<std::string> music_fetch_command(const std::string& ytdlp, const fs::path& music_dir,
                                             const std::string& slug, const std::string& address);

// Lower-cased query split into runs of a-z and 0-9, without the filler words ("the", "song",
// "audio", "music", "video", "official").
std::vector<std::string> music_query_tokens(const std::string& query);
// Score of one search entry (a JSON object with title, uploader, channel) against the tokens.
int music_score(const std::vector<std::string>& tokens, const Json& entry);
// The exact-track pick from parsed search output: scoring, the artist gate, the earliest of equal
// scores. Throws rvn::Error with the search's failure texts.
MusicHit pick_music_hit(const std::string& query, const Json& search_output);

// Canned-free pieces of the runs: parse yt-dlp's search output or fail with "{prefix} returned
// invalid data: {e}".
Json parse_search_output(const std::string& text, const std::string& prefix);

namespace detail {

// Runs the exact-track search (20 results) and returns the winner with its score.
MusicHit music_search(const std::string& query);

// Writes the whole catalogue through "_catalog.json.tmp"; a catalogue that could not be parsed
// is kept aside first. Failures are ignored: the catalogue is a record, never a precondition.
void write_music_catalog(const fs::path& music_dir, const Json& catalog);

// The catalogue as an object; missing, unreadable or non-object reads as empty. `corrupt` says
// whether a file existed that could not be parsed.
Json read_music_catalog(const fs::path& music_dir, bool* corrupt = nullptr);

// The audio a render, a beat grid or a sound preview uses for a song text: the imported file
// `imported_song` names, otherwise fetch_music.
fs::path music_source(const std::string& query, const std::optional<std::string>& video_id = {},
                      const MusicOptions& options = {}, const fs::path& media_dir = {});

// The imported audio file a text names: "/media/<name>" (the page's address of an imported
// file) or a path ("~" expanded), resolved with links and "..", strictly below `media_dir`, a
// regular file with one of the audio extensions. Absent otherwise (never fails).
std::optional<fs::path> imported_audio(const std::string& query, const fs::path& media_dir);

}  // namespace detail

// Whether a song text names a file rather than a track to search for: the media address
// "/media/...", an absolute path, a home path or a Windows drive path.
bool names_a_file(const std::string& query);

// The song every route plays for a text that names an imported file (`media_dir` empty: MEDIA_DIR).
// Absent when the text is a search query. A text that names a file which is not imported audio
// inside the media folder fails with a readable message: it is never sent to the video site.
std::optional<fs::path> imported_song(const std::string& query, const fs::path& media_dir = {});

// The editor's library search: up to `limit` hits (clamped to 1..20), never downloads.
std::vector<MusicHit> music_search(const std::string& query, int limit = 12);
// `limit` as the request gives it: a number (fractions cut off) or text; anything unreadable is 12.
int music_search_limit(const Json& limit);

// The cached MP3 of a query, downloaded when missing, too small or pinned to another video id.
fs::path fetch_music(const std::string& query, const std::optional<std::string>& video_id = {},
                     const MusicOptions& options = {});

// The song record the preview shows; fetches first when the cached file is not valid or the
// catalogue names another video id.
SongInfo music_info(const std::string& query, const std::optional<std::string>& video_id = {},
                    const MusicOptions& options = {});

}  // namespace rvn::media
