// The engine's fixed kill chain, used by the replay montage command: every kill becomes a
// six-beat segment with the kill at 4/6, a true zoom punch, a short motion-interpolated
// slow-motion at the kill, a fixed cool grade and a soft bloom. Windows come from a local file or
// from a stream VOD (downloaded by yt-dlp). Builders are pure; the runs have no time-out and stop
// the step on a non-zero exit.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/cut_fx.h"

namespace rvn::media {

namespace fs = std::filesystem;

inline constexpr double PRE = 4.0;        // VOD seconds fetched before a replay-reported kill
inline constexpr double POST = 5.0;       // ... and after it
inline constexpr double PRE_LOCAL = 3.5;  // window around a kill in a local file
inline constexpr double POST_LOCAL = 2.2;
inline constexpr double VISUAL_DELAY = 3.1;  // on-screen delay of a replay-reported kill
inline constexpr double IMPACT_LEAD = 0.22;  // the impact leads the confirmed kill frame
inline constexpr int KILL_BEATS = 4;         // the kill sits at KILL_BEATS / SEG_BEATS
inline constexpr int SEG_BEATS = 6;
inline constexpr double SLOMO_S = 0.4;              // slow-motion speed
inline constexpr double SLOMO_WOUT = 0.6;           // slow-motion output seconds
inline constexpr double WHIP_Z = 0.34;              // zoom of the whip-in after a cut
inline constexpr std::string_view MINT = VEL_MINT;  // WHIP_DUR is shared too (cut_fx.h)
inline constexpr std::string_view GRADE =
    "eq=contrast=1.18:saturation=0.78:brightness=-0.03,colorbalance=rs=-0.08:gs=0.02:bs=0.10:"
    "rm=-0.05:gm=0.0:bm=0.08:rh=-0.08:gh=0.0:bh=0.06,curves=r='0/0 0.5/0.45 1/0.95':b='0/0.04 "
    "0.5/0.55 1/1'";

// ---- pure builders -----------------------------------------------------------------------------

// The fixed look from the zoom punch on, for a segment whose kill is at K s ("{punch},...[v]").
std::string kill_chain_look(double K, bool first);

// The kill segment graph: K = 4/6 x D, kill point c = max(0, confirm - IMPACT_LEAD).
std::string process_kill_graph(double confirm, double D, bool first);
// The as-is graph over a whole clip with the kill at K.
std::string asis_graph(double K, bool first);

// "-ss {s:.3f} -i {source} -t {T - s + 2.2:.3f}" with s = max(0, T - 3.5), encoded like a cut
// window into {output}.mp4.
std::vector<std::string> cut_local_command(const std::string& ff, const fs::path& source, double T,
                                           const fs::path& output);

// The VOD page of a stream VOD id on the streaming site (RVN_VOD_SITE, default the usual site).
// Throws rvn::Error for an id that is not made of letters and digits.
std::string vod_url(const std::string& vod_id);
// The yt-dlp arguments that download start .. end of the VOD into "{output}.%(ext)s".
std::vector<std::string> vod_cut_command(const std::string& ytdlp, const std::string& vod_id,
                                         double start, double end, const fs::path& output);

// The kill segment's command (D seconds long, audio the source's own from its start).
std::vector<std::string> process_kill_command(const std::string& ff, const fs::path& source,
                                              const std::string& graph, double D,
                                              const fs::path& output);
std::vector<std::string> asis_command(const std::string& ff, const fs::path& source,
                                      const std::string& graph, const fs::path& output);

// ---- runs --------------------------------------------------------------------------------------

struct LocalWindow {
  fs::path file;
  double kill_offset;  // T - window start
};
// The window T - 3.5 .. T + 2.2 of a local recording (start clamped at 0).
LocalWindow cut_local(const fs::path& source, double T, const fs::path& output);

// The VOD window start .. end into {output}.mp4; a finished download over 200 000 bytes is reused
// (printed as "    src cached: {file name}").
fs::path cut(const std::string& vod_id, double start, double end, const fs::path& output);

// One fixed kill segment of D seconds into `output`. kill_offset: the detected kill time in the
// source; absent means PRE + VISUAL_DELAY (the calibrated replay delay).
fs::path process_kill(const fs::path& source, std::optional<double> kill_offset, double D,
                      bool first, const fs::path& output);

struct AsisSegment {
  fs::path file;
  double length;  // the source's frame count / frame rate
  double K;       // the kill inside it
};
// A whole clip with the fixed look; the kill at kill_offset when given and >= 0, else
// max(0.3, length - 1.0).
AsisSegment process_clip_asis(const fs::path& source, std::optional<double> kill_offset, bool first,
                              const fs::path& output);

}  // namespace rvn::media
