// The twelve montage styles and the delivery presets: data only. Every per-style table has one
// row per style key, in the fixed order the page lists them; RAZAVA is the fallback everywhere.
#pragma once
#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "core/json.h"

namespace rvn::media {

inline constexpr std::string_view DEFAULT_STYLE = "RAZAVA";
inline constexpr size_t STYLE_COUNT = 12;
inline constexpr std::array<std::string_view, STYLE_COUNT> STYLE_KEYS = {
    "RAZAVA",   "HYPE",          "PHONK",    "CLEAN",     "VENNIX",   "TALVEK",
    "PRISTINE", "PRISTINE_HYPE", "WARMFLOW", "CINEMATIC", "OVEREDIT", "VALORANT"};

// Accent weights (1.0 = full strength) for the four accent lanes of a kill.
struct ImpactPolicy {
  std::string_view key;
  double standard;
  double knock;
  double finish;
  double hero;
  double body_transition;  // carried and served; no accent reads it
};

// Beats of gameplay kept before and after each kill moment, and the sentence the page shows.
struct Pacing {
  std::string_view key;
  int pre;
  int post;
  std::string_view flow;
};

// One flat style record, assembled from the tables below when the program is built.
struct Style {
  std::string_view key;
  std::string_view label;
  std::string_view song;  // default music search query; always songs[0]
  std::string_view desc;
  bool built;
  std::string_view quality_target;
  std::string_view intro;
  std::string_view outro;
  std::string_view sfx;
  std::string_view avoid;
  std::span<const std::string_view> songs;
  ImpactPolicy impact_policy;
};

struct ExportPreset {
  std::string_view key;
  std::string_view label;
  int width;
  int height;
  int fps;
  std::string_view aspect;
  int source_min_width;
  int source_min_height;
  std::string_view description;
};

extern const std::array<Style, STYLE_COUNT> STYLES;
extern const std::array<Pacing, STYLE_COUNT> STYLE_PACING;
extern const std::array<ImpactPolicy, STYLE_COUNT> STYLE_IMPACT_POLICY;
extern const std::array<ExportPreset, 3> EXPORT_PRESETS;
inline constexpr std::string_view DEFAULT_EXPORT_PRESET = "master_1080p60";
inline constexpr std::array<std::string_view, 2> SHORT_CANVAS_MODES = {"crop", "blur"};
inline constexpr std::string_view DEFAULT_SHORT_CANVAS = "crop";

// The style record for a possibly absent, empty or mis-cased name; unknown names give RAZAVA's.
// Never fails.
const Style& style(std::optional<std::string_view> name = std::nullopt);
// The pacing row by the same rules.
const Pacing& pacing(std::optional<std::string_view> name = std::nullopt);

// Direct, case-sensitive lookups for consumers that apply their own fallbacks.
const Style* find_style(std::string_view key);
const Pacing* find_pacing(std::string_view key);
const ImpactPolicy* find_impact_policy(std::string_view key);
const ExportPreset* find_export_preset(std::string_view key);

// Records as the page receives them (the key itself is the caller's to add).
Json to_json(const Style& s);
Json to_json(const Pacing& p);
Json to_json(const ImpactPolicy& p);
Json to_json(const ExportPreset& p);
// EXPORT_PRESETS as one object keyed by preset key, in table order.
Json export_presets_json();

}  // namespace rvn::media
