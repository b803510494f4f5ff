#include "media/sfx.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/error.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "media/beats.h"
#include "media/runner.h"

namespace rvn::media {

namespace {

constexpr SfxCandidate IMPACT_CANDIDATES[] = {
    {"deep", "Deep cinematic impact", "mixkit-1143-cinematic-whoosh-deep-impact.mp3", 1.4,
     "rvboom"},
    {"bass", "Drum bass hit", "mixkit-2294-drum-bass-hit.mp3", 1.2, "rvpunch"},
    {"shortbass", "Short bass hit (tight)", "mixkit-2299-short-bass-hit.mp3", 1.0, "rvpunch"},
    {"subknock", "Knocking sub-bass", "mixkit-2300-knocking-sub-bass.mp3", 1.2, "rvboom"},
    {"punch", "Strong punch", "mixkit-2155-impact-of-a-strong-punch.mp3", 1.0, "rvpunch"},
    {"trailer", "Movie-trailer impact", "mixkit-2908-movie-trailer-epic-impact.mp3", 1.6, "rvboom"},
    {"explosion", "Metal explosion impact", "mixkit-1687-dramatic-metal-explosion-impact.mp3", 1.6,
     "rvmetal"},
    {"boom", "Big cinematic boom", "mixkit-788-big-cinematic-impact.mp3", 1.6, "rvboom"},
    {"epic", "Epic movie impact", "mixkit-2901-epic-movie-impact.mp3", 1.5, "rvboom"},
    {"futbass", "Futuristic bass hit", "mixkit-2303-futuristic-bass-hit.mp3", 1.2, "rvslam"},
    {"shock", "Electric shockwave", "mixkit-2599-heavy-electric-shockwave-impact.mp3", 1.4,
     "rvmetal"},
    {"drumhit", "Deep drum impact", "mixkit-563-drum-deep-impact.mp3", 1.3, "rvboom"},
    {"zoom", "Quick zoom impact", "mixkit-772-quick-zoom-impact.mp3", 1.0, "rvpunch"},
    {"bodyhit", "Body punch (tight)", "mixkit-2153-body-punch-quick-hit.mp3", 0.9, "rvpunch"},
    {"hammer", "Metal hammer hit", "mixkit-833-metal-hammer-hit.mp3", 1.0, "rvmetal"},
    {"808drum", "Blockbuster bass drum", "mixkit-553-blockbuster-trailer-bass-drum.mp3", 1.6,
     "rvboom"},
    {"vslam", "Metal slam (body+crack) *", "tessary_slam.wav", 1.5, "rvslam"},
    {"vmetal", "Deep metal hit *", "tessary_metal.wav", 1.5, "rvmetal"},
    {"vbass", "Deep bass hit *", "tessary_bass.wav", 1.5, "rvboom"},
    {"vslamt", "Tight impact slam *", "tessary_slamtight.wav", 1.2, "rvpunch"},
    {"rvslam", "Reelvane slam (sub body + crack)", "reelvane_slam.wav", 1.3, "rvslam"},
    {"rvpunch", "Reelvane punch (tight)", "reelvane_punch.wav", 0.6, "rvpunch"},
    {"rvboom", "Reelvane boom (deep)", "reelvane_boom.wav", 1.5, "rvboom"},
    {"rvmetal", "Reelvane metal hit", "reelvane_metal.wav", 1.4, "rvmetal"},
    {"none", "(no impact)", "", 0, ""},
};

// The lengths count from about the first audible sound, because the preparation filter strips
// leading silence before the length limit applies.
constexpr SfxCandidate WHOOSH_CANDIDATES[] = {
    {"fast", "Fast cinematic whoosh", "mixkit-1492-cinematic-whoosh-fast-transition.mp3", 0.9,
     "rvfast"},
    {"stutter", "Stutter whoosh (glitchy)", "mixkit-787-cinematic-whoosh-stutter.mp3", 1.0,
     "rvdirty"},
    {"swirl", "Swirling whoosh", "mixkit-1493-swirling-whoosh.mp3", 0.9, "rvair"},
    {"air", "Air woosh (clean)", "mixkit-1489-air-woosh.mp3", 0.8, "rvair"},
    {"flying", "Flying fast swoosh", "mixkit-1469-flying-fast-swoosh.mp3", 0.9, "rvfast"},
    {"tunnel", "Tunnel reverb woosh", "mixkit-1486-cinematic-tunnel-reverb-woosh.mp3", 1.0,
     "rvair"},
    {"rocket", "Fast rocket whoosh", "mixkit-1714-fast-rocket-whoosh.mp3", 0.9, "rvfast"},
    {"meteor", "Meteor whoosh", "mixkit-3024-meteor-whoosh.mp3", 1.0, "rvfast"},
    {"metal", "Quick metal sweep", "mixkit-2639-quick-metal-transition-sweep.mp3", 0.8, "rvdirty"},
    {"laser", "Laser swoosh (bodied)", "mixkit-1467-cinematic-laser-swoosh.mp3", 1.0, "rvfast"},
    {"cc0whoosh", "Clean whoosh (CC0)", "whoosh_oga_cc0.mp3", 1.0, "rvair"},
    {"vfast", "Fast whoosh (editor) *", "tessary_fast.wav", 1.0, "rvfast"},
    {"vdirty", "Dirty/distorted whoosh (phonk) *", "tessary_dirty.wav", 1.0, "rvdirty"},
    {"vanime", "Anime whoosh (airy) *", "tessary_anime.wav", 1.0, "rvair"},
    {"rvfast", "Reelvane fast whoosh", "reelvane_fast.wav", 0.8, "rvfast"},
    {"rvair", "Reelvane airy whoosh", "reelvane_air.wav", 1.0, "rvair"},
    {"rvdirty", "Reelvane dirty whoosh", "reelvane_dirty.wav", 0.9, "rvdirty"},
    {"none", "(no whoosh)", "", 0, ""},
};

// Ids are unique only within one category: "trailer" and "bass" also exist among the impacts with
// other files, so lookups take the category as well as the id.
constexpr SfxCandidate RISER_CANDIDATES[] = {
    {"space", "Space stutter riser", "mixkit-1144-short-space-stutter-intro-riser.mp3", 2.0,
     "rvsuction"},
    {"trailer", "Cinematic trailer riser", "mixkit-790-cinematic-trailer-riser.mp3", 2.5,
     "rvswell"},
    {"swell", "Suspense swell", "mixkit-786-cinematic-suspense-swell.mp3", 2.5, "rvswell"},
    {"orchestra", "Epic orchestra build", "mixkit-2290-epic-orchestra-transition.mp3", 2.5,
     "rvswell"},
    {"bass", "Pulsating bass build", "mixkit-2295-pulsating-bass-transition.mp3", 2.5, "rvramp"},
    {"powerbass", "Synthetic power-bass build", "mixkit-2296-synthetic-power-bass-transition.mp3",
     2.5, "rvramp"},
    {"longsweep", "Long cinematic sweep", "mixkit-561-cinematic-horror-trailer-long-sweep.mp3", 2.5,
     "rvswell"},
    {"heli", "Helicopter engine riser", "mixkit-2719-cinematic-riser-helicopter-engine.mp3", 2.5,
     "rvramp"},
    {"drumroll", "Tension drum-roll build", "mixkit-577-tension-and-suspense-drum-roll.mp3", 2.5,
     "rvramp"},
    {"reverse", "Reverse impact riser", "mixkit-784-reverse-cinematic-impact-trailer.mp3", 2.0,
     "rvsuction"},
    {"suspense", "Suspense movie intro", "mixkit-2898-suspense-movie-impact-intro.mp3", 2.0,
     "rvswell"},
    {"vramp", "Ramp riser (editor) *", "tessary_ramp.wav", 2.0, "rvramp"},
    {"vsuction", "Reverse-suction riser *", "tessary_suction.wav", 2.0, "rvsuction"},
    {"vswell", "Electrical swell riser *", "tessary_swell.wav", 2.0, "rvswell"},
    {"rvswell", "Reelvane noise swell", "reelvane_swell.wav", 2.1, "rvswell"},
    {"rvramp", "Reelvane pitch ramp", "reelvane_ramp.wav", 2.0, "rvramp"},
    {"rvsuction", "Reelvane reverse suction", "reelvane_suction.wav", 1.7, "rvsuction"},
    {"none", "(no riser)", "", 0, ""},
};

// The packaged application ships only these and the built-in pack (the others' licences do not
// allow it).
struct PortableSet {
  std::string_view category;
  // An unused slot stays "", which matches no candidate because no row has an empty id.
  std::array<std::string_view, 2> ids;
};
// Every category needs a row here: in portable mode available_sfx_candidates dereferences the row
// it finds for the category.
constexpr PortableSet PORTABLE_CANDIDATES[] = {
    {"impact", {"none", ""}},
    {"whoosh", {"cc0whoosh", "none"}},
    {"riser", {"none", ""}},
};

// With fewer decoded samples than this, ImpactPeakScan reports no offset.
constexpr int ANALYSIS_MIN_SAMPLES = 256;
// Seconds kept ahead of the loudest sample, so the cut does not begin on the peak itself.
constexpr double IMPACT_LEAD = 0.01;
// Offsets up to this many seconds are not sought; the sample is then used from its start.
constexpr double IMPACT_SEEK_MIN = 0.003;
constexpr double IMPACT_DECODE_TIMEOUT = 60;
// Must equal the rate in sfx_silence_command, since both ways of making the placeholder are meant
// to give the same sound.
constexpr int SILENCE_RATE = 48000;

// Upper-casing makes "hype" and "HYPE" share one row in the choice file and match the upper-case
// style tables. An empty style becomes the default one.
std::string style_key(std::string_view style) {
  std::string key = core::upper(style);
  return key.empty() ? std::string(DEFAULT_STYLE) : key;
}

// The folders and switches of one call, with the path table filling what the caller left empty.
struct Place {
  fs::path sfx_dir;
  fs::path custom_dir;
  fs::path assets_root;
  bool portable = false;
  std::function<void(const std::string&)> log;

  void say(const std::string& line) const {
    if (log)
      log(line);
    else
      core::log_line(line);
  }
  fs::path gallery() const { return sfx_dir / "gallery"; }
  fs::path choice_file() const { return sfx_dir / "choice.json"; }
};

Place place(const SfxOptions& o) {
  Place p;
  // The path table is fetched only when at least one setting is missing, so a call that supplies
  // all four never touches it. The pointer may therefore be null, and each use below is guarded by
  // the same test that made the table necessary.
  bool need_table =
      o.sfx_dir.empty() || o.custom_dir.empty() || o.assets_root.empty() || !o.portable.has_value();
  const core::Paths* table = need_table ? &core::paths() : nullptr;
  p.sfx_dir = o.sfx_dir.empty() ? table->sfx_dir : o.sfx_dir;
  p.custom_dir = o.custom_dir.empty() ? table->sfx_custom_dir : o.custom_dir;
  p.assets_root = o.assets_root.empty() ? table->assets_root : o.assets_root;
  p.portable = o.portable.has_value() ? *o.portable : table->portable;
  p.log = o.log;
  return p;
}

// Returns null for an unknown category, for callers that treat it as "nothing found";
// category_table is the throwing form.
const SfxCategoryTable* find_category(std::string_view category) {
  for (const auto& t : SFX_CANDIDATES)
    if (t.category == category) return &t;
  return nullptr;
}

const SfxCategoryTable& category_table(std::string_view category) {
  if (const auto* t = find_category(category)) return *t;
  throw Error("unknown sound-effect category: " + std::string(category));
}

// A name taken from a saved choice goes into a file name: it must stay one file name.
bool plain_name(std::string_view name) {
  // The explicit length 4 keeps the NUL in the set of refused characters; a view built from the
  // bare literal would end before it.
  return !name.empty() && name.find_first_of(std::string_view("/\\:\0", 4)) == name.npos;
}

bool usable_custom(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
  // On failure file_size returns the largest possible value, which would pass the size test alone,
  // so the error code has to be checked with it.
  auto size = fs::file_size(file, ec);
  return !ec && size > SFX_CUSTOM_MIN_BYTES;
}

// A path that cannot be examined counts as absent instead of throwing.
bool present(const fs::path& file) {
  std::error_code ec;
  return fs::exists(file, ec);
}

// The version is part of the name, as in "impact_rvboom_" plus SFX_VER plus ".wav". Changing
// SFX_VER therefore makes every entry count as missing and be prepared anew, which is the way to
// roll out a changed filter or length.
fs::path gallery_file(const Place& p, std::string_view category, std::string_view id) {
  return p.gallery() /
         (std::string(category) + "_" + std::string(id) + "_" + std::string(SFX_VER) + ".wav");
}

// ffmpeg picks the container from the extension, so the temporary sibling keeps ".wav". Writing
// beside the target and renaming means a preparation that dies half-way never leaves a broken
// file behind (gallery files are never rebuilt), and two writers never interleave.
fs::path part_file(const fs::path& file) {
  fs::path tmp = core::temp_sibling(file);
  tmp += ".wav";
  return tmp;
}

// Writes the lowest byte first, as RIFF requires: 0x1234 in two bytes comes out as 34 12, whatever
// the byte order of the machine.
void put_le(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The same 16-bit 48 kHz stereo silence as the ffmpeg command, written without ffmpeg.
std::string silent_wav_bytes(double seconds) {
  // Adding 0.5 rounds to the nearest frame instead of cutting off. For 0.05 s this gives 2400
  // frames.
  uint32_t frames = static_cast<uint32_t>(seconds * SILENCE_RATE + 0.5);
  // One frame is two channels of two bytes, so 2400 frames take 9600 bytes.
  uint32_t data = frames * 4;
  std::string out;
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: the 44-byte header counts as 36, giving 9636
  // for 9600 bytes of sound.
  put_le(out, 36 + data, 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, 1, 2);  // PCM
  put_le(out, 2, 2);  // channels
  put_le(out, SILENCE_RATE, 4);
  // Bytes per second: 48000 frames of 4 bytes are 192000.
  put_le(out, SILENCE_RATE * 4, 4);
  put_le(out, 4, 2);   // block align
  put_le(out, 16, 2);  // bits per sample
  out += "data";
  put_le(out, data, 4);
  out.append(data, '\0');
  return out;
}

// Writes the silent placeholder. Every placeholder holds the same bytes, so within one gallery
// pass the first is made by ffmpeg and the rest are copies of it (`model`, when given, names the
// pass's first placeholder; it is set after the first write) instead of one ffmpeg start per
// missing sample. When ffmpeg itself cannot run, the file is written directly: a render must
// always find a playable file.
void write_silence(const Place& p, const fs::path& file, fs::path* model = nullptr) {
  if (model && !model->empty()) {
    try {
      core::write_file_atomic(file, core::read_file(*model));
      return;
    } catch (const std::exception&) {
      // the model went away: make this one afresh
    }
  }
  std::string stem = file.stem().string();
  fs::path tmp = part_file(file);
  bool written = false;
  try {
    // ffmpeg writes to the temporary name only, so readers of the gallery do not see the file
    // until the rename puts it in place whole.
    ff_run(sfx_silence_command(FF(), tmp), "silent " + stem, SFX_SILENCE_TIMEOUT);
    std::error_code ec;
    fs::rename(tmp, file, ec);
    if (ec) {
      fs::remove(tmp, ec);
      if (!present(file))  // else another writer got there first
        throw Error("cannot move " + tmp.string() + " to " + file.string() + ": " + ec.message());
    }
    written = true;
  } catch (const std::exception& e) {
    std::error_code ec;
    fs::remove(tmp, ec);
    p.say("  WARN: " + std::string(e.what()) + " -> writing " + file.filename().string() +
          " directly");
  }
  // This stands outside the try block, so when even the direct write fails the exception reaches
  // the caller instead of leaving the category without a file unnoticed.
  if (!written) core::write_file_atomic(file, silent_wav_bytes(SFX_SILENCE_SECONDS));
  // Later placeholders of the same pass are copied from this file, whichever way it was written.
  if (model) *model = file;
}

// Ends in one of three ways: the converted sample, a silent file, or no file at all when the
// source is not installed. The last case matters to the callers, because a missing gallery file is
// what makes resolve and sfx_manifest switch to the built-in sound.
void prepare(const Place& p, std::string_view category, const SfxCandidate& c, const fs::path& file,
             fs::path& silent_model) {
  // Only "none" entries have an empty source, and silence is exactly what they should play.
  if (c.source.empty()) return write_silence(p, file, &silent_model);
  SfxOptions where;
  where.sfx_dir = p.sfx_dir;
  where.custom_dir = p.custom_dir;
  where.assets_root = p.assets_root;
  where.portable = p.portable;
  // The folders passed on are already filled in, so the search uses the same place as this gallery
  // pass.
  std::optional<fs::path> source = find_sfx_source(c.source, where);
  if (!source) {
    // No file is written: the entry resolves to its built-in while the sample is missing, and
    // is prepared for real once it is installed. Said once per process, not on every listing.
    static std::mutex said_mutex;
    static std::set<std::string> said;
    std::lock_guard lock(said_mutex);
    // insert reports true only for a path not seen before. The key is the full gallery path, so
    // another sound folder gets its own message.
    if (said.insert(file.string()).second)
      p.say(c.is_builtin()
                ? "  WARN: built-in SFX missing: " + std::string(c.source) +
                      " (run scripts/make-sfx)"
                : "  sfx: " + std::string(c.source) + " not installed; " + std::string(category) +
                      " " + std::string(c.id) + " plays the built-in " + std::string(c.builtin));
    return;
  }
  fs::path tmp = part_file(file);
  try {
    // Only impacts are decoded to find their peak. Whooshes and risers start at zero, and the
    // filter strips their leading silence instead.
    double offset = category == "impact" ? impact_offset(*source) : 0.0;
    ff_run(sfx_prep_command(FF(), category, *source, offset, c.max_s, tmp),
           "prep " + file.stem().string(), SFX_PREP_TIMEOUT);
    std::error_code ec;
    fs::rename(tmp, file, ec);
    // A failed rename is accepted when the target exists by now, because another process has then
    // prepared the same entry.
    if (ec && !present(file))
      throw Error("cannot move " + tmp.string() + " to " + file.string() + ": " + ec.message());
    // Clears the temporary file after a lost race; after a successful rename there is nothing left
    // to remove.
    fs::remove(tmp, ec);
    return;
  } catch (const std::exception& e) {
    std::error_code ec;
    fs::remove(tmp, ec);
    p.say("  WARN: SFX prep failed for " + std::string(c.id) + " (" + e.what() + ") -> silent");
  }
  // Reached only when the conversion failed. The silent file then exists, so later passes skip
  // this entry.
  write_silence(p, file, &silent_model);
}

void build_gallery(const Place& p) {
  // One process prepares at a time; other processes are kept apart by the rename above.
  static std::mutex mutex;
  // Held for the whole pass, ffmpeg runs included. A second caller waits and then finds the files
  // present instead of converting the same samples again.
  std::lock_guard lock(mutex);
  std::error_code ec;
  fs::create_directories(p.gallery(), ec);
  if (ec) throw Error("cannot create " + p.gallery().string() + ": " + ec.message());
  // Starts empty in each pass, so the first placeholder is really made and the following ones copy
  // it.
  fs::path silent_model;
  for (std::string_view category : SFX_CATEGORIES)
    for (const SfxCandidate* c : available_sfx_candidates(category, p.portable)) {
      fs::path file = gallery_file(p, category, c->id);
      // On a complete gallery a pass costs one existence check per entry and starts no ffmpeg.
      if (!present(file)) prepare(p, category, *c, file, silent_model);
    }
}

// A parsed choice file that is not an object would be lost by the next save: keep it aside the
// way unparsable files are.
void keep_non_object_aside(const Place& p, const fs::path& file) {
  fs::path aside = file;
  aside += ".corrupt-" + core::utc_stamp_compact();
  // Looks for a free name so that an earlier kept file is not replaced: after the plain stamp come
  // "-2", "-3" and so on, with the stamp taken afresh each time.
  for (int i = 2; present(aside); ++i) {
    aside = file;
    aside += ".corrupt-" + core::utc_stamp_compact() + "-" + std::to_string(i);
  }
  std::error_code ec;
  // A failure here is logged and not thrown, so the save that called this goes on.
  fs::rename(file, aside, ec);
  if (ec)
    p.say("could not keep unreadable " + file.string() + " aside: " + ec.message());
  else
    p.say("kept unreadable " + file.filename().string() + " aside as " + aside.string());
}

// What was read from the choice file. The root is an object in every case, empty when nothing
// usable was read, so callers can look up or add a style without checking first. The two flags
// matter only to a save, which has to keep the old file before replacing it.
struct ChoiceFile {
  Json root = Json::object();
  bool damaged = false;        // unparsable
  bool not_an_object = false;  // parsed, but not the object the format is
};

ChoiceFile read_choice_file(const Place& p) {
  ChoiceFile out;
  bool corrupt = false;
  std::optional<Json> j = core::read_json_file(p.choice_file(), &corrupt);
  out.damaged = corrupt;
  // A missing file gives no value at all and sets neither flag from the parsed content, so it is
  // told apart from a file holding, say, a JSON array.
  if (j && j->is_object())
    out.root = std::move(*j);
  else if (j)
    out.not_an_object = true;
  return out;
}

// A style without a row gives a default SfxChoice, the same as a row that is not an object.
SfxChoice saved_choice(const Json& root, const std::string& key) {
  auto it = root.find(key);
  return it != root.end() ? sfx_choice_from_json(*it) : SfxChoice{};
}

Json entry(std::string_view id, const std::string& label, const std::string& file) {
  return Json{{"id", id}, {"label", label}, {"file", file}};
}

bool ends_with(const std::string& s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a string shorter than
  // the suffix.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix.data(), suffix.size()) == 0;
}

// The user's files of one category, listed the way the editor shows them.
void add_custom_entries(const Place& p, std::string_view category, Json& list) {
  std::string prefix = std::string(category) + "_";
  std::vector<std::string> wavs, mp3s;
  std::error_code ec;
  // A missing or unreadable folder sets the error code, which ends the loop at once; the category
  // then lists no prefixed files instead of failing.
  for (fs::directory_iterator it(p.custom_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    // Checked after the prefix, so only files meant for this category are reported.
    if (!core::valid_utf8(name)) {
      core::log_line("custom sounds: skipped " + core::replace_invalid_utf8(name, "?") +
                     ": its name is not valid UTF-8; rename the file to use it");
      continue;
    }
    // Audition copies made beside the user's files are not sounds of their own.
    if (ends_with(name, ".prev.wav")) continue;
    if (!usable_custom(it->path())) continue;
    if (ends_with(name, ".wav"))
      wavs.push_back(name);
    else if (ends_with(name, ".mp3"))
      mp3s.push_back(name);
  }
  // Directory order is unspecified, so sorting is what keeps the listing stable between calls.
  std::sort(wavs.begin(), wavs.end());
  std::sort(mp3s.begin(), mp3s.end());
  for (const auto* group : {&wavs, &mp3s})
    for (const std::string& name : *group) {
      // The id drops the category and the extension: "impact_thud.wav" becomes "custom_thud",
      // which resolve turns back into the file name.
      std::string stem = fs::path(name).stem().string();
      list.push_back(
          entry("custom_" + stem.substr(prefix.size()), "Your custom: " + stem, "custom/" + name));
    }
  // The single unnumbered file, such as "impact.wav", has no underscore and so escapes the prefix
  // test above. It gets the plain id "custom".
  std::string single = std::string(category) + ".wav";
  if (usable_custom(p.custom_dir / single))
    list.push_back(entry("custom", "Your custom " + single, "custom/" + single));
}

fs::path resolve(const Place& p, std::string_view category, std::string_view id) {
  // Called only for its exception: an unknown category ends here with the module's own error type,
  // before the lookup below can throw std::out_of_range.
  category_table(category);
  const std::string& fallback = (p.portable ? PORTABLE_DEFAULT_CHOICE : DEFAULT_CHOICE)[category];
  std::string use(id);
  constexpr std::string_view custom_prefix = "custom_";
  if (use.rfind(custom_prefix, 0) == 0) {
    std::string name = use.substr(custom_prefix.size());
    // The name comes from a saved choice, so one holding a path separator is refused before it is
    // joined to the folder. The .wav is tried before the .mp3 and wins when both exist.
    if (plain_name(name))
      for (const char* ext : {".wav", ".mp3"}) {
        fs::path file = p.custom_dir / (std::string(category) + "_" + name + ext);
        if (usable_custom(file)) return file;
      }
    // A custom file that has gone away leads to the default choice and not to the style's preset,
    // because the style is not known here.
    use = fallback;
  } else if (use == "custom") {
    fs::path file = p.custom_dir / (std::string(category) + ".wav");
    if (usable_custom(file)) return file;
    use = fallback;
  }
  // The id's own file, else its built-in sound of the same character.
  auto own_or_builtin = [&](const std::string& id, bool say) -> std::optional<fs::path> {
    if (!plain_name(id)) return std::nullopt;
    fs::path file = gallery_file(p, category, id);
    if (present(file)) return file;
    const SfxCandidate* c = find_sfx_candidate(category, id);
    if (!c || c->builtin.empty() || c->is_builtin()) return std::nullopt;
    fs::path builtin = gallery_file(p, category, c->builtin);
    // The built-in can itself be missing from the gallery; the caller then moves on to the default
    // choice.
    if (!present(builtin)) return std::nullopt;
    if (say)
      p.say("  sfx " + std::string(category) + " " + id + ": " + std::string(c->source) +
            " not installed -> built-in " + std::string(c->builtin));
    return builtin;
  };
  if (auto file = own_or_builtin(use, true)) return *file;
  // The default is tried without the substitution message, since it is not the sound that was
  // asked for.
  if (auto file = own_or_builtin(fallback, false)) return *file;
  fs::path none = gallery_file(p, category, "none");
  if (!present(none)) {
    std::error_code ec;
    // The folder may not exist when the gallery build failed earlier. An error here is not
    // examined; if the folder is really unusable, the write that follows fails.
    fs::create_directories(none.parent_path(), ec);
    write_silence(p, none);
  }
  return none;
}

}  // namespace

const std::array<SfxCategoryTable, 3> SFX_CANDIDATES = {{
    {"impact", IMPACT_CANDIDATES},
    {"whoosh", WHOOSH_CANDIDATES},
    {"riser", RISER_CANDIDATES},
}};

// Columns are style, impact, whoosh and riser. Each id has to exist in the matching candidate
// table, otherwise portable mode turns it into "none" and resolve falls back to the default
// choice.
const std::array<SfxPreset, STYLE_COUNT> STYLE_SFX_PRESET = {{
    {"RAZAVA", "vslam", "rocket", "vsuction"},
    {"HYPE", "vslamt", "rocket", "vsuction"},
    {"PHONK", "vmetal", "vdirty", "vramp"},
    {"CLEAN", "vslamt", "vanime", "none"},
    {"VENNIX", "vslam", "rocket", "none"},
    {"TALVEK", "vslamt", "none", "none"},
    {"PRISTINE", "vslamt", "none", "none"},
    {"PRISTINE_HYPE", "vslamt", "rocket", "vsuction"},
    {"WARMFLOW", "vbass", "vanime", "vswell"},
    {"CINEMATIC", "vmetal", "none", "vsuction"},
    {"OVEREDIT", "vslamt", "rocket", "vsuction"},
    {"VALORANT", "vslamt", "rocket", "vsuction"},
}};

// The first row also serves every style not listed, so reordering the rows changes what unknown
// styles get. Style names must be upper case, because sfx_rule upper-cases its argument before
// comparing.
const std::array<SfxRule, STYLE_COUNT> STYLE_SFX_RULES = {{
    {"RAZAVA", 0.28, 0.1, 1.0, 1.0, 1.0, 0.82},
    {"HYPE", 0.24, 0.09, 1.0, 0.95, 0.9, 0.76},
    {"PHONK", 0.36, 0.12, 0.95, 0.9, 0.85, 0.68},
    {"CLEAN", 0.48, 0.14, 0.72, 0.62, 0.0, 0.34},
    {"VENNIX", 0.38, 0.12, 0.88, 0.82, 0.0, 0.46},
    {"TALVEK", 0.6, 0.16, 0.28, 0.0, 0.0, 0.26},
    {"PRISTINE", 0.7, 0.16, 0.36, 0.0, 0.0, 0.18},
    {"PRISTINE_HYPE", 0.44, 0.12, 0.68, 0.48, 0.42, 0.3},
    {"WARMFLOW", 0.52, 0.14, 0.76, 0.58, 0.62, 0.52},
    {"CINEMATIC", 0.6, 0.16, 0.78, 0.0, 0.7, 0.6},
    {"OVEREDIT", 0.2, 0.08, 0.98, 0.92, 0.86, 0.72},
    {"VALORANT", 0.26, 0.1, 0.98, 0.9, 0.82, 0.66},
}};

const std::string& SfxChoice::operator[](std::string_view category) const {
  if (category == "impact") return impact;
  if (category == "whoosh") return whoosh;
  if (category == "riser") return riser;
  throw std::out_of_range("unknown sound-effect category: " + std::string(category));
}

std::string& SfxChoice::operator[](std::string_view category) {
  // Reuses the const lookup so that the category names are matched in one place. Casting const
  // away is allowed because this overload runs only on a non-const object.
  return const_cast<std::string&>(std::as_const(*this)[category]);
}

// The keys are the category names, which is what sfx_choice_from_json looks up when reading them
// back.
Json to_json(const SfxChoice& choice) {
  return Json{{"impact", choice.impact}, {"whoosh", choice.whoosh}, {"riser", choice.riser}};
}

// Reads leniently, since the file may have been edited by hand: unknown keys and values that are
// not strings are passed over. From {"impact": 5, "whoosh": "air"} only the whoosh is taken.
SfxChoice sfx_choice_from_json(const Json& j) {
  SfxChoice out;
  if (!j.is_object()) return out;
  for (std::string_view category : SFX_CATEGORIES) {
    auto it = j.find(std::string(category));
    if (it != j.end() && it->is_string()) out[category] = it->get<std::string>();
  }
  return out;
}

const SfxRule& sfx_rule(std::string_view style) {
  std::string key = core::upper(style);
  for (const SfxRule& r : STYLE_SFX_RULES)
    if (r.style == key) return r;
  return STYLE_SFX_RULES[0];
}

// Keeps the table order, which becomes the order of the listing. The pointers refer to the static
// tables and must not be freed. An unknown category gives an empty list.
std::vector<const SfxCandidate*> available_sfx_candidates(std::string_view category,
                                                          bool portable) {
  std::vector<const SfxCandidate*> out;
  const SfxCategoryTable* table = find_category(category);
  if (!table) return out;
  const PortableSet* allowed = nullptr;
  for (const auto& s : PORTABLE_CANDIDATES)
    if (s.category == category) allowed = &s;
  // The allowed row is read only in portable mode and only for entries that are not built-in,
  // because the earlier conditions short-circuit.
  for (const SfxCandidate& c : table->candidates)
    if (!portable || c.is_builtin() ||
        std::find(allowed->ids.begin(), allowed->ids.end(), c.id) != allowed->ids.end())
      out.push_back(&c);
  return out;
}

// Null covers both an unknown category and an unknown id, so callers cannot tell the two apart.
const SfxCandidate* find_sfx_candidate(std::string_view category, std::string_view id) {
  const SfxCategoryTable* table = find_category(category);
  if (!table) return nullptr;
  for (const SfxCandidate& c : table->candidates)
    if (c.id == id) return &c;
  return nullptr;
}

SfxChoice sfx_preset(std::string_view style, bool portable) {
  std::string key = core::upper(style);
  for (const SfxPreset& row : STYLE_SFX_PRESET)
    if (row.style == key) {
      SfxChoice preset{std::string(row.impact), std::string(row.whoosh), std::string(row.riser)};
      if (!portable) return preset;
      // The packaged edition has the style's character through the built-in pack.
      for (std::string_view category : SFX_CATEGORIES) {
        const SfxCandidate* c = find_sfx_candidate(category, preset[category]);
        preset[category] = c && !c->builtin.empty() ? std::string(c->builtin) : "none";
      }
      return preset;
    }
  // A style outside the table gets the default choice of the edition.
  return portable ? PORTABLE_DEFAULT_CHOICE : DEFAULT_CHOICE;
}

// Decides each category separately: the saved id, else the preset, else the default. With only the
// whoosh "air" saved for CLEAN, the full edition gives "vslamt", "air" and "none".
SfxChoice active_sfx_choice(const SfxChoice& saved, std::string_view style, bool portable) {
  SfxChoice preset = sfx_preset(style, portable);
  const SfxChoice& fallback = portable ? PORTABLE_DEFAULT_CHOICE : DEFAULT_CHOICE;
  SfxChoice out;
  for (std::string_view category : SFX_CATEGORIES) {
    // Only an empty string passes to the next layer. "none" is a choice like any other, so a user
    // who silenced a category is not given the preset's sound.
    const std::string& chosen = !saved[category].empty()    ? saved[category]
                                : !preset[category].empty() ? preset[category]
                                                            : fallback[category];
    out[category] = chosen;
  }
  return out;
}

// ---- builders -------------------------------------------------------------------------------

std::vector<std::string> sfx_silence_command(const std::string& ff, const fs::path& file) {
  // The format and length are repeated in silent_wav_bytes and its constants, so change them
  // together. -y lets ffmpeg overwrite a leftover file instead of asking.
  return {ff,          "-y",         "-hide_banner",
          "-loglevel", "error",      "-f",
          "lavfi",     "-i",         "anullsrc=r=48000:cl=stereo",
          "-t",        "0.05",       "-c:a",
          "pcm_s16le", file.string()};
}

std::string sfx_prep_filter(std::string_view category) {
  constexpr std::string_view format = "aformat=channel_layouts=stereo:sample_rates=48000";
  // Impacts keep their leading part, because the seek in sfx_prep_command already places their
  // start relative to the peak.
  if (category == "impact") return std::string(format);
  // Drops everything before the first sound above -50 dB but keeps 5 ms of lead, which avoids a
  // hard start.
  return "silenceremove=start_periods=1:start_threshold=-50dB:start_silence=0.005," +
         std::string(format);
}

std::vector<std::string> sfx_prep_command(const std::string& ff, std::string_view category,
                                          const fs::path& source, double offset, double max_s,
                                          const fs::path& file) {
  std::vector<std::string> cmd = {ff, "-y", "-hide_banner", "-loglevel", "error"};
  // Placed before -i, so ffmpeg seeks in the input and the length limit counts from the new start.
  if (offset > IMPACT_SEEK_MIN) {
    cmd.push_back("-ss");
    cmd.push_back(core::fmt3(offset));
  }
  // Standing after the input, -t limits the output, so silence removed by the filter does not use
  // up the length. A limit of 1.4 is written as "1.40".
  for (std::string a : {std::string("-i"), source.string(), std::string("-af"),
                        sfx_prep_filter(category), std::string("-t"), fmt::format("{:.2f}", max_s),
                        std::string("-c:a"), std::string("pcm_s16le"), file.string()})
    cmd.push_back(std::move(a));
  return cmd;
}

// Takes the decoded sound in pieces of any size and keeps only the running peak, so memory use
// does not grow with the file.
void ImpactPeakScan::push(const float* samples, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    float a = samples[i] < 0 ? -samples[i] : samples[i];
    // The strict comparison keeps the earliest of equally loud samples, so a clipped hit is placed
    // by its first full-scale sample.
    if (a > peak_) {
      peak_ = a;
      // The index counts from the start of the sound: sample 24 of a piece that follows 1000
      // earlier samples is 1024. That is why count_ may grow only after the loop.
      peak_index_ = count_ + i;
    }
  }
  count_ += count;
}

double ImpactPeakScan::offset() const {
  if (count_ < static_cast<size_t>(ANALYSIS_MIN_SAMPLES)) return 0.0;
  // A peak at 0.25 s gives 0.24. One within the first 10 ms would give a negative start and is
  // clamped to zero.
  return std::max(0.0, static_cast<double>(peak_index_) / ANALYSIS_RATE - IMPACT_LEAD);
}

// Decodes the source through ffmpeg and returns where preparation should start. A failure is not
// reported: zero means "use the sample from its beginning", and a source that is really broken
// shows up in the conversion that follows.
double impact_offset(const fs::path& source) {
  ImpactPeakScan scan;
  core::SpawnOptions spawn;
  auto cmd = decode_command(FF(), source);
  spawn.executable = cmd.front();
  spawn.arguments.assign(cmd.begin() + 1, cmd.end());
  spawn.timeout_seconds = IMPACT_DECODE_TIMEOUT;
  // The sink refers to scan, which therefore has to outlive the run below.
  spawn.on_stdout =
      float_sample_sink([&](const float* samples, size_t n) { scan.push(samples, n); });

  core::ProcessResult result = core::run_process(spawn);
  // The peak of an incomplete decode is discarded, since a louder sample might have followed.
  if (!result.ok()) return 0.0;
  return scan.offset();
}

// ---- files ----------------------------------------------------------------------------------

fs::path sfx_path(std::string_view category, std::string_view id, const SfxOptions& options) {
  // Only composes the path; whether the file exists is left to the caller.
  return gallery_file(place(options), category, id);
}

std::optional<fs::path> find_sfx_source(std::string_view name, const SfxOptions& options) {
  if (!plain_name(name)) return std::nullopt;
  Place p = place(options);
  // The folders are searched in the order of SFX_SOURCE_DIRS and the first match wins, so a name
  // present in several is taken from the earliest.
  for (std::string_view dir : SFX_SOURCE_DIRS) {
    fs::path file = p.assets_root / dir / std::string(name);
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) return file;
  }
  return std::nullopt;
}

void build_sfx_gallery(const SfxOptions& options) { build_gallery(place(options)); }

Json sfx_manifest(std::string_view style, const SfxOptions& options) {
  Place p = place(options);
  std::string key = style_key(style);
  // The build comes first so that the availability written below reflects what could be prepared.
  // Unlike ensure_sfx, this function lets a failed build reach its caller.
  build_gallery(p);
  Json categories = Json::object();
  for (std::string_view category : SFX_CATEGORIES) {
    Json list = Json::array();
    for (const SfxCandidate* c : available_sfx_candidates(category, p.portable)) {
      fs::path own = gallery_file(p, category, c->id);
      Json item = entry(c->id, std::string(c->label), own.filename().string());
      item["builtin"] = c->is_builtin();
      item["available"] = present(own);
      if (!present(own)) {
        // What the entry plays while its sample is not installed.
        const SfxCandidate* b =
            c->builtin.empty() ? nullptr : find_sfx_candidate(category, c->builtin);
        fs::path stand_in = b ? gallery_file(p, category, b->id) : fs::path();
        if (b && !c->is_builtin() && present(stand_in)) {
          // The entry keeps its own id and label but points at the file that would really be
          // heard, and uses_label names that sound for display.
          item["file"] = stand_in.filename().string();
          item["uses_label"] = std::string(b->label);
        } else {
          item["file"] = gallery_file(p, category, "none").filename().string();
        }
      }
      list.push_back(std::move(item));
    }
    add_custom_entries(p, category, list);
    categories[std::string(category)] = std::move(list);
  }
  SfxChoice saved = saved_choice(read_choice_file(p).root, key);
  // "choice" is what plays now, saved ids included, while "preset" is what the style gives by
  // itself, so a reader can see where the two differ.
  return Json{{"style", key},
              {"choice", to_json(active_sfx_choice(saved, key, p.portable))},
              {"preset", to_json(sfx_preset(key, p.portable))},
              {"categories", std::move(categories)}};
}

// Reads the choice without building the gallery, so the ids returned may have no file yet.
SfxChoice load_sfx_choice(std::string_view style, const SfxOptions& options) {
  Place p = place(options);
  std::string key = style_key(style);
  return active_sfx_choice(saved_choice(read_choice_file(p).root, key), key, p.portable);
}

SfxChoice save_sfx_choice(std::string_view style, const SfxChoice& partial,
                          const SfxOptions& options) {
  Place p = place(options);
  std::string key = style_key(style);
  ChoiceFile file = read_choice_file(p);
  // Indexing adds a null row for a style not saved before, and the next line turns it into an
  // object. Being a reference into the root, the row carries the edits below into the file, and
  // the other styles' rows are written back with it.
  Json& row = file.root[key];
  if (!row.is_object()) row = Json::object();
  // An empty field means "leave as it is": saving only a riser keeps the impact and whoosh stored
  // earlier.
  for (std::string_view category : SFX_CATEGORIES)
    if (!partial[category].empty()) row[std::string(category)] = partial[category];
  SfxChoice saved = sfx_choice_from_json(row);
  std::error_code ec;
  fs::create_directories(p.sfx_dir, ec);
  // Both kinds of unreadable file are moved aside before the write, which would otherwise replace
  // them and lose their content.
  if (file.damaged) core::keep_corrupt_aside(p.choice_file());
  if (file.not_an_object) keep_non_object_aside(p, p.choice_file());
  core::write_file_atomic(p.choice_file(), core::dump_line(file.root));
  // Returns what will play, with the presets filled in, and not just the fields that were saved.
  return active_sfx_choice(saved, key, p.portable);
}

// Does not build the gallery. On a gallery not yet prepared it writes at most the silent file.
fs::path resolve_sfx(std::string_view category, std::string_view id, const SfxOptions& options) {
  return resolve(place(options), category, id);
}

SfxFiles ensure_sfx(std::string_view style, const SfxOptions& options) {
  Place p = place(options);
  std::string key = style_key(style);
  try {
    build_gallery(p);
  } catch (const std::exception& e) {
    // Resolution below still finds or writes a file for every category.
    p.say("  WARN: SFX gallery incomplete (" + std::string(e.what()) + ")");
  }
  SfxChoice choice =
      active_sfx_choice(saved_choice(read_choice_file(p).root, key), key, p.portable);
  return SfxFiles{resolve(p, "impact", choice.impact), resolve(p, "whoosh", choice.whoosh),
                  resolve(p, "riser", choice.riser)};
}

}  // namespace rvn::media
