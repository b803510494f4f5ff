// A timeline clip's own treatment on top of the style's look: a colour adjustment preset with a
// strength, one short caption, a canvas (the clip shrunk over a blurred copy, a solid colour or a
// pattern) and a mask. The filters are spliced into the clip's effect graph just before its
// output label [v], in the order adjustment, caption, canvas, mask, so they ride in the clip's own
// cut-and-grade run (no encode of their own).
//
// No text from the user becomes filter text: every number is clamped, every choice comes from a
// fixed list (a value outside it falls back to its default, or means no treatment where the list
// has no default), colours must be six hexadecimal digits, and the caption is escaped for
// drawtext. Nothing here fails on a malformed record; all of it is pure.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"

namespace rvn::render {

namespace fs = std::filesystem;

// The adjustment's filter chain ("" for none): preset "cool", "film", "mono", "warm" or
// "clarity" (anything else: none), strength 0..1 (default 0.55; 0 or less: none).
std::string clip_adjustment_filter(const Json& adjustment);
// `graph` with ",{filter}" inserted before its first [v]; unchanged for no filter or no [v].
std::string apply_clip_adjustment(const std::string& graph, const Json& adjustment);

// The caption's drawtext over a segment of `duration` seconds ("" for none): the text with runs
// of white space collapsed, trimmed and cut to 80 characters; style "impact"/"clean"/"minimal",
// position "bottom"/"top"/"center", animation "fade"/"none". `fonts_dir` holds Anton and Bebas
// Neue.
std::string clip_caption_filter(const Json& caption, double duration, const fs::path& fonts_dir);
std::string apply_clip_caption(const std::string& graph, const Json& caption, double duration,
                               const fs::path& fonts_dir);

// `graph` with the canvas and then the mask appended (either may be absent or unusable).
std::string apply_clip_canvas_mask(const std::string& graph, const Json& canvas, const Json& mask);

// The clip record's adjustment, caption, canvas and mask applied to its segment graph.
std::string apply_clip_treatments(const std::string& graph, const Json& clip_record,
                                  double duration, const fs::path& fonts_dir);

// The treatments of a clip record that draw something ("adjustment", "caption", "canvas",
// "mask"), for the render log.
std::vector<std::string> drawn_treatments(const Json& clip_record, double duration);

// The treatments a clip record carries (a value other than null under one of those four keys)
// that draw nothing on a segment of `duration` seconds: an unknown preset, an empty caption, a
// canvas or mask that is off. The render logs them so a treatment sent and not seen is explained.
std::vector<std::string> undrawn_treatments(const Json& clip_record, double duration);

namespace detail {

// The caption text as drawn: white space runs collapsed to one blank, trimmed, at most 80
// characters (whole UTF-8 characters).
std::string caption_text(const Json& text);

// "RRGGBB" upper-cased when the value is exactly six hex digits after trimming and dropping one
// leading "#"; else `fallback`.
std::string hex6(const Json& value, const std::string& fallback);

}  // namespace detail
}  // namespace rvn::render
