// Montage assembly: the processed segments become one file with its final sound. The pictures are
// joined (encoded once), the game audio is joined on one exact timeline, the song starts at the
// offset that lands its drop on the anchor, impacts, whooshes, the riser and the outro accent are
// laid at their times, music and game audio duck under the impacts, a limiter holds the ceiling,
// then the master gain and the fades. One path for the render pipeline, the editor's sound preview
// and the command line.
//
// Working files, all in the montage's own folder and left there for the caller to remove:
// _r_list.txt, _r_concat_video.mp4, _r_concat_audio.m4a, _r_concat.mp4 and, for a fade pass,
// {montage stem}_faded.mp4. The names are fixed, so two assemblies must not share a folder.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "media/beats.h"
#include "media/mix_events.h"
#include "media/sfx.h"

namespace rvn::media {

namespace fs = std::filesystem;

// Game audio inside [start, end] seconds of montage time is multiplied by gain.
struct GameGain {
  double start = 0;
  double end = 0;
  double gain = 1.0;
};

// Mix levels.
inline constexpr double MIX_GAME_VOLUME = 0.78;
inline constexpr double MIX_MUSIC_VOLUME = 0.68;
inline constexpr double MIX_IMPACT_BUS = 1.55;
inline constexpr double MIX_WHOOSH_BUS = 1.05;
inline constexpr double MIX_RISER_BUS = 0.88;
inline constexpr double MIX_OUTRO_BUS = 0.85;
// The riser starts this long before the first kill.
inline constexpr double RISER_LEAD = 1.6;
inline constexpr double ASSEMBLY_TIMEOUT = 900;

// Everything after the six required arguments of `assemble`, with its default.
struct AssembleOptions {
  std::optional<double> drop_at;             // none: the first kill
  std::optional<SfxFiles> sfx;               // none: ensure_sfx("RAZAVA")
  double sfx_gain = 1.0;                     // overall SFX gain g (at least 0)
  std::vector<GameGain> game_gains;          // none: empty
  std::optional<std::vector<double>> durs;   // none: each part's container duration
  double fade_in = 0.0;                      // linked picture and sound fade-in
  double fade_out = 0.0;                     // picture (and sound, unless audio_fade_out) fade-out
  std::string sfx_style = "RAZAVA";          // whose SfxRule applies
  std::optional<double> outro_at;            // montage second of the outro accent
  double audio_ceiling = 0.9;                // limiter ceiling, clamped to 0.5..0.95
  double audio_fade_out = 0.0;               // sound-only fade-out length
  double audio_master_gain_db = -3.0;        // after the limiter, clamped to -12..0
  std::optional<std::string> audio_bitrate;  // e.g. "384k"; none: the encoder default
  bool fold_audio_fade = false;              // sound fades inside the mix, no second pass
  std::optional<Json> impact_events;         // none: one event per kill time, strength 1.0
  std::optional<Json> cut_events;            // none: one event per cut time, strength 1.0
  std::function<void(const std::string&)> log;  // job log sink; none: no alignment lines
  // The parts share one encoder's stream parameters (seg_vbr(): same size, 60 fps, pixel format,
  // closed GOPs from an IDR frame) and `durs` holds their exact picture lengths: the pictures are
  // joined by copying instead of a new encode.
  bool copy_join = false;
  // Picture fades are drawn by the caller (the render's finishing pass); the sound fades are
  // folded into the mix so no fade pass runs here.
  bool picture_fades_elsewhere = false;
};

// ---- pure builders ------------------------------------------------------------------------------

// One line "file '{absolute path with forward slashes}'" per part.
std::string concat_list_text(const std::vector<fs::path>& parts);

// The same list with a "duration {seconds}" line after each part: the concat demuxer then places
// every part exactly after the previous one's picture instead of after its container length.
std::string concat_list_text(const std::vector<fs::path>& parts, const std::vector<double>& durs);

// "ffmpeg -y -hide_banner -loglevel error -f concat -safe 0 -i {list} -vf setpts=N/(60*TB)" + VBR +
// "-an {out}": the parts, all 60 fps, joined frame after frame.
std::vector<std::string> concat_video_command(const std::string& ff, const fs::path& list,
                                              const fs::path& out);

// "ffmpeg -y -hide_banner -loglevel error -f concat -safe 0 -i {list} -map 0:v:0 -c:v copy
//  -bsf:v setts=pts=PTS-STARTPTS:dts=DTS-STARTPTS -an {out}": parts of identical stream
// parameters joined without a new encode, the first picture at 0.
std::vector<std::string> concat_copy_command(const std::string& ff, const fs::path& list,
                                             const fs::path& out);

// "ffmpeg -y -hide_banner -loglevel error -i {video} -i {audio} -map 0:v:0 -map 1:a:0 -c:v copy
//  -c:a copy -t {T:.3f} {out}"
std::vector<std::string> mux_command(const std::string& ff, const fs::path& video,
                                     const fs::path& audio, double total, const fs::path& out);

// The job-log line for an alignment mode; absent for "primary".
std::optional<std::string> alignment_log_line(const AnchorStart& start, double drop, double anchor);

// What the mix pass needs besides the options: measured and derived values.
struct MixInputs {
  fs::path concat;  // _r_concat.mp4: joined picture and game audio
  fs::path music;
  SfxFiles sfx;
  SfxRule rule;             // the style's mix rule
  double total = 0;         // T
  double music_offset = 0;  // song time at montage 0
  double first_kill = 0;    // the riser's reference
  double whoosh_lead = 0;   // loudest-sample time of the whoosh file + 0.01 s
  fs::path montage;
};

// The mix pass and the fades that follow it, fully worked out.
struct MixPlan {
  std::vector<MixEvent> impacts;  // after cooldown; the silent placeholder when there is none
  std::vector<MixEvent> cuts;     // after cooldown
  std::string graph;
  std::vector<std::string> command;
  std::vector<std::string> video_fades;  // "fade=in..." / "fade=out..."
  std::vector<std::string> audio_fades;  // "afade=in..." / "afade=out..."
  double audio_fade_out = 0;             // r: the sound fade-out length in effect
  bool folded = false;                   // the sound fades live inside the graph
  bool fade_pass = false;                // a second pass must run
};

MixPlan plan_mix(const MixInputs& in, const std::vector<double>& kill_times,
                 const std::vector<double>& cut_times, const AssembleOptions& options);

// "ffmpeg -y -hide_banner -loglevel error -i {montage} [-vf {picture fades}] [-af {sound fades}]
//  (-c:v libx264 -preset veryfast -crf 18 | -c:v copy) (-c:a aac -ar 48000 [-b:a ...] | -c:a copy)
//  {faded}"
std::vector<std::string> fade_command(const std::string& ff, const fs::path& montage,
                                      const fs::path& faded,
                                      const std::vector<std::string>& video_fades,
                                      const std::vector<std::string>& audio_fades,
                                      const std::optional<std::string>& bitrate);

// The fade pass's label: "apply fades (in={fade_in:.1f}s, out={fade_out:.1f}s)".
std::string fade_pass_label(double fade_in, double fade_out);

// Time of a sound file's loudest sample (mono, 22,050 Hz decode): 0 with fewer than 256 samples
// or when the file cannot be decoded. Never fails.
double loudest_sample_time(const fs::path& file);

// ---- the assembly -------------------------------------------------------------------------------

// Joins the parts and mixes the montage into `montage`; returns its path. Each ffmpeg pass fails
// with the runner's message naming the pass. Throws rvn::Error before any work for an empty part
// list, durations that do not match the parts, or no anchor at all (no kill time, no drop_at).
fs::path assemble(const std::vector<fs::path>& parts, const std::vector<double>& kill_times,
                  const std::vector<double>& cut_times, const fs::path& music, const BeatMap& bm,
                  const fs::path& montage, const AssembleOptions& options = {});

}  // namespace rvn::media
