// The clip treatments as filter text: every adjustment preset at a few strengths, the caption's
// text rules, styles, positions and fade, each canvas kind and mask shape, the clamps and the
// fall-backs for values outside their lists, hostile caption text, and where each piece lands in
// a segment graph.
#include "render/treatments.h"

#include <gtest/gtest.h>

#include "media/filter_text.h"
#include "testkit/testkit.h"

namespace rvn::render {
namespace {

// A single chain from [0:v] to [v], the label that the treatments hook onto. The 1920x1080 size
// and the 60 fps turn up again in the expected canvas and mask sources below, so both places must
// agree.
const std::string GRAPH = "[0:v]fps=60,scale=1920:1080,vignette=a=PI/4[v]";

// A row pairs a raw record with the exact filter text, empty when nothing is drawn. Amounts follow
// strength in proportion: warm has rs=0.100 at 1, 0.050 at 0.5 and 0.055 at the default. Mono
// prints one minus strength, so 0.25 gives a saturation of 0.750. A preset is matched trimmed and
// in either case, but it has to be a known name, so filter text passed as a preset yields nothing.
TEST(ClipAdjustment, PresetsStrengthsAndFallbacks) {
  // The last printed digit depends on how doubles round. Warm at 0.5 halves 0.015 and 0.025:
  // 0.0075 is stored just under the tie and prints 0.007, while 0.0125 is stored just over it and
  // prints 0.013. Reordering the arithmetic in the renderer can flip such a digit.
  static const struct {
    Json record;
    const char* filter;
  } cases[] = {
      {{{"preset", "clarity"}, {"strength", 1}},
       "eq=contrast=1.120:saturation=1.060:brightness=0.004,unsharp=5:5:0.420:5:5:0.0"},
      {{{"preset", "warm"}, {"strength", 0.5}},
       "colorbalance=rs=0.050:gs=0.007:bs=-0.040:rm=0.025:gm=0.000:bm=-0.020:rh=0.013:gh=0.000:"
       "bh=-0.013"},
      {{{"preset", "cool"}, {"strength", 1}},
       "colorbalance=rs=-0.080:gs=0.010:bs=0.100:rm=-0.040:gm=0.000:bm=0.050:rh=-0.025:gh=0.000:"
       "bh=0.030"},
      {{{"preset", "mono"}, {"strength", 0.25}}, "hue=s=0.750"},
      {{{"preset", "mono"}, {"strength", 1}}, "hue=s=0.000"},
      {{{"preset", "film"}, {"strength", 1}},
       "eq=contrast=1.070:saturation=0.900:brightness=-0.006,colorbalance=rs=0.025:gs=0.005:"
       "bs=-0.020"},
      {{{"preset", " WARM "}},
       "colorbalance=rs=0.055:gs=0.008:bs=-0.044:rm=0.028:gm=0.000:"
       "bm=-0.022:rh=0.014:gh=0.000:bh=-0.014"},  // default 0.55
      {{{"preset", "warm"}, {"strength", 2}},
       "colorbalance=rs=0.100:gs=0.015:bs=-0.080:rm=0.050:gm=0.000:bm=-0.040:rh=0.025:gh=0.000:"
       "bh=-0.025"},                                               // treated as 1
      {{{"preset", "mono"}, {"strength", "0.3"}}, "hue=s=0.450"},  // not a number: 0.55
      {{{"preset", "warm"}, {"strength", 0}}, ""},
      {{{"preset", "warm"}, {"strength", -1}}, ""},
      {{{"preset", "sepia"}, {"strength", 1}}, ""},
      {{{"preset", "none"}}, ""},
      {{{"preset", "eq=brightness=1"}}, ""},
      {"warm", ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_adjustment_filter(c.record), c.filter) << c.record;
  // The new filter joins the existing chain with a comma, ahead of the closing [v], so the graph
  // keeps its output label.
  EXPECT_EQ(apply_clip_adjustment(GRAPH, {{"preset", "mono"}, {"strength", 1}}),
            "[0:v]fps=60,scale=1920:1080,vignette=a=PI/4,hue=s=0.000[v]");
  EXPECT_EQ(apply_clip_adjustment(GRAPH, {{"preset", "sepia"}}), GRAPH);
  // Mono does draw at the default strength, so the graph comes back untouched because it ends in
  // [out] and not in [v].
  EXPECT_EQ(apply_clip_adjustment("[0:v]null[out]", {{"preset", "mono"}}), "[0:v]null[out]");
}

// The hostile case counts backslashes, one doubling for each parser that reads the text. A comma
// matters to the graph parser and gets one. A colon matters to the option parser, and its
// backslash is escaped again for the graph, which makes two. A percent sign is also special to
// drawtext's own expansion and needs four, and a literal backslash becomes eight. Dropping or
// adding a level changes what is drawn or lets the text end its option.
TEST(ClipCaption, TextRulesStylesPositionsAndFade) {
  testkit::TempDir fonts;
  // The temporary path differs between runs, so the expected text is built with the same escaping
  // helper and not written out.
  std::string anton = media::detail::ff_filter_path(fonts / "Anton-Regular.ttf");
  // The 0.3 s duration gives a fade of 0.100, a third of it, so the fade out starts at
  // 0.300-0.100=0.200. Size 62 at 0.72 of the height is the look used when the record names no
  // style or position.
  EXPECT_EQ(clip_caption_filter({{"text", "  nice   shot\t\n now "}}, 0.3, fonts.path()),
            "drawtext=fontfile='" + anton +
                "':text=nice shot now:fontsize=62:fontcolor=0xFFFFFF:borderw=5:"
                "bordercolor=0x090C12:shadowcolor=0x000000@0.72:shadowx=2:shadowy=2:"
                "x=w/2-text_w/2:y=h*0.72-text_h/2:"
                "alpha='if(lt(t,0.100),t/0.100,if(gt(t,0.200),(0.300-t)/0.100,1))':fix_bounds=1");

  // Text: collapsed, trimmed, cut to 80 characters (whole UTF-8 characters).
  std::string hundred(100, 'x');
  EXPECT_EQ(detail::caption_text(hundred), std::string(80, 'x'));
  // The letter takes two bytes, so 90 of them make 180 bytes and the 80 that are kept fill 160.
  // Counting bytes would stop after 40 letters.
  std::string umlauts;
  for (int i = 0; i < 90; ++i) umlauts += "\xc3\xa4";
  EXPECT_EQ(detail::caption_text(umlauts), umlauts.substr(0, 160));
  // Collapsing leaves 79 letters, a blank and b, 81 characters in all. The cut at 80 then ends on
  // the blank, so the text has to be trimmed after the cut as well.
  EXPECT_EQ(detail::caption_text(std::string(79, 'a') + "   b"), std::string(79, 'a'));
  EXPECT_EQ(detail::caption_text(" \t "), "");
  // A number is not turned into text; it counts as no caption.
  EXPECT_EQ(detail::caption_text(42), "");

  // Hostile text stays one option value: nothing can end the option, the filter or the graph.
  std::string hostile = clip_caption_filter(
      {{"text", "a':x=0,drawbox=c=red[v];[0:v]null 100% \\n"}}, 2.0, fonts.path());
  // (This exact value draws "a':x=0,drawbox=c=red[v];[0:v]null 100% \\n" literally.)
  EXPECT_NE(
      hostile.find(
          R"(:text=a\\\'\\:x\\=0\,drawbox\\=c\\=red\[v\]\;\[0\\:v\]null 100\\\\% \\\\\\\\n:fontsize=)"),
      std::string::npos)
      << hostile;

  // These rows look for fragments, so one row can test style, position and fade without repeating
  // the whole filter. At 2 s the fade is held at 0.180, well below a third of the duration. In the
  // shortest row 0.050-0.030 would start the fade out at 0.020, before the fade in has ended, so
  // its start is moved to 0.030. The unknown style, position and animation there fall back to the
  // defaults.
  static const struct {
    Json record;
    double duration;
    std::vector<std::string> has;
  } cases[] = {
      {{{"text", "a"}, {"style", "clean"}, {"position", "top"}, {"animation", "none"}},
       2.0,
       {"fontsize=42:fontcolor=0xF7FBFF:borderw=2:bordercolor=0x10151D", "y=h*0.18-text_h/2",
        "alpha='1'"}},
      {{{"text", "a"}, {"style", "MINIMAL"}, {"position", "center"}},
       2.0,
       {"BebasNeue-Regular.ttf", "fontsize=36:fontcolor=0xFFFFFF:borderw=1", "y=h*0.50-text_h/2",
        "alpha='if(lt(t,0.180),t/0.180,if(gt(t,1.820),(2.000-t)/0.180,1))'"}},
      {{{"text", "a"}, {"style", "bold"}, {"position", "side"}, {"animation", "spin"}},
       0.01,  // too short: 0.05 s, fade 0.03 s
       {"fontsize=62", "y=h*0.72-text_h/2",
        "alpha='if(lt(t,0.030),t/0.030,if(gt(t,0.030),(0.050-t)/0.030,1))'"}},
  };
  const fs::path assets_fonts = testkit::source_root() / "assets" / "fonts";
  for (const auto& c : cases) {
    std::string f = clip_caption_filter(c.record, c.duration, assets_fonts);
    for (const std::string& part : c.has) EXPECT_NE(f.find(part), std::string::npos) << part << f;
  }
  // A duration that is not a number gives no caption, unlike a too short one, which is raised to
  // 0.05 s.
  EXPECT_EQ(clip_caption_filter({{"text", "a"}}, std::nan(""), fonts.path()), "");
  EXPECT_EQ(clip_caption_filter({{"text", "   "}}, 2.0, fonts.path()), "");
  EXPECT_EQ(clip_caption_filter("hello", 2.0, fonts.path()), "");
  std::string g = apply_clip_caption(GRAPH, {{"text", "gg"}}, 2.0, fonts.path());
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test: the old chain must be intact with drawtext right behind it.
  EXPECT_EQ(g.rfind("[0:v]fps=60,scale=1920:1080,vignette=a=PI/4,drawtext=", 0), 0u);
  EXPECT_EQ(g.substr(g.size() - 16), ":fix_bounds=1[v]");
}

// The fitted size is the frame times scale: the default gives 1690x950, centred at
// (1920-1690)/2=115 and (1080-950)/2=65. A scale of 0.2 is raised to 0.5, hence 960x540 at
// 480,270. Blur radius runs from 8 at intensity 0 to 34 at 1. Colours need six hex digits with at
// most one leading #, so "red:s=2x2" falls back and cannot add an option. The colour source lasts
// 86400 s, and shortest=1 ends the overlay with the clip.
TEST(ClipCanvas, BlurColourAndPatternBranches) {
  static const struct {
    Json canvas;
    std::string appended;  // what follows the relabelled graph ("" : unchanged)
  } cases[] = {
      {{{"mode", "blur"}},
       ";[rvnbase]split=2[rvnbg][rvnfg];[rvnbg]boxblur=25:2[rvnblur];"
       "[rvnfg]scale=1690:950:flags=lanczos[rvnfit];"
       "[rvnblur][rvnfit]overlay=115:65:shortest=1,format=yuv420p[v]"},
      {{{"mode", "Blur"}, {"intensity", 0}, {"scale", 0.2}, {"preset", "mist"}},
       ";[rvnbase]split=2[rvnbg][rvnfg];[rvnbg]eq=saturation=0.80:brightness=-0.025,"
       "boxblur=8:2[rvnblur];[rvnfg]scale=960:540:flags=lanczos[rvnfit];"
       "[rvnblur][rvnfit]overlay=480:270:shortest=1,format=yuv420p[v]"},
      {{{"mode", "blur"}, {"intensity", 1}, {"scale", 1}, {"preset", "cool"}},
       ";[rvnbase]split=2[rvnbg][rvnfg];[rvnbg]eq=saturation=1.16:brightness=-0.015,"
       "colorbalance=bs=0.08:bm=0.04,boxblur=34:2[rvnblur];"
       "[rvnfg]scale=1920:1080:flags=lanczos[rvnfit];"
       "[rvnblur][rvnfit]overlay=0:0:shortest=1,format=yuv420p[v]"},
      {{{"mode", "blur"}, {"preset", "neon"}, {"scale", 0.75}},  // unknown preset: soft
       ";[rvnbase]split=2[rvnbg][rvnfg];[rvnbg]boxblur=25:2[rvnblur];"
       "[rvnfg]scale=1440:810:flags=lanczos[rvnfit];"
       "[rvnblur][rvnfit]overlay=240:135:shortest=1,format=yuv420p[v]"},
      {{{"mode", "color"}, {"color", " #a0b1c2 "}, {"scale", 0.5}},
       ";color=c=0xA0B1C2:s=1920x1080:r=60:d=86400,format=rgba[rvncanvas];"
       "[rvnbase]scale=960:540:flags=lanczos[rvnfit];"
       "[rvncanvas][rvnfit]overlay=480:270:shortest=1,format=yuv420p[v]"},
      {{{"mode", "color"}, {"color", "red:s=2x2"}},
       ";color=c=0x11151C:s=1920x1080:r=60:d=86400,format=rgba[rvncanvas];"
       "[rvnbase]scale=1690:950:flags=lanczos[rvnfit];"
       "[rvncanvas][rvnfit]overlay=115:65:shortest=1,format=yuv420p[v]"},
      {{{"mode", "pattern"}, {"pattern", "dots"}, {"accent", "#abc"}, {"strength", 0.5}},
       ";color=c=0x11151C:s=1920x1080:r=60:d=86400,format=rgba,drawgrid=width=72:height=72:"
       "thickness=5:color=0x2FD6C7@0.500[rvncanvas];"
       "[rvnbase]scale=1690:950:flags=lanczos[rvnfit];"
       "[rvncanvas][rvnfit]overlay=115:65:shortest=1,format=yuv420p[v]"},
      {{{"mode", "pattern"},
        {"pattern", "stripes"},
        {"color", "##112233"},
        {"accent", "FFFFFF"},
        {"strength", 3}},
       ";color=c=0x11151C:s=1920x1080:r=60:d=86400,format=rgba,drawgrid=width=64:height=64:"
       "thickness=22:color=0xFFFFFF@1.000[rvncanvas];"
       "[rvnbase]scale=1690:950:flags=lanczos[rvnfit];"
       "[rvncanvas][rvnfit]overlay=115:65:shortest=1,format=yuv420p[v]"},
      {{{"mode", "pattern"}, {"pattern", "plaid"}},
       ";color=c=0x11151C:s=1920x1080:r=60:d=86400,format=rgba,drawgrid=width=96:height=96:"
       "thickness=2:color=0x2FD6C7@0.420[rvncanvas];"
       "[rvnbase]scale=1690:950:flags=lanczos[rvnfit];"
       "[rvncanvas][rvnfit]overlay=115:65:shortest=1,format=yuv420p[v]"},
      {{{"mode", "none"}}, ""},
      {{{"mode", "blurred"}}, ""},
      {{{"type", "blur"}}, ""},
      {"blur", ""},
  };
  // The clip's own output is renamed from [v] to [rvnbase], which frees [v] for the end of the
  // canvas branch.
  const std::string base = "[0:v]fps=60,scale=1920:1080,vignette=a=PI/4[rvnbase]";
  for (const auto& c : cases) {
    // The null mask keeps the mask stage out, so a mismatch here belongs to the canvas.
    std::string out = apply_clip_canvas_mask(GRAPH, c.canvas, Json());
    EXPECT_EQ(out, c.appended.empty() ? GRAPH : base + c.appended) << c.canvas;
  }
}

// A plain rectangle is cropped and scaled up to fill the frame. Other shapes, and a rectangle with
// feather, get a black matte that is transparent inside the shape: the ellipse has its centre at
// 960,540 and radii of 480 and 270. The matte runs for 0.1 s and eof_action=repeat holds its last
// frame, so the per-pixel geq work is not repeated for the whole clip. Feather 1 blurs by 37.80,
// while 0.01 would come to 0.378 and is raised to 1.00.
TEST(ClipMask, CropFillAndShapedMattes) {
  static const struct {
    // An empty object is a mask with default sides of 0.84, whereas null or a plain string is no
    // mask. A missing type means rectangle, but a type that is present and unknown cancels the
    // mask.
    Json mask;
    std::string appended;  // "" : unchanged
  } cases[] = {
      {{{"type", "rectangle"}, {"x", 0.1}, {"y", 0.1}, {"w", 0.5}, {"h", 0.5}},
       "[rvnmasked];[rvnmasked]crop=iw*0.5000:ih*0.5000:iw*0.1000:ih*0.1000,"
       "scale=1920:1080:force_original_aspect_ratio=increase,crop=1920:1080,setsar=1[v]"},
      {Json::object(),
       "[rvnmasked];[rvnmasked]crop=iw*0.8400:ih*0.8400:iw*0.0800:ih*0.0800,"
       "scale=1920:1080:force_original_aspect_ratio=increase,crop=1920:1080,setsar=1[v]"},
      {{{"x", 0.98}, {"w", 0.5}, {"y", -3}, {"h", "big"}, {"radius", 0}},  // w cut to 0.05
       "[rvnmasked];[rvnmasked]crop=iw*0.0500:ih*0.8400:iw*0.9800:ih*0.0000,"
       "scale=1920:1080:force_original_aspect_ratio=increase,crop=1920:1080,setsar=1[v]"},
      {{{"shape", "Ellipse"}, {"x", 0.25}, {"y", 0.25}, {"w", 0.5}, {"h", 0.5}},
       "[rvnmaskin];color=c=black:s=1920x1080:r=60:d=0.1,format=yuva444p,geq=lum='16':cb='128':"
       "cr='128':a='255*(1-lte(pow((X-960.000)/480.000,2)+pow((Y-540.000)/270.000,2),1))'"
       "[rvnmatte];[rvnmaskin][rvnmatte]overlay=0:0:eof_action=repeat,format=yuv420p[v]"},
      {{{"type", "rounded"},
        {"x", 0},
        {"y", 0},
        {"w", 1},
        {"h", 1},
        {"radius", 0.5},
        {"feather", 1}},
       "[rvnmaskin];color=c=black:s=1920x1080:r=60:d=0.1,format=yuva444p,geq=lum='16':cb='128':"
       "cr='128':a='255*(1-lte(hypot(max(abs(X-960.000)-690.000,0),max(abs(Y-540.000)-270.000,0)),"
       "270.000))',boxblur=luma_radius=0:luma_power=0:alpha_radius=37.80:alpha_power=1"
       "[rvnmatte];[rvnmaskin][rvnmatte]overlay=0:0:eof_action=repeat,format=yuv420p[v]"},
      {{{"type", "rectangle"}, {"x", 0.5}, {"y", 0.5}, {"w", 0.5}, {"h", 0.5}, {"feather", 0.01}},
       "[rvnmaskin];color=c=black:s=1920x1080:r=60:d=0.1,format=yuva444p,geq=lum='16':cb='128':"
       "cr='128':a='255*(1-between(X,960.000,1920.000)*between(Y,540.000,1080.000))',"
       "boxblur=luma_radius=0:luma_power=0:alpha_radius=1.00:alpha_power=1"
       "[rvnmatte];[rvnmaskin][rvnmatte]overlay=0:0:eof_action=repeat,format=yuv420p[v]"},
      {{{"type", "star"}}, ""},
      {{{"type", 5}}, ""},
      {{{"type", "ellipse"}, {"enabled", false}}, ""},
      {"ellipse", ""},
      {nullptr, ""},
  };
  // The head stops before its label, because the crop path renames it to [rvnmasked] and the matte
  // path to [rvnmaskin]; the rows supply that part.
  const std::string head = "[0:v]fps=60,scale=1920:1080,vignette=a=PI/4";
  for (const auto& c : cases) {
    std::string out = apply_clip_canvas_mask(GRAPH, Json(), c.mask);
    EXPECT_EQ(out, c.appended.empty() ? GRAPH : head + c.appended) << c.mask;
  }
  // With a canvas, the mask takes the canvas's output.
  std::string both =
      apply_clip_canvas_mask(GRAPH, {{"mode", "color"}}, {{"type", "ellipse"}, {"feather", 0}});
  EXPECT_NE(both.find("overlay=115:65:shortest=1,format=yuv420p[rvnmaskin];color=c=black"),
            std::string::npos)
      << both;
  // The first [v] found is also the last three characters, so the label occurs once. A second one
  // would leave two outputs with the same name.
  EXPECT_EQ(both.find("[v]"), both.size() - 3);
}

TEST(ClipTreatments, OrderAndTheLogNames) {
  testkit::TempDir fonts;
  Json clip = {{"adjustment", {{"preset", "mono"}}},
               {"caption", {{"text", "gg"}}},
               {"canvas", {{"mode", "color"}}},
               {"mask", {{"type", "ellipse"}}}};
  std::string g = apply_clip_treatments(GRAPH, clip, 2.0, fonts.path());
  size_t adjust = g.find("hue=s="), caption = g.find("drawtext="), canvas = g.find("[rvnbase]"),
         mask = g.find("[rvnmaskin]");
  // This one check covers the other three searches too. A failed find returns the largest size_t,
  // so once mask is known to be found, the chain of less-than tests fails if an earlier piece is
  // absent.
  ASSERT_NE(mask, std::string::npos) << g;
  EXPECT_LT(adjust, caption);
  EXPECT_LT(caption, canvas);
  EXPECT_LT(canvas, mask);
  EXPECT_EQ(drawn_treatments(clip, 2.0),
            (std::vector<std::string>{"adjustment", "caption", "canvas", "mask"}));
  // The four treatments are sent in forms that draw nothing. The unrelated kill field must appear
  // in neither list of names.
  Json nothing = {{"adjustment", {{"preset", "sepia"}}},
                  {"caption", {{"text", " "}}},
                  {"canvas", {{"mode", "off"}}},
                  {"mask", {{"type", "star"}}},
                  {"kill", 3}};
  EXPECT_EQ(apply_clip_treatments(GRAPH, nothing, 2.0, fonts.path()), GRAPH);
  EXPECT_TRUE(drawn_treatments(nothing, 2.0).empty());
  // Sent and not drawn: the render log names them; a null value counts as not sent.
  EXPECT_EQ(undrawn_treatments(nothing, 2.0),
            (std::vector<std::string>{"adjustment", "caption", "canvas", "mask"}));
  EXPECT_TRUE(undrawn_treatments(clip, 2.0).empty());
  // Three ways to be left out of the drawn list: the canvas was sent but is unusable, the mask is
  // null, and the adjustment is missing. The canvas alone is reported as undrawn.
  Json mixed = {{"caption", {{"text", "gg"}}}, {"canvas", {{"mode", "off"}}}, {"mask", nullptr}};
  EXPECT_EQ(drawn_treatments(mixed, 2.0), std::vector<std::string>{"caption"});
  EXPECT_EQ(undrawn_treatments(mixed, 2.0), std::vector<std::string>{"canvas"});
}

}  // namespace
}  // namespace rvn::render
