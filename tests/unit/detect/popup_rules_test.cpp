// The reward-popup detector's rules without video: classification, read grouping, the finish
// policies, segments, the sampling step, popup sightings and region overrides.
#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include "core/error.h"
#include "detect/popup.h"

namespace rvn::detect {
namespace {

using namespace popup;

// The texts are an OCR read lower-cased with its spaces removed, so words run together. Refusals
// win over kill words: "+50xpassistelimination" holds a complete elimination and still gives
// nothing. A count makes a multi from 2 to 9. At 10 it is ignored and the word alone decides, so
// "eliminationx10" falls back to elim, while "downedx10" gives nothing because "downed" without a
// usable count is no kill here.
TEST(PopupRules, Classify) {
  static const struct {
    const char* text;
    // An empty kind means the text counts as no kill.
    const char* kind;
  } cases[] = {
      {"+800xpelimination", "elim"},
      {"blimination", "elim"},
      {"eiminatio", "elim"},
      {"eliminated", "elim"},
      {"knoclit", "knock"},
      {"rnocatet", "knock"},
      {"+2,400xpheadshotknocked", "knock"},
      {"+2,400xpshieldcracked", ""},
      {"+150xpsurvival", ""},
      {"", ""},
      // The player's own death, reboots and assists, whatever else they say.
      {"eliminatedbyravenx", ""},
      {"youwereeliminated", ""},
      {"rebootcardcollectedelimination", ""},
      {"noproblem+800xpelimination", ""},
      {"+50xpassistelimination", ""},
      // An assist read with a letter or two wrong is still an assist.
      {"+75xpeliminationass1st", ""},
      {"+75xpeliminationasslst", ""},
      {"eliminationa5sist", ""},
      {"+40xpknockassit", ""},
      {"hpeliminationfass1s", ""},
      // ... and so is its end alone after the word, its first letters lost over a bright sky.
      {"elimintion+~1s", ""},
      {"{eliminion~-1st", ""},
      {"eliminaionsist", ""},
      {"+75xpelimination++4st", ""},
      {"+40xpknock~ist", ""},
      // A kill's line ends with its word or its count: a plural "s", a count or another medal
      // line after it is no assist.
      {"+800xpeliminations", "elim"},
      {"+1,400xpeliminationx3", "multi"},
      {"+2,250xpknockeddown", "knock"},
      {"knoclit", "knock"},
      {"+900xpeliminationheadshot", "elim"},
      // ... but names and words that only share a few of its letters are not.
      {"+800xpheadshotelimination", "elim"},
      {"+800xpeliminationclassic", "elim"},
      {"+2,400xpknockedpassive", "knock"},
      // Several at once.
      {"2elimination", "multi"},
      {"+1,600xp2eliminations", "multi"},
      {"eliminationx2", "multi"},
      {"downedx3", "multi"},
      {"3eliminationswithin5seconds", "multi"},
      {"downedx10", ""},
      {"eliminationx10", "elim"},
      {"1elimination", "elim"},
      // The count read apart from a garbled word, before it, or with the multiplication sign.
      {"+1,600xpelimlnatlonx2", "multi"},
      {"+2,100xpx3elimination", "multi"},
      {"+1,400xpelimination\xc3\x97" "2", "multi"},
      // An XP amount's x (a misread "XP") or a count of ten or more is no count.
      {"+800x2headshotelimination", "elim"},
      {"+1,600,x2headshotelimination", "elim"},
      {"elimlnatlonx12", "elim"},
      // A count with no elimination word is nothing.
      {"+300xpseasonx2", ""},
  };
  for (const auto& c : cases) {
    // Rows share one EXPECT line, so the trace is what tells which text failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify(c.text), c.kind);
  }
}

// Amounts come back as bare digit strings in reading order, with a comma or a dot between
// thousands dropped, so "+1,600xp" and "+1600xp" can be compared as equal. The x2 after a medal
// word is a kill count and must not appear among them.
TEST(PopupRules, XpAmounts) {
  EXPECT_EQ(xp_amounts("+1,600xpeliminationx2"), (std::vector<std::string>{"1600"}));
  // Two stacked popups read as one text give two amounts, the upper one's first.
  EXPECT_EQ(xp_amounts("+2,400xpknocked+800xpelimination"),
            (std::vector<std::string>{"2400", "800"}));
  EXPECT_EQ(xp_amounts("+1.000xp"), (std::vector<std::string>{"1000"}));
  // An "xp" with no digits before it yields no amount, even when it stands right after a word.
  EXPECT_TRUE(xp_amounts("seasonxpelimination").empty());
}

// An assist popup read once with its word and, the next samples, without it.
TEST(PopupRules, DistractorReadsVetoTheirOwnPopup) {
  using V = std::vector<Read>;
  // Whether a kill read near a refused one is the same popup is decided by its amounts. "+50xp"
  // beside a refused "+50xp" is dropped, and so is a read with no amount. "+50xp+800xp" stays
  // because 800 is not in the refused read. When the refused read itself holds two amounts, it
  // cannot be said which popup was refused, so it removes nothing.
  static const struct {
    const char* what;
    // The first list holds reads already classed as kills, the second holds refused ones, whose
    // kind is empty. A trailing true marks a read of the centre banner, which neither vetoes popup
    // reads nor is vetoed by them.
    V reads, rejected;
    // Times of the reads that survive; they are distinct within a row, so the time alone
    // identifies a read.
    std::vector<double> kept;
  } cases[] = {
      {"the same amount next to an assist read is the assist",
       {{10.4, "elim", "+50xpelimination"}, {10.8, "elim", "+50xpelimintion+~1s"}},
       {{10.0, "", "+50xpeliminationassist"}},
       {}},
      {"no amount read next to it: it cannot be told from the assist",
       {{10.4, "elim", "elimintion+~1s"}},
       {{10.0, "", "+50xpeliminationassist"}},
       {}},
      {"a popup of its own amount is another popup",
       {{10.4, "elim", "+800xpelimination"}, {10.8, "elim", "+50xp+800xpelimination"}},
       {{10.0, "", "+50xpeliminationassist"}},
       {10.4, 10.8}},
      {"farther than the merge gap away: untouched",
       {{13.0, "elim", "+50xpelimination"}},
       {{10.0, "", "+50xpeliminationassist"}},
       {13.0}},
      {"a rejected read of two stacked popups vetoes nothing",
       {{10.4, "elim", "elimination"}},
       {{10.0, "", "+50xpeliminationassist+800xpelimination"}},
       {10.4}},
      {"the centre banner is the game's own word for a kill and is never vetoed",
       {{10.4, "elim", "eliminatedravenx", true}},
       {{10.0, "", "+50xpeliminationassist"}},
       {10.4}},
      {"a rejected centre read vetoes no popup read",
       {{10.4, "elim", "eliminaton"}},
       {{10.0, "", "eliminatedbyravenx", true}},
       {10.4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> kept;
    // The last argument is the merge gap in seconds. A refused read at 10.0 therefore reaches the
    // reads at 10.4 and 10.8, but not the one at 13.0, which is 3 s away.
    for (const Read& r : drop_distractor_reads(c.reads, c.rejected, 2.5)) kept.push_back(r.t);
    EXPECT_EQ(kept, c.kept);
  }
  // The predicate must tell a garbled assist from medal words sharing some of its letters.
  // "ass1st" after the kill word is refused, while the "adshot" of a headshot before it is not.
  EXPECT_TRUE(rejected("+75xpeliminationass1st"));
  EXPECT_FALSE(rejected("+800xpheadshotelimination"));
}

// The arguments are the text, the word sought, the shortest and longest window of text to compare
// with it, and the similarity a window has to reach. Searching by window finds a word inside a
// longer run of letters.
TEST(PopupRules, FuzzyWindows) {
  EXPECT_TRUE(fz("xxknocxx", "knoc", 4, 4, 0.75));
  EXPECT_FALSE(fz("kno", "knoc", 4, 4, 0.75));  // no window of length 4 exists
  // One wrong letter in eleven still clears 0.78, which lets a misread first letter through.
  EXPECT_TRUE(fz("blimination", "elimination", 8, 13, 0.78));
  // "cracked" has the last four letters of "knocked" in place, 4 of 7 or about 0.57, so the 0.7
  // threshold keeps a broken shield from counting as a knock.
  EXPECT_FALSE(fz("shieldcracked", "knocked", 6, 9, 0.7));
}

TEST(PopupRules, ReadsGroupIntoEvents) {
  // The 2.5 s gap runs from the previous read, not from the start of the event: 13.5 is 3.5 s
  // after 10.0 but joins it through 11.2, and 14.0 follows. The knock at 16.1 comes 2.1 s after
  // that, near enough by time, yet its kind opens a new event.
  auto events = group_reads({{10.0, "elim", "a"},
                             {11.2, "elim", "b"},
                             {13.5, "multi", "+1,600xpeliminationx2"},
                             {14.0, "elim", "+800xpelimination"},
                             {16.1, "knock", "d"},
                             {16.5, "multi", "downedx2"},
                             {16.9, "elim", "e"},
                             {17.3, "knock", "f"}},
                            2.5);
  std::vector<std::tuple<double, double, std::string, std::string>> got;
  // An event takes its banner time and raw text from its first read, so the first one keeps "a"
  // although the later "+1,600xpeliminationx2" changed its kind to multi. The kill time is the
  // banner time minus half a second.
  for (const auto& e : events) got.emplace_back(e.banner, e.kill, e.kind, e.raw);
  EXPECT_EQ(got, (decltype(got){
                     // a multi read anywhere in the event makes it multi; elimination reads
                     // after it are the same popups
                     {10.0, 9.5, "multi", "a"},
                     // a knock opens a new event at once, and a multi of downs stays in it
                     {16.1, 15.6, "multi", "d"},
                     // an elimination right after a knock is another popup (its finish)
                     {16.9, 16.4, "elim", "e"},
                     {17.3, 16.8, "knock", "f"},
                 }));
  // Half a second before 0.3 would be -0.2, so the kill time is held at the start of the video.
  EXPECT_EQ(group_reads({{0.3, "elim", ""}}, 2.5)[0].kill, 0.0);
}

// Builds an event with the half-second distance between kill and banner that grouping produces.
// Its raw text stays empty, which matters for a multi: with no text saying otherwise, the finish
// policies let it await two finishes.
KillEvent ev(double kill, const char* kind) {
  KillEvent e;
  e.kill = kill;
  e.banner = kill + 0.5;
  e.kind = kind;
  return e;
}

// The raw text is needed where a multi's wording matters: "eliminationx2" counts completed kills
// and awaits nothing, while "downedx2" counts knocks and awaits two finishes.
KillEvent evr(double kill, const char* kind, const char* raw) {
  KillEvent e = ev(kill, kind);
  e.raw = raw;
  return e;
}

// The part of an event that the finish policies decide. An unset confirmed differs from false:
// fold marks a knock without a finish as false, while separate and ignore leave the field unset.
struct Kept {
  double kill;
  std::string kind;
  std::optional<bool> confirmed;
  std::optional<double> finish_of;
  // Vectors of these are compared whole with EXPECT_EQ, which needs equality on the element.
  bool operator==(const Kept&) const = default;
};

std::vector<Kept> kept(const std::vector<KillEvent>& events) {
  std::vector<Kept> out;
  for (const auto& e : events) out.push_back({e.kill, e.kind, e.confirmed, e.finish_of});
  return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to live in the same namespace as
// the struct. Without it a mismatch would be printed as raw bytes.
void PrintTo(const Kept& k, std::ostream* os) {
  *os << k.kind << "@" << k.kill << (k.confirmed ? (*k.confirmed ? " confirmed" : " open") : "")
      << (k.finish_of ? " of " + std::to_string(*k.finish_of) : "");
}

// An elimination is matched to the newest knock that still awaits a finish and is recent enough: 6
// s apart matches, 8.5 s does not. With knocks at 10 and 12, the elimination at 13 takes the one
// at 12 and the elimination at 14 takes the one at 10. Fold drops the matched elimination and
// confirms the knock, separate keeps it as a finish holding the knock's kill time, and ignore
// drops it without marking the knock.
TEST(PopupRules, FinishPolicies) {
  static const struct {
    const char* what;
    // Input order does not matter: the first row lists the elimination at 26 before its knock at
    // 20 and still folds.
    std::vector<KillEvent> events;
    const char* policy;
    // The fields are kill, kind, confirmed and finish_of, where empty braces stand for an unset
    // value. Results are in time order.
    std::vector<Kept> want;
  } cases[] = {
      {"fold: the knock stands for its finish",
       {ev(26.0, "elim"), ev(20.0, "knock")},
       "fold",
       {{20.0, "knock", true, {}}}},
      {"separate: the finish is kept and points at its knock",
       {ev(20.0, "knock"), ev(26.0, "elim")},
       "separate",
       {{20.0, "knock", {}, {}}, {26.0, "finish", true, 20.0}}},
      {"ignore: finishes are dropped",
       {ev(20.0, "knock"), ev(26.0, "elim")},
       "ignore",
       {{20.0, "knock", {}, {}}}},
      {"fold: 8.5 s later is a direct kill",
       {ev(20.0, "knock"), ev(28.5, "elim")},
       "fold",
       {{20.0, "knock", false, {}}, {28.5, "elim", {}, {}}}},
      {"separate: 8.5 s later is a direct kill",
       {ev(20.0, "knock"), ev(28.5, "elim")},
       "separate",
       {{20.0, "knock", {}, {}}, {28.5, "elim", {}, {}}}},
      {"ignore: 8.5 s later is a direct kill",
       {ev(20.0, "knock"), ev(28.5, "elim")},
       "ignore",
       {{20.0, "knock", {}, {}}, {28.5, "elim", {}, {}}}},
      {"a multi confirms two, the third elimination is direct",
       {ev(10.0, "multi"), ev(12.0, "elim"), ev(13.0, "elim"), ev(14.0, "elim")},
       "separate",
       {{10.0, "multi", {}, {}},
        {12.0, "finish", true, 10.0},
        {13.0, "finish", true, 10.0},
        {14.0, "elim", {}, {}}}},
      {"a count of eliminations awaits no finish: the elimination after it is a kill",
       {evr(10.0, "multi", "+1,600xpeliminationx2"), ev(13.6, "elim")},
       "fold",
       {{10.0, "multi", false, {}}, {13.6, "elim", {}, {}}}},
      {"a count of downs awaits two finishes",
       {evr(10.0, "multi", "downedx2"), ev(12.0, "elim"), ev(13.0, "elim")},
       "fold",
       {{10.0, "multi", true, {}}}},
      {"the newest open knock owns the elimination",
       {ev(10.0, "knock"), ev(12.0, "knock"), ev(13.0, "elim"), ev(14.0, "elim")},
       "separate",
       {{10.0, "knock", {}, {}},
        {12.0, "knock", {}, {}},
        {13.0, "finish", true, 12.0},
        {14.0, "finish", true, 10.0}}},
      {"the search stops at the first knock outside the window",
       {ev(1.0, "knock"), ev(10.0, "knock"), ev(10.5, "elim"), ev(11.0, "elim")},
       "fold",
       {{1.0, "knock", false, {}}, {10.0, "knock", true, {}}, {11.0, "elim", {}, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kept(apply_finish_policy(c.events, c.policy)), c.want);
  }
  PopupOptions o;
  // With no policy named, the fold_confirms flag chooses between fold and separate. A named policy
  // outranks the flag, which is still false when "IGNORE" is resolved below, and its letter case
  // does not matter.
  EXPECT_EQ(finish_policy_of(o), "fold");
  o.fold_confirms = false;
  EXPECT_EQ(finish_policy_of(o), "separate");
  o.finish_policy = "IGNORE";
  EXPECT_EQ(finish_policy_of(o), "ignore");
  o.finish_policy = "merge";
  // The message is part of what is checked, so the error is caught by hand. ADD_FAILURE is needed
  // because a call that returned normally would otherwise pass unnoticed.
  try {
    finish_policy_of(o);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "finish_policy must be fold, separate, or ignore");
  }
  // Refused before any video is read.
  EXPECT_THROW(detect("/nonexistent.mp4", o), Error);
}

// A segment runs from 6 s before its kill to 3 s after it, held at the start of the video and at
// its end when that is known. Where two neighbours would overlap, both are cut at the midpoint
// between their kills.
TEST(PopupRules, EventsToSegments) {
  auto segs = [](const std::vector<KillSegment>& s) {
    std::vector<std::tuple<double, double, double, std::string>> out;
    for (const auto& x : s) out.emplace_back(x.start, x.kill, x.end, x.kind);
    return out;
  };
  using Seg = std::tuple<double, double, double, std::string>;
  // Given out of order, the events are sorted first. The kill at 10 would end at 13 and the one at
  // 14 would start at 8, so both meet at (10 + 14) / 2 = 12.
  EXPECT_EQ(segs(events_to_segments({ev(14, "knock"), ev(10, "elim")}, 60)),
            (std::vector<Seg>{{4, 10, 12, "elim"}, {12, 14, 17, "knock"}}));
  // 0.3 s before the known end: no segment, but it still shortens its predecessor.
  EXPECT_EQ(segs(events_to_segments({ev(17.0, "elim"), ev(19.7, "elim")}, 20.0)),
            (std::vector<Seg>{{11, 17, 18.35, "elim"}}));
  // Unknown duration: ends are not clamped.
  EXPECT_EQ(segs(events_to_segments({ev(2.0, "elim")}, 0)), (std::vector<Seg>{{0, 2, 5, "elim"}}));
  // Finishes can be left out; an event without a kind is an elimination.
  KillEvent finish = ev(30, "finish");
  // The arguments after the duration are the seconds before and after the kill, spelled out with
  // their default values just to reach the last one, which leaves finishes out.
  EXPECT_TRUE(events_to_segments({finish}, 60, 6, 3, false).empty());
  EXPECT_EQ(events_to_segments({finish}, 60).size(), 1u);
  EXPECT_EQ(events_to_segments({ev(30, "")}, 60)[0].kind, "elim");
  // Times are rounded on output, which is why exact comparison with 10.0 works.
  EXPECT_EQ(events_to_segments({ev(10.0004, "elim")}, 60)[0].kill, 10.0);
}

// The requested step is kept unless it would take more than 900 samples, and then it becomes the
// duration divided by 900. 1800 s at 0.4 s would be 4500 samples, so the step grows to 2 s. 360 s
// at 0.4 s is exactly 900 and stays as asked.
TEST(PopupRules, SamplingStepKeepsToNineHundredSamples) {
  EXPECT_EQ(sampling_step(1800, 0.4), 2.0);
  EXPECT_EQ(sampling_step(360, 0.4), 0.4);
  EXPECT_EQ(sampling_step(30, 0.4), 0.4);
}

// Builds an OCR line from two opposite corners in pixels. The four points go round the box from
// the top left through the top right, the order in which the detections here are laid out.
OcrDetection line(const char* text, double x0, double y0, double x1, double y1) {
  return {{Point{x0, y0}, Point{x1, y0}, Point{x1, y1}, Point{x0, y1}}, text, 0.9};
}

TEST(PopupRules, PopupSightingsNeedAnXpLineAndAMedalWord) {
  // The line boxes below are pixels of this frame, while a sighting comes back as fractions of it,
  // so one found at 720p also fits other frame sizes.
  const int W = 1280, H = 720;
  // An XP line with its medal word below: one sighting, the union of both.
  auto boxes = fn_popup_boxes(
      {line("+800 XP", 768, 160, 900, 190), line("ELIMINATION", 768, 196, 960, 224)}, W, H);
  // The medal line starts 6 px below the XP line's bottom edge, near enough to pair. The union
  // spans 768 to 960 across and 160 to 224 down. In the rejected case further down the distance is
  // 70 px.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_DOUBLE_EQ(boxes[0].x0, 768.0 / W);
  EXPECT_DOUBLE_EQ(boxes[0].y0, 160.0 / H);
  EXPECT_DOUBLE_EQ(boxes[0].x1, 960.0 / W);
  EXPECT_DOUBLE_EQ(boxes[0].y1, 224.0 / H);
  // Season or survival XP alone, a medal word alone (the lobby killfeed), a medal word too far
  // from the XP line, or an XP line whose words are a rejection: none.
  static const std::vector<OcrResult> nothing = {
      {line("+150 XP", 768, 160, 900, 190), line("SURVIVAL", 768, 196, 900, 224)},
      {line("ELIMINATION", 768, 196, 960, 224)},
      {line("+800 XP", 768, 160, 900, 190), line("ELIMINATION", 768, 260, 960, 290)},
      {line("+50 XP", 768, 160, 900, 190), line("ASSIST ELIMINATION", 768, 196, 960, 224)},
      {line("XP", 768, 160, 900, 190), line("KNOCKED", 768, 196, 960, 224)},
      {},
  };
  // The row with a bare "XP" fails for another reason: without an amount it is not an XP line,
  // even with KNOCKED directly under it.
  for (const auto& r : nothing) EXPECT_TRUE(fn_popup_boxes(r, W, H).empty());
}

// A line with an XP amount starts a new popup and the lines under it are appended to that one,
// lower-cased and without spaces. Lines above the first amount form a popup of their own, so a
// kill whose XP line was missed is not merged into the assist below it.
TEST(PopupRules, StackedPopupsAreSplitAtTheirXpLines) {
  static const struct {
    const char* what;
    OcrResult read;
    // One text per popup from top to bottom. Pieces on the same row join from left to right, which
    // puts the separately read "X2" behind its word as "eliminationx2".
    std::vector<std::string> popups;
  } cases[] = {
      {"nothing read", {}, {}},
      {"one popup",
       {line("+800 XP", 0, 0, 100, 30), line("ELIMINATION", 0, 36, 160, 60)},
       {"+800xpelimination"}},
      {"a double below a plain elimination",
       {line("+800 XP", 0, 0, 100, 30), line("ELIMINATION", 0, 36, 160, 60),
        line("+1,600 XP", 0, 112, 120, 142), line("ELIMINATION", 0, 148, 160, 172),
        line("X2", 170, 148, 200, 172)},
       {"+800xpelimination", "+1,600xpeliminationx2"}},
      {"the upper popup's XP line not read",
       {line("ELIMINATION", 0, 36, 160, 60), line("+50 XP", 0, 112, 90, 142),
        line("ELIMINATION ASSIST", 0, 148, 260, 172)},
       {"elimination", "+50xpeliminationassist"}},
      {"an XP word without an amount starts no popup",
       {line("+300 XP", 0, 0, 100, 30), line("SEASON XP", 0, 36, 160, 60)},
       {"+300xpseasonxp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(popup_texts(c.read), c.popups);
  }
}

// Reads of popups stacked on screen: (t, kind, kill popups read at once).
TEST(PopupRules, StackedPopupReadsGroupPerPopup) {
  // A rise in the number of popups on screen reveals a second kill that time alone would merge: 1
  // at 10.4 and 2 at 11.6 gives a new event at 11.6. A fall to 1 opens nothing, since it just
  // means that a popup has gone, and neither does a return to 2 afterwards. A multi read with two
  // popups stays one event because its count already covers both.
  static const struct {
    const char* what;
    std::vector<std::tuple<double, const char*, int>> reads;
    std::vector<std::pair<double, std::string>> events;
  } cases[] = {
      {"a second elimination's popup below the first one, its count not read: two kills",
       {{10.0, "elim", 1}, {10.4, "elim", 1}, {11.6, "elim", 2}, {12.0, "elim", 2},
        {12.8, "elim", 1}},
       {{10.0, "elim"}, {11.6, "elim"}}},
      {"... with its count read: one double, as the game counts it",
       {{10.0, "elim", 1}, {11.6, "multi", 2}, {12.0, "multi", 2}, {12.8, "multi", 1}},
       {{10.0, "multi"}}},
      {"an elimination's popup below a knock's: its finish, another event",
       {{10.0, "knock", 1}, {11.0, "elim", 2}, {11.4, "elim", 2}},
       {{10.0, "knock"}, {11.0, "elim"}}},
      {"a knock right after a double's popups: its own event",
       {{10.8, "elim", 1}, {11.2, "multi", 2}, {13.2, "multi", 1}, {14.8, "knock", 1}},
       {{10.8, "multi"}, {14.8, "knock"}}},
      {"the upper popup gone and a new one in its place: not told apart, one event",
       {{10.0, "elim", 1}, {11.6, "elim", 2}, {12.4, "elim", 1}, {13.0, "elim", 2}},
       {{10.0, "elim"}, {11.6, "elim"}}},
      {"popups read one at a time, as before",
       {{10.0, "elim", 1}, {11.0, "elim", 1}, {12.0, "knock", 1}, {14.4, "knock", 1}},
       {{10.0, "elim"}, {12.0, "knock"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Read> reads;
    // The kind doubles as the text, so there is no amount or medal wording to tell popups apart
    // and the grouping rests on time, kind and popup count. The false says that this is not a
    // centre banner read.
    for (auto [t, kind, popups] : c.reads) reads.push_back({t, kind, kind, false, popups});
    std::vector<std::pair<double, std::string>> got;
    for (const KillEvent& e : group_reads(reads, 2.5)) got.emplace_back(e.banner, e.kind);
    EXPECT_EQ(got, c.events);
  }
}

// A signature is the amount and the medal words joined by a bar, given when the text is clean
// enough to rely on. The count is left out on purpose: a double whose x2 is missed on a later
// sample keeps the signature "1600|elimination" and is not taken for another popup.
TEST(PopupRules, CleanReadsNameTheirPopup) {
  static const struct {
    const char* text;
    const char* signature;
  } cases[] = {
      {"+1,600xpeliminationx2", "1600|elimination"},
      {"+1600xpelimination", "1600|elimination"},  // a lost comma changes nothing
      {"800xpheadshotelimination", "800|headshotelimination"},
      {"+2,400xpknocked", "2400|knocked"},
      // too noisy to tell popups apart
      {"+1;600xpeliminationx2", ""},
      {"+16,00xpelimination", ""},
      {"+800xpelimination.", ""},
      {"+800pelimination", ""},
      {"+800xpelimlnation", ""},
      {"eliminationx2", ""},
      {"+2,400xpshieldcracked", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each row is passed as an elimination, even the knock, so the signature has to come from the
    // text and not from the kind.
    EXPECT_EQ(popup_signature({10.0, "elim", c.text}), c.signature);
  }
  // A centre banner read has no signature even with a clean text, and neither has a read of two
  // popups at once, since one signature could not name both.
  EXPECT_EQ(popup_signature({10.0, "elim", "+800xpelimination", true}), "");
  EXPECT_EQ(popup_signature({10.0, "elim", "+800xpelimination", false, 2}), "");
}

// Reads sampled every 0.4 s, as (t, text); kinds are classified from the texts.
TEST(PopupRules, AnotherPopupInTheSamePlaceIsAnotherKill) {
  // Reads close enough to merge by time are split when three things hold: the old popup was read
  // clean on two neighbouring samples, at least one sample without a read follows, and a different
  // popup is then read clean on two neighbouring samples. In the first row 33.2 to 35.2 is 2 s,
  // under the 2.5 s gap, but four samples lie empty between them and "1600|elimination" gives way
  // to "800|elimination".
  const char* x2 = "+1,600xpeliminationx2";
  const char* e800 = "+800xpelimination";
  const char* e900 = "+900xpelimination";
  // This has the same amount as the plain elimination, so the words alone have to separate the
  // two. A difference of one or two letters is taken as a misread, while a whole extra "headshot"
  // is another popup.
  const char* head = "+800xpheadshotelimination";
  static const struct {
    const char* what;
    std::vector<std::pair<double, const char*>> reads;
    std::vector<std::pair<double, std::string>> events;
    // Seconds between samples, needed to know which reads are neighbours and where a sample went
    // without one. Zero means unknown and turns the splitting off, so the last row merges what the
    // first row splits.
    double step = 0.4;
  } cases[] = {
      {"a double's popup gone, an elimination's up 2 s later: two kills",
       {{31.6, x2}, {32.0, x2}, {32.4, x2}, {32.8, x2}, {33.2, x2}, {35.2, e800}, {35.6, e800},
        {36.0, e800}},
       {{31.6, "multi"}, {35.2, "elim"}}},
      {"the same amount with other words",
       {{10.0, head}, {10.4, head}, {11.2, e800}, {11.6, e800}},
       {{10.0, "elim"}, {11.2, "elim"}}},
      {"one knock's popup after another's",
       {{10.0, "+2,400xpheadshotknocked"}, {10.4, "+2,400xpheadshotknocked"},
        {11.6, "+2,400xpknocked"}, {12.0, "+2,400xpknocked"}},
       {{10.0, "knock"}, {11.6, "knock"}}},
      {"a misread amount after a sample without a read, not repeated: one popup",
       {{10.0, e800}, {10.4, e800}, {11.2, e900}, {11.6, e800}, {12.0, e800}},
       {{10.0, "elim"}}},
      {"a misread amount repeated with no gap in the reads: one popup",
       {{10.0, e800}, {10.4, e800}, {10.8, e900}, {11.2, e900}},
       {{10.0, "elim"}}},
      {"the old popup read clean only once: not known to be another",
       {{10.0, e800}, {10.4, "+8o0xpelimination"}, {11.2, e900}, {11.6, e900}},
       {{10.0, "elim"}}},
      {"the old popup's two clean reads not on neighbouring samples",
       {{10.0, e800}, {10.8, e800}, {11.6, e900}, {12.0, e900}},
       {{10.0, "elim"}}},
      {"garbled reads never split",
       {{10.0, "+800xpellmination"}, {10.4, "+800xpellmination"}, {11.2, "800xpeiminatio"},
        {11.6, "800xpeiminatio"}},
       {{10.0, "elim"}}},
      {"a popup read again after another is the one seen before, not a third kill",
       {{10.0, e800}, {10.4, e800}, {11.2, head}, {11.6, head}, {12.4, e800}, {12.8, e800}},
       {{10.0, "elim"}, {11.2, "elim"}}},
      {"a double's count missed on two reads after a sample without one: still the double",
       {{10.0, x2}, {10.4, x2}, {11.2, "+1,600xpelimination"}, {11.6, "+1,600xpelimination"}},
       {{10.0, "multi"}}},
      {"a count after an elimination takes it in: one double",
       {{10.0, e800}, {10.4, e800}, {11.2, x2}, {11.6, x2}},
       {{10.0, "multi"}}},
      {"the old popup fading out and the new one fading in read garbled: two kills",
       {{24.4, "+600xplongshotelimination"}, {24.8, "+600xplongshotelimination"},
        {25.2, "+600xplongshotelimination"}, {26.0, "60lonshotelimination"},
        {28.4, "+600xpheadshoteliminatin"}, {28.8, "+600xpheadshotelimination"},
        {29.2, "+600xpheadshotelimination"}},
       {{24.4, "elim"}, {28.4, "elim"}}},
      {"a knock after another read garbled on its first samples",
       {{10.0, "+2,400xpknocked"}, {10.4, "+2,400xpknocked"}, {11.6, "+2,4o0xpheadshotknocked"},
        {12.0, "2,400xpheadsh0tknocked"}, {12.4, "+2,400xpheadshotknocked"},
        {12.8, "+2,400xpheadshotknocked"}},
       {{10.0, "knock"}, {11.6, "knock"}}},
      {"one letter misread on two samples after a gap: one popup",
       {{10.0, head}, {10.4, head}, {11.2, "+800xpheaoshotelimination"},
        {11.6, "+800xpheaoshotelimination"}},
       {{10.0, "elim"}}},
      {"two letters misread on two samples after a gap: one popup",
       {{10.0, head}, {10.4, head}, {11.2, "+800xpneaoshotelimination"},
        {11.6, "+800xpneaoshotelimination"}},
       {{10.0, "elim"}}},
      {"the same popup back after a garbled sample and a gap: one popup",
       {{10.0, e800}, {10.4, e800}, {10.8, "+800xpeliminatin"}, {11.6, e800}, {12.0, e800}},
       {{10.0, "elim"}}},
      {"a gap inside the new popup's first reads: it starts at its clean pair",
       {{10.0, head}, {10.4, head}, {11.2, "800xpelimiation"}, {12.0, e800}, {12.4, e800}},
       {{10.0, "elim"}, {12.0, "elim"}}},
      {"the new popup's first clean read not repeated on the next sample: one popup",
       {{10.0, head}, {10.4, head}, {11.2, "8o0xpelimination"}, {11.6, e800}, {12.0, head}},
       {{10.0, "elim"}}},
      {"a count read after a garbled fade-in takes the kill before it in: one double",
       {{10.0, e800}, {10.4, e800}, {11.2, "+1,6o0xpelimination"}, {11.6, x2}, {12.0, x2}},
       {{10.0, "multi"}}},
      {"sampling unknown: grouped by time alone",
       {{32.8, x2}, {33.2, x2}, {35.2, e800}, {35.6, e800}},
       {{32.8, "multi"}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Read> reads;
    for (auto [t, text] : c.reads) reads.push_back({t, classify(text), text});
    std::vector<std::pair<double, std::string>> got;
    // A new event starts at the garbled reads leading straight into its clean pair: the second
    // knock begins at 11.6, although it is first clean at 12.4. An empty sample breaks that run.
    // With a garbled read at 11.2, nothing at 11.6 and clean reads at 12.0 and 12.4, the event
    // starts at 12.0.
    for (const KillEvent& e : group_reads(reads, 2.5, c.step)) got.emplace_back(e.banner, e.kind);
    EXPECT_EQ(got, c.events);
  }
}

// Reads whose XP lines are junk (a yellow amount in a narrow face over a bright sky: "+800 XP"
// read "sooke", "s00)xe"), told apart by their medal lines alone.
TEST(PopupRules, MedalLinesTellAReplacedPopupWhoseXpLineIsJunk) {
  // text: what the crop read as a whole; medal: the line naming the kill.
  struct R {
    double t;
    const char* text;
    // Empty when no usable medal line was read on that sample.
    const char* medal;
  };
  // Two reads of one popup whose XP line came out differently. Neither has an amount, so neither
  // text gives a signature, but the medal lines agree. The rows borrow the text and medal and set
  // their own times.
  const R e1{0, "sookeelimination!", "elimination!"};
  const R e2{0, "s00)xeelimination!", "elimination!"};
  static const struct {
    const char* what;
    std::vector<R> reads;
    std::vector<std::pair<double, std::string>> events;
  } cases[] = {
      {"an elimination's popup replaced 1.8 s after it went by a LONG SHOT one: two kills",
       {{34.4, e1.text, e1.medal}, {34.8, e2.text, e2.medal}, {35.2, e1.text, e1.medal},
        {37.6, "gooixeongishot@elimination!", "ongishot@elimination!"},
        {38.0, "gooixevongishot@elimination!", "vongishot@elimination!"},
        {38.4, "gooixeongishotelimination!", "ongishotelimination!"}},
       {{34.4, "elim"}, {37.6, "elim"}}},
      {"the new popup's first medal line garbled while it fades in",
       {{34.4, e1.text, e1.medal}, {34.8, e2.text, e2.medal},
        {37.2, "gooixelonsshotelimlnation", ""},
        {37.6, "gooixeheadshotmelimination", "headshotmelimination"},
        {38.0, "gooixeheadshotelimination", "headshotelimination"}},
       {{34.4, "elim"}, {37.2, "elim"}}},
      {"one medal line read with two letters wrong after a gap: one popup",
       {{10.0, "sookeheadshotelimination", "headshotelimination"},
        {10.4, "sookeheadshotelimination", "headshotelimination"},
        {11.2, "sookeheadshomeuimination", "headshomeuimination"},
        {11.6, "s00)xeheadshomeuimination", "headshomeuimination"}},
       {{10.0, "elim"}}},
      {"the new medal line not read alike on its next sample: one popup",
       {{10.0, e1.text, e1.medal}, {10.4, e2.text, e2.medal},
        {11.2, "gooixeongishotelimination", "ongishotelimination"},
        {11.6, "gooixeheadshotelimination", "headshotelimination"}},
       {{10.0, "elim"}}},
      {"the old popup's medal line read once only: one popup",
       {{10.0, e1.text, e1.medal}, {10.4, "sookeelimin", ""},
        {11.2, "gooixeongishotelimination", "ongishotelimination"},
        {11.6, "gooixeongishotelimination", "ongishotelimination"}},
       {{10.0, "elim"}}},
      {"no sample without a read between them: one popup",
       {{10.0, e1.text, e1.medal}, {10.4, e2.text, e2.medal},
        {10.8, "gooixeongishotelimination", "ongishotelimination"},
        {11.2, "gooixeongishotelimination", "ongishotelimination"}},
       {{10.0, "elim"}}},
      {"the first popup back after another: two kills, not three",
       {{10.0, e1.text, e1.medal}, {10.4, e2.text, e2.medal},
        {11.2, "gooixeongishotelimination", "ongishotelimination"},
        {11.6, "gooixeongishotelimination", "ongishotelimination"},
        {12.4, e1.text, e1.medal}, {12.8, e1.text, e1.medal}},
       {{10.0, "elim"}, {11.2, "elim"}}},
      {"a count on the new popup's line takes the kill before it in: one double",
       {{10.0, e1.text, e1.medal}, {10.4, e2.text, e2.medal},
        {11.2, "s00)xeeliminationx2", "eliminationx2"},
        {11.6, "s00)xeeliminationx2", "eliminationx2"}},
       {{10.0, "multi"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Read> reads;
    for (const R& r : c.reads) {
      // The kind comes from the whole text, not from the medal line, so a sample with an empty
      // medal can still be a kill read and belong to an event.
      Read read{r.t, classify(r.text), r.text};
      read.medal = r.medal;
      reads.push_back(read);
    }
    std::vector<std::pair<double, std::string>> got;
    // The conditions are those for clean texts, applied to medal lines: two alike on neighbouring
    // samples, an empty sample, then two alike that differ from the first. Alike allows for noise,
    // so "ongishot@elimination!" and "vongishot@elimination!" count as a pair. In the first row
    // 35.2 to 37.6 is 2.4 s, which time alone would merge, and the second kill starts at 37.6.
    for (const KillEvent& e : group_reads(reads, 2.5, 0.4)) got.emplace_back(e.banner, e.kind);
    EXPECT_EQ(got, c.events);
  }
}

// New popups appear lower in the stack, so the lowest line naming a kill is taken. Pieces count as
// one row when their heights nearly agree, as with tops at 60 and 62, and are then ordered by
// their left edge whatever order OCR returned them in.
TEST(PopupRules, MedalLineIsTheKillLineOfTheNewestPopup) {
  static const struct {
    const char* what;
    OcrResult result;
    std::string medal;
  } cases[] = {
      {"the XP line above is left out",
       {line("S00)XE", 10, 0, 120, 40), line("LONG SHOT ELIMINATION", 10, 60, 400, 100)},
       "longshotelimination"},
      {"words of one row read as two pieces, out of order",
       {line("S00)XE", 10, 0, 120, 40), line("ELIMINATION", 200, 62, 400, 100),
        line("LONG SHOT", 10, 60, 180, 98)},
       "longshotelimination"},
      {"two popups stacked: the lower one's",
       {line("+800 XP", 10, 0, 120, 40), line("ELIMINATION", 10, 60, 200, 100),
        line("+600 XP", 10, 150, 120, 190), line("HEADSHOT ELIMINATION", 10, 210, 400, 250)},
       "headshotelimination"},
      {"no line names a kill", {line("+150 XP", 10, 0, 120, 40), line("SURVIVAL", 10, 60, 200, 100)},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(medal_line(c.result), c.medal);
  }
  // The centre banner is no popup, so it yields no medal words even when its medal field is
  // filled.
  Read centre{1.0, "elim", "eliminatedravenx", true};
  centre.medal = "eliminated";
  EXPECT_EQ(medal_words(centre), "");
  Read junk{1.0, "elim", "sookeelimination", false};
  // Once the symbols are stripped just "sq" remains, too little to compare popups by, so the
  // result is empty. The longer line below loses its "@" and "!" and keeps the letters.
  junk.medal = "sq@#";
  EXPECT_EQ(medal_words(junk), "");
  junk.medal = "ongishot@elimination!";
  EXPECT_EQ(medal_words(junk), "ongishotelimination");
}

TEST(PopupRules, RegionOverridesAndTheSharedCache) {
  // An empty override means that nothing was chosen by hand, which leaves the region to be
  // located.
  EXPECT_FALSE(resolve_region(RegionOverride{}));
  // Pixel coordinates are divided by the frame size after the "@": 1056 / 1920 = 0.55.
  auto r = resolve_region(std::string("1056,194,1690,562@1920x1080"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, "manual");
  EXPECT_DOUBLE_EQ(r->x0, 0.55);
  EXPECT_EQ(resolve_region(Fracs{0.1, 0.2, 0.3, 0.4})->text(),
            "(0.100,0.200,0.300,0.400) hits=0 [manual]");
  // A region that is already complete passes through with its hit count, whereas plain fractions
  // become a manual region with 0 hits.
  HudRegion mine(Fracs{0.5, 0.5, 0.6, 0.6}, 3, "auto");
  EXPECT_EQ(resolve_region(mine)->hits, 3);
  EXPECT_THROW(resolve_region(std::string("0.1,0.2,0.3")), Error);
  PopupOptions o;
  // Without a frame size these numbers would have to be fractions, and 100 is far outside 0 to 1,
  // so the override is refused.
  o.hud_region = std::string("100,100,200,200");
  EXPECT_THROW(detect("/nonexistent.mp4", o), Error);

  // Reading and emptying the cache from several jobs at once is safe (run under the thread
  // sanitizer in `make test-tsan`).
  std::vector<std::thread> jobs;
  for (int i = 0; i < 4; ++i)
    jobs.emplace_back([] {
      for (int k = 0; k < 200; ++k) {
        reset_located_cache();
        (void)located_region();
      }
    });
  // Joining comes first because destroying a running std::thread ends the program, and because the
  // check below needs all resets to be done. No job stores a region, so the cache ends up empty.
  for (auto& j : jobs) j.join();
  EXPECT_FALSE(located_region());
}

// Kill, banner, kind and raw are written even when raw is empty, while the other fields appear
// once they are set. Comparing the dumped string also fixes the order of the keys, which a
// comparison of parsed values could miss.
TEST(PopupRules, EventRecordsCarryOnlyPresentFields) {
  KillEvent e = ev(9.5, "knock");
  EXPECT_EQ(e.to_json().dump(), R"({"kill":9.5,"banner":10.0,"kind":"knock","raw":""})");
  e.confirmed = true;
  e.finish_of = 3.25;
  e.source = "fortnite_visual_hud_ocr";
  e.confidence = 0.94;
  EXPECT_EQ(e.to_json().dump(),
            R"({"kill":9.5,"banner":10.0,"kind":"knock","raw":"","confirmed":true,)"
            R"("finish_of":3.25,"source":"fortnite_visual_hud_ocr","confidence":0.94})");
}

}  // namespace
}  // namespace rvn::detect
