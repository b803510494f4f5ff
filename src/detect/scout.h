// The clip scout: is a clip worth posting? A worthiness score in 0..1, a result-first hook ("double
// up", "1v3 clutch", "victory royale"), a kind and the recognisable opponent, from the clip's kill
// events plus a light read of the HUD on eight frames (players left, the victory banner, the names
// in the combat log). Detection jobs store the record as the clip's meta in the ledger; the
// kill-moment candidates start their worthiness from it; `scout_clips` ranks a folder best first.
//
// The HUD reads are evidence, not judgements: OCR and decoding problems lower the evidence and
// never fail. Opponent names read by OCR are rough, so they are a bonus signal.
#pragma once
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "detect/popup.h"
#include "detect/region.h"

namespace cv {
class Mat;
}

namespace rvn::detect::scout {

namespace fs = std::filesystem;

inline constexpr Fracs PLAYERS_REGION{0.8, 0.02, 0.94, 0.15};   // the players-left counter
inline constexpr Fracs COMBATLOG_REGION{0.02, 0.5, 0.36, 0.8};  // the combat log
inline constexpr Fracs VICTORY_REGION{0.18, 0.02, 0.82, 0.38};  // the victory banner
inline constexpr int SAMPLE_FRAMES = 8;
inline constexpr int MIN_PLAYERS = 2, MAX_PLAYERS = 99;
inline constexpr double DEFAULT_MAX_MB = 1200;
// Folder scans take these (compared lower-cased).
inline constexpr std::array<std::string_view, 6> VIDEO_EXTS = {".avi", ".m4v", ".mkv",
                                                               ".mov", ".mp4", ".webm"};

// Short lower-case tags of esports organisations, and handles of well-known players.
extern const std::array<std::string_view, 20> ORG_TAGS;
extern const std::array<std::string_view, 29> KNOWN_HANDLES;

// The worthiness record of a clip (stored as the clip's meta).
struct ClipMeta {
  double score = 0;           // 0..1, two decimals
  std::string kind = "elim";  // victory, streamer_kill, pro_kill, multikill, clutch or elim
  std::string hook;           // "" when none
  int kills = 0;              // a multi event counts 2; finishes do not count
  std::optional<int> alive;   // fewest players left seen
  std::optional<bool> victory_royale;  // absent only in the scout's fallback record
  std::vector<std::string> pros;       // the recognised opponent, at most one
  std::vector<std::string> reasons;
  std::optional<double> best_kill;  // seconds, one decimal (`enrich` only)
  bool has_best_kill = false;       // the record came from `enrich` ("best_kill" is written)
  // {"score", "kind", "hook", "kills", "alive" (null when unknown), "victory_royale" (when set),
  //  "pros", "reasons", "best_kill" (enrich records: null when there is none)}.
  Json to_json() const;
};

// The record used whenever scoring fails: score 0, kind elim, no hook, `kills` as given,
// reasons ["error:{error_type}"].
ClipMeta fallback_meta(int kills, const std::string& error_type, bool with_victory = true);

// The short name of a failure's type for a record's reasons ("Error", "Cancelled", "parse_error").
std::string error_type_name(const std::exception& e);

// One entry of the known-player index.
struct KnownPlayer {
  std::string id;    // lower-cased account id
  std::string name;  // stripped
  bool pro = false;
  bool creator = false;
  Json threat;  // the database's value, unchanged
};
using KnownPlayers = std::vector<KnownPlayer>;  // in the database's order

// Where the companion tool's seed player database is read from: RVN_SEED_PLAYER_DB when set,
// else "seed-tendency-db.json" in the "scopewren" folder beside the program's root folder.
fs::path seed_db_path();
// The known-player index of the database. A missing file prints "  ! seed DB not found at {path}
// -- can't match pros." to the error stream and gives an empty index; a file that is not valid
// JSON throws rvn::Error.
KnownPlayers load_known_players(const std::optional<fs::path>& path = std::nullopt);

// Eight frames (`n`) spread evenly over the video: frame indices floor(N·(i + 0.5)/n) of its N
// frames, each sought and decoded on its own; frames that fail are skipped, a video without a
// frame count gives none.
std::vector<cv::Mat> sample_frames(const fs::path& video, int n = SAMPLE_FRAMES);

// The three HUD readers. Absent frames are sampled from the video. None of them fails.
std::optional<int> read_players_alive(const fs::path& video,
                                      const std::optional<std::vector<cv::Mat>>& frames = {});
std::vector<std::string> read_opponent_names(
    const fs::path& video, const std::optional<std::vector<cv::Mat>>& frames = {});
bool read_victory_royale(const fs::path& video,
                         const std::optional<std::vector<cv::Mat>>& frames = {});

// The rules of the readers on read text, for tests and the readers themselves.
// Player counts (2..99) in one frame's players-left text: runs of 1 to 3 digits, a clock's digits
// ("1:45") excluded.
std::vector<int> player_sightings(std::string_view text);
// The lower quartile of the sightings (position count/4 of the sorted list); absent when none.
std::optional<int> lower_quartile(std::vector<int> sightings);
// Names after "knocked", "eliminated", "out" or "downed" in combat-log text (one line per line),
// cleaned, at least 3 characters.
std::vector<std::string> names_in_text(std::string_view text);
// The victory banner in one frame's banner text (any case, anything between the letters).
bool victory_in_text(std::string_view text);

// A plain ASCII form of a stylised name: compatibility decomposition, only ASCII letters, digits
// and blanks kept, blank runs collapsed, stripped. A name with nothing left comes back unchanged.
std::string clean_name(std::string_view name);
// "ORG" when an organisation tag stands as a word edge in the name, "KNOWN" when a known handle
// occurs anywhere in it, else absent.
std::optional<std::string> name_recognizable(std::string_view name);

// The pro and streamer flags of the names, the best (first) recognised name and the reasons.
struct ProFlags {
  bool pro = false;
  bool streamer = false;
  std::optional<std::string> best;
  std::vector<std::string> reasons;
};
ProFlags pro_flags(const std::vector<std::string>& names, const KnownPlayers& known);

// The worthiness of the events with what the HUD showed. An absent index is loaded from the seed
// database on every call (and throws when that is not valid JSON).
ClipMeta score_clip(const std::vector<KillEvent>& events, std::optional<int> alive = std::nullopt,
                    const std::vector<std::string>& names = {},
                    const std::optional<KnownPlayers>& known = std::nullopt, bool victory = false);

// Whether the vision model may be asked for names: KESTRIX_SKIP_GEMINI unset or empty, and a
// Gemini key in the environment or the program's .env file.
bool gemini_available();
// Opponent names read by the combat-log reader (only with CLIPSCOUT_PRONAMES set and the model
// available); absent when that is off, finds nothing or fails, so the local read takes over.
std::optional<std::vector<std::string>> gemini_names(const fs::path& video);

// The clip's worthiness record with its strongest kill. Never fails: any failure gives the
// fallback record with the failure's type.
ClipMeta enrich(const std::vector<KillEvent>& events, const fs::path& video,
                const std::optional<std::vector<std::string>>& names = std::nullopt);

// One ranked clip.
struct RankedRow {
  fs::path path;
  std::string name;  // the file name
  double dur = 0;    // seconds, one decimal
  int kills = 0;
  ClipMeta meta;
};

// (index from 0, count, text): the file's path before each file; once (index -1, count of kept
// files, "(skipped {k} VOD>{limit}MB: split those first)") when files were too large.
using ScoutProgress = std::function<void(int, int, const std::string&)>;

// The files a scout reads: a folder's video files sorted by path, a single file, or the list.
std::vector<fs::path> scout_inputs(const std::vector<fs::path>& paths);

// The size limit in mebibytes: CLIPSCOUT_MAX_MB read as a number, else 1200.
double max_mb_setting();

// Runs the popup detector and `enrich` on every file (larger files than `max_mb` are skipped) and
// ranks the rows by score, highest first; equal scores keep file order. One bad file never stops
// the batch: it ranks with the fallback record.
std::vector<RankedRow> scout_clips(const std::vector<fs::path>& paths,
                                   const ScoutProgress& progress = {},
                                   std::optional<double> max_mb = std::nullopt);

}  // namespace rvn::detect::scout
