// The montage timeline arithmetic: the beat quantiser, reading clip entries, and where the kills,
// cuts and their accents fall once the segments are measured.
#include "render/montage.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/error.h"

namespace rvn::render {
namespace {

TEST(Quantise, RoundsToWholeBeatsTiesToEvenWithAFloor) {
  static const struct {
    double x, bdur;
    int lo;
    double want;
  } cases[] = {
      {1.25, 0.5, 1, 1.0},  // 2.5 beats -> 2
      {1.75, 0.5, 1, 2.0},  // 3.5 beats -> 4
      {0.4, 0.5, 1, 0.5},   // under one beat -> the floor
      {0.0, 0.5, 1, 0.5},
      {-2.0, 0.5, 1, 0.5},  // a kill before the window start still keeps a beat
      {0.6, 0.5, 2, 1.0},   // body floor of two beats
      {7.74, 0.46875, 2, 17 * 0.46875},
      {1.0, 0.46875, 1, 2 * 0.46875},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(quantise(c.x, c.bdur, c.lo), c.want) << c.x << " / " << c.bdur;
}

TEST(PlannedLengths, EverySegmentEndsOnTheFrameNearestTheBeatGrid) {
  // A tempo whose beat is no whole number of frames: rounding each cut on its own would let
  // the error grow by up to a frame per segment.
  const double bdur = 60.0 / 128;
  std::vector<MontageClip> clips;
  for (int i = 0; i < 24; ++i) {
    MontageClip c;
    c.start = 1.0 + 0.1 * i;
    c.end = c.start + 1.3 + 0.37 * (i % 5);
    if (i % 3 != 1) c.kill = c.start + 0.6 + 0.21 * (i % 4);
    clips.push_back(c);
  }
  for (double start : {0.0, 479 / 60.0}) {
    SCOPED_TRACE(start);
    std::vector<double> lengths = planned_lengths(clips, bdur, start);
    ASSERT_EQ(lengths.size(), clips.size());
    double grid = start;
    long frames = std::lround(start * 60);
    for (size_t i = 0; i < clips.size(); ++i) {
      const MontageClip& c = clips[i];
      grid += c.kill ? quantise(*c.kill - c.start, bdur) + quantise(c.end - *c.kill, bdur)
                     : quantise(c.end - c.start, bdur, 2);
      double n = lengths[i] * 60 + 0.5;
      ASSERT_NEAR(n, std::round(n), 1e-9) << "not half a frame under a whole count";
      frames += std::lround(n);
      EXPECT_LE(std::abs(frames / 60.0 - grid), 0.5 / 60 + 1e-9) << "segment " << i;
    }
  }
}

TEST(MontageClipSpec, ReadsEntriesAndRefusesMalformedOnes) {
  MontageClip kill = montage_clip_from_json(Json{
      {"src", "/a.mp4"}, {"start", 1}, {"end", 4.5}, {"kill", 2.25}, {"vol", 3}, {"role", "hero"}});
  EXPECT_EQ(kill.src, "/a.mp4");
  EXPECT_DOUBLE_EQ(kill.start, 1);
  ASSERT_TRUE(kill.kill);
  EXPECT_DOUBLE_EQ(*kill.kill, 2.25);
  EXPECT_DOUBLE_EQ(kill.vol, 2.0);  // clamped like the mix does
  EXPECT_EQ(kill.record["role"], "hero");

  MontageClip body = montage_clip_from_json(Json{{"src", "/a.mp4"}, {"end", 3}, {"kill", nullptr}});
  EXPECT_FALSE(body.kill);
  EXPECT_DOUBLE_EQ(body.start, 0.0);
  EXPECT_EQ(body.motion, "auto");

  static const Json bad[] = {
      Json("a.mp4"),
      Json{{"end", 3}},
      Json{{"src", ""}, {"end", 3}},
      Json{{"src", "/a.mp4"}},
      Json{{"src", "/a.mp4"}, {"end", "3"}},
      Json{{"src", "/a.mp4"}, {"end", 3}, {"kill", "1"}},
      Json{{"src", "/a.mp4"}, {"end", 3}, {"start", Json::array()}},
  };
  for (const Json& b : bad) {
    try {
      montage_clip_from_json(b);
      ADD_FAILURE() << "accepted " << b.dump();
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("bad clip in the montage spec: ", 0), 0u) << e.what();
    }
  }
}

TEST(MontageClipSpec, IntroNeedsASource) {
  EXPECT_FALSE(intro_clip_from_json(Json()));
  EXPECT_FALSE(intro_clip_from_json(Json{{"start", 0}, {"end", 4}}));
  auto intro = intro_clip_from_json(Json{{"src", "/i.mp4"}, {"start", 2}, {"vol", 0.5}});
  ASSERT_TRUE(intro);
  EXPECT_DOUBLE_EQ(intro->start, 2);
  EXPECT_FALSE(intro->end);
  EXPECT_DOUBLE_EQ(intro->vol, 0.5);
}

PlacedSegment kill_segment(double length, double k, double accent = 1.0, Json clip = {}) {
  if (clip.is_null()) clip = Json{{"kill", 1.0}};
  return PlacedSegment{length, 1.0, clip, {k}, accent, "standard", "elim"};
}
PlacedSegment body_segment(double length, Json clip = Json::object()) {
  return PlacedSegment{length, 1.0, clip, {}, 1.0, "", ""};
}
PlacedSegment intro_segment(double length) {
  return PlacedSegment{length, 1.0, std::nullopt, {}, 1.0, "", ""};
}

TEST(PlaceEvents, BodyFirstThenKillPutsTheKillCutOnTheBoundary) {
  auto ev = place_events({body_segment(1.0), kill_segment(2.0, 0.5)}, "RAZAVA");
  EXPECT_EQ(ev.starts, (std::vector<double>{0.0, 1.0}));
  EXPECT_EQ(ev.kill_times, (std::vector<double>{1.5}));
  EXPECT_EQ(ev.cut_times, (std::vector<double>{1.0}));
  ASSERT_EQ(ev.cuts.size(), 1u);
  EXPECT_EQ(ev.cuts[0]["kind"], "kill_cut");
  EXPECT_DOUBLE_EQ(ev.cuts[0]["t"].get<double>(), 1.0);
  ASSERT_EQ(ev.impacts.size(), 1u);
  EXPECT_DOUBLE_EQ(ev.impacts[0]["t"].get<double>(), 1.5);
  EXPECT_EQ(ev.impacts[0]["lane"], "standard");
  EXPECT_TRUE(ev.impacts[0]["sfx_weight"].is_number());
  EXPECT_DOUBLE_EQ(ev.total, 3.0);
}

TEST(PlaceEvents, AfterAnIntroTheFirstKillCutSitsOnTheIntroEnd) {
  auto ev = place_events({intro_segment(3.75), kill_segment(2.0, 1.0)}, "RAZAVA");
  EXPECT_EQ(ev.cut_times, (std::vector<double>{3.75}));
  ASSERT_EQ(ev.cuts.size(), 1u);
  EXPECT_EQ(ev.cuts[0]["kind"], "kill_cut");
  EXPECT_DOUBLE_EQ(ev.cuts[0]["t"].get<double>(), 3.75);
  EXPECT_EQ(ev.kill_times, (std::vector<double>{4.75}));
}

TEST(PlaceEvents, CutAccentsFollowTheClipOnEachSideOfTheBoundary) {
  // Kill accents are clamped into the whoosh's range; a body clip only sounds when it opens a
  // section; the boundary into a replay tail (no clip record) is silent.
  auto ev = place_events(
      {kill_segment(2.0, 1.0), kill_segment(2.0, 1.0, 1.5), kill_segment(2.0, 1.0, 0.3),
       body_segment(1.0, Json{{"role", "hero"}}), body_segment(1.0, Json{{"role", "hero"}}),
       body_segment(1.0), body_segment(1.0, Json{{"section_change", true}}), intro_segment(3.0)},
      "RAZAVA");
  ASSERT_EQ(ev.cut_times.size(), 7u);
  ASSERT_EQ(ev.cuts.size(), 4u);
  EXPECT_DOUBLE_EQ(ev.cuts[0]["strength"].get<double>(), 1.25);
  EXPECT_DOUBLE_EQ(ev.cuts[1]["strength"].get<double>(), 0.55);
  EXPECT_EQ(ev.cuts[2]["kind"], "section");  // hero after a kill clip without a role
  EXPECT_DOUBLE_EQ(ev.cuts[2]["t"].get<double>(), 6.0);
  EXPECT_DOUBLE_EQ(ev.cuts[2]["strength"].get<double>(), 0.65);
  EXPECT_EQ(ev.cuts[3]["kind"], "section");  // the declared change
  EXPECT_DOUBLE_EQ(ev.cuts[3]["t"].get<double>(), 9.0);
  EXPECT_EQ(ev.kill_times, (std::vector<double>{1.0, 3.0, 5.0}));
}

TEST(PlaceEvents, AShortenedSegmentShiftsEveryLaterEvent) {
  // A window clamped at the source's start is measured shorter; later kills move with it instead
  // of drifting away from their sound.
  auto nominal = place_events({kill_segment(1.5, 0.5), kill_segment(1.5, 0.5)}, "RAZAVA");
  auto clamped = place_events({kill_segment(1.4, 0.4), kill_segment(1.5, 0.5)}, "RAZAVA");
  EXPECT_NEAR(nominal.kill_times[1] - clamped.kill_times[1], 0.1, 1e-9);
  EXPECT_NEAR(nominal.cut_times[0] - clamped.cut_times[0], 0.1, 1e-9);
}

TEST(IntroWindow, TheLastSecondsOfTheChosenWindow) {
  static const struct {
    const char* what;
    double Q, start;
    std::optional<double> end;
    double from, length;
  } cases[] = {
      {"a long window gives its last Q seconds", 3.75, 1.0, 9.0, 5.25, 3.75},
      {"no end: start + Q", 3.75, 2.0, std::nullopt, 2.0, 3.75},
      {"a window shorter than Q is used whole", 3.75, 1.0, 3.0, 1.0, 2.0},
      {"an end before the start keeps 0.1 s", 3.75, 4.0, 3.0, 4.0, 0.1},
  };
  for (const auto& c : cases) {
    IntroWindow w = intro_window(c.Q, c.start, c.end);
    EXPECT_NEAR(w.from, c.from, 1e-9) << c.what;
    EXPECT_NEAR(w.length, c.length, 1e-9) << c.what;
  }
}

}  // namespace
}  // namespace rvn::render
