/*
 * Turns an outro request into a change of the montage's ending. apply_outro fills the builders'
 * inputs and takes one of two paths: a tail-replay mode cuts a new segment at once, while a mode
 * outro_tail_mode does not recognise only returns a filter stage for a later pass.
 * outro_sound_fade forwards to the audio fade rule.
 */
#include "render/passes.h"

#include <fmt/format.h>

#include "core/paths.h"
#include "core/text.h"
#include "media/cut_fx.h"
#include "media/looks.h"
#include "render/outro.h"

namespace rvn::render {

OutroResult apply_outro(const OutroRequest& request, const RenderLog& log) {
  OutroInputs in;
  in.style_key = request.style_key.empty() ? "RAZAVA" : request.style_key;
  in.handle = request.handle;
  in.outro_text = request.outro_text;
  in.outro_editor = request.outro_editor;
  in.protected_until = request.protected_until;
  in.fonts_dir =
      request.fonts_dir.empty() ? core::paths().assets_root / "fonts" : request.fonts_dir;
  OutroResult r;
  r.applied = true;
  if (outro_tail_mode(request.mode)) {
    double S = std::max(0.1, request.final_length);
    double L = tail_replay_length(S);
    // An 8 s segment gives L = 5 and a cut from 3 s; for 2 s, L = 3 and the clamp keeps the start
    // at 0.
    double from = std::max(0.0, S - L);
    fs::path out = request.work_dir / "_m_outro_tail.mp4";
    std::string grade(media::get_look(in.style_key).grade);
    media::graded_cut(request.final_segment, from, L, tail_replay_graph(in, grade, L, log), out,
                      "cut " + request.final_segment.filename().string());
    r.segment = out;
    r.length = L;
    return r;
  }
  double D = std::max(0.1, request.final_length);
  LastClipOutro o = last_clip_outro(in, D, request.final_start, log);
  r.segment = request.final_segment;
  r.length = D;
  r.hold_start = o.hold_start;
  FinishStage stage;
  stage.name = "outro";
  stage.chain = o.chain;
  // hold_start counts inside the segment, the stage on the montage clock: 40 s + 6 s gives 46 s.
  stage.from = request.final_start + o.hold_start;
  r.stage = std::move(stage);
  return r;
}

double outro_sound_fade(const std::string& style_key, double final_length,
                        const std::vector<double>& final_kill_offsets, double outro_length) {
  return detail::outro_audio_fade_duration(style_key, final_length, final_kill_offsets,
                                           outro_length);
}

}  // namespace rvn::render
