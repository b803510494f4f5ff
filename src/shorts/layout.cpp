/*
 * Finds a streamer's camera box in a video and builds the ffmpeg filter graph that rearranges the
 * landscape frame into the vertical target. Detection reads the ffmpeg banner for size and
 * duration, asks a vision model about one frame per sample time, and reduces the answers to a
 * single JSON layout. The graph builders take that layout, get their pixel box through camera_box,
 * and fall back to a layout without a camera when there is none. build_filter_for_style picks the
 * builder from a style name. The JSON keys written by layout_from_detections are the contract
 * between the two halves, so both sides have to change together.
 */
#include "shorts/layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>

#include "core/error.h"
#include "core/process.h"
#include "core/text.h"
#include "media/runner.h"
#include "models/fallback.h"
#include "models/schemas.h"
#include "shorts/diag.h"

namespace rvn::shorts {

// ffmpeg given an input but no output prints the stream information to stderr and exits with an
// error, so the exit status is deliberately not tested here. Callers judge success by whether the
// text parses.
std::string media_banner(const fs::path& video_path) {
  core::SpawnOptions o;
  o.executable = media::FF();
  o.arguments = {"-i", video_path.string(), "-hide_banner"};
  o.timeout_seconds = 60;
  core::ProcessResult r = core::run_process(o);
  if (r.cancelled) throw Cancelled();
  return r.stderr_text;
}

namespace {

double _r(double x, int decimals) { return core::round_half_even(x, decimals); }

// A missing key, a non-object or a value of the wrong type yields the fallback instead of
// throwing, so a malformed box reads as zeros and is turned down later as zero-size.
double _num(const Json& j, const char* key, double fallback = 0.0) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_number()) return fallback;
  return j[key].get<double>();
}

// Counts only a real boolean true; 1 or "true" reads as false.
bool _flag(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_boolean() && j[key].get<bool>();
}

bool _found(const Json& layout) { return _flag(layout, "facecam_found"); }

NormBox _norm(const Json& rec) {
  return {_num(rec, "x"), _num(rec, "y"), _num(rec, "w"), _num(rec, "h")};
}

// Population deviation, dividing by n: centres 0.8 and 0.9 give 0.05. Fewer than two values give
// 0, so a cluster with one member always passes the stability test.
double _pstdev(const std::vector<double>& v) {
  if (v.size() < 2) return 0.0;
  double mean = 0;
  for (double x : v) mean += x;
  mean /= static_cast<double>(v.size());
  double var = 0;
  for (double x : v) var += (x - mean) * (x - mean);
  return std::sqrt(var / static_cast<double>(v.size()));
}

// An answer without a kind counts as a face camera, which favours it in the cluster ranking.
std::string _kind(const Json& rec) {
  return rec.contains("kind") && rec["kind"].is_string() ? rec["kind"].get<std::string>() : "face";
}

// The JPEG of one sample at 1024 px width, or absent when ffmpeg gives none.
std::optional<std::string> _frame_jpeg(const fs::path& video_path, double t) {
  core::SpawnOptions o;
  o.executable = media::FF();
  // "-ss" stands before "-i" so that ffmpeg seeks in the input instead of decoding everything up
  // to t. The image goes to stdout, and a time past the end of the video yields no bytes, which
  // the check below turns into an absent frame.
  o.arguments = {"-ss",       core::fmt3(t), "-i",    video_path.string(),
                 "-frames:v", "1",           "-vf",   "scale=1024:-2",
                 "-f",        "image2",      "-q:v",  "4",
                 "-loglevel", "error",       "pipe:1"};
  o.timeout_seconds = 60;
  core::ProcessResult r = core::run_process(o);
  if (r.cancelled) throw Cancelled();
  if (!r.ok() || r.stdout_text.empty()) return std::nullopt;
  return r.stdout_text;
}

// One model call for one frame: the validated record, or absent when the frame could not be
// extracted or the answer does not validate. Failures of the chain itself propagate.
std::optional<Json> _detect_one(const fs::path& video_path, double t, models::ModelChain& chain) {
  std::optional<std::string> jpeg = _frame_jpeg(video_path, t);
  if (!jpeg) return std::nullopt;
  models::ModelConfig config;
  config.temperature = 0.0;
  config.response_mime_type = "application/json";
  config.response_schema = models::facecam_detection_schema();
  models::FallbackOptions options;
  options.config = config;
  options.require = {"vision"};
  options.max_images = 1;
  models::ModelResponse r = chain.generate(
      models::Contents::user({models::ModelPart::from_text(FACECAM_PROMPT()),
                              models::ModelPart::from_bytes("image/jpeg", std::move(*jpeg))}),
      options);
  // The record already parsed by the chain is preferred; otherwise the raw text is validated
  // against the same schema. Only this validation is guarded, so that one bad answer costs one
  // sample and not the whole detection.
  if (r.parsed) return r.parsed;
  try {
    return models::facecam_detection_schema()->validate_text(r.text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string _crop(const PixelBox& b) { return fmt::format("crop={}:{}:{}:{}", b.w, b.h, b.x, b.y); }

// The blurred background chain; `eq` is its last step (empty: none).
std::string _blur_chain(const std::string& eq) {
  // The first scale enlarges until both sides cover the target, so the crop has enough pixels for
  // any source shape. The blur then runs on a reduced picture, which is cheaper and looks stronger
  // once scaled back up.
  std::string chain = fmt::format(
      "scale={}:{}:force_original_aspect_ratio=increase,crop={}:{},scale={}:{}:flags=bilinear,"
      "gblur=sigma={},scale={}:{}:flags=bilinear",
      TARGET_W, TARGET_H, TARGET_W, TARGET_H, TARGET_W / HALDEN_BLUR_DOWNSCALE,
      TARGET_H / HALDEN_BLUR_DOWNSCALE, HALDEN_BLUR_SMOOTH_SIGMA, TARGET_W, TARGET_H);
  if (!eq.empty()) chain += "," + eq;
  return chain;
}

std::string _halden_eq() {
  return "eq=brightness=" + core::num(HALDEN_BRIGHTNESS_DELTA) +
         ":saturation=" + core::num(HALDEN_SATURATION);
}

// The camera box a camera layout uses: the detected one, or the tighter box around a face when
// re-centring is asked for and finds one.
PixelBox _cam_box(const Json& layout, const std::optional<fs::path>& video_path,
                  std::optional<double> clip_start, bool recentre) {
  // Dereferenced without a test: callers must have checked that camera_box(layout) has a value.
  PixelBox box = *camera_box(layout);
  if (!recentre || !video_path) return box;
  try {
    std::optional<Json> tighter = face_recenter(*video_path, box, clip_start);
    if (tighter) {
      PixelBox t{(*tighter)["x"].get<int>(), (*tighter)["y"].get<int>(), (*tighter)["w"].get<int>(),
                 (*tighter)["h"].get<int>()};
      diag(fmt::format("[layout] face re-centred camera box {}x{}+{}+{} -> {}x{}+{}+{}", box.w,
                       box.h, box.x, box.y, t.w, t.h, t.x, t.y));
      return t;
    }
  } catch (const Cancelled&) {
    // A cancel has to leave this function. Any other failure is logged and the detected box is
    // used, since re-centring is only a refinement.
    throw;
  } catch (const std::exception& e) {
    diag(std::string("[layout] face re-centring failed: ") + e.what());
  }
  return box;
}

// Either the global switch or the layout's own "_face_recenter" flag asks for it, but
// "_skip_recenter" overrides both, and nothing happens without a found camera and a video to look
// at.
bool _recentre_asked(const Json& layout, const std::optional<fs::path>& video_path) {
  return _found(layout) && (USE_FACE_AWARE_RECENTER || _flag(layout, "_face_recenter")) &&
         video_path.has_value() && !_flag(layout, "_skip_recenter");
}

}  // namespace

// Circle centres in output pixels, not top-left corners. The first entry doubles as the default
// for an unknown position name, so its place in the list matters.
const std::vector<CirclePosition>& CIRCLE_POSITIONS() {
  static const std::vector<CirclePosition> table = {{"bottom_center", 540, 1470},
                                                    {"bottom_left", 340, 1470},
                                                    {"bottom_right", 740, 1470},
                                                    {"center", 540, 1100}};
  return table;
}

const std::vector<double>& FACE_FALLBACK_TIMES() {
  static const std::vector<double> times = {3500, 1800, 600, 300, 60, 30, 10};
  return times;
}

// These names are matched as literal text in build_filter_for_style. A name added here without a
// branch there would silently produce the centre crop.
const std::vector<std::string>& LAYOUT_STYLES() {
  static const std::vector<std::string> styles = {"center_crop",
                                                  "hybrid",
                                                  "facecam_on_top",
                                                  "facecam_corner_top_left",
                                                  "facecam_corner_top_right",
                                                  "facecam_corner_bottom_left",
                                                  "facecam_corner_bottom_right",
                                                  "circle_overlay",
                                                  "halden_blur",
                                                  "halden_blur_with_cam"};
  return styles;
}

// Only lines with "Video:" are searched, and the first one with a size wins. Requiring three to
// five digits on both sides of the x keeps a codec tag such as 0x31637661 from being read as a
// size.
std::optional<std::pair<int, int>> dims_from_banner(const std::string& banner) {
  static const std::regex size(R"(\b(\d{3,5})x(\d{3,5})\b)");
  for (const std::string& line : core::split_lines(banner)) {
    if (line.find("Video:") == std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(line, m, size)) return std::make_pair(std::stoi(m[1]), std::stoi(m[2]));
  }
  return std::nullopt;
}

// "Duration: 01:02:03.50" gives 3600 + 120 + 3 + 0.5 = 3723.5 seconds, the fraction being read as
// hundredths. A banner that says N/A does not match and gives no value.
std::optional<double> duration_from_banner(const std::string& banner) {
  static const std::regex dur(R"(Duration:\s*(\d+):(\d{2}):(\d{2})\.(\d+))");
  std::smatch m;
  if (!std::regex_search(banner, m, dur)) return std::nullopt;
  return std::stoi(m[1]) * 3600.0 + std::stoi(m[2]) * 60.0 + std::stoi(m[3]) +
         std::stoi(m[4]) / 100.0;
}

std::pair<int, int> probe_video_dims(const fs::path& video_path) {
  std::optional<std::pair<int, int>> dims = dims_from_banner(media_banner(video_path));
  if (!dims) throw Error("Could not probe video dims for " + video_path.string());
  return *dims;
}

// An unknown duration gets a fixed list. Up to 180 s the quarter points are used, so 120 s gives
// 30, 60 and 90. Longer videos are sampled evenly with a minute left off each end: 600 s runs from
// 60 to 540.
std::vector<double> default_sample_times(std::optional<double> duration) {
  if (!duration) return {180, 360, 540, 720, 900, 1200, 1500, 1800, 2100, 2400, 2700, 3000};
  double d = *duration;
  if (d <= 180) return {d * 0.25, d * 0.5, d * 0.75};
  std::vector<double> times;
  double first = 60, last = d - 60;
  for (int i = 0; i < DEFAULT_SAMPLE_COUNT; ++i)
    times.push_back(_r(first + (last - first) * i / (DEFAULT_SAMPLE_COUNT - 1), 2));
  return times;
}

// Returns the reason a box cannot be a camera, or nothing when it is plausible. The tests run on
// normalised values, so the aspect is relative to the frame's: a 480x270 box in a 1920x1080 frame
// is 0.25 by 0.25, a ratio of 1.
std::optional<std::string> prior_rejection(const NormBox& b) {
  // Written as a negated comparison so that NaN is turned down too, and placed first because the
  // aspect test divides by the height.
  if (!(b.w > 0) || !(b.h > 0)) return std::string("zero-size box");
  if (b.w > MAX_FACECAM_WIDTH_FRAC) return fmt::format("too wide ({:.2f} > 0.5)", b.w);
  double cx = b.x + b.w / 2, cy = b.y + b.h / 2;
  if (cx > INNER_REJECT_LO && cx < INNER_REJECT_HI && cy > INNER_REJECT_LO && cy < INNER_REJECT_HI)
    return fmt::format("bbox center ({:.2f},{:.2f}) in inner 30% — likely menu/kill-cam", cx, cy);
  double aspect = b.w / b.h;
  if (aspect < MIN_ASPECT || aspect > MAX_ASPECT)
    return fmt::format("aspect ratio {:.2f} outside [0.5, 2.0]", aspect);
  return std::nullopt;
}

// Intersection over union, from 0 for boxes that do not overlap to 1 for identical ones. Two
// 0.2x0.2 boxes shifted by 0.1 in x share 0.02 of a union of 0.06, so the result is about 0.33.
double box_iou(const NormBox& a, const NormBox& b) {
  double ix = std::max(0.0, std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x));
  double iy = std::max(0.0, std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y));
  double inter = ix * iy;
  if (inter <= 0) return 0.0;
  double uni = a.w * a.h + b.w * b.h - inter;
  return uni > 0 ? inter / uni : 0.0;
}

// The field names asked for here are the ones layout_from_detections reads, and "kind" must stay
// "face" or "hand" for the cluster ranking to count it.
const std::string& FACECAM_PROMPT() {
  static const std::string prompt =
      "You are looking at one frame of a Fortnite stream. Identify the streamer's webcam "
      "overlay: a live-camera picture-in-picture box that is NOT part of the game world, the "
      "HUD, the kill feed, the minimap or a chat overlay. It shows either the streamer's face or "
      "upper body, or their hands on the keyboard and mouse (a handcam); either kind counts. It "
      "may be rectangular, circular or a rounded rectangle; it shows real-world footage and "
      "usually has a border.\n\n"
      "Common positions: a small corner box (often bottom-right, bottom-left or top-right) about "
      "15-25% of the frame width; a handcam as a wider rectangle along the bottom or a side "
      "edge; occasionally a larger strip at the top or a side panel.\n\n"
      "Return JSON with these fields:\n"
      "- facecam_present: true or false\n"
      "- x, y, w, h: the box normalised to 0..1, with x, y the top-left corner (all zeros when "
      "there is no camera)\n"
      "- confidence: 0..1\n"
      "- shape: 'rectangle' | 'circle' | 'rounded_rect' | 'none'\n"
      "- kind: 'face' or 'hand' ('none' when there is no camera)\n"
      "- notes: at most one sentence, saying whether it is a face or a hand camera\n\n"
      "CRITICAL: the in-game 3D character or skin is NEVER a camera. It has game lighting, sits "
      "in the scene and moves with the gameplay. A real camera is flat real-world video in a "
      "fixed, usually bordered box that does not follow the game camera. If unsure whether a "
      "dark blob is the character or a cam, it is the CHARACTER -> not a cam.\n\n"
      "If there is no camera of any kind, return facecam_present=false with all zeros. Be strict "
      "— do not invent a cam if the frame is pure gameplay/HUD.";
  return prompt;
}

// Works on the answers alone, without video or model. Answers pair with sample times by index, and
// an absent answer keeps its slot. Each outcome writes facecam_found, confidence and notes, while
// the box keys exist only on success.
Json layout_from_detections(int sw, int sh, const std::vector<double>& sample_times,
                            const std::vector<std::optional<Json>>& answers) {
  Json out = Json::object();
  out["source_width"] = sw;
  out["source_height"] = sh;
  out["samples_probed"] = sample_times.size();
  Json rejected = Json::array();
  std::vector<Json> kept;
  for (size_t i = 0; i < answers.size() && i < sample_times.size(); ++i) {
    const std::optional<Json>& a = answers[i];
    if (!a || !a->is_object() || !_flag(*a, "facecam_present")) continue;
    if (std::optional<std::string> why = prior_rejection(_norm(*a))) {
      rejected.push_back(fmt::format("t={:.0f}: {}", sample_times[i], *why));
      continue;
    }
    kept.push_back(*a);
  }
  // From here on the rates are relative to the answers that passed the priors, not to the number
  // of frames probed.
  out["samples_with_detection"] = kept.size();
  out["rejected_by_priors"] = rejected;
  if (kept.empty()) {
    out["facecam_found"] = false;
    out["confidence"] = 0.0;
    out["notes"] = "no detection passed priors";
    return out;
  }

  // Greedy clustering against each cluster's first member.
  std::vector<std::vector<size_t>> clusters;
  for (size_t i = 0; i < kept.size(); ++i) {
    bool joined = false;
    for (auto& c : clusters) {
      // Comparing with the first member, not a running mean, keeps a cluster from drifting along a
      // chain of slightly shifted boxes. An answer joins the first cluster that fits, so the
      // result depends on sample order.
      if (box_iou(_norm(kept[c.front()]), _norm(kept[i])) >= IOU_CLUSTER_THRESHOLD) {
        c.push_back(i);
        joined = true;
        break;
      }
    }
    if (!joined) clusters.push_back({i});
  }
  auto is_face = [&](const std::vector<size_t>& c) {
    int faces = 0, hands = 0;
    for (size_t i : c) {
      std::string k = _kind(kept[i]);
      faces += k == "face";
      hands += k == "hand";
    }
    // A tie counts as a face, and so does a cluster whose kinds are neither face nor hand.
    return faces >= hands;
  };
  // Face clusters go before hand clusters whatever their size, and size decides within a kind. The
  // stable sort leaves equal clusters in the order they were first seen.
  std::stable_sort(clusters.begin(), clusters.end(), [&](const auto& a, const auto& b) {
    bool fa = is_face(a), fb = is_face(b);
    if (fa != fb) return fa;
    return a.size() > b.size();
  });
  const std::vector<size_t>& top = clusters.front();
  // Share of the kept answers that agree on the top cluster: 3 of 5 gives 0.6. This agreement, not
  // the model's own figure, is what the layout reports as confidence.
  double hit = static_cast<double>(top.size()) / static_cast<double>(kept.size());
  std::vector<double> cxs, cys;
  for (size_t i : top) {
    NormBox b = _norm(kept[i]);
    cxs.push_back(b.x + b.w / 2);
    cys.push_back(b.y + b.h / 2);
  }
  // The worse of the two axes counts, so a box that slides along one edge is still recognised as
  // unstable.
  double spread = std::max(_pstdev(cxs), _pstdev(cys));

  if (hit < MIN_CLUSTER_HIT_RATE) {
    out["facecam_found"] = false;
    out["confidence"] = _r(hit, 3);
    out["notes"] = fmt::format("top cluster hit rate {:.2f} < 0.4", hit);
    out["cluster_count"] = clusters.size();
    return out;
  }
  if (spread > MAX_BBOX_CENTER_STDDEV) {
    out["facecam_found"] = false;
    out["confidence"] = _r(hit, 3);
    out["notes"] = fmt::format("bbox center stddev {:.3f} > 0.08 — unstable cam location", spread);
    out["cluster_count"] = clusters.size();
    return out;
  }

  NormBox mean;
  double conf = 0;
  std::map<std::string, int> shapes;
  std::vector<std::string> shape_order;
  for (size_t i : top) {
    NormBox b = _norm(kept[i]);
    mean.x += b.x;
    mean.y += b.y;
    mean.w += b.w;
    mean.h += b.h;
    conf += _num(kept[i], "confidence");
    std::string s = kept[i].value("shape", std::string());
    if (shapes[s]++ == 0) shape_order.push_back(s);
  }
  double n = static_cast<double>(top.size());
  mean = {mean.x / n, mean.y / n, mean.w / n, mean.h / n};
  // Ties between shapes go to the one seen first.
  std::string shape = shape_order.front();
  for (const std::string& s : shape_order)
    if (shapes[s] > shapes[shape]) shape = s;

  // Offsets and sizes are floored to even pixels, as chroma-subsampled video expects: 0.7531 of
  // 1920 is 1445.95, floored to 1445 and then lowered to 1444.
  auto even_down = [](int v) { return v - (v % 2); };
  int x = even_down(std::max(0, static_cast<int>(std::floor(mean.x * sw))));
  int y = even_down(std::max(0, static_cast<int>(std::floor(mean.y * sh))));
  int w = even_down(std::max(2, static_cast<int>(std::floor(mean.w * sw))));
  int h = even_down(std::max(2, static_cast<int>(std::floor(mean.h * sh))));
  // An averaged box may run past the frame, and ffmpeg's crop fails when it is larger than its
  // input. With x at 1728 and a width of 384 in a 1920 frame, the width is cut to 192.
  w = std::min(w, sw - x);
  h = std::min(h, sh - y);

  out["facecam_found"] = true;
  out["confidence"] = _r(hit, 3);
  out["notes"] = kept[top.front()].value("notes", std::string());
  out["facecam_box_px"] = {{"x", x}, {"y", y}, {"w", w}, {"h", h}};
  out["facecam_normalized"] = {
      {"x", _r(mean.x, 4)}, {"y", _r(mean.y, 4)}, {"w", _r(mean.w, 4)}, {"h", _r(mean.h, 4)}};
  // The model's own confidence averaged over the cluster, kept apart from the agreement rate
  // above. An answer without a number adds 0.
  out["per_frame_avg_confidence"] = _r(conf / n, 3);
  out["cluster_size"] = top.size();
  out["cluster_count"] = clusters.size();
  out["center_stddev"] = _r(spread, 4);
  out["shape"] = shape;
  out["cam_kind"] = is_face(top) ? "face" : "hand";
  return out;
}

Json detect_facecam_from_frames(const fs::path& video_path,
                                const std::optional<std::vector<double>>& sample_times,
                                const DetectOptions& options) {
  // One ffmpeg run supplies both size and duration. An unreadable size is fatal because the
  // normalised boxes could not be turned into pixels, while a missing duration just selects the
  // fixed sample times.
  std::string banner = media_banner(video_path);
  std::optional<std::pair<int, int>> dims = dims_from_banner(banner);
  if (!dims) throw Error("Could not probe video dims for " + video_path.string());
  std::vector<double> times =
      sample_times ? *sample_times : default_sample_times(duration_from_banner(banner));
  models::ModelChain& chain = options.chain ? *options.chain : models::default_chain();
  std::vector<std::optional<Json>> answers;
  // Every sample pushes exactly one entry, even an absent one, so that answers stay aligned with
  // times. The model calls run one after another.
  for (double t : times) answers.push_back(_detect_one(video_path, t, chain));
  return layout_from_detections(dims->first, dims->second, times, answers);
}

// The gate for every layout that draws a camera: it needs facecam_found to be true and a box with
// positive sides. Missing or non-numeric sides read as 0 and so count as no camera.
std::optional<PixelBox> camera_box(const Json& layout) {
  if (!_found(layout) || !layout.contains("facecam_box_px")) return std::nullopt;
  const Json& b = layout["facecam_box_px"];
  auto v = [&](const char* k) { return static_cast<int>(std::lround(_num(b, k))); };
  PixelBox box{v("x"), v("y"), v("w"), v("h")};
  if (box.w <= 0 || box.h <= 0) return std::nullopt;
  return box;
}

// Shrinks the camera box to a crop around the face with the aspect of the top panel. The face's
// coordinates are relative to the camera box, hence the added box origin, while the result is in
// frame pixels.
std::optional<PixelBox> recentred_box(const PixelBox& box, const FaceBox& face, int frame_w,
                                      int frame_h) {
  const double aspect = static_cast<double>(TARGET_W) / TOP_HEIGHT;
  int cx = box.x + face.x + face.w / 2;
  int cy = box.y + face.y + face.h / 2;
  // The crop width at which the face fills the wanted share of it; a wider face asks for a wider
  // crop.
  int desired = static_cast<int>(std::floor(face.w / FACE_FILL_RATIO));
  // Twice the distance to the nearer side is the widest crop that stays centred on the face inside
  // the camera box. For a box from x 100 to 500 and a face centre at 200, the limits are 200, 600
  // and 400, so 200 wins.
  int max_w = std::min({2 * (cx - box.x), 2 * (box.x + box.w - cx), box.w});
  // The face centre sits FACE_VERTICAL_OFFSET of the way down the crop, so the room above and the
  // room below each set their own height limit.
  int max_h = std::min(
      {static_cast<int>(std::floor((cy - box.y) / FACE_VERTICAL_OFFSET)),
       static_cast<int>(std::floor((box.y + box.h - cy) / (1.0 - FACE_VERTICAL_OFFSET))), box.h});
  int w = std::min(desired, max_w);
  int h = static_cast<int>(std::floor(w / aspect));
  // When the height is the tighter limit, the width is recomputed from it to keep the aspect.
  if (h > max_h) {
    h = max_h;
    w = static_cast<int>(std::floor(h * aspect));
  }
  w -= w % 2;
  h -= h % 2;
  // A smaller crop would have too few pixels to enlarge, so the caller keeps the detected box.
  if (w < 80 || h < 50) return std::nullopt;
  int x = cx - w / 2;
  int y = cy - static_cast<int>(std::floor(h * FACE_VERTICAL_OFFSET));
  x = std::clamp(x, 0, std::max(0, frame_w - w));
  y = std::clamp(y, 0, std::max(0, frame_h - h));
  return PixelBox{x, y, w, h};
}

// The width of -2 follows the source aspect, rounded to an even number. This is a plain chain
// without labels, and it serves as the fallback for the camera layouts.
std::string build_center_crop_filter() {
  return fmt::format("scale=-2:{}:flags=lanczos,crop={}:{}", TARGET_H, TARGET_W, TARGET_H);
}

std::string build_filter_from_layout(const Json& layout, const std::optional<fs::path>& video_path,
                                     std::optional<double> clip_start) {
  if (!camera_box(layout)) return build_center_crop_filter();
  PixelBox b = _cam_box(layout, video_path, clip_start, _recentre_asked(layout, video_path));
  // Camera above, game below: 768 + 1152 = 1920 rows, and both parts must be 1080 wide for vstack
  // to accept them. Denoising comes before scaling and sharpening, which would otherwise amplify
  // the noise.
  return "[0:v]split=2[s1][s2];[s1]" + _crop(b) +
         ",hqdn3d=4:3:6:4.5,scale=1080:768:flags=lanczos+accurate_rnd+full_chroma_int,"
         "unsharp=luma_msize_x=7:luma_msize_y=7:luma_amount=1.5:chroma_msize_x=7:chroma_msize_y=7:"
         "chroma_amount=0.6,cas=strength=0.6[face];[s2]scale=1080:1152:flags=lanczos:force_"
         "original_aspect_ratio=increase,crop=1080:1152[game];[face][game]vstack=inputs=2";
}

std::string build_corner_cam_filter(const Json& layout, const std::string& position,
                                    const std::optional<fs::path>& video_path,
                                    std::optional<double> clip_start) {
  if (!camera_box(layout)) return build_center_crop_filter();
  PixelBox b = _cam_box(layout, video_path, clip_start, _recentre_asked(layout, video_path));
  const int right = TARGET_W - CORNER_CAM_W - CORNER_CAM_MARGIN;
  const int bottom = TARGET_H - CORNER_CAM_H - CORNER_CAM_MARGIN;
  // Bottom right is the starting point and each branch changes just the axes that differ, so an
  // unknown position ends up there too.
  int ox = right, oy = bottom;
  if (position == "top_left") {
    ox = CORNER_CAM_MARGIN;
    oy = CORNER_CAM_MARGIN;
  } else if (position == "top_right") {
    oy = CORNER_CAM_MARGIN;
  } else if (position == "bottom_left") {
    ox = CORNER_CAM_MARGIN;
  }
  // The camera is scaled to 428x320 and padded to 432x324, which leaves a dark border of 2 px on
  // each side. CORNER_CAM_W and CORNER_CAM_H have to describe that padded size for the margins to
  // come out right.
  return "[0:v]split=2[s1][s2];[s1]scale=-2:1920:flags=lanczos,crop=1080:1920[bg];[s2]" + _crop(b) +
         ",hqdn3d=4:3:6:4.5,scale=428:320:flags=lanczos+accurate_rnd+full_chroma_int,"
         "unsharp=luma_msize_x=5:luma_msize_y=5:luma_amount=1.2:chroma_msize_x=5:chroma_msize_y=5:"
         "chroma_amount=0.4,pad=432:324:2:2:color=black@0.85[cam];[bg][cam]overlay=" +
         fmt::format("{}:{}", ox, oy) + ":format=auto";
}

std::string build_halden_filter(const Json& layout, bool with_cam) {
  const std::string sharp = fmt::format("scale={}:-2:flags=lanczos", HALDEN_SHARP_WIDTH);
  std::optional<PixelBox> cam = with_cam ? camera_box(layout) : std::nullopt;
  // A separate graph is needed without a camera, because each output of split has to be consumed.
  // This also covers a camera that was asked for but not found.
  if (!cam)
    return "[0:v]split=2[bg][orig];[bg]" + _blur_chain(_halden_eq()) + "[bg_out];[orig]" + sharp +
           "[sharp];[bg_out][sharp]overlay=x=(W-w)/2:y=(H-h)/2:format=auto";
  // The camera is drawn last, 200 px wide at x 803, so it ends at 1003, and its lower edge stays
  // 262 px above the bottom. It uses the detected box as it is, without re-centring.
  return "[0:v]split=3[bg][orig][cam_src];[bg]" + _blur_chain(_halden_eq()) + "[bg_out];[orig]" +
         sharp + "[sharp];[cam_src]" + _crop(*cam) +
         ",scale=200:-2:flags=lanczos[cam];[bg_out][sharp]overlay=x=(W-w)/2:y=(H-h)/2:format=auto"
         "[mid];[mid][cam]overlay=x=803:y=H-overlay_h-262:format=auto";
}

// Needs no detected camera: the minimap and health areas are cut from fixed places in the source.
// They are laid over the gameplay 16 px from the top right, and 16 px from the left and 22 px from
// the bottom.
std::string build_hybrid_filter() {
  return "[0:v]split=4[bg][gp][mm0][hp0];[bg]" + _blur_chain("") + "[bgb];[gp]" + HYBRID_GAMEPLAY +
         "[gps];[bgb][gps]overlay=(W-w)/2:(H-h)/2[base];[mm0]" + HYBRID_MINIMAP +
         "[mm];[base][mm]overlay=W-w-16:16[b2];[hp0]" + HYBRID_HEALTH +
         "[hp];[b2][hp]overlay=16:H-h-22";
}

std::string build_circle_overlay_filter(const Json& layout, const std::string& position,
                                        bool has_kill_events,
                                        const std::optional<fs::path>& video_path) {
  if (!camera_box(layout)) return build_center_crop_filter();
  // Re-centring is tried whenever a video path is given, regardless of the layout's flags, and
  // without a clip start.
  PixelBox b = _cam_box(layout, video_path, std::nullopt, video_path.has_value());
  std::string pos = position;
  // Kill events move only the default position aside, from centre x 540 to 340; any other choice
  // is respected.
  if (has_kill_events && pos == "bottom_center") pos = "bottom_left";
  const CirclePosition* centre = &CIRCLE_POSITIONS().front();
  for (const auto& p : CIRCLE_POSITIONS())
    if (pos == p.name) centre = &p;
  const int radius = CIRCLE_DIAMETER / 2;
  int ox = centre->cx - radius, oy = centre->cy - radius;
  // The largest even square around the middle of the camera box, so that the circle is not
  // stretched. A 400x300 box at 1500,700 gives a 300 px square at 1550,700.
  int s = std::min(b.w, b.h);
  s -= s % 2;
  auto even_down = [](int v) { return v - (v % 2); };
  int sx = even_down(std::max(0, b.x + b.w / 2 - s / 2));
  int sy = even_down(std::max(0, b.y + b.h / 2 - s / 2));
  std::string eq = "eq=brightness=" + core::num(CIRCLE_BG_BRIGHTNESS_DELTA) +
                   ":saturation=" + core::num(CIRCLE_BG_SATURATION);
  // The alpha expression makes the circle: with d the distance from the centre 270,270, opacity is
  // (270-d)/22 held between 0 and 1. It is full up to d = 248, half at 259 and zero from 270,
  // which gives a soft edge. The commas inside are escaped because a bare comma would end the
  // filter.
  return "[0:v]split=3[bg_src][game_src][cam_src];[bg_src]" + _blur_chain(eq) +
         "[bg];[game_src]scale=1080:-2:flags=lanczos[game];[bg][game]overlay=x=0:y=" +
         std::to_string(CIRCLE_GAMEPLAY_Y_OFFSET) + "[base];[cam_src]" +
         fmt::format("crop={}:{}:{}:{}", s, s, sx, sy) +
         ",scale=540:540:flags=lanczos,format=yuva420p,geq=lum='p(X\\,Y)':a='255*max(0\\,min(1\\,"
         "(270-sqrt(pow(X-270\\,2)+pow(Y-270\\,2)))/22))'[circle];[base][circle]overlay=" +
         fmt::format("x={}:y={}", ox, oy) + ":format=auto";
}

std::string build_filter_for_style(const std::string& style, const Json& layout,
                                   const std::optional<fs::path>& video_path,
                                   std::optional<double> clip_start, const std::string& position,
                                   bool has_kill_events) {
  const Json none = Json{{"facecam_found", false}};
  // A null or otherwise non-object layout is replaced by one that says no camera was found, so the
  // builders can rely on getting an object.
  const Json& l = layout.is_object() ? layout : none;
  static const std::string corner = "facecam_corner_";
  if (style == "hybrid") return build_hybrid_filter();
  if (style == "facecam_on_top") return build_filter_from_layout(l, video_path, clip_start);
  // A prefix match; an unknown corner name falls through to the centre crop at the end, as does
  // any unknown style.
  if (style.rfind(corner, 0) == 0) {
    std::string where = style.substr(corner.size());
    if (where == "top_left" || where == "top_right" || where == "bottom_left" ||
        where == "bottom_right")
      return build_corner_cam_filter(l, where, video_path, clip_start);
  }
  if (style == "circle_overlay")
    return build_circle_overlay_filter(l, position, has_kill_events, video_path);
  if (style == "halden_blur") return build_halden_filter(l, false);
  if (style == "halden_blur_with_cam") return build_halden_filter(l, true);
  return build_center_crop_filter();
}

}  // namespace rvn::shorts
