// Layout rules without media: banner reading, sampling, the priors, clustering and gates on
// scripted answers, the re-centring geometry and every graph as text.
#include "shorts/layout.h"

#include <gtest/gtest.h>

namespace rvn::shorts {
namespace {

// Builds one scripted answer in the shape the detector expects from the model. The defaults
// describe a confident face camera, so a test spells out only what it varies. The notes come from
// the kind, which is why later expectations read "face cam" or "hand cam".
Json det(double x, double y, double w, double h, const std::string& kind = "face",
         double conf = 0.9, const std::string& shape = "rectangle", bool present = true) {
  return Json{{"facecam_present", present},
              {"x", x},
              {"y", y},
              {"w", w},
              {"h", h},
              {"confidence", conf},
              {"shape", shape},
              {"kind", kind},
              {"notes", kind + " cam"}};
}

// Gives the n-th answer the time 10n seconds, so three answers get 10, 20 and 30. The times matter
// only as labels in rejection texts; the tests of those texts pass their own.
std::vector<double> times_for(size_t n) {
  std::vector<double> t;
  for (size_t i = 0; i < n; ++i) t.push_back(10.0 * static_cast<double>(i + 1));
  return t;
}

// Runs the rules after the model calls, with one time per answer so that both lists have equal
// length. An empty optional is a sample that gave no usable record: it still counts as probed.
Json layout_of(const std::vector<std::optional<Json>>& answers, int sw = 1920, int sh = 1080) {
  return layout_from_detections(sw, sh, times_for(answers.size()), answers);
}

TEST(LayoutProbe, BannerDimsAndDuration) {
  // The banner is built to mislead: an audio stream comes first, the hex codec tags contain an "x"
  // between digits, and a second video stream has another size.
  const std::string banner =
      "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'a.mp4':\n"
      "  Duration: 01:02:03.45, start: 0.000000, bitrate: 9 kb/s\n"
      "  Stream #0:0[0x1](und): Audio: aac (LC) (mp4a / 0x6134706D), 48000 Hz, stereo\n"
      "  Stream #0:1[0x2](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(progressive), "
      "1920x1080 [SAR 1:1 DAR 16:9], 60 fps\n"
      "  Stream #0:2[0x3](und): Video: png, rgb24, 640x360\n";
  // The first video stream wins, so the later 640x360 picture must not replace it.
  EXPECT_EQ(dims_from_banner(banner), std::make_pair(1920, 1080));
  // 1 h, 2 min and 3.45 s make 3600 + 120 + 3.45 seconds.
  EXPECT_DOUBLE_EQ(*duration_from_banner(banner), 3723.45);
  // Sizes inside codec tags or with too few digits do not count.
  EXPECT_FALSE(dims_from_banner("Stream #0:0: Video: h264 (avc1 / 0x31637661), 64x64\n"));
  EXPECT_FALSE(dims_from_banner("no streams at all"));
  // An unknown duration has to come back as no value, not as zero, because sampling has a separate
  // plan for it.
  EXPECT_FALSE(duration_from_banner("Duration: N/A"));
}

TEST(LayoutProbe, DefaultSampling) {
  // Up to at least three minutes the samples sit at a quarter, half and three quarters of the
  // length.
  EXPECT_EQ(default_sample_times(10.0), (std::vector<double>{2.5, 5.0, 7.5}));
  EXPECT_EQ(default_sample_times(180.0), (std::vector<double>{45.0, 90.0, 135.0}));
  // An hour gets twelve evenly spaced samples that stay 60 s clear of both ends. The step is (3540
  // - 60) / 11 = 316.36 s, so the second falls at 376.36 after rounding to hundredths.
  std::vector<double> hour = default_sample_times(3600.0);
  ASSERT_EQ(hour.size(), 12u);
  EXPECT_DOUBLE_EQ(hour.front(), 60.0);
  EXPECT_DOUBLE_EQ(hour[1], 376.36);
  EXPECT_DOUBLE_EQ(hour.back(), 3540.0);
  EXPECT_EQ(
      default_sample_times(std::nullopt),
      (std::vector<double>{180, 360, 540, 720, 900, 1200, 1500, 1800, 2100, 2400, 2700, 3000}));
}

TEST(LayoutPriors, RejectionTexts) {
  // All limits work on fractions of the frame, not on pixels: 0.45 by 0.2 has aspect 2.25 here,
  // although on a 16:9 picture it would be 4 in pixels. The rows are chosen so that the expected
  // reason is the one that applies; the too-wide box, for instance, has an aspect of exactly 2.0
  // and a centre below the middle band.
  static const struct {
    NormBox box;
    const char* reason;  // null: passes
  } cases[] = {
      {{0.8, 0.7, 0.0, 0.2}, "zero-size box"},
      {{0.1, 0.1, 0.2, -0.1}, "zero-size box"},
      {{0.2, 0.6, 0.6, 0.3}, "too wide (0.60 > 0.5)"},
      {{0.4, 0.4, 0.2, 0.2}, "bbox center (0.50,0.50) in inner 30% — likely menu/kill-cam"},
      {{0.8, 0.1, 0.1, 0.3}, "aspect ratio 0.33 outside [0.5, 2.0]"},
      {{0.0, 0.8, 0.45, 0.2}, "aspect ratio 2.25 outside [0.5, 2.0]"},
      // On the band's edge is not inside it.
      {{0.25, 0.25, 0.2, 0.2}, nullptr},
      {{0.75, 0.7, 0.2, 0.25}, nullptr},
  };
  for (const auto& c : cases) {
    auto why = prior_rejection(c.box);
    if (c.reason)
      EXPECT_EQ(why.value_or("(passes)"), c.reason);
    else
      EXPECT_FALSE(why) << *why;
  }
  EXPECT_DOUBLE_EQ(box_iou({0, 0, 0.2, 0.2}, {0.5, 0.5, 0.2, 0.2}), 0.0);
  // The overlap is 0.3 x 0.4 = 0.12 and the union 0.16 + 0.16 - 0.12 = 0.20. The tolerance is
  // needed because these decimals have no exact binary form.
  EXPECT_NEAR(box_iou({0, 0, 0.4, 0.4}, {0.1, 0, 0.4, 0.4}), 0.6, 1e-12);
}

TEST(LayoutDetection, SteadyCameraFoundWithItsPixelBox) {
  Json l = layout_of({det(0.75, 0.75, 0.2, 0.25, "face", 0.9, "rounded_rect"),
                      det(0.75, 0.75, 0.2, 0.25, "face", 0.8, "rectangle"),
                      det(0.75, 0.75, 0.2, 0.25, "face", 0.7, "rounded_rect")});
  EXPECT_TRUE(l["facecam_found"]);
  // The normalised box times the source size: 0.75 x 1920 = 1440, 0.75 x 1080 = 810, 0.2 x 1920 =
  // 384 and 0.25 x 1080 = 270.
  EXPECT_EQ(l["facecam_box_px"], (Json{{"x", 1440}, {"y", 810}, {"w", 384}, {"h", 270}}));
  EXPECT_EQ(l["facecam_normalized"]["x"], 0.75);
  // This is the cluster's share of the accepted detections, 3 of 3. The model's own confidences
  // are averaged separately in the next field: (0.9 + 0.8 + 0.7) / 3 = 0.8.
  EXPECT_EQ(l["confidence"], 1.0);
  EXPECT_EQ(l["per_frame_avg_confidence"], 0.8);
  EXPECT_EQ(l["cluster_size"], 3);
  EXPECT_EQ(l["cluster_count"], 1);
  EXPECT_EQ(l["center_stddev"], 0.0);
  EXPECT_EQ(l["shape"], "rounded_rect");
  EXPECT_EQ(l["cam_kind"], "face");
  EXPECT_EQ(l["notes"], "face cam");
  EXPECT_EQ(l["samples_probed"], 3);
  EXPECT_EQ(l["samples_with_detection"], 3);
  // With nothing rejected the key is still written, as an empty array.
  EXPECT_EQ(l["rejected_by_priors"], Json::array());

  // Odd pixels round down to even; a box past the right edge is cut at it.
  Json edge = layout_of({det(0.9, 0.0013, 0.2, 0.2), det(0.9, 0.0013, 0.2, 0.2)});
  // y is 0.0013 x 1080 = 1.4, which becomes 1 and then the even 0. The width would be 384 from x =
  // 1728, but only 192 pixels remain before the edge at 1920.
  EXPECT_EQ(edge["facecam_box_px"], (Json{{"x", 1728}, {"y", 0}, {"w", 192}, {"h", 216}}));
}

TEST(LayoutDetection, MisreadsAreOutvotedOrRejected) {
  // A portrait misread at another place loses to the steady corner box.
  Json l =
      layout_of({det(0.75, 0.7, 0.2, 0.25), det(0.76, 0.7, 0.2, 0.25), det(0.02, 0.05, 0.15, 0.25),
                 det(0.75, 0.71, 0.2, 0.25), det(0.75, 0.7, 0.2, 0.25)});
  EXPECT_TRUE(l["facecam_found"]);
  EXPECT_EQ(l["cluster_size"], 4);
  // The lone misread forms a cluster of its own, so the winner holds 4 of 5 detections and the
  // confidence is 0.8.
  EXPECT_EQ(l["cluster_count"], 2);
  EXPECT_EQ(l["confidence"], 0.8);
  // The mean 0.7525 x 1920 gives 1444.8, cut down to an even pixel.
  EXPECT_EQ(l["facecam_box_px"]["x"], 1444);  // mean of 0.75, 0.76, 0.75, 0.75

  // A kill-cam in the middle, a too-wide and a badly shaped box are each rejected with their
  // text; absent and camera-less answers are simply not counted.
  Json r = layout_from_detections(
      1920, 1080, {2.5, 5.0, 7.5, 10.4, 12, 14},
      {det(0.4, 0.4, 0.2, 0.2), det(0.2, 0.6, 0.6, 0.3), det(0.8, 0.1, 0.1, 0.3), std::nullopt,
       det(0, 0, 0, 0, "none", 0.9, "none", false), det(0.75, 0.7, 0.2, 0.25)});
  // Times are printed as whole seconds with halves going to the even number: 2.5 becomes 2 and 7.5
  // becomes 8.
  EXPECT_EQ(r["rejected_by_priors"],
            (Json{"t=2: bbox center (0.50,0.50) in inner 30% — likely menu/kill-cam",
                  "t=5: too wide (0.60 > 0.5)", "t=8: aspect ratio 0.33 outside [0.5, 2.0]"}));
  EXPECT_EQ(r["samples_probed"], 6);
  EXPECT_EQ(r["samples_with_detection"], 1);
  // One accepted box out of six samples is enough, since the hit rate is taken over accepted
  // detections (1 of 1). Over all probed samples it would be 0.17 and fail the 0.4 gate.
  EXPECT_TRUE(r["facecam_found"]);
}

TEST(LayoutDetection, GatesAndClusterChoice) {
  // The cluster is chosen first and gated afterwards. A face cluster is preferred to a hand
  // cluster even when smaller, and if it then fails the gate there is no second try: with two
  // faces and four hands the rate is 2 / 6 = 0.33, and the hands' 0.67 does not rescue the result.
  static const struct {
    const char* name;
    std::vector<std::optional<Json>> answers;
    bool found;
    // Rounded to three decimals, and reported even when a gate turns the cluster down.
    double confidence;
    // On success the note of a detection, otherwise the gate that failed. In the wandering row the
    // centres lie at x = 0.5, 0.6 and 0.4, so the deviation is sqrt(0.02 / 3) = 0.082, dividing by
    // the count and not by one less. Both later boxes overlap the first by an IoU of 0.6, which
    // keeps them in one cluster.
    const char* notes;
    int cluster_count;     // -1: not written
    const char* cam_kind;  // found only
  } cases[] = {
      {"five of eight in one corner",
       {det(0.75, 0.7, 0.2, 0.25), det(0.75, 0.7, 0.2, 0.25), det(0.02, 0.05, 0.15, 0.2),
        det(0.75, 0.7, 0.2, 0.25), det(0.8, 0.05, 0.15, 0.2), det(0.75, 0.7, 0.2, 0.25),
        det(0.02, 0.7, 0.15, 0.2), det(0.75, 0.7, 0.2, 0.25)},
       true,
       0.625,
       "face cam",
       4,
       "face"},
      {"three faces beat three hands",
       {det(0.0, 0.7, 0.4, 0.3, "hand"), det(0.75, 0.0, 0.2, 0.25, "face"),
        det(0.0, 0.7, 0.4, 0.3, "hand"), det(0.75, 0.0, 0.2, 0.25, "face"),
        det(0.0, 0.7, 0.4, 0.3, "hand"), det(0.75, 0.0, 0.2, 0.25, "face")},
       true,
       0.5,
       "face cam",
       2,
       "face"},
      {"a face cluster of two is chosen over four hands, and is too rare",
       {det(0.0, 0.7, 0.4, 0.3, "hand"), det(0.0, 0.7, 0.4, 0.3, "hand"),
        det(0.75, 0.0, 0.2, 0.25, "face"), det(0.0, 0.7, 0.4, 0.3, "hand"),
        det(0.75, 0.0, 0.2, 0.25, "face"), det(0.0, 0.7, 0.4, 0.3, "hand")},
       false,
       0.333,
       "top cluster hit rate 0.33 < 0.4",
       2,
       nullptr},
      {"hands only make a hand camera",
       {det(0.0, 0.7, 0.4, 0.3, "hand"), det(0.0, 0.7, 0.4, 0.3, "hand")},
       true,
       1.0,
       "hand cam",
       1,
       "hand"},
      {"one cluster wandering",
       {det(0.3, 0.0, 0.4, 0.4), det(0.4, 0.0, 0.4, 0.4), det(0.2, 0.0, 0.4, 0.4)},
       false,
       1.0,
       "bbox center stddev 0.082 > 0.08 — unstable cam location",
       1,
       nullptr},
      {"nothing passes",
       {std::nullopt, det(0.4, 0.4, 0.2, 0.2)},
       false,
       0.0,
       "no detection passed priors",
       -1,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json l = layout_of(c.answers);
    EXPECT_EQ(l["facecam_found"], c.found);
    EXPECT_EQ(l["confidence"], c.confidence);
    EXPECT_EQ(l["notes"], c.notes);
    // When no detection passes, clustering has nothing to count and the key stays absent.
    if (c.cluster_count < 0)
      EXPECT_FALSE(l.contains("cluster_count"));
    else
      EXPECT_EQ(l["cluster_count"], c.cluster_count);
    // The expected kind is null in the rows without a camera, so it may be compared only here.
    if (c.found) {
      EXPECT_EQ(l["cam_kind"], c.cam_kind);
    } else {
      EXPECT_FALSE(l.contains("facecam_box_px"));
      // Without a box the reader returns nothing, and the graph builders rely on that to choose
      // their fallback.
      EXPECT_FALSE(camera_box(l));
    }
  }
}

// The face is given in pixels of the camera box, the result in pixels of the source. In the first
// row the face centre (190, 100) is (1694, 884) in the source; the width is about three times 80,
// or 242, and 242 / 172 is the aspect of the 1080x768 top band. In the second row only 50 px lie
// above the centre, so the height is 50 / 0.52 = 96 and the width shrinks with it.
TEST(LayoutRecentre, FaceBoxGeometry) {
  const PixelBox cam{1504, 784, 384, 288};
  static const struct {
    FaceBox face;
    std::optional<PixelBox> out;
  } cases[] = {
      // The face fills a third of the width; 52 % of the height above its centre.
      {{150, 60, 80, 80}, PixelBox{1573, 795, 242, 172}},
      // A face near the box top: the height is what limits, the width follows the aspect.
      {{150, 10, 80, 80}, PixelBox{1627, 785, 134, 96}},
      // Too small a result keeps the detected box.
      {{150, 60, 20, 20}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = recentred_box(cam, c.face, 1920, 1080);
    // Must stop the test on a mismatch, because the block below reads both optionals after
    // checking only one.
    ASSERT_EQ(got.has_value(), c.out.has_value());
    if (got) {
      EXPECT_EQ(got->x, c.out->x);
      EXPECT_EQ(got->y, c.out->y);
      EXPECT_EQ(got->w, c.out->w);
      EXPECT_EQ(got->h, c.out->h);
    }
  }
}

// Holds just the two keys the camera builders need here; there is no source size in it.
Json found_layout() {
  return Json{{"facecam_found", true},
              {"facecam_box_px", {{"x", 1504}, {"y", 784}, {"w", 384}, {"h", 288}}}};
}

// Graphs are compared character by character, so a change to a label, a number or the order of
// filters must be repeated here.
TEST(LayoutGraphs, EveryBuilderAsText) {
  const std::string crop = "scale=-2:1920:flags=lanczos,crop=1080:1920";
  // The blur runs at an eighth of the size (135x240) and is scaled back up, so a sigma of 4 acts
  // like about 32 at full size for far less work.
  const std::string blur =
      "scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920,scale=135:240:flags="
      "bilinear,gblur=sigma=4,scale=1080:1920:flags=bilinear";
  const Json cam = found_layout();
  EXPECT_EQ(build_center_crop_filter(), crop);
  // The two bands share the width 1080, which vstack requires, and their heights 768 + 1152 fill
  // the 1920 lines.
  EXPECT_EQ(build_filter_from_layout(cam),
            "[0:v]split=2[s1][s2];[s1]crop=384:288:1504:784,hqdn3d=4:3:6:4.5,scale=1080:768:flags="
            "lanczos+accurate_rnd+full_chroma_int,unsharp=luma_msize_x=7:luma_msize_y=7:luma_"
            "amount=1.5:chroma_msize_x=7:chroma_msize_y=7:chroma_amount=0.6,cas=strength=0.6[face]"
            ";[s2]scale=1080:1152:flags=lanczos:force_original_aspect_ratio=increase,crop=1080:"
            "1152[game];[face][game]vstack=inputs=2");
  // The 428x320 picture gets a 2 px border on each side, making 432x324. With a 24 px margin the
  // far positions are 1080 - 432 - 24 = 624 and 1920 - 324 - 24 = 1572. An unknown position lands
  // at the bottom right.
  const std::string corner_tail =
      ",hqdn3d=4:3:6:4.5,scale=428:320:flags=lanczos+accurate_rnd+full_chroma_int,unsharp=luma_"
      "msize_x=5:luma_msize_y=5:luma_amount=1.2:chroma_msize_x=5:chroma_msize_y=5:chroma_amount="
      "0.4,pad=432:324:2:2:color=black@0.85[cam];[bg][cam]overlay=";
  for (const auto& [pos, xy] :
       std::vector<std::pair<std::string, std::string>>{{"top_left", "24:24"},
                                                        {"top_right", "624:24"},
                                                        {"bottom_left", "24:1572"},
                                                        {"bottom_right", "624:1572"},
                                                        {"middle", "624:1572"}})
    EXPECT_EQ(build_corner_cam_filter(cam, pos),
              "[0:v]split=2[s1][s2];[s1]scale=-2:1920:flags=lanczos,crop=1080:1920[bg];[s2]crop="
              "384:288:1504:784" +
                  corner_tail + xy + ":format=auto")
        << pos;
  const std::string halden_plain =
      "[0:v]split=2[bg][orig];[bg]" + blur +
      ",eq=brightness=-0.12:saturation=0.55[bg_out];[orig]scale=950:-2:flags=lanczos[sharp];"
      "[bg_out][sharp]overlay=x=(W-w)/2:y=(H-h)/2:format=auto";
  EXPECT_EQ(build_halden_filter(cam, false), halden_plain);
  // The camera needs a third copy of the input. The centred 950 px insert spans x 65 to 1015, so a
  // 200 px camera at 803 ends 12 px inside its right edge.
  EXPECT_EQ(build_halden_filter(cam, true),
            "[0:v]split=3[bg][orig][cam_src];[bg]" + blur +
                ",eq=brightness=-0.12:saturation=0.55[bg_out];[orig]scale=950:-2:flags=lanczos"
                "[sharp];[cam_src]crop=384:288:1504:784,scale=200:-2:flags=lanczos[cam];[bg_out]"
                "[sharp]overlay=x=(W-w)/2:y=(H-h)/2:format=auto[mid];[mid][cam]overlay=x=803:y=H-"
                "overlay_h-262:format=auto");
  // This builder takes no layout: its regions are fixed pixels for a 1920x1080 source. The middle
  // crop starts at (1920 - 864) / 2 = 528 and is enlarged 1.25 times, the minimap 1.4 times and
  // the bars 1.3 times.
  EXPECT_EQ(build_hybrid_filter(),
            "[0:v]split=4[bg][gp][mm0][hp0];[bg]" + blur +
                "[bgb];[gp]crop=864:1080:528:0,scale=1080:1350:flags=lanczos[gps];[bgb][gps]"
                "overlay=(W-w)/2:(H-h)/2[base];[mm0]crop=182:195:1742:6,scale=255:273:flags="
                "lanczos[mm];[base][mm]overlay=W-w-16:16[b2];[hp0]crop=380:74:92:988,scale=494:96:"
                "flags=lanczos[hp];[b2][hp]overlay=16:H-h-22");
  // Square of side 288 around the box centre (1696, 928): top-left (1552, 784).
  const std::string circle_head =
      "[0:v]split=3[bg_src][game_src][cam_src];[bg_src]" + blur +
      ",eq=brightness=-0.05:saturation=1.1[bg];[game_src]scale=1080:-2:flags=lanczos[game];[bg]"
      "[game]overlay=x=0:y=240[base];[cam_src]crop=288:288:1552:784,scale=540:540:flags=lanczos,"
      "format=yuva420p,geq=lum='p(X\\,Y)':a='255*max(0\\,min(1\\,(270-sqrt(pow(X-270\\,2)+pow(Y-"
      "270\\,2)))/22))'[circle];[base][circle]overlay=";
  // The mask in the head above is opaque up to 248 px from the centre and fades to nothing at 270.
  // With the flag set, bottom_center moves from x = 270 to 70; an unknown position is treated as
  // bottom_center.
  static const struct {
    const char* position;
    bool kills;
    const char* xy;
  } circles[] = {{"bottom_center", false, "x=270:y=1200"},
                 {"bottom_center", true, "x=70:y=1200"},
                 {"bottom_right", true, "x=470:y=1200"},
                 {"center", false, "x=270:y=830"},
                 {"nowhere", false, "x=270:y=1200"}};
  for (const auto& c : circles)
    EXPECT_EQ(build_circle_overlay_filter(cam, c.position, c.kills),
              circle_head + c.xy + ":format=auto")
        << c.position;

  // Without a found camera every camera layout is the centre crop, except the blurred one.
  const Json none{{"facecam_found", false}};
  // A record that says no camera and an empty record must behave alike.
  for (const char* style : {"facecam_on_top", "facecam_corner_top_left", "circle_overlay"}) {
    EXPECT_EQ(build_filter_for_style(style, none), crop) << style;
    EXPECT_EQ(build_filter_for_style(style, Json()), crop) << style;
  }
  // The blurred background and sharp insert need no camera, so only the overlay is dropped.
  EXPECT_EQ(build_filter_for_style("halden_blur_with_cam", none), halden_plain);
}

// Graph texts are already pinned above, so comparing with the builders' results is enough to show
// which one each style reaches.
TEST(LayoutGraphs, DispatchByStyle) {
  const Json cam = found_layout();
  EXPECT_EQ(build_filter_for_style("center_crop", cam), build_center_crop_filter());
  EXPECT_EQ(build_filter_for_style("hybrid", Json()), build_hybrid_filter());
  EXPECT_EQ(build_filter_for_style("facecam_on_top", cam), build_filter_from_layout(cam));
  for (const char* pos : {"top_left", "top_right", "bottom_left", "bottom_right"})
    EXPECT_EQ(build_filter_for_style(std::string("facecam_corner_") + pos, cam),
              build_corner_cam_filter(cam, pos));
  // Shows that the last two arguments get through: bottom_center with the flag set gives the same
  // graph as bottom_left without it.
  EXPECT_EQ(build_filter_for_style("circle_overlay", cam, std::nullopt, std::nullopt,
                                   "bottom_center", true),
            build_circle_overlay_filter(cam, "bottom_left", false));
  EXPECT_EQ(build_filter_for_style("halden_blur", cam), build_halden_filter(cam, false));
  EXPECT_EQ(build_filter_for_style("halden_blur_with_cam", cam), build_halden_filter(cam, true));
  // Style names are case-sensitive and unknown ones fall back to the centre crop. That includes
  // facecam_corner_middle, although the corner builder itself accepts "middle".
  for (const char* other : {"auto", "facecam_corner_middle", "", "HYBRID"})
    EXPECT_EQ(build_filter_for_style(other, cam), build_center_crop_filter()) << other;
}

}  // namespace
}  // namespace rvn::shorts
