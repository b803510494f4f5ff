/*
 * Cuts a window out of a source clip with ffmpeg and hands the cut to the card renderer as if it
 * were a complete one-card source. short_from_clip reads the banner once, derives window, stem and
 * layout style from it, trims into a work folder, calls clip_to_short on the trim and moves the
 * result into the output folder. clip_to_short also works alone on a whole file; it probes its
 * input again, so the card's duration and the camera detection belong to the trim and not to the
 * source. The work folder vanishes when short_from_clip exits, so everything worth keeping must be
 * moved out before that.
 */
#include "shorts/short.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <regex>

#include "core/crypto.h"
#include "core/paths.h"
#include "core/text.h"
#include "media/runner.h"
#include "shorts/cards.h"
#include "shorts/diag.h"
#include "shorts/layout.h"

namespace rvn::shorts {

namespace {

// The hybrid layout cuts fixed pixel boxes (gameplay, minimap, health) out of a 1920x1080 frame.
constexpr int HYBRID_W = 1920;
constexpr int HYBRID_H = 1080;

// A call's own working folder inside the output folder, removed in every case. The name is the
// one the service's start-up sweep knows ("_job_<pid>_<hex>"), so a crashed run's folder goes too.
class WorkFolder {
 public:
  // The process id alone would not separate two threads of one process, so four random bytes add
  // eight hex digits, as in "_job_4711_0a1b2c3d".
  explicit WorkFolder(const fs::path& parent) {
    std::string hex;
    for (unsigned char b : core::random_bytes(4)) hex += fmt::format("{:02x}", b);
    path_ = parent / ("_job_" + std::to_string(::getpid()) + "_" + hex);
    fs::create_directories(path_);
  }
  // A failed removal lands in ec and is dropped, because an exception leaving a destructor would
  // end the process.
  ~WorkFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would delete the same folder a second time, possibly while the other object still uses
  // it.
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Blanks and letter case do not matter, so " Fortnite " gives hybrid; every other name, the empty
// one included, gives center_crop.
std::string game_layout(const std::string& game) {
  return core::lower(core::trim(game)) == "fortnite" ? "hybrid" : "center_crop";
}

// Moves a finished file into place, replacing a file of that name.
void move_into_place(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  // Another file system or a name the rename cannot replace: copy, then the copy counts.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  // After a copy the original stays at its old place; for a short the removal of the work folder
  // clears it.
  if (ec) throw Error("could not move the short to " + to.string() + ": " + ec.message());
}

}  // namespace

const std::vector<std::string>& VIDEO_EXTS() {
  static const std::vector<std::string> exts = {".avi", ".m4v", ".mkv", ".mov", ".mp4", ".webm"};
  return exts;
}

// An empty HOME counts as unset, and the current folder then takes its place.
fs::path DEFAULT_OUT() {
  const char* home = std::getenv("HOME");
  fs::path base = home && *home ? fs::path(home) : fs::current_path();
  return base / "Desktop" / "Kestrix Shorts";
}

const std::vector<std::string>& SHORT_LAYOUT_CHOICES() {
  static const std::vector<std::string> choices = {"game", "center_crop", "hybrid", "halden_blur",
                                                   "facecam"};
  return choices;
}

fs::path default_fonts_dir() {
  std::error_code ec;
  fs::path own = core::paths().repo_root / "fonts";
  if (fs::is_directory(own, ec)) return own;
  return core::paths().assets_root / "fonts";
}

SourceFacts source_facts(const std::string& banner) {
  // The ".*" skips what may stand between the stream number and its type, such as a language tag
  // in "Stream #0:0(eng): Video:".
  static const std::regex video_stream(R"(Stream #\d+:\d+.*: Video:)");
  SourceFacts f;
  f.duration = duration_from_banner(banner).value_or(0.0);
  for (const std::string& line : core::split_lines(banner))
    if (std::regex_search(line, video_stream)) f.has_video = true;
  return f;
}

double clip_duration(const fs::path& path) {
  return duration_from_banner(media_banner(path)).value_or(0.0);
}

// With a 60 s clip, pre 2.5 and post 8, a kill at 10 gives start 7.5 and length 10.5, and one at
// 58 gives start 55.5 and length 4.5. A kill at 1 starts at 0 but keeps length 10.5, so it shows
// more after the kill. A kill takes precedence over `last`.
TrimWindow short_window(double duration, std::optional<double> kill, std::optional<double> last,
                        double pre, double post) {
  TrimWindow w;
  // The finiteness test is needed because a NaN fails every comparison and would pass the range
  // checks.
  if (kill) {
    // A kill past the end would trim nothing but the file's last half second and call it a
    // short of the kill; one before the start is not a time in the clip at all.
    if (!std::isfinite(*kill) || *kill < 0 || *kill > duration)
      throw Error(fmt::format("the kill at {:.2f}s lies outside the clip ({:.2f}s long)",
                              std::isfinite(*kill) ? *kill : 0.0, duration));
    w.start = std::max(0.0, *kill - pre);
    w.length = std::min(pre + post, duration - w.start);
  } else {
    double n = last.value_or(DEFAULT_LAST);
    // With the default of 22, a 60 s clip gives start 38 and length 22, and a 15 s clip gives
    // start 0 and length 15.
    w.start = std::max(0.0, duration - n);
    w.length = std::min(n, duration - w.start);
  }
  return w;
}

// "My clip (1).final.mp4" becomes "My_clip_1_final". Bytes are tested one by one, so a multi-byte
// letter becomes a single "_". Only an empty stem reaches "clip"; a stem of blanks gives "_".
std::string short_stem(const fs::path& src) {
  std::string name = src.stem().string(), out;
  bool run = false;
  for (char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-';
    if (keep) {
      out += c;
      run = false;
    } else if (!run) {
      out += '_';
      run = true;
    }
  }
  // By now the text is pure ASCII, so the cut cannot split a multi-byte letter.
  if (out.size() > 48) out.resize(48);
  return out.empty() ? "clip" : out;
}

std::string short_file_name(const fs::path& src) { return short_stem(src) + "_short.mp4"; }

bool facecam_requested(const std::string& facecam) {
  std::string f = core::lower(core::trim(facecam));
  return f == "on" || f == "1" || f == "true" || f == "yes";
}

// "game" returns without touching the options, so a style set earlier stays. "facecam" leaves
// layout_style alone too, which keeps a gameplay layout to fall back on when no camera is found.
void choose_layout(const std::string& choice, ShortOptions& options) {
  std::string c = core::lower(core::trim(choice));
  if (c.empty() || c == "game") return;
  if (std::find(SHORT_LAYOUT_CHOICES().begin(), SHORT_LAYOUT_CHOICES().end(), c) ==
      SHORT_LAYOUT_CHOICES().end())
    throw Error("unknown layout: " + choice);
  if (c == "facecam")
    options.facecam = "on";
  else
    options.layout_style = c;
}

// The window was already cut, so the card spans the whole file from 0 to its duration, rounded to
// hundredths.
Json one_card_record(const fs::path& clip_path, double duration, const std::string& hook,
                     int rank) {
  return Json{{"rank", rank},
              {"rank_input", -1},
              {"premise_archetype", "n1_clutch"},
              {"card_id", clip_path.stem().string()},
              {"t_start_estimated", 0.0},
              {"t_end_estimated", core::round_half_even(duration, 2)},
              {"confidence", 1.0},
              {"caption_kind", "observation"},
              {"platform_variants", {{"tiktok", {{"hook_overlay", hook}, {"caption", ""}}}}}};
}

fs::path clip_to_short(const fs::path& clip_path, const fs::path& out_dir,
                       const ClipToShortOptions& options) {
  double duration = clip_duration(clip_path);
  if (!(duration > 0)) throw SkipShort("could not read duration of " + clip_path.string());

  std::optional<Json> layout = options.layout;
  // An explicit style wins over the game's; a detected camera below replaces either with "auto".
  std::string style = options.layout_style.value_or(game_layout(options.game));
  if (facecam_requested(options.facecam)) {
    try {
      Json found =
          detect_facecam_from_frames(clip_path, std::nullopt, DetectOptions{options.chain});
      if (found.value("facecam_found", false)) {
        layout = found;
        style = "auto";
        diag("[clip] facecam detected -> cam-on-top");
      } else {
        diag("[clip] no facecam found in clip -> gameplay layout");
      }
    } catch (const Cancelled&) {
      // Passed on ahead of the general handler, so a cancelled job stops here instead of being
      // logged as a failed detection and rendered.
      throw;
    } catch (const std::exception& e) {
      diag(std::string("[clip] facecam detect failed (") + e.what() + ") -> gameplay layout");
    }
  }

  CardOptions o;
  o.layout_info = layout;
  o.platform = "tiktok";
  o.out_dir = out_dir;
  o.fonts_dir = options.fonts_dir.value_or(default_fonts_dir());
  const char* no_captions = std::getenv("CLIP_NOCAPTIONS");
  // Only the exact value "1" turns this off; "true" or an unset variable leaves it on.
  o.retranscribe = !(no_captions && std::string(no_captions) == "1");
  o.game = options.game;
  o.streamer = options.streamer;
  o.hook_style = "auto";
  o.layout_style = style;
  o.verify_open = false;
  return render_one_card(one_card_record(clip_path, duration, options.hook, options.rank),
                         clip_path, o);
}

fs::path short_from_clip(const fs::path& src_in, const fs::path& out_dir,
                         const ShortOptions& options) {
  const fs::path src = fs::absolute(src_in);
  const std::string banner = media_banner(src);
  SourceFacts facts = source_facts(banner);
  // These checks and the window's own come before any folder is created, so a refused source
  // leaves nothing on disk.
  if (!(facts.duration > 0)) throw SkipShort("could not read " + src.string());
  if (!facts.has_video)
    throw SkipShort(src.filename().string() + " has no video stream (audio-only) - skipping");

  TrimWindow w =
      short_window(facts.duration, options.kill, options.last, options.pre, options.post);
  const std::string stem = short_stem(src);

  // The hybrid layout reads fixed boxes of a 1920x1080 frame: another 16:9 size is scaled to it
  // in the trim (which encodes anyway); any other shape gets the centre crop instead of boxes
  // that miss the minimap and health bars, or lie outside the frame.
  std::optional<std::string> layout_style = options.layout_style;
  std::vector<std::string> scale;
  // Uses the same fallback as clip_to_short, so the scaling decided here matches the style
  // rendered there.
  if (layout_style.value_or(game_layout(options.game)) == "hybrid") {
    auto dims = dims_from_banner(banner);
    if (dims && (dims->first != HYBRID_W || dims->second != HYBRID_H)) {
      // 2560x1440 gives 23040 / 23040 = 1 and 1366x768 gives about 1.0005, so both are scaled;
      // 1920x1200 gives 0.9 and is turned away.
      if (std::abs(dims->first * 9.0 / (dims->second * 16.0) - 1.0) < 0.01) {
        scale = {"-vf", fmt::format("scale={}:{}:flags=lanczos", HYBRID_W, HYBRID_H)};
      } else {
        diag(fmt::format("[make_shorts] {}x{} is not 16:9 -> center_crop instead of hybrid",
                         dims->first, dims->second));
        // Must be set explicitly: an absent style would lead clip_to_short back to the game's
        // hybrid.
        layout_style = "center_crop";
      }
    }
  }

  fs::create_directories(out_dir);
  WorkFolder work(out_dir);
  const fs::path trim = work.path() / (stem + "_trim.mp4");
  // "-ss" before "-i" seeks in the input, and encoding lets the cut start between keyframes. The
  // floor of 0.5 s keeps a kill at the very end with a tiny `pre` from asking for an empty file.
  std::vector<std::string> cmd = {media::FF(),
                                  "-y",
                                  "-hide_banner",
                                  "-loglevel",
                                  "error",
                                  "-ss",
                                  core::fmt3(std::max(0.0, w.start)),
                                  "-i",
                                  src.string(),
                                  "-t",
                                  core::fmt3(std::max(0.5, w.length))};
  cmd.insert(cmd.end(), scale.begin(), scale.end());
  for (const char* a : {"-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-r", "60",
                        "-pix_fmt", "yuv420p", "-c:a", "aac", "-ar", "48000"})
    cmd.push_back(a);
  cmd.push_back(trim.string());
  media::ff_run(cmd, "trim", 600.0);

  ClipToShortOptions c;
  c.game = options.game;
  c.hook = options.hook;
  c.rank = options.rank;
  c.facecam = options.facecam;
  c.layout_style = layout_style;
  c.chain = options.chain;
  fs::path rendered = clip_to_short(trim, work.path(), c);

  const fs::path final_path = out_dir / options.out_name.value_or(short_file_name(src));
  move_into_place(rendered, final_path);
  // The caption script goes beside the short, under the short's own name.
  std::error_code ec;
  // The rendered file may be gone by now; only its name is used. A missing script or a failed
  // rename does not fail the short, which is already delivered.
  fs::path script = fs::path(rendered).replace_extension(".ass");
  if (fs::exists(script, ec))
    fs::rename(script, fs::path(final_path).replace_extension(".ass"), ec);
  return final_path;
}

}  // namespace rvn::shorts
