/*
 * Scores video clips by how interesting their kills look and returns them ranked. For each clip
 * scout_clips runs detect, then enrich, which samples a few frames once and hands them to the
 * readers for the player count, the victory banner and the opponent names. score_clip combines
 * those readings with the events and the seed player list into a score, a kind and a hook. The
 * readers turn std::exception failures into "nothing found", and enrich and scout_clips turn later
 * ones into a fallback result, so a clip that fails this way still gets its row.
 */
#include "detect/scout.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <regex>
#include <sstream>

#include "core/error.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "detect/locate.h"
#include "detect/ocr.h"
#include "media/runner.h"
#include "models/keys.h"

namespace rvn::detect::scout {

// Entries must be lower case, because name_recognizable compares them with a lower-cased name. A
// tag counts where it begins or ends a word.
const std::array<std::string_view, 20> ORG_TAGS = {
    "faze", "tsm",  "nrg",   "g2",   "100t", "sen",   "xset", "gx",   "liquid", "c9",
    "fnc",  "navi", "optic", "geng", "vit",  "kcorp", "bbl",  "mces", "xtra",   "eunited"};
// Handles are looked for anywhere inside the lower-cased name, unlike the tags above, so a very
// short entry here would match many unrelated names.
const std::array<std::string_view, 29> KNOWN_HANDLES = {
    "bugha",  "mongraal", "clix",   "ninja",   "tfue",  "mrsavage", "benjyfishy", "veno",
    "nyhrox", "peterbot", "pollo",  "reet",    "bucke", "khanada",  "cented",     "zayt",
    "cooper", "arkhram",  "megga",  "bizzle",  "dubs",  "sypherpk", "lachlan",    "tenz",
    "shroud", "aspas",    "demon1", "boaster", "scump"};

namespace {

double round_to(double x, int decimals) { return core::round_half_even(x, decimals); }

std::optional<std::string> env_value(const char* name) { return core::env(name); }

// A variable that is set but empty counts as not set, so a switch can be turned off by emptying
// it.
bool non_empty_env(const char* name) {
  auto v = env_value(name);
  return v && !v->empty();
}

// The OCR settings of the three crops: bright HUD text read as a block; the counter's digits with
// their look-alikes taken as digits.
OcrEngine& banner_engine() { return thread_engine(block_text(), "scout"); }
// The count is white beside coloured icons: grey as luminance, so only white passes the threshold
// (as the brightest channel a blue icon would be read as a letter glued to the number).
OcrEngine& players_engine() {
  // Built once, on the first call; later calls reuse the same options.
  static const OcrOptions options = [] {
    OcrOptions o = block_text();
    o.max_channel = false;
    o.digit_lookalikes = true;
    return o;
  }();
  return thread_engine(options, "scout");
}

// The detections of a crop joined with `separator`: the popup rules join without one, but
// numbers on separate lines would run together and combat-log names would run into the next line.
std::string crop_text(OcrEngine& ocr, const cv::Mat& frame, const Fracs& region,
                      const char* separator) {
  cv::Mat part = crop(frame, region);
  if (part.empty()) return "";
  std::string out;
  for (const OcrDetection& d : ocr.read(part)) {
    if (!out.empty()) out += separator;
    out += d.text;
  }
  return out;
}

// The PPM pictures (the form ffmpeg writes to a pipe) in `bytes`, as 8-bit BGR images; stops at
// the first thing that is not a whole picture.
std::vector<cv::Mat> decode_ppms(const std::string& bytes) {
  std::vector<cv::Mat> out;
  size_t pos = 0;
  // Skips white space, then returns the next word and leaves pos on the character after it. At the
  // end of the data it returns an empty string, which fails the "P6" test or makes std::stoi
  // throw.
  auto token = [&]() -> std::string {
    while (pos < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[pos]))) ++pos;
    size_t start = pos;
    while (pos < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[pos]))) ++pos;
    return bytes.substr(start, pos - start);
  };
  while (pos < bytes.size()) {
    if (token() != "P6") break;
    int w = 0, h = 0, maxval = 0;
    try {
      w = std::stoi(token());
      h = std::stoi(token());
      maxval = std::stoi(token());
    } catch (const std::exception&) {
      break;
    }
    // Exactly one character is skipped: pixel bytes may have the value of a blank, so skipping a
    // run of white space could eat into the picture and shift everything after it.
    ++pos;  // the one white-space character before the pixels
    // The limits on width and height come before the size is computed, and maxval 255 means one
    // byte per channel, which the factor 3 below relies on.
    if (w <= 0 || h <= 0 || w > 16384 || h > 16384 || maxval != 255) break;
    size_t need = static_cast<size_t>(w) * h * 3;
    // A picture cut off at the end is dropped, because the cv::Mat below would otherwise read
    // beyond the buffer. A 1920x1080 picture needs 6,220,800 bytes.
    if (bytes.size() < pos + need) break;
    // This Mat only points into bytes and copies nothing. cvtColor writes the swapped channels
    // into memory owned by bgr, so the returned images outlive the buffer.
    cv::Mat rgb(h, w, CV_8UC3, const_cast<char*>(bytes.data() + pos));
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    out.push_back(std::move(bgr));
    pos += need;
  }
  return out;
}

// Runs ffmpeg with `arguments` and returns the pictures it wrote; none when it failed.
std::vector<cv::Mat> ffmpeg_pictures(std::vector<std::string> arguments) {
  core::SpawnOptions run;
  run.executable = media::FF();
  run.arguments = std::move(arguments);
  run.timeout_seconds = 120;
  core::ProcessResult r = core::run_process(run);
  // Cancelling is told apart from failing: it is thrown, while a failed run gives an empty list
  // that lets sample_frames try another way.
  if (r.cancelled) throw Cancelled();
  if (!r.ok()) return {};
  return decode_ppms(r.stdout_text);
}

std::vector<cv::Mat> frames_or_sample(const fs::path& video,
                                      const std::optional<std::vector<cv::Mat>>& frames) {
  // A list that was passed in is used even when it is empty, so a caller whose sampling found
  // nothing does not trigger a second attempt.
  return frames ? *frames : sample_frames(video);
}

bool has_video_ext(const fs::path& p) {
  std::string ext = core::lower(p.extension().string());
  return std::find(VIDEO_EXTS.begin(), VIDEO_EXTS.end(), ext) != VIDEO_EXTS.end();
}

}  // namespace

Json ClipMeta::to_json() const {
  Json j = {{"score", score}, {"kind", kind}, {"hook", hook}, {"kills", kills}};
  // "alive" is written in every case, as null when unknown, whereas "victory_royale" is left out
  // when unset and "best_kill" appears only when has_best_kill is set.
  j["alive"] = alive ? Json(*alive) : Json();
  if (victory_royale) j["victory_royale"] = *victory_royale;
  j["pros"] = pros;
  j["reasons"] = reasons;
  if (has_best_kill) j["best_kill"] = best_kill ? Json(*best_kill) : Json();
  return j;
}

// The result for a clip whose analysis failed: the kill count is kept and the error type goes into
// the reasons. with_victory decides whether the JSON has the "victory_royale" and "best_kill"
// keys; best_kill itself stays unset and is written as null.
ClipMeta fallback_meta(int kills, const std::string& error_type, bool with_victory) {
  ClipMeta m;
  m.kills = kills;
  if (with_victory) m.victory_royale = false;
  m.reasons = {"error:" + error_type};
  m.has_best_kill = with_victory;
  return m;
}

std::string error_type_name(const std::exception& e) {
  int status = 0;
  // __cxa_demangle returns memory from malloc, so it is copied into out and then freed. On failure
  // the raw type name is used instead.
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : typeid(e).name();
  std::free(name);
  // Keeps the part after the last "::", so rvn::Error is reported as "Error".
  auto cut = out.rfind("::");
  return cut == std::string::npos ? out : out.substr(cut + 2);
}

fs::path seed_db_path() {
  // A value made only of blanks counts as unset and leads to the default path.
  if (auto v = env_value("RVN_SEED_PLAYER_DB"); v && !core::trim(*v).empty())
    return core::expand_home(core::trim(*v));
  return core::paths().repo_root.parent_path() / "scopewren" / "seed-tendency-db.json";
}

KnownPlayers load_known_players(const std::optional<fs::path>& path_in) {
  fs::path path = path_in ? *path_in : seed_db_path();
  std::error_code ec;
  // A missing file costs only the matching of names: it prints a warning and returns an empty
  // list. A file that exists but is not JSON throws instead.
  if (!fs::is_regular_file(path, ec)) {
    std::cerr << "  ! seed DB not found at " << path.string() << " -- can't match pros."
              << std::endl;
    return {};
  }
  // With exceptions turned off the parser marks bad input as discarded, which the next line turns
  // into an Error naming the path.
  Json db = Json::parse(core::read_file(path), nullptr, false);
  if (db.is_discarded()) throw Error("the seed player database " + path.string() + " is not JSON");
  KnownPlayers out;
  if (!db.is_object() || !db.contains("players") || !db["players"].is_object()) return out;
  for (const auto& [id, rec] : db["players"].items()) {
    if (!rec.is_object()) continue;
    KnownPlayer p;
    p.id = core::lower(id);
    // A name that is not a string is kept as its JSON text, so the number 42 becomes "42". A
    // missing or null name stays empty, and pro_flags skips it.
    if (rec.contains("name") && rec["name"].is_string())
      p.name = core::trim(rec["name"].get<std::string>());
    else if (rec.contains("name") && !rec["name"].is_null())
      p.name = core::trim(rec["name"].dump());
    auto flag = [&rec](const char* key) { return rec.contains(key) && core::truthy(rec[key]); };
    // Either key marks a pro, while the raw "threat" value is kept separately below.
    p.pro = flag("isThreat") || flag("threat");
    p.creator = flag("creator");
    p.threat = rec.contains("threat") ? rec["threat"] : Json();
    // A later record of the same lower-cased id replaces the earlier one, as a keyed record does.
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& k) { return k.id == p.id; });
    if (same != out.end())
      *same = std::move(p);
    else
      out.push_back(std::move(p));
  }
  return out;
}

std::vector<cv::Mat> sample_frames(const fs::path& video, int n) {
  SampledVideo facts(video);
  int64_t count = facts.frame_count();
  if (!facts.opened() || count <= 0 || n <= 0) return {};
  // Half a frame before each frame's time, so the first frame at or after the seek point is the
  // wanted one whatever the rounding of its time stamp.
  std::vector<std::string> seeks;
  for (int i = 0; i < n; ++i) {
    // Takes the middle of n equal slices, which avoids the very start and end of the clip. With
    // 600 frames and n = 6 the indexes are 50, 150, 250, 350, 450 and 550.
    int64_t index = static_cast<int64_t>(static_cast<double>(count) * (i + 0.5) / n);
    // At 60 frames per second index 50 gives (50 - 0.5) / 60 = 0.825 seconds. Index 0 would give a
    // negative time, hence the lower bound.
    double t = std::max(0.0, (static_cast<double>(index) - 0.5) / facts.fps());
    seeks.push_back(fmt::format("{:.6f}", t));
  }
  const std::vector<std::string> head = {"-nostdin", "-hide_banner", "-loglevel", "error"};
  const std::vector<std::string> tail = {"-f", "image2pipe", "-c:v", "ppm", "pipe:1"};
  // One process seeks all of them (starting a decoder costs more than decoding a few frames):
  // the first frame after each seek, joined into one stream.
  std::vector<std::string> args = head;
  std::string graph;
  for (int i = 0; i < n; ++i) {
    for (const std::string& a : {std::string("-ss"), seeks[i], std::string("-i"), video.string()})
      args.push_back(a);
    // Each input is cut to its first frame and its time stamp reset to zero, so that concat can
    // put the single frames one after another in seek order.
    graph += fmt::format("[{}:v:0]trim=end_frame=1,setpts=PTS-STARTPTS[f{}];", i, i);
  }
  for (int i = 0; i < n; ++i) graph += fmt::format("[f{}]", i);
  graph += fmt::format("concat=n={}:v=1:a=0[out]", n);
  // Passthrough stops ffmpeg from repeating or dropping frames to hold a steady rate, which would
  // upset the count checked below.
  for (const char* a :
       {"-filter_complex", graph.c_str(), "-map", "[out]", "-fps_mode", "passthrough"})
    args.push_back(a);
  args.insert(args.end(), tail.begin(), tail.end());
  std::vector<cv::Mat> frames = ffmpeg_pictures(args);
  // A short result does not tell which seek is missing, so the joined frames are accepted only
  // when the count is exact.
  if (static_cast<int>(frames.size()) == n) return frames;
  // Some seek failed: each frame on its own, skipping the ones that fail.
  frames.clear();
  for (int i = 0; i < n; ++i) {
    args = head;
    for (const std::string& a :
         {std::string("-ss"), seeks[i], std::string("-i"), video.string(), std::string("-map"),
          std::string("0:v:0"), std::string("-frames:v"), std::string("1")})
      args.push_back(a);
    args.insert(args.end(), tail.begin(), tail.end());
    // Takes at most one picture per seek; an empty list simply skips this position, so the result
    // may hold fewer than n frames.
    for (cv::Mat& f : ffmpeg_pictures(args)) {
      frames.push_back(std::move(f));
      break;
    }
  }
  return frames;
}

// Finds each run of digits and keeps those that can be a player count. A run is judged whole:
// "1234" is dropped and never shortened to 123.
std::vector<int> player_sightings(std::string_view text) {
  std::vector<int> out;
  size_t i = 0;
  while (i < text.size()) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    // A storm clock ("1:45") sits beside the count on the HUD; its digits are no player count.
    bool clock = (i > 0 && text[i - 1] == ':') || (j < text.size() && text[j] == ':');
    // The limit of three digits also keeps std::stoi from overflowing. In "1:45" both runs touch
    // the colon, so neither is kept.
    if (j - i <= 3 && !clock) {
      int value = std::stoi(std::string(text.substr(i, j - i)));
      if (value >= MIN_PLAYERS && value <= MAX_PLAYERS) out.push_back(value);
    }
    i = j;
  }
  return out;
}

// Chooses a low reading without trusting the very lowest. Sorted sightings 12, 14, 14, 87 have
// index 4 / 4 = 1 and give 14, so the 87 has no effect. With fewer than four sightings the index
// is 0 and the smallest is returned.
std::optional<int> lower_quartile(std::vector<int> sightings) {
  if (sightings.empty()) return std::nullopt;
  std::sort(sightings.begin(), sightings.end());
  return sightings[sightings.size() / 4];
}

std::optional<int> read_players_alive(const fs::path& video,
                                      const std::optional<std::vector<cv::Mat>>& frames) {
  // An OCR or decoding exception makes the count unknown, and score_clip then leaves out the bonus
  // for few players.
  try {
    std::vector<int> sightings;
    for (const cv::Mat& f : frames_or_sample(video, frames))
      for (int v : player_sightings(crop_text(players_engine(), f, PLAYERS_REGION, " ")))
        sightings.push_back(v);
    return lower_quartile(std::move(sightings));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> names_in_text(std::string_view text) {
  // A verb, white space, then 3 to 20 name characters; the second group is the name. Blanks belong
  // to the name class, so words after the name are captured too, up to that length.
  static const std::regex pattern(
      R"((knocked|eliminated|out|downed)\s+([A-Za-z0-9\[\]_\- ]{3,20}))", std::regex::icase);
  std::vector<std::string> out;
  // Matching line by line matters because \s+ also accepts a line break and could take the start
  // of the next log entry as the name.
  for (const std::string& line : core::split_lines(text)) {
    for (auto it = std::sregex_iterator(line.begin(), line.end(), pattern);
         it != std::sregex_iterator(); ++it) {
      std::string name = clean_name((*it)[2].str());
      // The length is checked again because cleaning can shorten a capture below three characters.
      if (name.size() >= 3) out.push_back(name);
    }
  }
  return out;
}

std::vector<std::string> read_opponent_names(const fs::path& video,
                                             const std::optional<std::vector<cv::Mat>>& frames) {
  // Declared outside the try block, so names found before an exception are still returned.
  std::vector<std::string> names;
  try {
    for (const cv::Mat& f : frames_or_sample(video, frames))
      // The same log line shows on several frames: each name once, in the order first seen.
      for (std::string& n : names_in_text(crop_text(banner_engine(), f, COMBATLOG_REGION, "\n")))
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
  } catch (const std::exception&) {
  }
  return names;
}

bool victory_in_text(std::string_view text) {
  // Keeping only letters removes blanks, digits and punctuation that OCR puts between them:
  // "VICTORY ROYALE!" becomes "victoryroyale" and matches directly.
  std::string letters;
  for (char c : text) {
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l >= 'a' && l <= 'z') letters += l;
  }
  if (letters.find("victoryroyale") != std::string::npos) return true;
  // For misread letters both words must pass the looser test; one of them alone is not enough.
  return popup::fz(letters, "victory", 5, 9, 0.72) && popup::fz(letters, "royale", 5, 9, 0.72);
}

bool read_victory_royale(const fs::path& video, const std::optional<std::vector<cv::Mat>>& frames) {
  try {
    // Stops at the first frame that shows the banner. An exception ends the search and counts as
    // no victory.
    for (const cv::Mat& f : frames_or_sample(video, frames))
      if (victory_in_text(crop_text(banner_engine(), f, VICTORY_REGION, ""))) return true;
  } catch (const std::exception&) {
  }
  return false;
}

std::string clean_name(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) throw Error("Unicode normalisation is unavailable");
  // NFKD splits an accented letter into its base letter and separate marks. The ASCII filter below
  // then drops the marks, so "Pólló" becomes "Pollo".
  icu::UnicodeString decomposed = nfkd->normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), name.size())), status);
  if (U_FAILURE(status)) return std::string(name);
  std::string kept;
  for (int32_t i = 0; i < decomposed.length(); ++i) {
    char16_t c = decomposed.charAt(i);
    // The c < 128 test must come first, because std::isalnum and std::isspace are defined only for
    // values that fit an unsigned char. Brackets and underscores go too: "[TSM] Bugha_1" becomes
    // "TSM Bugha1".
    if (c < 128 && (std::isalnum(c) || std::isspace(c))) kept += static_cast<char>(c);
  }
  std::string out;
  for (char c : kept) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      // Writes one blank for a run of them and none at the start; a trailing one is removed after
      // the loop.
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  // A name with no ASCII letter or digit, for example one in another script, is returned unchanged
  // instead of empty.
  return out.empty() ? std::string(name) : out;
}

std::optional<std::string> name_recognizable(std::string_view name) {
  // The added blanks let a tag at the very start or end of the name match like one beside a blank.
  // "fazesway" contains " faze" once padded and gives "ORG".
  std::string s = " " + core::lower(name) + " ";
  for (std::string_view tag : ORG_TAGS)
    if (s.find(" " + std::string(tag)) != std::string::npos ||
        s.find(std::string(tag) + " ") != std::string::npos)
      return "ORG";
  for (std::string_view handle : KNOWN_HANDLES)
    if (s.find(handle) != std::string::npos) return "KNOWN";
  return std::nullopt;
}

ProFlags pro_flags(const std::vector<std::string>& names, const KnownPlayers& known) {
  ProFlags f;
  for (const std::string& name : names) {
    std::string s = " " + core::lower(name) + " ";
    for (const KnownPlayer& k : known) {
      std::string kn = core::lower(k.name);
      // An empty name must be skipped, because an empty string is found in every text and would
      // flag every opponent.
      if (kn.empty() || s.find(kn) == std::string::npos) continue;
      if (k.pro) f.pro = true;
      if (k.creator) f.streamer = true;
      // The first match supplies the name shown in the hook; later matches only add flags and
      // reasons.
      if (!f.best) f.best = k.name;
      f.reasons.push_back("seed:" + k.name);
    }
    // Runs in addition to the seed list, so one opponent can leave two reasons, such as
    // "seed:Bugha" and "KNOWN:bugha". A match here sets pro but never streamer.
    if (auto tag = name_recognizable(name)) {
      f.pro = true;
      if (!f.best) f.best = name;
      f.reasons.push_back(*tag + ":" + name);
    }
  }
  return f;
}

ClipMeta score_clip(const std::vector<KillEvent>& events, std::optional<int> alive,
                    const std::vector<std::string>& names,
                    const std::optional<KnownPlayers>& known_in, bool victory) {
  // Without a list the seed database is read from disk; an empty list that was passed in is used
  // as it is.
  KnownPlayers known = known_in ? *known_in : load_known_players();
  int n = 0;
  bool knock_fight = false;
  for (const KillEvent& e : events) {
    // A "multi" event counts as two, so one multi and one elim give n = 3. Other kinds add
    // nothing.
    if (e.kind == "elim" || e.kind == "knock") ++n;
    if (e.kind == "multi") n += 2;
    if (e.kind == "knock" || e.kind == "multi") knock_fight = true;
  }
  ProFlags flags = pro_flags(names, known);

  // The parts add up: one kill gives 0.35, two give 0.60, three or more give 0.80. A knock and an
  // elim with 8 players alive score 0.60 + 0.20 + 0.10 = 0.90.
  double score = 0;
  if (n >= 1) score += 0.35;
  if (n == 2) score += 0.25;
  if (n >= 3) score += 0.45;
  // A low player count is rewarded only when the clip has a kill, and just one of the three bands
  // applies.
  if (n >= 1 && alive) {
    if (*alive <= 3)
      score += 0.3;
    else if (*alive <= 10)
      score += 0.2;
    else if (*alive <= 16)
      score += 0.1;
  }
  if (knock_fight) score += 0.1;
  // These bonuses do not depend on n. Together with a kill they can pass 1, for example 0.35 +
  // 0.85 = 1.20, which the clamp below brings back to 1.
  if (flags.streamer) score += 0.85;
  if (flags.pro) score += 0.8;
  // Assigned rather than added, so a kill in a won match gets the top score whatever else was
  // found.
  if (n >= 1 && victory) score = 1.0;

  ClipMeta m;
  m.score = round_to(std::clamp(score, 0.0, 1.0), 2);
  m.kills = n;
  m.alive = alive;
  m.victory_royale = victory;
  m.reasons = flags.reasons;
  if (flags.best) m.pros = {*flags.best};
  // The order of these branches is the order of importance: the first that fits sets both hook and
  // kind. Two or more kills are handled before the clutch test, so that branch is reached with
  // exactly one kill. The last branch also covers clips without a kill.
  if (victory && n >= 1) {
    m.hook = "victory royale";
    m.kind = "victory";
  } else if (flags.streamer) {
    m.hook = "killed " + flags.best.value_or("a streamer") + " live";
    m.kind = "streamer_kill";
  } else if (flags.pro) {
    m.hook = "i ended " + flags.best.value_or("a pro");
    m.kind = "pro_kill";
  } else if (n >= 3) {
    m.hook = std::to_string(n) + " kills";
    m.kind = "multikill";
  } else if (n == 2) {
    m.hook = "double up";
    m.kind = "multikill";
  } else if (n >= 1 && alive && *alive <= 3) {
    m.hook = "1v" + std::to_string(*alive) + " clutch";
    m.kind = "clutch";
  } else {
    m.hook = "";
    m.kind = "elim";
  }
  return m;
}

// Tells whether a key is configured, without trying it. The skip variable wins over everything
// else, then the environment is asked, then the dotenv files.
bool gemini_available() {
  try {
    if (non_empty_env("KESTRIX_SKIP_GEMINI")) return false;
    if (non_empty_env("GEMINI_API_KEY") || non_empty_env("GOOGLE_API_KEY")) return true;
    for (const fs::path& file : models::dotenv_candidates()) {
      std::ifstream in(file);
      if (!in) continue;
      std::string line;
      while (std::getline(in, line)) {
        // Splits at the first '=', so a value may contain more of them. A line starting with '#'
        // does not count, because the '#' stays part of the key and the comparison fails.
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = core::trim(line.substr(0, eq));
        std::string value = core::trim(line.substr(eq + 1));
        if ((key == "GEMINI_API_KEY" || key == "GOOGLE_API_KEY") && !value.empty()) return true;
      }
    }
  } catch (const std::exception&) {
  }
  return false;
}

namespace {

// The opponents the combat-log reader finds in a window of the clip. That reader (a vision model
// reading the log on keyframes) is not part of this build yet: it answers "not available", which
// the caller treats like any failure of the reader, so the local OCR read takes over.
std::vector<std::string> combat_log_opponents(const fs::path& /*video*/, double /*start*/,
                                              double /*end*/) {
  throw Error("the combat-log reader is not available");
}

}  // namespace

std::optional<std::vector<std::string>> gemini_names(const fs::path& video) {
  // Reading names with the model has to be switched on by its own variable; a configured key alone
  // does not start it.
  if (!non_empty_env("CLIPSCOUT_PRONAMES") || !gemini_available()) return std::nullopt;
  try {
    double duration = 0;
    // An unreadable duration is not fatal here: it becomes 0, and the window passed below is then
    // one second long.
    try {
      duration = SampledVideo(video).duration();
    } catch (const std::exception&) {
      duration = 0;
    }
    std::vector<std::string> names = combat_log_opponents(video, 0.0, std::max(1.0, duration));
    // An empty answer is turned into "no answer", so enrich goes on to the OCR reader.
    if (names.empty()) return std::nullopt;
    return names;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ClipMeta enrich(const std::vector<KillEvent>& events, const fs::path& video,
                const std::optional<std::vector<std::string>>& names_in) {
  try {
    // Decoded once and shared by the readers below, which would otherwise each sample the video
    // again. When no frame could be read they find nothing, and the score rests on the events and
    // any names obtained without frames.
    std::vector<cv::Mat> frames = sample_frames(video);
    std::optional<int> alive = read_players_alive(video, frames);
    bool victory = read_victory_royale(video, frames);
    std::vector<std::string> names;
    // Names from the caller come first, even an empty list, then the model, then OCR of the combat
    // log.
    if (names_in)
      names = *names_in;
    else if (auto model = gemini_names(video))
      names = *model;
    else
      names = read_opponent_names(video, frames);
    ClipMeta m = score_clip(events, alive, names, load_known_players(), victory);
    // The strongest kill: by kind (multi, knock, elim, then any other), then by time.
    auto rank = [](const std::string& kind) {
      if (kind == "multi") return 0;
      if (kind == "knock") return 1;
      if (kind == "elim") return 2;
      return 3;
    };
    const KillEvent* best = nullptr;
    for (const KillEvent& e : events) {
      if (e.kind.empty()) continue;
      // A lower rank wins and equal ranks go to the earlier time. With an elim at 5.0 and knocks
      // at 12.0 and 9.46, the knock at 9.46 is chosen and stored as 9.5.
      if (!best || rank(e.kind) < rank(best->kind) ||
          (rank(e.kind) == rank(best->kind) && e.kill < best->kill))
        best = &e;
    }
    // Set even when no event qualifies, so the JSON then has "best_kill" as null.
    m.has_best_kill = true;
    if (best) m.best_kill = round_to(best->kill, 1);
    return m;
  } catch (const std::exception& e) {
    // The fallback counts events, not weighted kills: a single multi gives 1 here but 2 in
    // score_clip.
    return fallback_meta(static_cast<int>(events.size()), error_type_name(e));
  }
}

std::vector<fs::path> scout_inputs(const std::vector<fs::path>& paths) {
  std::error_code ec;
  // Only a single directory is expanded, and without its subdirectories. Several paths, or one
  // file, are passed on as given, with no check of the extension.
  if (paths.size() == 1 && fs::is_directory(paths[0], ec)) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(paths[0], ec))
      if (entry.is_regular_file(ec) && has_video_ext(entry.path())) files.push_back(entry.path());
    // Directory iteration has no defined order; sorting makes runs repeatable and settles the
    // order of clips with equal scores.
    std::sort(files.begin(), files.end());
    return files;
  }
  return paths;
}

double max_mb_setting() {
  auto v = env_value("CLIPSCOUT_MAX_MB");
  if (!v) return DEFAULT_MAX_MB;
  try {
    size_t used = 0;
    std::string s = core::trim(*v);
    double x = std::stod(s, &used);
    // The whole text must be a finite number: for "500MB" std::stod stops after 3 of 5 characters,
    // so the default is used.
    if (used == s.size() && std::isfinite(x)) return x;
  } catch (const std::exception&) {
  }
  return DEFAULT_MAX_MB;
}

std::vector<RankedRow> scout_clips(const std::vector<fs::path>& paths,
                                   const ScoutProgress& progress, std::optional<double> max_mb) {
  double limit = max_mb ? *max_mb : max_mb_setting();
  std::vector<fs::path> kept;
  int skipped = 0;
  for (const fs::path& p : scout_inputs(paths)) {
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    // A file whose size cannot be read is kept, so it still reaches detect instead of vanishing
    // from the list. A limit of 500 means 524,288,000 bytes, and a file of exactly that size is
    // kept.
    if (!ec && static_cast<double>(size) > limit * 1024 * 1024) {
      ++skipped;
      continue;
    }
    kept.push_back(p);
  }
  int count = static_cast<int>(kept.size());
  // The index -1 marks a notice about the whole run; clips are reported with indexes from 0.
  if (skipped > 0 && progress)
    progress(-1, count,
             fmt::format("(skipped {} VOD>{}MB: split those first)", skipped,
                         static_cast<long long>(limit)));
  std::vector<RankedRow> rows;
  for (int i = 0; i < count; ++i) {
    const fs::path& p = kept[i];
    if (progress) progress(i, count, p.string());
    RankedRow row;
    row.path = p;
    row.name = p.filename().string();
    // The try block surrounds one clip, so an exception from detect costs that clip its data and
    // the loop goes on.
    try {
      Detection d = detect(p);
      row.meta = enrich(d.events, p);
      row.dur = round_to(d.duration, 1);
    } catch (const std::exception& e) {
      row.meta = fallback_meta(0, error_type_name(e), false);
      row.dur = 0;
    }
    row.kills = row.meta.kills;
    rows.push_back(std::move(row));
  }
  // A stable sort leaves clips with equal scores in input order.
  std::stable_sort(rows.begin(), rows.end(), [](const RankedRow& a, const RankedRow& b) {
    return a.meta.score > b.meta.score;
  });
  return rows;
}

}  // namespace rvn::detect::scout
