/*
 * Turns one kill's footage into a montage segment in two steps, each an external command run
 * without a time limit. cut_local or cut writes an .mp4 window of the source; process_kill or
 * process_clip_asis then renders such a window, with a slow-motion stretch at the kill or at its
 * own length. cut_local also returns the kill's time inside its window, the form of offset both
 * renderers take. Both graphs end in kill_chain_look, whose effects are timed by K, the kill's
 * second in the output, so K must agree with the trims before it.
 */
#include "media/kill_chain.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iostream>

#include "core/error.h"
#include "core/text.h"
#include "media/filter_text.h"
#include "media/music.h"
#include "media/probe.h"
#include "media/runner.h"

namespace rvn::media {

namespace {

using core::fmt3;

std::string f2(double x) { return fmt::format("{:.2f}", x); }

// Seconds of source played slowly at the kill: SLOMO_WOUT output seconds at SLOMO_S speed.
constexpr double SLOMO_SRC = SLOMO_WOUT * SLOMO_S;

constexpr const char* DEFAULT_VOD_SITE = "www.twitch.tv";

// Gives each part the same size and sample aspect ratio, which concat requires of its inputs.
std::string canvas_tail() { return fmt::format("fps=60,scale={}:{},setsar=1", W, H); }

// The zoom punch: rise to full zoom in 0.10 s from the kill, fall back in 0.18 s; after a cut the
// frame also whips in from WHIP_Z zoom. The time term is the output frame number over 60.
std::string punch(double K, bool first) {
  const std::string t = "(on/60)";
  // between() yields 0 or 1 and so switches each slope on only in its span. For K = 2 the value
  // climbs from 0 at 2.00 to 1 at 2.10, then returns to 0 at 2.28.
  const std::string zf = fmt::format(
      "max((between({0},{1},{2}))*(({0}-{1})/0.10),(between({0},{2},{3}))*(1-({0}-{2})/0.18))", t,
      fmt3(K), fmt3(K + 0.1), fmt3(K + 0.28));
  const std::string d = core::num(WHIP_DUR);
  const std::string whip = first ? "0" : fmt::format("(lt({0},{1}))*(1-{0}/{1})", t, d);
  // The larger of the two zooms wins, so a kill right after a cut does not stack them; the kill
  // alone peaks at 1.16x.
  const std::string zoom = fmt::format("1+max(0.16*({}),{}*({}))", zf, core::num(WHIP_Z), whip);
  const std::string shake_window = fmt::format("(between({},{},{}))*12", t, fmt3(K), fmt3(K + 0.2));
  const std::string sx = shake_window + "*sin(" + t + "*120)";
  const std::string sy = shake_window + "*cos(" + t + "*140)";
  return fmt::format(
      "scale=2880:1620,zoompan=z='{}':x='iw/2-(iw/zoom/2)+{}':y='ih/2-(ih/zoom/2)+{}':d=1:"
      "s={}x{}:fps=60",
      zoom, sx, sy, W, H);
}

// Runs one step of the chain: no time-out; a non-zero exit stops the step with the tool's own
// last lines.
void run_step(const std::vector<std::string>& cmd, const std::string& what) {
  ff_run(cmd, what, std::nullopt);
}

void make_parent(const fs::path& file) {
  std::error_code ec;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  if (ec)
    throw Error("cannot create the folder " + file.parent_path().string() + ": " + ec.message());
}

// yt-dlp reads "%" in an output template as a field; a literal one is written "%%".
std::string output_template(const fs::path& output) {
  std::string out;
  for (char c : output.string()) {
    out += c;
    if (c == '%') out += '%';
  }
  return out + ".%(ext)s";
}

}  // namespace

std::string kill_chain_look(double K, bool first) {
  const std::string cut_flash = first ? "" : "eq=brightness=0.85:enable='lt(t,0.05)',";
  const std::string polish = fmt::format(
      "rgbashift=rh=3:bh=-3,rgbashift=rh=14:bh=-14:enable='between(t,{},{})',vignette=a=PI/4.3,"
      "noise=alls=9:allf=t",
      f2(K), f2(K + 0.12));
  // Bloom: one copy is blurred, its darker tones are crushed so that mainly highlights remain, and
  // it is screened back at 22%. This happens in planar RGB because screening YUV chroma would
  // shift the colours. The closing [v] is the label the commands map.
  return fmt::format(
      "{},eq=brightness=0.90:enable='between(t,{},{})',{}format=gbrp,split=2[b][bl];"
      "[bl]gblur=sigma=14:steps=2,curves=all='0/0 0.82/0.06 1/0.9'[blr];"
      "[b][blr]blend=all_mode=screen:all_opacity=0.22,format=yuv420p,{}[v]",
      punch(K, first), f2(K), f2(K + 0.06), cut_flash, polish);
}

// Builds the segment from three trims of one source: approach, slow part and remainder. K places
// the impact on beat KILL_BEATS of the SEG_BEATS that fill D. With c = 5 and K = 2 the approach is
// source 3 to 5; when c is below K, b stops at 0 and the approach still lasts K seconds, which
// keeps the impact on its beat.
std::string process_kill_graph(double confirm, double D, bool first) {
  const double c = std::max(0.0, confirm - IMPACT_LEAD);
  const double K = static_cast<double>(KILL_BEATS) / SEG_BEATS * D;
  const double b = std::max(0.0, c - K);
  // The remainder fills the segment, so K + SLOMO_WOUT + post = D unless D is too short, when post
  // is 0.
  const double post = std::max(0.0, D - K - SLOMO_WOUT);
  const double p = c + SLOMO_SRC;
  // Each trim restarts its clock at 0 for concat. In the slow part canvas_tail follows the
  // stretch, because its fps=60 must resample the slowed timing.
  return fmt::format(
      "[0:v]trim={}:{},setpts=PTS-STARTPTS,{}[pre];"
      "[0:v]trim={}:{},setpts=PTS-STARTPTS,{},setpts={}*PTS,{}[slo];"
      "[0:v]trim={}:{},setpts=PTS-STARTPTS,{}[post];"
      "[pre][slo][post]concat=n=3:v=1[c];"
      "[c]tmix=frames=2,{},{}",
      fmt3(b), fmt3(b + K), canvas_tail(), fmt3(c), fmt3(p), MINT, fmt3(1.0 / SLOMO_S),
      canvas_tail(), fmt3(p), fmt3(p + post), canvas_tail(), GRADE, kill_chain_look(K, first));
}

std::string asis_graph(double K, bool first) {
  return fmt::format("[0:v]{},tmix=frames=2,{},{}", canvas_tail(), GRADE,
                     kill_chain_look(K, first));
}

std::vector<std::string> cut_local_command(const std::string& ff, const fs::path& source, double T,
                                           const fs::path& output) {
  // Near the start of the source s stops at 0 and the length shrinks to match, so the window still
  // ends POST_LOCAL seconds after T.
  const double s = std::max(0.0, T - PRE_LOCAL);
  std::vector<std::string> cmd = {ff,
                                  "-y",
                                  "-hide_banner",
                                  "-loglevel",
                                  "error",
                                  "-ss",
                                  fmt3(s),
                                  "-i",
                                  source.string(),
                                  "-t",
                                  fmt3(T - s + POST_LOCAL)};
  cmd.insert(cmd.end(), CUT_VBR.begin(), CUT_VBR.end());
  cmd.insert(cmd.end(), AAC_48K.begin(), AAC_48K.end());
  cmd.push_back(mp4_path(output).string());
  return cmd;
}

std::string vod_url(const std::string& vod_id) {
  // The id becomes part of an address handed to a downloader: only plain ids are accepted.
  const bool plain = !vod_id.empty() && vod_id.size() <= 64 &&
                     std::all_of(vod_id.begin(), vod_id.end(),
                                 [](unsigned char c) { return std::isalnum(c) != 0; });
  if (!plain) throw Error("invalid VOD id \"" + vod_id + "\": expected letters and digits only");
  std::string host = core::trim(core::env("RVN_VOD_SITE").value_or(""));
  if (host.empty()) host = DEFAULT_VOD_SITE;
  if (host.find("://") == std::string::npos) host = "https://" + host;
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host + "/videos/" + vod_id;
}

std::vector<std::string> vod_cut_command(const std::string& ytdlp, const std::string& vod_id,
                                         double start, double end, const fs::path& output) {
  // Section times are whole seconds: 83.4 to 95.5 becomes *00:01:23-00:01:36. Forced keyframes
  // make the cut start there instead of at a nearby existing keyframe, and overwriting replaces a
  // leftover file that failed the size test in cut.
  return {ytdlp,
          "--no-update",
          "--force-overwrites",
          "--download-sections",
          "*" + ts(start) + "-" + ts(end),
          "--force-keyframes-at-cuts",
          "-f",
          "1080p60",
          "-o",
          output_template(output),
          vod_url(vod_id)};
}

std::vector<std::string> process_kill_command(const std::string& ff, const fs::path& source,
                                              const std::string& graph, double D,
                                              const fs::path& output) {
  // "0:a?" lets a source without sound through; -t ends the sound at D, since the source's track
  // may outlast the picture.
  std::vector<std::string> cmd = {
      ff,    "-y",   "-hide_banner", "-loglevel", "error", "-i", source.string(), "-filter_complex",
      graph, "-map", "[v]",          "-map",      "0:a?",  "-t", fmt3(D)};
  cmd.insert(cmd.end(), VBR.begin(), VBR.end());
  cmd.insert(cmd.end(), AAC_48K.begin(), AAC_48K.end());
  cmd.push_back(output.string());
  return cmd;
}

std::vector<std::string> asis_command(const std::string& ff, const fs::path& source,
                                      const std::string& graph, const fs::path& output) {
  std::vector<std::string> cmd = {
      ff,    "-y",   "-hide_banner", "-loglevel", "error", "-i", source.string(), "-filter_complex",
      graph, "-map", "[v]",          "-map",      "0:a?"};
  cmd.insert(cmd.end(), VBR.begin(), VBR.end());
  cmd.insert(cmd.end(), AAC_48K.begin(), AAC_48K.end());
  cmd.push_back(output.string());
  return cmd;
}

LocalWindow cut_local(const fs::path& source, double T, const fs::path& output) {
  const fs::path out = mp4_path(output);
  make_parent(out);
  // Passes output, not out, because the command adds the extension itself.
  run_step(cut_local_command(FF(), source, T, output), "cut " + source.filename().string());
  return {out, T - std::max(0.0, T - PRE_LOCAL)};
}

fs::path cut(const std::string& vod_id, double start, double end, const fs::path& output) {
  const fs::path out = mp4_path(output);
  std::error_code ec;
  // A file above 200000 bytes counts as already downloaded. file_size returns the largest possible
  // value on failure, which would pass the comparison, so ec is tested last. The id and times are
  // not compared, so each window needs its own output name.
  if (fs::is_regular_file(out, ec) && fs::file_size(out, ec) > 200000 && !ec) {
    std::cout << "    src cached: " << out.filename().string() << std::endl;
    return out;
  }
  make_parent(out);
  run_step(vod_cut_command(yt_dlp_command(), vod_id, start, end, output), "VOD download " + vod_id);
  // The downloader picks the extension through the template, so a successful run alone does not
  // prove that the .mp4 exists.
  if (!fs::is_regular_file(out, ec))
    throw Error("VOD download " + vod_id + " wrote no " + out.filename().string());
  return out;
}

fs::path process_kill(const fs::path& source, std::optional<double> kill_offset, double D,
                      bool first, const fs::path& output) {
  const double confirm = kill_offset.value_or(PRE + VISUAL_DELAY);
  make_parent(output);
  run_step(process_kill_command(FF(), source, process_kill_graph(confirm, D, first), D, output),
           "kill segment " + output.filename().string());
  return output;
}

AsisSegment process_clip_asis(const fs::path& source, std::optional<double> kill_offset, bool first,
                              const fs::path& output) {
  const double length = detail::seg_dur(source);
  // Without a usable offset the impact goes one second before the end, but no earlier than 0.3 s:
  // a 10 s clip gives 9, a 1.1 s clip 0.3.
  const double K = (kill_offset && *kill_offset >= 0) ? *kill_offset : std::max(0.3, length - 1.0);
  make_parent(output);
  run_step(asis_command(FF(), source, asis_graph(K, first), output),
           "as-is segment " + output.filename().string());
  return {output, length, K};
}

}  // namespace rvn::media
