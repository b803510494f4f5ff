// Cutting montage segments from their sources and the filter graphs that give each segment its
// style's look and the kill's impact: a 1.2x push with shake on the kill, a whip slide in from the
// cut, chromatic aberration, white flashes, a kill-frame sharpen, vignette, an optional light
// streak and letterbox. The graph builders are pure functions returning complete ffmpeg filter
// graphs (input [0:v], output [v]) for the effects pass; the cuts run ffmpeg through ff_run.
#pragma once
#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "media/looks.h"

namespace rvn::media {

namespace fs = std::filesystem;

// Whip slide length after a cut, seconds.
inline constexpr double WHIP_DUR = 0.16;
// Longest slow-motion output of a kill window, seconds, and its playback speed.
inline constexpr double VEL_SLOW_OUT = 0.55;
inline constexpr double VEL_SLOW_S = 0.5;
// Motion-compensated interpolation to 120 fps before the slow-down, so half speed stays fluid.
inline constexpr std::string_view VEL_MINT =
    "minterpolate=fps=120:mi_mode=mci:mc_mode=aobmc:me_mode=bidir:vsbmc=1:scd=none";

// Whip directions in pixels, cycled over the cuts of a montage.
struct WhipDir {
  int dx;
  int dy;
};
inline constexpr std::array<WhipDir, 4> WHIP_DIRS = {{{90, 0}, {-90, 0}, {0, -70}, {0, 70}}};

// Kill segment graph. K: kill time inside the segment (s); first: no cut precedes the segment (no
// whip, cut aberration or cut flash); money: the strong flash; accent scales shake, kill
// aberration and flash (clamped to 0..1.5) and, up to 1.0, the cut accents.
std::string kill_fx(double K, bool first, bool money, const Look& look, int whip_dx = 0,
                    int whip_dy = 0, double accent = 1.0);

// Footage without a kill: grade and readability polish; with a declared section change
// (transition) also the push, whip and unscaled cut accents.
std::string body_fx(bool first, const Look& look, int whip_dx = 0, int whip_dy = 0,
                    bool transition = false);

// The intro buildup: no temporal mixing, flash or whip, a still 1.2x push, so the cut into combat
// at the drop lands hardest. The duration does not change the graph.
std::string intro_fx(double duration, const Look& look);

// "{output}.mp4": the output path of a cut, whose callers name it without an extension.
fs::path mp4_path(const fs::path& output);

// "ffmpeg -y -hide_banner -loglevel error -ss {s:.3f} -i {source} -t {L:.3f} -c:v libx264
//  -preset veryfast -crf 16 -r 60 -pix_fmt yuv420p -c:a aac -ar 48000 {output}.mp4" with
// s = max(0, start) and L = max(0.1, end - s).
std::vector<std::string> cut_window_command(const std::string& ff, const fs::path& source,
                                            double start, double end, const fs::path& output);

// Accurate cut: the input seek plus a whole re-encode make the window start exactly at `start`.
// Creates the output folder; returns the written .mp4. Throws rvn::Error ("cut {file name}").
fs::path cut_window(const fs::path& source, double start, double end, const fs::path& output);

// The timing of a slow-motion kill cut, all in seconds.
struct VelocityPlan {
  double ramp;      // approach speed factor, clamped to 0.5..1.0
  double start;     // window start in the source: max(0, kill - pre)
  double kill;      // kill time in the source
  double approach;  // kill - start (k0)
  double kill_at;   // where the kill lands in the output: approach x ramp (k)
  double slow_out;  // output seconds played slowly
  double slow_src;  // source seconds played slowly
  double post1;     // normal-speed seconds after the slow window
  double post;      // requested seconds after the kill
  double total;     // output length: kill_at + slow_out + post1
  bool room;        // false: too little room, a plain cut of start .. kill + post is made
};
VelocityPlan velocity_plan(double kill, double pre, double post, double ramp = 1.0);

std::string velocity_video_graph(const VelocityPlan& plan);
std::string velocity_audio_graph(const VelocityPlan& plan);
// The slow-motion cut's command; without audio, the picture-only form used as the fallback.
std::vector<std::string> velocity_cut_command(const std::string& ff, const fs::path& source,
                                              const VelocityPlan& plan, const fs::path& output,
                                              bool with_audio);

// ---- cut and look in one run -------------------------------------------------------------------
// A montage segment is decoded and encoded once: the source is seeked (an input seek is
// frame-exact when transcoding, the frames before the window are decoded and dropped), run
// through the look's graph and written with the segment stream parameters (SEG_VBR). Every segment
// of a montage shares those parameters and starts on an IDR frame of a closed GOP, so the join can
// copy the pictures instead of encoding them again.

// The encoder settings every montage segment shares: libx264 veryfast CRF 18, yuv420p, 60 fps.
const std::vector<std::string>& seg_vbr();

// "ffmpeg -y -hide_banner -loglevel error -ss {s:.3f} -i {source} -t {L:.3f} -filter_complex
//  {graph} -map [v] -map 0:a?" SEG_VBR "-c:a aac -ar 48000 {output}" with s = max(0, start).
// `graph` reads [0:v] (times from 0 at the window start) and writes [v].
std::vector<std::string> graded_cut_command(const std::string& ff, const fs::path& source,
                                            double start, double length, const std::string& graph,
                                            const fs::path& output);

// Runs graded_cut_command (what "{what}", 600 s) and returns `output`. The look's RGB grade is
// drawn through its lookup table (grade_lut.h), kept beside `output`.
fs::path graded_cut(const fs::path& source, double start, double length, const std::string& graph,
                    const fs::path& output, const std::string& what);

// The slow-motion window and the look in one run: the velocity graph's picture feeds the look's
// graph (its [0:v] becomes the slowed picture). Without audio, the picture-only form.
std::vector<std::string> velocity_graded_command(const std::string& ff, const fs::path& source,
                                                 const VelocityPlan& plan,
                                                 const std::string& look_graph, double length,
                                                 const fs::path& output, bool with_audio);

namespace detail {

// The letterbox filter text, beginning with a comma, or "" when the look has none.
std::string lb(const Look& look);

// "0" for the first segment, else a ramp from 1 to 0 over the first WHIP_DUR seconds.
std::string whip_term(bool first);

struct VelocityCut {
  fs::path file;
  double kill_offset;  // the kill's time inside the written file
};

// Cuts a kill window that keeps the approach (sped up by `ramp`), plays a short window at the
// kill at half speed and continues at normal speed; the segment is kill_offset + post long.
// Without room for the slow window it makes a plain accurate cut. When the graph with audio
// fails (a source without sound, for one), the segment is made picture-only. `clip_start` is
// accepted for the caller's convenience; the window starts at max(0, kill - pre).
VelocityCut velocity_cut(const fs::path& source, double clip_start, double kill, double pre,
                         double post, const fs::path& output, double ramp = 1.0);

// A kill segment in one run: the window (slow-motion when `slow`, as velocity_cut decides) and the
// look graph built by `graph_for(kill offset)`, `length` seconds into `output` (an .mp4 path).
// The grade is drawn as graded_cut draws it. The cut's failure texts are those of the two-step road
// ("cut {file name}", "velocity cut {file name}", "velocity cut (no audio) {file name}").
VelocityCut graded_kill_cut(const fs::path& source, double kill, double pre, double post, bool slow,
                            double ramp, double length,
                            const std::function<std::string(double)>& graph_for,
                            const fs::path& output);

}  // namespace detail
}  // namespace rvn::media
