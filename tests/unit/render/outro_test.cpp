// The montage ending: hold start and fade timing, the sound fade, the builders' whole graphs per
// mode and style, colours, the editor placement of the message, font choice, and the drawtext
// escaping checked against ffmpeg itself (the escaped text must draw exactly what a literal text
// file draws).
#include "render/outro.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/process.h"
#include "media/filter_text.h"
#include "media/runner.h"
#include "testkit/testkit.h"

namespace rvn::render {
namespace {

namespace fs = std::filesystem;

// The fonts of the source tree are used, so lookups find real files and ffmpeg can draw with them.
fs::path fonts() { return testkit::source_root() / "assets" / "fonts"; }
// Escapes the path as a filter option needs it, so the expected graphs hold wherever the source
// tree lies.
std::string font(std::string_view file) { return media::detail::ff_filter_path(fonts() / file); }

// The default null text stands for the standard message, while an empty string means no message at
// all. Tests that want only the handle therefore pass "".
OutroInputs inputs(const std::string& style, const std::string& handle, Json text = Json()) {
  OutroInputs in;
  in.style_key = style;
  in.handle = handle;
  in.outro_text = std::move(text);
  in.fonts_dir = fonts();
  return in;
}

// The hold begins at the later of two times: the segment's end minus the style's hold length, or
// the end of the kill protection. The fade follows the same rule with its own length. For 8 s with
// protection to 6.85, the hold would start at 3 and the fade at 6.65, but both wait until 6.85.
TEST(OutroTiming, HoldStartFadeAndKillProtection) {
  static const struct {
    const char* what;
    const char* style;
    double D;
    // Seconds within the segment up to which the picture must stay untouched; empty when there is
    // no kill to protect.
    std::optional<double> P;
    double hold, fade_start;
    bool fades;
  } cases[] = {
      {"4 s segment: the whole segment", "RAZAVA", 4.0, std::nullopt, 0.0, 2.65, true},
      {"8 s: the last 5 s", "RAZAVA", 8.0, std::nullopt, 3.0, 6.65, true},
      {"kill at 6.5 s protects to 6.85", "RAZAVA", 8.0, 6.85, 6.85, 6.85, true},
      {"PRISTINE 1 s", "PRISTINE", 1.0, std::nullopt, 0.0, 0.2, true},
      {"PRISTINE 10 s: the last 2.2 s", "PRISTINE", 10.0, std::nullopt, 7.8, 9.2, true},
      {"PRISTINE_HYPE 6 s", "PRISTINE_HYPE", 6.0, std::nullopt, 3.8, 5.4, true},
      {"kill 0.1 s before the end: no fade", "RAZAVA", 5.0, 5.25, 5.0, 5.0, false},
      {"protection past the end is the end", "HYPE", 6.0, 9.0, 6.0, 6.0, false},
      {"negative protection counts as none", "RAZAVA", 6.0, -2.0, 1.0, 4.65, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The helper and the full builder are both checked, so they cannot drift apart.
    EXPECT_NEAR(detail::last_clip_outro_hold_start(c.D, c.style, c.P), c.hold, 1e-9);
    OutroInputs in = inputs(c.style, "");
    in.protected_until = c.P;
    LastClipOutro o = last_clip_outro(in, c.D, 0);
    EXPECT_NEAR(o.hold_start, c.hold, 1e-9);
    EXPECT_NEAR(o.fade_start, c.fade_start, 1e-9);
    EXPECT_EQ(o.fades, c.fades);
    // The flag must agree with the text. When protection reaches the segment's end, no time is
    // left and the fade filter has to be absent rather than zero seconds long.
    EXPECT_EQ(o.chain.find("fade=t=out") != std::string::npos, c.fades) << o.chain;
  }
}

// The fade is the style's own length or the time left after the last kill plus 0.35 s, whichever
// is shorter. With kills at 1 and 2 in 8 s there are 5.65 s left, so the full 0.75 applies.
TEST(OutroTiming, SoundFadeIsCappedByTheLastKillNotTheOutroLength) {
  static const struct {
    const char* style;
    double D;
    std::vector<double> kills;
    // The outro's length only switches the fade on or off: 0 gives none, while 0.4 still gives the
    // full 0.75.
    double outro, want;
  } cases[] = {
      {"RAZAVA", 3.0, {2.2}, 3.0, 0.45},  // 3.0 - 2.2 - 0.35
      {"RAZAVA", 3.0, {2.5}, 3.0, 0.0},   // 0.15 left: no fade rather than a clipped one
      {"RAZAVA", 8.0, {1.0, 2.0}, 5.0, 0.75},
      {"RAZAVA", 8.0, {}, 0.4, 0.75},  // the outro's own length does not cap it
      {"PRISTINE_HYPE", 8.0, {}, 2.2, 0.55},
      {"PRISTINE", 8.0, {}, 2.2, 0.75},
      {"RAZAVA", 8.0, {}, 0.0, 0.0},  // no outro
  };
  for (const auto& c : cases)
    EXPECT_NEAR(detail::outro_audio_fade_duration(c.style, c.D, c.kills, c.outro), c.want, 1e-9)
        << c.style << " D=" << c.D;
}

TEST(OutroGraphs, LastClipWholeGraphs) {
  // The message is drawn in one font and the handle in the other. Whole graphs are compared, so
  // the filter order and the rounding count too. In the 8 s case the hold starts at 8 - 2.2 = 5.80
  // and the fade at 8 - 0.8 = 7.20.
  const std::string anton = font(FONT), bebas = font(BEBAS_FONT);
  // RAZAVA, 4 s, default message and a handle: both panels from 0, fade over the last 1.35 s.
  EXPECT_EQ(last_clip_outro_graph(inputs("RAZAVA", " @me "), 4.0),
            "[0:v]fps=60,scale=1920:1080,setsar=1,eq=brightness=-0.12:contrast=0.98:enable='gte(t,"
            "0.00)',vignette=a=PI/5.5:enable='gte(t,0.00)',drawbox=x=iw-560:y=40:w=500:h=72:color="
            "black@0.42:t=fill:enable='gte(t,0.00)',drawbox=x=iw-560:y=40:w=500:h=5:color="
            "0xE53935@0.95:t=fill:enable='gte(t,0.00)',drawtext=fontfile='" +
                anton +
                "':text=THANKS FOR WATCHING:fontsize=44:fontcolor=0xFFFFFF:borderw=2:bordercolor="
                "black:x=w-text_w-58:y=57:enable='gte(t,0.00)',drawbox=x=48:y=ih-146:w=560:h=78:"
                "color=black@0.46:t=fill:enable='gte(t,0.00)',drawbox=x=48:y=ih-146:w=8:h=78:color="
                "0xE53935@0.95:t=fill:enable='gte(t,0.00)',drawtext=fontfile='" +
                bebas +
                "':text=@me:fontsize=40:fontcolor=0xFFFFFF:borderw=2:bordercolor=black:x=78:y=h-"
                "text_h-72:enable='gte(t,0.00)',null,fade=t=out:st=2.65:d=1.35[v]");
  // PRISTINE, handle only (outro_text ""), 8 s: its own hold look, the last 2.2 s, a 0.8 s fade.
  EXPECT_EQ(last_clip_outro_graph(inputs("PRISTINE", "me", ""), 8.0),
            "[0:v]fps=60,scale=1920:1080,setsar=1,eq=brightness=-0.02:contrast=1.0:enable='gte(t,"
            "5.80)',vignette=a=PI/18:enable='gte(t,5.80)',drawbox=x=48:y=ih-146:w=560:h=78:color="
            "black@0.46:t=fill:enable='gte(t,5.80)',drawbox=x=48:y=ih-146:w=8:h=78:color=0xC6DCF2@"
            "0.95:t=fill:enable='gte(t,5.80)',drawtext=fontfile='" +
                bebas +
                "':text=me:fontsize=40:fontcolor=0xF7FBFF:borderw=2:bordercolor=black:x=78:y=h-"
                "text_h-72:enable='gte(t,5.80)',null,fade=t=out:st=7.20:d=0.80[v]");
  // No message and no handle: darkening and fade only.
  EXPECT_EQ(last_clip_outro_graph(inputs("TALVEK", "  ", ""), 5.0),
            "[0:v]fps=60,scale=1920:1080,setsar=1,eq=brightness=-0.045:contrast=1.0:enable='gte(t,"
            "0.00)',vignette=a=PI/14:enable='gte(t,0.00)',null,fade=t=out:st=3.65:d=1.35[v]");
}

TEST(OutroGraphs, OnTheMontageClockEveryTimeMovesByTheSegmentStart) {
  OutroInputs in = inputs("RAZAVA", "h", "");
  in.protected_until = 6.85;
  // The last argument is the segment's start on the montage clock. It is added to each time in the
  // chain, so 40.5 + 6.85 gives 47.350.
  LastClipOutro o = last_clip_outro(in, 8.0, 40.5);
  // A time left on the segment's own clock would switch the look on far too early in the montage.
  EXPECT_EQ(o.chain.find("gte(t,6.85)"), std::string::npos);
  EXPECT_NE(o.chain.find("eq=brightness=-0.12:contrast=0.98:enable='gte(t,47.350)'"),
            std::string::npos)
      << o.chain;
  // The start moves but the length does not: 8 - 6.85 = 1.15 s remain for the fade. Times in this
  // form have three decimals, against two in the standalone graph.
  EXPECT_NE(o.chain.find(",fade=t=out:st=47.350:d=1.15"), std::string::npos) << o.chain;
  // The returned hold start stays relative to the segment; only the filter text is shifted.
  EXPECT_NEAR(o.hold_start, 6.85, 1e-9);
}

TEST(OutroGraphs, TailReplayGraph) {
  const std::string anton = font(FONT);
  // The length is held between 3 and 5 s: 2 is raised, 4.2 is kept and 9 is cut.
  EXPECT_NEAR(tail_replay_length(2.0), 3.0, 1e-9);
  EXPECT_NEAR(tail_replay_length(4.2), 4.2, 1e-9);
  EXPECT_NEAR(tail_replay_length(9.0), 5.0, 1e-9);
  // The whole replay is the ending, so no filter has an enable window. The caller's look is
  // applied before the darkening, and the empty handle leaves out the lower panel. The fade starts
  // at 4 - 1.35 = 2.65.
  EXPECT_EQ(
      tail_replay_graph(inputs("HYPE", "", Json("GG")), "eq=contrast=1.1", 4.0),
      "[0:v]fps=60,scale=1920:1080,setsar=1,eq=contrast=1.1,eq=brightness=-0.12:contrast=0.98,"
      "vignette=a=PI/5.5,drawbox=x=iw-560:y=40:w=500:h=72:color=black@0.42:t=fill,drawbox=x="
      "iw-560:y=40:w=500:h=5:color=0xF5D14A@0.95:t=fill,drawtext=fontfile='" +
          anton +
          "':text=GG:fontsize=44:fontcolor=0xFFFFFF:borderw=2:bordercolor=black:x=w-text_w-"
          "58:y=57,fade=t=out:st=2.65:d=1.35[v]");
}

TEST(OutroText, MessageColoursAndEscaping) {
  // Null and the empty string differ: null asks for the default message, "" for none.
  EXPECT_EQ(outro_message(Json()), "THANKS FOR WATCHING");
  EXPECT_EQ(outro_message(Json("")), "");
  EXPECT_EQ(outro_message(Json("  gg wp ")), "gg wp");
  // Letter case is ignored, but the word must match in full: "tail" alone does not select the
  // replay.
  EXPECT_TRUE(outro_tail_mode("Tail_Replay"));
  EXPECT_TRUE(outro_tail_mode("LEGACY"));
  EXPECT_TRUE(outro_tail_mode("replay"));
  EXPECT_FALSE(outro_tail_mode("last_clip"));
  EXPECT_FALSE(outro_tail_mode("tail"));

  // Spaces and one leading # are optional around three or six hex digits. The number 123 is
  // refused although the same digits as text would be a short colour, because only strings are
  // read.
  static const struct {
    Json value;
    const char* want;
  } colours[] = {
      {Json("#abc"), "0xAABBCC"},  {Json(" #12ab9F "), "0x12AB9F"}, {Json("ff8800"), "0xFF8800"},
      {Json("blue"), "0xFFFFFF"},  {Json("#12345"), "0xFFFFFF"},    {Json(123), "0xFFFFFF"},
      {Json("##abc"), "0xFFFFFF"}, {Json("0x123456"), "0xFFFFFF"},
  };
  for (const auto& c : colours) EXPECT_EQ(detail::ff_color(c.value, "0xFFFFFF"), c.want) << c.value;

  // In the emitted text the percent sign carries four backslashes: the graph parser leaves two,
  // the option parser one, and drawtext's own expansion takes the last. The colon matters only up
  // to the option parser, so two are enough.
  EXPECT_EQ(detail::escape_drawtext("50% OFF: GO"), "50\\\\\\\\% OFF\\\\: GO");
  // These characters have a meaning only to the graph parser, so a single backslash each is
  // enough.
  EXPECT_EQ(detail::escape_drawtext("a,b;c[d]"), "a\\,b\\;c\\[d\\]");
}

TEST(OutroText, EditorPlacementClampsAndFallsBack) {
  OutroInputs in = inputs("RAZAVA", "");
  // Mixes values out of range with unreadable ones. The x of 150 becomes 100 %, the size 12.5
  // rises to 18 and the shadow 40 drops to 16, while "high" and "red" fall back to the default
  // height and outline colour.
  in.outro_editor =
      Json{{"enabled", true},      {"x", 150},     {"y", "high"},       {"size", 12.5},
           {"outlineWidth", 2.5},  {"shadow", 40}, {"font", " Anton "}, {"color", "#abc"},
           {"outlineColor", "red"}};
  EXPECT_EQ(detail::outro_editor_draw(in, "GG", 0, 1.5),
            "drawtext=fontfile='" + font(FONT) +
                "':text=GG:fontsize=18:fontcolor=0xAABBCC:borderw=2:bordercolor=0x101010:"
                "shadowcolor=0x000000@0.7:shadowx=16:shadowy=16:x=w*1.00000-text_w/2:y=h*0.13000-"
                "text_h/2:enable='gte(t,1.50)'");
  // Defaults, and the theme's message font for a name the editor does not offer.
  in.outro_editor = Json{{"enabled", true}, {"font", "Comic"}};
  // The defaults place the centre of the message at 82 % across and 13 % down, near the corner the
  // standard panel uses.
  EXPECT_EQ(detail::outro_editor_draw(in, "GG", 0, 0),
            "drawtext=fontfile='" + font(FONT) +
                "':text=GG:fontsize=44:fontcolor=0xFFFFFF:borderw=2:bordercolor=0x101010:"
                "shadowcolor=0x000000@0.7:shadowx=2:shadowy=2:x=w*0.82000-text_w/2:y=h*0.13000-"
                "text_h/2:enable='gte(t,0.00)'");
  // An enabled editor record replaces the default message panel in the whole graph.
  std::string g = last_clip_outro_graph(in, 4.0);
  // The box belongs to the standard panel; if it were still drawn, the message would appear twice.
  EXPECT_EQ(g.find("drawbox=x=iw-560"), std::string::npos) << g;
  EXPECT_NE(g.find("shadowcolor=0x000000@0.7"), std::string::npos) << g;
}

TEST(OutroFonts, EditorNamesMapToFontsOfThisSystemWithAntonAsTheLastResort) {
  auto bebas = editor_font("Bebas Neue", fonts());
  ASSERT_TRUE(bebas);
  EXPECT_EQ(bebas->file, fonts() / BEBAS_FONT);
  EXPECT_FALSE(bebas->warning);
  // Which file stands in for these names depends on the system, so the test asks only that the
  // chosen file exists.
  for (const char* name : {"Arial", "Segoe UI"}) {
    auto f = editor_font(name, fonts());
    ASSERT_TRUE(f) << name;
    EXPECT_TRUE(fs::exists(f->file)) << name << " -> " << f->file;
  }
  // A name the editor does not offer gives no font at all, which leaves the choice of a
  // replacement to the caller.
  EXPECT_FALSE(editor_font("Comic Sans", fonts()));
  // A fonts folder without Bebas Neue: Anton, and a line that says so.
  testkit::TempDir empty;
  // The folder is empty, so Anton is missing as well. Its path is still returned, because nothing
  // comes after the last resort.
  FontChoice f = theme_font("Bebas Neue", empty.path());
  EXPECT_EQ(f.file, empty.path() / FONT);
  ASSERT_TRUE(f.warning);
  EXPECT_NE(f.warning->find("BebasNeue-Regular.ttf is missing; using Anton-Regular.ttf"),
            std::string::npos);
  std::vector<std::string> lines;
  OutroInputs in = inputs("RAZAVA", "me");
  in.fonts_dir = empty.path();
  last_clip_outro(in, 4.0, 0, [&](const std::string& l) { lines.push_back(l); });
  // The default message and the handle both need a font here, but only the replacement of Bebas
  // Neue is reported, and only once.
  EXPECT_EQ(lines.size(), 1u);
}

// Draws `text` once through the escaped text option and once from a literal text file; the two
// frames must be byte-identical, and the graph must not fail.
std::string drawn(const std::string& option) {
  core::SpawnOptions o;
  o.executable = media::FF();
  // One raw frame in gray is one byte per pixel, 480 * 80 = 38400 bytes. Comparing the outputs
  // therefore compares the pixels directly, with no encoder in between.
  o.arguments = {"-hide_banner",
                 "-loglevel",
                 "error",
                 "-f",
                 "lavfi",
                 "-i",
                 "color=c=gray:s=480x80:d=0.1",
                 "-filter_complex",
                 "[0:v]drawtext=fontfile='" + font(FONT) + "':" + option +
                     ":fontsize=28:x=8:y=20,format=gray[v]",
                 "-map",
                 "[v]",
                 "-frames:v",
                 "1",
                 "-f",
                 "rawvideo",
                 "-"};
  o.timeout_seconds = 60;
  auto r = core::run_process(o);
  EXPECT_EQ(r.exit_code, 0) << option << "\n" << r.stderr_text;
  // At this log level ffmpeg prints only errors, so any output fails the test even when the exit
  // code is 0.
  EXPECT_EQ(r.stderr_text, "") << option;
  return r.stdout_text;
}

TEST(OutroText, EscapedTextDrawsExactlyTheLiteralText) {
  testkit::TempDir dir;
  // The samples cover each special character and several next to each other. "%{pts}" would draw a
  // timestamp if its percent sign were left unescaped.
  for (const char* text : {"50% OFF: GO", "it's [a,b];c\\d=e", "%{pts} \\n '' :,", "x'y\\'z"}) {
    SCOPED_TRACE(text);
    fs::path file = dir.path() / "text.txt";
    testkit::write_text(file, text);
    // The reference reads the text from a file with expansion off, so none of the escaping under
    // test touches it.
    std::string literal =
        drawn("textfile='" + media::detail::ff_filter_path(file) + "':expansion=none");
    // Two failed runs would both return nothing and compare equal, so an empty reference stops the
    // test.
    ASSERT_FALSE(literal.empty());
    // A bare comparison inside EXPECT_TRUE keeps a failure from printing two frames of raw bytes.
    EXPECT_TRUE(drawn("text=" + detail::escape_drawtext(text)) == literal);
  }
}

}  // namespace
}  // namespace rvn::render
