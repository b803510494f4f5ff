/*
 * Checks how stored clip records turn into the moments offered for a montage. A kill time is
 * rounded into a segment id, the id finds the moment's history, and the history and the segment
 * together settle status, reason, confidence and score. Moments are then gathered for each clip,
 * reduced to one clip status and counted in an inventory. The id is the shared key throughout: if
 * its rounding changed, stored reviews and uses would no longer be found.
 */
#include "director/candidates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/error.h"

namespace rvn::director {
namespace {

// NaN is unequal to itself, so an absent value has to be detected with std::isnan and not with a
// comparison.
constexpr double NONE = std::numeric_limits<double>::quiet_NaN();

TEST(SegmentId, RoundsHalfToEvenOnTheTwentiethGrid) {
  // Expected texts are what the stored ledgers were written with (round(kill * 20) / 20 on the
  // binary product): a tie such as 10.025 * 20 == 200.5 goes to the even step, and a negative
  // time that rounds to zero carries no sign.
  static const struct {
    double kill;
    const char* id;
  } cases[] = {
      {12.34, "c:12.35"},
      {0.025, "c:0.00"},
      {0.075, "c:0.10"},
      {12.3001, "c:12.30"},
      {10.025, "c:10.00"},
      {12.075, "c:12.10"},
      {0.125, "c:0.10"},
      {2.675, "c:2.70"},
      {5.225, "c:5.20"},
      {0.175, "c:0.20"},
      {3.0749999, "c:3.05"},
      {100.125, "c:100.10"},
      {0.0, "c:0.00"},
      {7.5, "c:7.50"},
      {-0.01, "c:0.00"},
      {-0.025, "c:0.00"},
      {1e9 + 0.025, "c:1000000000.00"},
  };
  // Ties show the even rule: 0.075 * 20 = 1.5 goes to step 2 and gives 0.10, while 0.125 * 20 =
  // 2.5 also goes to step 2 and gives 0.10. The text has two decimals and no exponent, even for a
  // billion seconds.
  for (const auto& c : cases) EXPECT_EQ(segment_id("c", c.kill), c.id) << c.kill;
}

TEST(SegmentId, KillTimesReadLikeStoredNumbers) {
  EXPECT_DOUBLE_EQ(kill_seconds(Json(12.5)), 12.5);
  EXPECT_DOUBLE_EQ(kill_seconds(Json(" 3.25 ")), 3.25);
  EXPECT_DOUBLE_EQ(kill_seconds(Json(7)), 7.0);
  // The whole text must be a number once outer blanks are ignored, so "1.5s" fails instead of
  // being read as 1.5. Null, an array and an empty text throw as well.
  for (const Json& bad : {Json("abc"), Json(), Json::array(), Json("1.5s"), Json("")}) {
    EXPECT_THROW(kill_seconds(bad), Error) << bad.dump();
  }
}

// One clip with one moment at kill 10 whose segment, review and uses vary per case.
struct MomentCase {
  const char* label;
  const char* kind;    // nullptr: absent
  double confidence;   // NONE: absent
  const char* source;  // nullptr: absent
  const char* review;  // review status, nullptr: no review
  const char* review_reason;
  const char* use;  // status of one use, nullptr: none
  // Passed to candidate as its last argument: the user picked this moment by hand.
  bool selected;
  const char* status;
  const char* reason;
  // The value after defaults, the clamp to 0..1 and rounding to three decimals, so it can differ
  // from the input above.
  double expected_confidence;
};

// Writes a key only when the case supplies it, so the defaults are tested against missing keys and
// not against nulls.
Json entry_for(const MomentCase& c) {
  Json seg = {{"start", 4.0}, {"kill", 10.0}, {"end", 13.0}};
  if (c.kind) seg["kind"] = c.kind;
  if (!std::isnan(c.confidence)) seg["confidence"] = c.confidence;
  if (c.source) seg["source"] = c.source;
  // Filed below under "abc:10.00", the id that clip "abc" and kill 10.0 produce. Change either one
  // and the review and uses would be ignored.
  Json history = {{"kill", 10.0}, {"uses", Json::array()}};
  if (c.review) {
    history["review"] = {{"status", c.review}};
    if (c.review_reason) history["review"]["reason"] = c.review_reason;
  }
  if (c.use) history["uses"].push_back({{"job_id", "job1"}, {"status", c.use}});
  return {{"id", "abc"},
          {"name", "a.mp4"},
          {"segments", Json::array({seg})},
          {"segment_history", {{"abc:10.00", history}}},
          {"meta", Json::object()}};
}

// Rejection comes first, then an accepted use, then the checks that ask for a review: a finish, a
// review status or a confidence under 0.75. A missing confidence is 1.0 for a selected moment;
// otherwise it is looked up by source, then by kind, and ends at 0.78. A review's reason replaces
// the standard text even where its status has no effect, as with the finish marked Available.
TEST(Candidate, StatusAndReasonFirstRuleWins) {
  const char* const AUTO = "The visual kill evidence clears the automatic-use threshold.";
  const char* const UNSURE = "The visual kill evidence is not certain enough for Pristine Auto.";
  const char* const FINISH = "This looks like a later finish confirmation, not a certain new kill.";
  const char* const USED_REASON = "This exact kill moment is already in an accepted montage.";
  static const MomentCase cases[] = {
      {"rejected beats used", "elim", 0.95, nullptr, "Rejected", nullptr, "accepted", false,
       "Rejected", "You permanently excluded this moment.", 0.95},
      {"rejected keeps its reason", "elim", 0.95, nullptr, "Rejected", "blurry", nullptr, false,
       "Rejected", "blurry", 0.95},
      {"accepted use", "elim", 0.95, nullptr, nullptr, nullptr, "accepted", false, "Used",
       USED_REASON, 0.95},
      {"accepted use beats finish", "finish", 0.5, nullptr, "Needs Review", nullptr, "accepted",
       false, "Used", USED_REASON, 0.5},
      {"pending use keeps it available", "elim", 0.95, nullptr, nullptr, nullptr, "pending", false,
       "Available", AUTO, 0.95},
      {"declined use keeps it available", "elim", 0.95, nullptr, nullptr, nullptr, "declined",
       false, "Available", AUTO, 0.95},
      {"just below the threshold", "elim", 0.74, nullptr, nullptr, nullptr, nullptr, false,
       "Needs Review", UNSURE, 0.74},
      {"at the threshold", "elim", 0.75, nullptr, nullptr, nullptr, nullptr, false, "Available",
       AUTO, 0.75},
      {"finish", "finish", 0.99, nullptr, nullptr, nullptr, nullptr, false, "Needs Review", FINISH,
       0.99},
      {"kind is lower-cased", "FINISH", 0.99, nullptr, nullptr, nullptr, nullptr, false,
       "Needs Review", FINISH, 0.99},
      {"review asks for review", "elim", 0.95, nullptr, "Needs Review", "check it", nullptr, false,
       "Needs Review", "check it", 0.95},
      {"user's Available does not lift a finish", "finish", 0.99, nullptr, "Available",
       "You reviewed and confirmed this kill moment.", nullptr, false, "Needs Review",
       "You reviewed and confirmed this kill moment.", 0.99},
      {"review reason shown when available", "elim", 0.95, nullptr, "Available", "looks good",
       nullptr, false, "Available", "looks good", 0.95},
      {"selected", "elim", NONE, nullptr, nullptr, nullptr, nullptr, true, "Available",
       "You explicitly selected and framed this kill.", 1.0},
      {"no confidence: legacy source", "knock", NONE, nullptr, nullptr, nullptr, nullptr, false,
       "Available", AUTO, 0.78},
      {"no confidence: source table", "knock", NONE, "manual", nullptr, nullptr, nullptr, false,
       "Available", AUTO, 1.0},
      {"no confidence: kind table", "knock", NONE, "xp_popup", nullptr, nullptr, nullptr, false,
       "Available", AUTO, 0.86},
      {"no confidence: unknown source and kind", "spray", NONE, "xp_popup", nullptr, nullptr,
       nullptr, false, "Available", AUTO, 0.78},
      {"clamped above", "elim", 1.7, nullptr, nullptr, nullptr, nullptr, false, "Available", AUTO,
       1.0},
      {"clamped below", "elim", -0.2, nullptr, nullptr, nullptr, nullptr, false, "Needs Review",
       UNSURE, 0.0},
      {"rounded to three decimals", "elim", 0.91234, nullptr, nullptr, nullptr, nullptr, false,
       "Available", AUTO, 0.912},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Json entry = entry_for(c);
    // The segment is taken from the entry itself, so the history and the segment describe the same
    // moment.
    Json cand = candidate(entry, entry["segments"][0], c.selected);
    EXPECT_EQ(cand["status"], c.status);
    EXPECT_EQ(cand["reason"], c.reason);
    EXPECT_DOUBLE_EQ(cand["confidence"].get<double>(), c.expected_confidence);
    EXPECT_EQ(cand["segment_id"], "abc:10.00");
    // Accepted uses are listed here and pending ones in pending_in. A declined use appears in
    // neither and leaves the moment free.
    EXPECT_EQ(cand["used_in"].size(), c.use && std::string(c.use) == "accepted" ? 1u : 0u);
    EXPECT_EQ(cand["pending_in"].size(), c.use && std::string(c.use) == "pending" ? 1u : 0u);
  }
}

TEST(Candidate, WorthinessScore) {
  static const struct {
    const char* label;
    const char* meta;
    const char* kind;
    bool selected;
    bool segment_victory;
    double score;
  } cases[] = {
      {"no record", "{}", "elim", false, false, 0.0},
      {"record's score", R"({"score": 0.3})", "elim", false, false, 0.3},
      {"selected floor", R"({"score": 0.3})", "elim", true, false, 0.52},
      {"multi floor", R"({"score": 0.3})", "multi", true, false, 0.76},
      {"pros floor", R"({"score": 0.3, "pros": ["ace"]})", "elim", false, false, 0.9},
      {"empty pros", R"({"score": 0.3, "pros": []})", "elim", false, false, 0.3},
      {"victory royale on the record", R"({"score": 0.2, "victory_royale": true})", "elim", false,
       false, 1.0},
      {"victory royale on the segment", R"({"score": 0.2})", "elim", false, true, 1.0},
      {"few alive", R"({"score": 0.2, "alive": 2})", "elim", false, false, 0.82},
      {"some alive", R"({"score": 0.2, "alive": 5})", "elim", false, false, 0.68},
      {"alive after victory raises nothing", R"({"victory_royale": true, "alive": 2})", "elim",
       false, false, 1.0},
      {"too many alive", R"({"score": 0.2, "alive": 11})", "elim", false, false, 0.2},
      {"alive as text ignored", R"({"score": 0.2, "alive": "2"})", "elim", false, false, 0.2},
      {"floors never lower", R"({"score": 0.95, "alive": 2})", "elim", false, false, 0.95},
      {"clamped", R"({"score": 1.4})", "elim", false, false, 1.0},
      {"clamped below", R"({"score": -1})", "elim", false, false, 0.0},
      {"three decimals", R"({"score": 0.12345})", "elim", false, false, 0.123},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Json seg = {{"kill", 5.0}, {"kind", c.kind}};
    // Added only when wanted, so the other rows show what a segment without the key does.
    if (c.segment_victory) seg["victory_royale"] = true;
    Json entry = {{"id", "abc"}, {"meta", Json::parse(c.meta)}};
    Json cand = candidate(entry, seg, c.selected);
    EXPECT_DOUBLE_EQ(cand["score"].get<double>(), c.score);
  }
}

TEST(Candidate, ValuesThatAreNotNumbersTakeTheirDefaults) {
  // Only a JSON number counts: "0.6" or true is not a confidence, a score or a window time.
  Json entry = {{"id", "abc"}, {"meta", {{"score", "0.6"}}}};
  Json text = candidate(
      entry,
      {{"kill", 10.0}, {"confidence", "0.6"}, {"start", "7"}, {"end", true}, {"kind", "knock"}});
  EXPECT_DOUBLE_EQ(text["confidence"].get<double>(), 0.78);  // the "legacy" source's
  EXPECT_EQ(text["status"], "Available");
  EXPECT_DOUBLE_EQ(text["score"].get<double>(), 0.0);
  // The text "7" is not used. The default start is six seconds before the kill, 10 - 6 = 4, and
  // the default end three seconds after it, 10 + 3 = 13.
  EXPECT_DOUBLE_EQ(text["start"].get<double>(), 4.0);
  EXPECT_DOUBLE_EQ(text["end"].get<double>(), 13.0);
  // A false confidence counts as missing and not as 0.0, which would have forced a review.
  Json flag = candidate(entry, {{"kill", 10.0}, {"confidence", false}, {"source", "manual"}});
  EXPECT_DOUBLE_EQ(flag["confidence"].get<double>(), 1.0);  // the "manual" source's
  // A kill time is the one value that must parse, text or not.
  EXPECT_DOUBLE_EQ(candidate(entry, {{"kill", "10.5"}})["kill"].get<double>(), 10.5);
}

TEST(Candidate, FieldsAndEvidence) {
  Json entry = {
      {"id", "abc"},
      {"meta", {{"hook", "clutch"}, {"pros", {"ace"}}, {"alive", 4}}},
      {"segment_history", {{"abc:10.00", {{"review", {{"evidence", {{"text", "ELIMINATED"}}}}}}}}}};
  // The kill 10.004 still rounds to "abc:10.00", so the review stored under that id is found
  // although the times differ. The banner time is text here and must come out as a number.
  Json seg = {{"kill", 10.004}, {"raw", "+100 XP"}, {"banner", "9.5"}, {"kind", "elim"}};
  Json c = candidate(entry, seg);
  EXPECT_EQ(c["id"], "abc");
  EXPECT_EQ(c["clip_id"], "abc");
  // Neither the entry nor the segment has a name, so the fixed default is used.
  EXPECT_EQ(c["name"], "clip");
  EXPECT_DOUBLE_EQ(c["start"].get<double>(), 4.004);
  EXPECT_DOUBLE_EQ(c["end"].get<double>(), 13.004);
  // The kill keeps its exact value; only the id is put on the grid.
  EXPECT_DOUBLE_EQ(c["kill"].get<double>(), 10.004);
  // The review's evidence stands in for the segment's; its text wins over the raw OCR text.
  EXPECT_EQ(c["evidence"],
            Json::parse(R"({"text": "ELIMINATED", "source": "legacy", "banner_time": 9.5})"));
  EXPECT_EQ(c["hook"], "clutch");
  EXPECT_EQ(c["pros"], Json::array({"ace"}));
  EXPECT_EQ(c["alive"], 4);
  EXPECT_EQ(c["victory_royale"], false);

  // The segment's own evidence keeps its source. A null banner_time counts as missing and is
  // filled from banner, and the absent text is filled from raw.
  Json own = {{"kill", 3.0},
              {"name", "from segment"},
              {"start", 0.5},
              {"raw", "+100 XP"},
              {"evidence", {{"source", "xp_popup"}, {"banner_time", nullptr}}},
              {"banner", 2.5}};
  Json d = candidate(Json{{"id", "abc"}}, own);
  EXPECT_EQ(d["name"], "from segment");
  // The stored start is honoured; the default would have been 3 - 6, raised to 0.
  EXPECT_DOUBLE_EQ(d["start"].get<double>(), 0.5);
  EXPECT_EQ(d["evidence"],
            Json::parse(R"({"source": "xp_popup", "banner_time": 2.5, "text": "+100 XP"})"));
  // An unknown player count is written as null, so the key is there for the reader.
  EXPECT_EQ(d["alive"], nullptr);

  // Start never goes below zero; the clip id comes from the segment when the entry lacks one.
  Json early = candidate(Json::object(), {{"kill", 2.0}, {"id", "zzz"}, {"victory_royale", 1}});
  // The default would be 2 - 6 = -4.
  EXPECT_DOUBLE_EQ(early["start"].get<double>(), 0.0);
  EXPECT_EQ(early["segment_id"], "zzz:2.00");
  // The numeric 1 counts as true for the victory flag, and the flag supplies a hook when the
  // record has none.
  EXPECT_EQ(early["hook"], "victory royale");

  EXPECT_THROW(candidate(entry, {{"kill", "soon"}}), Error);
}

TEST(CandidatesForEntry, SegmentsFirstThenHistoryOrderedByKill) {
  // Covers each way in: the context segment has no kill and is skipped, 5.01 and 4.99 both round
  // to 5.00, and "abc:custom" keeps its stored id. The history for 20.00 repeats a listed segment,
  // so its "finish" must not replace "elim". Five moments remain.
  Json entry = Json::parse(R"({
    "id": "abc",
    "segments": [
      {"start": 0, "end": 4, "kind": "context"},
      {"kill": 20.0, "kind": "elim", "confidence": 0.9},
      {"kill": 5.01, "kind": "knock", "confidence": 0.9},
      {"kill": 4.99, "kind": "multi", "confidence": 0.9},
      {"kill": 9.0, "segment_id": "abc:custom", "confidence": 0.9}
    ],
    "segment_history": {
      "abc:20.00": {"kill": 20.0, "kind": "finish"},
      "abc:12.00": {"kill": 12.0, "kind": "elim", "confidence": 0.95,
                    "review": {"status": "Rejected"}},
      "abc:14.00": {"start": 10, "end": 16},
      "abc:1.00": {"kill": 1.0, "kind": "knock", "confidence": 0.9,
                   "uses": [{"job_id": "job3", "status": "accepted"}]}
    }
  })");
  std::vector<Json> cands = candidates_for_entry(entry);
  // Must stop the test on a mismatch, because the loop below indexes the expected table by the
  // position in this list.
  ASSERT_EQ(cands.size(), 5u);
  // 5.01 and 4.99 share the id abc:5.00: the first in list order stays. The moment at 12 s has
  // left the segments list and lives on from its history; a history without a kill does not.
  static const struct {
    const char* segment_id;
    const char* kind;
    const char* status;
  } expected[] = {
      {"abc:1.00", "knock", "Used"},       {"abc:5.00", "knock", "Available"},
      {"abc:custom", "elim", "Available"}, {"abc:12.00", "elim", "Rejected"},
      {"abc:20.00", "elim", "Available"},
  };
  // The order is by kill time and not by id, which is why "abc:custom" at 9.0 stands between 5.01
  // and 12.0. It has no kind of its own and takes "elim".
  for (size_t i = 0; i < cands.size(); ++i) {
    EXPECT_EQ(cands[i]["segment_id"], expected[i].segment_id) << i;
    EXPECT_EQ(cands[i]["kind"], expected[i].kind) << i;
    EXPECT_EQ(cands[i]["status"], expected[i].status) << i;
  }
}

// Used beside Available or Needs Review makes a clip partially used, but Used beside Rejected
// gives Rejected. Without a used moment, Available wins over Needs Review, which wins over
// Rejected. A clip with no moments needs review.
TEST(SourceStatus, FromMomentStatuses) {
  static const struct {
    std::vector<const char*> moments;
    const char* status;
  } cases[] = {
      {{}, "Needs Review"},
      {{"Used", "Available"}, "Partially Used"},
      {{"Used", "Needs Review"}, "Partially Used"},
      {{"Used", "Used"}, "Used"},
      {{"Used", "Rejected"}, "Rejected"},
      {{"Available", "Needs Review", "Rejected"}, "Available"},
      {{"Needs Review", "Rejected"}, "Needs Review"},
      {{"Rejected"}, "Rejected"},
  };
  for (const auto& c : cases) {
    std::vector<Json> cands;
    // The status is the one field supplied, so the rule must not depend on anything else in a
    // candidate.
    for (const char* s : c.moments) cands.push_back({{"status", s}});
    EXPECT_EQ(source_status(cands), c.status) << ::testing::PrintToString(c.moments);
  }
}

TEST(Inventory, CountsClipsNotMoments) {
  std::vector<Json> entries = {
      Json::parse(R"({"id": "a", "segments": [{"kill": 1, "confidence": 0.9},
                                               {"kill": 5, "confidence": 0.9}]})"),
      Json::parse(R"({"id": "b", "segments": []})"),
      Json::parse(R"({"id": "c", "segments": [{"kill": 2, "kind": "finish"}]})"),
  };
  Json inv = inventory(entries);
  // Clip "a" has two available moments and counts once. Clip "b" has none and "c" only a finish,
  // which makes two for review. Statuses with no clips are still present as 0.
  EXPECT_EQ(inv["counts"], Json::parse(R"({"Available": 1, "Used": 0, "Partially Used": 0,
                                           "Needs Review": 2, "Rejected": 0})"));
  ASSERT_EQ(inv["clips"].size(), 3u);
  EXPECT_EQ(inv["clips"][0]["workflow_status"], "Available");
  EXPECT_EQ(inv["clips"][0]["candidates"].size(), 2u);
  EXPECT_EQ(inv["clips"][1]["workflow_status"], "Needs Review");
  EXPECT_EQ(inv["clips"][2]["segments"], entries[2]["segments"]);  // the entry itself is kept
  // The flat list joins the moments of the clips in order, 2 + 0 + 1 = 3, so index 2 belongs to
  // clip "c".
  ASSERT_EQ(inv["candidates"].size(), 3u);
  EXPECT_EQ(inv["candidates"][2]["clip_id"], "c");
}

}  // namespace
}  // namespace rvn::director
