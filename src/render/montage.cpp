#include "render/montage.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "core/crypto.h"
#include "core/error.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "media/assembly.h"
#include "media/beats.h"
#include "media/cut_fx.h"
#include "media/looks.h"
#include "media/probe.h"
#include "media/styles.h"
#include "render/burn_in.h"
#include "render/cut_constants.h"
#include "render/delivery.h"
#include "render/finishing.h"
#include "render/layers.h"
#include "render/outro.h"
#include "render/passes.h"
#include "render/treatments.h"

namespace rvn::render {

namespace {

// Every cut and effects pass writes 60 frames per second.
constexpr double FPS = 60.0;

std::optional<double> number(const Json& value) {
  if (value.is_number()) {
    double x = value.get<double>();
    if (std::isfinite(x)) return x;
  }
  return std::nullopt;
}

double number_or(const Json& spec, const char* key, double fallback) {
  if (!spec.contains(key) || spec[key].is_null()) return fallback;
  if (auto x = number(spec[key])) return *x;
  throw Error(std::string("bad number in the montage spec: ") + key);
}

std::string text_or(const Json& spec, const char* key, const std::string& fallback) {
  if (spec.contains(key) && spec[key].is_string()) return spec[key].get<std::string>();
  return fallback;
}

bool flag(const Json& spec, const char* key) {
  return spec.contains(key) && core::truthy(spec[key]);
}

std::string two_digits(size_t n) { return fmt::format("{:02d}", n); }

// The per-job folder; removed whatever happens to the render.
class WorkFolder {
 public:
  explicit WorkFolder(const fs::path& out_dir) {
    std::string hex;
    for (unsigned char b : core::random_bytes(4)) hex += fmt::format("{:02x}", b);
    // The process id lets a later start tell a crashed run's folder from a live one.
    path_ = out_dir / ("_job_" + std::to_string(::getpid()) + "_" + hex);
    fs::create_directories(path_);
  }
  ~WorkFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) core::log_line("could not remove render working folder " + path_.string());
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

double measured(const fs::path& file, double fallback) {
  double d = media::detail::seg_dur(file);
  return d > 0 ? d : fallback;
}

// The montage's picture fades as a finishing stage; absent when there are none.
std::optional<FinishStage> fade_stage(double fade_in, double fade_out, double total) {
  FinishStage s;
  s.name = "fades";
  std::vector<std::string> f;
  if (std::isfinite(fade_in) && fade_in > 0) f.push_back("fade=in:st=0:d=" + core::fmt3(fade_in));
  if (std::isfinite(fade_out) && fade_out > 0 && total > 0)
    f.push_back(fmt::format("fade=out:st={}:d={}", core::fmt3(std::max(0.0, total - fade_out)),
                            core::fmt3(fade_out)));
  if (f.empty()) return std::nullopt;
  s.from = fade_in > 0 ? 0.0 : std::max(0.0, total - fade_out);
  for (const std::string& x : f) s.chain += (s.chain.empty() ? "" : ",") + x;
  return s;
}

// What one clip's cut and effects pass produce.
struct ClipResult {
  fs::path segment;
  double length = 0;
  std::optional<double> kill_offset;
  media::ImpactProfile profile;
  std::string log_line;
};

struct ClipTask {
  size_t index = 0;  // position in the timeline, from 0
  const MontageClip* clip = nullptr;
  const Json* previous = nullptr;  // the previous clip's record; none first and after the intro
  bool first = false;
  bool first_kill = false;
  media::WhipDir whip{0, 0};
  double length = 0;   // the planned segment length, a whole number of frames
  fs::path fonts_dir;  // the caption's fonts
};

ClipResult render_clip(const ClipTask& task, const media::Look& montage_look,
                       const std::string& style_key, double bdur, const fs::path& work) {
  const MontageClip& clip = *task.clip;
  const media::Look& look = clip.style ? media::get_look(*clip.style) : montage_look;
  std::string nn = two_digits(task.index + 1);
  fs::path seg_out = work / ("_m_seg" + nn + ".mp4");
  std::string name = clip.src.filename().string();
  ClipResult r;
  // Each segment is cut and graded in one ffmpeg run, encoded once with the segment stream
  // parameters the copied join relies on.
  if (clip.kill) {
    double kill = *clip.kill;
    double pre = quantise(kill - clip.start, bdur);
    double post = task.length - pre;
    r.profile = media::detail::impact_profile(clip.record, style_key);
    std::string motion = core::lower(core::trim(clip.motion));
    bool slow = motion == "velocity" || (motion == "auto" && look.velocity);
    bool money = task.first_kill || r.profile.lane == "hero";
    auto graph_for = [&](double k) {
      std::string graph =
          media::kill_fx(k, task.first, money, look, task.whip.dx, task.whip.dy, r.profile.accent);
      return apply_clip_treatments(graph, clip.record, task.length, task.fonts_dir);
    };
    auto cut = media::detail::graded_kill_cut(clip.src, kill, pre, post, slow,
                                              look.ramp ? look.ramp->value : 1.0, task.length,
                                              graph_for, seg_out);
    double k = cut.kill_offset;
    r.length = measured(seg_out, task.length);
    r.kill_offset = k;
    r.log_line =
        fmt::format("  kill: {} kill@{:.2f}  seg {:.2f}s ({:.0f}+{:.0f} beats; {}/{})", name, kill,
                    r.length, pre / bdur, post / bdur, r.profile.lane, r.profile.kind);
  } else {
    double S = task.length;
    bool transition = media::detail::section_transition(clip.record, task.previous);
    std::string graph = media::body_fx(task.first, look, task.whip.dx, task.whip.dy, transition);
    graph = apply_clip_treatments(graph, clip.record, S, task.fonts_dir);
    media::graded_cut(clip.src, clip.start, S, graph, seg_out, "cut " + name);
    r.length = measured(seg_out, S);
    r.log_line = fmt::format("  clip (no kill): {}  seg {:.2f}s ({:.0f} beats; {})", name, r.length,
                             S / bdur, transition ? "section transition" : "clean cut");
  }
  r.segment = seg_out;
  return r;
}

}  // namespace

std::vector<double> planned_lengths(const std::vector<MontageClip>& clips, double bdur,
                                    double start) {
  std::vector<double> out;
  double grid = start;
  long frame = std::lround(start * FPS);
  for (const MontageClip& c : clips) {
    grid += c.kill ? quantise(*c.kill - c.start, bdur) + quantise(c.end - *c.kill, bdur)
                   : quantise(c.end - c.start, bdur, 2);
    long end = std::lround(grid * FPS);
    long frames = std::max(1L, end - frame);
    frame += frames;
    // Half a frame short of the count: a cut of t seconds at 60 fps keeps every frame that starts
    // before t, so this asks for exactly `frames` frames whatever the rounding of t.
    out.push_back((frames - 0.5) / FPS);
  }
  return out;
}

namespace {

int worker_count(int requested, size_t tasks) {
  int n = requested;
  if (n <= 0) {
    if (auto env = core::env("RVN_RENDER_WORKERS")) {
      try {
        n = std::stoi(*env);
      } catch (const std::exception&) {
        n = 0;
      }
    }
  }
  if (n <= 0) n = static_cast<int>(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
  return static_cast<int>(std::min<size_t>(static_cast<size_t>(n), std::max<size_t>(1, tasks)));
}

// Cuts and grades every clip on a small pool (a clip's passes do not depend on another's) while
// the log keeps the timeline order. On a failure no new clip is started, the running ones finish,
// and the first failing clip in timeline order decides the error.
std::vector<ClipResult> render_clips(const std::vector<ClipTask>& tasks,
                                     const media::Look& montage_look, const std::string& style_key,
                                     double bdur, const fs::path& work, int workers,
                                     const RenderLog& log) {
  size_t n = tasks.size();
  std::vector<std::optional<ClipResult>> results(n);
  std::vector<std::exception_ptr> errors(n);
  std::vector<bool> finished(n, false);
  std::mutex m;
  std::condition_variable cv;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  int count = worker_count(workers, n);
  int alive = count;
  // A cancelled job stops the clips being cut on the pool's threads too.
  const core::CancelHandle cancel = core::current_cancel_token();
  auto work_loop = [&] {
    core::CancelScope cancel_scope(cancel);
    for (;;) {
      if (stop) break;
      size_t i = next++;
      if (i >= n) break;
      std::optional<ClipResult> r;
      std::exception_ptr err;
      try {
        r = render_clip(tasks[i], montage_look, style_key, bdur, work);
      } catch (...) {
        err = std::current_exception();
        stop = true;
      }
      std::lock_guard lock(m);
      results[i] = std::move(r);
      errors[i] = err;
      finished[i] = true;
      cv.notify_all();
    }
    std::lock_guard lock(m);
    --alive;
    cv.notify_all();
  };

  std::vector<std::thread> pool;
  for (int w = 0; w < count; ++w) pool.emplace_back(work_loop);
  std::exception_ptr first_error;
  for (size_t i = 0; i < n; ++i) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return finished[i] || alive == 0; });
    if (!finished[i]) break;  // never started: an earlier failure stopped the pool
    if (errors[i]) {
      first_error = errors[i];
      break;
    }
    std::string line = results[i]->log_line;
    lock.unlock();
    if (log) log(line);
  }
  for (auto& t : pool) t.join();
  if (!first_error)
    for (size_t i = 0; i < n && !first_error; ++i) first_error = errors[i];
  if (first_error) std::rethrow_exception(first_error);
  std::vector<ClipResult> out;
  out.reserve(n);
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

}  // namespace

MontageClip montage_clip_from_json(const Json& clip) {
  auto bad = [](const std::string& why) { return Error("bad clip in the montage spec: " + why); };
  if (!clip.is_object()) throw bad("not an object");
  if (!clip.contains("src") || !clip["src"].is_string() || clip["src"].get<std::string>().empty())
    throw bad("no src");
  if (!clip.contains("end") || clip["end"].is_null()) throw bad("no end");
  MontageClip c;
  c.src = clip["src"].get<std::string>();
  auto end = number(clip["end"]);
  if (!end) throw bad("end is not a number");
  c.end = *end;
  if (clip.contains("start") && !clip["start"].is_null()) {
    auto start = number(clip["start"]);
    if (!start) throw bad("start is not a number");
    c.start = *start;
  }
  if (clip.contains("kill") && !clip["kill"].is_null()) {
    c.kill = number(clip["kill"]);
    if (!c.kill) throw bad("kill is not a number");
  }
  if (clip.contains("style") && clip["style"].is_string() &&
      !core::trim(clip["style"].get<std::string>()).empty())
    c.style = clip["style"].get<std::string>();
  if (clip.contains("motion") && clip["motion"].is_string())
    c.motion = clip["motion"].get<std::string>();
  c.vol = media::detail::clip_vol(clip);
  c.record = clip;
  return c;
}

std::optional<IntroClip> intro_clip_from_json(const Json& intro) {
  if (!intro.is_object() || !intro.contains("src") || !intro["src"].is_string() ||
      intro["src"].get<std::string>().empty())
    return std::nullopt;
  IntroClip c;
  c.src = intro["src"].get<std::string>();
  if (intro.contains("start"))
    if (auto s = number(intro["start"])) c.start = *s;
  if (intro.contains("end")) c.end = number(intro["end"]);
  c.vol = media::detail::clip_vol(intro);
  return c;
}

double quantise(double x, double bdur, int lo) {
  double n = std::nearbyint(x / bdur);  // the default rounding mode: ties to even
  return std::max(static_cast<double>(lo), n) * bdur;
}

IntroWindow intro_window(double Q, double start, std::optional<double> end) {
  double e0 = end ? *end : start + Q;
  double A = std::max(0.1, e0 - start);
  double L = std::min(Q, A);
  return {start + std::max(0.0, A - L), L};
}

TimelineEvents place_events(const std::vector<PlacedSegment>& segments,
                            const std::string& style_key) {
  TimelineEvents ev;
  double t = 0;
  for (const PlacedSegment& s : segments) {
    ev.starts.push_back(t);
    t += s.length;
  }
  ev.total = t;
  for (size_t i = 0; i < segments.size(); ++i) {
    const PlacedSegment& s = segments[i];
    const Json* clip = s.clip ? &*s.clip : nullptr;
    for (double k : s.kill_offsets) {
      double at = ev.starts[i] + k;
      ev.kill_times.push_back(at);
      Json e{{"t", at},
             {"strength", s.accent},
             {"lane", s.lane},
             {"kind", s.kind},
             {"sfx_weight", media::detail::event_sfx_weight(clip, style_key, "impact")}};
      ev.impacts.push_back(std::move(e));
    }
    if (i == 0) continue;
    ev.cut_times.push_back(ev.starts[i]);
    if (!clip) continue;
    double whoosh = media::detail::event_sfx_weight(clip, style_key, "whoosh");
    if (!s.kill_offsets.empty()) {
      ev.cuts.push_back(Json{{"t", ev.starts[i]},
                             {"strength", std::clamp(s.accent, 0.55, 1.25)},
                             {"kind", "kill_cut"},
                             {"sfx_weight", whoosh}});
    } else {
      const Json* previous = segments[i - 1].clip ? &*segments[i - 1].clip : nullptr;
      if (media::detail::section_transition(*clip, previous))
        ev.cuts.push_back(Json{
            {"t", ev.starts[i]}, {"strength", 0.65}, {"kind", "section"}, {"sfx_weight", whoosh}});
    }
  }
  return ev;
}

fs::path render_job(const MontageSpec& spec, const fs::path& out_dir, const std::string& name,
                    const RenderLog& log_sink, const RenderOptions& options) {
  RenderLog log = log_sink ? log_sink : RenderLog([](const std::string& l) { core::log_line(l); });

  // 1. The timeline.
  const Json empty = Json::array();
  const Json& raw = spec.contains("clips") && spec["clips"].is_array() ? spec["clips"] : empty;
  if (raw.empty()) throw Error("job spec has no kill clips");
  std::vector<MontageClip> clips;
  for (const Json& c : raw) clips.push_back(montage_clip_from_json(c));
  if (std::none_of(clips.begin(), clips.end(), [](const MontageClip& c) { return c.kill; }))
    throw Error("a montage needs at least one KILL clip (the drop lands on the first kill)");

  // 2. Style, song and folders.
  std::string style_name = text_or(spec, "style", "");
  const media::Style& st = media::style(style_name.empty() ? std::optional<std::string_view>()
                                                           : std::string_view(style_name));
  std::string song = text_or(spec, "song", "");
  if (song.empty()) song = std::string(st.song);
  std::string song_id = text_or(spec, "song_id", "");
  std::string style_key = style_name.empty() ? "RAZAVA" : core::upper(style_name);
  const media::Look& look = media::get_look(style_key);
  bool pristine = style_key == "PRISTINE" || style_key == "PRISTINE_HYPE";
  fs::create_directories(out_dir);
  WorkFolder work_folder(out_dir);
  const fs::path& work = work_folder.path();

  // 3. The song and its beat map.
  log(fmt::format("  style {}  |  music '{}'", st.label, song));
  fs::path music =
      media::detail::music_source(song, song_id.empty() ? std::nullopt : std::optional(song_id),
                                  options.music, options.media_dir);
  log("  exact track " + music.filename().string());
  media::BeatMap bm = media::beat_map(music);
  double bdur = bm.bdur;
  log(fmt::format("  tempo {:.0f}BPM  drop {:.1f}s  beat {:.3f}s", bm.tempo, bm.drop, bdur));

  std::vector<PlacedSegment> segments;
  std::vector<fs::path> parts;
  std::optional<double> drop_at;
  const fs::path fonts_dir =
      options.fonts_dir.empty() ? core::paths().assets_root / "fonts" : options.fonts_dir;

  // 4. The intro buildup, cut so its end is the drop.
  const Json null_json;
  auto intro = intro_clip_from_json(spec.contains("intro") ? spec["intro"] : null_json);
  if (intro) {
    IntroWindow window = intro_window(quantise(bm.drop, bdur, 2), intro->start, intro->end);
    double L = window.length, from = window.from;
    fs::path fx = work / "_m_intro_fx.mp4";
    media::graded_cut(intro->src, from, L, media::intro_fx(L, look), fx,
                      "cut " + intro->src.filename().string());
    double d = measured(fx, L);
    parts.push_back(fx);
    segments.push_back(PlacedSegment{d, intro->vol, std::nullopt, {}, 1.0, "", ""});
    drop_at = d;
    log(fmt::format("  INTRO buildup {:.1f}s (clean -> drop hits on the cut into combat)", d));
  } else if (flag(spec, "fortnite_intro")) {
    log("  intro title enabled without a separate buildup clip");
  }

  // 5. The clips. Segments are whole frames; each one's frame count is chosen so its end falls
  // on the frame nearest the beat grid, otherwise the rounding of every cut to whole frames
  // would add up and carry later kills off their beats.
  std::vector<double> lengths =
      planned_lengths(clips, bdur, segments.empty() ? 0.0 : segments[0].length);
  std::vector<ClipTask> tasks;
  bool seen_kill = false;
  for (size_t i = 0; i < clips.size(); ++i) {
    ClipTask t;
    t.index = i;
    t.clip = &clips[i];
    t.first = !intro && i == 0;
    t.previous = i > 0 ? &clips[i - 1].record : nullptr;
    if (!t.first) {
      size_t turn = intro ? i : i - 1;
      t.whip = WHIP_DIRS[turn % WHIP_DIRS.size()];
    }
    t.length = lengths[i];
    t.fonts_dir = fonts_dir;
    t.first_kill = clips[i].kill && !seen_kill;
    if (clips[i].kill) seen_kill = true;
    tasks.push_back(t);
  }
  std::vector<ClipResult> done =
      render_clips(tasks, look, style_key, bdur, work, options.workers, log);
  auto names_of = [](const std::vector<std::string>& kinds) {
    std::string names;
    for (const std::string& k : kinds) names += (names.empty() ? "" : ", ") + k;
    return names;
  };
  for (size_t i = 0; i < clips.size(); ++i) {
    const std::string file = clips[i].src.filename().string();
    std::vector<std::string> kinds = drawn_treatments(clips[i].record, lengths[i]);
    if (!kinds.empty()) log("  clip treatment (" + names_of(kinds) + ") of " + file);
    std::vector<std::string> idle = undrawn_treatments(clips[i].record, lengths[i]);
    if (!idle.empty())
      log("  clip treatment (" + names_of(idle) + ") of " + file + " not drawn (nothing to draw)");
  }
  for (size_t i = 0; i < clips.size(); ++i) {
    PlacedSegment s{done[i].length, clips[i].vol, clips[i].record, {}, 1.0, "", ""};
    if (done[i].kill_offset) {
      s.kill_offsets.push_back(*done[i].kill_offset);
      s.accent = done[i].profile.accent;
      s.lane = done[i].profile.lane;
      s.kind = done[i].profile.kind;
    }
    parts.push_back(done[i].segment);
    segments.push_back(std::move(s));
  }

  // 6. The outro. The last-clip decoration is drawn by the finishing pass; a replay tail is one
  // more segment.
  bool outro_wanted = flag(spec, "outro");
  double outro_len = 0, hold = 0;
  std::string mode = core::lower(text_or(spec, "outro_mode", "last_clip"));
  bool tail_mode = outro_tail_mode(mode);
  Json outro_text = spec.contains("outro_text") ? spec["outro_text"] : Json();
  std::string handle = text_or(spec, "handle", "");
  std::optional<FinishStage> outro_stage;
  if (outro_wanted) {
    PlacedSegment& last = segments.back();
    OutroRequest req;
    req.final_segment = parts.back();
    req.final_length = last.length;
    for (size_t i = 0; i + 1 < segments.size(); ++i) req.final_start += segments[i].length;
    req.handle = handle;
    req.style_key = style_key;
    req.mode = mode;
    req.outro_text = outro_text;
    req.outro_editor = spec.contains("outro_editor") ? spec["outro_editor"] : Json();
    if (!tail_mode && !last.kill_offsets.empty())
      req.protected_until =
          *std::max_element(last.kill_offsets.begin(), last.kill_offsets.end()) + 0.35;
    req.work_dir = work;
    req.fonts_dir = options.fonts_dir;
    OutroResult r = apply_outro(req, log);
    if (r.applied && tail_mode) {
      parts.push_back(r.segment);
      segments.push_back(
          PlacedSegment{measured(r.segment, r.length), 1.0, std::nullopt, {}, 1.0, "", ""});
      log(fmt::format("  outro legacy replay tail {:.1f}s", r.length));
      outro_len = std::min(5.0, std::max(3.0, r.length));
    } else if (r.applied) {
      log(fmt::format("  outro on final clip {:.1f}s (no duplicated tail)", last.length));
      hold = r.hold_start;
      outro_len = std::max(0.0, last.length - hold);
      outro_stage = std::move(r.stage);
    }
  }

  // 7-9. Timeline, impacts and cut accents.
  TimelineEvents ev = place_events(segments, style_key);

  // 10. The drop lands on the cut out of the intro, else on the first kill.
  if (!drop_at) drop_at = ev.kill_times.front();

  // 11. Per-clip game-audio levels.
  std::vector<media::GameGain> gains;
  for (size_t i = 0; i < segments.size(); ++i)
    if (std::abs(segments[i].vol - 1.0) > 0.001)
      gains.push_back({ev.starts[i], ev.starts[i] + segments[i].length, segments[i].vol});
  if (!gains.empty()) log(fmt::format("  per-clip volume: {} clip(s) re-leveled", gains.size()));

  // 12. The sound fade under the outro.
  double sound_fade = 0;
  if (outro_wanted && outro_len > 0) {
    // In tail-replay mode the final segment is the tail, which holds no kill.
    const PlacedSegment& fin = segments.back();
    sound_fade = outro_sound_fade(style_key, fin.length, fin.kill_offsets, outro_len);
  }

  // 13. The outro accent, only for an ending that shows something.
  double sfx_gain = std::max(0.0, number_or(spec, "sfx_gain", 0.0));
  std::optional<double> outro_at;
  bool identity = !core::trim(handle).empty() || outro_text.is_null() ||
                  (outro_text.is_string() && !core::trim(outro_text.get<std::string>()).empty());
  if (outro_wanted && identity && sfx_gain > 0 && outro_len > 0)
    outro_at = tail_mode ? std::max(0.0, ev.total - outro_len) : ev.starts.back() + hold;

  // 14. Sound design.
  log(fmt::format("  sound design: {} gain={:.2f} impacts={} cut accents={}",
                  sfx_gain > 0 ? "ON" : "OFF", sfx_gain, ev.impacts.size(), ev.cuts.size()));
  log("  assembling (concat + drop-pin + SFX mux)...");
  media::SfxFiles sfx = media::ensure_sfx(style_key, options.sfx);
  log(fmt::format("  SFX ({}): {} / {} / {}", style_key, sfx.impact.filename().string(),
                  sfx.whoosh.filename().string(), sfx.riser.filename().string()));

  // Where the song starts, so a listener (or a check of the file) can place the beat grid.
  media::AnchorStart placed = media::music_start_for_anchor(bm, *drop_at);
  log(fmt::format("  song offset {:.3f}s: rise {:.3f}s on {:.3f}s ({})", placed.offset, placed.rise,
                  *drop_at, placed.mode));

  // 15. One assembly.
  media::AssembleOptions o;
  o.drop_at = drop_at;
  o.sfx = sfx;
  o.sfx_gain = sfx_gain;
  o.sfx_style = style_key;
  o.game_gains = gains;
  std::vector<double> durs;
  for (const auto& s : segments) durs.push_back(s.length);
  o.durs = durs;
  o.impact_events = Json(ev.impacts);
  o.cut_events = Json(ev.cuts);
  o.outro_at = outro_at;
  o.audio_ceiling = number_or(spec, "audio_ceiling", 0.78);
  o.audio_master_gain_db = number_or(spec, "audio_master_gain_db", -3.0);
  if (pristine) o.audio_bitrate = "384k";
  o.fold_audio_fade = outro_len != 0 || pristine;
  o.audio_fade_out = sound_fade;
  o.fade_in = number_or(spec, "fade_in", 0.0);
  o.fade_out = outro_len != 0 ? 0.0 : number_or(spec, "fade_out", 0.0);
  o.log = log;
  // Every segment was encoded with the same stream parameters: the join copies the pictures. The
  // picture fades are drawn by the finishing pass, the sound fades inside the mix.
  o.copy_join = true;
  o.picture_fades_elsewhere = true;
  fs::path assembled =
      media::assemble(parts, ev.kill_times, ev.cut_times, music, bm, work / name, o);

  // 16. Into the output folder, replacing an older file of the name.
  fs::path final_path = out_dir / name;
  fs::rename(assembled, final_path);

  // 17-19. One finishing pass over the delivered file: every stage below is part of one filter
  // graph on the montage clock, encoded once. The outro decoration and the picture fades come
  // first (they belong to the picture the titles are drawn over).
  FinishingPlan finishing;
  finishing.audio_bitrate = o.audio_bitrate;
  if (outro_stage) finishing.stages.push_back(std::move(*outro_stage));
  if (auto fades = fade_stage(o.fade_in, o.fade_out, ev.total))
    finishing.stages.push_back(std::move(*fades));

  // 17. Titles and counter: a drop-anchored title lands on the cut out of the intro (without an
  // intro, at its own default moment).
  bool titles = (spec.contains("title") && spec["title"].is_string() &&
                 !core::trim(spec["title"].get<std::string>()).empty()) ||
                flag(spec, "counter");
  if (titles)
    if (auto stage = titles_stage(
            spec, ev.kill_times, ev.total, outro_len, intro ? drop_at : std::nullopt, work,
            options.fonts_dir.empty() ? core::paths().assets_root / "fonts" : options.fonts_dir,
            log))
      finishing.stages.push_back(std::move(*stage));

  // 18. Overlay layers, in their drawing order.
  for (const char* kind :
       {"video_layers", "image_layers", "effect_layers", "text_layers", "audio_layers"})
    if (auto stage = layer_stage(spec, kind, ev.total, layer_folders(fonts_dir), log))
      finishing.stages.push_back(std::move(*stage));

  // 19. Delivery preset: the last stage, so every overlay is scaled with the picture.
  finishing.delivery = delivery_stage(spec);

  FinishSegments placed_segments{parts, ev.starts, durs};
  run_finishing(final_path, finishing, placed_segments, work, log);

  // 20.
  log("  MONTAGE -> " + final_path.string());
  return final_path;
}

}  // namespace rvn::render
