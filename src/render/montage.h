// The montage render: one job spec in, one finished montage out. An optional intro buildup fills
// the song up to its drop, every clip is cut to whole beats so each kill keeps its exact frame and
// lands on a beat, the first kill (or the cut out of the intro) is pinned to the drop, each
// segment is graded in its style, and one assembly lays song, game audio and sound effects; the
// finishing passes (titles, overlay layers, delivery preset) run over the assembled file.
//
// The job spec is a JSON object (the editor's request turned into a job by the HTTP layer, or a
// file given to `reelvane render`): the finishing passes and the quality checks read their own
// fields from the same object.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "media/mix_events.h"
#include "media/music.h"
#include "media/sfx.h"

namespace rvn::render {

namespace fs = std::filesystem;

using MontageSpec = Json;
using RenderLog = std::function<void(const std::string&)>;

// One timeline entry, as the render reads it. `record` is the entry as given: the mix rules read
// its role, kind and style from it, and the ledger fields travel along in it.
struct MontageClip {
  fs::path src;
  double start = 0.0;
  double end = 0.0;
  std::optional<double> kill;  // absolute source time of the kill frame; none: a body clip
  std::optional<std::string> style;
  std::string motion = "auto";  // "auto", "velocity" or "clean"
  double vol = 1.0;
  Json record;
};

struct IntroClip {
  fs::path src;
  double start = 0.0;
  std::optional<double> end;
  double vol = 1.0;
};

// A clip entry of a job spec; throws rvn::Error "bad clip in the montage spec: ..." when it is not
// an object, lacks "src" or "end", or holds a time that is not a number.
MontageClip montage_clip_from_json(const Json& clip);

// The job spec's intro when it is an object with a src; absent otherwise.
std::optional<IntroClip> intro_clip_from_json(const Json& intro);

// The beat quantiser: max(lo, n) x bdur, n = x / bdur rounded to a whole number, ties to even.
double quantise(double x, double bdur, int lo = 1);

// Where the render finds its songs and sound effects; empty members use the path table.
struct RenderOptions {
  media::MusicOptions music;
  media::SfxOptions sfx;
  fs::path media_dir;
  // Clips cut and graded at the same time; 0: one per core, at most 4.
  int workers = 0;
  // The outro's fonts; empty: the assets' fonts folder.
  fs::path fonts_dir;
};

// Renders the job spec into `{out_dir}/{name}` (replacing any file of that name) and returns that
// path. Every progress line goes to `log` (default: the application log). Throws rvn::Error with
// the failing step's message; the job's working folder is removed in every case.
fs::path render_job(const MontageSpec& spec, const fs::path& out_dir,
                    const std::string& name = "montage.mp4", const RenderLog& log = {},
                    const RenderOptions& options = {});

// ---- the timeline arithmetic, pure -------------------------------------------------------------

// The length to ask of each clip's cut and effects pass: its whole beats (pre + post for a kill
// clip, at least two for a body clip), adjusted to a whole number of 60 fps frames so that each
// segment ends on the frame nearest its place on the beat grid; `start` is where the first clip
// begins (the intro's measured length, or 0). The values sit half a frame under the frame count.
std::vector<double> planned_lengths(const std::vector<MontageClip>& clips, double bdur,
                                    double start);

// The intro buildup's window: Q seconds are wanted (the drop in whole beats), the clip offers
// start .. end (end absent: start + Q); the last L = min(Q, available) seconds of it are used.
struct IntroWindow {
  double from = 0;
  double length = 0;
};
IntroWindow intro_window(double Q, double start, std::optional<double> end);

// One finished segment of the montage as the assembly sees it.
struct PlacedSegment {
  double length = 0;                 // measured after the effects pass
  double vol = 1.0;                  // game-audio volume
  std::optional<Json> clip;          // the clip record; none for the intro and a replay tail
  std::vector<double> kill_offsets;  // kill times inside the segment
  double accent = 1.0;               // the kill's impact profile (kill segments)
  std::string lane;
  std::string kind;
};

struct TimelineEvents {
  std::vector<double> starts;
  std::vector<double> kill_times;
  std::vector<double> cut_times;
  std::vector<media::MixEvent> impacts;
  std::vector<media::MixEvent> cuts;
  double total = 0;
};

// Segment starts, kill and cut times, and the impact and cut accents of a montage whose segments
// have been measured. `style_key` is the montage's upper-cased style.
TimelineEvents place_events(const std::vector<PlacedSegment>& segments,
                            const std::string& style_key);

}  // namespace rvn::render
