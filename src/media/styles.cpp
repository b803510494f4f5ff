/*
 * Keeps the editing styles and export presets as compile-time tables and answers lookups by key.
 * The separate per-style tables for labels, guidance, songs and impact numbers are joined by key
 * into STYLES while compiling, and pacing stays in a table of its own. At run time the find
 * functions match a key exactly and return null for an unknown one, while style and pacing first
 * normalise the name and fall back to the default style. The JSON functions turn the rows into
 * objects. The tables are constant, so there is no setup call to make, and returned pointers and
 * references stay valid for the whole run.
 */
#include "media/styles.h"

#include "core/text.h"

namespace rvn::media {

namespace {

using std::string_view;

// Rows are filled by position and all four fields have the same type, so two swapped texts would
// still compile. The song field is also the default search query, and assemble_styles insists that
// it opens the style's song list.
struct StyleInfo {
  string_view key;
  string_view label;
  string_view song;
  string_view desc;
};

// Prose guidance for one style. Nothing here parses these texts: assemble_styles copies them into
// the Style record and to_json passes them on word for word. As in StyleInfo, the fields share one
// type and are filled by position, so keep the order when adding a row.
struct StyleGuidance {
  string_view key;
  string_view quality_target;
  string_view intro;
  string_view outro;
  string_view sfx;
  string_view avoid;
};

// The span does not own its queries. It points at one of the constant arrays below, which must
// have static storage because the span is copied on into STYLES.
struct StyleSongs {
  string_view key;
  std::span<const string_view> songs;
};

// Row order is free, since rows are found by key. The array takes its size from its rows, so a row
// whose key is not in STYLE_KEYS still compiles but never reaches STYLES. Changing a song here
// also means changing the first entry of that style's song array, or the build stops.
constexpr StyleInfo STYLE_INFO[] = {
    {"RAZAVA", "RAZAVA", "travis scott goosebumps",
     "Cool-cinematic RAZAVA lane: beat-synced kills, CA/whip cuts, selective flash, no slow-mo. "
     "(built)"},
    {"HYPE", "HYPE", "lil tecca ransom",
     "Bright, vibrant, crisp -- high saturation + bloom, light grain, punchy zoom. (built)"},
    {"PHONK", "PHONK", "kordhell murder in my mind",
     "Dark, amber, grimy -- heavy grade and shake for a deliberate phonk lane. (built)"},
    {"CLEAN", "CLEAN", "avicii the nights",
     "Clean & melodic -- bright, soft color, FX dialed way down, cuts breathe. Lets the mechanics "
     "read. (built)"},
    {"VENNIX", "VENNIX", "nf let you down",
     "Vennix lane -- cool, mechanics-first pacing with selective impact treatment and room around "
     "the fight. (built)"},
    {"TALVEK", "TALVEK (precision POV)", "odesza a moment apart",
     "Talvek precision POV -- crisp native color, deliberate micro-accents on earned plays, and no "
     "fake gloss. (built)"},
    {"PRISTINE", "PRISTINE / Pro Flow", "odesza a moment apart",
     "Modern mechanics-first auto edit: authored pacing, native clarity, and only earned "
     "micro-accents. (built)"},
    {"PRISTINE_HYPE", "PRISTINE HYPE / Selective Impact", "madeon the city",
     "Modern high-energy auto edit: readable anticipation, selective hero impacts, and a real "
     "energy arc. (built)"},
    {"WARMFLOW", "WARMFLOW", "kygo firestone",
     "Warmflow -- golden highlights, lifted blacks, smooth movement, and melodic spacing. "
     "(built)"},
    {"CINEMATIC", "CINEMATIC", "hans zimmer time",
     "Cinematic -- controlled pacing, filmic contrast, restrained transitions, and a real "
     "final-scene hold. (built)"},
    {"OVEREDIT", "OVEREDIT", "lil uzi vert just wanna rock",
     "Overedit -- dense but hierarchical beat logic with deliberate velocity accents, not random "
     "effect stacking. (built)"},
    {"VALORANT", "VALORANT", "grabbitz die for you",
     "Valorant -- crisp neon esports language, EDM build-to-drop, and space for the ace or "
     "clutch. (built)"},
};

// Every key in STYLE_KEYS needs a row here; the row order does not matter.
constexpr StyleGuidance STYLE_GUIDANCE[] = {
    {"RAZAVA", "Cool, sharp 1080p/60 with controlled grain and no generic CTA.",
     "Controlled title over buildup.", "Gameplay tail with confident fade.",
     "Impact + bodied cut whoosh only on earned accents.",
     "Subscribe card, random RGB/glitch stack."},
    {"HYPE", "Bright, crisp 1080p/60 with readable gameplay under every accent.",
     "Punchy tournament title on the first drop.", "Hard musical resolve.",
     "Flash/punch/riser with cooldown; no constant layer.",
     "Slow cinematic pacing or fake low-res."},
    {"PHONK", "Controlled dark/amber 1080p/60; shadows stay detailed enough to read fights.",
     "Short aggressive title, not a collage.", "Abrupt clean exit after the last accent.",
     "Bass-led impact and dirty whoosh, sparsely placed.",
     "Cheerful text, airy sweep, random anime FX."},
    {"CLEAN", "Neutral, sharp 1080p/60; gameplay is the hero.", "Optional restrained player card.",
     "Quiet gameplay tail.", "Quiet, sparse event impacts with a clean cut bed.",
     "Heavy CA, shake, bloom, giant counter."},
    {"VENNIX", "Cool, crisp 1080p/60 with mechanics readable at normal speed.",
     "Small identity lockup.", "Clean final-frag hold.",
     "Selective impact/bloom; no effect on every beat.", "Ransom collage or cartoon SFX."},
    {"TALVEK",
     "Crisp native-looking 1080p/60 or source target with micro-contrast and no artificial "
     "degradation.",
     "Short clean player lockup or an authored title without a full-screen takeover.",
     "Let the final play breathe, then resolve with a restrained style-matched end marker.",
     "Low-level confirmed-play accents only; the gameplay remains foreground.",
     "Dead zero-treatment air, RGB split, heavy shake, or generic AI-montage gloss."},
    {"PRISTINE", "Sharp, native 1080p/60 with safe true peaks and every shot readable.",
     "Cold-open gameplay or a short identity lockup that never delays the first promise.",
     "The best play resolves naturally; no generic call-to-action card.",
     "Restrained default event mix with low-level accents on confirmed plays.",
     "Audio-spike detection, effect repetition, overexposure, fake motion, or filler fights."},
    {"PRISTINE_HYPE",
     "Bright but controlled 1080p/60; anticipation stays readable and energy is hierarchical.",
     "Quick authored identity beat, then immediate gameplay.",
     "Strongest confirmed play gets the final selective accent and clean resolve.",
     "Optional restrained impact/whoosh layer with cooldown and true-peak headroom.",
     "White-frame spam, identical treatment on every frag, smeared aim, or clipped audio."},
    {"WARMFLOW", "Golden, lifted 1080p/60 with smooth motion and preserved detail.",
     "Warm player/handle reveal.", "Soft final hold.",
     "Soft riser and sparse impact; no harsh transient wall.",
     "Cold red grade, velocity spam, harsh glitch."},
    {"CINEMATIC", "Filmic 1080p/60 with restrained letterbox, clean grain, and measured fade.",
     "Controlled reveal with atmosphere.", "Real final-scene hold and fade.",
     "Film accent/riser only at section changes.",
     "Constant flash, cartoon transitions, generic CTA."},
    {"OVEREDIT", "Bright, crisp 1080p/60; density has a readable hierarchy.",
     "Short kinetic title on the drop.", "Hard resolve after the final accent.",
     "Velocity/flash/CA accents with cooldown.", "Random effect stacking or blur that hides aim."},
    {"VALORANT", "Crisp neon 1080p/60 with HUD-safe contrast and source sharpness.",
     "Esports round/title lockup.", "Clean round-end resolve.",
     "EDM-cut impact/velocity around confirmed shots only.",
     "Fortnite terminology or warm phonk grade."},
};

// Alternative search queries for the song picker, default query first. Several tracks suit more
// than one lane and recur on purpose.
constexpr string_view RAZAVA_SONGS[] = {
    "travis scott goosebumps",    "juice wrld lucid dreams", "the weeknd blinding lights",
    "post malone rockstar",       "nf the search",           "xxxtentacion look at me",
    "lil uzi vert xo tour llif3", "travis scott sicko mode", "polo g rapstar"};
constexpr string_view HYPE_SONGS[] = {
    "lil tecca ransom",          "lil nas x industry baby",          "jack harlow whats poppin",
    "roddy ricch the box",       "travis scott highest in the room", "juice wrld wishing well",
    "lil mosey blueberry faygo", "trippie redd miss the rage",       "playboi carti magnolia",
    "travis scott sicko mode"};
constexpr string_view PHONK_SONGS[] = {"kordhell murder in my mind",
                                       "dvrst close eyes",
                                       "interworld metamorphosis",
                                       "kslv override",
                                       "hensonn sahara",
                                       "playaphonk phonky town",
                                       "ghostface playa why not",
                                       "dxrk rave"};
constexpr string_view CLEAN_SONGS[] = {"avicii the nights", "alan walker faded",
                                       "tobu candyland",    "cartoon on and on",
                                       "jim yosef firefly", "illenium good things fall apart",
                                       "kygo firestone",    "alan walker the spectre"};
constexpr string_view VENNIX_SONGS[] = {
    "nf let you down",           "juice wrld lucid dreams", "lil tecca ransom",   "polo g rapstar",
    "the kid laroi without you", "juice wrld legends",      "iann dior emotions", "nf the search"};
constexpr string_view TALVEK_SONGS[] = {"odesza a moment apart",   "flume never be like you",
                                        "rufus du sol innerbloom", "odesza say my name",
                                        "porter robinson shelter", "fred again marea",
                                        "disclosure latch",        "kaytranada 10%"};
constexpr string_view PRISTINE_SONGS[] = {"odesza a moment apart",
                                          "flume never be like you",
                                          "porter robinson shelter",
                                          "rufus du sol innerbloom",
                                          "madeon all my friends",
                                          "lane 8 fingerprint",
                                          "tycho awake"};
constexpr string_view PRISTINE_HYPE_SONGS[] = {
    "madeon the city",       "porter robinson language", "skrillex fred again rumble",
    "martin garrix animals", "illenium takeaway",        "odesza a moment apart"};
constexpr string_view WARMFLOW_SONGS[] = {"kygo firestone",
                                          "avicii wake me up",
                                          "lost frequencies are you with me",
                                          "petit biscuit sunset lover",
                                          "odesza bloom",
                                          "kygo stole the show",
                                          "chet faker gold",
                                          "jai wolf indian summer"};
constexpr string_view CINEMATIC_SONGS[] = {"hans zimmer time",
                                           "two steps from hell heart of courage",
                                           "audiomachine breath and life",
                                           "hans zimmer no time for caution",
                                           "ludwig goransson can you hear the music",
                                           "m83 outro",
                                           "thomas bergersen final frontier"};
constexpr string_view OVEREDIT_SONGS[] = {"lil uzi vert just wanna rock",
                                          "travis scott sicko mode",
                                          "playboi carti magnolia",
                                          "trippie redd miss the rage",
                                          "yeat get busy",
                                          "ken carson rock n roll",
                                          "kanye west power"};
constexpr string_view VALORANT_SONGS[] = {
    "grabbitz die for you",    "martin garrix animals", "zedd clarity",       "marshmello alone",
    "alan walker the spectre", "tiesto the business",   "skrillex bangarang", "kshmr wildcard"};

// Spans let lists of different lengths share one table: RAZAVA has 9 queries, HYPE 10 and
// PRISTINE_HYPE 6. A row here is optional, unlike in the other style tables, because
// assemble_styles falls back to the single default query from STYLE_INFO.
constexpr StyleSongs STYLE_SONGS[] = {
    {"RAZAVA", RAZAVA_SONGS},     {"HYPE", HYPE_SONGS},
    {"PHONK", PHONK_SONGS},       {"CLEAN", CLEAN_SONGS},
    {"VENNIX", VENNIX_SONGS},     {"TALVEK", TALVEK_SONGS},
    {"PRISTINE", PRISTINE_SONGS}, {"PRISTINE_HYPE", PRISTINE_HYPE_SONGS},
    {"WARMFLOW", WARMFLOW_SONGS}, {"CINEMATIC", CINEMATIC_SONGS},
    {"OVEREDIT", OVEREDIT_SONGS}, {"VALORANT", VALORANT_SONGS},
};

// Linear search by exact, case-sensitive key. With duplicate keys the first row wins and the later
// one is never found. The table is taken by reference so that its length is deduced and the
// returned pointer refers to the table itself, not to a copy. Being constexpr, it serves both
// assemble_styles during compilation and the lookups at run time.
template <typename Row, size_t N>
constexpr const Row* row_of(const Row (&table)[N], string_view key) {
  for (const Row& r : table)
    if (r.key == key) return &r;
  // An unknown key gives null, which callers must test before use.
  return nullptr;
}

// The same search for tables held in a std::array, which the built-in array overload above cannot
// accept.
template <typename Row, size_t N>
constexpr const Row* row_of(const std::array<Row, N>& table, string_view key) {
  for (const Row& r : table)
    if (r.key == key) return &r;
  return nullptr;
}

}  // namespace

// The two numbers of a row add up to the beats per clip quoted in its text: RAZAVA has 4 + 2 = 6,
// TALVEK 6 + 4 = 10 and CINEMATIC 6 + 5 = 11. VALORANT quotes no figure. Nothing checks this, so
// change the text together with the numbers. More rows than STYLE_COUNT will not compile, and a
// key without a row is caught in assemble_styles.
constexpr std::array<Pacing, STYLE_COUNT> STYLE_PACING = {{
    {"RAZAVA", 4, 2, "Punchy barrage (~6 beats/clip), drop a breather mid-montage."},
    {"HYPE", 3, 2, "Fast & punchy (~5 beats/clip), high energy throughout."},
    {"PHONK", 3, 2, "Hard barrage (~5 beats/clip), cut tight on the beat."},
    {"CLEAN", 4, 4, "Let it breathe (~8 beats/clip), fewer cuts, gameplay reads."},
    {"VENNIX", 4, 3, "Medium flow (~7 beats/clip), breathe a little between kills."},
    {"TALVEK", 6, 4,
     "Long pro takes (~10 beats/clip), keep whole fights intact and give confirmed plays a small "
     "visual settle."},
    {"PRISTINE", 6, 4,
     "Authored pro flow (~10 beats/clip): readable setup, varied breathing room, strongest "
     "confirmed play closes."},
    {"PRISTINE_HYPE", 4, 3,
     "Selective high energy (~7 beats/clip): fast drives, one breather, hero accents only."},
    {"WARMFLOW", 4, 4, "Smooth & flowing (~8 beats/clip), melodic, unhurried."},
    {"CINEMATIC", 6, 5, "Slow long takes (~11 beats/clip), the hero kill lingers."},
    {"OVEREDIT", 3, 3, "Short & punchy (~6 beats/clip); the velocity slow-mo adds the impact."},
    {"VALORANT", 3, 3,
     "Tight staccato one-tap barrage synced to the EDM drop; let the ACE/clutch linger in "
     "slow-mo."},
}};

// In each row the second number is the smallest of the first four, then come the third, the first
// and the fourth, and the last is 0.0. HYPE shows it with 0.34, 0.48, 1.0 and 1.22. PRISTINE has
// the lowest values of the table, from 0.1 to 0.58. These numbers are copied into each Style, so
// this table is the one place to edit them.
constexpr std::array<ImpactPolicy, STYLE_COUNT> STYLE_IMPACT_POLICY = {{
    {"RAZAVA", 1.0, 0.28, 0.42, 1.18, 0.0},
    {"HYPE", 1.0, 0.34, 0.48, 1.22, 0.0},
    {"PHONK", 0.96, 0.25, 0.38, 1.16, 0.0},
    {"CLEAN", 0.72, 0.18, 0.3, 0.86, 0.0},
    {"VENNIX", 0.86, 0.22, 0.36, 1.0, 0.0},
    {"TALVEK", 0.42, 0.14, 0.22, 0.62, 0.0},
    {"PRISTINE", 0.34, 0.1, 0.18, 0.58, 0.0},
    {"PRISTINE_HYPE", 0.68, 0.2, 0.32, 0.94, 0.0},
    {"WARMFLOW", 0.7, 0.18, 0.3, 0.84, 0.0},
    {"CINEMATIC", 0.7, 0.18, 0.3, 0.92, 0.0},
    {"OVEREDIT", 0.98, 0.3, 0.44, 1.18, 0.0},
    {"VALORANT", 0.96, 0.16, 0.28, 1.16, 0.0},
}};

// The last two numbers are the smallest source size, as opposed to the output size earlier in the
// row. Both 16:9 presets ask for a source as large as their output, while the 9:16 one writes
// 1080x1920 from a source of at least 1080x1080. The table only states these limits; code that
// uses a preset has to compare them with the real source.
constexpr std::array<ExportPreset, 3> EXPORT_PRESETS = {{
    {"master_1080p60", "1080p60 master", 1920, 1080, 60, "16:9", 1920, 1080,
     "Recommended high-quality CRF-18 master for Fortnite montages."},
    {"delivery_1440p60", "1440p60 delivery", 2560, 1440, 60, "16:9", 2560, 1440,
     "Optional 1440p60 delivery, enabled only when the source supports it."},
    {"short_9x16", "9:16 short", 1080, 1920, 60, "9:16", 1080, 1080,
     "HUD-safe vertical Fortnite short export."},
}};

namespace {

// Merges the per-style tables into one flat record per key. Evaluated by the compiler, so a
// missing row is a build error rather than a surprise at run time.
constexpr std::array<Style, STYLE_COUNT> assemble_styles() {
  // The result follows the order of STYLE_KEYS, so out[i] belongs to STYLE_KEYS[i] however the
  // source tables are sorted.
  std::array<Style, STYLE_COUNT> out{};
  for (size_t i = 0; i < STYLE_COUNT; ++i) {
    string_view key = STYLE_KEYS[i];
    const StyleInfo* info = row_of(STYLE_INFO, key);
    const StyleGuidance* guide = row_of(STYLE_GUIDANCE, key);
    const StyleSongs* songs = row_of(STYLE_SONGS, key);
    const ImpactPolicy* impact = row_of(STYLE_IMPACT_POLICY, key);
    // Reaching a throw during constant evaluation makes the initialiser of STYLES invalid, which
    // is how the build stops. Pacing is tested here although it is not stored in Style, so that
    // find_pacing has a row for every style key. Songs are left out of the test because they have
    // a fallback.
    if (!info || !guide || !impact || !row_of(STYLE_PACING, key))
      throw "every style table needs a row for every style key";
    // Without a song row the list becomes a span of one element over the default query. It points
    // into STYLE_INFO, which is static, so it stays valid after this function returns.
    std::span<const string_view> list =
        songs ? songs->songs : std::span<const string_view>(&info->song, 1);
    // Keeps the two places that name the default query in step: RAZAVA, for example, has "travis
    // scott goosebumps" both in STYLE_INFO and at the front of RAZAVA_SONGS. The empty test must
    // come first, because front() on an empty span is undefined. The one-element fallback passes
    // by construction.
    if (list.empty() || list.front() != info->song)
      throw "a style's song list starts with its default query";
    // Filled by position, so the order must match the fields of Style. The literal true is the
    // built flag, which is therefore set for every style. The impact numbers are copied, while the
    // song list still refers to the arrays above.
    out[i] =
        Style{key,          info->label,  info->song, info->desc,   true, guide->quality_target,
              guide->intro, guide->outro, guide->sfx, guide->avoid, list, *impact};
  }
  return out;
}

}  // namespace

// Declaring the result constexpr forces assemble_styles to run in the compiler. It also means
// other static initialisers can read STYLES without depending on initialisation order.
constexpr std::array<Style, STYLE_COUNT> STYLES = assemble_styles();

// Exact lookup with no case folding or default: "HYPE" is found, "hype" gives null. Use style()
// for names typed by a user.
const Style* find_style(std::string_view key) { return row_of(STYLES, key); }
const Pacing* find_pacing(std::string_view key) { return row_of(STYLE_PACING, key); }
// Reads the source table, whose numbers equal the impact_policy copy inside Style. There is no
// variant with a fallback; style(name).impact_policy gives one.
const ImpactPolicy* find_impact_policy(std::string_view key) {
  return row_of(STYLE_IMPACT_POLICY, key);
}
// Preset keys are lower case, such as "master_1080p60", so they must not go through style_key:
// upper-casing would make them match nothing.
const ExportPreset* find_export_preset(std::string_view key) { return row_of(EXPORT_PRESETS, key); }

namespace {

// Turns an optional name into a table key. An absent or empty name becomes DEFAULT_STYLE, and
// "pristine_hype" becomes "PRISTINE_HYPE". Spaces are not trimmed, so " hype" becomes " HYPE",
// matches no row and ends in the callers' fallback.
std::string style_key(std::optional<std::string_view> name) {
  if (!name || name->empty()) return std::string(DEFAULT_STYLE);
  std::string key(*name);
  // The cast to unsigned char is required: toupper is undefined for negative values other than
  // EOF, and bytes of non-ASCII text can be negative in a plain char.
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return key;
}

}  // namespace

// Never reports an unknown name; callers that need to know must use find_style. The temporary key
// string lives until the lookup has finished, and the result refers to STYLES rather than to that
// string.
const Style& style(std::optional<std::string_view> name) {
  const Style* s = find_style(style_key(name));
  // DEFAULT_STYLE has to be a key of STYLES, since this second lookup is dereferenced without a
  // null test.
  return s ? *s : *find_style(DEFAULT_STYLE);
}

// Normalises and falls back just as style() does, so both return rows of the same style for the
// same name. "clean" gives 4 and 4, and an unknown name gives the default style's pacing, under
// the same condition on DEFAULT_STYLE.
const Pacing& pacing(std::optional<std::string_view> name) {
  const Pacing* p = find_pacing(style_key(name));
  return p ? *p : *find_pacing(DEFAULT_STYLE);
}

// Leaves out the style key, because the object is nested inside the JSON of its style.
Json to_json(const ImpactPolicy& p) {
  return Json{{"standard", p.standard},
              {"knock", p.knock},
              {"finish", p.finish},
              {"hero", p.hero},
              {"body_transition", p.body_transition}};
}

// The key is not part of the object, so the caller has to keep track of which style it belongs to.
Json to_json(const Pacing& p) { return Json{{"pre", p.pre}, {"post", p.post}, {"flow", p.flow}}; }

// The key is left out here too, so a caller listing several styles must index them itself. Pacing
// is not included and has its own to_json. The field names are what readers of the JSON see, so
// renaming one changes the output format.
Json to_json(const Style& s) {
  // The list is built element by element and keeps its order, so the first entry is the default
  // query, the same text as "song".
  Json songs = Json::array();
  for (string_view q : s.songs) songs.push_back(q);
  return Json{{"label", s.label},
              {"song", s.song},
              {"desc", s.desc},
              {"built", s.built},
              {"quality_target", s.quality_target},
              {"intro", s.intro},
              {"outro", s.outro},
              {"sfx", s.sfx},
              {"avoid", s.avoid},
              {"songs", songs},
              {"impact_policy", to_json(s.impact_policy)}};
}

// Writes the output size and the minimum source size under separate names, so a reader can decide
// whether a preset suits its source. The key is added by export_presets_json.
Json to_json(const ExportPreset& p) {
  return Json{{"label", p.label},
              {"width", p.width},
              {"height", p.height},
              {"fps", p.fps},
              {"aspect", p.aspect},
              {"source_min_width", p.source_min_width},
              {"source_min_height", p.source_min_height},
              {"description", p.description}};
}

// Maps each preset key to its object, which is why the objects themselves carry no key. A preset
// added to EXPORT_PRESETS appears here without further change, but its key must be unique, as a
// repeated one would overwrite the earlier entry.
Json export_presets_json() {
  Json out = Json::object();
  for (const ExportPreset& p : EXPORT_PRESETS) out[std::string(p.key)] = to_json(p);
  return out;
}

}  // namespace rvn::media
