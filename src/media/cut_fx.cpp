/*
 * Builds ffmpeg filter graphs and command lines that cut a clip around a kill, optionally bend its
 * speed and lay the look over it, then runs them. The look graphs lead from [0:v] to [v] and time
 * their effects on the finished cut's clock, so the kill time they get must be the one after any
 * speed change. velocity_plan works that time out, and both the picture and the sound graph must
 * be built from the same plan to stay in step. graded_kill_cut therefore plans first, asks for the
 * look graph second and runs ffmpeg last.
 */
#include "media/cut_fx.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/error.h"
#include "core/text.h"
#include "media/grade_lut.h"
#include "media/runner.h"

namespace rvn::media {

namespace {

using core::fmt3;

// Two decimals move the edge of an effect by at most 5 ms, less than a third of a frame at 60 fps.
std::string f2(double x) { return fmt::format("{:.2f}", x); }
std::string f5(double x) { return fmt::format("{:.5f}", x); }

// The 1.2x enlargement every push crops its moving 1920x1080 window from (rest at 192, 108).
constexpr std::string_view PUSH_SCALE = "scale=2304:1296:flags=bicubic";
// The one return from RGB to the encoder's format. The RGB-only filters (the grade's lookup
// table, the streak, rgbashift) run together right after the grade, then the picture goes back
// to YUV once for the YUV filters (unsharp, vignette, eq) and the encoder: placed before the
// colour shift it made ffmpeg convert YUV->RGB->YUV 4:4:4->4:2:0 around the shift.
constexpr std::string_view TO_YUV = "format=yuv420p";
constexpr std::string_view GRAIN = "";

// "[0:v]fps=60,scale=1920:1080,setsar=1," - every graph starts on the canvas.
std::string canvas_head() { return fmt::format("[0:v]fps=60,scale={}:{},setsar=1,", W, H); }

// Without x and y ffmpeg centres the window; the pushes append their own position to this text.
std::string crop() { return fmt::format("crop={}:{}", W, H); }

// Highlights above 70 % isolated, blurred horizontally only and screened back.
std::string streak(const Look& look) {
  if (!look.streak) return "";
  // The leading comma chains this onto the grade, and the last filter has no output label so that
  // the caller's text can continue from it. The labels sb, sh and stk must not be used elsewhere
  // in the same graph.
  return fmt::format(
      ",format=gbrp,split=2[sb][sh];[sh]curves=all='0/0 0.7/0 1/1',boxblur={}:1:0:0:0:0[stk];"
      "[sb][stk]blend=all_mode=screen",
      look.streak_r.text);
}

// "rgbashift=rh={n}:bh=-{n}{enable}," or nothing for a zero shift: a shift of no pixels draws
// nothing but would still force the picture through RGB and back.
std::string shift(double value, const std::string& n, const std::string& enable = "") {
  if (value == 0) return "";
  // value only decides whether the filter is written, while n is what gets printed, so both must
  // stand for the same number. The trailing comma belongs to the filter, which lets an empty
  // result vanish cleanly before the format filter; enable has to bring its own leading colon.
  return fmt::format("rgbashift=rh={0}:bh=-{0}{1},", n, enable);
}

// "+{d}*({term})" for a non-zero whip component, written as a whole number ("+-90*(...)").
std::string whip_offset(int d, const std::string& term) {
  if (d == 0) return "";
  return "+" + std::to_string(d) + "*(" + term + ")";
}

}  // namespace

namespace detail {

// The graph builders append this last, after push, vignette and flash, so the bars stay black and
// still while the picture moves and brightens. The text starts with a comma and is empty when no
// height is set.
std::string lb(const Look& look) {
  if (!look.letterbox || *look.letterbox <= 0) return "";
  int h = *look.letterbox;
  return fmt::format(
      ",drawbox=y=0:w=iw:h={0}:color=black:t=fill,drawbox=y=ih-{0}:w=iw:h={0}:color=black:t=fill",
      h);
}

// An ffmpeg expression that is 1 at the start of the cut, falls in a straight line and stays 0
// from WHIP_DUR on. With a whip of -90 the window starts at x = 102, is at 147 half-way through
// and rests at 192. A first cut has nothing to whip from and gets a constant 0.
std::string whip_term(bool first) {
  if (first) return "0";
  std::string d = core::num(WHIP_DUR);
  return "(lt((t)," + d + "))*(1-(t)/" + d + ")";
}

}  // namespace detail

// K is the kill in seconds of the finished cut. Two groups of effects are scaled differently:
// those at the kill by a, those at the cut's start by settle.
std::string kill_fx(double K, bool first, bool money, const Look& look, int whip_dx, int whip_dy,
                    double accent) {
  const double a = std::clamp(accent, 0.0, 1.5);
  // Keeps the effects at the cut's start between a quarter and their full strength: accent 0 gives
  // 0.25, 0.4 gives 0.55, and 1 or more gives 1. The kill's own effects vanish at accent 0 and
  // grow up to 1.5 times.
  const double settle = 0.25 + 0.75 * std::min(1.0, a);
  const std::string whip = detail::whip_term(first);

  const double shake_a = look.shake.value * a;
  // between() yields 1 during the 0.18 s after the kill and 0 elsewhere, so multiplying by it
  // switches the shake on and off. Sine and cosine at different rates keep the two axes from
  // moving along one line.
  const std::string window =
      fmt::format("(between((t),{},{}))*{}", fmt3(K), fmt3(K + 0.18), f5(shake_a));
  const std::string sx = window + "*sin((t)*120)";
  const std::string sy = window + "*cos((t)*140)";
  // The single quotes are needed because the expressions contain commas, which would otherwise end
  // the filter. Shake and whip add to the rest position; the enlarged picture leaves x the range 0
  // to 384 and y 0 to 216.
  const std::string punch = fmt::format("{},{}:x='192+{}{}':y='108+{}{}'", PUSH_SCALE, crop(), sx,
                                        whip_offset(whip_dx, whip), sy, whip_offset(whip_dy, whip));

  std::string rgb = shift(look.ca_base.value, std::string(look.ca_base.text));
  if (!first) {
    // The strength is recomputed here, so the scaled number is printed and not the look's own
    // text.
    const double ca_cut_s = look.ca_cut.value * settle;
    rgb += shift(ca_cut_s, f5(ca_cut_s), ":enable='lt(t,0.10)'");
  }
  const double ca_kill_a = look.ca_kill.value * a;
  rgb += shift(ca_kill_a, f5(ca_kill_a),
               fmt::format(":enable='between(t,{},{})'", f2(K), f2(K + 0.12)));
  std::string polish;
  if (look.sharpen && look.sharpen->value != 0)
    polish += fmt::format("unsharp=5:5:{}:5:5:0.0:enable='between(t,{},{})',", look.sharpen->text,
                          f2(K), f2(K + 0.05));
  polish += fmt::format("vignette=a=PI/{}{}", look.vignette.text, GRAIN);

  // The money flash replaces the normal kill flash, and the accent scales either one.
  const double fb = (money ? look.flash_money.value : look.flash_kill.value) * a;
  std::string flashes =
      fmt::format("eq=brightness={}:enable='between(t,{},{})'", core::num(fb), f2(K), f2(K + 0.09));
  // The first cut has no cut before it to flash from. This second eq is independent of the kill's,
  // so on a very early kill both can brighten the same frames.
  if (!first) {
    const double flash_cut_s = look.flash_cut.value * settle;
    flashes += fmt::format(",eq=brightness={}:enable='lt(t,0.05)'", f5(flash_cut_s));
  }

  // The push runs first, on the YUV picture (half the samples of RGB), so the grade's RGB part,
  // the streak and the colour shifts follow each other in RGB and the picture returns to YUV
  // once.
  return fmt::format("{}tmix=frames={},{},{}{},{}{},{},{}{}[v]", canvas_head(), look.tmix, punch,
                     look.grade, streak(look), rgb, TO_YUV, polish, flashes, detail::lb(look));
}

std::string body_fx(bool first, const Look& look, int whip_dx, int whip_dy, bool transition) {
  // Without a transition the whip is 0, and push below does not use it.
  const std::string whip = detail::whip_term(first || !transition);
  // Only a transition enlarges the picture by 1.2; otherwise it keeps its full frame. A first cut
  // with a transition is enlarged too but rests at 192, 108.
  const std::string push = transition
                               ? fmt::format("{},{}:x='192{}':y='108{}'", PUSH_SCALE, crop(),
                                             whip_offset(whip_dx, whip), whip_offset(whip_dy, whip))
                               : fmt::format("scale={}:{}", W, H);
  std::string rgb = shift(look.ca_base.value, std::string(look.ca_base.text));
  std::string flash;
  if (transition && !first) {
    rgb += shift(look.ca_cut.value, std::string(look.ca_cut.text), ":enable='lt(t,0.10)'");
    // The trailing comma is part of the text, so an empty flash leaves no gap before the vignette.
    // Unlike in kill_fx, the look's values are used unscaled.
    flash = fmt::format("eq=brightness={}:enable='lt(t,0.05)',", look.flash_cut.text);
  }
  return fmt::format("{}tmix=frames={},{},{}{},{}{},{}vignette=a=PI/{}{}{}[v]", canvas_head(),
                     look.tmix, push, look.grade, streak(look), rgb, TO_YUV, flash,
                     look.vignette.text, GRAIN, detail::lb(look));
}

// The duration is ignored: nothing here depends on time. The picture is enlarged like the pushes
// but held still, and frames are not blended by tmix.
std::string intro_fx(double /*duration*/, const Look& look) {
  return fmt::format("{}{},{}:x=192:y=108,{}{},{}{},vignette=a=PI/{}{}{}[v]", canvas_head(),
                     PUSH_SCALE, crop(), look.grade, streak(look),
                     shift(look.ca_base.value, std::string(look.ca_base.text)), TO_YUV,
                     look.vignette.text, GRAIN, detail::lb(look));
}

// ---- cuts --------------------------------------------------------------------------------------

fs::path mp4_path(const fs::path& output) {
  // The comparison is exact and the ending is added, not swapped: "a.v2" becomes "a.v2.mp4", and
  // "a.MP4" becomes "a.MP4.mp4". Applying it twice changes nothing, so callers may pass either
  // form.
  if (output.extension() == ".mp4") return output;
  fs::path out = output;
  out += ".mp4";
  return out;
}

std::vector<std::string> cut_window_command(const std::string& ff, const fs::path& source,
                                            double start, double end, const fs::path& output) {
  const double s = std::max(0.0, start);
  // Measured from the clamped start, so a window from -1 to 3 gives 3 s and not 4. An empty or
  // reversed window still asks for 0.1 s.
  const double length = std::max(0.1, end - s);
  std::vector<std::string> cmd = {ff,      "-y", "-hide_banner",  "-loglevel", "error",     "-ss",
                                  fmt3(s), "-i", source.string(), "-t",        fmt3(length)};
  cmd.insert(cmd.end(), CUT_VBR.begin(), CUT_VBR.end());
  cmd.insert(cmd.end(), AAC_48K.begin(), AAC_48K.end());
  cmd.push_back(mp4_path(output).string());
  return cmd;
}

namespace {

void make_parent_folder(const fs::path& file) {
  // The error code replaces the filesystem exception, so callers see an Error like the one a
  // failed ffmpeg run gives.
  std::error_code ec;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  if (ec)
    throw Error("cannot create the folder " + file.parent_path().string() + ": " + ec.message());
}

}  // namespace

fs::path cut_window(const fs::path& source, double start, double end, const fs::path& output) {
  const fs::path out = mp4_path(output);
  make_parent_folder(out);
  ff_run(cut_window_command(FF(), source, start, end, output), "cut " + source.filename().string(),
         600);
  return out;
}

// Splits the clip into a sped-up approach, a slowed stretch from the kill on and a tail at normal
// speed. kill, start and slow_src are source seconds; kill_at, slow_out and total are seconds of
// the finished cut.
VelocityPlan velocity_plan(double kill, double pre, double post, double ramp) {
  VelocityPlan p{};
  p.ramp = std::clamp(ramp, 0.5, 1.0);
  p.kill = kill;
  p.post = post;
  // A kill close to the source's beginning shortens the approach: kill 1.2 with pre 2 starts at 0
  // and leaves 1.2.
  p.start = std::max(0.0, kill - pre);
  p.approach = kill - p.start;
  // The ramp squeezes the approach: 2 s at 0.8 play in 1.6 s, which is where the kill ends up.
  p.kill_at = p.approach * p.ramp;
  p.slow_out = std::min(VEL_SLOW_OUT, std::max(0.0, 0.7 * post));
  p.slow_src = p.slow_out * VEL_SLOW_S;
  // The tail gives up what the slow stretch takes, so the part after the kill still lasts post
  // seconds: 0.5 slowed out of 2.0 leaves 1.5. Less source is used, because the slow stretch
  // consumes only slow_src.
  p.post1 = std::max(0.0, post - p.slow_out);
  p.total = p.kill_at + p.slow_out + p.post1;
  // Below these lengths callers make a plain cut. A post of 0.2 allows at most 0.14 s of slow
  // motion and so has no room.
  p.room = !(p.slow_out < 0.15 || p.kill_at < 0.1);
  return p;
}

std::string velocity_video_graph(const VelocityPlan& plan) {
  // The source time at which the slow stretch ends and the tail begins; the audio graph computes
  // the same point.
  const double p = plan.kill + plan.slow_src;
  const std::string pre_v = plan.ramp < 0.999 ? ",setpts=" + fmt3(plan.ramp) + "*PTS" : "";
  // concat needs equal picture sizes from all its inputs, so each of the three parts ends in this
  // tail.
  const std::string tail = fmt::format("fps=60,scale={}:{},setsar=1", W, H);
  // Each part's clock is reset to 0 before it is stretched; otherwise setpts would also multiply
  // the part's position in the source. The text must end in [v], which velocity_graded_command
  // cuts off by length.
  return fmt::format(
      "[0:v]trim={}:{},setpts=PTS-STARTPTS{},{}[pre];"
      "[0:v]trim={}:{},setpts=PTS-STARTPTS,{},setpts={}*PTS,{}[slo];"
      "[0:v]trim={}:{},setpts=PTS-STARTPTS,{}[post];"
      "[pre][slo][post]concat=n=3:v=1[v]",
      fmt3(plan.start), fmt3(plan.kill), pre_v, tail, fmt3(plan.kill), fmt3(p), VEL_MINT,
      fmt3(1.0 / VEL_SLOW_S), tail, fmt3(p), fmt3(p + plan.post1), tail);
}

std::string velocity_audio_graph(const VelocityPlan& plan) {
  const double p = plan.kill + plan.slow_src;
  // setpts multiplies time while atempo multiplies speed, hence the reciprocal: a ramp of 0.8
  // becomes a tempo of 1.25. The ramp's lower limit of 0.5 keeps the tempo at 2 or less.
  const std::string pre_a = plan.ramp < 0.999 ? ",atempo=" + fmt3(1.0 / plan.ramp) : "";
  return fmt::format(
      "[0:a]atrim={}:{},asetpts=PTS-STARTPTS{}[pa];"
      "[0:a]atrim={}:{},asetpts=PTS-STARTPTS,atempo={}[sa];"
      "[0:a]atrim={}:{},asetpts=PTS-STARTPTS[poa];"
      "[pa][sa][poa]concat=n=3:v=0:a=1[a]",
      fmt3(plan.start), fmt3(plan.kill), pre_a, fmt3(plan.kill), fmt3(p), core::num(VEL_SLOW_S),
      fmt3(p), fmt3(p + plan.post1));
}

// The input is not seeked, so the plan's source times apply to the trims as they are. Without
// sound the graph must leave out [0:a] altogether, since ffmpeg fails on a stream the source does
// not have.
std::vector<std::string> velocity_cut_command(const std::string& ff, const fs::path& source,
                                              const VelocityPlan& plan, const fs::path& output,
                                              bool with_audio) {
  std::vector<std::string> cmd = {ff,
                                  "-y",
                                  "-hide_banner",
                                  "-loglevel",
                                  "error",
                                  "-i",
                                  source.string(),
                                  "-t",
                                  fmt3(plan.total)};
  cmd.insert(cmd.end(), CUT_VBR.begin(), CUT_VBR.end());
  if (with_audio) {
    cmd.insert(cmd.end(),
               {"-filter_complex", velocity_video_graph(plan) + ";" + velocity_audio_graph(plan),
                "-map", "[v]", "-map", "[a]"});
    cmd.insert(cmd.end(), AAC_48K.begin(), AAC_48K.end());
  } else {
    cmd.insert(cmd.end(), {"-filter_complex", velocity_video_graph(plan), "-map", "[v]"});
  }
  cmd.push_back(mp4_path(output).string());
  return cmd;
}

// ---- cut and look in one run -------------------------------------------------------------------

const std::vector<std::string>& seg_vbr() { return VBR; }

// Seeking before -i makes the graph's clock start at 0 at the cut, which the effect times rely on.
// The question mark in 0:a? lets a source without sound pass. The output name is used as given,
// without mp4_path.
std::vector<std::string> graded_cut_command(const std::string& ff, const fs::path& source,
                                            double start, double length, const std::string& graph,
                                            const fs::path& output) {
  std::vector<std::string> cmd = {ff,
                                  "-y",
                                  "-hide_banner",
                                  "-loglevel",
                                  "error",
                                  "-ss",
                                  fmt3(std::max(0.0, start)),
                                  "-i",
                                  source.string(),
                                  "-t",
                                  fmt3(length),
                                  "-filter_complex",
                                  graph,
                                  "-map",
                                  "[v]",
                                  "-map",
                                  "0:a?"};
  cmd.insert(cmd.end(), VBR.begin(), VBR.end());
  cmd.insert(cmd.end(), AAC_48K.begin(), AAC_48K.end());
  cmd.push_back(output.string());
  return cmd;
}

namespace {

// The look graph reading the slowed picture instead of the source.
std::string chain_after(const std::string& look_graph, const std::string& label) {
  const std::string head = "[0:v]";
  // Only this exact beginning can be swapped for the label; any other graph would go on reading
  // the unslowed source.
  if (look_graph.rfind(head, 0) != 0) throw Error("a look graph must begin with [0:v]");
  return label + look_graph.substr(head.size());
}

}  // namespace

fs::path graded_cut(const fs::path& source, double start, double length, const std::string& graph,
                    const fs::path& output, const std::string& what) {
  // Comes first, so that the folder exists when its path is handed to with_grade_luts and when
  // ffmpeg writes.
  make_parent_folder(output);
  ff_run(graded_cut_command(FF(), source, start, length,
                            with_grade_luts(graph, fs::absolute(output).parent_path()), output),
         what, 600);
  return output;
}

std::vector<std::string> velocity_graded_command(const std::string& ff, const fs::path& source,
                                                 const VelocityPlan& plan,
                                                 const std::string& look_graph, double length,
                                                 const fs::path& output, bool with_audio) {
  // The input is seeked to the window start, so the trims count from there.
  VelocityPlan shifted = plan;
  // The kill becomes its distance from the window start: a kill at 10 in a window from 8 is now at
  // 2. The lengths in the plan do not change.
  shifted.kill -= plan.start;
  shifted.start = 0;
  std::string video = velocity_video_graph(shifted);
  // Drops the closing three characters, [v], and names the joined picture [vel] for the look graph
  // to read. The look graph then supplies the only [v], the one mapped below.
  video = video.substr(0, video.size() - 3) + "[vel];" + chain_after(look_graph, "[vel]");
  std::vector<std::string> cmd = {ff,
                                  "-y",
                                  "-hide_banner",
                                  "-loglevel",
                                  "error",
                                  "-ss",
                                  fmt3(plan.start),
                                  "-i",
                                  source.string(),
                                  "-t",
                                  fmt3(std::min(plan.total, length))};
  if (with_audio) {
    cmd.insert(cmd.end(), {"-filter_complex", video + ";" + velocity_audio_graph(shifted), "-map",
                           "[v]", "-map", "[a]"});
  } else {
    cmd.insert(cmd.end(), {"-filter_complex", video, "-map", "[v]"});
  }
  cmd.insert(cmd.end(), VBR.begin(), VBR.end());
  if (with_audio) cmd.insert(cmd.end(), AAC_48K.begin(), AAC_48K.end());
  cmd.push_back(output.string());
  return cmd;
}

namespace detail {

// Returns the file with the kill's time inside it, the same time graph_for receives, so effects
// and cut agree. For kill 10, pre 2 and ramp 0.8 that is 2.0 in the plain cut and 1.6 in the
// slowed one.
VelocityCut graded_kill_cut(const fs::path& source, double kill, double pre, double post, bool slow,
                            double ramp, double length,
                            const std::function<std::string(double)>& graph_for,
                            const fs::path& output) {
  const std::string name = source.filename().string();
  const VelocityPlan plan = velocity_plan(kill, pre, post, ramp);
  if (!slow || !plan.room) {
    const double s = std::max(0.0, kill - pre);
    const double window = std::max(0.1, kill + post - s);
    // The window is cut short at length here, and the slowed path limits plan.total in the same
    // way.
    graded_cut(source, s, std::min(window, length), graph_for(kill - s), output, "cut " + name);
    return {output, kill - s};
  }
  make_parent_folder(output);
  // Built once, since both attempts below share the same picture timing.
  const std::string graph =
      with_grade_luts(graph_for(plan.kill_at), fs::absolute(output).parent_path());
  try {
    ff_run(velocity_graded_command(FF(), source, plan, graph, length, output, true),
           "velocity cut " + name, 600);
  } catch (const Error&) {
    // Any failure of the first run leads here, a source without sound among them. An Error from
    // this second run reaches the caller.
    ff_run(velocity_graded_command(FF(), source, plan, graph, length, output, false),
           "velocity cut (no audio) " + name, 600);
  }
  return {output, plan.kill_at};
}

VelocityCut velocity_cut(const fs::path& source, double /*clip_start*/, double kill, double pre,
                         double post, const fs::path& output, double ramp) {
  const VelocityPlan plan = velocity_plan(kill, pre, post, ramp);
  // At normal speed the kill sits after the whole approach, so approach is returned and not
  // kill_at.
  if (!plan.room) return {cut_window(source, plan.start, kill + post, output), plan.approach};
  const fs::path out = mp4_path(output);
  make_parent_folder(out);
  const std::string name = source.filename().string();
  try {
    ff_run(velocity_cut_command(FF(), source, plan, output, true), "velocity cut " + name, 600);
  } catch (const Error&) {
    ff_run(velocity_cut_command(FF(), source, plan, output, false),
           "velocity cut (no audio) " + name, 600);
  }
  return {out, plan.kill_at};
}

}  // namespace detail
}  // namespace rvn::media
