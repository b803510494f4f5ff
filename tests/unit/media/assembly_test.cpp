// Montage assembly: the exact mix graph and command lines, then real assemblies of generated
// segments, song and samples, measured from the output itself.
#include "media/assembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/error.h"
#include "core/process.h"
#include "media/probe.h"
#include "media/runner.h"
#include "media_testing.h"
#include "testkit/testkit.h"

namespace rvn::media {
namespace {

using testing::decode_stereo_48k;
using testing::fixture;
using testing::run_ffmpeg;
using testing::truth;

// Joins the arguments with single spaces so a whole command can be compared as one string. The
// default start of 1 leaves out the program, whose path FF() decides; the builders that are handed
// a literal "ff" pass 0 to include it.
std::string joined(const std::vector<std::string>& args, size_t from = 1) {
  std::string out;
  for (size_t i = from; i < args.size(); ++i) out += (i > from ? " " : "") + args[i];
  return out;
}

// The shared starting point of the plan_mix tests. Its numbers reappear in the expected graphs:
// the song is trimmed at 5.75, a cut at 2.0 puts its whoosh at 2.0 - 0.5 = 1.5 s, and a first kill
// at 1.0 leaves no room for the riser's 1.6 s lead, so its delay is held at 0. Changing a value
// here means changing those strings too.
MixInputs base_inputs() {
  MixInputs in;
  in.concat = "/w/_r_concat.mp4";
  in.music = "/m/song.wav";
  in.sfx = {"/s/impact.wav", "/s/whoosh.wav", "/s/riser.wav"};
  in.rule = sfx_rule("RAZAVA");
  in.total = 4.0;
  in.music_offset = 5.75;
  in.first_kill = 1.0;
  in.whoosh_lead = 0.5;
  in.montage = "/w/out.mp4";
  return in;
}

// The trailing comma is needed: the per-window gains and the bed's own volume are appended to this
// same filter chain.
constexpr const char* GAME =
    "[0:a]dynaudnorm=p=0.9:m=8:f=250:g=5,bass=g=4:f=110,acompressor=threshold=-16dB:ratio=3:"
    "attack=4:release=160,";
// In each sidechaincompress the first input is turned down and the second is the key. Music and
// game sound are each keyed by their own copy of the impact bus, because a filter graph label can
// be consumed only once.
constexpr const char* DUCK =
    "[mraw][impkm]sidechaincompress=threshold=0.08:ratio=4:attack=8:release=180[mb];"
    "[ga][impkg]sidechaincompress=threshold=0.10:ratio=3.2:attack=8:release=160[gad];";

// Pins the complete graph with every optional part switched on (game gain, whoosh, riser and outro
// accent), so a change in filter order, label or number format shows up here first.
TEST(AssemblyBuilders, FullMixGraphAndCommand) {
  AssembleOptions o;
  o.outro_at = 3.5;
  o.game_gains = {{1.0, 2.0, 0.5}};
  o.audio_bitrate = "384k";
  // Kills 0.05 s apart merge under RAZAVA's 0.1 s impact cooldown; the earlier wins the tie.
  MixPlan plan = plan_mix(base_inputs(), {1.0, 1.05, 3.0}, {2.0}, o);
  // Inputs are numbered in command order: 0 segments, 1 song, 2 impact, 3 whoosh, 4 riser; the
  // outro accent reads the impact sample again. Samples are made stereo because adelay takes one
  // delay in milliseconds per channel, so 3.0 s becomes 3000|3000. The impact bus is split three
  // ways: one copy is heard and two are ducking keys. In the last amix, duration=first lets the
  // game bed, padded to 4.000 s, set the length although the song loops endlessly, and normalize=0
  // keeps the levels as given.
  const std::string expected =
      std::string(GAME) +
      "volume=0.500:enable='between(t,1.000,2.000)',volume=0.78,apad=whole_dur=4.000[ga];"
      "[1:a]atrim=start=5.75,asetpts=PTS-STARTPTS,volume=0.68[mraw];"
      "[2:a]aformat=channel_layouts=stereo,volume=1.55,asplit=2[i0][i1];"
      "[i0]volume=1.000,adelay=1000|1000[im0];"
      "[i1]volume=1.000,adelay=3000|3000[im1];"
      "[im0][im1]amix=inputs=2:normalize=0,apad=whole_dur=4.000,asplit=3[impout][impkm][impkg];" +
      DUCK +
      "[2:a]aformat=channel_layouts=stereo,volume=0.697,adelay=3500|3500[outrohit];"
      "[3:a]aformat=channel_layouts=stereo,volume=1.05,asplit=1[w0];"
      "[w0]volume=1.000,adelay=1500|1500[wh0];"
      "[wh0]amix=inputs=1:normalize=0[whout];"
      "[4:a]aformat=channel_layouts=stereo,volume=0.88,adelay=0|0[ris];"
      "[gad][mb][impout][outrohit][whout][ris]amix=inputs=6:duration=first:normalize=0,"
      "apad=whole_dur=4.000,alimiter=limit=0.900:level=false:latency=true,volume=-3.00dB[a]";
  EXPECT_EQ(plan.graph, expected);
  EXPECT_EQ(plan.command.front(), FF());
  // The picture is copied, as the mix touches only the sound. -stream_loop -1 has to stand before
  // the song's -i, since it applies to the input that follows it.
  EXPECT_EQ(joined(plan.command),
            "-y -hide_banner -loglevel error -i /w/_r_concat.mp4 -stream_loop -1 -i "
            "/m/song.wav -i /s/impact.wav -i /s/whoosh.wav -i /s/riser.wav -filter_complex " +
                expected +
                " -map 0:v -map [a] -c:v copy -c:a aac -ar 48000 -b:a 384k -t 4.000 /w/out.mp4");
  EXPECT_FALSE(plan.fade_pass);
  EXPECT_FALSE(plan.folded);
  // Three kills went in. The one at 1.05 fell within the cooldown of the one at 1.0, so the plan
  // reports the two impacts that the graph really plays.
  ASSERT_EQ(plan.impacts.size(), 2u);
  EXPECT_DOUBLE_EQ(plan.impacts[0].at("t").get<double>(), 1.0);
}

// Pieces of the graph and command that the options decide.
TEST(AssemblyBuilders, OptionEdges) {
  // Each case changes the defaults through set, then looks for pieces of text that must or must
  // not occur in the joined command, which contains the graph as well.
  static const struct {
    const char* name;
    // A plain function pointer is enough because none of the lambdas captures anything. They get
    // references, so whatever they change is what plan_mix receives.
    void (*set)(AssembleOptions&, MixInputs&, std::vector<double>& kills,
                std::vector<double>& cuts);
    std::vector<const char*> present;
    std::vector<const char*> absent;
  } cases[] = {
      {"no cut events: no whoosh input, the riser is input 3",
       [](AssembleOptions&, MixInputs&, std::vector<double>&, std::vector<double>& cuts) {
         // Leaving out the whoosh file moves the riser from input 4 to input 3, so its graph label
         // has to move with it. The final mix then has four inputs: game, music, impacts and
         // riser.
         cuts.clear();
       },
       {"-i /s/impact.wav -i /s/riser.wav -filter_complex",
        "[3:a]aformat=channel_layouts=stereo,volume=0.88,adelay=0|0[ris]",
        "[gad][mb][impout][ris]amix=inputs=4:"},
       {"whoosh.wav", "[whout]", "[w0]"}},
      {"cut events given as an empty list count as none",
       [](AssembleOptions& o, MixInputs&, std::vector<double>&, std::vector<double>&) {
         // The cut at 2.0 is still passed in. An event list that is given replaces the plain cut
         // times even when it is empty.
         o.cut_events = Json::array();
       },
       {"[3:a]aformat=channel_layouts=stereo,volume=0.88"},
       {"whoosh.wav"}},
      {"no impact at all: a silent placeholder keeps the graph valid",
       [](AssembleOptions& o, MixInputs&, std::vector<double>&, std::vector<double>&) {
         // The kills at 1.0 and 3.0 are ignored in favour of the empty list. Ducking still needs
         // its key inputs, so one impact at volume 0 feeds the bus.
         o.impact_events = Json::array();
       },
       {"asplit=1[i0];[i0]volume=0.000,adelay=0|0[im0];[im0]amix=inputs=1:"},
       {"[i1]"}},
      // (2.5 - 1.6) x 1000 is 899.999...: placement truncates, it never rounds up.
      {"riser 1.6 s before a later first kill",
       [](AssembleOptions&, MixInputs& in, std::vector<double>&, std::vector<double>&) {
         // The riser follows first_kill, not the kills vector, which still begins at 1.0.
         in.first_kill = 2.5;
       },
       {"volume=0.88,adelay=899|899[ris]"},
       {}},
      {"master gain 0 dB: no master volume",
       [](AssembleOptions& o, MixInputs&, std::vector<double>&, std::vector<double>&) {
         // With no volume filter after it, the limiter's output carries the [a] label itself.
         o.audio_master_gain_db = 0;
       },
       {"latency=true[a]"},
       {"dB[a]"}},
      {"master gain -20 dB is clamped to -12",
       [](AssembleOptions& o, MixInputs&, std::vector<double>&, std::vector<double>&) {
         o.audio_master_gain_db = -20;
       },
       {"latency=true,volume=-12.00dB[a]"},
       {}},
      {"ceiling 1.0 is clamped to 0.95",
       [](AssembleOptions& o, MixInputs&, std::vector<double>&, std::vector<double>&) {
         o.audio_ceiling = 1.0;
       },
       {"alimiter=limit=0.950:"},
       {}},
      {"ceiling 0.2 is clamped to 0.5",
       [](AssembleOptions& o, MixInputs&, std::vector<double>&, std::vector<double>&) {
         o.audio_ceiling = 0.2;
       },
       {"alimiter=limit=0.500:"},
       {}},
      {"per-event volume: strength x own weight, three decimals; whoosh early by its lead",
       [](AssembleOptions& o, MixInputs& in, std::vector<double>&, std::vector<double>&) {
         in.rule = sfx_rule("CLEAN");
         // An event's own weight replaces the style's instead of multiplying it: 0.55 x 0.3333
         // gives 0.183. The second event has none and gets the style's 0.720 at full strength. The
         // time 1.2345 s is cut to 1234 ms.
         o.impact_events = Json::parse(R"([{"t": 1.2345, "strength": 0.55, "sfx_weight": 0.3333},
                                           {"t": 2.5, "strength": 1.0}])");
         // The whoosh would start at 0.2 - 0.5 = -0.3 s, so its delay is held at 0.
         o.cut_events = Json::parse(R"([{"t": 0.2, "strength": 0.65, "kind": "section"}])");
       },
       {"[i0]volume=0.183,adelay=1234|1234[im0]", "[i1]volume=0.720,adelay=2500|2500[im1]",
        "[w0]volume=0.403,adelay=0|0[wh0]", "volume=0.0,adelay=0|0[ris]"},
       {}},
      {"the outro accent needs a positive level",
       [](AssembleOptions& o, MixInputs& in, std::vector<double>&, std::vector<double>&) {
         in.rule = sfx_rule("HYPE");
         // A negative outro time does not drop the accent; it is placed at the very start with a
         // delay of 0.
         o.outro_at = -2.0;
       },
       {"[2:a]aformat=channel_layouts=stereo,volume=0.646,adelay=0|0[outrohit]"},
       {}},
      {"style missing from the table mixes with RAZAVA's rule",
       [](AssembleOptions&, MixInputs& in, std::vector<double>&, std::vector<double>&) {
         // The riser level of 0.88 is the one the full RAZAVA graph has, which shows that the
         // fallback was taken.
         in.rule = sfx_rule("no-such-style");
       },
       {"[4:a]aformat=channel_layouts=stereo,volume=0.88,"},
       {}},
  };
  for (const auto& c : cases) {
    // Options, inputs, kills and cuts are rebuilt for every case, so no change leaks into the next
    // one.
    AssembleOptions o;
    MixInputs in = base_inputs();
    std::vector<double> kills = {1.0, 3.0};
    std::vector<double> cuts = {2.0};
    c.set(o, in, kills, cuts);
    MixPlan plan = plan_mix(in, kills, cuts, o);
    std::string cmd = joined(plan.command);
    for (const char* text : c.present)
      EXPECT_NE(cmd.find(text), std::string::npos) << c.name << "\nmissing: " << text << "\n"
                                                   << cmd;
    for (const char* text : c.absent)
      EXPECT_EQ(cmd.find(text), std::string::npos) << c.name << "\nunexpected: " << text;
  }
}

// Silence is reached by setting the sample buses to zero, not by removing them, so inputs, labels
// and delays stay the same. The ducking keys come after the impact bus volume, so they fall silent
// too and nothing is ducked.
TEST(AssemblyBuilders, ZeroSfxGainKeepsTheGraphShape) {
  AssembleOptions loud;
  AssembleOptions silent;
  silent.sfx_gain = 0;
  MixPlan a = plan_mix(base_inputs(), {1.0, 3.0}, {2.0}, loud);
  MixPlan b = plan_mix(base_inputs(), {1.0, 3.0}, {2.0}, silent);
  std::string shaped = a.graph;
  // These are the impact, whoosh and riser bus levels. The comma ends the match at the whole
  // number, and the assertion stops the test before replace could be called with npos.
  for (const char* bus : {"volume=1.55,", "volume=1.05,", "volume=0.88,"}) {
    size_t at = shaped.find(bus);
    ASSERT_NE(at, std::string::npos) << bus;
    shaped.replace(at, std::string(bus).size(), "volume=0.0,");
  }
  EXPECT_EQ(b.graph, shaped);
  // A negative gain counts as silence too.
  silent.sfx_gain = -4;
  EXPECT_EQ(plan_mix(base_inputs(), {1.0, 3.0}, {2.0}, silent).graph, shaped);
}

// A fade-out starts at the montage's length minus its own, never before 0: 4.0 - 1.0 gives 3.000,
// while 1.5 - 2 gives 0.000. The sound follows the picture's fades unless audio_fade_out sets its
// own end.
TEST(AssemblyBuilders, Fades) {
  static const struct {
    const char* name;
    double total, fade_in, fade_out, audio_fade_out;
    // This is only the request. The plan's folded flag becomes true only when there is a sound
    // fade to put into the mix graph.
    bool fold;
    std::vector<std::string> video, audio;
    // A second pass is needed for picture fades, or for sound fades that were not folded into the
    // mix.
    bool folded, fade_pass;
  } cases[] = {
      {"none", 4.0, 0, 0, 0, false, {}, {}, false, false},
      {"linked in and out",
       4.0,
       0.5,
       1.0,
       0,
       false,
       {"fade=in:st=0:d=0.500", "fade=out:st=3.000:d=1.000"},
       {"afade=in:st=0:d=0.500", "afade=out:st=3.000:d=1.000"},
       false,
       true},
      {"fade-out longer than the montage starts at 0",
       1.5,
       0,
       2,
       0,
       false,
       {"fade=out:st=0.000:d=2.000"},
       {"afade=out:st=0.000:d=2.000"},
       false,
       true},
      {"a sound-only fade-out replaces the sound part of fade_out",
       4.0,
       0,
       1.0,
       2.5,
       false,
       {"fade=out:st=3.000:d=1.000"},
       {"afade=out:st=1.500:d=2.500"},
       false,
       true},
      {"folded sound fade-out alone needs no second pass",
       4.0,
       0,
       0,
       1.25,
       true,
       {},
       {"afade=out:st=2.750:d=1.250"},
       true,
       false},
      {"folded sound with picture fades still runs the picture pass",
       4.0,
       0.25,
       0,
       0,
       true,
       {"fade=in:st=0:d=0.250"},
       {"afade=in:st=0:d=0.250"},
       true,
       true},
      {"fold without any sound fade changes nothing", 4.0, 0, 0, 0, true, {}, {}, false, false},
      {"a montage of no length takes no fade-out", 0.0, 0, 1, 0, false, {}, {}, false, false},
  };
  for (const auto& c : cases) {
    AssembleOptions o;
    o.fade_in = c.fade_in;
    o.fade_out = c.fade_out;
    o.audio_fade_out = c.audio_fade_out;
    o.fold_audio_fade = c.fold;
    MixInputs in = base_inputs();
    in.total = c.total;
    MixPlan plan = plan_mix(in, {1.0}, {}, o);
    EXPECT_EQ(plan.video_fades, c.video) << c.name;
    EXPECT_EQ(plan.audio_fades, c.audio) << c.name;
    EXPECT_EQ(plan.folded, c.folded) << c.name;
    EXPECT_EQ(plan.fade_pass, c.fade_pass) << c.name;
    std::string cmd = joined(plan.command);
    // A folded fade takes the finished mix from [a] and gives it out as [afinal], so the command
    // must map the new label. Mapping [a] would ask for an output that the fade has already
    // consumed.
    if (c.folded) {
      std::string tail;
      for (size_t i = 0; i < c.audio.size(); ++i) tail += (i ? "," : "") + c.audio[i];
      EXPECT_NE(plan.graph.find("[a];[a]" + tail + "[afinal]"), std::string::npos) << c.name;
      EXPECT_NE(cmd.find("-map 0:v -map [afinal] -c:v copy"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(plan.graph.find("[afinal]"), std::string::npos) << c.name;
      EXPECT_NE(cmd.find("-map 0:v -map [a] -c:v copy"), std::string::npos) << c.name;
    }
  }
}

TEST(AssemblyBuilders, CommandLines) {
  // A quote inside a quoted name has to be closed, escaped and reopened, which turns two's into
  // two'\''s. Dot segments in the path are resolved before it is written.
  EXPECT_EQ(concat_list_text({"/a/b/one.mp4", "/a/c d/two's.mp4", "/x/./y/../three.mp4"}),
            "file '/a/b/one.mp4'\nfile '/a/c d/two'\\''s.mp4'\nfile '/x/three.mp4'\n");
  // setpts stamps frame N at N/60 s, whatever the containers say, so a part whose sound outlasts
  // its picture leaves no gap that -r 60 would fill with a repeated frame. -safe 0 lets the list
  // hold absolute paths, and -an leaves the sound to the later mux.
  EXPECT_EQ(joined(concat_video_command("ff", "/w/_r_list.txt", "/w/_r_concat_video.mp4"), 0),
            "ff -y -hide_banner -loglevel error -f concat -safe 0 -i /w/_r_list.txt "
            "-vf setpts=N/(60*TB) -c:v libx264 "
            "-preset veryfast -crf 18 -pix_fmt yuv420p -r 60 -an /w/_r_concat_video.mp4");
  EXPECT_EQ(joined(mux_command("ff", "/w/v.mp4", "/w/a.m4a", 7.25, "/w/_r_concat.mp4"), 0),
            "ff -y -hide_banner -loglevel error -i /w/v.mp4 -i /w/a.m4a -map 0:v:0 -map 1:a:0 "
            "-c:v copy -c:a copy -t 7.250 /w/_r_concat.mp4");

  // Only a stream that has fades is encoded again; the other is copied. The bitrate therefore
  // matters only with sound fades: the second case passes 320k, yet its command has no -b:a.
  static const struct {
    std::vector<std::string> video, audio;
    std::optional<std::string> bitrate;
    const char* expected;
  } fades[] = {
      {{"fade=in:st=0:d=0.500", "fade=out:st=3.000:d=1.000"},
       {"afade=out:st=3.000:d=1.000"},
       std::nullopt,
       "ff -y -hide_banner -loglevel error -i /w/m.mp4 -vf fade=in:st=0:d=0.500,"
       "fade=out:st=3.000:d=1.000 -af afade=out:st=3.000:d=1.000 -c:v libx264 -preset veryfast "
       "-crf 18 -c:a aac -ar 48000 /w/m_faded.mp4"},
      {{"fade=in:st=0:d=0.500"},
       {},
       "320k",
       "ff -y -hide_banner -loglevel error -i /w/m.mp4 -vf fade=in:st=0:d=0.500 -c:v libx264 "
       "-preset veryfast -crf 18 -c:a copy /w/m_faded.mp4"},
      {{},
       {"afade=out:st=1.000:d=2.000"},
       "320k",
       "ff -y -hide_banner -loglevel error -i /w/m.mp4 -af afade=out:st=1.000:d=2.000 -c:v copy "
       "-c:a aac -ar 48000 -b:a 320k /w/m_faded.mp4"},
  };
  for (const auto& f : fades)
    EXPECT_EQ(
        joined(fade_command("ff", "/w/m.mp4", "/w/m_faded.mp4", f.video, f.audio, f.bitrate), 0),
        f.expected);
  // One decimal is printed, and 0.25, an exact tie in binary, comes out as 0.2 and not 0.3.
  EXPECT_EQ(fade_pass_label(0.25, 2), "apply fades (in=0.2s, out=2.0s)");

  // In the aligned modes the offset plus the anchor is the song time heard at the anchor: 18.5 +
  // 12 = 30.5, the section rise named in the line. The primary mode is the normal outcome, so it
  // logs nothing.
  static const struct {
    AnchorStart start;
    double drop, anchor;
    std::optional<std::string> line;
  } modes[] = {
      {{2.0, 7.75, "primary"}, 7.75, 5.75, std::nullopt},
      {{18.5, 30.5, "next_section"},
       10.0,
       12.0,
       "  primary drop 10.00s precedes anchor 12.00s; aligned next section rise 30.50s"},
      {{150.0, 10.0, "next_loop"},
       10.0,
       40.0,
       "  primary drop precedes anchor; using its next loop for alignment (song offset 150.00s)"},
      {{0.0, 10.0, "unavailable"},
       10.0,
       200.0,
       "  no future section rise can be aligned to anchor 200.00s; using the song from its "
       "beginning"},
  };
  for (const auto& m : modes)
    EXPECT_EQ(alignment_log_line(m.start, m.drop, m.anchor), m.line) << m.start.mode;
}

TEST(AssemblyBuilders, RefusesWhatCannotBeAssembled) {
  testkit::TempDir dir;
  BeatMap bm;
  // A usable drop and length make sure that the last case fails for its missing kill and drop
  // moment, not for the song.
  bm.drop = 2.0;
  bm.duration = 10;
  static const struct {
    std::vector<fs::path> parts;
    std::vector<double> kills;
    std::optional<std::vector<double>> durs;
    const char* message;
  } cases[] = {
      {{}, {1.0}, std::nullopt, "cannot assemble a montage without segments"},
      {{"a.mp4", "b.mp4"},
       {1.0},
       std::vector<double>{1.0},
       "cannot assemble: 2 segments but 1 durations"},
      {{"a.mp4"},
       {},
       std::nullopt,
       "cannot align the song: the montage has no kill time and no drop moment"},
  };
  for (const auto& c : cases) {
    AssembleOptions o;
    o.durs = c.durs;
    try {
      // Returning normally is a failure as well. Only Error is caught, so an exception of an
      // unrelated type also fails the test.
      assemble(c.parts, c.kills, {}, "song.wav", bm, dir / "out.mp4", o);
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_TRUE(fs::is_empty(dir.path())) << "a refused assembly leaves no working file";
}

// The tolerance widens with the shape of the sound: 1 ms for the sharp impact, 30 ms for the riser
// and 60 ms for the whoosh.
TEST(AssemblyBuilders, LoudestSampleTime) {
  // A sharp impact peak is found to the sample; the loudest sample of a noise swell wanders a
  // little around the top of its envelope in the mono downmix.
  EXPECT_NEAR(loudest_sample_time(fixture("sfx_impact_peak40ms")), 0.04, 0.001);
  EXPECT_NEAR(loudest_sample_time(fixture("sfx_riser")),
              truth("sfx_riser").at("loudest_s").get<double>(), 0.03);
  EXPECT_NEAR(loudest_sample_time(fixture("sfx_whoosh")),
              truth("sfx_whoosh").at("loudest_s").get<double>(), 0.06);
  // A file that cannot be read gives 0.0 instead of throwing, the same answer as a sound that is
  // loudest at its first sample.
  EXPECT_EQ(loudest_sample_time("/no/such/file.wav"), 0.0);
}

}  // namespace
}  // namespace rvn::media
