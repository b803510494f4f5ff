/*
 * Turns the adjustment, caption, canvas and mask of a clip's JSON record into FFmpeg filter text
 * and works it into the clip's effect graph, a plain string whose output is labelled [v].
 * Adjustment and caption are inserted in front of that label and so extend the existing chain.
 * Canvas and mask rename it to a private label and append a branch that reads it and ends in a new
 * [v], which leaves an output for the next step. An unusable treatment leaves the graph as it was.
 * The two reporting functions run the same builders.
 */
#include "render/treatments.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/text.h"
#include "media/filter_text.h"
#include "media/runner.h"
#include "render/outro.h"

namespace rvn::render {

namespace {

using core::fmt3;

// The pointer refers into `record` and must not outlive it. A key holding JSON null still yields a
// pointer, so callers test the type.
const Json* field(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) return nullptr;
  return &record[key];
}

// record[key] as a number in lo..hi; `fallback` when it is absent or not a number.
double num_or(const Json& record, const char* key, double fallback, double lo, double hi) {
  const Json* v = field(record, key);
  // The fallback is clamped too, because a caller's upper bound can depend on other values: a mask
  // at x = 0.5 allows w up to 0.5, so the default 0.84 becomes 0.5.
  if (!v || !v->is_number()) return std::clamp(fallback, lo, hi);
  double x = v->get<double>();
  if (!std::isfinite(x)) return std::clamp(fallback, lo, hi);
  return std::clamp(x, lo, hi);
}

// The lower-cased, trimmed text of record[key] when it is one of `choices`; else `fallback`.
std::string choice(const Json& record, const char* key, const std::vector<std::string>& choices,
                   const std::string& fallback) {
  const Json* v = field(record, key);
  if (!v || !v->is_string()) return fallback;
  std::string s = core::lower(core::trim(v->get<std::string>()));
  return std::find(choices.begin(), choices.end(), s) != choices.end() ? s : fallback;
}

// The first [v] of `graph` relabelled `label`, and the position after it; npos without a [v].
size_t relabel_output(std::string& graph, const std::string& label) {
  size_t at = graph.find("[v]");
  if (at == std::string::npos) return at;
  graph.replace(at, 3, label);
  return at + label.size();
}

std::string insert_before_output(const std::string& graph, const std::string& filter) {
  if (filter.empty()) return graph;
  size_t at = graph.find("[v]");
  if (at == std::string::npos) return graph;
  std::string out = graph;
  out.insert(at, "," + filter);
  return out;
}

// 2 x (n / 2 rounded, ties to even), at least 2.
int even_size(double n) { return std::max(2, 2 * static_cast<int>(std::nearbyint(n / 2))); }

struct CaptionStyle {
  const char* name;
  const char* font;
  int size;
  const char* colour;
  int border;
  const char* border_colour;
};
const CaptionStyle CAPTION_STYLES[] = {
    {"impact", "Anton", 62, "0xFFFFFF", 5, "0x090C12"},
    {"clean", "Segoe UI", 42, "0xF7FBFF", 2, "0x10151D"},
    {"minimal", "Bebas Neue", 36, "0xFFFFFF", 1, "0x090C12"},
};

// Returns the text to append and, as a side effect, renames the output in `graph`. The two belong
// together: the caller must append the result to the same string, or the graph is left without
// [v].
std::string canvas_branch(const Json& canvas, std::string& graph) {
  std::string mode = choice(canvas, "mode", {"blur", "color", "pattern"}, "");
  if (mode.empty()) return "";
  const int W = media::W, H = media::H;
  double scale = num_or(canvas, "scale", 0.88, 0.5, 1.0);
  int fw = even_size(W * scale), fh = even_size(H * scale);
  int x = std::max(0, (W - fw) / 2), y = std::max(0, (H - fh) / 2);
  if (relabel_output(graph, "[rvnbase]") == std::string::npos) return "";
  if (mode == "blur") {
    double intensity = num_or(canvas, "intensity", 0.65, 0.0, 1.0);
    int b = std::max(4, static_cast<int>(std::nearbyint(8 + 26 * intensity)));
    std::string preset = choice(canvas, "preset", {"cool", "mist", "soft", "vivid"}, "soft");
    std::string grade = preset == "mist"    ? "eq=saturation=0.80:brightness=-0.025,"
                        : preset == "cool"  ? "eq=saturation=1.16:brightness=-0.015,"
                                              "colorbalance=bs=0.08:bm=0.04,"
                        : preset == "vivid" ? "eq=contrast=1.08:saturation=1.34:brightness=0.01,"
                                            : "";
    // An output label can feed only one input, so split makes two copies: one is blurred at full
    // size, the other is shrunk and laid over it at x, y.
    return fmt::format(
        ";[rvnbase]split=2[rvnbg][rvnfg];[rvnbg]{}boxblur={}:2[rvnblur];"
        "[rvnfg]scale={}:{}:flags=lanczos[rvnfit];"
        "[rvnblur][rvnfit]overlay={}:{}:shortest=1,format=yuv420p[v]",
        grade, b, fw, fh, x, y);
  }
  std::string colour = detail::hex6(field(canvas, "color") ? canvas["color"] : Json(), "11151C");
  std::string texture;
  if (mode == "pattern") {
    std::string accent =
        detail::hex6(field(canvas, "accent") ? canvas["accent"] : Json(), "2FD6C7");
    std::string pattern = choice(canvas, "pattern", {"dots", "grid", "stripes"}, "grid");
    double strength = num_or(canvas, "strength", 0.42, 0.0, 1.0);
    int gw = 96, gh = 96, thickness = 2;
    if (pattern == "stripes") gw = 64, gh = 64, thickness = 22;
    if (pattern == "dots") gw = 72, gh = 72, thickness = 5;
    texture = fmt::format(",drawgrid=width={}:height={}:thickness={}:color=0x{}@{}", gw, gh,
                          thickness, accent, fmt3(strength));
  }
  // The colour source runs for 86400 seconds, a whole day, so shortest=1 is what ends the overlay
  // when the clip ends.
  return fmt::format(
      ";color=c=0x{}:s={}x{}:r=60:d=86400,format=rgba{}[rvncanvas];"
      "[rvnbase]scale={}:{}:flags=lanczos[rvnfit];"
      "[rvncanvas][rvnfit]overlay={}:{}:shortest=1,format=yuv420p[v]",
      colour, W, H, texture, fw, fh, x, y);
}

std::string mask_branch(const Json& mask, std::string& graph) {
  if (!mask.is_object()) return "";
  if (const Json* on = field(mask, "enabled"); on && *on == false) return "";
  const Json* kind = field(mask, "type");
  // A missing or null "type" gives way to "shape", and with neither the mask is a rectangle, so
  // even an empty object masks.
  if (!kind || kind->is_null()) kind = field(mask, "shape");
  std::string type = "rectangle";
  if (kind && !kind->is_null()) {
    if (!kind->is_string()) return "";
    type = core::lower(core::trim(kind->get<std::string>()));
    if (type != "ellipse" && type != "rounded" && type != "rectangle") return "";
  }
  const int W = media::W, H = media::H;
  double x = num_or(mask, "x", 0.08, 0.0, 1.0);
  double y = num_or(mask, "y", 0.08, 0.0, 1.0);
  // The width may only use what is left to the right of x. The inner max matters near x = 1, since
  // std::clamp needs lo <= hi.
  double w = num_or(mask, "w", 0.84, 0.05, std::max(0.05, 1.0 - x));
  double h = num_or(mask, "h", 0.84, 0.05, std::max(0.05, 1.0 - y));
  double radius = num_or(mask, "radius", 0.18, 0.0, 0.5);
  double feather = num_or(mask, "feather", 0.0, 0.0, 1.0);
  // Tells a number set in the record from a default. `radius` is 0.18 when absent, so testing the
  // variable would send plain rectangles down the matte path as well.
  auto given = [&](const char* key) {
    const Json* v = field(mask, key);
    return v && v->is_number() && v->get<double>() != 0;
  };
  // A rectangle with neither feather nor radius is cropped out and enlarged to fill the frame,
  // with no black around it. The second crop removes what the scaling leaves over.
  if (type == "rectangle" && !given("feather") && !given("radius")) {
    if (relabel_output(graph, "[rvnmasked]") == std::string::npos) return "";
    return fmt::format(
        ";[rvnmasked]crop=iw*{:.4f}:ih*{:.4f}:iw*{:.4f}:ih*{:.4f},"
        "scale={}:{}:force_original_aspect_ratio=increase,crop={}:{},setsar=1[v]",
        w, h, x, y, W, H, W, H);
  }
  double cx = W * (x + w / 2), cy = H * (y + h / 2);
  double rx = std::max(1.0, W * w / 2), ry = std::max(1.0, H * h / 2);
  // An expression in pixel coordinates that is 1 within the shape and 0 elsewhere. The matte's
  // alpha, 255*(1-inside), is then 0 over the visible part and 255 around it.
  std::string inside;
  if (type == "ellipse") {
    inside = fmt::format("lte(pow((X-{0})/{1},2)+pow((Y-{2})/{3},2),1)", fmt3(cx), fmt3(rx),
                         fmt3(cy), fmt3(ry));
  } else if (type == "rounded") {
    // With rx = 400, ry = 200 and radius 0.18, c = 36: a pixel passes when it lies within 36 of
    // the inner box of half sides 364 and 164. The outer corner is hypot(36, 36) = 50.9 away and
    // drops out.
    double c = std::max(1.0, std::min(rx, ry) * radius);
    inside = fmt::format("lte(hypot(max(abs(X-{0})-{1},0),max(abs(Y-{2})-{3},0)),{4})", fmt3(cx),
                         fmt3(rx - c), fmt3(cy), fmt3(ry - c), fmt3(c));
  } else {
    inside = fmt::format("between(X,{},{})*between(Y,{},{})", fmt3(W * x), fmt3(W * (x + w)),
                         fmt3(H * y), fmt3(H * (y + h)));
  }
  // The matte is drawn once, as a still of opaque black outside the shape laid over the picture
  // (repeated for every frame): the same look as the editor's mask over a black stage, at the
  // cost of one frame's expression instead of one per frame.
  std::string soften;
  if (feather > 0) {
    // The blur radius follows the frame's shorter side: 1000 pixels and feather 0.5 give 17.5. It
    // applies to alpha alone, as the matte is one flat black.
    double e = std::clamp(std::min(W, H) * feather * 0.035, 1.0, 48.0);
    soften =
        fmt::format(",boxblur=luma_radius=0:luma_power=0:alpha_radius={:.2f}:alpha_power=1", e);
  }
  if (relabel_output(graph, "[rvnmaskin]") == std::string::npos) return "";
  return fmt::format(
      ";color=c=black:s={}x{}:r=60:d=0.1,format=yuva444p,"
      "geq=lum='16':cb='128':cr='128':a='255*(1-{})'{}[rvnmatte];"
      "[rvnmaskin][rvnmatte]overlay=0:0:eof_action=repeat,format=yuv420p[v]",
      W, H, inside, soften);
}

}  // namespace

namespace detail {

std::string caption_text(const Json& text) {
  if (!text.is_string()) return "";
  std::string collapsed;
  bool blank = false;
  for (char c : text.get<std::string>()) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      blank = true;
      continue;
    }
    // A blank is written only once a further visible character arrives, so white space at either
    // end vanishes: "  a   b " becomes "a b".
    if (blank && !collapsed.empty()) collapsed += ' ';
    blank = false;
    collapsed += c;
  }
  // At most 80 characters, never cutting a UTF-8 sequence.
  size_t chars = 0, at = 0;
  for (; at < collapsed.size(); ++at) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The loop stops on the
    // first byte of the 81st character.
    if ((static_cast<unsigned char>(collapsed[at]) & 0xC0) == 0x80) continue;
    if (chars == 80) break;
    ++chars;
  }
  return core::trim(collapsed.substr(0, at));
}

std::string hex6(const Json& value, const std::string& fallback) {
  if (!value.is_string()) return fallback;
  std::string s = core::trim(value.get<std::string>());
  if (!s.empty() && s[0] == '#') s.erase(0, 1);
  if (s.size() != 6 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return fallback;
  return core::upper(s);
}

}  // namespace detail

std::string clip_adjustment_filter(const Json& adjustment) {
  std::string preset =
      choice(adjustment, "preset", {"cool", "film", "mono", "warm", "clarity"}, "");
  if (preset.empty()) return "";
  // The low bound lets a negative strength keep its sign for the next line, where zero or less
  // turns the adjustment off.
  double s = num_or(adjustment, "strength", 0.55, -1e9, 1.0);
  if (s <= 0) return "";
  if (preset == "clarity")
    return fmt::format("eq=contrast={}:saturation={}:brightness={},unsharp=5:5:{}:5:5:0.0",
                       fmt3(1 + 0.12 * s), fmt3(1 + 0.06 * s), fmt3(0.004 * s), fmt3(0.42 * s));
  if (preset == "warm")
    return fmt::format("colorbalance=rs={}:gs={}:bs={}:rm={}:gm=0.000:bm={}:rh={}:gh=0.000:bh={}",
                       fmt3(0.1 * s), fmt3(0.015 * s), fmt3(-0.08 * s), fmt3(0.05 * s),
                       fmt3(-0.04 * s), fmt3(0.025 * s), fmt3(-0.025 * s));
  if (preset == "cool")
    return fmt::format("colorbalance=rs={}:gs={}:bs={}:rm={}:gm=0.000:bm={}:rh={}:gh=0.000:bh={}",
                       fmt3(-0.08 * s), fmt3(0.01 * s), fmt3(0.1 * s), fmt3(-0.04 * s),
                       fmt3(0.05 * s), fmt3(-0.025 * s), fmt3(0.03 * s));
  if (preset == "mono") return "hue=s=" + fmt3(std::max(0.0, 1 - s));
  return fmt::format("eq=contrast={}:saturation={}:brightness={},colorbalance=rs={}:gs={}:bs={}",
                     fmt3(1 + 0.07 * s), fmt3(1 - 0.1 * s), fmt3(-0.006 * s), fmt3(0.025 * s),
                     fmt3(0.005 * s), fmt3(-0.02 * s));
}

std::string apply_clip_adjustment(const std::string& graph, const Json& adjustment) {
  return insert_before_output(graph, clip_adjustment_filter(adjustment));
}

std::string clip_caption_filter(const Json& caption, double duration, const fs::path& fonts_dir) {
  if (!caption.is_object() || !std::isfinite(duration)) return "";
  std::string text = detail::caption_text(field(caption, "text") ? caption["text"] : Json());
  if (text.empty()) return "";
  double d = std::max(0.05, duration);
  std::string style = choice(caption, "style", {"clean", "impact", "minimal"}, "impact");
  std::string position = choice(caption, "position", {"top", "bottom", "center"}, "bottom");
  std::string animation = choice(caption, "animation", {"fade", "none"}, "fade");
  const CaptionStyle* preset = &CAPTION_STYLES[0];
  for (const CaptionStyle& s : CAPTION_STYLES)
    if (style == s.name) preset = &s;
  std::string y = position == "top"      ? "h*0.18-text_h/2"
                  : position == "center" ? "h*0.50-text_h/2"
                                         : "h*0.72-text_h/2";
  // The fade takes a third of the segment, kept within 0.03 to 0.18 seconds: 3 s gives 0.18, 0.3 s
  // gives 0.1.
  double f = std::clamp(d / 3, 0.03, 0.18);
  // Rises over f, holds, then falls to 0 at d: for d = 3 the fall starts at 2.82. The max keeps
  // the fall from starting before the rise ends: d = 0.05 has f = 0.03, and the fall starts at
  // 0.03, not 0.02.
  std::string alpha = animation == "fade"
                          ? fmt::format("if(lt(t,{0}),t/{0},if(gt(t,{1}),({2}-t)/{0},1))", fmt3(f),
                                        fmt3(std::max(f, d - f)), fmt3(d))
                          : "1";
  std::optional<FontChoice> font = editor_font(preset->font, fonts_dir);
  fs::path font_file = font ? font->file : fonts_dir / FONT;
  return fmt::format(
      "drawtext=fontfile='{}':text={}:fontsize={}:fontcolor={}:borderw={}:bordercolor={}:"
      "shadowcolor=0x000000@0.72:shadowx=2:shadowy=2:x=w/2-text_w/2:y={}:alpha='{}':fix_bounds=1",
      media::detail::ff_filter_path(font_file), detail::escape_drawtext(text), preset->size,
      preset->colour, preset->border, preset->border_colour, y, alpha);
}

std::string apply_clip_caption(const std::string& graph, const Json& caption, double duration,
                               const fs::path& fonts_dir) {
  return insert_before_output(graph, clip_caption_filter(caption, duration, fonts_dir));
}

std::string apply_clip_canvas_mask(const std::string& graph, const Json& canvas, const Json& mask) {
  std::string out = graph;
  // Each branch changes `out` before its result is appended. The canvas goes first, so the mask
  // picks up the canvas's new [v] and covers the clip and its surroundings together.
  out += canvas_branch(canvas, out);
  out += mask_branch(mask, out);
  return out;
}

std::string apply_clip_treatments(const std::string& graph, const Json& clip_record,
                                  double duration, const fs::path& fonts_dir) {
  if (!clip_record.is_object()) return graph;
  static const Json none;
  auto part = [&](const char* key) -> const Json& {
    return clip_record.contains(key) ? clip_record[key] : none;
  };
  // The caption comes after the adjustment, so its colours are not graded, and before the canvas,
  // so it shrinks with the clip.
  std::string out = apply_clip_adjustment(graph, part("adjustment"));
  out = apply_clip_caption(out, part("caption"), duration, fonts_dir);
  return apply_clip_canvas_mask(out, part("canvas"), part("mask"));
}

std::vector<std::string> drawn_treatments(const Json& clip_record, double duration) {
  std::vector<std::string> out;
  if (!clip_record.is_object()) return out;
  static const Json none;
  auto part = [&](const char* key) -> const Json& {
    return clip_record.contains(key) ? clip_record[key] : none;
  };
  // The smallest graph with an output: a canvas or mask that draws changes it. Each is tried
  // alone, so neither can hide the other.
  const std::string probe = "[0:v]null[v]";
  if (!clip_adjustment_filter(part("adjustment")).empty()) out.push_back("adjustment");
  if (!clip_caption_filter(part("caption"), duration, fs::path("fonts")).empty())
    out.push_back("caption");
  if (apply_clip_canvas_mask(probe, part("canvas"), Json()) != probe) out.push_back("canvas");
  if (apply_clip_canvas_mask(probe, Json(), part("mask")) != probe) out.push_back("mask");
  return out;
}

std::vector<std::string> undrawn_treatments(const Json& clip_record, double duration) {
  std::vector<std::string> out;
  if (!clip_record.is_object()) return out;
  const std::vector<std::string> drawn = drawn_treatments(clip_record, duration);
  for (const char* key : {"adjustment", "caption", "canvas", "mask"}) {
    auto it = clip_record.find(key);
    if (it == clip_record.end() || it->is_null()) continue;
    if (std::find(drawn.begin(), drawn.end(), key) == drawn.end()) out.emplace_back(key);
  }
  return out;
}

}  // namespace rvn::render
