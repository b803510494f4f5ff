/*
 * Turns the job's authored layers into stages for the finishing pass. layer_stage picks a builder
 * by kind; the builder reads the records, clamps their numbers, drops what it cannot draw and
 * returns either a filter chain or a function that writes a graph once the pass has assigned
 * labels and input numbers. Files are admitted by local_source, and animated values become ffmpeg
 * expressions through keyframe_expr. A builder's inputs have to be listed in the same order in
 * which its graph function later counts them. Times are montage seconds, and a kind with nothing
 * to draw gives no stage.
 */
#include "render/layers.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "core/json.h"
#include "core/paths.h"
#include "core/text.h"
#include "media/filter_text.h"
#include "media/runner.h"
#include "render/outro.h"

namespace rvn::render {

namespace {

constexpr int W = media::W;
constexpr int H = media::H;

// Fixed notation keeps exponents out of the filter text. Three decimals are used mostly for times,
// which are thus rounded to the millisecond; f5 serves positions and factors.
std::string f3(double x) { return fmt::format("{:.3f}", x); }
std::string f5(double x) { return fmt::format("{:.5f}", x); }

// The pointer refers into the record, so it is valid only while that record lives and is
// unchanged. A null value counts as absent, which lets the two-key form go on to the second name.
const Json* field(const Json& r, const char* key) {
  if (!r.is_object() || !r.contains(key) || r[key].is_null()) return nullptr;
  return &r[key];
}
const Json* field(const Json& r, const char* key, const char* other) {
  const Json* v = field(r, key);
  return v ? v : field(r, other);
}

bool finite_number(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

// The record's numbers: each key present must be a number, else every number takes its
// fallback (a record that cannot be read is drawn at its defaults rather than half-read).
struct Numbers {
  // Held by reference, so the record has to outlive this reader. The constructor's key list
  // decides what can spoil the record: with "start" as text, a valid "x" falls back as well.
  const Json& record;
  bool readable = true;
  Numbers(const Json& r, std::initializer_list<const char*> keys) : record(r) {
    for (const char* k : keys)
      if (const Json* v = field(r, k); v && !finite_number(*v)) readable = false;
  }
  double get(const char* key, double fallback) const {
    const Json* v = field(record, key);
    return readable && v ? v->get<double>() : fallback;
  }
};

std::string text_of(const Json& r, const char* key) {
  const Json* v = field(r, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// start in 0..T, duration in 0.05..max(0.05, T - start), end = min(max(0.05, T), start + d).
struct Window {
  double start, duration, end;
};
// With T = 10, a start of 9 and a duration of 4 give 9, 1 and 10. The start is clamped first
// because the room left for the duration depends on it, and the 0.05 floor keeps the duration
// positive for later divisions and fades.
Window window(double start, double duration, double T) {
  Window w;
  w.start = std::clamp(start, 0.0, std::max(0.0, T));
  w.duration = std::clamp(duration, 0.05, std::max(0.05, T - w.start));
  w.end = std::min(std::max(0.05, T), w.start + w.duration);
  return w;
}

std::string between(const Window& w) {
  return fmt::format("between(t,{},{})", f3(w.start), f3(w.end));
}

// Halving before rounding and doubling afterwards gives an even size, which 4:2:0 video needs. For
// a frame 1920 wide, 36 percent is 345.6, rounded to 346, so the box is 692 wide.
int even_box(double width_percent) {
  return std::max(2, 2 * static_cast<int>(std::nearbyint(W * width_percent / 200)));
}

std::string lower_ext(const fs::path& p) { return core::lower(p.extension().string()); }

// Compares path components rather than text, so /a/media2 does not count as below /a/media. The
// file has to be canonical already, since only the folder is resolved here. The folder itself is
// not below itself, and an empty folder setting admits nothing.
bool below(const fs::path& file, const fs::path& folder) {
  if (folder.empty()) return false;
  std::error_code ec;
  fs::path root = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f)
    if (f == file.end() || *f != *r) return false;
  return f != file.end();
}

// Clips may be stored as an object keyed by id or as an array. A ledger that cannot be read, or
// one without clips, gives an empty list instead of an error, so it simply admits no further
// files.
std::vector<fs::path> ledger_paths(const fs::path& ledger) {
  std::vector<fs::path> out;
  if (ledger.empty()) return out;
  std::optional<Json> doc = core::read_json_file(ledger);
  if (!doc || !doc->is_object() || !doc->contains("clips")) return out;
  const Json& clips = (*doc)["clips"];
  auto add = [&](const Json& entry) {
    if (entry.is_object() && entry.contains("path") && entry["path"].is_string())
      out.emplace_back(entry["path"].get<std::string>());
  };
  if (clips.is_object())
    for (const auto& [id, entry] : clips.items()) add(entry);
  if (clips.is_array())
    for (const Json& entry : clips) add(entry);
  return out;
}

struct Sticker {
  const char* key;
  const char* label;
  const char* accent;
  const char* dark;
  // x, y, width and height as fractions of the sticker's box, not of the frame, so the marks
  // follow the box when it moves or changes width.
  std::vector<std::array<double, 4>> bars;
};
const std::vector<Sticker>& stickers() {
  static const std::vector<Sticker> table = {
      {"target", "TARGET", "0x2FD6C7", "0x071016", {}},  // its cross is drawn apart
      {"bolt",
       "BOLT",
       "0xFFD24A",
       "0x221400",
       {{0.18, 0.18, 0.08, 0.64}, {0.74, 0.18, 0.08, 0.64}}},
      {"fire", "FIRE", "0xFF8A3D", "0x3D0810", {{0.43, 0.18, 0.14, 0.64}}},
      {"crown",
       "CROWN",
       "0xF6D36B",
       "0x241900",
       {{0.24, 0.22, 0.10, 0.46}, {0.45, 0.12, 0.10, 0.56}, {0.66, 0.22, 0.10, 0.46}}},
      {"skull",
       "SKULL",
       "0xE8EDF4",
       "0x11151C",
       {{0.34, 0.30, 0.10, 0.14}, {0.56, 0.30, 0.10, 0.14}}},
      {"gg", "GG", "0xFF6FB2", "0x260D25", {}},
  };
  return table;
}
// The result points into the static table, so it stays valid when the graph function runs later.
// An unknown key gives null, and the caller then skips the layer.
const Sticker* sticker_of(const Json& layer) {
  const Json* v = field(layer, "stickerKey", "sticker_key");
  if (!v || !v->is_string()) return nullptr;
  std::string key = core::lower(core::trim(v->get<std::string>()));
  for (const Sticker& s : stickers())
    if (key == s.key) return &s;
  return nullptr;
}

// x/y/width as "{value:.5f}" or their keyframe expression.
std::string animated(const Json& layer, const char* prop, double base, const Window& w) {
  const Json* kf = field(layer, "keyframes");
  // Keyframes may animate other properties only; keyframe_expr is then absent for this one and the
  // fixed value is used.
  if (kf)
    if (auto e = keyframe_expr(*kf, prop, base, w.start, w.duration)) return *e;
  return f5(base);
}

void skipped(const RenderLog& log, const std::string& kind, size_t index, const std::string& why) {
  if (log) log(fmt::format("  {} #{} skipped: {}", kind, index + 1, why));
}

// ---- the five kinds ----------------------------------------------------------------------------

std::optional<FinishStage> video_stage(const Json& layers, double T, const LayerFolders& folders,
                                       const RenderLog& log) {
  // One video layer after clamping. The record is copied along because its keyframes are read only
  // when the graph is written, after the job's layers may have gone.
  struct Lane {
    fs::path file;
    Json layer;
    bool below;
    std::string fit;
    Window w;
    double source_start, x, y, width, opacity, fg_scale;
  };
  std::vector<Lane> lanes;
  for (size_t i = 0; i < layers.size(); ++i) {
    const Json& l = layers[i];
    auto file = local_source(field(l, "src", "path") ? *field(l, "src", "path") : Json(),
                             SourceKind::video, folders);
    if (!file) {
      skipped(log, "video layer", i, "not a video in the media imports or clip folder");
      continue;
    }
    Numbers n(l, {"start", "duration", "sourceStart", "source_start", "x", "y", "width", "opacity",
                  "foregroundScale"});
    Lane lane;
    lane.file = *file;
    lane.layer = l;
    lane.below = core::lower(core::trim(text_of(l, "placement"))) == "below";
    std::string fit = core::lower(core::trim(text_of(l, "fit")));
    lane.fit = fit == "cover" || fit == "contain" ? fit : "contain";
    lane.w = window(n.get("start", 0), n.get("duration", 4.0), T);
    // sourceStart wins over source_start, and 0 is used when neither is given. A negative value is
    // raised to 0 below, so the seek cannot ask for a time before the file.
    double ss = n.get("sourceStart", n.get("source_start", 0));
    lane.source_start = std::max(0.0, ss);
    lane.x = std::clamp(n.get("x", 50), 0.0, 100.0);
    lane.y = std::clamp(n.get("y", 50), 0.0, 100.0);
    lane.width = std::clamp(n.get("width", 36), 1.0, 100.0);
    lane.opacity = std::clamp(n.get("opacity", 1), 0.0, 1.0);
    lane.fg_scale = std::clamp(n.get("foregroundScale", 0.88), 0.5, 1.0);
    lanes.push_back(std::move(lane));
  }
  if (lanes.empty()) return std::nullopt;
  // Layers placed below go behind a shrunken montage, the others on top of it. Each group is
  // sorted by start, and the stable sort keeps the job's order among equal starts, so later layers
  // in the list cover earlier ones.
  std::vector<Lane> backs, overs;
  for (Lane& l : lanes) (l.below ? backs : overs).push_back(l);
  auto by_start = [](const Lane& a, const Lane& b) { return a.w.start < b.w.start; };
  std::stable_sort(backs.begin(), backs.end(), by_start);
  std::stable_sort(overs.begin(), overs.end(), by_start);

  FinishStage stage;
  stage.name = "video layers";
  stage.from = T;
  // Inputs are added with the backgrounds first. The graph function relies on this: background k
  // reads input first + k and overlay k reads first + n + k, where n is the number of backgrounds.
  for (const std::vector<Lane>* group : {&backs, &overs})
    for (const Lane& l : *group) {
      stage.inputs.push_back(l.file);
      // The source loops without end so that a clip shorter than its window still fills it; the
      // trim in the graph is what stops it.
      stage.input_options.push_back({"-stream_loop", "-1", "-ss", f3(l.source_start)});
      stage.from = std::min(stage.from, l.w.start);
    }
  std::string D = f3(std::max(T, 0.05));
  // The lanes are captured by value, because the function runs only when the finishing graph is
  // built, long after this builder has returned.
  stage.graph = [backs, overs, D](const std::string& in, const std::string& out, int first) {
    std::vector<std::string> g;
    size_t n = backs.size();
    if (n == 0) {
      g.push_back(in + "format=rgba[rvnvbase0]");
    } else {
      // A filter label can be consumed only once, so the montage is split into one full-size copy
      // plus one copy for each background to shrink. With two backgrounds that is three outputs.
      std::string split = in + fmt::format("format=rgba,split={}[rvnvmain0]", n + 1);
      for (size_t k = 0; k < n; ++k) split += fmt::format("[rvnfgsrc{}]", first + k);
      g.push_back(split);
      for (size_t k = 0; k < n; ++k) {
        const Lane& l = backs[k];
        int i = first + static_cast<int>(k);
        std::string fit = l.fit == "cover" ? fmt::format(
                                                 "scale={}:{}:force_original_aspect_ratio=increase,"
                                                 "crop={}:{}",
                                                 W, H, W, H)
                                           : fmt::format(
                                                 "scale={}:{}:force_original_aspect_ratio=decrease,"
                                                 "pad={}:{}:(ow-iw)/2:(oh-ih)/2:color=black@0",
                                                 W, H, W, H);
        Json kf = field(l.layer, "keyframes") ? *field(l.layer, "keyframes") : Json();
        // The background is cut to the length of the montage and keeps a clock that starts at 0.
        // Its window is applied by the enable test of the overlay, and its keyframes already count
        // in montage seconds.
        g.push_back(
            fmt::format("[{}:v]trim=duration={},setpts=PTS-STARTPTS,{},format=rgba,{}"
                        "[rvnbgsrc{}]",
                        i, D, fit, alpha_filter(kf, l.opacity, l.w.start, l.w.duration), i));
        // The shrunken montage is padded back to the full frame because blend needs two pictures
        // of equal size. At scale 0.88, a 1920x1080 picture becomes 1690x952, rounded up to even
        // numbers, with transparent borders through which the background shows.
        g.push_back(
            fmt::format("[rvnfgsrc{0}]scale=ceil(iw*{1}/2)*2:ceil(ih*{1}/2)*2:flags=lanczos,"
                        "format=rgba,pad={2}:{3}:(ow-iw)/2:(oh-ih)/2:color=black@0[rvnfg{0}]",
                        i, f5(l.fg_scale), W, H));
      }
      g.push_back(fmt::format("color=c=black@0.0:s={}x{}:r=60:d={},format=rgba[rvnbg0]", W, H, D));
      // Two chains grow side by side: rvnbg collects the backgrounds on a transparent canvas, and
      // rvnvmain holds the montage, full size or shrunken. Step k reads label k - 1 of both and
      // writes label k, so the final overlay reads label n.
      for (size_t k = 1; k <= n; ++k) {
        const Lane& l = backs[k - 1];
        int i = first + static_cast<int>(k - 1);
        g.push_back(
            fmt::format("[rvnbg{}][rvnbgsrc{}]overlay=x=0:y=0:eof_action=pass:shortest=1:"
                        "format=auto:enable='{}'[rvnbg{}]",
                        k - 1, i, between(l.w), k));
        // In blend, A is the first input and B the second, so the shrunken montage replaces the
        // full one inside the window and the full one passes through outside it. The quotes keep
        // the commas of the expression from ending the filter.
        g.push_back(
            fmt::format("[rvnvmain{}][rvnfg{}]blend=all_expr='if(between(T,{},{}),B,A)'"
                        "[rvnvmain{}]",
                        k - 1, i, f3(l.w.start), f3(l.w.end), k));
      }
      // The montage goes over the backgrounds. Outside the windows it is opaque and full size, so
      // the canvas behind it stays hidden.
      g.push_back(
          fmt::format("[rvnbg{0}][rvnvmain{0}]overlay=x=0:y=0:eof_action=pass:shortest=1:"
                      "format=auto[rvnvbase0]",
                      n));
    }
    for (size_t k = 0; k < overs.size(); ++k) {
      const Lane& l = overs[k];
      int input = first + static_cast<int>(n + k);
      size_t o = k + 1;
      int wp = even_box(l.width);
      // The box keeps the shape of the frame whatever the shape of the source. A width of 692 on a
      // 1920x1080 frame gives 389.25, which becomes an even 390; the source is then cropped or
      // padded into it.
      int hp = std::max(2, 2 * static_cast<int>(std::nearbyint(wp * double(H) / W / 2)));
      std::string fit =
          l.fit == "cover"
              ? fmt::format("scale={0}:{1}:force_original_aspect_ratio=increase,crop={0}:{1}", wp,
                            hp)
              : fmt::format(
                    "scale={0}:{1}:force_original_aspect_ratio=decrease,"
                    "pad={0}:{1}:(ow-iw)/2:(oh-ih)/2:color=black@0",
                    wp, hp);
      Json kf = field(l.layer, "keyframes") ? *field(l.layer, "keyframes") : Json();
      // The clip is shifted so that its first frame lands on the start of its window. The shift
      // comes before the alpha filter because the opacity keyframes are written in montage
      // seconds.
      g.push_back(
          fmt::format("[{}:v]trim=duration={},setpts=PTS-STARTPTS+{}/TB,{},format=rgba,{}"
                      "[rvnvideo{}]",
                      input, f3(l.w.duration), f3(l.w.start), fit,
                      alpha_filter(kf, l.opacity, l.w.start, l.w.duration), o));
      // Percentages divide the room left over, not the frame: 0 touches the left or top edge, 100
      // the right or bottom edge, and 50 centres the clip, so it stays inside the frame at any
      // size it fits.
      g.push_back(fmt::format(
          "[rvnvbase{}][rvnvideo{}]overlay=x='(main_w-overlay_w)*({})/100':"
          "y='(main_h-overlay_h)*({})/100':eof_action=pass:shortest=0:enable='{}'[rvnvbase{}]",
          o - 1, o, animated(l.layer, "x", l.x, l.w), animated(l.layer, "y", l.y, l.w),
          between(l.w), o));
    }
    // Overlaying was done with alpha; the last step returns to yuv420p, so the next stage gets an
    // ordinary opaque picture.
    g.push_back(fmt::format("[rvnvbase{}]format=yuv420p", overs.size()) + out);
    std::string graph;
    for (const std::string& p : g) graph += (graph.empty() ? "" : ";") + p;
    return graph;
  };
  if (log) log(fmt::format("  added {} authored video layer(s)", lanes.size()));
  return stage;
}

std::string sticker_draw(const Sticker& s, const Json& layer, const Window& w, double x, double y,
                         double width, const fs::path& fonts_dir) {
  const Json* kf = field(layer, "keyframes");
  auto kexpr = [&](const char* prop, double base) -> std::optional<std::string> {
    if (!kf) return std::nullopt;
    return keyframe_expr(*kf, prop, base, w.start, w.duration);
  };
  // Positions and sizes are built as text because drawbox evaluates them itself. The width is made
  // first, since the horizontal position depends on it: x is a percentage of the room the box
  // leaves, here with the width expression nested inside.
  std::string bw =
      kexpr("width", width) ? "iw*(" + *kexpr("width", width) + ")/100" : "iw*" + f5(width / 100);
  std::string bh = "ih*0.22";
  std::string bx = kexpr("x", x) ? "(iw-" + bw + ")*(" + *kexpr("x", x) + ")/100"
                                 : "(iw-" + bw + ")*" + f5(x / 100);
  std::string by = kexpr("y", y) ? "(ih-" + bh + ")*(" + *kexpr("y", y) + ")/100"
                                 : "(ih-" + bh + ")*" + f5(y / 100);
  std::string en = between(w);
  auto box = [&](const std::string& bx_, const std::string& by_, const std::string& bw_,
                 const std::string& bh_, const char* colour) {
    // replace=1: on the transparent canvas a blended box would leave the alpha at 0, and the
    // sticker would show its label only.
    return fmt::format(
        "drawbox=x='{}':y='{}':w='{}':h='{}':color={}@1.000:t=fill:enable='{}':replace=1", bx_, by_,
        bw_, bh_, colour, en);
  };
  std::vector<std::string> parts;
  parts.push_back(box(bx, by, bw, bh, s.accent));
  // The dark box lies over the accent one, inset by 1 percent of the frame's width and 1.4 percent
  // of its height. The size shrinks by twice the inset, which leaves an even accent border on all
  // four sides.
  parts.push_back(
      box(bx + "+iw*0.010", by + "+ih*0.014", bw + "-iw*0.020", bh + "-ih*0.028", s.dark));
  auto bar = [&](double fx, double fy, double fw, double fh) {
    return box(fmt::format("{}+({})*{}", bx, bw, f3(fx)), fmt::format("{}+({})*{}", by, bh, f3(fy)),
               fmt::format("({})*{}", bw, f3(fw)), fmt::format("({})*{}", bh, f3(fh)), s.accent);
  };
  // The upright runs from 16 to 84 percent of the box's height and the crossbar from 34 to 66
  // percent of its width. Their thickness is 0.6 percent of the frame, and half of it is
  // subtracted to centre them on the middle of the box.
  if (std::string(s.key) == "target") {
    parts.push_back(box(fmt::format("({}+({})*0.5)-iw*0.003", bx, bw),
                        fmt::format("{}+({})*0.160", by, bh), "iw*0.006",
                        fmt::format("({})*0.680", bh), s.accent));
    parts.push_back(box(fmt::format("{}+({})*0.340", bx, bw),
                        fmt::format("({}+({})*0.5)-ih*0.003", by, bh),
                        fmt::format("({})*0.320", bw), "ih*0.006", s.accent));
  }
  for (const auto& b : s.bars) parts.push_back(bar(b[0], b[1], b[2], b[3]));
  // The label, centred in the box (drawtext names the frame's size w and h).
  auto wh = [](std::string e) {
    // Rewrites the drawbox names iw and ih as w and h and copies everything else. The extra
    // increment steps over the second letter of a name just replaced.
    std::string out;
    for (size_t i = 0; i < e.size(); ++i) {
      if (e.compare(i, 2, "iw") == 0)
        out += "w", ++i;
      else if (e.compare(i, 2, "ih") == 0)
        out += "h", ++i;
      else
        out += e[i];
    }
    return out;
  };
  // Drawn last so that the label lies above the boxes and bars. On a 1080-high frame its size is
  // 70.2, and the lower limit of 18 applies only to frames under about 277 lines.
  parts.push_back(fmt::format(
      "drawtext=fontfile='{}':text={}:fontsize='max(18,h*0.065)':fontcolor={}:borderw=1:"
      "bordercolor={}:x='{}+(({})-text_w)/2':y='{}+(({})-text_h)/2':alpha=1.000:enable='{}':"
      "fix_bounds=1",
      media::detail::ff_filter_path(fonts_dir / FONT), detail::escape_drawtext(s.label), s.accent,
      s.dark, wh(bx), wh(bw), wh(by), wh(bh), en));
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

std::optional<FinishStage> picture_stage(const Json& layers, double T, const LayerFolders& folders,
                                         const RenderLog& log) {
  // Holds either a file or a sticker. The difference matters for the input count, since only a
  // file takes up an ffmpeg input.
  struct Item {
    std::optional<fs::path> file;
    const Sticker* sticker = nullptr;
    Json layer;
    Window w;
    double x, y, width, opacity;
  };
  std::vector<Item> items;
  size_t pictures = 0, sticker_count = 0;
  for (size_t i = 0; i < layers.size(); ++i) {
    const Json& l = layers[i];
    Item it;
    it.layer = l;
    const Json* src = field(l, "path", "url");
    if (src) it.file = local_source(*src, SourceKind::picture, folders);
    // The sticker key is looked at only when no usable file was found, so a picture wins when a
    // record carries both.
    if (!it.file) it.sticker = sticker_of(l);
    if (!it.file && !it.sticker) {
      skipped(log, "picture layer", i, "not a picture in the media imports folder or a sticker");
      continue;
    }
    Numbers n(l, {"start", "duration", "x", "y", "width", "opacity"});
    // Used only when the record's numbers cannot be read: a sticker then gets 28 and a picture 32.
    // A readable record without a width gets 32 for either kind.
    double fallback_width = it.sticker ? 28 : 32;
    it.w = window(n.get("start", 0), n.get("duration", 2.0), T);
    it.x = std::clamp(n.get("x", 50), 0.0, 100.0);
    it.y = std::clamp(n.get("y", 50), 0.0, 100.0);
    it.width =
        std::clamp(n.readable ? n.get("width", 32) : fallback_width, it.sticker ? 4.0 : 1.0, 100.0);
    it.opacity = std::clamp(n.get("opacity", 1), 0.0, 1.0);
    (it.file ? pictures : sticker_count) += 1;
    items.push_back(std::move(it));
  }
  if (items.empty()) return std::nullopt;
  FinishStage stage;
  stage.name = "picture layers";
  stage.from = T;
  // Only file items add an input, in item order, and the graph function advances its own counter
  // for file items only. The two have to stay in step, or a picture would read another layer's
  // file.
  for (const Item& it : items) {
    stage.from = std::min(stage.from, it.w.start);
    if (it.file) {
      stage.inputs.push_back(*it.file);
      stage.input_options.push_back({"-loop", "1"});
    }
  }
  std::string D = f3(std::max(T, 0.05));
  fs::path fonts = folders.fonts_dir;
  stage.graph = [items, D, fonts](const std::string& in, const std::string& out, int first) {
    std::vector<std::string> g;
    g.push_back(in + "format=yuv420p[rvnibase0]");
    int input = first;
    for (size_t k = 0; k < items.size(); ++k) {
      const Item& it = items[k];
      size_t o = k + 1;
      Json kf = field(it.layer, "keyframes") ? *field(it.layer, "keyframes") : Json();
      std::string alpha = alpha_filter(kf, it.opacity, it.w.start, it.w.duration);
      if (it.file) {
        std::string scale =
            fmt::format("scale={}:-2:force_original_aspect_ratio=decrease", even_box(it.width));
        // A keyframed width replaces the fixed scale. eval=frame is needed because scale otherwise
        // evaluates its size just once, and the rounding to an even width of at least 2 moves into
        // the expression.
        if (auto e = keyframe_expr(kf, "width", it.width, it.w.start, it.w.duration))
          scale = fmt::format(
              "scale=w='max(2,ceil({}*({})/100/2)*2)':h=-2:force_original_aspect_ratio=decrease:"
              "eval=frame",
              W, *e);
        // With first = 3 and the items picture, sticker, picture, the two pictures read inputs 3
        // and 4, while their labels are rvnimg1 and rvnimg3 because o counts every item.
        g.push_back(
            fmt::format("[{}:v]format=rgba,{},format=rgba,{}[rvnimg{}]", input++, scale, alpha, o));
        // The looped picture has no end of its own, so shortest=1 is what lets the output finish
        // with the montage.
        g.push_back(fmt::format(
            "[rvnibase{}][rvnimg{}]overlay=x='(main_w-overlay_w)*({})/100':"
            "y='(main_h-overlay_h)*({})/100':eof_action=pass:shortest=1:enable='{}'[rvnibase{}]",
            o - 1, o, animated(it.layer, "x", it.x, it.w), animated(it.layer, "y", it.y, it.w),
            between(it.w), o));
      } else {
        // A sticker gets a transparent canvas of its own instead of being drawn straight onto the
        // montage, so that its opacity can be applied to the finished sticker as a whole.
        g.push_back(
            // yuva420p: drawbox's replace mode crashes this ffmpeg on packed RGBA frames.
            fmt::format("color=c=black@0.0:s={}x{}:r=60:d={},format=yuva420p"
                        "[rvnstickercanvas{}]",
                        W, H, D, o));
        g.push_back(fmt::format(
            "[rvnstickercanvas{}]{},format=rgba,{}[rvnsticker{}]", o,
            sticker_draw(*it.sticker, it.layer, it.w, it.x, it.y, it.width, fonts), alpha, o));
        // No enable test is needed here: the boxes and the label carry their own, so the canvas
        // stays transparent outside the window. It covers the whole frame, hence the position 0,0.
        g.push_back(
            fmt::format("[rvnibase{}][rvnsticker{}]overlay=x=0:y=0:eof_action=pass:"
                        "shortest=0:format=auto[rvnibase{}]",
                        o - 1, o, o));
      }
    }
    g.push_back(fmt::format("[rvnibase{}]format=yuv420p", items.size()) + out);
    std::string graph;
    for (const std::string& p : g) graph += (graph.empty() ? "" : ";") + p;
    return graph;
  };
  if (log)
    log(fmt::format("  added {} imported picture layer(s) and {} built-in sticker layer(s)",
                    pictures, sticker_count));
  return stage;
}

std::optional<FinishStage> effect_stage(const Json& layers, const RenderLog& log) {
  std::vector<std::string> filters;
  double from = 1e300;
  for (const Json& l : layers) {
    if (!l.is_object()) continue;
    Numbers n(l, {"start", "duration", "strength"});
    double start = std::max(0.0, n.get("start", 0));
    double duration = std::max(0.05, n.get("duration", 0.18));
    double s = std::clamp(n.get("strength", 0.65), 0.0, 1.0);
    std::string effect = core::lower(core::trim(text_of(l, "effect")));
    // An effect that is absent or blank becomes a flash. A word that matches none of the branches
    // below reaches the last one and is drawn as the same white flash rather than being dropped.
    if (effect.empty()) effect = "flash";
    std::string E = fmt::format("enable='between(t,{},{})'", f3(start), f3(start + duration));
    std::string f;
    // Strength runs from 0 to 1 and is mapped onto each filter's own range. For blur at the
    // default 0.65, 2 + 12 * 0.65 is 9.8, so the radius is 10.
    if (effect == "blur")
      f = fmt::format("boxblur=luma_radius={}:luma_power=1:{}",
                      std::max(1, static_cast<int>(std::nearbyint(2 + 12 * s))), E);
    else if (effect == "glow")
      f = fmt::format("eq=brightness={:.4f}:saturation={:.4f}:{}", 0.04 * s, 1 + 0.22 * s, E);
    else if (effect == "vignette")
      f = fmt::format("vignette=PI/{:.3f}:eval=frame:{}", std::max(0.12, 0.5 - 0.28 * s), E);
    else if (effect == "chromatic") {
      // Red and blue move the same number of pixels in opposite directions. nearbyint rounds
      // halves to even by default, so strength 0.65 gives 8.5 and then 8 pixels.
      int px = std::max(1, static_cast<int>(std::nearbyint(2 + 10 * s)));
      f = fmt::format("rgbashift=rh={0}:bh=-{0}:{1}", px, E);
    } else if (effect == "scanlines")
      f = fmt::format("drawgrid=w=iw:h=8:t=1:c=black@{:.3f}:{}", 0.12 + 0.26 * s, E);
    else if (effect == "impact")
      f = fmt::format("eq=contrast={:.4f}:brightness={:.4f}:saturation={:.4f}:{}", 1 + 0.42 * s,
                      0.05 + 0.1 * s, 1 + 0.18 * s, E);
    else if (effect == "shake")
      f = fmt::format(
          "scale=iw*1.04:ih*1.04:flags=bicubic,crop=w=iw/1.04:h=ih/1.04:"
          "x='(iw-ow)/2+sin(t*55)*iw*{:.4f}':y='(ih-oh)/2+cos(t*47)*ih*{:.4f}':{},"
          "scale=iw*1.04:ih*1.04:flags=bicubic,crop=w=iw/1.04:h=ih/1.04",
          0.004 + 0.012 * s, 0.003 + 0.009 * s, E);
    else
      f = fmt::format("drawbox=x=0:y=0:w=iw:h=ih:color=white@{:.3f}:t=fill:{}", 0.12 + 0.48 * s, E);
    filters.push_back(f);
    from = std::min(from, start);
  }
  if (filters.empty()) return std::nullopt;
  FinishStage stage;
  stage.name = "timeline effects";
  // The filters are chained in the job's order, so where windows overlap, a later effect works on
  // the result of the earlier one.
  for (const std::string& f : filters) stage.chain += (stage.chain.empty() ? "" : ",") + f;
  stage.from = from;
  if (log) log(fmt::format("  added {} timeline effect layer(s)", filters.size()));
  return stage;
}

// Runs of white space become one blank and leading or trailing ones vanish, so line breaks cannot
// reach the drawn text. The limit counts characters, not bytes, so text outside ASCII gets the
// same allowance.
std::string collapse(const std::string& text, size_t limit) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  size_t chars = 0, at = 0;
  for (; at < out.size(); ++at) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. The loop can therefore
    // stop only at the first byte of a character, and the cut does not split one.
    if ((static_cast<unsigned char>(out[at]) & 0xC0) == 0x80) continue;
    if (chars == limit) break;
    ++chars;
  }
  // The cut may fall just behind a blank, so the result is trimmed once more.
  return core::trim(out.substr(0, at));
}

std::optional<FinishStage> text_stage(const Json& layers, double T, const fs::path& fonts_dir,
                                      const RenderLog& log) {
  static const std::vector<std::string> ANIMS = {
      "pop", "fade", "none", "slide_up", "slide_down", "slide_left", "slide_right"};
  std::vector<std::string> filters;
  double from = 1e300;
  for (const Json& l : layers) {
    std::string text = collapse(text_of(l, "text"), 140);
    // Text that is empty or only white space is passed over without a log line, unlike the
    // unusable files of the other kinds.
    if (text.empty()) continue;
    Numbers n(l, {"size", "x", "y", "start", "duration", "outlineWidth", "shadow", "opacity"});
    Window w = window(n.get("start", 0), n.get("duration", 2.0), T);
    double x = std::clamp(n.get("x", 50), 0.0, 100.0);
    double y = std::clamp(n.get("y", 50), 0.0, 100.0);
    // Rounded before clamping, and clamped before the cast, so a huge number in the job cannot
    // overflow the int.
    int size = static_cast<int>(std::clamp(std::nearbyint(n.get("size", 64)), 12.0, 240.0));
    int border = static_cast<int>(std::clamp(std::nearbyint(n.get("outlineWidth", 3)), 0.0, 16.0));
    int shadow = static_cast<int>(std::clamp(std::nearbyint(n.get("shadow", 2)), 0.0, 16.0));
    double opacity = std::clamp(n.get("opacity", 1), 0.0, 1.0);
    // A missing or unknown animation name becomes "fade"; no animation at all has to be asked for
    // with "none".
    auto anim = [&](const char* key) {
      std::string a = core::lower(core::trim(text_of(l, key)));
      return std::find(ANIMS.begin(), ANIMS.end(), a) != ANIMS.end() ? a : std::string("fade");
    };
    std::string in = anim("inAnimation"), out = anim("outAnimation");
    // Length of the entry and exit ramps, 22 percent of the window held between 0.06 and 0.22 s. A
    // window of 2 s gets 0.22, one of 0.5 s gets 0.11 and one of 0.1 s gets 0.06.
    double r = std::min(0.22, std::max(0.06, 0.22 * w.duration));
    std::vector<std::string> a;
    if (in == "pop" || in == "fade")
      a.push_back(fmt::format("if(lt(t,{0}),0,if(lt(t,{1}),(t-{0})/{2},1))", f3(w.start),
                              f3(w.start + r), f3(r)));
    if (out == "pop" || out == "fade")
      a.push_back(fmt::format("if(gt(t,{}),max(0,({}-t)/{}),1)", f3(w.end - r), f3(w.end), f3(r)));
    // Entry and exit ramps are multiplied, so both can act in a short window where they overlap.
    // Slides and "none" add no ramp, and with neither the alpha is a constant 1.
    std::string alpha = a.empty() ? "1" : a.size() == 1 ? a[0] : "(" + a[0] + ")*(" + a[1] + ")";
    const Json* kf = field(l, "keyframes");
    std::optional<std::string> op =
        kf ? keyframe_expr(*kf, "opacity", opacity, w.start, w.duration) : std::nullopt;
    // Keyframed opacity takes the place of the fixed value, which it already holds as its base.
    // Either one is multiplied with the ramps, so the fades still reach 0.
    if (op)
      alpha = "(" + alpha + ")*(" + *op + ")";
    else if (opacity < 1)
      alpha = "(" + alpha + ")*(" + f5(opacity) + ")";
    std::optional<std::string> kx =
        kf ? keyframe_expr(*kf, "x", x, w.start, w.duration) : std::nullopt;
    std::optional<std::string> ky =
        kf ? keyframe_expr(*kf, "y", y, w.start, w.duration) : std::nullopt;
    // Here x and y place the centre of the text as a percentage of the whole frame, unlike video
    // and picture layers, which use the room left over. At x = 0 half of the text would lie
    // outside the frame, which fix_bounds then corrects.
    std::string xe = kx ? "w*(" + *kx + ")/100-text_w/2" : "w*" + f5(x / 100) + "-text_w/2";
    std::string ye = ky ? "h*(" + *ky + ")/100-text_h/2" : "h*" + f5(y / 100) + "-text_h/2";
    // p climbs from 0 to 1 over the entry and q over the exit, both held at their end values.
    // Entry offsets use 1 - p and vanish on arrival; exit offsets use q and grow until the window
    // closes.
    std::string p = fmt::format("min(1,max(0,(t-{})/{}))", f3(w.start), f3(r));
    std::string q = fmt::format("min(1,max(0,(t-{})/{}))", f3(w.end - r), f3(r));
    // The name gives the direction of travel. slide_up enters from 8 percent of the height below
    // its place, 86.4 pixels on a 1080-high frame, and as an exit it goes on upwards by the same
    // distance.
    if (in == "slide_up") ye += "+(1-" + p + ")*h*0.08";
    if (in == "slide_down") ye += "-(1-" + p + ")*h*0.08";
    if (in == "slide_left") xe += "+(1-" + p + ")*w*0.08";
    if (in == "slide_right") xe += "-(1-" + p + ")*w*0.08";
    if (out == "slide_up") ye += "-" + q + "*h*0.08";
    if (out == "slide_down") ye += "+" + q + "*h*0.08";
    if (out == "slide_left") xe += "+" + q + "*w*0.08";
    if (out == "slide_right") xe += "-" + q + "*w*0.08";
    std::optional<std::string> ks =
        kf ? keyframe_expr(*kf, "size", size, w.start, w.duration) : std::nullopt;
    // The expression contains commas, which would end the filter without the quotes; a plain
    // number needs none.
    std::string size_text = ks ? "'" + *ks + "'" : std::to_string(size);
    std::string font_name = text_of(l, "font");
    // A record without a font name asks for Anton. When the lookup finds no font, the default file
    // in the fonts folder is used, so the layer is still drawn.
    std::optional<FontChoice> font =
        editor_font(font_name.empty() ? "Anton" : font_name, fonts_dir);
    fs::path font_file = font ? font->file : fonts_dir / FONT;
    const Json* colour = field(l, "color");
    const Json* outline = field(l, "outlineColor");
    filters.push_back(fmt::format(
        "drawtext=fontfile='{}':text={}:fontsize={}:fontcolor={}:borderw={}:bordercolor={}:"
        "shadowcolor=0x000000@0.72:shadowx={}:shadowy={}:x='{}':y='{}':alpha='{}':enable='{}':"
        "fix_bounds=1",
        media::detail::ff_filter_path(font_file), detail::escape_drawtext(text), size_text,
        detail::ff_color(colour ? *colour : Json(), "0xFFFFFF"), border,
        detail::ff_color(outline ? *outline : Json(), "0x11151C"), shadow, shadow, xe, ye, alpha,
        between(w)));
    from = std::min(from, w.start);
  }
  if (filters.empty()) return std::nullopt;
  FinishStage stage;
  stage.name = "text layers";
  for (const std::string& f : filters) stage.chain += (stage.chain.empty() ? "" : ",") + f;
  stage.from = from;
  if (log) log(fmt::format("  added {} timeline text layer(s)", filters.size()));
  return stage;
}

std::optional<FinishStage> audio_stage(const Json& layers, double T, const LayerFolders& folders,
                                       const RenderLog& log) {
  struct Accent {
    fs::path file;
    double start, duration, volume, fade_in, fade_out;
  };
  std::vector<Accent> accents;
  for (size_t i = 0; i < layers.size(); ++i) {
    const Json& l = layers[i];
    const Json* src = field(l, "path", "url");
    auto file = src ? local_source(*src, SourceKind::audio, folders) : std::nullopt;
    if (!file) {
      skipped(log, "audio layer", i, "not a sound in the media imports folder");
      continue;
    }
    Numbers n(l, {"start", "duration", "volume", "fadeIn", "fadeOut"});
    Accent a;
    a.file = *file;
    a.start = std::max(0.0, n.get("start", 0));
    // Limited to what is left of the montage after the start, which is 0 for a start at or behind
    // the end. Such an accent is dropped below.
    a.duration = std::clamp(n.get("duration", 4.0), 0.0, std::max(0.0, T - a.start));
    a.volume = std::clamp(n.get("volume", 1), 0.0, 2.0);
    // Each fade may take at most half of the accent, so fading in has ended before fading out
    // begins.
    a.fade_in = std::clamp(n.get("fadeIn", 0), 0.0, a.duration / 2);
    a.fade_out = std::clamp(n.get("fadeOut", 0), 0.0, a.duration / 2);
    // Accents that could not be heard are left out without a log line. The duration has to exceed
    // 0.05 s, and the later log counts only what remains.
    if (!(a.start < T) || !(a.duration > 0.05) || !(a.volume > 0)) continue;
    accents.push_back(a);
  }
  if (accents.empty()) return std::nullopt;
  FinishStage stage;
  stage.name = "timeline audio";
  // The mix is encoded in full whatever the accents' start times, since finishing_first_segment
  // answers 0 for any sound stage.
  stage.from = 0;
  for (const Accent& a : accents) {
    stage.inputs.push_back(a.file);
    stage.input_options.push_back({"-stream_loop", "-1"});
  }
  std::string M = f3(std::max(0.05, T));
  stage.audio = [accents, M](const std::string& in, const std::string& out, int first) {
    std::vector<std::string> g;
    // The montage's sound is padded and cut to exactly the montage's length. amix below ends with
    // its first input, so this line decides how long the whole mix lasts.
    g.push_back(fmt::format(
        "{}aresample=48000,apad=whole_dur={},atrim=duration={},asetpts=PTS-STARTPTS[rvna0]", in, M,
        M));
    std::string mix = "[rvna0]";
    for (size_t k = 0; k < accents.size(); ++k) {
      const Accent& a = accents[k];
      std::string f = fmt::format("[{}:a]atrim=duration={},asetpts=PTS-STARTPTS,volume={:.4f}",
                                  first + static_cast<int>(k), f3(a.duration), a.volume);
      if (a.fade_in > 0.001) f += fmt::format(",afade=t=in:st=0:d={}", f3(a.fade_in));
      if (a.fade_out > 0.001)
        f += fmt::format(",afade=t=out:st={}:d={}", f3(std::max(0.0, a.duration - a.fade_out)),
                         f3(a.fade_out));
      // The delay comes last, so the fade times above count from the accent's own start. It is
      // given in milliseconds, 2500 for a start at 2.5 s, and all=1 applies it to every channel.
      f += fmt::format(",adelay={}:all=1[rvna{}]",
                       static_cast<long long>(std::nearbyint(a.start * 1000)), k + 1);
      g.push_back(f);
      mix += fmt::format("[rvna{}]", k + 1);
    }
    // normalize=0 keeps the montage at its own level instead of lowering it for each accent added.
    // The sum can then grow too loud, so the limiter follows the mix, and the closing cut of 1 dB
    // comes after the limiter.
    g.push_back(mix +
                fmt::format("amix=inputs={}:duration=first:dropout_transition=0:normalize=0,"
                            "aresample=48000,alimiter=limit=0.78:level=false:latency=true:"
                            "attack=5:release=50,volume=-1.00dB",
                            accents.size() + 1) +
                out);
    std::string graph;
    for (const std::string& p : g) graph += (graph.empty() ? "" : ";") + p;
    return graph;
  };
  if (log) log(fmt::format("  added {} timeline audio layer(s)", accents.size()));
  return stage;
}

}  // namespace

LayerFolders layer_folders(const fs::path& fonts_dir) {
  const auto& p = core::paths();
  // Filled by position, so the values have to follow the order in which LayerFolders declares its
  // fields.
  return {p.media_dir, p.clips_dir, fonts_dir.empty() ? p.assets_root / "fonts" : fonts_dir,
          p.video_ledger_path};
}

// Resolves the value to a real file first and tests it afterwards: it has to be a regular file,
// carry an extension that fits the kind, and lie in a permitted place. A failed test gives an
// absent result, which the builders report or answer with a sticker.
std::optional<fs::path> local_source(const Json& value, SourceKind kind, const LayerFolders& f) {
  if (!value.is_string()) return std::nullopt;
  std::string v = core::trim(value.get<std::string>());
  if (v.empty()) return std::nullopt;
  fs::path p;
  // The prefix is seven characters long, so /media/a/b.png becomes a/b.png below the media folder.
  // Another absolute path is taken as it stands.
  if (v.rfind("/media/", 0) == 0) {
    p = f.media_dir / v.substr(7);
  } else if (v[0] == '~') {
    auto home = core::env("HOME");
    if (!home) return std::nullopt;
    // Drops the tilde and a slash behind it. If the slash stayed, the rest would be an absolute
    // path and joining it would discard the home folder.
    p = fs::path(*home) / v.substr(v.size() > 1 && v[1] == '/' ? 2 : 1);
  } else {
    p = v;
  }
  std::error_code ec;
  // Symbolic links and ".." are resolved before the folder tests, so these judge where the file
  // really lies and not how its path was spelled.
  fs::path file = fs::weakly_canonical(fs::absolute(p), ec);
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
  static const std::map<SourceKind, std::vector<std::string>> EXT = {
      {SourceKind::picture, {".bmp", ".gif", ".jpg", ".png", ".jpeg", ".webp"}},
      {SourceKind::audio, {".aac", ".m4a", ".mp3", ".ogg", ".wav", ".wma", ".flac", ".opus"}},
      {SourceKind::video, {".avi", ".m4v", ".mkv", ".mov", ".webm", ".mp4"}},
  };
  const auto& allowed = EXT.at(kind);
  if (std::find(allowed.begin(), allowed.end(), lower_ext(file)) == allowed.end())
    return std::nullopt;
  if (below(file, f.media_dir)) return file;
  // Pictures and sounds have to lie in the media folder. Videos may also come from the clip folder
  // or be named in the ledger, where the path has to match one file exactly.
  if (kind != SourceKind::video) return std::nullopt;
  if (below(file, f.clips_dir)) return file;
  for (const fs::path& recorded : ledger_paths(f.ledger)) {
    fs::path r = fs::weakly_canonical(fs::absolute(recorded), ec);
    if (!ec && r == file) return file;
  }
  return std::nullopt;
}

// Builds nested if(gte(t,...)) tests, the latest keyframe outermost. With base 50, start 2 and
// values 10 at 0 s and 30 at 1 s, the result is 50 before second 2, climbs from 10 to 30 between 2
// and 3, and stays at 30 from then on.
std::optional<std::string> keyframe_expr(const Json& keyframes, const std::string& property,
                                         double base, double start, double duration) {
  if (!keyframes.is_array()) return std::nullopt;
  std::map<long long, double> points;  // time in ms -> value; a later keyframe wins
  std::map<long long, double> times;
  size_t seen = 0;
  for (const Json& k : keyframes) {
    // Counts entries before they are checked, so keyframes for other properties and unreadable
    // ones use up the 32 as well. This bounds the length of the expression.
    if (seen++ >= 32) break;
    if (!k.is_object() || !k.contains(property) || !finite_number(k[property])) continue;
    double t = k.contains("t") && finite_number(k["t"]) ? k["t"].get<double>() : 0.0;
    t = std::clamp(t, 0.0, std::max(0.0, duration));
    // Rounding to milliseconds matches the precision of f3, so two keyframes that would print the
    // same time share one entry. The map also sorts them, whatever their order in the job.
    long long key = std::llround(t * 1000);
    points[key] = k[property].get<double>();
    times[key] = t;
  }
  if (points.empty()) return std::nullopt;
  std::vector<std::pair<double, double>> kf;
  for (const auto& [key, v] : points) kf.emplace_back(times[key], v);
  std::string expr = f5(base);
  for (size_t i = 0; i < kf.size(); ++i) {
    std::string at = f3(start + kf[i].first);
    std::string v;
    if (i + 1 == kf.size()) {
      v = f5(kf[i].second);
    } else {
      double span = std::max(0.001, kf[i + 1].first - kf[i].first);
      v = fmt::format("({}+({})*min(1,max(0,(t-{})/{})))", f5(kf[i].second),
                      f5(kf[i + 1].second - kf[i].second), at, f3(span));
    }
    // Each round wraps the previous expression as the branch for earlier times, which is why the
    // list has to be in rising order.
    expr = fmt::format("if(gte(t,{}),{},{})", at, v, expr);
  }
  return expr;
}

// Without opacity keyframes a colour matrix scales the alpha by a constant. With them geq computes
// the alpha for every pixel, and the three colour planes are passed through explicitly. Both need
// a picture that already has an alpha channel, so callers convert to rgba first.
std::string alpha_filter(const Json& keyframes, double opacity, double start, double duration) {
  if (auto e = keyframe_expr(keyframes, "opacity", opacity, start, duration)) {
    std::string ex;
    for (size_t i = 0; i < e->size(); ++i) {
      char c = (*e)[i];
      // geq calls the time T where other filters use t. Only a t standing alone is the variable;
      // the one inside gte has letters beside it and has to stay.
      bool alone = c == 't' && (i == 0 || !std::isalnum(static_cast<unsigned char>((*e)[i - 1]))) &&
                   (i + 1 == e->size() || !std::isalnum(static_cast<unsigned char>((*e)[i + 1])));
      ex += alone ? 'T' : c;
    }
    return "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='alpha(X,Y)*(" + ex + ")'";
  }
  return "colorchannelmixer=aa=" + f3(std::clamp(opacity, 0.0, 1.0));
}

std::optional<FinishStage> layer_stage(const MontageSpec& spec, const std::string& kind,
                                       double total, const LayerFolders& folders,
                                       const RenderLog& log) {
  // A kind that is absent, not an array or empty gives no stage, and so does a name that matches
  // no builder below. The caller then has nothing to add to the plan.
  if (!spec.is_object() || !spec.contains(kind) || !spec[kind].is_array() || spec[kind].empty())
    return std::nullopt;
  const Json& layers = spec[kind];
  if (kind == "video_layers") return video_stage(layers, total, folders, log);
  if (kind == "image_layers") return picture_stage(layers, total, folders, log);
  if (kind == "effect_layers") return effect_stage(layers, log);
  if (kind == "text_layers") return text_stage(layers, total, folders.fonts_dir, log);
  if (kind == "audio_layers") return audio_stage(layers, total, folders, log);
  return std::nullopt;
}

}  // namespace rvn::render
