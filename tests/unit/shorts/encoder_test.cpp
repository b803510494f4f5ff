// The clip encoder's builders as text: the two-stage seek and the shift of caption times, the
// cue filters, the audio graph, the whole command in its simple, mixed and overlay forms, and the
// software retry; then the sound-effect choice and the once-per-process hardware probe.
#include <gtest/gtest.h>

#include <set>

#include "core/error.h"
#include "core/text.h"
#include "shorts/ffmpeg_cut.h"
#include "testkit/testkit.h"

namespace rvn::shorts {
namespace {

using Strings = std::vector<std::string>;

// Makes a command comparable as one string. Nothing is quoted, so "/v/src clip.mp4" looks like two
// words although it is a single argument; keep this in mind when counting the indexes used below.
std::string join(const Strings& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The coarse seek stops 8 s before the start, or at 0 when the start is nearer than that, and the
// fine seek covers the rest: 3600 splits into 3592 + 8, and 5 into 0 + 5. Caption times have to
// move by the fine part, which also goes into the shifted script's file name.
TEST(ClipEncoder, SeekPlanAndCaptionShift) {
  static const struct {
    double start, end, coarse, fine, duration;
  } plans[] = {{5.0, 8.0, 0, 5.0, 3.0}, {3600, 3612.5, 3592, 8.0, 12.5}, {0, 4, 0, 0, 4}};
  for (const auto& p : plans) {
    SeekPlan s = seek_plan(p.start, p.end);
    EXPECT_DOUBLE_EQ(s.coarse, p.coarse);
    EXPECT_DOUBLE_EQ(s.fine, p.fine);
    EXPECT_DOUBLE_EQ(s.duration, p.duration);
  }
  EXPECT_EQ(shifted_script_path("/tmp/x/card-01.ass", 5.0),
            fs::path("/tmp/x/card-01.shift5000ms.ass"));
  // Milliseconds are cut off, not rounded: 7.9999 s gives 7999.
  EXPECT_EQ(shifted_script_path("c.ass", 7.9999), fs::path("c.shift7999ms.ass"));

  // The dialogue lines cover commas inside the text, an end time that cannot be read and a line
  // with too few fields.
  const std::string script =
      "[Events]\n"
      "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
      "Dialogue: 0,0:00:52.00,0:00:53.10,BODY,,0,0,0,,{\\fad(70,40)}A, B, C\n"
      "Dialogue: 0,0:59:59.00,bogus,BODY,,0,0,0,,X\n"
      "Dialogue: short\n";
  // Start and end are handled separately: 0:59:59.00 plus 7.999 s carries into the hour and gives
  // 1:00:07.00, while "bogus" beside it stays as it was. The commas in "A, B, C" survive, and the
  // short line and the header lines come back unchanged.
  EXPECT_EQ(shift_ass_text(script, 7.999),
            "[Events]\n"
            "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
            "Dialogue: 0, 0:00:60.00, 0:01:01.10,BODY,,0,0,0,,{\\fad(70,40)}A, B, C\n"
            "Dialogue: 0, 1:00:07.00,bogus,BODY,,0,0,0,,X\n"
            "Dialogue: short\n");
  // A negative total becomes 0.
  EXPECT_EQ(shift_ass_text("Dialogue: 0,0:00:01.00,0:00:02.00,B,,0,0,0,,x", -1.5),
            "Dialogue: 0, 0:00:00.00, 0:00:00.50,B,,0,0,0,,x\n");
}

TEST(ClipEncoder, VisualCueFilters) {
  // Besides ordinary values the cues hold a padded kind, an intensity above 1, a negative offset,
  // a zero and a negative duration, and an unknown kind.
  Json cues = Json::parse(R"([
    {"kind": " flash ", "t_offset_sec": 1.0, "intensity": 2.0},
    {"kind": "shake", "t_offset_sec": 2.0, "intensity": 0.5, "duration_ms": 0},
    {"kind": "zoom_punch", "t_offset_sec": -1, "intensity": 0.4, "duration_ms": 500},
    {"kind": "flash", "duration_ms": -5},
    {"kind": "sparkle", "t_offset_sec": 1.0}
  ])");
  // The 5 s offset is added to each cue time. The flash's intensity 2.0 is limited to 1, giving
  // brightness 0.550. The shake's zero duration falls back to 0.32 s; it pads 6 px on each side,
  // so a crop offset of 6±6 stays within the added 12. The zoom's offset -1 becomes 0, and its 0.5
  // s splits into 0.25 s in and 0.25 s out, after which the scale restores 1080x1920. The flash
  // with a negative duration and the unknown kind add nothing.
  EXPECT_EQ(
      build_filter_fragments(cues, 5.0),
      (Strings{
          "eq=brightness=0.550:enable='between(t,6.000,6.090)'",
          "pad=iw+12:ih+12:6:6:black",
          "crop=1080:1920:x='6+if(between(t\\,7.000\\,7.320)\\,sin((t-7.000)*175.9292)*6\\,0)'"
          ":y='6+if(between(t\\,7.000\\,7.320)\\,cos((t-7.000)*175.9292)*6\\,0)'",
          "crop=w='1080*(1-if(between(t\\,5.000\\,5.250)\\,  0.0600*(t-5.000)/0.250\\,  "
          "if(between(t\\,5.250\\,5.500)\\,    0.0600*(5.500-t)/0.250\\,    0)))'"
          ":h='1920*(1-if(between(t\\,5.000\\,5.250)\\,  0.0600*(t-5.000)/0.250\\,  "
          "if(between(t\\,5.250\\,5.500)\\,    0.0600*(5.500-t)/0.250\\,    0)))'"
          ":x='(in_w-out_w)/2':y='(in_h-out_h)/2'",
          "scale=1080:1920:flags=lanczos",
      }));
  EXPECT_TRUE(build_filter_fragments(Json::array()).empty());
  // A null value counts as no cues, the same as an empty array.
  EXPECT_TRUE(build_filter_fragments(Json()).empty());
  // A tiny shake still moves 2 px.
  EXPECT_EQ(build_filter_fragments(Json::parse(R"([{"kind":"shake","intensity":0.1}])"))[0],
            "pad=iw+4:ih+4:2:2:black");
}

// Without sound effects the audio is one chain; with them every input gets its own label and all
// are mixed. Either way the result is called [a], the label the command maps.
TEST(ClipEncoder, AudioGraph) {
  EXPECT_EQ(build_audio_filter({}, false), "[0:a]asetpts=PTS-STARTPTS[a]");
  EXPECT_EQ(build_audio_filter({}, true),
            "[0:a]asetpts=PTS-STARTPTS,loudnorm=I=-14:TP=-1.5:LRA=11[a]");
  // The source is input 0, so these become inputs 1 and 2, in list order.
  std::vector<SfxInput> two = {{"/s/hit.wav", 5300, -6.0, 2.0}, {"/s/whoosh.wav", 0, 1.234, 0.5}};
  // Each sound is trimmed before it is delayed; the other way round the cap would also count the
  // silence in front. In amix, duration=first ties the length to the source, and normalize=0 keeps
  // it from lowering every input as more are added. Loudness is normalised after the mix, so that
  // the target holds for the sounds as well.
  EXPECT_EQ(build_audio_filter(two, true),
            "[0:a]asetpts=PTS-STARTPTS[a0];"
            "[1:a]atrim=duration=2.000,asetpts=PTS-STARTPTS,adelay=5300|5300,volume=-6.00dB[s1];"
            "[2:a]atrim=duration=0.500,asetpts=PTS-STARTPTS,adelay=0|0,volume=1.23dB[s2];"
            "[a0][s1][s2]amix=inputs=3:duration=first:normalize=0[apre];"
            "[apre]loudnorm=I=-14:TP=-1.5:LRA=11[a]");
  // Without normalisation the mix itself has to carry the label [a], with no [apre] stage between.
  EXPECT_TRUE(build_audio_filter(two, false).ends_with("normalize=0[a]"));
}

// The paths are awkward on purpose: a space in the source, and in the fonts directory a colon,
// which has to be escaped inside a filter argument.
ClipRequest base_request() {
  ClipRequest r;
  r.src_video = "/v/src clip.mp4";
  r.out_mp4 = "/o/card.mp4";
  r.clip_start = 5.0;
  r.clip_end = 8.25;
  r.subtitle_ass = fs::path("/o/card.ass");
  r.fonts_dir = fs::path("C:/fonts");
  return r;
}

// The -ss before -i is the coarse seek, and the one after it drops the fine part from the output.
// Filters therefore still see the fine part, which is why the subtitles filter gets the shifted
// script.
TEST(ClipEncoder, CommandSimpleCaseBothEncoders) {
  ClipRequest r = base_request();
  EXPECT_EQ(join(build_clip_command("ffmpeg", r, Encoder::kSoftware)),
            "ffmpeg -y -ss 0.000 -i /v/src clip.mp4 -ss 5.000 -t 3.250 "
            "-vf scale=-2:1920:flags=lanczos,crop=1080:1920,fps=60,"
            "subtitles='/o/card.shift5000ms.ass':fontsdir='C\\:/fonts' "
            "-map 0:v -map 0:a -af loudnorm=I=-14:TP=-1.5:LRA=11 "
            "-c:v libx264 -preset medium -crf 23 -pix_fmt yuv420p "
            "-c:a aac -b:a 192k -ar 48000 -movflags +faststart -avoid_negative_ts make_zero "
            "-loglevel error /o/card.mp4");
  // Deep in a VOD: the coarse seek lands 8 s early; a labelled layout graph is passed whole.
  r.clip_start = 3600;
  r.clip_end = 3610;
  r.codec = Codec::kH265;
  r.apply_loudnorm = false;
  r.fonts_dir.reset();
  r.video_filter = "[0:v]split[a][b];[a]crop=1080:768[top];[b]crop=1080:1152[bot];[top][bot]vstack";
  // With a coarse seek to 3592 the filters count from there, so the cue is expected at 8.0 + 0.5 =
  // 8.500 and not at 3600.5.
  r.visual_fx_cues = Json::parse(R"([{"kind":"flash","t_offset_sec":0.5}])");
  // Ready-made fragments give way while cues are set. The last check clears the cues, and then
  // this text has to appear in the command.
  r.visual_fx_fragments = {"ignored=1"};
  Strings hw = build_clip_command("ffmpeg", r, Encoder::kHardware);
  EXPECT_EQ(join(hw),
            "ffmpeg -y -hwaccel cuda -ss 3592.000 -i /v/src clip.mp4 -ss 8.000 -t 10.000 "
            "-vf [0:v]split[a][b];[a]crop=1080:768[top];[b]crop=1080:1152[bot];[top][bot]vstack,"
            "fps=60,eq=brightness=0.275:enable='between(t,8.500,8.590)',"
            "subtitles='/o/card.shift8000ms.ass' -map 0:v -map 0:a "
            "-c:v hevc_nvenc -preset p5 -rc cbr -b:v 8M -maxrate 8M -bufsize 16M -pix_fmt yuv420p "
            "-tag:v hvc1 -profile:v main "
            "-c:a aac -b:a 192k -ar 48000 -movflags +faststart -avoid_negative_ts make_zero "
            "-loglevel error /o/card.mp4");
  // The software retry drops the hardware decoder and swaps the codec arguments only.
  EXPECT_EQ(join(software_fallback(hw, Codec::kH265)),
            "ffmpeg -y -ss 3592.000 -i /v/src clip.mp4 -ss 8.000 -t 10.000 "
            "-vf [0:v]split[a][b];[a]crop=1080:768[top];[b]crop=1080:1152[bot];[top][bot]vstack,"
            "fps=60,eq=brightness=0.275:enable='between(t,8.500,8.590)',"
            "subtitles='/o/card.shift8000ms.ass' -map 0:v -map 0:a "
            "-c:v libx265 -preset medium -crf 23 -pix_fmt yuv420p -tag:v hvc1 "
            "-c:a aac -b:a 192k -ar 48000 -movflags +faststart -avoid_negative_ts make_zero "
            "-loglevel error /o/card.mp4");
  // The H.264 arguments differ from the H.265 ones in bit rate, profile and level, and they carry
  // no hvc1 tag.
  EXPECT_EQ(video_codec_args(Codec::kH264, Encoder::kHardware),
            (Strings{"-c:v", "h264_nvenc", "-preset", "p5", "-rc", "cbr", "-b:v", "16M", "-maxrate",
                     "16M", "-bufsize", "32M", "-pix_fmt", "yuv420p", "-profile:v", "high",
                     "-level", "4.2"}));
  // No fine part: the script is used as it is.
  r.clip_start = 0;
  // A start of 0 makes both seek parts 0, so no caption time has to move and the original script
  // is named.
  r.clip_end = 1;
  r.visual_fx_cues.reset();
  r.video_filter.reset();
  EXPECT_NE(join(build_clip_command("ffmpeg", r, Encoder::kSoftware))
                .find("ignored=1,subtitles='/o/card.ass' "),
            std::string::npos);
}

// A further input does not fit into -vf and -af, so both graphs move into one -filter_complex and
// the outputs are mapped by label.
TEST(ClipEncoder, CommandWithSoundsAndOverlays) {
  ClipRequest r = base_request();
  r.sfx_inputs = {{"/s/hit.wav", 5300, -6.0, 2.0}};
  r.watermark_fragment = "drawbox=x=0:y=0:w=10:h=10:color=white";
  Strings cmd = build_clip_command("ffmpeg", r, Encoder::kSoftware);
  // Thirteen arguments come before the graph, the source path with its space counting as one, so
  // the graph itself is at index 13.
  EXPECT_EQ(join(Strings(cmd.begin(), cmd.begin() + 13)),
            "ffmpeg -y -ss 0.000 -i /v/src clip.mp4 -i /s/hit.wav -ss 5.000 -t 3.250 "
            "-filter_complex");
  // The stamp is drawn before the subtitles, so captions lie on top of it. A semicolon joins the
  // video graph and the audio graph.
  EXPECT_EQ(cmd[13],
            "[0:v]scale=-2:1920:flags=lanczos,crop=1080:1920,fps=60,"
            "drawbox=x=0:y=0:w=10:h=10:color=white,"
            "subtitles='/o/card.shift5000ms.ass':fontsdir='C\\:/fonts'[v];" +
                build_audio_filter(r.sfx_inputs, true));
  EXPECT_EQ(join(Strings(cmd.begin() + 14, cmd.begin() + 19)), "-map [v] -map [a] -c:v");

  // Overlays: the chain splits around the overlay component's part; the second copy of the
  // source comes after the sound inputs.
  r.hud_injections = Json::array({Json{{"kind", "minimap"}}});
  r.hud_map = Json{{"minimap", {0, 0, 100, 100}}};
  r.hud_layout_style = "center_crop";
  // A value no real offset has, so the check further down also fails if the assembler was never
  // called.
  double offset_seen = -1;
  r.hud_assembler = [&](const Json& inj, const Json&, const std::string& pre,
                        const std::string& src, const std::string& out, double offset,
                        const std::string& style) {
    offset_seen = offset;
    EXPECT_EQ(inj.size(), 1u);
    EXPECT_EQ(style, "center_crop");
    return "[" + src + "]crop=100:100:0:0[m];[" + pre + "][m]overlay=10:10[" + out + "]";
  };
  cmd = build_clip_command("ffmpeg", r, Encoder::kSoftware);
  // The second copy of the source adds four arguments, its own coarse seek included, which moves
  // the graph from index 13 to 17.
  EXPECT_EQ(join(Strings(cmd.begin(), cmd.begin() + 17)),
            "ffmpeg -y -ss 0.000 -i /v/src clip.mp4 -i /s/hit.wav -ss 0.000 -i /v/src clip.mp4 "
            "-ss 5.000 -t 3.250 -filter_complex");
  // The sound is input 1, so the copy is read as [2:v]. Both video streams have their timestamps
  // reset the same way, which keeps the overlay in step with the picture beneath it. Stamp and
  // captions follow the overlay and so lie above it.
  EXPECT_EQ(cmd[17],
            "[0:v]setpts=PTS-STARTPTS,scale=-2:1920:flags=lanczos,crop=1080:1920,fps=60[v_pre_hud];"
            "[2:v]setpts=PTS-STARTPTS[hud_src_pts];"
            "[hud_src_pts]crop=100:100:0:0[m];[v_pre_hud][m]overlay=10:10[v_after_hud];"
            "[v_after_hud]drawbox=x=0:y=0:w=10:h=10:color=white,"
            "subtitles='/o/card.shift5000ms.ass':fontsdir='C\\:/fonts'[v];" +
                build_audio_filter(r.sfx_inputs, true));
  // The assembler gets the fine part of the seek, the same amount by which the captions move.
  EXPECT_DOUBLE_EQ(offset_seen, 5.0);

  // No stamp and no captions after the overlays: the overlay part ends the video graph; a
  // labelled layout graph is fed the re-timed source.
  r.watermark_fragment.reset();
  r.subtitle_ass.reset();
  // Without the sound the copy of the source becomes input 1, hence [1:v] below, and the graph
  // moves two places forward to index 15.
  r.sfx_inputs.clear();
  // The graph names [0:v] itself. Since the source is re-timed first, that label has to be
  // replaced by [v0].
  r.video_filter = "[0:v]crop=1080:1920";
  cmd = build_clip_command("ffmpeg", r, Encoder::kSoftware);
  EXPECT_EQ(cmd[15],
            "[0:v]setpts=PTS-STARTPTS[v0];[v0]crop=1080:1920,fps=60[v_pre_hud];"
            "[1:v]setpts=PTS-STARTPTS[hud_src_pts];"
            "[hud_src_pts]crop=100:100:0:0[m];[v_pre_hud][m]overlay=10:10[v];"
            "[0:a]asetpts=PTS-STARTPTS,loudnorm=I=-14:TP=-1.5:LRA=11[a]");

  // The injections are still set, so a missing map is an error; the command is not built with the
  // overlays silently left out.
  r.hud_map = Json();
  EXPECT_THROW(build_clip_command("ffmpeg", r, Encoder::kSoftware), Error);
}

TEST(ClipEncoder, SoundEffectChoiceIsStableAndSkipsWhatDoesNotResolve) {
  testkit::TempDir dir;
  fs::create_directories(dir / "sfx");
  // Resolving looks for the files on disk, so they must exist, though their content does not
  // matter here. gone.wav is listed in the index but not written.
  for (const char* f : {"sfx/a.wav", "sfx/b.wav", "sfx/c.wav"}) testkit::write_text(dir / f, "x");
  testkit::write_text(dir / "index.json", R"([
    {"path": "sfx/a.wav", "tags": ["hit", "punch"]},
    {"path": "sfx/b.wav", "tags": ["hit"]},
    {"path": "sfx/c.wav", "tags": ["hit"]},
    {"path": "sfx/gone.wav", "tags": ["whoosh"]}
  ])");
  Json index = load_index(dir / "index.json");
  // Loading keeps the entry whose file is missing; it is dropped later, when a cue asks for it.
  ASSERT_EQ(index.size(), 4u);
  Json cues = Json::parse(R"([
    {"sfx_tag": "hit", "t_offset_sec": 1.2345},
    {"sfx_tag": "punch", "t_offset_sec": -2, "gain_db": -3, "duration_cap_sec": 0.4},
    {"sfx_tag": "whoosh"},
    {"sfx_tag": "nothing"},
    {"sfx_tag": ""}
  ])");
  std::vector<SfxInput> got = resolve_cues(cues, index, dir.path(), 3);
  // Three cues drop out without an error: "whoosh" has just the missing file, "nothing" matches no
  // entry and the last tag is empty. The others keep their order.
  ASSERT_EQ(got.size(), 2u);
  // 1.2345 s is 1234.5 ms, and the fraction is cut off. This cue sets neither gain nor cap, so the
  // next two checks show the defaults.
  EXPECT_EQ(got[0].delay_ms, 1234);
  EXPECT_DOUBLE_EQ(got[0].gain_db, -6.0);
  EXPECT_DOUBLE_EQ(got[0].cap_sec, 2.0);
  // A single entry carries the tag "punch", so this path does not depend on the rank.
  EXPECT_EQ(got[1].path, dir / "sfx/a.wav");
  // A negative offset becomes 0, as a sound cannot start before the clip.
  EXPECT_EQ(got[1].delay_ms, 0);
  EXPECT_DOUBLE_EQ(got[1].gain_db, -3.0);
  EXPECT_DOUBLE_EQ(got[1].cap_sec, 0.4);
  // The same clip picks the same sound every time; across clips the choice varies.
  std::set<fs::path> picks;
  // Three files carry the tag "hit". The test demands the same pick when a rank is repeated and
  // more than one pick over twelve ranks, without fixing which rank gets which file.
  for (int rank = 0; rank < 12; ++rank) {
    fs::path first = resolve_cues(cues, index, dir.path(), rank)[0].path;
    EXPECT_EQ(resolve_cues(cues, index, dir.path(), rank)[0].path, first);
    picks.insert(first);
  }
  EXPECT_GT(picks.size(), 1u);
  EXPECT_TRUE(load_index(dir / "missing.json").empty());
  testkit::write_text(dir / "broken.json", "{not json");
  // An index that cannot be parsed counts as empty, like a missing one, so a bad file costs the
  // sound effects and not the render.
  EXPECT_TRUE(load_index(dir / "broken.json").empty());
}

// The answer depends on the machine, so it is not checked itself, just that it stays the same. The
// counter is compared with its value after the first call, because another test in this process
// may already have caused a probe.
TEST(ClipEncoder, HardwareProbeRunsOncePerProcess) {
  bool first = hardware_encoder_available(Codec::kH264);
  int runs = hardware_probe_runs();
  EXPECT_GE(runs, 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(hardware_encoder_available(Codec::kH264), first);
  // Three more questions must not start another probe; the stored answer serves them.
  EXPECT_EQ(hardware_probe_runs(), runs);
}

}  // namespace
}  // namespace rvn::shorts
