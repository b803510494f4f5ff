/*
 * Cuts a time window out of a source video with ffmpeg and encodes it as a 60 fps MP4, with
 * optional captions, watermark, overlays, sound and visual effects. render_clip drives the work:
 * it writes the shifted caption script, probes the hardware encoder, has build_clip_command
 * assemble the arguments and runs them, falling back to software encoding. The split made by
 * seek_plan ties the parts together: the video filters see a clock on which the clip begins at
 * `fine`, not at 0, so captions and visual cues are moved by that much. Sound cues are resolved
 * beforehand and arrive in the request as ready inputs.
 */
#include "shorts/ffmpeg_cut.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <regex>

#include "core/error.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "media/filter_text.h"
#include "media/runner.h"

namespace rvn::shorts {

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string loudnorm() { return std::string("loudnorm=") + LOUDNORM_PARAMS; }

// Number of a cue record's field, or `fallback` when it is missing or not a number.
double cue_num(const Json& cue, const char* key, double fallback) {
  // The tests run in this order so that the key is read only from an object that has it. A boolean
  // counts as not a number and gives the fallback.
  if (!cue.is_object() || !cue.contains(key) || !cue[key].is_number() || cue[key].is_boolean())
    return fallback;
  return cue[key].get<double>();
}

std::string cue_text(const Json& cue, const char* key) {
  if (!cue.is_object() || !cue.contains(key) || !cue[key].is_string()) return "";
  return core::trim(cue[key].get<std::string>());
}

// FNV-1a: a fixed, portable hash for the deterministic choice of a sound.
uint64_t fnv1a(std::string_view text) {
  uint64_t h = 1469598103934665603ULL;
  // Reading the bytes as unsigned keeps the result the same on platforms where plain char is
  // signed, which matters for tags with non-ASCII bytes.
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

std::string subtitles_filter(const fs::path& script, const std::optional<fs::path>& fonts) {
  // The path stands in single quotes inside a filter option, where characters such as ':' have a
  // meaning of their own, so it has to go through the escaper. The generic form gives forward
  // slashes on every platform.
  std::string f = "subtitles='" + media::escape_filter_path(script.generic_string()) + "'";
  if (fonts) f += ":fontsdir='" + media::escape_filter_path(fonts->generic_string()) + "'";
  return f;
}

std::atomic<int> g_probe_runs{0};

}  // namespace

// An index that gives no value or is not an array becomes an empty array, for which resolve_cues
// returns no sounds; the caller needs no error path.
Json load_index(const fs::path& index_path) {
  std::optional<Json> j = core::read_json_file(index_path);
  if (!j || !j->is_array()) return Json::array();
  return *j;
}

// Turns sound cues into input files with delay, gain and length cap. A cue without a tag, without
// a matching record or whose chosen file does not exist is dropped, so the result can be shorter
// than the cue list.
std::vector<SfxInput> resolve_cues(const Json& cues, const Json& index, const fs::path& assets_root,
                                   int clip_rank) {
  std::vector<SfxInput> out;
  if (!cues.is_array() || cues.empty() || !index.is_array() || index.empty()) return out;
  for (size_t i = 0; i < cues.size(); ++i) {
    const Json& cue = cues[i];
    std::string tag = cue_text(cue, "sfx_tag");
    if (tag.empty()) continue;
    std::vector<const Json*> candidates;
    for (const Json& rec : index) {
      if (!rec.is_object() || !rec.contains("tags") || !rec["tags"].is_array()) continue;
      if (!rec.contains("path") || !rec["path"].is_string()) continue;
      for (const Json& t : rec["tags"])
        if (t.is_string() && t.get<std::string>() == tag) {
          candidates.push_back(&rec);
          // Stopping at the first match keeps a record that lists the tag twice from entering the
          // candidates twice and skewing the choice.
          break;
        }
    }
    if (candidates.empty()) continue;
    // The seed depends only on the tag, the clip's rank and the cue's position: tag "boom" as cue
    // 2 of rank 3 gives "boom:302". Repeated renders thus pick the same sound as long as the index
    // keeps its order, and `i` also counts dropped cues, so a missing file does not change the
    // later choices.
    std::string seed = tag + ":" + std::to_string(clip_rank * 100 + static_cast<int>(i));
    const Json& chosen = *candidates[fnv1a(seed) % candidates.size()];
    fs::path file = assets_root / chosen["path"].get<std::string>();
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    SfxInput s;
    s.path = file;
    s.delay_ms =
        std::max(0, static_cast<int>(std::floor(cue_num(cue, "t_offset_sec", 0.0) * 1000)));
    s.gain_db = cue_num(cue, "gain_db", -6.0);
    s.cap_sec = cue_num(cue, "duration_cap_sec", 2.0);
    out.push_back(s);
  }
  return out;
}

// Builds the audio graph ending in label [a]. Input 0 is the source and effect i is input i + 1,
// so build_clip_command must add the effect files right after the source and in the same order.
std::string build_audio_filter(const std::vector<SfxInput>& sfx_inputs, bool apply_loudnorm) {
  if (sfx_inputs.empty())
    return "[0:a]asetpts=PTS-STARTPTS" + (apply_loudnorm ? "," + loudnorm() : "") + "[a]";
  std::vector<std::string> parts = {"[0:a]asetpts=PTS-STARTPTS[a0]"};
  std::string labels = "[a0]";
  for (size_t i = 0; i < sfx_inputs.size(); ++i) {
    const SfxInput& s = sfx_inputs[i];
    size_t n = i + 1;
    parts.push_back(fmt::format(
        "[{}:a]atrim=duration={},asetpts=PTS-STARTPTS,adelay={}|{},volume={:.2f}dB[s{}]", n,
        core::fmt3(s.cap_sec), s.delay_ms, s.delay_ms, s.gain_db, n));
    labels += fmt::format("[s{}]", n);
  }
  std::string mix =
      labels + fmt::format("amix=inputs={}:duration=first:normalize=0", sfx_inputs.size() + 1);
  // Loudness is normalised after the mix, so the effects are part of what is measured.
  if (apply_loudnorm) {
    parts.push_back(mix + "[apre]");
    parts.push_back("[apre]" + loudnorm() + "[a]");
  } else {
    parts.push_back(mix + "[a]");
  }
  return join(parts, ";");
}

std::vector<std::string> build_filter_fragments(const Json& cues, double time_offset_sec) {
  std::vector<std::string> out;
  if (!cues.is_array()) return out;
  bool zoomed = false;
  for (const Json& cue : cues) {
    std::string kind = cue_text(cue, "kind");
    // The kind's default length doubles as the check for a known kind: 0 means unknown and skips
    // the cue. Further down, a given length of 0 or none takes this default, while a negative one
    // drops the cue.
    double default_ms = kind == "flash"        ? 90
                        : kind == "shake"      ? 320
                        : kind == "zoom_punch" ? 600
                                               : 0;
    if (default_ms == 0) continue;
    // Cue offsets count from the clip's start. A negative one is raised to 0 before the filter
    // clock's offset is added, so an effect cannot begin ahead of the clip.
    double t = std::max(0.0, cue_num(cue, "t_offset_sec", 0.0)) + time_offset_sec;
    double intensity = std::clamp(cue_num(cue, "intensity", 0.5), 0.1, 1.0);
    double ms = cue_num(cue, "duration_ms", 0.0);
    if (ms == 0) ms = default_ms;
    if (ms <= 0) continue;
    double d = ms / 1000.0;
    std::string T = core::fmt3(t), TD = core::fmt3(t + d);
    if (kind == "flash") {
      // Intensity 0.5 gives a brightness of 0.275, switched on only between T and TD.
      out.push_back("eq=brightness=" + core::fmt3(intensity * 0.55) + ":enable='between(t," + T +
                    "," + TD + ")'");
    } else if (kind == "shake") {
      // Intensity 0.5 gives a swing of 6 pixels; 0.1 would round to 1 and is raised to 2. The
      // frame is padded by p on each side and the crop moves by at most p around offset p, so it
      // stays between 0 and 2p, inside the padded picture. This relies on the chain already
      // delivering 1080x1920 frames.
      long long p = std::max(2LL, static_cast<long long>(std::nearbyint(intensity * 12)));
      out.push_back(fmt::format("pad=iw+{}:ih+{}:{}:{}:black", 2 * p, 2 * p, p, p));
      out.push_back(fmt::format(
          "crop=1080:1920:x='{p}+if(between(t\\,{T}\\,{TD})\\,sin((t-{T})*175.9292)*{p}\\,0)'"
          ":y='{p}+if(between(t\\,{T}\\,{TD})\\,cos((t-{T})*175.9292)*{p}\\,0)'",
          fmt::arg("p", p), fmt::arg("T", T), fmt::arg("TD", TD)));
    } else {
      zoomed = true;
      std::string k = fmt::format("{:.4f}", intensity * 0.15);
      std::string half = core::fmt3(d / 2);
      std::string mid = core::fmt3(t + d / 2);
      std::string F = "if(between(t\\," + T + "\\," + mid + ")\\,  " + k + "*(t-" + T + ")/" +
                      half + "\\,  if(between(t\\," + mid + "\\," + TD + ")\\,    " + k + "*(" +
                      TD + "-t)/" + half + "\\,    0))";
      out.push_back("crop=w='1080*(1-" + F + ")':h='1920*(1-" + F +
                    ")':x='(in_w-out_w)/2':y='(in_h-out_h)/2'");
    }
  }
  if (zoomed) out.push_back("scale=1080:1920:flags=lanczos");
  return out;
}

// Splits the start into a fast seek before the input and an exact one after decoding. With a lead
// of 5, say, a clip from 100 to 130 gives coarse 95, fine 5 and duration 30; a start of 2 gives
// coarse 0 and fine 2.
SeekPlan seek_plan(double clip_start, double clip_end) {
  SeekPlan p;
  p.coarse = std::max(0.0, clip_start - KEYFRAME_LEAD);
  p.fine = clip_start - p.coarse;
  p.duration = clip_end - clip_start;
  return p;
}

// Moves the start and end of each Dialogue line by `offset` seconds and copies the other lines.
// With an offset of 1.5, 0:00:02.25 becomes 0:00:03.75; a time that would fall below zero becomes
// zero, and a field that is not a time stays as it is.
std::string shift_ass_text(const std::string& text, double offset) {
  static const std::regex TIME(R"((\d+):(\d{2}):(\d{2})\.(\d{2}))");
  auto shift = [&](const std::string& field) {
    std::string t = core::trim(field);
    std::smatch m;
    if (!std::regex_match(t, m, TIME)) return field;
    double total = std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]) +
                   std::stod(m[4]) / 100.0 + offset;
    if (total < 0) total = 0;
    long long whole = static_cast<long long>(std::floor(total));
    long long cs =
        static_cast<long long>(std::nearbyint((total - static_cast<double>(whole)) * 100));
    long long h = whole / 3600, mm = (whole % 3600) / 60, s = whole % 60;
    if (cs >= 100) {  // the carry goes into the seconds only
      cs -= 100;
      s += 1;
    }
    return " " + fmt::format("{}:{:02d}:{:02d}.{:02d}", h, mm, s, cs);
  };
  std::string out;
  for (const std::string& line : core::split_lines(text)) {
    if (line.rfind("Dialogue:", 0) != 0) {
      out += line + "\n";
      continue;
    }
    std::string rest = line.substr(line.find(':') + 1);
    std::vector<std::string> fields;
    size_t pos = 0;
    // Only the first nine commas separate fields. The tenth field is the caption text, which may
    // hold commas itself and must stay in one piece.
    for (int i = 0; i < 9; ++i) {
      size_t comma = rest.find(',', pos);
      if (comma == std::string::npos) break;
      fields.push_back(rest.substr(pos, comma - pos));
      pos = comma + 1;
    }
    fields.push_back(rest.substr(pos));
    if (fields.size() >= 3) {
      fields[1] = shift(fields[1]);
      fields[2] = shift(fields[2]);
    }
    out += "Dialogue:" + join(fields, ",") + "\n";
  }
  return out;
}

// An offset of 1.5 turns card.ass into card.shift1500ms.ass. render_clip writes this file and
// build_clip_command names it in the filter, so both must pass the same offset.
fs::path shifted_script_path(const fs::path& script, double offset) {
  fs::path p = script;
  p.replace_extension(
      fmt::format(".shift{}ms.ass", static_cast<long long>(std::floor(offset * 1000))));
  return p;
}

std::vector<std::string> video_codec_args(Codec codec, Encoder encoder) {
  if (encoder == Encoder::kHardware && codec == Codec::kH264)
    return {"-c:v",     "h264_nvenc", "-preset",    "p5",   "-rc",      "cbr",
            "-b:v",     "16M",        "-maxrate",   "16M",  "-bufsize", "32M",
            "-pix_fmt", "yuv420p",    "-profile:v", "high", "-level",   "4.2"};
  if (encoder == Encoder::kHardware)
    return {"-c:v",     "hevc_nvenc", "-preset",  "p5",   "-rc",        "cbr",
            "-b:v",     "8M",         "-maxrate", "8M",   "-bufsize",   "16M",
            "-pix_fmt", "yuv420p",    "-tag:v",   "hvc1", "-profile:v", "main"};
  std::vector<std::string> args = {"-c:v",     codec == Codec::kH264 ? "libx264" : "libx265",
                                   "-preset",  "medium",
                                   "-crf",     "23",
                                   "-pix_fmt", "yuv420p"};
  // The hvc1 tag is the form of HEVC in MP4 that Apple's players accept.
  if (codec == Codec::kH265) args.insert(args.end(), {"-tag:v", "hvc1"});
  return args;
}

// Assembles the whole argument list without running or writing anything; when `fine` is above 0,
// the shifted caption script it names must exist before the command runs. Throws Error when
// overlays are requested without a map or an assembler.
std::vector<std::string> build_clip_command(const std::string& ffmpeg, const ClipRequest& r,
                                            Encoder encoder) {
  SeekPlan plan = seek_plan(r.clip_start, r.clip_end);
  bool overlays = r.hud_injections.is_array() && !r.hud_injections.empty();
  if (overlays && (r.hud_map.is_null() || (r.hud_map.is_object() && r.hud_map.empty())))
    throw Error("overlay injections need a map");
  if (overlays && !r.hud_assembler) throw Error("overlay injections need the overlay component");

  // The chain, split where the overlays (if any) are drawn.
  std::vector<std::string> pre, post;
  if (r.video_filter && !core::trim(*r.video_filter).empty()) {
    pre.push_back(*r.video_filter);
  } else {
    pre.push_back("scale=-2:1920:flags=lanczos");
    pre.push_back("crop=1080:1920");
  }
  pre.push_back("fps=60");
  // Cues are built here with the clock offset; ready-made fragments are used as they stand, so
  // their times must already count from the coarse seek point.
  std::vector<std::string> fx = r.visual_fx_cues
                                    ? build_filter_fragments(*r.visual_fx_cues, plan.fine)
                                    : r.visual_fx_fragments;
  pre.insert(pre.end(), fx.begin(), fx.end());
  if (r.watermark_fragment && !r.watermark_fragment->empty()) post.push_back(*r.watermark_fragment);
  if (r.subtitle_ass) {
    fs::path script =
        plan.fine > 0 ? shifted_script_path(*r.subtitle_ass, plan.fine) : *r.subtitle_ass;
    post.push_back(subtitles_filter(script, r.fonts_dir));
  }

  std::vector<std::string> cmd = {ffmpeg, "-y"};
  // The option applies to the next input only, which is the source.
  if (encoder == Encoder::kHardware) cmd.insert(cmd.end(), {"-hwaccel", "cuda"});
  cmd.insert(cmd.end(), {"-ss", core::fmt3(plan.coarse), "-i", r.src_video.string()});
  for (const SfxInput& s : r.sfx_inputs) cmd.insert(cmd.end(), {"-i", s.path.string()});
  // The source is opened a second time for the overlays, at the same coarse seek, so both pictures
  // show the same moment. It comes after the effect files so that those keep their numbers from 1
  // up.
  if (overlays) cmd.insert(cmd.end(), {"-ss", core::fmt3(plan.coarse), "-i", r.src_video.string()});
  // Placed after the inputs, these are output options: frames are decoded and filtered from the
  // coarse point, and those before the exact start are dropped.
  cmd.insert(cmd.end(), {"-ss", core::fmt3(plan.fine), "-t", core::fmt3(plan.duration)});

  if (r.sfx_inputs.empty() && !overlays) {
    std::vector<std::string> chain = pre;
    chain.insert(chain.end(), post.begin(), post.end());
    cmd.insert(cmd.end(), {"-vf", join(chain, ","), "-map", "0:v", "-map", "0:a"});
    if (r.apply_loudnorm) cmd.insert(cmd.end(), {"-af", loudnorm()});
  } else {
    std::string video;
    if (!overlays) {
      std::vector<std::string> chain = pre;
      chain.insert(chain.end(), post.begin(), post.end());
      std::string first = chain[0];
      first.erase(0, first.find_first_not_of(' '));
      std::vector<std::string> others(chain.begin() + 1, chain.end());
      // A filter that opens with a label already names its input; others need [0:v] put in front.
      // `chain` holds at least the framing and fps steps, so taking its first element is valid.
      video = (first.rfind("[", 0) == 0 ? "" : "[0:v]") + first +
              (others.empty() ? "" : "," + join(others, ",")) + "[v]";
    } else {
      std::vector<std::string> pieces;
      std::vector<std::string> rest(pre.begin() + 1, pre.end());
      if (pre[0].rfind("[", 0) == 0) {
        std::string first = pre[0];
        size_t at = first.find("[0:v]");
        // The filter is pointed at the stream whose timestamps were reset. Only the first [0:v] is
        // replaced, so the filter is expected to read the source once and split it if needed.
        if (at != std::string::npos) first.replace(at, 5, "[v0]");
        pieces.push_back("[0:v]setpts=PTS-STARTPTS[v0];" + first +
                         (rest.empty() ? "" : "," + join(rest, ",")) + "[v_pre_hud]");
      } else {
        pieces.push_back("[0:v]setpts=PTS-STARTPTS," + join(pre, ",") + "[v_pre_hud]");
      }
      size_t hud_index = 1 + r.sfx_inputs.size();
      pieces.push_back(fmt::format("[{}:v]setpts=PTS-STARTPTS[hud_src_pts]", hud_index));
      std::string hud = r.hud_assembler(r.hud_injections, r.hud_map, "v_pre_hud", "1:v",
                                        "v_after_hud", plan.fine, r.hud_layout_style);
      // The assembler is told its picture is input 1, but with two sound effects the second source
      // is input 3. Its references are therefore replaced by the label defined just above.
      for (size_t at = hud.find("[1:v]"); at != std::string::npos; at = hud.find("[1:v]", at))
        hud.replace(at, 5, "[hud_src_pts]");
      // With nothing to draw on top, the overlay result itself is renamed to [v], since an empty
      // chain between two labels is not a valid graph.
      if (post.empty()) {
        for (size_t at = hud.find("[v_after_hud]"); at != std::string::npos;
             at = hud.find("[v_after_hud]", at))
          hud.replace(at, 13, "[v]");
        pieces.push_back(hud);
      } else {
        pieces.push_back(hud);
        pieces.push_back("[v_after_hud]" + join(post, ",") + "[v]");
      }
      video = join(pieces, ";");
    }
    cmd.insert(cmd.end(),
               {"-filter_complex", video + ";" + build_audio_filter(r.sfx_inputs, r.apply_loudnorm),
                "-map", "[v]", "-map", "[a]"});
  }
  std::vector<std::string> codec = video_codec_args(r.codec, encoder);
  cmd.insert(cmd.end(), codec.begin(), codec.end());
  // The codec arguments must stand directly before "-c:a": software_fallback replaces everything
  // between the two. The sample rate is set because loudnorm may put out 192 kHz.
  cmd.insert(cmd.end(),
             {"-c:a", "aac", "-b:a", "192k", "-ar", "48000", "-movflags", "+faststart",
              "-avoid_negative_ts", "make_zero", "-loglevel", "error", r.out_mp4.string()});
  return cmd;
}

// Turns a hardware command into a software one: "-hwaccel" goes together with its value, and the
// video codec block is swapped for the software arguments. Inputs, filters and output stay the
// same.
std::vector<std::string> software_fallback(const std::vector<std::string>& command, Codec codec) {
  std::vector<std::string> out;
  for (size_t i = 0; i < command.size(); ++i) {
    if (command[i] == "-hwaccel") {
      ++i;
      continue;
    }
    if (command[i] == "-c:v") {
      std::vector<std::string> sw = video_codec_args(codec, Encoder::kSoftware);
      out.insert(out.end(), sw.begin(), sw.end());
      while (i < command.size() && command[i] != "-c:a") ++i;
      // Steps back one so that the loop's own increment lands on "-c:a" and copies it.
      --i;
      continue;
    }
    out.push_back(command[i]);
  }
  return out;
}

// Tries a real encode of three black frames, because an encoder built into ffmpeg can still fail
// for lack of a GPU or driver. The answer, including a failure, is kept per codec for the life of
// the process, and concurrent callers wait for the first probe.
bool hardware_encoder_available(Codec codec) {
  static std::once_flag once[2];
  static bool available[2] = {false, false};
  int k = codec == Codec::kH264 ? 0 : 1;
  std::call_once(once[k], [&] {
    ++g_probe_runs;
    core::SpawnOptions run;
    run.executable = media::FF();
    run.arguments = {"-hide_banner",
                     "-nostdin",
                     "-loglevel",
                     "error",
                     "-f",
                     "lavfi",
                     "-i",
                     "color=c=black:s=256x256:r=30:d=0.1",
                     "-c:v",
                     k == 0 ? "h264_nvenc" : "hevc_nvenc",
                     "-f",
                     "null",
                     "-"};
    run.timeout_seconds = 30;
    available[k] = core::run_process(run).ok();
  });
  return available[k];
}

int hardware_probe_runs() { return g_probe_runs.load(); }

// Returns the output path once an encode has succeeded. An Error from the software run, whether
// first attempt or retry, goes to the caller.
fs::path render_clip(const ClipRequest& request) {
  SeekPlan plan = seek_plan(request.clip_start, request.clip_end);
  // The shifted script must be on disk before ffmpeg starts, as the command refers to it by name.
  if (request.subtitle_ass && plan.fine > 0) {
    std::string text = core::read_file(*request.subtitle_ass);
    core::write_file_atomic(shifted_script_path(*request.subtitle_ass, plan.fine),
                            shift_ass_text(text, plan.fine));
  }
  bool hardware = request.use_nvenc && hardware_encoder_available(request.codec);
  if (request.use_nvenc && !hardware) {
    // The probe was the failed hardware attempt; say so once per process.
    static std::once_flag said;
    std::call_once(said,
                   [] { core::log_line("[ffmpeg] NVENC failed -> retrying on CPU (libx264)"); });
  }
  std::vector<std::string> cmd =
      build_clip_command(media::FF(), request, hardware ? Encoder::kHardware : Encoder::kSoftware);
  if (!hardware) {
    media::ff_run(cmd, "clip encode");
    return request.out_mp4;
  }
  try {
    media::ff_run(cmd, "clip encode");
  } catch (const Error&) {
    core::log_line("[ffmpeg] NVENC failed -> retrying on CPU (libx264)");
    // The retry reuses the same output path; the command's "-y" lets it overwrite whatever the
    // failed run left there.
    media::ff_run(software_fallback(cmd, request.codec), "clip encode");
  }
  return request.out_mp4;
}

}  // namespace rvn::shorts
