/*
 * Finds a song for a text query, downloads it once as an mp3 through yt-dlp and describes it for
 * callers. The query's slug is both the file name and the key in the folder's _catalog.json, which
 * links the cached file to its video id, title and duration. fetch_music checks that cache,
 * resolves the query through search and scoring unless an id is given, downloads, verifies the
 * file and only then records it. music_info builds on it and adds the duration. Imported files
 * take a separate route: a query resolving to an audio file inside the media folder is used
 * directly, and one that merely looks like a path is refused before any search.
 */
#include "media/music.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <system_error>

#include "core/error.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "core/tools.h"
#include "media/probe.h"
#include "media/runner.h"

namespace rvn::media {

namespace {

constexpr const char* DEFAULT_MUSIC_SITE = "www.youtube.com";
// Counted in characters, not bytes: 60 four-byte characters plus ".mp3" make 244 bytes, still
// under the 255-byte file name limit common on file systems.
constexpr size_t SLUG_LENGTH = 60;
// Asks for many results because pick_music_hit filters and scores them; the first result is not
// taken blindly.
constexpr int EXACT_SEARCH_COUNT = 20;

// ---- UTF-8 and Unicode letters -------------------------------------------------------------

// Decodes one UTF-8 sequence at `i`; an invalid byte decodes as itself with `valid` false.
char32_t next_code_point(const std::string& s, size_t& i, bool& valid) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // Number of continuation bytes announced by the lead byte; -1 marks a byte that cannot start a
  // sequence.
  int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
  // The length test comes before the loop, so a sequence cut off at the end of the text is never
  // read past.
  valid = extra >= 0 && i + extra < s.size();
  // Keeps only the payload bits of the lead byte. For C3 A9 that is 3, and the loop then makes 3 x
  // 64 + 41 = 233, the code point of é.
  char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; valid && k <= extra; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 0x2) valid = false;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (!valid) {
    // Skips one byte, not the announced length, so a good character right after a broken one is
    // still decoded and the caller's loop always advances.
    ++i;
    return c;
  }
  i += extra + 1;
  return cp;
}

// Letters and digits of any script, by the C library's Unicode tables (independent of the
// process locale).
bool is_letter_or_digit(char32_t cp) {
  // Created once and kept for the life of the process. Two spellings of the locale name are tried
  // because systems differ in which one they accept.
  static locale_t utf8 = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
  }();
  if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) != 0;
  // Without a UTF-8 locale only ASCII letters and digits are recognised, so music_slug turns other
  // scripts into underscores.
  if (!utf8) return false;
  return iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

// ---- JSON field readers ----------------------------------------------------------------------

std::string text_field(const Json& obj, const char* key) {
  // Values that are neither text nor null come back as their JSON form, so a numeric id 123 reads
  // as "123" and is not lost.
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Strict, unlike text_field: a duration given as text counts as absent.
std::optional<double> number_field(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

Json optional_number(const std::optional<double>& value) {
  if (!value) return nullptr;
  return *value;
}

fs::path music_folder(const MusicOptions& options) {
  return options.music_dir.empty() ? core::paths().music_dir : options.music_dir;
}

void say(const MusicOptions& options, const std::string& line) {
  if (options.log)
    options.log(line);
  else
    core::log_line(line);
}

// Requires more than MUSIC_VALID_BYTES, so an empty or stunted leftover is treated as no file. The
// error_code overloads make a missing or unreadable file a plain false instead of an exception.
bool valid_cached_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
  auto size = fs::file_size(file, ec);
  return !ec && size > MUSIC_VALID_BYTES;
}

// Works byte by byte, so é becomes %C3%A9. The unsigned loop variable matters: a negative char
// would index outside the hex table.
std::string percent_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::string present_or(const std::string& value, const std::string& fallback) {
  return value.empty() ? fallback : value;
}

// One entry of yt-dlp's output as a hit; `untitled` stands in for a missing title.
MusicHit hit_from_entry(const Json& entry, const std::string& untitled) {
  MusicHit hit;
  hit.id = text_field(entry, "id");
  hit.title = present_or(text_field(entry, "title"), untitled);
  hit.uploader = present_or(text_field(entry, "uploader"), text_field(entry, "channel"));
  hit.duration = number_field(entry, "duration");
  // Uses hit.id, so the id must be filled in first.
  hit.url = present_or(text_field(entry, "webpage_url"), music_watch_url(hit.id));
  return hit;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

// ---- records ---------------------------------------------------------------------------------

Json to_json(const MusicHit& hit) {
  Json j{{"id", hit.id},
         {"title", hit.title},
         {"uploader", hit.uploader},
         {"duration", optional_number(hit.duration)},
         {"url", hit.url}};
  // The key is left out entirely when there is no score, whereas an unknown duration is written as
  // null.
  if (hit.score) j["score"] = *hit.score;
  return j;
}

Json to_json(const MusicCatalogEntry& e) {
  return Json{{"query", e.query},       {"id", e.id},   {"title", e.title},
              {"uploader", e.uploader}, {"url", e.url}, {"duration", optional_number(e.duration)},
              {"file", e.file}};
}

Json to_json(const SongInfo& s) {
  return Json{{"query", s.query},       {"file", s.file}, {"path", s.path.string()},
              {"duration", s.duration}, {"id", s.id},     {"title", s.title},
              {"uploader", s.uploader}, {"url", s.url}};
}

// Reads leniently: missing fields become empty text or an absent duration, so an incomplete
// catalogue entry still loads.
MusicCatalogEntry catalog_entry_from_json(const Json& j) {
  MusicCatalogEntry e;
  e.query = text_field(j, "query");
  e.id = text_field(j, "id");
  e.title = text_field(j, "title");
  e.uploader = text_field(j, "uploader");
  e.url = text_field(j, "url");
  e.duration = number_field(j, "duration");
  e.file = text_field(j, "file");
  return e;
}

// ---- pure rules ------------------------------------------------------------------------------

std::string music_slug(const std::string& query) {
  // Each character outside letters and digits becomes one underscore, so "Don't Stop" gives
  // "Don_t_Stop". Slashes, dots and percent signs go the same way, which keeps the slug a single
  // path component and free of yt-dlp template fields. Changing this rule would leave already
  // cached songs under names that are no longer looked up.
  std::string q = core::trim(query);
  std::string out;
  size_t count = 0;
  for (size_t i = 0; i < q.size() && count < SLUG_LENGTH; ++count) {
    size_t start = i;
    bool valid = false;
    char32_t cp = next_code_point(q, i, valid);
    if (valid && is_letter_or_digit(cp))
      out.append(q, start, i - start);
    else
      out += '_';
  }
  return out;
}

// Order of preference: the RVN_YTDLP setting, the tools folder beside an installed package, the
// general tool lookup, and finally the bare name. A setting that the lookup cannot resolve is
// still returned as written, so the caller's choice is not silently replaced.
std::string yt_dlp_command() {
  std::string setting = core::trim(core::env("RVN_YTDLP").value_or(""));
  if (!setting.empty()) return core::find_tool("yt-dlp", "RVN_YTDLP").value_or(setting);
  core::PackageLocation location = core::locate_package();
  if (location.packaged) {
    fs::path tools = location.package_root.parent_path() / "tools";
    for (const char* name : {"yt-dlp.exe", "yt-dlp"}) {
      std::error_code ec;
      if (fs::is_regular_file(tools / name, ec)) return (tools / name).string();
    }
  }
  return core::find_tool("yt-dlp", nullptr).value_or("yt-dlp");
}

std::string music_watch_url(const std::string& id) {
  std::string host = core::trim(core::env("RVN_MUSIC_SITE").value_or(""));
  if (host.empty()) host = DEFAULT_MUSIC_SITE;
  // Adds https only when no scheme is given, so a setting can name its own scheme.
  if (host.find("://") == std::string::npos) host = "https://" + host;
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host + "/watch?v=" + percent_encode(id);
}

std::vector<std::string> music_search_command(const std::string& ytdlp, const std::string& query,
                                              int count) {
  // The query is glued to the "ytsearch20:" style prefix, so one that begins with a dash cannot be
  // taken for an option.
  return {ytdlp, "--no-update", "--flat-playlist", "--dump-single-json",
          "ytsearch" + std::to_string(count) + ":" + query};
}

std::vector<std::string> music_fetch_command(const std::string& ytdlp, const fs::path& music_dir,
                                             const std::string& slug, const std::string& address) {
  // yt-dlp fills in %(ext)s, and extraction to mp3 makes the final name {slug}.mp3, the one
  // fetch_music checks. Overwriting is forced because the target may already hold a stunted file
  // or the song of another video id.
  return {ytdlp,
          "--no-update",
          "--no-playlist",
          "--js-runtimes",
          "node",
          "--remote-components",
          "ejs:github",
          "--extractor-args",
          "youtube:player_client=web_embedded",
          "-x",
          "--audio-format",
          "mp3",
          "--audio-quality",
          "0",
          "--force-overwrites",
          "-o",
          (music_dir / (slug + ".%(ext)s")).string(),
          address};
}

// Splits on everything but ASCII letters and digits and drops filler words, so "The Night Drive
// (Official Audio)" gives "night" and "drive". The order matters, because pick_music_hit takes the
// first token as the artist.
std::vector<std::string> music_query_tokens(const std::string& query) {
  static const std::vector<std::string> ignored = {"the",   "song",  "audio",
                                                   "music", "video", "official"};
  std::vector<std::string> tokens;
  std::string current;
  auto flush = [&] {
    if (!current.empty() && std::find(ignored.begin(), ignored.end(), current) == ignored.end())
      tokens.push_back(current);
    // Runs for ignored words too; otherwise a filler word would stick to the front of the next
    // token.
    current.clear();
  };
  for (char c : core::lower(query)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      current += c;
    else
      flush();
  }
  // The last word has no separator after it, so it needs its own flush.
  flush();
  return tokens;
}

namespace {
std::string haystack_of(const Json& entry) {
  return core::lower(text_field(entry, "title") + " " + text_field(entry, "uploader") + " " +
                     text_field(entry, "channel"));
}
}  // namespace

// Tokens match as substrings of title, uploader or channel, worth 3 each. For "night drive", the
// title "Night Drive (Official Audio)" scores 3 + 3 + 2 = 8 and "Night Drive Remix" scores 6 - 4 =
// 2.
int music_score(const std::vector<std::string>& tokens, const Json& entry) {
  std::string hay = haystack_of(entry);
  std::string title = core::lower(text_field(entry, "title"));
  int score = 0;
  for (const auto& t : tokens)
    if (contains(hay, t)) score += 3;
  if (contains(title, "official audio")) score += 2;
  for (const char* variant : {"sped up", "slowed", "remix", "nightcore", "8d audio"}) {
    if (contains(title, variant)) {
      score -= 4;
      // One penalty is enough: a title that is both slowed and a remix still loses only 4.
      break;
    }
  }
  return score;
}

Json parse_search_output(const std::string& text, const std::string& prefix) {
  // Empty output becomes an empty object, so callers report that nothing was found and not a parse
  // error.
  if (core::trim(text).empty()) return Json::object();
  // Tested on the raw text, before the parser builds any nested value.
  if (!core::json_depth_within(text))
    throw Error(prefix + " returned invalid data: nested too deeply");
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    throw Error(prefix + " returned invalid data: " + e.what());
  }
}

namespace {
std::vector<Json> entries_with_id(const Json& output) {
  std::vector<Json> out;
  if (!output.is_object()) return out;
  auto it = output.find("entries");
  if (it == output.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_object() && !text_field(e, "id").empty()) out.push_back(e);
  return out;
}
}  // namespace

// Chooses in two stages: a gate on the first token, then the best score among the entries that
// pass. When the gate leaves nothing it throws, quoting up to four titles, so an unrelated song is
// not returned.
MusicHit pick_music_hit(const std::string& query, const Json& search_output) {
  std::vector<Json> candidates = entries_with_id(search_output);
  if (candidates.empty()) throw Error("music search found no results for '" + query + "'");
  std::vector<std::string> tokens = music_query_tokens(query);
  std::vector<Json> gated = candidates;
  // A single token may be a title alone, so the artist gate applies only from two tokens up.
  if (tokens.size() >= 2) {
    const std::string& artist = tokens.front();
    gated.clear();
    for (const auto& c : candidates)
      if (contains(haystack_of(c), artist)) gated.push_back(c);
    if (gated.empty()) {
      std::string sample;
      for (size_t i = 0; i < candidates.size() && i < 4; ++i)
        sample += (i ? ", " : "") + text_field(candidates[i], "title");
      throw Error("no search result matched the requested artist/track: '" + query +
                  "'. Closest results were: " + sample);
    }
  }
  // Points into gated, which must not change until the hit has been built.
  const Json* best = nullptr;
  int best_score = 0;
  for (const auto& c : gated) {
    int s = music_score(tokens, c);
    // Strictly greater keeps the earlier search result on a tie. The null test is needed because
    // scores can be negative: a remix matching no token scores -4.
    if (!best || s > best_score) {
      best = &c;
      best_score = s;
    }
  }
  MusicHit hit = hit_from_entry(*best, query);
  hit.score = best_score;
  return hit;
}

// Accepts a number or numeric text and falls back to 12: 7.9 gives 7, "15" gives 15, "15 songs"
// gives 12, 0 gives 1 and 50 gives 20.
int music_search_limit(const Json& limit) {
  double value = 12;
  if (limit.is_number()) {
    value = limit.get<double>();
  } else if (limit.is_string()) {
    try {
      size_t used = 0;
      std::string text = core::trim(limit.get<std::string>());
      value = std::stod(text, &used);
      if (used != text.size()) value = 12;
    } catch (const std::exception&) {
      value = 12;
    }
  }
  // std::stod accepts "nan" and "inf", and converting NaN to int would be undefined.
  if (!std::isfinite(value)) value = 12;
  value = std::trunc(value);
  // Clamps while still a double, so a huge value cannot overflow the conversion.
  return static_cast<int>(std::clamp(value, 1.0, 20.0));
}

// ---- runs ------------------------------------------------------------------------------------

namespace detail {

MusicHit music_search(const std::string& query) {
  auto result = ff_run(music_search_command(yt_dlp_command(), query, EXACT_SEARCH_COUNT),
                       "music search (yt-dlp)", MUSIC_SEARCH_TIMEOUT);
  return pick_music_hit(query, parse_search_output(result.stdout_text, "music search"));
}

// A missing file or one that is not a JSON object reads as an empty catalogue, so callers can look
// up a slug without checking the type.
Json read_music_catalog(const fs::path& music_dir, bool* corrupt) {
  auto j = core::read_json_file(music_dir / "_catalog.json", corrupt);
  if (!j || !j->is_object()) return Json::object();
  return *j;
}

// Failures are logged and not thrown: the song is already on disk, and losing its catalogue entry
// should not fail the fetch.
void write_music_catalog(const fs::path& music_dir, const Json& catalog) {
  try {
    fs::create_directories(music_dir);
    fs::path file = music_dir / "_catalog.json";
    // Must come before the write. An unreadable catalogue was read as empty, and the write below
    // replaces the file.
    core::keep_corrupt_aside(file);
    core::write_file_atomic(file, core::dump_pretty(catalog), music_dir / "_catalog.json.tmp");
  } catch (const std::exception& e) {
    core::log_line("music catalogue not written: " + std::string(e.what()));
  }
}

// Gives the resolved path only for an existing audio file inside the media folder, and an empty
// result for anything else. It does not throw for a mismatch, which leaves imported_song to decide
// whether that is an error.
std::optional<fs::path> imported_audio(const std::string& query, const fs::path& media_dir) {
  static const std::vector<std::string> audio_ext = {".aac", ".m4a", ".mp3",  ".ogg",
                                                     ".wav", ".wma", ".flac", ".opus"};
  static const std::string address = "/media/";
  std::string text = core::trim(query);
  // An embedded NUL would cut the path short at the system call, after the checks below.
  if (text.empty() || media_dir.empty() || text.find('\0') != std::string::npos)
    return std::nullopt;
  std::error_code ec;
  // The root is resolved the same way as the candidate, so links and ".." do not make the two
  // paths look unrelated.
  fs::path root = fs::weakly_canonical(fs::absolute(media_dir, ec), ec);
  if (ec) return std::nullopt;
  // "/media/a.mp3" maps to a.mp3 in the media folder. If the remainder is itself absolute, the
  // path operator discards the folder, so the containment test below is what decides.
  fs::path given = text.starts_with(address)
                       ? fs::absolute(media_dir, ec) / text.substr(address.size())
                       : fs::path(core::expand_home(text));
  fs::path candidate = fs::weakly_canonical(fs::absolute(given, ec), ec);
  if (ec) return std::nullopt;
  // Containment is decided on the resolved path before anything about the file is read.
  auto rel = candidate.lexically_relative(root);
  // Rejects the folder itself and paths outside it. The test compares a whole path component, so a
  // file named "..a.mp3" inside the folder is still accepted.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  // Taken from the resolved path, so for a link the extension of its target counts; ".MP3" matches
  // as well.
  std::string ext = core::lower(candidate.extension().string());
  if (std::find(audio_ext.begin(), audio_ext.end(), ext) == audio_ext.end()) return std::nullopt;
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

fs::path music_source(const std::string& query, const std::optional<std::string>& video_id,
                      const MusicOptions& options, const fs::path& media_dir) {
  // The imported file goes first. For a query that looks like a path but is not imported, this
  // call throws, so a file path is not sent to the search.
  if (auto local = imported_song(query, media_dir)) return *local;
  return fetch_music(query, video_id, options);
}

}  // namespace detail

// Looks only at how the text begins: a slash, a backslash, a tilde or a drive such as "C:/". A
// slash further in, as in "AC/DC", does not make it a path.
bool names_a_file(const std::string& query) {
  std::string text = core::trim(query);
  if (text.empty()) return false;
  if (text[0] == '/' || text[0] == '\\' || text[0] == '~') return true;
  return text.size() > 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
         (text[2] == '/' || text[2] == '\\');
}

std::optional<fs::path> imported_song(const std::string& query, const fs::path& media_dir) {
  fs::path root = media_dir.empty() ? core::paths().media_dir : media_dir;
  // Tried before the path test, so a relative path to an imported file also works.
  if (auto local = detail::imported_audio(query, root)) return local;
  if (!names_a_file(query)) return std::nullopt;
  std::string text = core::trim(query);
  // Code reading the message as a C string would stop at the NUL and lose the advice that follows,
  // so the text is cut there and marked with dots.
  if (text.find('\0') != std::string::npos) text = text.substr(0, text.find('\0')) + "...";
  throw Error("the song '" + text +
              "' is not an imported audio file in the media folder; import it again or choose "
              "another song");
}

// Lists hits for a person to choose from, so there is no artist gate or scoring and the search
// order is kept. A repeated id keeps its first hit, and an entry without a title shows its id.
std::vector<MusicHit> music_search(const std::string& query, int limit) {
  std::string q = core::trim(query);
  if (q.empty()) throw Error("music search query is empty");
  limit = std::clamp(limit, 1, 20);
  auto result = ff_run(music_search_command(yt_dlp_command(), q, limit),
                       "music library search (yt-dlp)", MUSIC_SEARCH_TIMEOUT);
  Json output = parse_search_output(result.stdout_text, "music library search");
  std::vector<MusicHit> hits;
  for (const auto& e : entries_with_id(output)) {
    MusicHit hit = hit_from_entry(e, text_field(e, "id"));
    if (std::any_of(hits.begin(), hits.end(), [&](const MusicHit& h) { return h.id == hit.id; }))
      continue;
    // Here an unknown length becomes 0 and not null, unlike the hit that pick_music_hit returns.
    if (!hit.duration) hit.duration = 0.0;
    hits.push_back(std::move(hit));
  }
  if (hits.empty()) throw Error("music library search found no results for '" + q + "'");
  return hits;
}

fs::path fetch_music(const std::string& query, const std::optional<std::string>& video_id,
                     const MusicOptions& options) {
  std::string q = core::trim(query);
  if (q.empty()) throw Error("song query is empty");
  std::string wanted_id = video_id ? core::trim(*video_id) : "";
  fs::path folder = music_folder(options);
  std::string slug = music_slug(q);
  std::string file_name = slug + ".mp3";
  fs::path target = folder / file_name;
  Json catalog = detail::read_music_catalog(folder);
  // Without an entry the cached id is empty, so a requested id cannot match and the song is
  // downloaded again.
  MusicCatalogEntry cached =
      catalog.contains(slug) ? catalog_entry_from_json(catalog[slug]) : MusicCatalogEntry{};

  // Without a requested id, a large enough file under this slug is accepted. With one, the
  // catalogue must confirm that the file came from that video.
  if (valid_cached_file(target) && (wanted_id.empty() || wanted_id == cached.id)) {
    say(options, "  music cached exact: " + file_name + " (" + present_or(cached.title, q) + ")");
    return target;
  }

  try {
    fs::create_directories(folder);
    say(options, "  resolving exact music: '" + q + "'");
    MusicHit pick;
    // A given id skips the search; the query then serves as the title, and the address is built
    // from the id below.
    if (!wanted_id.empty()) {
      pick.id = wanted_id;
      pick.title = q;
    } else {
      pick = detail::music_search(q);
    }
    std::string address = present_or(pick.url, music_watch_url(pick.id));
    ff_run(music_fetch_command(yt_dlp_command(), folder, slug, address),
           "music fetch (yt-dlp exact result)", MUSIC_FETCH_TIMEOUT);
    // The file is checked even after yt-dlp has finished, so a missing or stunted result is not
    // recorded as a cached song.
    if (!valid_cached_file(target)) throw Error("yt-dlp completed but did not create " + file_name);
    MusicCatalogEntry entry{q,       pick.id,       pick.title, pick.uploader,
                            address, pick.duration, file_name};
    // Read again: another fetch may have recorded its own song while this one downloaded.
    Json latest = detail::read_music_catalog(folder);
    latest[slug] = to_json(entry);
    detail::write_music_catalog(folder, latest);
  } catch (const std::exception& e) {
    // Search, download and verification failures all end here, so callers see one message naming
    // the song with the underlying cause after it.
    throw Error("couldn't resolve the exact song '" + q + "'; no fallback track was used.\n" +
                e.what());
  }
  return target;
}

SongInfo music_info(const std::string& query, const std::optional<std::string>& video_id,
                    const MusicOptions& options) {
  std::string q = core::trim(query);
  if (q.empty()) throw Error("song query is empty");
  std::string wanted_id = video_id ? core::trim(*video_id) : "";
  fs::path folder = music_folder(options);
  std::string slug = music_slug(q);
  fs::path target = folder / (slug + ".mp3");
  Json catalog = detail::read_music_catalog(folder);
  MusicCatalogEntry entry =
      catalog.contains(slug) ? catalog_entry_from_json(catalog[slug]) : MusicCatalogEntry{};
  // The same cache test as in fetch_music. The catalogue is read again afterwards, because the
  // download has just recorded the id, title and duration.
  if (!valid_cached_file(target) || (!wanted_id.empty() && wanted_id != entry.id)) {
    target = fetch_music(q, video_id, options);
    catalog = detail::read_music_catalog(folder);
    entry = catalog.contains(slug) ? catalog_entry_from_json(catalog[slug]) : MusicCatalogEntry{};
  }
  double duration = entry.duration.value_or(0);
  // A missing and a zero duration are treated alike, and the length is then read from the file
  // itself.
  if (duration == 0) {
    core::SpawnOptions probe;
    auto cmd = media_duration_command(FF(), target);
    probe.executable = cmd.front();
    probe.arguments.assign(cmd.begin() + 1, cmd.end());
    probe.timeout_seconds = 30;
    core::ProcessResult r = core::run_process(probe);
    // Only the text on stderr is used and the exit status is not consulted. If no duration can be
    // read, the result stays 0.
    duration = banner_duration(r.stderr_text).value_or(0);
  }
  SongInfo info;
  info.query = q;
  info.file = target.filename().string();
  info.path = target;
  info.duration = core::round_half_even(duration, 3);
  // These fallbacks cover a file without a usable catalogue entry, for example after the catalogue
  // could not be written.
  info.id = present_or(entry.id, wanted_id);
  info.title = present_or(entry.title, q);
  info.uploader = entry.uploader;
  info.url = entry.url;
  return info;
}

}  // namespace rvn::media
