// Region texts, the similarity ratio, regions from sightings and the crop-frame filter chain.
#include "detect/region.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "core/error.h"
#include "detect/locate.h"

namespace rvn::detect {
namespace {

TEST(ParseRegion, AcceptedForms) {
  static const struct {
    const char* text;
    Fracs want;
  } cases[] = {
      {"0.55,0.18,0.88,0.52", {0.55, 0.18, 0.88, 0.52}},
      {"1056,194,1690,562@1920x1080", {0.55, 194.0 / 1080, 1690.0 / 1920, 562.0 / 1080}},
      {"1056,194,1690,562@1920X1080", {0.55, 194.0 / 1080, 1690.0 / 1920, 562.0 / 1080}},
      {"  0.1, 0.1 ,0.5,0.5, ", {0.1, 0.1, 0.5, 0.5}},
      {"-0.1,0,0.5,0.5", {0.0, 0.0, 0.5, 0.5}},
      {"0,0,2000,1000@1920x1080", {0.0, 0.0, 1.0, 1000.0 / 1080}},
      {"1e-1,0.2,0.3,0.4", {0.1, 0.2, 0.3, 0.4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HudRegion r = parse_region(c.text);
    EXPECT_NEAR(r.x0, c.want.x0, 1e-12);
    EXPECT_NEAR(r.y0, c.want.y0, 1e-12);
    EXPECT_NEAR(r.x1, c.want.x1, 1e-12);
    EXPECT_NEAR(r.y1, c.want.y1, 1e-12);
    EXPECT_EQ(r.hits, 0);
    EXPECT_EQ(r.source, "manual");
  }
  EXPECT_EQ(parse_region("0.55,0.18,0.88,0.52").text(),
            "(0.550,0.180,0.880,0.520) hits=0 [manual]");
  EXPECT_EQ(parse_region("0,0,1,1", "fixed").source, "fixed");
}

TEST(ParseRegion, EveryFailureSaysWhatIsWrong) {
  static const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"0.1,0.2,0.3", "region needs 4 numbers (x0,y0,x1,y1), got 3: '0.1,0.2,0.3'"},
      {"0.1,0.2,0.3,0.4,0.5@100x100",
       "region needs 4 numbers (x0,y0,x1,y1), got 5: '0.1,0.2,0.3,0.4,0.5'"},
      {"100,100,200,200",
       "fraction region has a value > 1 -- did you mean pixels? append '@WIDTHxHEIGHT' (e.g. "
       "'...@1920x1080')"},
      {"0.5,0.2,0.4,0.6", "region x1>x0 and y1>y0 required, got (0.5,0.2,0.4,0.6)"},
      {"0,0,0,50@200x100", "region x1>x0 and y1>y0 required, got (0.0,0.0,0.0,0.5)"},
      {"10,10,5,20@100x100", "region x1>x0 and y1>y0 required, got (0.1,0.1,0.05,0.2)"},
      {"1,2,3,4@0x1080", "bad @WxH dims 0x1080"},
      {"1,2,3,4@1920x-5", "bad @WxH dims 1920x-5"},
      {"1,2,3,4@1920", "bad @WxH in region '1920': expected WIDTHxHEIGHT, got 1 part"},
      {"1,2,3,4@19a0x1080", "bad @WxH in region '19a0x1080': '19a0' is not a whole number"},
      {"0.1,abc,0.3,0.4", "could not convert string to float: 'abc'"},
      {"0.1,nan,0.3,0.4", "could not convert string to float: 'nan'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_region(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(Similarity, RatcliffObershelp) {
  static const struct {
    const char* a;
    const char* b;
    double want;
  } cases[] = {
      {"blimination", "elimination", 20.0 / 22},
      {"knoclit", "knocked", 8.0 / 14},
      {"", "", 1.0},
      {"", "abc", 0.0},
      {"abc", "abc", 1.0},
      {"abc", "xyz", 0.0},
      // Ties between equally long blocks decide what is left to match. The earliest in a, then
      // the earliest in b: "a" pairs with b's first "a", leaving "xa" / "a" to match one more.
      {"axa", "aa", 4.0 / 5},
      {"aa", "axa", 4.0 / 5},
      {"abcd", "cdab", 4.0 / 8},
      {"ab", "aab", 4.0 / 5},
      // The recursion counts blocks on both sides of the longest one.
      {"xaaybbz", "qaacbbr", 8.0 / 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_NEAR(similarity(c.a, c.b), c.want, 1e-12);
  }
}

TEST(BuildRegion, ClusterUnionPaddingAndClamping) {
  // Three sightings close together and one on the far side: the lone one is left out.
  HudRegion r = build_region({{0.60, 0.20, 0.70, 0.25},
                              {0.61, 0.27, 0.72, 0.31},
                              {0.60, 0.33, 0.69, 0.37},
                              {0.05, 0.85, 0.15, 0.90}},
                             0.02, 0.22);
  EXPECT_EQ(r.hits, 3);
  EXPECT_EQ(r.source, "auto");
  EXPECT_NEAR(r.x0, 0.58, 1e-12);
  EXPECT_NEAR(r.y0, 0.18, 1e-12);
  EXPECT_NEAR(r.x1, 0.74, 1e-12);
  EXPECT_NEAR(r.y1, 0.39, 1e-12);

  // Padding is clamped to the frame.
  HudRegion edge = build_region({{0.0, 0.95, 0.3, 1.0}}, 0.03, 0.22);
  EXPECT_EQ(edge.x0, 0.0);
  EXPECT_NEAR(edge.y0, 0.92, 1e-12);
  EXPECT_NEAR(edge.x1, 0.33, 1e-12);
  EXPECT_EQ(edge.y1, 1.0);
  EXPECT_EQ(edge.hits, 1);

  // Two sightings far apart: the median lies between them and neither is within the tolerance
  // of it, so both are kept rather than none.
  HudRegion spread = build_region({{0.0, 0.0, 0.1, 0.1}, {0.8, 0.8, 0.9, 0.9}}, 0.0, 0.22);
  EXPECT_EQ(spread.hits, 2);
  EXPECT_EQ(spread.as_tuple(), (Fracs{0.0, 0.0, 0.9, 0.9}));
}

TEST(Crop, TruncatesEdgesAndBoxFracsTakesMinMax) {
  cv::Mat frame(100, 200, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::Mat c = crop(frame, Fracs{0.1, 0.255, 0.5, 0.999});
  EXPECT_EQ(c.cols, 100 - 20);  // columns 20..99
  EXPECT_EQ(c.rows, 99 - 25);   // rows 25..98
  EXPECT_TRUE(crop(frame, Fracs{0.5, 0.5, 0.502, 0.6}).empty());
  EXPECT_EQ(crop(frame, parse_region("0,0,1,1")).size(), frame.size());

  Quad q = {Point{30, 40}, Point{10, 45}, Point{25, 5}, Point{12, 20}};
  EXPECT_EQ(box_fracs(q, 100, 50), (Fracs{0.1, 0.1, 0.3, 0.9}));
}

TEST(CropFrames, FilterChain) {
  EXPECT_EQ(crop_frames_filter(0.5, Fracs{0.834, 0.02, 0.912, 0.076}, "5.0"),
            "fps=0.5,crop=iw*0.0780:ih*0.0560:iw*0.8340:ih*0.0200,scale=iw*5.0:ih*5.0");
  EXPECT_EQ(crop_frames_filter(1.0, Fracs{0.4, 0.03, 1.0, 0.25}, "2"),
            "fps=1.0,crop=iw*0.6000:ih*0.2200:iw*0.4000:ih*0.0300,scale=iw*2:ih*2");
  EXPECT_EQ(stride_frames(60, 1 / 0.5), 120);
  EXPECT_EQ(stride_frames(60, 1 / 2.0), 30);
  EXPECT_EQ(stride_frames(60, 0.4), 24);
  EXPECT_EQ(stride_frames(25, 0.1), 2);   // 2.5 rounds to even
  EXPECT_EQ(stride_frames(30, 0.01), 1);  // never below one frame
}

}  // namespace
}  // namespace rvn::detect
