/*
 * Turns a finishing plan into one ffmpeg encode and puts the result in the montage's place.
 * run_finishing picks the first segment to touch, builds the command around the string from
 * finishing_graph, and then either encodes the whole file or encodes a tail that is joined to the
 * copied segments. The command and the graph share an input numbering: the montage is 0 and the
 * stage inputs follow in plan order, so both loops have to walk the stages alike. The montage
 * stays the source of picture and sound until the closing rename.
 */
#include "render/finishing.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "core/error.h"
#include "core/text.h"
#include "media/assembly.h"
#include "media/cut_fx.h"
#include "media/runner.h"
#include "render/delivery.h"

namespace rvn::render {

namespace {

// A graph written from [0:v] to [v] as a stage graph between the labels it is given.
StageGraph relabelled(const std::string& fc) {
  // The text is captured by value because the stage keeps this function after the caller's string
  // is gone. Only a leading [0:v] and a trailing [v] are swapped, so labels inside the graph stay
  // as written, and the input number is ignored because such a graph reads nothing but the
  // picture.
  return [fc](const std::string& in, const std::string& out, int) {
    std::string g = fc;
    if (g.rfind("[0:v]", 0) == 0) g = in + g.substr(5);
    if (g.size() >= 3 && g.compare(g.size() - 3, 3, "[v]") == 0)
      g = g.substr(0, g.size() - 3) + out;
    return g;
  };
}

bool has_sound_stage(const FinishingPlan& plan) {
  return std::any_of(plan.stages.begin(), plan.stages.end(),
                     [](const FinishStage& s) { return static_cast<bool>(s.audio); });
}

std::string seconds(double t) { return fmt::format("{:.6f}", t); }

void write_file(const fs::path& file, const std::string& text) {
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw Error("cannot write " + file.string());
}

}  // namespace

std::optional<DeliveryStage> delivery_stage(const Json& spec) {
  // The key is a view into the spec's own string, which outlives the call. A preset that is not
  // text leaves it absent, and the plan then gets no delivery stage.
  std::optional<std::string_view> key;
  if (spec.is_object() && spec.contains("export_preset") && spec["export_preset"].is_string())
    key = spec["export_preset"].get_ref<const std::string&>();
  auto picture = detail::delivery_picture(key, detail::short_canvas_mode(spec));
  if (!picture) return std::nullopt;
  DeliveryStage d;
  d.label = picture->label;
  d.log_line = picture->log_line;
  d.fps = picture->fps;
  d.chain = picture->vf;
  if (!picture->fc.empty()) d.graph = relabelled(picture->fc);
  d.audio_args = detail::delivery_audio_args();
  return d;
}

size_t finishing_first_segment(const FinishingPlan& plan, const std::vector<double>& starts) {
  // A delivery changes the size of the whole picture, and a sound stage works on the full mix, so
  // neither can be limited to a tail. Sound stages therefore always take the whole-file branch of
  // run_finishing, the one that maps [a].
  if (plan.delivery || has_sound_stage(plan) || starts.empty()) return 0;
  double from = 1e300;
  for (const FinishStage& s : plan.stages) from = std::min(from, s.from);
  // Half a frame of slack: segment starts are whole frames, and a stage that starts on a boundary
  // leaves the segment before it untouched.
  size_t j = 0;
  // The slack is about 0.0083 s. With starts 0, 4 and 9, a stage from 8.995 still gives segment 2,
  // since 9 is below 9.0033, while a stage from 8.9 gives segment 1.
  for (size_t i = 0; i < starts.size(); ++i)
    if (starts[i] <= from + 0.5 / 60) j = i;
  return j;
}

std::string finishing_graph(const FinishingPlan& plan, double offset) {
  std::vector<std::string> parts;
  std::string cur = "[0:v]";
  int n = 0;
  auto next = [&] { return fmt::format("[f{}]", n++); };
  if (offset > 0) {
    // The seeked picture starts at 0; the stages read montage seconds.
    std::string out = next();
    parts.push_back(cur + "setpts=PTS+" + seconds(offset) + "/TB" + out);
    cur = out;
  }
  // Counts on by the full input list of a stage, whichever of its graphs reads them, so a stage's
  // picture and sound graphs receive the same first number.
  int input = 1;
  std::string cur_a = "[0:a]";
  int na = 0;
  for (const FinishStage& s : plan.stages) {
    if (!s.chain.empty()) {
      std::string out = next();
      parts.push_back(cur + s.chain + out);
      cur = out;
    }
    if (s.graph) {
      std::string out = next();
      parts.push_back(s.graph(cur, out, input));
      cur = out;
    }
    if (s.audio) {
      std::string out = fmt::format("[fa{}]", na++);
      parts.push_back(s.audio(cur_a, out, input));
      cur_a = out;
    }
    input += static_cast<int>(s.inputs.size());
  }
  if (plan.delivery && plan.delivery->graph) {
    parts.push_back(plan.delivery->graph(cur, "[v]", input));
  } else if (plan.delivery) {
    parts.push_back(cur + plan.delivery->chain + "[v]");
  } else {
    // The shift to montage seconds is undone here, so that the tail file starts at 0 and can be
    // joined behind the copied segments. Without an offset, null merely renames the label to [v].
    parts.push_back(cur + (offset > 0 ? "setpts=PTS-STARTPTS" : "null") + "[v]");
  }
  if (has_sound_stage(plan)) parts.push_back(cur_a + "anull[a]");
  std::string graph;
  for (const std::string& p : parts) graph += (graph.empty() ? "" : ";") + p;
  return graph;
}

std::string finishing_label(const FinishingPlan& plan) {
  if (plan.stages.empty() && plan.delivery) return plan.delivery->label;
  std::string names;
  for (const FinishStage& s : plan.stages) names += (names.empty() ? "" : ", ") + s.name;
  if (plan.delivery) names += (names.empty() ? "" : ", ") + plan.delivery->label;
  return "finishing pass (" + names + ")";
}

void run_finishing(const fs::path& montage, const FinishingPlan& plan, const FinishSegments& segs,
                   const fs::path& work, const RenderLog& log) {
  if (plan.empty()) return;
  const size_t j = finishing_first_segment(plan, segs.starts);
  const bool whole = j == 0;
  const double offset = whole ? 0.0 : segs.starts[j];
  double total = 0;
  for (double d : segs.lengths) total += d;
  const bool sound = has_sound_stage(plan);

  std::vector<std::string> cmd = {media::FF(), "-y", "-hide_banner", "-loglevel", "error"};
  // Every segment starts on an IDR frame, and an input seek is frame-exact anyway.
  if (!whole) cmd.insert(cmd.end(), {"-ss", seconds(offset)});
  cmd.insert(cmd.end(), {"-i", montage.string()});
  // ffmpeg applies input options to the next -i, so they have to stand before it. The order of
  // these inputs is the numbering that finishing_graph hands to the stages.
  for (const FinishStage& s : plan.stages)
    for (size_t k = 0; k < s.inputs.size(); ++k) {
      if (k < s.input_options.size())
        cmd.insert(cmd.end(), s.input_options[k].begin(), s.input_options[k].end());
      cmd.insert(cmd.end(), {"-i", s.inputs[k].string()});
    }
  cmd.insert(cmd.end(), {"-filter_complex", finishing_graph(plan, offset), "-map", "[v]"});
  if (plan.delivery) {
    auto v = detail::delivery_video_args(plan.delivery->fps);
    cmd.insert(cmd.end(), v.begin(), v.end());
  } else {
    // The tail is joined to the segments by stream copy, so its encoder settings have to match
    // theirs. A delivery's different size and rate cannot end up in such a join, because it forces
    // the whole-file branch.
    const auto& v = media::seg_vbr();
    cmd.insert(cmd.end(), v.begin(), v.end());
  }
  // Written in the montage's own folder, so the closing rename stays within one directory and
  // replaces the file in a single step.
  const fs::path finished = montage.parent_path() / (montage.stem().string() + "_finished.mp4");
  const fs::path tail = work / "_f_tail.mp4";
  if (!whole) {
    cmd.insert(cmd.end(), {"-an", tail.string()});
  } else {
    if (sound) {
      cmd.insert(cmd.end(), {"-map", "[a]"});
    } else {
      // The question mark makes the sound optional, so a montage without an audio stream still
      // passes.
      cmd.insert(cmd.end(), {"-map", "0:a?"});
    }
    if (plan.delivery) {
      cmd.insert(cmd.end(), plan.delivery->audio_args.begin(), plan.delivery->audio_args.end());
    } else if (sound) {
      cmd.insert(cmd.end(), media::AAC_48K.begin(), media::AAC_48K.end());
      if (plan.audio_bitrate) cmd.insert(cmd.end(), {"-b:a", *plan.audio_bitrate});
    } else {
      cmd.insert(cmd.end(), {"-c:a", "copy"});
    }
    cmd.push_back(finished.string());
  }

  const std::string label = finishing_label(plan);
  std::error_code ignored;
  try {
    media::ff_run(cmd, label, DELIVERY_TIMEOUT_SECONDS);
    if (!whole) {
      // The untouched segments are copied, the finished tail after them, then the montage's
      // own sound.
      std::vector<fs::path> parts(segs.parts.begin(), segs.parts.begin() + j);
      std::vector<double> durs(segs.lengths.begin(), segs.lengths.begin() + j);
      parts.push_back(tail);
      durs.push_back(total - offset);
      const fs::path list = work / "_f_list.txt";
      const fs::path video = work / "_f_video.mp4";
      write_file(list, media::concat_list_text(parts, durs));
      media::ff_run(media::concat_copy_command(media::FF(), list, video), label + " join",
                    DELIVERY_TIMEOUT_SECONDS);
      // The joined file has no sound, so the picture comes from it and the sound is copied from
      // the still unchanged montage. This step has to run before the rename.
      std::vector<std::string> mux = {media::FF(),
                                      "-y",
                                      "-hide_banner",
                                      "-loglevel",
                                      "error",
                                      "-i",
                                      video.string(),
                                      "-i",
                                      montage.string(),
                                      "-map",
                                      "0:v:0",
                                      "-map",
                                      "1:a?",
                                      "-c",
                                      "copy",
                                      "-t",
                                      core::fmt3(total),
                                      finished.string()};
      media::ff_run(mux, label + " mux", DELIVERY_TIMEOUT_SECONDS);
    }
  } catch (...) {
    fs::remove(finished, ignored);  // a half-written pass is never delivered
    throw;
  }
  std::error_code ec;
  fs::rename(finished, montage, ec);
  if (ec)
    throw Error("cannot replace " + montage.filename().string() + " after the " + label + ": " +
                ec.message());
  if (plan.delivery && log) log(plan.delivery->log_line);
}

}  // namespace rvn::render
