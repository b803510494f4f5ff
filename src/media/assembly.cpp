/*
 * Joins prepared video segments into one montage and lays the song, impact hits, whooshes and a
 * riser under it by building ffmpeg command lines and running them. The builders only return
 * argument lists or text, while assemble does the running. It works in a fixed order, since each
 * step reads the file the step before wrote: list file, joined picture, exactly joined sound, the
 * mux of both, the final mix and, when needed, a separate fade pass. The sum of the segment
 * durations is the one length that the mux, the mix and the fades all share. plan_mix holds the
 * sound design and reports through its MixPlan whether fades still have to be applied afterwards.
 */
#include "media/assembly.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "core/error.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "media/audio_concat.h"
#include "media/probe.h"
#include "media/runner.h"

namespace rvn::media {

namespace {

constexpr double DECODE_TIMEOUT = 60;
// Added to the whoosh's measured peak time, so the peak lands this many seconds ahead of the cut
// instead of on it.
constexpr double WHOOSH_PEAK_LEAD = 0.01;

// The work files have fixed names, so "-y" is needed for a second run in the same folder to
// overwrite them without a question from ffmpeg.
const std::vector<std::string> FF_QUIET = {"-y", "-hide_banner", "-loglevel", "error"};

std::vector<std::string> ff_head(const std::string& ff) {
  std::vector<std::string> cmd{ff};
  cmd.insert(cmd.end(), FF_QUIET.begin(), FF_QUIET.end());
  return cmd;
}

void append(std::vector<std::string>& to, std::initializer_list<std::string> items) {
  to.insert(to.end(), items.begin(), items.end());
}

// Truncates to whole milliseconds for adelay, so 1.2345 s becomes 1234. Callers whose time may
// fall before the start clamp it to zero first.
long long millis(double seconds) { return static_cast<long long>(seconds * 1000.0); }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Replaces infinities as well as NaN, because either one printed into a filter argument would make
// ffmpeg reject the whole graph.
double finite_or(double x, double fallback) { return std::isfinite(x) ? x : fallback; }

// An empty bitrate counts as none, leaving just the shared AAC arguments.
std::vector<std::string> audio_codec_args(const std::optional<std::string>& bitrate) {
  std::vector<std::string> args = AAC_48K;
  if (bitrate && !bitrate->empty()) append(args, {"-b:a", *bitrate});
  return args;
}

// The concat demuxer reads a quote inside a quoted name as the end of the name; this is its own
// escape for one.
std::string concat_quote(const std::string& path) {
  std::string out;
  for (char c : path) {
    // Closes the quoted run, adds an escaped quote and opens a new run, so it's.mp4 becomes
    // it'\''s.mp4 inside the quotes the caller puts around it.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out;
}

}  // namespace

// ---- pure builders --------------------------------------------------------------------------

std::string concat_list_text(const std::vector<fs::path>& parts) {
  // Names are written absolute because the demuxer resolves relative ones against the list file's
  // folder, not the process's working directory.
  std::string text;
  for (const fs::path& part : parts)
    text += "file '" + concat_quote(fs::absolute(part).lexically_normal().generic_string()) + "'\n";
  return text;
}

// Variant for the copy join: a duration line after a file tells the demuxer where the next one
// starts, in place of the container's own length. Parts beyond the end of durs get no such line.
std::string concat_list_text(const std::vector<fs::path>& parts, const std::vector<double>& durs) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    text +=
        "file '" + concat_quote(fs::absolute(parts[i]).lexically_normal().generic_string()) + "'\n";
    if (i < durs.size()) text += "duration " + fmt::format("{:.6f}", durs[i]) + "\n";
  }
  return text;
}

std::vector<std::string> concat_copy_command(const std::string& ff, const fs::path& list,
                                             const fs::path& out) {
  // "-safe 0" is required here, since the demuxer otherwise refuses the absolute paths the list
  // holds.
  auto cmd = ff_head(ff);
  // The demuxer places a file by its earliest stream, which the sound's encoder priming puts a
  // little before the picture: every picture would arrive that much late. Counting the copied
  // timestamps from the first picture puts frame n of the join at n/60 exactly.
  append(cmd, {"-f", "concat", "-safe", "0", "-i", list.string(), "-map", "0:v:0", "-c:v", "copy",
               "-bsf:v", "setts=pts=PTS-STARTPTS:dts=DTS-STARTPTS", "-an", out.string()});
  return cmd;
}

std::vector<std::string> concat_video_command(const std::string& ff, const fs::path& list,
                                              const fs::path& out) {
  auto cmd = ff_head(ff);
  append(cmd, {"-f", "concat", "-safe", "0", "-i", list.string()});
  // The demuxer places each part after its container length, which the sound's encoder delay
  // makes a little longer than the picture; the frame-rate conversion then repeats a frame at
  // every cut and the picture drifts off the exactly joined sound. Every part is constant 60 fps,
  // so numbering the frames afresh joins them frame-exact.
  append(cmd, {"-vf", "setpts=N/(60*TB)"});
  // Renumbering frames is a filter, and a filtered picture cannot be stream-copied, so this join
  // encodes the picture again.
  cmd.insert(cmd.end(), VBR.begin(), VBR.end());
  append(cmd, {"-an", out.string()});
  return cmd;
}

std::vector<std::string> mux_command(const std::string& ff, const fs::path& video,
                                     const fs::path& audio, double total, const fs::path& out) {
  // Both streams are copied, so this step costs no quality; "-t" holds the result to the summed
  // segment length.
  auto cmd = ff_head(ff);
  append(cmd, {"-i", video.string(), "-i", audio.string(), "-map", "0:v:0", "-map", "1:a:0", "-c:v",
               "copy", "-c:a", "copy", "-t", core::fmt3(total), out.string()});
  return cmd;
}

std::optional<std::string> alignment_log_line(const AnchorStart& start, double drop,
                                              double anchor) {
  // Modes not named here give no line, so the caller logs nothing for them.
  if (start.mode == "next_section")
    return fmt::format(
        "  primary drop {:.2f}s precedes anchor {:.2f}s; aligned next section rise {:.2f}s", drop,
        anchor, start.rise);
  if (start.mode == "next_loop")
    return fmt::format(
        "  primary drop precedes anchor; using its next loop for alignment (song offset {:.2f}s)",
        start.offset);
  if (start.mode == "unavailable")
    return fmt::format(
        "  no future section rise can be aligned to anchor {:.2f}s; using the song from its "
        "beginning",
        anchor);
  return std::nullopt;
}

// Runs nothing: it turns times and options into a filter graph, the mix command and the fade
// lists. Labels tie the graph together, so every label written by one step must be read by exactly
// one later step, and each input number must match the order in which the files are added.
MixPlan plan_mix(const MixInputs& in, const std::vector<double>& kill_times,
                 const std::vector<double>& cut_times, const AssembleOptions& options) {
  MixPlan plan;
  const SfxRule& rule = in.rule;
  const double T = in.total;
  // A gain that is not a number silences the accents rather than breaking the graph.
  const double g = std::max(0.0, finite_or(options.sfx_gain, 0.0));

  plan.impacts = detail::cooldown_events(
      detail::normalise_events(options.impact_events, kill_times), rule.impact_cooldown);
  plan.cuts = detail::cooldown_events(detail::normalise_events(options.cut_events, cut_times),
                                      rule.whoosh_cooldown);
  // amix and asplit need at least one impact stream; a silent one keeps the graph valid.
  if (plan.impacts.empty())
    plan.impacts.push_back(Json{{"t", 0.0}, {"strength", 0.0}, {"kind", "silent_placeholder"}});
  const bool with_whoosh = !plan.cuts.empty();

  // Inputs: 0 joined montage, 1 the song looped without end, 2 impact, [3 whoosh], riser.
  // The song's offset is cut inside the graph, after the loop: an input seek ("-ss") combined
  // with "-stream_loop" makes ffmpeg take the seeked remainder as the loop length, so every pass
  // after the first lands at the wrong song time (a drop aligned on the song's next loop would
  // be missed by seconds).
  std::vector<std::string> inputs = {
      "-i", in.concat.string(), "-stream_loop", "-1",
      "-i", in.music.string(),  "-i",           in.sfx.impact.string()};
  if (with_whoosh) append(inputs, {"-i", in.sfx.whoosh.string()});
  append(inputs, {"-i", in.sfx.riser.string()});
  // Without cuts the whoosh file is not an input at all, so the riser moves up from 4 to 3. Any
  // change to the input order above must be mirrored here and in the graph's input labels.
  const int riser_input = with_whoosh ? 4 : 3;

  std::vector<std::string> graph;
  std::string gains;
  for (const GameGain& gg : options.game_gains) {
    // A span with a non-finite number is dropped alone; the others still apply.
    if (!std::isfinite(gg.start) || !std::isfinite(gg.end) || !std::isfinite(gg.gain)) continue;
    // Each span is its own volume filter that passes sound unchanged outside its window, so
    // overlapping spans multiply: 0.5 and 0.5 give 0.25 where both hold. The trailing comma chains
    // it to the fixed volume that follows.
    gains += fmt::format("volume={}:enable='between(t,{},{})',", core::fmt3(gg.gain),
                         core::fmt3(gg.start), core::fmt3(gg.end));
  }
  graph.push_back(
      "[0:a]dynaudnorm=p=0.9:m=8:f=250:g=5,bass=g=4:f=110,acompressor=threshold=-16dB:ratio=3:"
      "attack=4:release=160," +
      gains + "volume=0.78,apad=whole_dur=" + core::fmt3(T) + "[ga]");
  // Trimming keeps the old timestamps, so they are reset to zero; otherwise the song would come in
  // late by its own offset.
  graph.push_back("[1:a]atrim=start=" + core::num(in.music_offset) +
                  ",asetpts=PTS-STARTPTS,volume=0.68[mraw]");

  // Impact bus: the prepared impact's peak sits at the file's start, so it starts on the kill.
  const size_t n = plan.impacts.size();
  // A graph label can be read just once, so the impact sound is split into one copy per kill:
  // [i0], [i1] and so on, which come back as [im0], [im1] for the mix.
  std::string split = fmt::format("[2:a]aformat=channel_layouts=stereo,volume={},asplit={}",
                                  core::num(MIX_IMPACT_BUS * g), n);
  std::string mixes;
  for (size_t j = 0; j < n; ++j) {
    split += fmt::format("[i{}]", j);
    mixes += fmt::format("[im{}]", j);
  }
  graph.push_back(split);
  for (size_t j = 0; j < n; ++j) {
    const MixEvent& ev = plan.impacts[j];
    double volume = ev.at("strength").get<double>() * detail::event_weight(ev, rule.impact_weight);
    // One delay per stereo channel: a kill at 2.5 s gives adelay=2500|2500.
    long long ms = millis(ev.at("t").get<double>());
    graph.push_back(
        fmt::format("[i{}]volume={},adelay={}|{}[im{}]", j, core::fmt3(volume), ms, ms, j));
  }
  // normalize=0 stops amix from scaling each input down by their number, so adding a kill does not
  // make the others quieter. Of the three copies, one is heard and the other two only steer the
  // compressors that duck the song and the game sound.
  graph.push_back(
      fmt::format("{}amix=inputs={}:normalize=0,apad=whole_dur={},asplit=3[impout]"
                  "[impkm][impkg]",
                  mixes, n, core::fmt3(T)));
  graph.push_back("[mraw][impkm]sidechaincompress=threshold=0.08:ratio=4:attack=8:release=180[mb]");
  graph.push_back(
      "[ga][impkg]sidechaincompress=threshold=0.10:ratio=3.2:attack=8:release=160[gad]");

  // The game sound must stay first: the master mix ends with its first input, and this one is
  // padded to the full length while the song loops without end. The bus count must grow with every
  // label added, as amix expects exactly that many inputs.
  std::string master = "[gad][mb][impout]";
  int buses = 3;

  // The outro hit takes the impact file a second time and goes straight to the master, so it does
  // not duck the song or the game sound as the kill impacts do.
  const double outro_volume = MIX_OUTRO_BUS * g * rule.outro_weight;
  if (options.outro_at && std::isfinite(*options.outro_at) && outro_volume > 0) {
    long long ms = millis(std::max(0.0, *options.outro_at));
    graph.push_back(
        fmt::format("[2:a]aformat=channel_layouts=stereo,volume={},adelay={}|{}[outrohit]",
                    core::num(outro_volume), ms, ms));
    master += "[outrohit]";
    ++buses;
  }

  if (with_whoosh) {
    // Each whoosh starts early enough that its loudest point falls 10 ms before the cut.
    const size_t m = plan.cuts.size();
    std::string wsplit = fmt::format("[3:a]aformat=channel_layouts=stereo,volume={},asplit={}",
                                     core::num(MIX_WHOOSH_BUS * g), m);
    std::string wmix;
    for (size_t j = 0; j < m; ++j) {
      wsplit += fmt::format("[w{}]", j);
      wmix += fmt::format("[wh{}]", j);
    }
    graph.push_back(wsplit);
    for (size_t j = 0; j < m; ++j) {
      const MixEvent& ev = plan.cuts[j];
      double volume =
          ev.at("strength").get<double>() * detail::event_weight(ev, rule.whoosh_weight);
      // With a lead of 0.25 s, a cut at 3.0 s starts its whoosh at 2750 ms. A cut closer to the
      // start than the lead starts it at 0, and its peak then comes later than planned.
      long long ms = millis(std::max(0.0, ev.at("t").get<double>() - in.whoosh_lead));
      graph.push_back(
          fmt::format("[w{}]volume={},adelay={}|{}[wh{}]", j, core::fmt3(volume), ms, ms, j));
    }
    graph.push_back(fmt::format("{}amix=inputs={}:normalize=0[whout]", wmix, m));
    master += "[whout]";
    ++buses;
  }

  {
    // A first kill earlier than the lead starts the riser at the beginning of the montage.
    long long ms = millis(std::max(0.0, in.first_kill - RISER_LEAD));
    graph.push_back(fmt::format("[{}:a]aformat=channel_layouts=stereo,volume={},adelay={}|{}[ris]",
                                riser_input, core::num(MIX_RISER_BUS * g * rule.riser_weight), ms,
                                ms));
    master += "[ris]";
    ++buses;
  }

  // The finite check has to come first, because clamp would let NaN through. A ceiling of 1.2
  // becomes 0.95.
  const double ceiling = std::clamp(finite_or(options.audio_ceiling, 0.9), 0.5, 0.95);
  // The master gain can only lower the sound: +2 dB becomes 0 and -20 dB becomes -12.
  const double master_db = std::clamp(finite_or(options.audio_master_gain_db, -3.0), -12.0, 0.0);
  // The gain follows the limiter, so it lowers the final peak too: a ceiling of 0.9 with -3 dB
  // peaks near 0.64. A gain of practically zero adds no filter.
  std::string master_gain = master_db < -0.001 ? fmt::format(",volume={:.2f}dB", master_db) : "";
  // level=false turns off the limiter's automatic make-up gain, which would raise the mix again,
  // and latency=true removes its look-ahead delay so that hits stay on their frames.
  graph.push_back(fmt::format(
      "{}amix=inputs={}:duration=first:normalize=0,apad=whole_dur={},alimiter=limit={}:level="
      "false:latency=true{}[a]",
      master, buses, core::fmt3(T), core::fmt3(ceiling), master_gain));

  // Fades.
  const double fade_in = finite_or(options.fade_in, 0.0);
  const double fade_out = finite_or(options.fade_out, 0.0);
  const double audio_fade_out = finite_or(options.audio_fade_out, 0.0);
  if (fade_in > 0) plan.video_fades.push_back("fade=in:st=0:d=" + core::fmt3(fade_in));
  // For a 10 s montage, a 1.5 s fade starts at 8.5 s; a fade longer than the montage starts at 0.
  if (fade_out > 0 && T > 0)
    plan.video_fades.push_back(fmt::format(
        "fade=out:st={}:d={}", core::fmt3(std::max(0.0, T - fade_out)), core::fmt3(fade_out)));
  if (fade_in > 0) plan.audio_fades.push_back("afade=in:st=0:d=" + core::fmt3(fade_in));
  // Without a length of its own the sound fades out as long as the picture does.
  const double r = audio_fade_out > 0 ? audio_fade_out : fade_out;
  plan.audio_fade_out = r;
  if (r > 0 && T > 0)
    plan.audio_fades.push_back(
        fmt::format("afade=out:st={}:d={}", core::fmt3(std::max(0.0, T - r)), core::fmt3(r)));

  std::string out_label = "[a]";
  // When the picture's fades are done elsewhere, the sound's fades must go into this graph, since
  // no later pass would be left to apply them.
  const bool fold = options.fold_audio_fade || options.picture_fades_elsewhere;
  if (options.picture_fades_elsewhere) plan.video_fades.clear();
  if (fold && !plan.audio_fades.empty()) {
    graph.push_back("[a]" + join(plan.audio_fades, ",") + "[afinal]");
    out_label = "[afinal]";
    plan.folded = true;
  }
  // Must follow the folding above. Picture fades still need the pass when the sound's are folded,
  // because the mix copies the picture untouched.
  plan.fade_pass = !plan.video_fades.empty() || (!plan.audio_fades.empty() && !plan.folded);

  plan.graph = join(graph, ";");
  plan.command = ff_head(FF());
  plan.command.insert(plan.command.end(), inputs.begin(), inputs.end());
  append(plan.command,
         {"-filter_complex", plan.graph, "-map", "0:v", "-map", out_label, "-c:v", "copy"});
  auto audio = audio_codec_args(options.audio_bitrate);
  plan.command.insert(plan.command.end(), audio.begin(), audio.end());
  append(plan.command, {"-t", core::fmt3(T), in.montage.string()});
  return plan;
}

// A stream without fades is copied, so a pass for sound alone does not encode the picture again.
std::vector<std::string> fade_command(const std::string& ff, const fs::path& montage,
                                      const fs::path& faded,
                                      const std::vector<std::string>& video_fades,
                                      const std::vector<std::string>& audio_fades,
                                      const std::optional<std::string>& bitrate) {
  auto cmd = ff_head(ff);
  append(cmd, {"-i", montage.string()});
  if (!video_fades.empty()) append(cmd, {"-vf", join(video_fades, ",")});
  if (!audio_fades.empty()) append(cmd, {"-af", join(audio_fades, ",")});
  if (!video_fades.empty())
    append(cmd, {"-c:v", "libx264", "-preset", "veryfast", "-crf", "18"});
  else
    append(cmd, {"-c:v", "copy"});
  if (!audio_fades.empty()) {
    auto audio = audio_codec_args(bitrate);
    cmd.insert(cmd.end(), audio.begin(), audio.end());
  } else {
    append(cmd, {"-c:a", "copy"});
  }
  cmd.push_back(faded.string());
  return cmd;
}

std::string fade_pass_label(double fade_in, double fade_out) {
  return fmt::format("apply fades (in={:.1f}s, out={:.1f}s)", fade_in, fade_out);
}

// Decodes the file through ffmpeg and returns the time in seconds of its largest absolute sample,
// the first one on a tie. A failed decode or fewer than 256 samples gives 0.0, so assemble then
// falls back to the bare 10 ms lead.
double loudest_sample_time(const fs::path& file) {
  size_t count = 0;
  size_t peak_index = 0;
  float peak = -1.0f;
  char carry[sizeof(float)];
  size_t carried = 0;
  auto take = [&](float v) {
    float a = std::fabs(v);
    if (a > peak) {
      peak = a;
      peak_index = count;
    }
    ++count;
  };
  core::SpawnOptions spawn;
  auto cmd = decode_command(FF(), file);
  spawn.executable = cmd.front();
  spawn.arguments.assign(cmd.begin() + 1, cmd.end());
  spawn.timeout_seconds = DECODE_TIMEOUT;
  spawn.on_stdout = [&](const char* data, size_t size) {
    // Output arrives in chunks that may cut a sample in two, so bytes are gathered until one float
    // is whole. A 6-byte chunk yields one sample and leaves 2 bytes waiting for the next chunk.
    while (size > 0) {
      size_t step = std::min(size, sizeof(float) - carried);
      std::memcpy(carry + carried, data, step);
      carried += step;
      data += step;
      size -= step;
      if (carried == sizeof(float)) {
        float v;
        std::memcpy(&v, carry, sizeof v);
        take(v);
        carried = 0;
      }
    }
  };
  core::ProcessResult result = core::run_process(spawn);
  if (!result.ok() || count < 256) return 0.0;
  // The index counts single samples, taken as 22050 per second: a peak at sample 2205 lies at 0.1
  // s. The decode command has to deliver that rate in one channel.
  return static_cast<double>(peak_index) / 22050.0;
}

// ---- the assembly ---------------------------------------------------------------------------

fs::path assemble(const std::vector<fs::path>& parts, const std::vector<double>& kill_times,
                  const std::vector<double>& cut_times, const fs::path& music, const BeatMap& bm,
                  const fs::path& montage, const AssembleOptions& options) {
  // These checks come before any file is written, so a refused call leaves the folder as it was.
  if (parts.empty()) throw Error("cannot assemble a montage without segments");
  if (options.durs && options.durs->size() != parts.size())
    throw Error(fmt::format("cannot assemble: {} segments but {} durations", parts.size(),
                            options.durs->size()));
  // An explicit drop moment wins over the first kill. A non-finite one is refused below, not
  // replaced by the kill time.
  std::optional<double> anchor = options.drop_at;
  if (!anchor && !kill_times.empty()) anchor = kill_times.front();
  if (!anchor || !std::isfinite(*anchor))
    throw Error("cannot align the song: the montage has no kill time and no drop moment");

  // The work files lie beside the montage under fixed names, so one folder can serve only one
  // assembly at a time.
  const fs::path out = fs::absolute(montage);
  const fs::path dir = out.parent_path();
  const fs::path list = dir / "_r_list.txt";
  const fs::path video = dir / "_r_concat_video.mp4";
  const fs::path audio = dir / "_r_concat_audio.m4a";
  const fs::path joined = dir / "_r_concat.mp4";

  std::vector<double> durs;
  if (options.durs) {
    durs = *options.durs;
  } else {
    for (const fs::path& part : parts) durs.push_back(detail::media_duration(part));
  }
  // Copying without encoding is used only with durations from the caller, which the list then
  // carries; measured ones lead to the encoding join.
  const bool copy = options.copy_join && options.durs;
  {
    // The braces close the stream, and so flush the list to disk, before ffmpeg opens it.
    std::ofstream f(list, std::ios::binary | std::ios::trunc);
    f << (copy ? concat_list_text(parts, durs) : concat_list_text(parts));
    if (!f) throw Error("cannot write " + list.string());
  }
  ff_run(copy ? concat_copy_command(FF(), list, video) : concat_video_command(FF(), list, video),
         "concat segment video", ASSEMBLY_TIMEOUT);
  double total = 0;
  for (double d : durs) total += d;

  detail::concat_audio_exact(parts, durs, audio);
  ff_run(mux_command(FF(), video, audio, total, joined), "mux exact segment audio",
         ASSEMBLY_TIMEOUT);

  AnchorStart start = music_start_for_anchor(bm, *anchor);
  if (options.log) {
    if (auto line = alignment_log_line(start, std::max(0.0, bm.drop), std::max(0.0, *anchor)))
      options.log(*line);
  }

  MixInputs in;
  in.concat = joined;
  in.music = music;
  in.sfx = options.sfx ? *options.sfx : ensure_sfx(DEFAULT_STYLE);
  in.rule = sfx_rule(options.sfx_style);
  in.total = total;
  in.music_offset = start.offset;
  // The riser follows the first kill even when the song is aligned to another drop moment; the
  // anchor stands in only when there are no kills.
  in.first_kill = kill_times.empty() ? *anchor : kill_times.front();
  in.montage = out;
  // The whoosh file is only read when some cut will carry it.
  if (!detail::normalise_events(options.cut_events, cut_times).empty())
    in.whoosh_lead = loudest_sample_time(in.sfx.whoosh) + WHOOSH_PEAK_LEAD;

  MixPlan plan = plan_mix(in, kill_times, cut_times, options);
  ff_run(plan.command, "final audio mix", ASSEMBLY_TIMEOUT);

  const std::string fade_in = core::num(finite_or(options.fade_in, 0.0));
  const std::string fade_out = core::num(finite_or(options.fade_out, 0.0));
  const std::string r = core::num(plan.audio_fade_out);
  if (plan.fade_pass) {
    // Folded fades are already in the mix, so passing them again would fade the sound twice.
    std::vector<std::string> audio_fades =
        plan.folded ? std::vector<std::string>{} : plan.audio_fades;
    // ffmpeg cannot read and overwrite one file in the same run, so the result goes to a neighbour
    // in the same folder, where a rename is enough to put it in place.
    fs::path faded = dir / (out.stem().string() + "_faded.mp4");
    core::log_line(
        fmt::format("  [fades] Applying fades: in={}s, video_out={}s, audio_out={}s, "
                    "total_dur={}s",
                    fade_in, fade_out, r, core::num(total)));
    core::log_line("  [fades] vf filters=" + join(plan.video_fades, ","));
    core::log_line("  [fades] af filters=" + join(audio_fades, ","));
    core::log_line("  [fades] Input montage: " + out.string());
    core::log_line("  [fades] Output faded: " + faded.string());
    ff_run(fade_command(FF(), out, faded, plan.video_fades, audio_fades, options.audio_bitrate),
           fade_pass_label(finite_or(options.fade_in, 0.0), finite_or(options.fade_out, 0.0)),
           ASSEMBLY_TIMEOUT);
    core::log_line("  [fades] Pass succeeded, unlinking original and renaming faded");
    // The unfaded montage is removed only after the fade pass has returned.
    fs::remove(out);
    fs::rename(faded, out);
  } else if (plan.folded) {
    core::log_line("  [fades] Audio resolve folded into final mix (audio_out=" + r + "s)");
  } else {
    core::log_line("  [fades] No fades requested (fade_in=" + fade_in + ", fade_out=" + fade_out +
                   ")");
  }
  // Returns the path as the caller gave it, not the absolute form used inside.
  return montage;
}

}  // namespace rvn::media
