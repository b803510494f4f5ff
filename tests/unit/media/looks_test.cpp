// Looks and the cut-effect graph builders: pure text, checked against whole expected graphs and
// against the impact rules (first segment, accent scaling and clamping, per-look blocks).
#include "media/looks.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/error.h"
#include "media/cut_fx.h"
#include "media/kill_chain.h"
#include "render/cut_constants.h"

namespace rvn::media {
namespace {

using Args = std::vector<std::string>;

// The grades are spelled out here instead of being read from the look, so an edit to the look
// table fails the whole-graph comparisons below.
const std::string RAZAVA_GRADE =
    "eq=contrast=1.20:saturation=1.02:brightness=-0.02,colorbalance=rs=-0.06:gs=0.01:bs=0.08:"
    "rm=-0.03:gm=0.0:bm=0.05:rh=-0.05:gh=0.0:bh=0.04,curves=r='0/0 0.5/0.47 1/0.96':b='0/0.03 "
    "0.5/0.54 1/1'";
const std::string CINEMATIC_GRADE =
    "eq=contrast=1.18:saturation=0.92,colorbalance=rs=0.04:gs=-0.01:bs=-0.05:rm=0.02:gm=0.0:"
    "bm=-0.02:rh=0.06:gh=0.01:bh=-0.06,curves=b='0/0.04 0.5/0.48 1/0.94'";
const std::string HEAD = "[0:v]fps=60,scale=1920:1080,setsar=1,";
// Whip weight: 1 at t=0, falling in a straight line to 0 at 0.16 s. A 90-pixel whip is thus 45
// pixels off at t=0.08. The lt() factor holds it at 0 afterwards; without it the weight would go
// negative and push the picture the other way.
const std::string WHIP = "(lt((t),0.16))*(1-(t)/0.16)";
// The curve sends everything up to 0.7 to black, so only highlights reach the blur, and the screen
// blend can only lighten. The text starts with a comma to follow a grade directly and leaves the
// stream in gbrp, which is why the expected graphs return to yuv420p later.
const std::string STREAK_60 =
    ",format=gbrp,split=2[sb][sh];[sh]curves=all='0/0 0.7/0 1/1',boxblur=60:1:0:0:0:0[stk];"
    "[sb][stk]blend=all_mode=screen";
// The lower bar starts at row 1080-80=1000 and reaches the bottom edge.
const std::string BARS_80 =
    ",drawbox=y=0:w=iw:h=80:color=black:t=fill,drawbox=y=ih-80:w=iw:h=80:color=black:t=fill";

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The look table and the key list are parallel arrays, so a style must have the same index in
// both. Lookup ignores case, and an absent, empty or unknown name gives RAZAVA instead of an
// error.
TEST(Looks, TableFollowsStyleKeysAndLookupFallsBack) {
  for (size_t i = 0; i < STYLE_COUNT; ++i) EXPECT_EQ(STYLE_LOOK[i].key, STYLE_KEYS[i]);
  static const struct {
    std::optional<std::string_view> name;
    std::string_view key;
  } cases[] = {{std::nullopt, "RAZAVA"},           {"", "RAZAVA"},
               {"cinematic", "CINEMATIC"},         {"Talvek", "TALVEK"},
               {"pristine_hype", "PRISTINE_HYPE"}, {"NOPE", "RAZAVA"}};
  for (const auto& c : cases) EXPECT_EQ(get_look(c.name).key, c.key) << c.name.value_or("(none)");
  for (const Look& look : STYLE_LOOK) {
    bool velocity = look.key == "OVEREDIT" || look.key == "VALORANT";
    EXPECT_EQ(look.velocity, velocity) << look.key;
    // A ramp is present exactly when the look has velocity, so code may read the ramp of a
    // velocity look without testing for it, as the check on "valorant" below does.
    EXPECT_EQ(look.ramp.has_value(), velocity) << look.key;
    EXPECT_EQ(look.streak, look.key == "HYPE" || look.key == "CINEMATIC") << look.key;
  }
  EXPECT_EQ(get_look("valorant").ramp->value, 0.6);
  EXPECT_EQ(get_look("hype").streak_r.text, "100");
  EXPECT_EQ(get_look("clean").streak_r.text, "80");  // the default radius
}

// These values are also written into the expected texts of other tests: 0.16 is the whip length in
// WHIP, and a speed of 0.5 appears as setpts=2.000 in the velocity graph. Changing a constant
// means changing those strings too.
TEST(Looks, RenderConstants) {
  EXPECT_EQ(render::WHIP_DUR, 0.16);
  EXPECT_EQ(render::VEL_SLOW_OUT, 0.55);
  EXPECT_EQ(render::VEL_SLOW_S, 0.5);
  EXPECT_EQ(render::VEL_MINT,
            "minterpolate=fps=120:mi_mode=mci:mc_mode=aobmc:me_mode=bidir:vsbmc=1:scd=none");
  // This has to be an ASSERT: with fewer entries the indexing below would read past the end.
  ASSERT_EQ(render::WHIP_DIRS.size(), 4u);
  EXPECT_EQ(render::WHIP_DIRS[2].dx, 0);
  EXPECT_EQ(render::WHIP_DIRS[2].dy, -70);
  EXPECT_EQ(render::WHIP_DIRS[1].dx, -90);
}

TEST(KillFx, WholeGraphAfterACut) {
  // The kill is at 2.0 s in a segment that follows a cut, with a whip of (90, 0). Scaling to
  // 2304x1296 is 1.2 times the frame and leaves margins of 192 and 108 pixels; shake and whip
  // together move the crop by at most 14+90=104 sideways, so it stays inside the picture. The
  // kill's pulses end at different times: shake after 0.18 s, colour shift 0.12, flash 0.09 and
  // sharpening 0.05. Those tied to the cut start at t=0.
  EXPECT_EQ(kill_fx(2.0, false, false, get_look("RAZAVA"), 90, 0),
            HEAD +
                "tmix=frames=2,scale=2304:1296:flags=bicubic,crop=1920:1080:x='192+(between((t),"
                "2.000,2.180))*14.00000*sin((t)*120)+90*(" +
                WHIP + ")':y='108+(between((t),2.000,2.180))*14.00000*cos((t)*140)'," +
                RAZAVA_GRADE +
                ",rgbashift=rh=2:bh=-2,rgbashift=rh=20.00000:bh=-20.00000:enable='lt(t,0.10)',"
                "rgbashift=rh=16.00000:bh=-16.00000:enable='between(t,2.00,2.12)',format=yuv420p,"
                "unsharp=5:5:1.0:5:5:0.0:enable='between(t,2.00,2.05)',vignette=a=PI/4.3,"
                "eq=brightness=0.35:enable='between(t,2.00,2.09)',"
                "eq=brightness=0.40000:enable='lt(t,0.05)'[v]");
}

// Accent scales the kill's own effects directly, within 0 to 1.5. At 0.28 the shake is
// 14x0.28=3.92, the colour shift 16x0.28=4.48 and the flash 0.35x0.28=0.098. At 4.0 the shake
// stops at 14x1.5=21.
TEST(KillFx, ImpactRules) {
  // The effects of the cut follow a gentler scale. The expected values fit 0.25+0.75xaccent,
  // capped at 1: accent 0.28 gives 0.46, so the shift is 20x0.46=9.2 and the flash 0.4x0.46=0.184.
  // A negative accent still leaves 20x0.25=5, while accent 1.5 stays at the full 20 and 0.4.
  static const struct {
    const char* name;
    std::string graph;
    // Fragments are matched as plain text, so number formatting counts: the same graph holds
    // values with five decimals and values in shortest form. A fragment that includes neighbouring
    // filters also fixes their order.
    std::vector<std::string> present;
    // A shift of zero is left out of the graph entirely, whereas a zero flash or shake stays in as
    // a filter that changes nothing. The negative accent row relies on both.
    std::vector<std::string> absent;
  } cases[] = {
      {"first segment: no whip, no cut aberration, no cut flash",
       kill_fx(1.5, true, true, get_look("RAZAVA")),
       {"x='192+(between((t),1.500,1.680))*14.00000*sin((t)*120)':",
        "y='108+(between((t),1.500,1.680))*14.00000*cos((t)*140)',",
        "eq=brightness=1.1:enable='between(t,1.50,1.59)'[v]"},
       {"lt(t,0.10)", "lt(t,0.05)", "lt((t),0.16)"}},
      {"accent 1.5 on a money kill: flash 1.1 x 1.5, cut flash capped at the look's 0.4",
       kill_fx(1.0, false, true, get_look("RAZAVA"), -90, 0, 1.5),
       {"*21.00000*sin((t)*120)+-90*(" + WHIP + ")'",
        // 1.1 x 1.5 in doubles; the shortest text that reads back as that value
        "eq=brightness=1.6500000000000001:enable='between(t,1.00,1.09)'",
        "rgbashift=rh=20.00000:bh=-20.00000:enable='lt(t,0.10)'",
        "rgbashift=rh=24.00000:bh=-24.00000:enable='between(t,1.00,1.12)'",
        "eq=brightness=0.40000:enable='lt(t,0.05)'[v]"},
       {}},
      {"accent above 1.5 is clamped",
       kill_fx(1.0, false, true, get_look("RAZAVA"), 0, 0, 4.0),
       {"eq=brightness=1.6500000000000001:", "*21.00000*sin"},
       {}},
      {"accent 0.28 (a knock): settle 0.46",
       kill_fx(0.5, false, false, get_look("RAZAVA"), 0, 70, 0.28),
       {"rgbashift=rh=9.20000:bh=-9.20000:enable='lt(t,0.10)'",
        "eq=brightness=0.098:enable='between(t,0.50,0.59)'",
        "eq=brightness=0.18400:enable='lt(t,0.05)'", "*3.92000*cos((t)*140)+70*(" + WHIP + ")'",
        "rgbashift=rh=4.48000:bh=-4.48000:enable='between(t,0.50,0.62)'"},
       {}},
      {"negative accent counts as none: no kill shift at all",
       kill_fx(0.5, false, false, get_look("RAZAVA"), 0, 0, -1),
       {"eq=brightness=0.0:enable=", "*0.00000*sin", "rgbashift=rh=5.00000:bh=-5.00000:enable='lt"},
       {"enable='between(t,0.50,0.62)'"}},
      {"TALVEK: no temporal mix beyond one frame; no colour shift, so the graph stays in YUV",
       kill_fx(0.5, false, false, get_look("TALVEK")),
       {"tmix=frames=1,", "unsharp=5:5:0.65:5:5:0.0:enable='between(t,0.50,0.55)',",
        "vignette=a=PI/18,"},
       {"rgbashift", "gbrp"}},
      {"PRISTINE_HYPE: only the non-zero cut and kill shifts, before the return to YUV",
       kill_fx(0.5, false, false, get_look("PRISTINE_HYPE")),
       {"rgbashift=rh=1.00000:bh=-1.00000:enable='lt(t,0.10)',rgbashift=rh=2.00000:bh=-2.00000:"
        "enable='between(t,0.50,0.62)',format=yuv420p,unsharp"},
       {"rgbashift=rh=0:"}},
      {"a look without sharpen has no unsharp pulse",
       kill_fx(0.5, false, false, get_look("CLEAN")),
       {"vignette=a=PI/6.5,"},
       {"unsharp"}},
      {"CINEMATIC: streak radius 60, two 80-pixel bars at the end",
       kill_fx(0.5, false, true, get_look("CINEMATIC")),
       {CINEMATIC_GRADE + STREAK_60 + ",rgbashift=rh=4.00000:bh=-4.00000:enable='lt(t,0.10)',",
        "format=yuv420p,vignette=a=PI/4.0,", "eq=brightness=0.35:enable='between(t,0.50,0.59)'"},
       {}},
      {"HYPE: streak radius 100",
       kill_fx(0.5, false, false, get_look("HYPE")),
       {"boxblur=100:1:0:0:0:0[stk]"},
       {"drawbox"}},
  };
  for (const auto& c : cases) {
    // All rows share the same checks, so the trace is what names the failing row.
    SCOPED_TRACE(c.name);
    for (const auto& p : c.present) EXPECT_TRUE(has(c.graph, p)) << p << "\nin " << c.graph;
    for (const auto& a : c.absent) EXPECT_FALSE(has(c.graph, a)) << a << "\nin " << c.graph;
    // Whatever the look or accent, the graph keeps the same opening filters and has nothing after
    // its [v] label.
    EXPECT_EQ(c.graph.rfind(HEAD, 0), 0u);
    EXPECT_EQ(c.graph.substr(c.graph.size() - 3), "[v]");
  }
  // Filters run in text order. With the bars last, the brightness pulses before them cannot lift
  // the black to grey.
  EXPECT_TRUE(kill_fx(0.5, false, true, get_look("CINEMATIC")).ends_with(BARS_80 + "[v]"));
}

// A body has no kill time, so its only timed effects belong to the cut. Without a transition the
// whip direction is ignored and the frame is scaled to 1920x1080 with no margin. With one, a zero
// component adds no term at all, while a first segment keeps its direction but multiplies it by 0,
// so 192+90*(0) is still a centred crop.
TEST(BodyFx, Graphs) {
  static const struct {
    const char* name;
    std::string graph;
    std::string expected;
  } cases[] = {
      {"no transition: grade and polish only", body_fx(false, get_look("RAZAVA"), 90, 0),
       HEAD + "tmix=frames=2,scale=1920:1080," + RAZAVA_GRADE +
           ",rgbashift=rh=2:bh=-2,format=yuv420p,vignette=a=PI/4.3[v]"},
      {"transition with whip (0, -70)", body_fx(false, get_look("RAZAVA"), 0, -70, true),
       HEAD + "tmix=frames=2,scale=2304:1296:flags=bicubic,crop=1920:1080:x='192':y='108+-70*(" +
           WHIP + ")'," + RAZAVA_GRADE +
           ",rgbashift=rh=2:bh=-2,rgbashift=rh=20:bh=-20:enable='lt(t,0.10)',format=yuv420p,"
           "eq=brightness=0.4:enable='lt(t,0.05)',vignette=a=PI/4.3[v]"},
      {"first segment with transition: still push, no cut accent, no zero shift",
       body_fx(true, get_look("CINEMATIC"), 0, 0, true),
       HEAD + "tmix=frames=2,scale=2304:1296:flags=bicubic,crop=1920:1080:x='192':y='108'," +
           CINEMATIC_GRADE + STREAK_60 + ",format=yuv420p,vignette=a=PI/4.0" + BARS_80 + "[v]"},
      {"first segment keeps no whip even with a direction",
       body_fx(true, get_look("RAZAVA"), 90, 0, true),
       HEAD + "tmix=frames=2,scale=2304:1296:flags=bicubic,crop=1920:1080:x='192+90*(0)':y='108'," +
           RAZAVA_GRADE + ",rgbashift=rh=2:bh=-2,format=yuv420p,vignette=a=PI/4.3[v]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.graph, c.expected) << c.name;
}

TEST(IntroFx, StillPushNoMixNoFlash) {
  // The fixed crop at 192,108 takes the centre of the 2304x1296 picture, a steady 1.2 zoom with
  // nothing that depends on time.
  EXPECT_EQ(intro_fx(3.0, get_look("CINEMATIC")),
            HEAD + "scale=2304:1296:flags=bicubic,crop=1920:1080:x=192:y=108," + CINEMATIC_GRADE +
                STREAK_60 + ",format=yuv420p,vignette=a=PI/4.0" + BARS_80 + "[v]");
  for (const Look& look : STYLE_LOOK) {
    std::string g = intro_fx(2.0, look);
    EXPECT_FALSE(has(g, "tmix")) << look.key;
    // Each timed pulse is switched by an enable option, so the absence of that word shows that no
    // look brings a flash or shift into the intro.
    EXPECT_FALSE(has(g, "enable=")) << look.key;
  }
  EXPECT_EQ(detail::lb(get_look("CINEMATIC")), BARS_80);
  EXPECT_EQ(detail::lb(get_look("RAZAVA")), "");
}

// The start is raised to 0 before the length is worked out, and the length is never below 0.1 s:
// -1.0 to 0.02 becomes 0 to 0.02, then 0.100. Because -ss stands before the input, -t is a length
// and not an end time, here 5.25-2.5=2.75. The .mp4 ending is added only when the output name
// lacks it.
TEST(Cuts, CutWindowCommand) {
  Args tail = {"-c:v", "libx264",  "-preset", "veryfast", "-crf", "16",  "-r",
               "60",   "-pix_fmt", "yuv420p", "-c:a",     "aac",  "-ar", "48000"};
  static const struct {
    double start, end;
    const char* output;
    Args head;
    const char* written;
  } cases[] = {
      {2.5, 5.25, "w/_m_src01", {"-ss", "2.500", "-i", "in.mp4", "-t", "2.750"}, "w/_m_src01.mp4"},
      {-1.0, 0.02, "w/x.mp4", {"-ss", "0.000", "-i", "in.mp4", "-t", "0.100"}, "w/x.mp4"},
  };
  for (const auto& c : cases) {
    Args expected = {"ff", "-y", "-hide_banner", "-loglevel", "error"};
    expected.insert(expected.end(), c.head.begin(), c.head.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    expected.push_back(c.written);
    EXPECT_EQ(cut_window_command("ff", "in.mp4", c.start, c.end, c.output), expected);
  }
}

// The approach starts pre seconds before the kill, or at 0 if the source has less, and lasts its
// source length times the ramp, which is clamped to 0.5 to 1. For kill 5 and pre 2 at ramp 0.6 it
// starts at 3.0 and puts the kill at 2x0.6=1.2.
TEST(Cuts, VelocityPlan) {
  static const struct {
    const char* name;
    double kill, pre, post, ramp;
    // False means a plain cut: the slow part after the kill would be too short, or almost no
    // source lies before the kill.
    bool room;
    // The start is in source seconds; the kill and the total are in seconds of the finished clip.
    double start, kill_at, total;
  } cases[] = {
      {"room: approach at 0.6", 5.0, 2.0, 1.0, 0.6, true, 3.0, 1.2, 2.2},
      {"post 0.2: slow_out 0.14 < 0.15, plain cut", 5.0, 2.0, 0.2, 1.0, false, 3.0, 2.0, 2.2},
      {"kill 1.0 s into the source with pre 2 beats", 1.0, 2.0, 1.0, 1.0, true, 0.0, 1.0, 2.0},
      {"ramp below 0.5 is clamped", 5.0, 2.0, 1.0, 0.2, true, 3.0, 1.0, 2.0},
      {"ramp above 1 is clamped", 5.0, 2.0, 1.0, 3.0, true, 3.0, 2.0, 3.0},
      {"kill at the very start: no room", 0.05, 2.0, 1.0, 1.0, false, 0.0, 0.05, 1.05},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VelocityPlan p = velocity_plan(c.kill, c.pre, c.post, c.ramp);
    EXPECT_EQ(p.room, c.room);
    EXPECT_DOUBLE_EQ(p.start, c.start);
    EXPECT_DOUBLE_EQ(p.kill_at, c.kill_at);
    EXPECT_NEAR(p.total, c.total, 1e-9);  // always kill_at + post
  }
  // With ample room after the kill the slow part reaches its 0.55 s limit. At half speed that uses
  // 0.275 s of source, and 2-0.55=1.45 s are left for normal speed, so the part after the kill
  // still lasts the 2 s asked for.
  VelocityPlan long_post = velocity_plan(5.0, 2.0, 2.0);
  EXPECT_DOUBLE_EQ(long_post.slow_out, 0.55);
  EXPECT_DOUBLE_EQ(long_post.slow_src, 0.275);
  EXPECT_DOUBLE_EQ(long_post.post1, 1.45);
}

// Three source pieces are joined: 3.000-5.000 sped up to 1.2 s, 5.000-5.275 slowed to 0.55 s and
// 5.275-5.725 unchanged at 0.45 s. They add up to 2.2, the value given to -t. Interpolating to 120
// fps before doubling the timestamps leaves 60 real frames per second in the slow piece.
TEST(Cuts, VelocityGraphsAndCommand) {
  VelocityPlan p = velocity_plan(5.0, 2.0, 1.0, 0.6);
  const std::string video =
      "[0:v]trim=3.000:5.000,setpts=PTS-STARTPTS,setpts=0.600*PTS,fps=60,scale=1920:1080,"
      "setsar=1[pre];[0:v]trim=5.000:5.275,setpts=PTS-STARTPTS,minterpolate=fps=120:mi_mode=mci:"
      "mc_mode=aobmc:me_mode=bidir:vsbmc=1:scd=none,setpts=2.000*PTS,fps=60,scale=1920:1080,"
      "setsar=1[slo];[0:v]trim=5.275:5.725,setpts=PTS-STARTPTS,fps=60,scale=1920:1080,setsar=1"
      "[post];[pre][slo][post]concat=n=3:v=1[v]";
  // The sound is cut at the same times as the picture. Its factors are the reciprocals, since
  // setpts scales time but atempo scales speed: 1/0.6=1.667 and 1/2=0.5.
  const std::string audio =
      "[0:a]atrim=3.000:5.000,asetpts=PTS-STARTPTS,atempo=1.667[pa];[0:a]atrim=5.000:5.275,"
      "asetpts=PTS-STARTPTS,atempo=0.5[sa];[0:a]atrim=5.275:5.725,asetpts=PTS-STARTPTS[poa];"
      "[pa][sa][poa]concat=n=3:v=0:a=1[a]";
  EXPECT_EQ(velocity_video_graph(p), video);
  EXPECT_EQ(velocity_audio_graph(p), audio);
  Args head = {"ff",      "-y",      "-hide_banner", "-loglevel", "error",
               "-i",      "s.mp4",   "-t",           "2.200",     "-c:v",
               "libx264", "-preset", "veryfast",     "-crf",      "16",
               "-r",      "60",      "-pix_fmt",     "yuv420p",   "-filter_complex"};
  Args with_audio = head;
  with_audio.insert(with_audio.end(), {video + ";" + audio, "-map", "[v]", "-map", "[a]", "-c:a",
                                       "aac", "-ar", "48000", "o.mp4"});
  EXPECT_EQ(velocity_cut_command("ff", "s.mp4", p, "o", true), with_audio);
  // For a source without sound the audio graph must go as well as its map, because ffmpeg fails on
  // a graph that reads a missing stream.
  Args picture_only = head;
  picture_only.insert(picture_only.end(), {video, "-map", "[v]", "o.mp4"});
  EXPECT_EQ(velocity_cut_command("ff", "s.mp4", p, "o", false), picture_only);

  // Full speed approach: no speed change before the kill.
  VelocityPlan plain = velocity_plan(5.0, 2.0, 1.0, 1.0);
  EXPECT_TRUE(
      velocity_video_graph(plain).starts_with("[0:v]trim=3.000:5.000,setpts=PTS-STARTPTS,fps=60,"));
  EXPECT_TRUE(
      velocity_audio_graph(plain).starts_with("[0:a]atrim=3.000:5.000,asetpts=PTS-STARTPTS[pa];"));
}

TEST(KillChain, SegmentGraph) {
  // Default confirm 7.1 (PRE + VISUAL_DELAY), D = 3.0: c = 6.88, K = 2.0, b = 4.88, post = 0.4.
  const std::string look_tail =
      "[c]tmix=frames=2," + std::string(GRADE) +
      ",scale=2880:1620,zoompan=z='1+max(0.16*(max((between((on/60),2.000,2.100))*(((on/60)-"
      "2.000)/0.10),(between((on/60),2.100,2.280))*(1-((on/60)-2.100)/0.18))),0.34*((lt((on/60),"
      "0.16))*(1-(on/60)/0.16)))':x='iw/2-(iw/zoom/2)+(between((on/60),2.000,2.200))*12*sin((on/"
      "60)*120)':y='ih/2-(ih/zoom/2)+(between((on/60),2.000,2.200))*12*cos((on/60)*140)':d=1:"
      "s=1920x1080:fps=60,eq=brightness=0.90:enable='between(t,2.00,2.06)',eq=brightness=0.85:"
      "enable='lt(t,0.05)',format=gbrp,split=2[b][bl];[bl]gblur=sigma=14:steps=2,curves=all='0/0 "
      "0.82/0.06 1/0.9'[blr];[b][blr]blend=all_mode=screen:all_opacity=0.22,format=yuv420p,"
      "rgbashift=rh=3:bh=-3,rgbashift=rh=14:bh=-14:enable='between(t,2.00,2.12)',vignette=a=PI/"
      "4.3,noise=alls=9:allf=t[v]";
  // The slow piece runs from 6.880 to 7.120, so 0.24 s stretched 2.5 times lasts 0.6 s, and
  // 2.0+0.6+0.4 gives the wanted 3.0. In the zoom expression on/60 is the time in seconds, as
  // zoompan emits one frame per input frame at 60 fps. The zoom peaks at 1.34 on the cut and 1.16
  // at 2.1 s; both stay below the 1.5 enlargement of 2880x1620, so the crop is never smaller than
  // the output.
  EXPECT_EQ(process_kill_graph(PRE + VISUAL_DELAY, 3.0, false),
            "[0:v]trim=4.880:6.880,setpts=PTS-STARTPTS,fps=60,scale=1920:1080,setsar=1[pre];"
            "[0:v]trim=6.880:7.120,setpts=PTS-STARTPTS,minterpolate=fps=120:mi_mode=mci:"
            "mc_mode=aobmc:me_mode=bidir:vsbmc=1:scd=none,setpts=2.500*PTS,fps=60,scale=1920:"
            "1080,setsar=1[slo];[0:v]trim=7.120:7.520,setpts=PTS-STARTPTS,fps=60,scale=1920:1080,"
            "setsar=1[post];[pre][slo][post]concat=n=3:v=1[c];" +
                look_tail);
  // The as-is graph takes its input whole, without trims or a slow piece. For a first segment the
  // cut's zoom term becomes 0.34*(0) and its flash disappears.
  std::string first = asis_graph(0.5, true);
  EXPECT_TRUE(first.starts_with("[0:v]fps=60,scale=1920:1080,setsar=1,tmix=frames=2," +
                                std::string(GRADE) + ",scale=2880:1620,zoompan=z='1+max("));
  EXPECT_TRUE(has(first, "0.34*(0))'"));
  EXPECT_FALSE(has(first, "lt(t,0.05)"));
}

TEST(KillChain, Commands) {
  // The window runs from 3.5 s before the given time to 2.2 s after it: 10.0 gives a start of 6.5
  // and a length of 5.7.
  EXPECT_EQ(cut_local_command("ff", "rec.mkv", 10.0, "o/_r_src01"),
            (Args{"ff",           "-y",
                  "-hide_banner", "-loglevel",
                  "error",        "-ss",
                  "6.500",        "-i",
                  "rec.mkv",      "-t",
                  "5.700",        "-c:v",
                  "libx264",      "-preset",
                  "veryfast",     "-crf",
                  "16",           "-r",
                  "60",           "-pix_fmt",
                  "yuv420p",      "-c:a",
                  "aac",          "-ar",
                  "48000",        "o/_r_src01.mp4"}));
  // Near the start of a recording the lead is cut short and the length shrinks with it: for 1.0
  // the window is 0 to 3.2, not a full 5.7 s. Elements 6 and 10 are the values of -ss and -t.
  EXPECT_EQ(cut_local_command("ff", "rec.mkv", 1.0, "a")[6], "0.000");
  EXPECT_EQ(cut_local_command("ff", "rec.mkv", 1.0, "a")[10], "3.200");

  // The sound comes straight from the input and not from the graph. The question mark in 0:a?
  // makes it optional, so a clip without sound still renders.
  EXPECT_EQ(process_kill_command("ff", "s.mp4", "G", 3.0, "seg.mp4"),
            (Args{"ff",      "-y",       "-hide_banner", "-loglevel",
                  "error",   "-i",       "s.mp4",        "-filter_complex",
                  "G",       "-map",     "[v]",          "-map",
                  "0:a?",    "-t",       "3.000",        "-c:v",
                  "libx264", "-preset",  "veryfast",     "-crf",
                  "18",      "-pix_fmt", "yuv420p",      "-r",
                  "60",      "-c:a",     "aac",          "-ar",
                  "48000",   "seg.mp4"}));

  ::unsetenv("RVN_VOD_SITE");
  // The section is given in whole seconds that cover the request: 61.4 to 70.6 becomes 61 to 71.
  // The output name is a template, so a literal percent sign is doubled while %(ext)s is left for
  // the downloader to fill in.
  EXPECT_EQ(vod_cut_command("yt", "2101", 61.4, 70.6, "out/100% src"),
            (Args{"yt", "--no-update", "--force-overwrites", "--download-sections",
                  "*00:01:01-00:01:11", "--force-keyframes-at-cuts", "-f", "1080p60", "-o",
                  "out/100%% src.%(ext)s", "https://www.twitch.tv/videos/2101"}));
  ::setenv("RVN_VOD_SITE", "http://127.0.0.1:9/", 1);
  // The closing slash of the configured site must not be doubled. The variable belongs to the
  // whole process, so it is removed afterwards to keep it from changing later tests.
  EXPECT_EQ(vod_url("v77"), "http://127.0.0.1:9/videos/v77");
  ::unsetenv("RVN_VOD_SITE");
  // Ids that are empty or contain a slash, a query, a space or option text must throw instead of
  // yielding a URL.
  for (const char* bad : {"", "12/../../evil", "12?x=1", "12 34", "--exec=x"})
    EXPECT_THROW(vod_url(bad), Error) << bad;
}

}  // namespace
}  // namespace rvn::media
