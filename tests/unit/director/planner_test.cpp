/*
 * Checks how plan() turns ledger entries and a timeline into a draft, and checks the helpers
 * beneath it: beat counts per role, window fitting, story order and the spreading of pieces from
 * one clip. The helper tests work on bare candidates built by cand(); the plan tests build whole
 * ledger entries from entry() and seg(), run plan() and read the JSON it returns. A moment that
 * reaches plan() is expected in clips, in excluded with a reason, or in left_out when the maximum
 * is reached. Expected numbers are written out by hand, so a changed rule in the planner shows up
 * as a changed number here.
 */
#include "director/planner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "director/candidates.h"
#include "media/styles.h"
#include "testkit/testkit.h"

namespace rvn::director {
namespace {

const char* const SELECTED_REASON = "You explicitly selected and framed this kill.";

// A kill candidate as the candidate rules would give it, with the fields the planner reads.
Json cand(const char* clip, double score, double kill = 10.0, double start = 5.0, double end = 10.0,
          double confidence = 0.9, const char* name = nullptr) {
  // The id comes from segment_id(), the function under the planner's own ids, so a candidate made
  // here has an id of the real form. The default window of 5 to 10 is 5 s long, short enough to
  // earn the opener bonus in the story tests; cases that must not earn it pass a window of 10 s or
  // more.
  return {{"segment_id", segment_id(clip, kill)},
          {"id", clip},
          {"clip_id", clip},
          {"name", name ? name : clip},
          {"start", start},
          {"kill", kill},
          {"end", end},
          {"confidence", confidence},
          {"status", "Available"},
          {"score", score}};
}

// Enough to identify an order in the story table, because no two candidates within one case share
// a score.
std::vector<double> scores_of(const std::vector<Json>& list) {
  std::vector<double> out;
  for (const auto& c : list) out.push_back(c["score"].get<double>());
  return out;
}
// A value that is not a string, such as null, becomes an empty string instead of throwing, so the
// result keeps one slot per item and a mismatch shows at its position.
std::vector<std::string> field_of(const Json& list, const char* key) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c[key].is_string() ? c[key].get<std::string>() : "");
  return out;
}

// The style row holds base beats before and after the kill, and the role scales them. The expected
// pairs are the scaled and rounded counts, so changing either the row or the role factors breaks
// this test.
TEST(PlannerBeats, RoleBeatsReproduceTheStyleTable) {
  using B = RoleBeats;
  static const struct {
    const char* style;
    B opener, drive, breather, hero;
  } cases[] = {
      {"PRISTINE", {6, 4}, {5, 4}, {7, 5}, {7, 5}},
      {"PRISTINE_HYPE", {4, 3}, {4, 3}, {5, 3}, {4, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    const media::Pacing& row = media::pacing(c.style);
    const std::pair<Role, B> roles[] = {{Role::Opener, c.opener},
                                        {Role::Drive, c.drive},
                                        {Role::Breather, c.breather},
                                        {Role::Hero, c.hero}};
    for (const auto& [role, beats] : roles) {
      // Both sides start from the same row; only the role differs between the four calls.
      RoleBeats got = role_beats(row.pre, row.post, role);
      EXPECT_EQ(got.pre, beats.pre) << role_name(role);
      EXPECT_EQ(got.post, beats.post) << role_name(role);
    }
  }
  // Small rows never go under two beats; halves go to the even number (2 x 1.0 = 2 stays,
  // 2 x 1.22 = 2.44 -> 2, 5 x 0.9 = 4.5 -> 4).
  EXPECT_EQ(role_beats(1, 1, Role::Drive).pre, 2);
  EXPECT_EQ(role_beats(2, 2, Role::Breather).pre, 2);
  // The exact half is the point of this case: ordinary rounding up would give 5.
  EXPECT_EQ(role_beats(4, 5, Role::Drive).post, 4);
}

// Each row runs one candidate through the fitting steps: settle the beat, multiply by the beats of
// the role, raise to the floors of 2 s before and 1 s after, then cut to the source window. The
// cut has to come last, or a floor could push the piece outside its footage.
TEST(PlannerBeats, FitsWindowsToBeatsInsideTheSource) {
  static const struct {
    const char* label;
    const char* style;
    Role role;
    double beat;
    double src_start, kill, src_end;
    double start, end;
    int pre_beats, post_beats;
    double pacing_beat;
  } cases[] = {
      {"PRISTINE opener", "PRISTINE", Role::Opener, 0.5, 0, 10, 15, 7.0, 12.0, 6, 4, 0.5},
      {"PRISTINE hero", "PRISTINE", Role::Hero, 0.5, 0, 10, 15, 6.5, 12.5, 7, 5, 0.5},
      {"PRISTINE breather", "PRISTINE", Role::Breather, 0.6, 0, 10, 15, 5.8, 13.0, 7, 5, 0.6},
      {"PRISTINE_HYPE drive", "PRISTINE_HYPE", Role::Drive, 0.5, 0, 10, 15, 8.0, 11.5, 4, 3, 0.5},
      // 4 x 0.4 = 1.6 s before is under the 2 s floor.
      {"PRISTINE_HYPE hero", "PRISTINE_HYPE", Role::Hero, 0.4, 0, 10, 15, 8.0, 11.6, 5, 4, 0.4},
      // 2.0 s is clamped to 1.25 s: 6 x 1.25 = 7.5 s before, 4 x 1.25 = 5 s after.
      {"long beat clamped", "PRISTINE", Role::Opener, 2.0, 0, 10, 20, 2.5, 15.0, 6, 4, 1.25},
      // 0.1 s is clamped to 0.25 s; 1.5 s before is under the 2 s floor, 0.75 s after under 1 s.
      {"short beat clamped, floors", "PRISTINE_HYPE", Role::Drive, 0.1, 0, 10, 15, 8.0, 11.0, 8, 4,
       0.25},
      {"zero beat is the default", "PRISTINE", Role::Opener, 0.0, 0, 10, 15, 7.0, 12.0, 6, 4, 0.5},
      // The source window wins over the beats and over the floors.
      {"source bounds", "PRISTINE", Role::Hero, 0.5, 8.5, 10, 10.6, 8.5, 10.6, 3, 1, 0.5},
      {"kill near the start", "PRISTINE", Role::Opener, 0.5, 0, 1.0, 15, 0.0, 3.0, 2, 4, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Json in = cand("a", 0.5, c.kill, c.src_start, c.src_end);
    // For the "source bounds" row, a PRISTINE hero at 0.5 s wants 7 beats (3.5 s) before and 5
    // beats (2.5 s) after, which is 6.5 to 12.5. The source only covers 8.5 to 10.6, so that is
    // the result.
    Json out = beat_fit(in, c.beat, c.style, c.role);
    EXPECT_DOUBLE_EQ(out["start"].get<double>(), c.start);
    EXPECT_DOUBLE_EQ(out["end"].get<double>(), c.end);
    // The reported counts are measured on the fitted window, not copied from the role table. The
    // hero at 0.4 s asks for 4 beats, is raised to 2 s and reports 2 / 0.4 = 5; the "source
    // bounds" row has 0.6 / 0.5 = 1.2 beats after the kill and reports 1.
    EXPECT_EQ(out["pacing"]["pre_beats"], c.pre_beats);
    EXPECT_EQ(out["pacing"]["post_beats"], c.post_beats);
    // This is the beat after clamping or defaulting, the one the counts are expressed in, not the
    // beat passed in.
    EXPECT_DOUBLE_EQ(out["pacing"]["beat_duration"].get<double>(), c.pacing_beat);
    // Fitting moves the edges of the piece only; the kill is the fixed point they are measured
    // from.
    EXPECT_DOUBLE_EQ(out["kill"].get<double>(), c.kill);
  }
}

TEST(PlannerStory, OrdersAnEnergyArc) {
  static const struct {
    const char* label;
    std::vector<Json> in;
    std::vector<double> out;
  } cases[] = {
      {"two or fewer come back ranked", {cand("a", 0.4), cand("b", 0.9)}, {0.9, 0.4}},
      {"one", {cand("a", 0.4)}, {0.4}},
      {"five: opener, alternating middle, best last",
       {cand("a", 0.5), cand("b", 0.9), cand("c", 0.7), cand("d", 0.6), cand("e", 0.8)},
       {0.8, 0.5, 0.7, 0.6, 0.9}},
      // The 0.70 piece opens: its 6 s window earns the bonus, the 0.72 piece's 10 s one does not.
      {"window bonus picks the opener",
       {cand("a", 0.9), cand("b", 0.72, 10, 0, 10), cand("c", 0.70, 10, 4, 10)},
       {0.70, 0.72, 0.9}},
      // Only the first three after the finale compete for the opener.
      {"opener from the top three only",
       {cand("a", 0.9), cand("b", 0.6, 10, 0, 12), cand("c", 0.59, 10, 0, 12),
        cand("d", 0.58, 10, 0, 12), cand("e", 0.57)},
       {0.6, 0.57, 0.59, 0.58, 0.9}},
      {"seven alternate bottom and top",
       {cand("a", 0.9), cand("b", 0.8), cand("c", 0.7), cand("d", 0.6), cand("e", 0.5),
        cand("f", 0.4), cand("g", 0.3)},
       {0.8, 0.3, 0.7, 0.4, 0.6, 0.5, 0.9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // In the "top three only" case the 0.57 piece has a 5 s window, and with the 0.04 bonus it
    // would reach 0.61 and beat 0.60. It ranks fourth after the finale, so it never competes and
    // 0.60 opens.
    EXPECT_EQ(scores_of(story_order(c.in)), c.out);
  }
}

TEST(PlannerStory, TiesAndDiversify) {
  // Opener tie on score + bonus: 0.74 (no bonus) and 0.70 + 0.04 tie; higher confidence opens.
  {
    auto order = story_order(
        {cand("a", 0.9), cand("b", 0.74, 10, 0, 12, 0.8), cand("c", 0.70, 10, 5, 10, 0.95)});
    // Confidence decides here, 0.95 against 0.8. By rank alone the 0.74 piece would have opened.
    EXPECT_EQ(order.front()["id"], "c");
  }
  // Full tie: the earlier rank opens; rank ties fall to the name, then the kill time.
  {
    auto order = story_order({cand("z", 0.9), cand("b", 0.5, 20, 15, 20, 0.9, "same.mp4"),
                              cand("c", 0.5, 10, 5, 10, 0.9, "same.mp4"),
                              cand("a", 0.5, 10, 5, 10, 0.9, "alpha.mp4")});
    // The three 0.5 pieces are equal in score and confidence, so the name alpha.mp4 puts this one
    // first in rank and it opens, although it was passed in last.
    EXPECT_EQ(order.front()["id"], "a");
    // Middle of [c (same.mp4 @10), b (same.mp4 @20)]: bottom first.
    EXPECT_EQ(order[1]["id"], "b");
    EXPECT_EQ(order[2]["id"], "c");
    EXPECT_EQ(order[3]["id"], "z");
  }
  // Diversify moves the finale forward when two pieces of one clip would meet.
  {
    auto order = story_order(
        {cand("x", 0.9), cand("y", 0.8), cand("z", 0.7, 10), cand("z", 0.6, 20, 15, 20)});
    std::vector<std::string> ids;
    for (const auto& c : order) ids.push_back(c["id"]);
    // Before spreading, the arc is y, z (0.6), z (0.7), x. The two z pieces touch, so x is pulled
    // in between them, and the draft then ends on a z instead of on its best score.
    EXPECT_EQ(ids, (std::vector<std::string>{"y", "z", "x", "z"}));
    EXPECT_DOUBLE_EQ(order[2]["score"].get<double>(), 0.9);
  }
  // Diversify leaves a run it cannot break.
  {
    std::vector<Json> items = {cand("a", 1), cand("a", 1, 20), cand("b", 1), cand("a", 1, 30)};
    // Works in place. The second a meets the first, so the b behind it is moved up; the last two a
    // pieces then touch with nothing after them to bring forward, and they stay.
    diversify(items);
    std::vector<std::string> ids;
    for (const auto& c : items) ids.push_back(c["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "a", "a"}));
  }
}

// The ledger entry of one clip with saved segments.
Json entry(const char* id, Json segments, Json meta = Json::object(), Json history = Json::object(),
           double duration = 30.0) {
  // Passing {} for meta or history stores null, not the empty object of the default, so the
  // entries written that way also cover a ledger whose fields are null. A duration of 0 stands for
  // a clip of unknown length.
  return {{"id", id},
          {"name", std::string(id) + ".mp4"},
          {"path", std::string("/clips/") + id + ".mp4"},
          {"duration", duration},
          {"segments", std::move(segments)},
          {"used_in", Json::array()},
          {"segment_history", std::move(history)},
          {"external", false},
          {"meta", std::move(meta)}};
}
// The default confidence of 0.95 is high enough for scout mode to accept the moment, so a test
// that wants it held back has to lower the confidence or the score of the entry.
Json seg(double start, double kill, double end, const char* kind = "elim",
         double confidence = 0.95) {
  return {
      {"start", start}, {"kill", kill}, {"end", end}, {"kind", kind}, {"confidence", confidence}};
}

// With default options the timeline is the authority: its order and its in and out points come
// back unchanged, and the entries only confirm that the clip exists. Their segments are empty on
// purpose, so a kill in the draft can only come from the timeline.
TEST(PlannerSelected, KeepsOrderInOutPointsAndContext) {
  std::vector<Json> entries = {entry("aaa", Json::array()), entry("bbb", Json::array())};
  Json timeline = {
      {{"id", "bbb"}, {"start", 3.0}, {"kill", 8.0}, {"end", 11.5}},
      {{"id", "aaa"}, {"start", 1.0}, {"end", 4.25}},
      {{"id", "aaa"}, {"start", 12.0}, {"kill", "15.5"}, {"end", 17.0}, {"kind", "knock"}},
      {{"id", "gone"}, {"start", 0.0}, {"kill", 5.0}, {"end", 8.0}, {"note", "kept"}},
      {{"id", "bbb"}, {"start", 20.0}, {"kill", 25.0}, {"end", 29.0}},
  };
  Json p = plan(entries, timeline);
  ASSERT_EQ(p["clips"].size(), 4u);
  EXPECT_EQ(field_of(p["clips"], "id"), (std::vector<std::string>{"bbb", "aaa", "aaa", "bbb"}));
  // Roles are dealt over the kills alone. The context piece keeps its slot without using up a
  // role, so the three kills read opener, drive, hero around it.
  EXPECT_EQ(field_of(p["clips"], "role"),
            (std::vector<std::string>{"opener", "context", "drive", "hero"}));
  const Json& first = p["clips"][0];
  EXPECT_DOUBLE_EQ(first["start"].get<double>(), 3.0);
  EXPECT_DOUBLE_EQ(first["end"].get<double>(), 11.5);
  EXPECT_EQ(first["reason"], SELECTED_REASON);
  EXPECT_EQ(first["evidence"]["source"], "user_selected_timeline");
  EXPECT_DOUBLE_EQ(first["confidence"].get<double>(), 1.0);
  // An authored window is not refitted, but its pacing is still reported at the default beat: (8.0
  // - 3.0) / 0.5 = 10 before and (11.5 - 8.0) / 0.5 = 7 after.
  EXPECT_EQ(first["pacing"], Json({{"beat_duration", 0.5}, {"pre_beats", 10}, {"post_beats", 7}}));

  const Json& context = p["clips"][1];
  // A context piece has no kill to build an id from, so its id carries its start and end to two
  // decimals.
  EXPECT_EQ(context["segment_id"], "aaa:context:1.00:4.25:1");
  EXPECT_TRUE(context["kill"].is_null());
  EXPECT_EQ(context["kind"], "context");
  EXPECT_EQ(context["reason"], "You explicitly placed this build/flex piece on the timeline.");
  EXPECT_EQ(context["pacing"], Json({{"beat_duration", 0.5}, {"pre_beats", 0}, {"post_beats", 0}}));
  // A kill given as text still counts, and the kind of the item still applies.
  EXPECT_DOUBLE_EQ(p["clips"][2]["kill"].get<double>(), 15.5);
  EXPECT_EQ(p["clips"][2]["kind"], "knock");

  ASSERT_EQ(p["excluded"].size(), 1u);
  EXPECT_EQ(p["excluded"][0]["id"], "gone");
  // Fields the planner does not know travel with an excluded item, so the caller can still
  // recognise what it sent.
  EXPECT_EQ(p["excluded"][0]["note"], "kept");
  EXPECT_EQ(p["excluded"][0]["status"], "Rejected");
  EXPECT_EQ(p["excluded"][0]["reason"], "The source clip is missing.");
  // Counts kills and context together: 3 kill anchors and 1 preserved context piece.
  EXPECT_EQ(p["summary"]["selected"], 4);
  EXPECT_EQ(p["summary"]["kill_anchors"], 3);
  EXPECT_EQ(p["summary"]["preserved_context"], 1);
  EXPECT_EQ(p["summary"]["rejected"], 1);
  EXPECT_EQ(p["summary"]["promise"],
            "Pristine Auto kept the supplied clip order, authored in/out points, and manual "
            "context pieces; uncertain material stayed visible for review.");
}

TEST(PlannerSelected, DuplicateMomentAndContextClamps) {
  // Kills at 10.00 and 10.02 are the same moment (both ids end in :10.00).
  std::vector<Json> entries = {entry("aaa", Json::array(), {}, {}, 20.0)};
  Json timeline = {
      {{"id", "aaa"}, {"start", 6.0}, {"kill", 10.0}, {"end", 12.0}},
      {{"id", "aaa"}, {"start", -3.0}, {"end", 50.0}},
      {{"id", "aaa"}, {"start", 7.0}, {"kill", 10.02}, {"end", 13.0}},
  };
  Json p = plan(entries, timeline);
  ASSERT_EQ(p["clips"].size(), 2u);
  // The duplicate is dropped before roles are given. Had both copies counted, the first would be
  // the opener; as the only kill left it is the hero.
  EXPECT_EQ(p["clips"][0]["role"], "hero");
  // The context piece is clamped into the clip's 20 s.
  EXPECT_DOUBLE_EQ(p["clips"][1]["start"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(p["clips"][1]["end"].get<double>(), 20.0);
  EXPECT_EQ(p["clips"][1]["segment_id"], "aaa:context:0.00:20.00:1");
  ASSERT_EQ(p["excluded"].size(), 1u);
  EXPECT_EQ(p["excluded"][0]["segment_id"], "aaa:10.00");
  // A duplicate keeps the status Available because nothing is wrong with the moment itself, so it
  // does not add to the rejected or needs_review counts.
  EXPECT_EQ(p["excluded"][0]["status"], "Available");
  EXPECT_EQ(p["excluded"][0]["reason"], "Duplicate copy of the same kill moment.");

  // Without preserved context the piece is excluded instead, and the promise says so.
  PlanOptions no_context;
  no_context.preserve_context = false;
  Json q = plan(entries, timeline, no_context);
  ASSERT_EQ(q["clips"].size(), 1u);
  ASSERT_EQ(q["excluded"].size(), 2u);
  // Excluded items follow the timeline, so the context piece at position 1 comes before the
  // duplicate at position 2.
  EXPECT_EQ(q["excluded"][0]["status"], "Needs Review");
  EXPECT_EQ(q["excluded"][0]["reason"],
            "Pristine Auto only includes moments with a confirmed kill anchor.");
  EXPECT_EQ(q["summary"]["needs_review"], 1);
  EXPECT_EQ(q["summary"]["preserves_context"], false);
  EXPECT_EQ(q["summary"]["promise"],
            "Pristine Auto kept the supplied clip order and authored in/out points; uncertain "
            "material stayed visible for review.");

  // A context piece without an end runs to the clip's end; a clip of unknown length uses the
  // item's end.
  Json r = plan({entry("aaa", Json::array(), {}, {}, 0.0)},
                {{{"id", "aaa"}, {"start", 2.0}, {"end", 6.5}}, {{"id", "aaa"}, {"kill", 3.0}}});
  // The duration of 0.0 must not act as an upper limit here, or the piece would be clamped to
  // nothing.
  EXPECT_DOUBLE_EQ(r["clips"][0]["end"].get<double>(), 6.5);
  Json s = plan(entries, {{{"id", "aaa"}, {"start", 2.0}}, {{"id", "aaa"}, {"kill", 3.0}}});
  EXPECT_DOUBLE_EQ(s["clips"][0]["end"].get<double>(), 20.0);
}

// All eight kills have the same window and no score of their own, so the roles can only come from
// position: first, last, and the fifth as breather.
TEST(PlannerSelected, RolesOfEightKills) {
  std::vector<Json> entries;
  Json timeline = Json::array();
  for (int i = 0; i < 8; ++i) {
    std::string id = "c" + std::to_string(i);
    entries.push_back(entry(id.c_str(), Json::array()));
    timeline.push_back({{"id", id}, {"start", 1.0}, {"kill", 5.0}, {"end", 8.0}});
  }
  Json p = plan(entries, timeline);
  EXPECT_EQ(field_of(p["clips"], "role"),
            (std::vector<std::string>{"opener", "drive", "drive", "drive", "breather", "drive",
                                      "drive", "hero"}));
  EXPECT_EQ(field_of(p["clips"], "id"),
            (std::vector<std::string>{"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7"}));

  // A maximum keeps the first kills in order and lists the rest apart; 0 means 1.
  PlanOptions three;
  three.max_clips = 3;
  // The cut happens before the roles are dealt: c2 is a drive among eight kills but the hero among
  // three.
  Json q = plan(entries, timeline, three);
  EXPECT_EQ(field_of(q["clips"], "id"), (std::vector<std::string>{"c0", "c1", "c2"}));
  EXPECT_EQ(field_of(q["clips"], "role"), (std::vector<std::string>{"opener", "drive", "hero"}));
  // Moments over the maximum are still usable, so they go to left_out with the status Available
  // and do not mix with the excluded ones.
  EXPECT_EQ(q["excluded"].size(), 0u);
  ASSERT_EQ(q["left_out"].size(), 5u);
  EXPECT_EQ(q["left_out"][0]["id"], "c3");
  EXPECT_EQ(q["left_out"][0]["status"], "Available");
  EXPECT_EQ(q["left_out"][0]["reason"],
            "Left out: the draft already holds the maximum of 3 kill moments.");
  EXPECT_EQ(q["summary"]["left_out"], 5);
  PlanOptions zero;
  zero.max_clips = 0;
  // The limit never falls below one kill, so 0 gives a single hero and lists the other seven.
  Json z = plan(entries, timeline, zero);
  ASSERT_EQ(z["clips"].size(), 1u);
  EXPECT_EQ(z["clips"][0]["role"], "hero");
  EXPECT_EQ(z["left_out"].size(), 7u);
}

// One clip per excluded kind of moment, plus one clean moment.
std::vector<Json> mixed_ledger() {
  // History is keyed by segment id, clip and kill time to two decimals. The key must match the id
  // of the segment at 5 s, or the stored use or review would not apply to it.
  Json used_history = {
      {"aaa:5.00",
       {{"kill", 5.0}, {"uses", Json::array({{{"job_id", "job1"}, {"status", "accepted"}}})}}}};
  Json rejected_history = {
      {"ccc:5.00", {{"kill", 5.0}, {"review", {{"status", "Rejected"}, {"reason", "wrong guy"}}}}}};
  // No reason is stored here; the exclusion test adds one to its own copy of the entries before
  // planning.
  Json review_history = {{"ddd:5.00", {{"kill", 5.0}, {"review", {{"status", "Needs Review"}}}}}};
  return {
      entry("aaa", Json::array({seg(1, 5, 8)}), {{"score", 0.6}}, used_history),
      entry("bbb", Json::array({seg(1, 5, 8, "finish", 0.99)})),
      entry("ccc", Json::array({seg(1, 5, 8)}), {}, rejected_history),
      entry("ddd", Json::array({seg(1, 5, 8)}), {}, review_history),
      entry("eee", Json::array({seg(1, 5, 8)}), {{"score", 0.6}}),
  };
}

// The same five moments must be sorted the same way whether scout finds them in the ledger or the
// timeline names them. Selecting a moment by hand does not override an accepted use, a stored
// review or a finish kind.
TEST(PlannerExclusions, EveryLeftOutMomentKeepsItsReason) {
  static const struct {
    const char* mode;
    bool include_used;
    std::vector<std::string> clips;
    std::vector<std::string> excluded;
    std::vector<std::string> reasons;
  } cases[] = {
      {"scout",
       false,
       {"eee"},
       {"aaa", "bbb", "ccc", "ddd"},
       {"This exact kill moment is already in an accepted montage.",
        "This looks like a later finish confirmation, not a certain new kill.", "wrong guy",
        "Waiting for your review."}},
      {"scout",
       true,
       {"eee", "aaa"},
       {"bbb", "ccc", "ddd"},
       {"This looks like a later finish confirmation, not a certain new kill.", "wrong guy",
        "Waiting for your review."}},
      {"selected",
       false,
       {"eee"},
       {"aaa", "bbb", "ccc", "ddd"},
       {"This exact kill moment is already in an accepted montage.",
        "This looks like a later finish confirmation, not a certain new kill.", "wrong guy",
        "Waiting for your review."}},
  };
  std::vector<Json> entries = mixed_ledger();
  // Index 3 is ddd, whose review is stored without a reason. Giving it one shows that the text of
  // the review is passed on.
  entries[3]["segment_history"]["ddd:5.00"]["review"]["reason"] = "Waiting for your review.";
  Json timeline = Json::array();
  for (const char* id : {"aaa", "bbb", "ccc", "ddd", "eee"}) {
    timeline.push_back({{"id", id}, {"start", 1.0}, {"kill", 5.0}, {"end", 8.0}});
  }
  timeline[1]["kind"] = "finish";  // the item's kind still applies when selected
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.include_used ? " with used" : ""));
    PlanOptions options;
    options.mode = c.mode;
    options.include_used = c.include_used;
    Json p = plan(entries, timeline, options);
    auto clips = field_of(p["clips"], "id");
    // Only membership matters for the drafted clips, so both lists are sorted. The excluded lists
    // are compared unsorted, which also pins their order to that of the entries.
    std::sort(clips.begin(), clips.end());
    auto expected_clips = c.clips;
    std::sort(expected_clips.begin(), expected_clips.end());
    EXPECT_EQ(clips, expected_clips);
    EXPECT_EQ(field_of(p["excluded"], "id"), c.excluded);
    EXPECT_EQ(field_of(p["excluded"], "reason"), c.reasons);
    // Counts used moments that were kept out, not those that exist: with include_used, aaa is
    // drafted and the count falls to 0.
    EXPECT_EQ(p["summary"]["used"], c.include_used ? 0 : 1);
    EXPECT_EQ(p["summary"]["rejected"], 1);
    // The two are bbb, held back for its finish kind despite a confidence of 0.99, and ddd, held
    // back by its review.
    EXPECT_EQ(p["summary"]["needs_review"], 2);
    // Every moment is accounted for: drafted or excluded.
    EXPECT_EQ(p["clips"].size() + p["excluded"].size(), 5u);
  }
}

// Scout needs both confidence and score, so one strong value does not make up for a weak other.
// The first two entries each fail on one side, and the last two pass, one of them known from its
// history alone.
TEST(PlannerScout, HoldsBackWeakCandidatesAndFitsBeats) {
  Json history = {{"bbb:20.00",
                   {{"start", 14.0},
                    {"kill", 20.0},
                    {"end", 24.0},
                    {"kind", "multi"},
                    {"confidence", 0.94},
                    {"uses", Json::array()}}}};
  std::vector<Json> entries = {
      // confidence 0.85 but score 0.25: held back by the scout rule.
      entry("aaa", Json::array({seg(0, 10, 15, "elim", 0.85)}), {{"score", 0.25}}),
      // confidence 0.78 (below 0.8) with a good score: held back too.
      entry("ccc", Json::array({seg(0, 10, 15, "elim", 0.78)}), {{"score", 0.9}}),
      // Only in the history (left the segments list), still a candidate.
      entry("bbb", Json::array(), {{"score", 0.5}}, history),
      entry("ddd", Json::array({seg(0, 10, 15, "elim", 0.95)}), {{"score", 0.4}}),
  };
  PlanOptions scout;
  // Mode and style are given in the wrong case on purpose; the plan must report them as "scout"
  // and "PRISTINE_HYPE".
  scout.mode = "SCOUT";
  scout.style = "pristine_hype";
  scout.beat_duration = 0.5;
  Json p = plan(entries, Json::array(), scout);
  EXPECT_EQ(p["mode"], "scout");
  EXPECT_EQ(p["style"], "PRISTINE_HYPE");
  ASSERT_EQ(p["excluded"].size(), 2u);
  for (const auto& e : p["excluded"]) {
    EXPECT_EQ(e["status"], "Needs Review");
    EXPECT_EQ(e["reason"],
              "Scout found a possible kill, but not enough evidence of a montage-worthy moment.");
  }
  // Two kills keep their ranking: the multi (score raised to 0.76) opens, the 0.4 one, being
  // last, is the hero.
  ASSERT_EQ(p["clips"].size(), 2u);
  EXPECT_EQ(field_of(p["clips"], "id"), (std::vector<std::string>{"bbb", "ddd"}));
  EXPECT_EQ(field_of(p["clips"], "role"), (std::vector<std::string>{"opener", "hero"}));
  // PRISTINE_HYPE opener 4 and 3 beats of 0.5 s around kill 20 inside 14-24.
  EXPECT_DOUBLE_EQ(p["clips"][0]["start"].get<double>(), 18.0);
  EXPECT_DOUBLE_EQ(p["clips"][0]["end"].get<double>(), 21.5);
  // Hero 4 and 4 beats around kill 10 inside 0-15.
  EXPECT_DOUBLE_EQ(p["clips"][1]["start"].get<double>(), 8.0);
  EXPECT_DOUBLE_EQ(p["clips"][1]["end"].get<double>(), 12.0);
  const Json& s = p["summary"];
  // Neither policy was set, so these are the scout defaults: story order and beat windows, where
  // selected mode keeps the given order and the source windows.
  EXPECT_EQ(s["order_policy"], "story");
  EXPECT_EQ(s["window_policy"], "beat");
  EXPECT_EQ(s["preserves_context"], false);
  EXPECT_EQ(s["preserves_authored_timing"], false);
  EXPECT_EQ(s["audio_spikes_used"], false);
  EXPECT_EQ(s["needs_review"], 2);
  EXPECT_EQ(s["promise"],
            "Pristine Auto only used confirmed kill moments; uncertain material stayed visible "
            "for review.");
}

// The timeline fixes which slots are kills and which are context; story order only decides which
// kill fills which kill slot. The slots here are kill, context, kill, kill.
TEST(PlannerStory, MergesStoryKillsIntoTheContextSlots) {
  std::vector<Json> entries = {entry("aaa", Json::array(), {{"score", 0.2}}),
                               entry("bbb", Json::array(), {{"score", 0.95}}),
                               entry("ccc", Json::array(), {{"score", 0.6}})};
  Json timeline = {
      {{"id", "aaa"}, {"start", 1.0}, {"kill", 5.0}, {"end", 8.0}},
      {{"id", "ccc"}, {"start", 0.0}, {"end", 3.0}},
      {{"id", "bbb"}, {"start", 1.0}, {"kill", 5.0}, {"end", 8.0}},
      {{"id", "ccc"}, {"start", 1.0}, {"kill", 5.0}, {"end", 8.0}},
  };
  PlanOptions story;
  story.order_policy = "STORY";
  // The policy name is accepted in capitals. The kills, in the order ccc, aaa, bbb, fill slots 0,
  // 2 and 3, and the context piece stays in slot 1 even though it now follows a kill from its own
  // clip.
  Json p = plan(entries, timeline, story);
  // Scores 0.52 (selected floor), 0.95, 0.6: story order ccc (opener), aaa, bbb (finale).
  EXPECT_EQ(field_of(p["clips"], "id"), (std::vector<std::string>{"ccc", "ccc", "aaa", "bbb"}));
  EXPECT_EQ(field_of(p["clips"], "role"),
            (std::vector<std::string>{"opener", "context", "drive", "hero"}));
  EXPECT_EQ(p["summary"]["order_policy"], "story");
  // Changing the order policy leaves the window policy alone, so the authored in and out points
  // still hold.
  EXPECT_EQ(p["summary"]["window_policy"], "source");
  EXPECT_EQ(p["summary"]["promise"],
            "Pristine Auto only used confirmed kill moments; uncertain material stayed visible "
            "for review.");

  // A maximum of two leaves one kill position empty: it is dropped, context stays; the weakest
  // kill is listed as left out. Two kills keep their ranking.
  story.max_clips = 2;
  // In story order the maximum keeps the best scores, not the first kills of the timeline: aaa
  // comes first there but has the lowest score, 0.52, and is the one left out.
  Json q = plan(entries, timeline, story);
  EXPECT_EQ(field_of(q["clips"], "id"), (std::vector<std::string>{"bbb", "ccc", "ccc"}));
  EXPECT_EQ(field_of(q["clips"], "role"), (std::vector<std::string>{"opener", "context", "hero"}));
  ASSERT_EQ(q["left_out"].size(), 1u);
  EXPECT_EQ(q["left_out"][0]["id"], "aaa");
}

TEST(PlannerPlan, NothingUsableAndSummary) {
  std::vector<Json> entries = mixed_ledger();
  entries.pop_back();  // only excluded moments remain
  PlanOptions scout;
  scout.mode = "scout";
  scout.beat_duration = 2.0;
  // Scout takes its candidates from the entries, so a null timeline is accepted.
  Json p = plan(entries, nullptr, scout);
  EXPECT_TRUE(p["clips"].empty());
  EXPECT_EQ(p["excluded"].size(), 4u);
  const Json& s = p["summary"];
  EXPECT_EQ(s["selected"], 0);
  EXPECT_EQ(s["kill_anchors"], 0);
  EXPECT_EQ(s["preserved_context"], 0);
  EXPECT_EQ(s["used"], 1);
  // The summary shows the given beat, unclamped.
  EXPECT_DOUBLE_EQ(s["beat_duration"].get<double>(), 2.0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  // The order of the keys is part of the check, which works only because Json keeps insertion
  // order; sorted keys would put "audio_spikes_used" first.
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "selected", "kill_anchors", "preserved_context", "needs_review", "used", "rejected",
                "beat_duration", "order_policy", "window_policy", "preserves_context",
                "preserves_authored_timing", "audio_spikes_used", "promise", "left_out"}));
  // Nothing at all.
  Json empty = plan({}, Json::array());
  EXPECT_TRUE(empty["clips"].empty());
  EXPECT_TRUE(empty["excluded"].empty());
  EXPECT_EQ(empty["mode"], "selected");
  EXPECT_EQ(empty["style"], "PRISTINE");
  EXPECT_DOUBLE_EQ(empty["summary"]["beat_duration"].get<double>(), 0.5);
  EXPECT_EQ(empty["summary"]["preserves_authored_timing"], true);
}

// Bad options and unreadable numbers must throw instead of being skipped, since a plan missing an
// item without a word would look complete to the caller.
TEST(PlannerPlan, RefusesBadArguments) {
  static const struct {
    const char* mode;
    const char* order;
    const char* window;
    const char* message;
  } cases[] = {
      {"auto", nullptr, nullptr, "mode must be selected or scout"},
      {"selected", "random", nullptr, "order_policy must be selected or story"},
      {"scout", nullptr, "loose", "window_policy must be source or beat"},
  };
  for (const auto& c : cases) {
    PlanOptions o;
    o.mode = c.mode;
    // A null column leaves the option at its default, so each row has exactly one bad value and
    // the message can only be about that one.
    if (c.order) o.order_policy = c.order;
    if (c.window) o.window_policy = c.window;
    try {
      plan({}, Json::array(), o);
      // Reached only when plan() returns normally; without it a bad option that was accepted would
      // pass the test.
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A supplied item whose numbers do not parse fails the whole plan, naming it.
  std::vector<Json> entries = {entry("aaa", Json::array())};
  for (const Json& item : {Json{{"id", "aaa"}, {"kill", "soon"}},
                           Json{{"id", "aaa"}, {"kill", 5.0}, {"start", "early"}},
                           Json{{"id", "aaa"}, {"end", Json::array()}}}) {
    SCOPED_TRACE(item.dump());
    // The item in front is valid, so the throw comes from the second one and shows that a good
    // item does not rescue the plan.
    EXPECT_THROW(plan(entries, Json::array({{{"id", "aaa"}, {"kill", 1.0}}, item})), Error);
  }
  // An item that is not an object at all is refused as well, even though the text names a clip
  // that exists.
  EXPECT_THROW(plan(entries, Json::array({"aaa"})), Error);
  // A stored segment whose kill does not parse fails too.
  PlanOptions scout;
  scout.mode = "scout";
  EXPECT_THROW(plan({entry("aaa", Json::array({{{"kill", "x"}}}))}, nullptr, scout), Error);
}

}  // namespace
}  // namespace rvn::director
