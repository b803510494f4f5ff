// The editor's per-clip treatments and overlay layers, reduced to small closed records before
// anything reaches the renderer. Each normaliser takes one raw value from the request body and
// never fails: choices outside their sets fall back, numbers are clamped, colours take one
// "#RRGGBB" form, media resolve only to files the system already knows, and a value that cannot
// be made valid comes back absent (the renderer then applies no treatment at all).
//
// What counts as a number: a JSON number, or text that reads as a decimal number ("12",
// " 1.5e2 ", "inf"). true/false and NaN are not numbers; infinities clamp to the range's ends.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "server/media_paths.h"

namespace rvn::server {

// One animatable property of a layer kind and the range its keyframe values are clamped to.
struct KeyframeProperty {
  std::string_view name;
  double lo;
  double hi;
};

inline constexpr KeyframeProperty TEXT_KEYFRAME_PROPERTIES[] = {
    {"x", 0, 100}, {"y", 0, 100}, {"size", 12, 240}, {"opacity", 0, 1}};
inline constexpr KeyframeProperty PICTURE_KEYFRAME_PROPERTIES[] = {
    {"x", 0, 100}, {"y", 0, 100}, {"width", 1, 100}, {"opacity", 0, 1}};
inline constexpr KeyframeProperty VIDEO_KEYFRAME_PROPERTIES[] = {
    {"x", 0, 100}, {"y", 0, 100}, {"opacity", 0, 1}};
// Used when a caller passes no table.
inline constexpr KeyframeProperty DEFAULT_KEYFRAME_PROPERTIES[] = {
    {"x", 0, 100}, {"y", 0, 100}, {"opacity", 0, 1}, {"width", 1, 100}, {"strength", 0, 1}};

// The clip's vol (also the intro's vol and the render's sfx_gain): 0.0..2.0, 1.0 when absent or
// not a number.
double normalize_gain(const Json& raw);
// "auto", "clean" or "velocity"; anything else is "auto".
std::string normalize_motion(const Json& raw);
// {"preset", "strength"} or absent (no object, unknown preset, "none", strength 0).
std::optional<Json> normalize_adjustment(const Json& raw);
// {"text", "style", "position", "animation"} or absent (no object, blank text).
std::optional<Json> normalize_caption(const Json& raw);
// A blur, colour or pattern background record, or absent.
std::optional<Json> normalize_canvas(const Json& raw);
// {"type", "x", "y", "w", "h"} (+ "feather", "radius") kept inside the frame, or absent.
std::optional<Json> normalize_mask(const Json& raw);

// Up to 32 points {"t", property...} sorted by time, times clamped to the layer's duration
// (itself clamped to 0.05..86400 s, 2.0 when not a number); absent when no point survives.
// An empty table means DEFAULT_KEYFRAME_PROPERTIES.
std::optional<Json> normalize_keyframes(const Json& raw, const Json& duration,
                                        std::span<const KeyframeProperty> properties = {});

// "#RRGGBB" upper case from "#abc", "abc", "#a1b2c3" or "a1b2c3"; `fallback` for anything else.
std::string normalize_color(const Json& raw, std::string_view fallback);

// Overlay layers. Each returns the closed record of its kind or absent.
std::optional<Json> normalize_text_layer(const Json& raw);
std::optional<Json> normalize_picture_layer(const Json& raw, const fs::path& media_dir);
std::optional<Json> normalize_effect_layer(const Json& raw);
std::optional<Json> normalize_audio_layer(const Json& raw, const fs::path& media_dir);
std::optional<Json> normalize_video_layer(const Json& raw, const ClipPathLookup& clip_path);

}  // namespace rvn::server
