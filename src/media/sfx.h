// Sound effects of a montage: an impact under every kill, a whoosh on cuts and one riser before
// the first kill. Each comes from a curated list of produced samples, prepared once into a
// normalised gallery file (16-bit 48 kHz stereo WAV, cut to the candidate's maximum length), and
// is chosen per style: a preset per style, the user's override per style in choice.json, and the
// user's own files in the custom folder. Resolution always ends in a file that exists: a missing
// source pack, a failed preparation or a dangling choice degrade to the default sample or to
// silence, never to a failed render.
#pragma once
#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "media/styles.h"

namespace rvn::media {

namespace fs = std::filesystem;

// Gallery version: prepared files are never rebuilt, so a change to the preparation takes a new
// tag (and with it new file names).
inline constexpr std::string_view SFX_VER = "p5";
inline constexpr std::array<std::string_view, 3> SFX_CATEGORIES = {"impact", "whoosh", "riser"};

// Custom files of this many bytes or fewer are ignored (neither listed nor used).
inline constexpr std::uintmax_t SFX_CUSTOM_MIN_BYTES = 1000;
// Length of the silent placeholder, in seconds.
inline constexpr double SFX_SILENCE_SECONDS = 0.05;
inline constexpr double SFX_SILENCE_TIMEOUT = 60;
inline constexpr double SFX_PREP_TIMEOUT = 120;

// One row of a candidate table. `source` is empty for the silent "none" entry. `builtin` names
// the own sound of the same role and character that plays when `source` is not installed (for a
// built-in sound: its own id; for "none": empty).
struct SfxCandidate {
  std::string_view id;
  std::string_view label;
  std::string_view source;
  double max_s;
  std::string_view builtin;

  bool is_builtin() const { return !builtin.empty() && builtin == id; }
};

struct SfxCategoryTable {
  std::string_view category;
  std::span<const SfxCandidate> candidates;
};

// The three candidate tables, in category order.
extern const std::array<SfxCategoryTable, 3> SFX_CANDIDATES;

// The asset folders under ASSETS_ROOT searched for a source file, in order; the first holding
// the name wins. sfx/reelvane holds the built-in pack that scripts/make-sfx synthesises.
inline constexpr std::array<std::string_view, 4> SFX_SOURCE_DIRS = {"sfx/mixkit", "sfx/cc0",
                                                                    "sfx/tessary", "sfx/reelvane"};

// One candidate id per category. Ids of custom files are "custom_{name}" or "custom". As a
// partial choice (saving), an empty id means "not given".
struct SfxChoice {
  std::string impact;
  std::string whoosh;
  std::string riser;

  // The id of a category; throws std::out_of_range for a name that is not a category.
  const std::string& operator[](std::string_view category) const;
  std::string& operator[](std::string_view category);
  bool operator==(const SfxChoice&) const = default;
};

Json to_json(const SfxChoice& choice);
// Reads the categories present as text; anything else stays empty.
SfxChoice sfx_choice_from_json(const Json& j);

inline const SfxChoice DEFAULT_CHOICE{"deep", "fast", "space"};
// The packaged application ships its own pack, so its default is audible.
inline const SfxChoice PORTABLE_DEFAULT_CHOICE{"rvslam", "rvfast", "rvsuction"};

struct SfxPreset {
  std::string_view style;
  std::string_view impact;
  std::string_view whoosh;
  std::string_view riser;
};
extern const std::array<SfxPreset, STYLE_COUNT> STYLE_SFX_PRESET;

// Mix rules per style: cooldowns in seconds, weights as multipliers.
struct SfxRule {
  std::string_view style;
  double whoosh_cooldown;
  double impact_cooldown;
  double impact_weight;
  double whoosh_weight;
  double riser_weight;
  double outro_weight;
};
extern const std::array<SfxRule, STYLE_COUNT> STYLE_SFX_RULES;

// The style's mix rule (upper-cased first); RAZAVA's row for a style missing from the table.
const SfxRule& sfx_rule(std::string_view style);

// The candidates that exist in this edition, in table order. The portable edition keeps only
// the built-in sounds and impact {none}, whoosh {cc0whoosh, none}, riser {none}. An unknown
// category has none.
std::vector<const SfxCandidate*> available_sfx_candidates(std::string_view category, bool portable);

// The row of `id` in the category's table; null when there is none.
const SfxCandidate* find_sfx_candidate(std::string_view category, std::string_view id);

// The style's preset: the style's row (the key upper-cased), else DEFAULT_CHOICE. In the portable
// edition each of the row's sounds is replaced by its built-in of the same character.
SfxChoice sfx_preset(std::string_view style, bool portable);

// The active choice from the user's saved ids of the style (empty ids count as unset): saved id,
// else the preset's, else the default. "none" is a real choice.
SfxChoice active_sfx_choice(const SfxChoice& saved, std::string_view style, bool portable);

// Where the SFX files live and how warnings are reported. Empty fields come from the path table
// (SFX_DIR, SFX_CUSTOM_DIR, ASSETS_ROOT, PORTABLE) and the application log.
struct SfxOptions {
  fs::path sfx_dir;
  fs::path custom_dir;
  fs::path assets_root;
  std::optional<bool> portable;
  std::function<void(const std::string&)> log;
};

// ---- pure builders --------------------------------------------------------------------------

// "ffmpeg -y -hide_banner -loglevel error -f lavfi -i anullsrc=r=48000:cl=stereo -t 0.05
//  -c:a pcm_s16le {file}"
std::vector<std::string> sfx_silence_command(const std::string& ff, const fs::path& file);

// The preparation filter: impacts only reformat; whooshes and risers first lose their leading
// silence below -50 dB.
std::string sfx_prep_filter(std::string_view category);

// "ffmpeg -y -hide_banner -loglevel error [-ss {offset:.3f}] -i {source} -af {filter}
//  -t {max_s:.2f} -c:a pcm_s16le {file}"; the seek only when offset > 0.003 s.
std::vector<std::string> sfx_prep_command(const std::string& ff, std::string_view category,
                                          const fs::path& source, double offset, double max_s,
                                          const fs::path& file);

// Finds the loudest point of an impact in mono 22,050 Hz samples fed in chunks. The offset is
// the time of the first sample with the largest absolute value minus 0.01 s (never negative),
// so the thump lands 10 ms into the prepared file; 0 with fewer than 256 samples.
class ImpactPeakScan {
 public:
  void push(const float* samples, size_t count);
  double offset() const;

 private:
  size_t count_ = 0;
  size_t peak_index_ = 0;
  float peak_ = -1.0f;
};

// The impact's seek offset from its decoded audio (through the beat module's decoder). Any
// failure of the decode gives 0. Never fails.
double impact_offset(const fs::path& source);

// ---- files ----------------------------------------------------------------------------------

// SFX_DIR/gallery/{category}_{id}_p2.wav
fs::path sfx_path(std::string_view category, std::string_view id, const SfxOptions& options = {});

// The first of the source folders under ASSETS_ROOT holding `name`; absent when none does.
std::optional<fs::path> find_sfx_source(std::string_view name, const SfxOptions& options = {});

// Prepares every missing gallery file of the available candidates. A missing source or a failed
// preparation leaves a silent file and a warning line; the gallery is complete after one pass.
// Throws only when not even silence can be written (an unwritable folder).
void build_sfx_gallery(const SfxOptions& options = {});

// The editor's gallery record: {"style", "choice", "preset", "categories": {category: [{"id",
// "label", "file", "builtin", "available"}...]}}, candidates first, then the custom files.
// Prepares the gallery first. An entry whose source is not installed has "available": false, its
// "file" is the sound that plays in its place (its built-in, else silence) and "uses_label"
// names that built-in.
Json sfx_manifest(std::string_view style = DEFAULT_STYLE, const SfxOptions& options = {});

// The active choice of a style (upper-cased; RAZAVA when empty). A damaged choice file reads as
// holding no saved choices. Never fails.
SfxChoice load_sfx_choice(std::string_view style = DEFAULT_STYLE, const SfxOptions& options = {});

// Sets the non-empty ids of `partial` under the style (upper-cased; RAZAVA when empty), keeping
// everything else in the file, and returns the style's new active choice. A damaged file is kept
// aside before it is replaced. Throws rvn::Error when the file cannot be written.
SfxChoice save_sfx_choice(std::string_view style, const SfxChoice& partial,
                          const SfxOptions& options = {});

// One category's id to a file that exists: the custom file (over 1000 bytes), else the gallery
// file of the id, else that of its built-in sound of the same character (logged), else that of
// the category's default (or the default's built-in), else the silent "none" file (written when
// missing). Ids holding a path separator never name a file.
fs::path resolve_sfx(std::string_view category, std::string_view id,
                     const SfxOptions& options = {});

struct SfxFiles {
  fs::path impact;
  fs::path whoosh;
  fs::path riser;
};

// Prepares the gallery and resolves the style's active choice: three files that exist.
SfxFiles ensure_sfx(std::string_view style = DEFAULT_STYLE, const SfxOptions& options = {});

}  // namespace rvn::media
