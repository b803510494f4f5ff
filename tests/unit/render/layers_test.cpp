// Overlay layers as filter text: keyframe expressions and opacity, which files a layer may read,
// and the stage of each kind (positions, sizes, windows at 0 and past the end, fall-backs,
// hostile text), checked without running ffmpeg.
#include "render/layers.h"

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace rvn::render {
namespace {

// A plain substring test: it says that the part occurs somewhere, not where or how often, so
// callers pass pieces long enough to be unique.
bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The numbers after the field name are the value held before the first keyframe, the layer's start
// and its duration. Keyframe times count from the layer's start, so t 0.5 in a layer starting at 1
// appears as 1.500.
TEST(LayerKeyframes, ExpressionsMergeClampAndLimit) {
  EXPECT_FALSE(keyframe_expr(Json::array(), "x", 50, 1, 2));
  EXPECT_FALSE(keyframe_expr(Json{{{"t", 0}, {"y", 3}}}, "x", 50, 1, 2));
  // Neither entry is usable: the first holds its x as a string and the second is not an object.
  // With no usable keyframe left the result is empty, just as for an empty list.
  EXPECT_FALSE(keyframe_expr(Json{{{"t", 0}, {"x", "10"}}, 5}, "x", 50, 1, 2));
  EXPECT_EQ(*keyframe_expr(Json{{{"t", 0.5}, {"x", 10}}}, "x", 50, 1, 2),
            "if(gte(t,1.500),10.00000,50.00000)");
  // The keyframes are listed backwards and must come out sorted. The latest time is tested first,
  // so each inner branch only sees earlier times. Between 2 and 3 the value ramps: at t=2.5 it is
  // 10 + 20 * 0.5 = 20.
  EXPECT_EQ(*keyframe_expr(Json{{{"t", 1}, {"x", 30}}, {{"t", 0}, {"x", 10}}}, "x", 50, 2, 4),
            "if(gte(t,3.000),30.00000,"
            "if(gte(t,2.000),(10.00000+(20.00000)*min(1,max(0,(t-2.000)/1.000))),50.00000))");
  // Times agreeing to three decimals merge (the later listed wins); t is clamped to 0..D.
  EXPECT_EQ(
      *keyframe_expr(Json{{{"t", 1.0004}, {"x", 1}}, {{"t", 1.0001}, {"x", 2}}}, "x", 0, 0, 5),
      "if(gte(t,1.000),2.00000,0.00000)");
  // The keyframe time 9 lies past the duration 2, so it is clamped to 2 and lands at 1 + 2 =
  // 3.000.
  EXPECT_EQ(*keyframe_expr(Json{{{"t", 9}, {"x", 1}}}, "x", 0, 1, 2),
            "if(gte(t,3.000),1.00000,0.00000)");
  // Only the first 32 keyframes count.
  Json many = Json::array();
  // Each x equals its index, so the values in the text show which keyframes survived. The last
  // time is 3.9, well inside the duration of 10, so clamping cannot merge any of them.
  for (int i = 0; i < 40; ++i) many.push_back({{"t", i * 0.1}, {"x", i}});
  std::string e = *keyframe_expr(many, "x", 0, 0, 10);
  EXPECT_TRUE(has(e, "31.00000"));
  EXPECT_FALSE(has(e, "32.00000"));

  // Without keyframes a constant alpha factor is enough. With them the factor changes over time,
  // so geq computes it per pixel; its time variable is a capital T, which is why the expression is
  // not written with t here.
  EXPECT_EQ(alpha_filter(Json(), 0.5, 0, 2), "colorchannelmixer=aa=0.500");
  EXPECT_EQ(alpha_filter(Json{{{"t", 0}, {"opacity", 0.25}}}, 1, 1, 2),
            "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='alpha(X,Y)*(if(gte(T,1.000),0.25000,"
            "1.00000))'");
}

TEST(LayerSources, OnlyLocalFilesFromTheKnownFolders) {
  testkit::TempDir root;
  // The order is imports, clips, fonts and the ledger file. The folder "elsewhere" is deliberately
  // in none of them.
  LayerFolders f{root / "imports", root / "clips", root / "fonts", root / "clips/library.json"};
  for (const char* d : {"imports", "clips", "elsewhere"}) fs::create_directories(root / d);
  // Each file holds a single letter, so acceptance can depend only on the path, the extension and
  // the ledger, not on the media inside.
  for (const char* name :
       {"imports/logo.png", "imports/song.mp3", "imports/a.mp4", "imports/x.txt", "clips/c.mp4",
        "elsewhere/pic.png", "elsewhere/d.mp4", "elsewhere/e.mp4"})
    testkit::write_text(root / name, "x");
  // Only d.mp4 gets a ledger record. Its neighbour e.mp4 is the counter-check: same folder, same
  // extension, no record, refused.
  testkit::write_text(
      root / "clips/library.json",
      Json{{"clips", {{"id1", {{"path", (root / "elsewhere/d.mp4").string()}}}}}}.dump());
  // The link's own path is inside imports while its target is not, so a check of the unresolved
  // path alone would let it through.
  fs::create_symlink(root / "elsewhere/pic.png", root / "imports/link.png");
  static const struct {
    // A leading @ stands for the temporary root, whose path is known only at run time. Other
    // values are passed on exactly as written.
    const char* value;
    SourceKind kind;
    const char* file;  // "" : refused
  } cases[] = {
      {"/media/logo.png", SourceKind::picture, "imports/logo.png"},
      {"@/imports/logo.png", SourceKind::picture, "imports/logo.png"},
      {"/media/../elsewhere/pic.png", SourceKind::picture, ""},
      {"/media/link.png", SourceKind::picture, ""},  // a link out of the folder
      {"@/elsewhere/pic.png", SourceKind::picture, ""},
      {"https://example.org/logo.png", SourceKind::picture, ""},
      {"/media/x.txt", SourceKind::picture, ""},
      {"/media/logo.png", SourceKind::audio, ""},
      {"/media/song.mp3", SourceKind::audio, "imports/song.mp3"},
      {"/media/missing.png", SourceKind::picture, ""},
      {"/media/a.mp4", SourceKind::video, "imports/a.mp4"},
      {"@/clips/c.mp4", SourceKind::video, "clips/c.mp4"},
      {"@/elsewhere/d.mp4", SourceKind::video, "elsewhere/d.mp4"},  // recorded in the ledger
      {"@/elsewhere/e.mp4", SourceKind::video, ""},
      {"@/clips/c.mp4", SourceKind::audio, ""},
  };
  // The root is resolved first, so the expected paths still match when the temporary folder is
  // itself reached through a link.
  std::string base = fs::weakly_canonical(root.path()).string();
  for (const auto& c : cases) {
    std::string v = c.value;
    // Only the @ is dropped and the slash stays: "@/clips/c.mp4" becomes the root followed by
    // "/clips/c.mp4".
    if (v.rfind("@/", 0) == 0) v = base + v.substr(1);
    auto got = local_source(Json(v), c.kind, f);
    // An empty file name means the source must be refused. In the other branch value_or turns an
    // unexpected refusal into a failed comparison that names the value, instead of dereferencing
    // an empty optional.
    if (std::string(c.file).empty())
      EXPECT_FALSE(got) << c.value;
    else
      EXPECT_EQ(got.value_or(""), fs::path(base) / c.file) << c.value;
  }
  EXPECT_FALSE(local_source(Json(5), SourceKind::picture, f));
}

class LayerStages : public ::testing::Test {
 protected:
  // Only the imports folder and its three files are created. The clips and fonts folders and the
  // ledger are named but absent, so the stages must cope without them.
  LayerStages() {
    fs::create_directories(root_ / "imports");
    for (const char* n : {"p.png", "b.wav", "v.mp4"})
      testkit::write_text(root_ / "imports" / n, "x");
    folders_ = {root_ / "imports", root_ / "clips", root_ / "fonts", root_ / "none.json"};
  }
  // Builds the stage for one kind on a timeline of T seconds, with the layers stored under the key
  // of that kind. The log is cleared first, so checks on lines_ see only the latest call.
  std::optional<FinishStage> stage(const char* kind, Json layers, double T = 10) {
    lines_.clear();
    return layer_stage(Json{{kind, layers}}, kind, T, folders_,
                       [this](const std::string& l) { lines_.push_back(l); });
  }
  testkit::TempDir root_;
  LayerFolders folders_;
  std::vector<std::string> lines_;
};

TEST_F(LayerStages, EffectsTableAndFallbacks) {
  // Rows without a start or duration show the defaults, 0 and 0.18 s. The duration 0.01 in the
  // sparkle row is raised to 0.05, which gives the window 12.000 to 12.050.
  static const struct {
    Json layer;
    const char* filter;
  } cases[] = {
      {{{"effect", "blur"}, {"start", 1}, {"duration", 0.5}, {"strength", 0.5}},
       "boxblur=luma_radius=8:luma_power=1:enable='between(t,1.000,1.500)'"},
      {{{"effect", "glow"}, {"strength", 1}},
       "eq=brightness=0.0400:saturation=1.2200:enable='between(t,0.000,0.180)'"},
      {{{"effect", "vignette"}, {"strength", 1}},
       "vignette=PI/0.220:eval=frame:enable='between(t,0.000,0.180)'"},
      {{{"effect", "chromatic"}, {"strength", 0}},
       "rgbashift=rh=2:bh=-2:enable='between(t,0.000,0.180)'"},
      {{{"effect", "scanlines"}},
       "drawgrid=w=iw:h=8:t=1:c=black@0.289:enable='between(t,0.000,0.180)'"},
      {{{"effect", "impact"}, {"strength", 1}},
       "eq=contrast=1.4200:brightness=0.1500:saturation=1.1800:enable='between(t,0.000,0.180)'"},
      {{{"effect", "sparkle"}, {"start", 12}, {"duration", 0.01}},  // past the end: not clamped
       "drawbox=x=0:y=0:w=iw:h=ih:color=white@0.432:t=fill:enable='between(t,12.000,12.050)'"},
      {{{"effect", "flash"}, {"start", "soon"}, {"strength", 1}},  // unreadable: all fall back
       "drawbox=x=0:y=0:w=iw:h=ih:color=white@0.432:t=fill:enable='between(t,0.000,0.180)'"},
  };
  for (const auto& c : cases) {
    auto s = stage("effect_layers", Json::array({c.layer}));
    // Stops the test here, because the next line dereferences the stage.
    ASSERT_TRUE(s) << c.layer;
    EXPECT_EQ(s->chain, c.filter) << c.layer;
  }
  // At strength 1 on a 1920x1080 frame the factors give 1920 * 0.016 = 30.72 pixels across and
  // 1080 * 0.012 = 12.96 down. The two axes use different frequencies, so they do not move in
  // step.
  auto shake = stage("effect_layers", Json::array({{{"effect", "shake"}, {"strength", 1}}}));
  EXPECT_TRUE(has(shake->chain, "sin(t*55)*iw*0.0160") && has(shake->chain, "cos(t*47)*ih*0.0120"));
  // Neither layer names an effect, yet both are counted. The stage begins at the earliest start,
  // 2, although that layer is listed second.
  auto two = stage("effect_layers", Json::array({{{"start", 4}}, {{"start", 2}}}));
  EXPECT_DOUBLE_EQ(two->from, 2.0);
  EXPECT_EQ(lines_, std::vector<std::string>{"  added 2 timeline effect layer(s)"});
  // An empty list gives no stage and also logs nothing, not even a count of zero.
  EXPECT_FALSE(stage("effect_layers", Json::array()));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(LayerStages, TextAnimationsPositionsAndHostileText) {
  auto s = stage("text_layers", Json::array({{{"text", "  GG   wp "},
                                              {"start", 1},
                                              {"duration", 2},
                                              {"inAnimation", "none"},
                                              {"outAnimation", "none"}}}));
  ASSERT_TRUE(s);
  // Runs of spaces collapse and the ends are trimmed. With no position given the text is centred
  // at 50 % both ways, and with both animations off the alpha is a plain 1.
  EXPECT_TRUE(has(s->chain,
                  ":text=GG wp:fontsize=64:fontcolor=0xFFFFFF:borderw=3:"
                  "bordercolor=0x11151C:shadowcolor=0x000000@0.72:shadowx=2:shadowy=2:"
                  "x='w*0.50000-text_w/2':y='h*0.50000-text_h/2':alpha='1':"
                  "enable='between(t,1.000,3.000)':fix_bounds=1"))
      << s->chain;
  // spin is not an animation: it fades; slides move 8 % of the frame; opacity below 1 multiplies.
  auto a = stage("text_layers", Json::array({{{"text", "x"},
                                              {"start", 0},
                                              {"duration", 1},
                                              {"inAnimation", "spin"},
                                              {"outAnimation", "slide_up"},
                                              {"opacity", 0.5},
                                              {"size", 999},
                                              {"color", "#abc"},
                                              {"x", 150}}}));
  // The size 999 is capped at 240, and each digit of the short colour is doubled.
  EXPECT_TRUE(has(a->chain, "fontsize=240:fontcolor=0xAABBCC:"));
  // The x of 150 is clamped to 100 %. A text's position is its centre, so half of it hangs over
  // the right edge.
  EXPECT_TRUE(has(a->chain, "x='w*1.00000-text_w/2'"));
  // The out animation takes the last 0.22 s of the window, from 1 - 0.22 = 0.780. Halfway through,
  // at t=0.89, the text has risen by 0.5 * 0.08 of the height, 43.2 pixels on a 1080 frame.
  EXPECT_TRUE(has(a->chain, "y='h*0.50000-text_h/2-min(1,max(0,(t-0.780)/0.220))*h*0.08'"));
  // Only the fade-in shows up here: the slide out moves the text without fading it. The layer's
  // own opacity then multiplies the whole ramp.
  EXPECT_TRUE(
      has(a->chain, "alpha='(if(lt(t,0.000),0,if(lt(t,0.220),(t-0.000)/0.220,1)))*(0.50000)'"))
      << a->chain;
  // A text cannot end its option, the filter or the graph.
  auto h = stage("text_layers", Json::array({{{"text", "a',drawbox=c=red[v];"}}}));
  // The graph parser and the option parser each remove one level of escaping. The quote matters to
  // both and carries three backslashes in the emitted text; the comma, brackets and semicolon
  // matter only to the graph and carry one. The C++ literal doubles each of them again.
  EXPECT_TRUE(has(h->chain, ":text=a\\\\\\'\\,drawbox\\\\=c\\\\=red\\[v\\]\\;:")) << h->chain;
  // Empty texts are left out; nothing left: no stage.
  EXPECT_FALSE(stage("text_layers", Json::array({{{"text", "  "}}, {{"size", 40}}})));
}

TEST_F(LayerStages, AudioAccentsDropAndFade) {
  std::string wav = (root_ / "imports/b.wav").string();
  auto s = stage("audio_layers",
                 Json::array({{{"path", wav}, {"start", 10}},                // at T: dropped
                              {{"path", wav}, {"start", 1}, {"volume", 0}},  // silent: dropped
                              {{"path", "/media/b.wav"},
                               {"start", 2.5},
                               {"duration", 1.2},
                               {"fadeIn", 1.0},
                               {"volume", 3}}}));
  ASSERT_TRUE(s);
  // Dropped layers must not open an input, or the input numbers in the graph would no longer match
  // the files.
  ASSERT_EQ(s->inputs.size(), 1u);
  // The file repeats without end, so a short sound can fill a longer layer; the atrim in the graph
  // is what ends it.
  EXPECT_EQ(s->input_options[0], (std::vector<std::string>{"-stream_loop", "-1"}));
  std::string g = s->audio("[0:a]", "[a]", 1);
  // The layer is input 1, as passed in. Its volume 3 is capped at 2, its fade of 1.0 s comes out
  // as 0.6, and its start of 2.5 s becomes a delay of 2500 ms. The main sound is padded and cut to
  // exactly 10 s because amix takes its length from the first input; normalize=0 stops amix from
  // lowering each input.
  EXPECT_EQ(g,
            "[0:a]aresample=48000,apad=whole_dur=10.000,atrim=duration=10.000,"
            "asetpts=PTS-STARTPTS[rvna0];[1:a]atrim=duration=1.200,asetpts=PTS-STARTPTS,"
            "volume=2.0000,afade=t=in:st=0:d=0.600,adelay=2500:all=1[rvna1];[rvna0][rvna1]amix="
            "inputs=2:duration=first:dropout_transition=0:normalize=0,aresample=48000,alimiter="
            "limit=0.78:level=false:latency=true:attack=5:release=50,volume=-1.00dB[a]");
  EXPECT_EQ(lines_.back(), "  added 1 timeline audio layer(s)");
  // A web address is refused, which leaves nothing to mix: no stage, but a log line with the
  // layer's number counted from 1.
  EXPECT_FALSE(stage("audio_layers", Json::array({{{"path", "https://x.org/b.wav"}}})));
  EXPECT_TRUE(has(lines_.back(), "audio layer #1 skipped"));
}

TEST_F(LayerStages, PicturesStickersAndVideoLanes) {
  auto p =
      stage("image_layers",
            Json::array(
                {{{"path", "/media/p.png"}, {"start", 1}, {"duration", 2}, {"x", 0}, {"width", 20}},
                 {{"stickerKey", " Crown "}, {"start", 9.5}, {"duration", 5}},
                 {{"stickerKey", "unicorn"}}}));
  ASSERT_TRUE(p);
  // Only the imported picture needs an input. The sticker is drawn by filters, and the unknown key
  // is skipped.
  EXPECT_EQ(p->inputs.size(), 1u);
  // A still is a single frame; looping keeps it available for the whole timeline. The loop has no
  // end of its own, so the overlay's shortest=1 has to stop it with the main video.
  EXPECT_EQ(p->input_options[0], (std::vector<std::string>{"-loop", "1"}));
  std::string g = p->graph("[f0]", "[f1]", 1);
  // The width 20 is a percentage: 0.20 * 1920 = 384. Unlike a text's, a picture's x is a share of
  // the free space, so 0 puts it against the left edge and 100 against the right.
  EXPECT_TRUE(has(g,
                  "[f0]format=yuv420p[rvnibase0];[1:v]format=rgba,scale=384:-2:"
                  "force_original_aspect_ratio=decrease,format=rgba,colorchannelmixer=aa=1.000"
                  "[rvnimg1];[rvnibase0][rvnimg1]overlay=x='(main_w-overlay_w)*(0.00000)/100':"
                  "y='(main_h-overlay_h)*(50.00000)/100':eof_action=pass:shortest=1:"
                  "enable='between(t,1.000,3.000)'[rvnibase1]"))
      << g;
  // The sticker: its window is cut at the end; three crown bars in its accent; its label.
  EXPECT_TRUE(has(g, "color=0xF6D36B@1.000:t=fill:enable='between(t,9.500,10.000)':replace=1"));
  // Drawn on a transparent canvas whose alpha the boxes replace (a blended box stays invisible).
  EXPECT_TRUE(has(g, "d=10.000,format=yuva420p[rvnstickercanvas2]")) << g;
  // A box whose window is followed directly by a comma would lack replace=1, so no such box may
  // appear.
  EXPECT_FALSE(has(g, ":t=fill:enable='between(t,9.500,10.000)',")) << g;
  // The label is the trimmed key in capitals. Its size follows the frame, 1080 * 0.065 = 70.2, and
  // never drops below 18; the quotes keep the comma inside max from ending the filter.
  EXPECT_TRUE(has(g, ":text=CROWN:fontsize='max(18,h*0.065)':fontcolor=0xF6D36B:"));
  // The graph has to end in the requested output label, which the next stage connects to. The size
  // check comes first because size() - 4 would wrap around on a shorter text.
  EXPECT_TRUE(g.size() > 3 && g.substr(g.size() - 4) == "[f1]");
  EXPECT_TRUE(has(lines_.front(), "picture layer #3 skipped"));
  EXPECT_EQ(lines_.back(), "  added 1 imported picture layer(s) and 1 built-in sticker layer(s)");

  std::string v = (root_ / "imports/v.mp4").string();
  // The overlay is listed first and the backgrounds in reverse order of start, so the checks below
  // prove a reordering. None has a duration, which gives each 4 s.
  auto vs = stage("video_layers",
                  Json::array({{{"src", v}, {"start", 2}, {"width", 25}, {"sourceStart", -3}},
                               {{"src", v}, {"placement", "below"}, {"start", 4}, {"fit", "cover"}},
                               {{"src", v}, {"placement", "below"}, {"start", 1}}}));
  ASSERT_TRUE(vs);
  EXPECT_DOUBLE_EQ(vs->from, 1.0);
  // Must hold before index 2 is read below.
  ASSERT_EQ(vs->input_options.size(), 3u);
  // The third input is the overlay that was listed first. Its sourceStart of -3 is raised to 0, so
  // the seek is never negative.
  EXPECT_EQ(vs->input_options[2], (std::vector<std::string>{"-stream_loop", "-1", "-ss", "0.000"}));
  std::string vg = vs->graph("[f0]", "[f1]", 2);
  // Backgrounds by start (inputs 2 and 3), then the overlay (input 4) in its 480x270 box.
  EXPECT_TRUE(has(vg, "[f0]format=rgba,split=3[rvnvmain0][rvnfgsrc2][rvnfgsrc3]"));
  // Inside the window blend takes B, the branch built for input 2, and outside it A, the picture
  // so far. The window is 1 + 4 = 5 s at its end.
  EXPECT_TRUE(
      has(vg, "[rvnvmain0][rvnfg2]blend=all_expr='if(between(T,1.000,5.000),B,A)'[rvnvmain1]"));
  // A background runs over the whole 10 s timeline and is shown only by the blend window. To cover
  // the frame it is scaled up until both sides reach it, then the excess is cropped.
  EXPECT_TRUE(has(vg,
                  "[3:v]trim=duration=10.000,setpts=PTS-STARTPTS,scale=1920:1080:"
                  "force_original_aspect_ratio=increase,crop=1920:1080"));
  // An overlay is cut to its own 4 s and its timestamps are moved by its start of 2 s; without the
  // shift its frames would be used up from time 0. The default fit scales down and pads, so
  // nothing is cropped.
  EXPECT_TRUE(has(vg,
                  "[4:v]trim=duration=4.000,setpts=PTS-STARTPTS+2.000/TB,scale=480:270:"
                  "force_original_aspect_ratio=decrease,pad=480:270"));
  // The overlay goes onto the finished background picture, so it stays on top. The default x of 50
  // centres it.
  EXPECT_TRUE(has(vg, "[rvnvbase0][rvnvideo1]overlay=x='(main_w-overlay_w)*(50.00000)/100'"));
  EXPECT_TRUE(has(vg, "[rvnvbase1]format=yuv420p[f1]"));
  EXPECT_EQ(lines_.back(), "  added 3 authored video layer(s)");
}

}  // namespace
}  // namespace rvn::render
