// The elimination-counter and killfeed "Me" detectors: their rules as tables on made-up OCR
// results, and both command-line tools on generated HUD clips with real OCR.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/process.h"
#include "core/text.h"
#include "detect/counter.h"
#include "detect/killfeed.h"
#include "detect/locate.h"
#include "media/runner.h"
#include "testkit/testkit.h"

namespace rvn::detect {
namespace {

namespace fs = std::filesystem;
using testkit::fixture_file;

// A detection of `text` whose box is centred at (x, y), `h` pixels high.
OcrDetection det(const std::string& text, double x, double y, double w = 40, double h = 20,
                 double score = 0.9) {
  OcrDetection d;
  d.text = text;
  d.score = score;
  d.box = {Point{x - w / 2, y - h / 2}, Point{x + w / 2, y - h / 2}, Point{x + w / 2, y + h / 2},
           Point{x - w / 2, y + h / 2}};
  return d;
}

constexpr std::optional<int> _ = std::nullopt;

TEST(CounterTrack, StepsConfirmedTwiceAreKills) {
  static const struct {
    const char* what;
    std::vector<std::optional<int>> reads;
    std::vector<int> emitted;  // per read
  } cases[] = {
      {"baseline 0, then one kill at each confirmed step",
       {0, 0, 1, 1, 1, 2, 2},
       {0, 0, 0, 1, 0, 0, 1}},
      {"a clip that starts mid-game: the first value is a baseline", {3, 3}, {0, 0}},
      {"a jump of 5 is a misread: re-baseline", {2, 2, 7, 7, 8, 8}, {0, 0, 0, 0, 0, 1}},
      {"a rise of 4 is four kills at once", {2, 2, 6, 6}, {0, 0, 0, 4}},
      {"a fall to 0 is a new game", {5, 5, 0, 0, 1, 1}, {0, 0, 0, 0, 0, 1}},
      {"a fall to non-zero re-baselines", {5, 5, 3, 3, 4, 4}, {0, 0, 0, 0, 0, 1}},
      {"an absent read neither confirms nor breaks", {4, _, 4, _, 5, _, 5}, {0, 0, 0, 0, 0, 0, 1}},
      {"a single misread is never confirmed", {1, 1, 7, 1, 2, 2}, {0, 0, 0, 0, 0, 1}},
      {"nothing read: nothing", {_, _, _}, {0, 0, 0}},
      {"a step read once and passed at once by the next counts when the next is read",
       {3, 3, 4, 5, 5},
       {0, 0, 0, 1, 1}},
      {"... and by a rise of two, three kills in all", {3, 3, 4, 6, _, 6}, {0, 0, 0, 1, 0, 2}},
      {"a rise past MAX_STEP after it confirms nothing", {2, 2, 3, 7, 7}, {0, 0, 0, 0, 0}},
      {"a first value read once is no baseline for it", {4, 5, 5, 6, 6}, {0, 0, 0, 0, 1}},
      // Scenery in the counter's place (a HUD without the stack) read as digits: numbers that
      // jump about before a "rise" are no count going up.
      {"reads above the new value in between: re-baseline",
       {1, 1, 7, 4, 1, 7, 2, 2},
       {0, 0, 0, 0, 0, 0, 0, 0}},
      {"... also for a step read once and passed", {1, 1, 11, 4, 5}, {0, 0, 0, 0, 0}},
      {"... and reads below the old value", {3, 3, 0, 1, 4, 4}, {0, 0, 0, 0, 0, 0}},
      {"one misread in between is tolerated", {1, 1, 7, 2, 2}, {0, 0, 0, 0, 1}},
      {"stray reads far apart, each followed by the count read again, are no jumping about",
       {2, 2, 7, 2, 2, 2, 9, 2, 2, 3, 3},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"reads between the old and the new value are steps on the way",
       {1, 1, 2, 3, 3},
       {0, 0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    counter::Track track;
    std::vector<int> got;
    for (auto r : c.reads) got.push_back(track.update(r));
    EXPECT_EQ(got, c.emitted);
  }
  // The HUD vanished (a game gap): 1 after it is a new baseline, not kills.
  counter::Track track;
  track.update(4);
  track.update(4);
  track.game_gap();
  EXPECT_FALSE(track.stable);
  EXPECT_EQ(track.update(1), 0);
  EXPECT_EQ(track.update(1), 0);
  EXPECT_EQ(track.stable, 1);
}

TEST(CounterTrack, RisesCountOnlyWhereTheColumnStands) {
  struct Read {
    int value;
    double y, h;  // centre height and box height in the crop
  };
  static const struct {
    const char* what;
    std::vector<Read> reads;
    std::vector<int> emitted;  // per read
  } cases[] = {
      {"a step read at the column's place, a pixel or two off, counts",
       {{1, 45, 70}, {1, 45, 70}, {2, 46, 72}, {2, 45, 70}},
       {0, 0, 0, 1}},
      {"the new value read at another height re-baselines; rises there count after",
       {{1, 45, 70}, {1, 45, 70}, {2, 150, 70}, {2, 150, 70}, {3, 150, 70}, {3, 151, 70}},
       {0, 0, 0, 0, 0, 1}},
      {"the new value in a digit of another size re-baselines",
       {{1, 45, 70}, {1, 45, 70}, {2, 45, 150}, {2, 45, 150}},
       {0, 0, 0, 0}},
      {"a standing value whose two reads wandered counts no rise from it",
       {{1, 30, 70}, {1, 200, 70}, {2, 200, 70}, {2, 200, 70}},
       {0, 0, 0, 0}},
      {"a box grown by scenery beside the standing number keeps the place it stood at",
       {{3, 45, 70}, {3, 45, 70}, {3, 45, 70}, {3, 60, 140}, {4, 45, 70}, {4, 45, 70}},
       {0, 0, 0, 0, 0, 1}},
      {"a step read once and passed counts when both reads stand in place",
       {{3, 45, 70}, {3, 45, 70}, {4, 45, 70}, {5, 45, 70}, {5, 45, 70}},
       {0, 0, 0, 1, 1}},
      {"... and not when the read passing it lies elsewhere",
       {{3, 45, 70}, {3, 45, 70}, {4, 45, 70}, {5, 200, 70}, {5, 200, 70}},
       {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    counter::Track track;
    std::vector<int> got;
    for (const Read& r : c.reads) got.push_back(track.update(r.value, counter::Place{r.y, r.h}));
    EXPECT_EQ(got, c.emitted);
  }
}

TEST(CounterTrack, CountingFollowsTheColumnOfTwoNumbers) {
  using Kills = std::vector<std::vector<std::string>>;  // kinds emitted per sample
  static const struct {
    const char* what;
    std::vector<OcrResult> samples;
    Kills want;
  } cases[] = {
      {"eliminations over knocks, each stepping up at its own height",
       {{det("1", 50, 45, 30, 70), det("3", 50, 146, 30, 72)},
        {det("1", 50, 45, 30, 70), det("3", 50, 146, 30, 72)},
        {det("2", 50, 46, 30, 72), det("3", 50, 146, 30, 72)},
        {det("2", 50, 45, 30, 70), det("4", 50, 145, 30, 70)},
        {det("2", 50, 45, 30, 70), det("4", 50, 146, 30, 72)}},
       {{}, {}, {}, {"elim"}, {"knock"}}},
      // What the engine finds in scenery where a HUD has no counter stack: digits inside
      // letters, at any height and size. The values alone (1, 1, 7, 4, 4) would be three kills.
      {"digits read from scenery at wandering heights and sizes",
       {{det("A1AAg", 80, 180, 120, 140)},
        {det("1 et", 60, 35, 60, 70)},
        {det("7", 90, 100, 20, 60)},
        {det("4", 40, 15, 20, 30)},
        {det("JfidAris 4", 80, 79, 140, 158)}},
       {{}, {}, {}, {}, {}}},
      {"three samples without a number: the HUD went, the next value is a baseline",
       {{det("4", 50, 45, 30, 70)},
        {det("4", 50, 45, 30, 70)},
        {},
        {},
        {},
        {det("5", 50, 45, 30, 70)},
        {det("5", 50, 45, 30, 70)}},
       {{}, {}, {}, {}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    counter::Counting counting;
    Kills got;
    for (size_t i = 0; i < c.samples.size(); ++i) {
      std::vector<std::string> kinds;
      for (const auto& k : counting.feed(static_cast<double>(i), c.samples[i]))
        kinds.push_back(k.kind);
      got.push_back(kinds);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(CounterTrack, ReadCountsByHeight) {
  using Counts = std::pair<std::optional<int>, std::optional<int>>;
  static const struct {
    const char* what;
    OcrResult result;
    Counts want;
  } cases[] = {
      {"eliminations over knocks, whatever the engine's order",
       {det("3", 50, 90), det("12", 50, 40)},
       {12, 3}},
      {"four digits and letters-only icons drop out",
       {det("1234", 50, 10), det("ll", 50, 20), det("x7", 50, 60), det("2", 50, 95)},
       {7, 2}},
      {"one number: no knocks", {det("5", 50, 30)}, {5, _}},
      {"nothing", {}, {_, _}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(counter::read_counts(c.result), c.want);
  }
}

// An engine that answers from a script, one answer per call, and counts its calls; an answer
// is the text of one detection spanning the picture it was given ("" reads nothing).
class ScriptedEngine : public OcrEngine {
 public:
  explicit ScriptedEngine(std::vector<std::string> answers) : answers_(std::move(answers)) {}
  OcrResult read(const cv::Mat& image) override {
    std::string text = calls < answers_.size() ? answers_[calls] : "";
    ++calls;
    if (text.empty()) return {};
    double w = image.cols, h = image.rows;
    return {det(text, w / 2, h / 2, w * 0.6, h * 0.6, 0.9)};
  }
  size_t calls = 0;

 private:
  std::vector<std::string> answers_;
};

// A digit-like ring, 40 x 70 px with 9 px strokes, its top left corner at (x, top).
void ring(cv::Mat& crop, int x, int top, int level = 255) {
  cv::rectangle(crop, cv::Rect(x, top, 40, 70), cv::Scalar(level, level, level), cv::FILLED);
  cv::rectangle(crop, cv::Rect(x + 9, top + 9, 22, 52), cv::Scalar(50, 55, 50), cv::FILLED);
}

// A column crop as the scan reads it: rings at `tops` on a dark scene, 500 x 200 like the 720p
// counter crop.
cv::Mat column_crop(const std::vector<int>& tops) {
  cv::Mat crop(200, 500, CV_8UC3, cv::Scalar(50, 55, 50));
  for (int top : tops) ring(crop, 80, top);
  return crop;
}

TEST(CounterLooks, SecondLooksDecideDisputedDigits) {
  using Counts = std::pair<std::optional<int>, std::optional<int>>;
  static const struct {
    const char* what;
    std::vector<std::string> first, line, line_bright;  // each look's answers, call by call
    counter::Standing standing;
    Counts want;
    size_t line_calls, line_bright_calls;
  } cases[] = {
      // The first look's numbers come from the table below (two at the ring heights).
      {"both numbers as they stand: no second look", {"4", "2"}, {}, {}, {4, 2}, {4, 2}, 0, 0},
      {"a new number the line look confirms", {"5", "2"}, {"5"}, {}, {4, 2}, {5, 2}, 1, 0},
      {"both line looks read another number: theirs",
       {"5", "2"},
       {"3"},
       {"3"},
       {_, 2},
       {3, 2},
       1,
       1},
      {"the line looks disagree: the first read stays",
       {"5", "2"},
       {"3"},
       {"9"},
       {4, 2},
       {5, 2},
       1,
       1},
      {"a line look that reads a shape it does not know is no vote",
       {"5", "2"},
       {"3)"},
       {"3"},
       {4, 2},
       {5, 2},
       1,
       1},
      // Nothing in the first looks (and no bright look here): the rings' rows are read alone.
      {"rows both line looks read alike", {}, {"0", "0"}, {"0", "0"}, {7, 3}, {0, 0}, 2, 2},
      {"rows that read as the counts standing there need one look",
       {},
       {"0", "0"},
       {},
       {0, 0},
       {0, 0},
       2,
       0},
      {"a row the line looks disagree on gives no number",
       {},
       {"0", "0"},
       {"8", "0"},
       {_, _},
       {0, _},
       2,
       2},
      {"rows read as letters give nothing", {}, {"a", "Be"}, {"a", "Be"}, {_, _}, {_, _}, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cv::Mat crop = column_crop({15, 115});
    // The first look's numbers sit on the rings: one script answer per ring.
    struct First : OcrEngine {
      std::vector<std::string> texts;
      OcrResult read(const cv::Mat&) override {
        OcrResult out;
        for (size_t i = 0; i < texts.size(); ++i)
          if (!texts[i].empty()) out.push_back(det(texts[i], 100, i == 0 ? 50 : 150, 40, 70, 0.9));
        return out;
      }
    } first;
    first.texts = c.first;
    ScriptedEngine line(c.line), line_bright(c.line_bright);
    counter::Looks looks;
    looks.first = &first;
    looks.line = &line;
    looks.line_bright = &line_bright;
    OcrResult got = counter::read_sample(crop, looks, c.standing);
    EXPECT_EQ(counter::read_counts(got), c.want);
    EXPECT_EQ(line.calls, c.line_calls);
    EXPECT_EQ(line_bright.calls, c.line_bright_calls);
  }
}

TEST(CounterLooks, NumberRowsAreBrightDigitSizedShapes) {
  static const struct {
    const char* what;
    cv::Mat crop;
    // Each row's top and bottom: its shapes' with a quarter of their height around them.
    std::vector<std::pair<int, int>> want;
  } cases[] = {
      {"two numbers of the column", column_crop({15, 115}), {{-3, 103}, {98, 203}}},
      {"a number of two digits is one row",
       [] {
         cv::Mat c = column_crop({40});
         ring(c, 140, 42);
         return c;
       }(),
       {{22, 130}}},
      {"specks, a bright block of sky and a shape cut by the crop's edge are no digits",
       [] {
         cv::Mat c = column_crop({});
         cv::rectangle(c, cv::Rect(20, 20, 3, 3), cv::Scalar(255, 255, 255), cv::FILLED);
         cv::rectangle(c, cv::Rect(200, 60, 60, 80), cv::Scalar(250, 250, 250), cv::FILLED);
         ring(c, 300, -20);
         return c;
       }(),
       {}},
      {"grey digits are not bright enough",
       [] {
         cv::Mat c = column_crop({});
         ring(c, 80, 15, 150);
         return c;
       }(),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<int, int>> got;
    for (const Fracs& r : counter::number_rows(c.crop))
      got.push_back({static_cast<int>(std::lround(r.y0)), static_cast<int>(std::lround(r.y1))});
    // Rows are clamped to the crop.
    std::vector<std::pair<int, int>> want;
    for (auto [top, bottom] : c.want)
      want.push_back({std::max(top, 0), std::min(bottom, c.crop.rows)});
    EXPECT_EQ(got, want);
  }
}

TEST(CounterLooks, RealEngineReadsTheColumnWithEveryLook) {
  // The column drawn white on a dark scene, 500 x 200 like the 720p counter crop: a new game's
  // zeros and counts after it are read as they are with every look taken, and an empty column
  // gives nothing (the row reading finds no digits in it).
  static const struct {
    std::string top, bottom;
    std::pair<std::optional<int>, std::optional<int>> want;
  } cases[] = {
      {"0", "0", {0, 0}},
      {"1", "0", {1, 0}},
      {"12", "3", {12, 3}},
      {"", "", {_, _}},
  };
  counter::Looks looks;
  looks.first = &thread_engine(counter::counter_text(), "counter");
  looks.bright = &thread_engine(counter::counter_text_bright(), "counter");
  looks.line = &thread_engine(counter::counter_line(), "counter");
  looks.line_bright = &thread_engine(counter::counter_line_bright(), "counter");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.top + " over " + c.bottom);
    cv::Mat crop(200, 500, CV_8UC3, cv::Scalar(45, 50, 45));
    cv::putText(crop, c.top, {70, 82}, cv::FONT_HERSHEY_DUPLEX, 2.4, cv::Scalar(255, 255, 255), 7,
                cv::LINE_AA);
    cv::putText(crop, c.bottom, {70, 182}, cv::FONT_HERSHEY_DUPLEX, 2.4, cv::Scalar(255, 255, 255),
                7, cv::LINE_AA);
    EXPECT_EQ(counter::read_counts(counter::read_sample(crop, looks)), c.want);
  }
}

TEST(KillfeedRules, RowsAndSides) {
  using killfeed::FeedRow;
  static const struct {
    const char* what;
    OcrResult result;
    std::vector<FeedRow> want;
  } cases[] = {
      {"Me, icon, Jett: a kill of Jett",
       {det("Me", 400, 50), det("\xe2\x95\x90\xe2\x95\x90", 470, 52), det("Jett", 560, 48)},
       {{7.0, "kill", "Jett"}}},
      {"Sova, icon, Me: a death by Sova (the nearest on the left)",
       {det("Brimstone", 150, 50), det("Sova", 300, 55), det("ME", 560, 50)},
       {{7.0, "death", "Sova"}}},
      {"me. and .ME are Me; token order does not matter",
       {det("Reyna", 560, 100), det("me.", 400, 100), det("Omen", 700, 200), det(".ME", 300, 200)},
       {{7.0, "kill", "Reyna"}, {7.0, "kill", "Omen"}}},
      {"a two-character name is no name, only the start of one; a name on another row is nothing",
       {det("Me", 400, 50), det("Yo", 560, 50), det("Jett", 560, 90)},
       {{7.0, "kill", "Yo", true}}},
      {"a name beside Me wins over two letters",
       {det("Me", 400, 50), det("BR", 560, 50), det("Brakka", 700, 50)},
       {{7.0, "kill", "Brakka"}}},
      {"a name on the left makes it a death whatever two letters stand right",
       {det("Sova", 300, 50), det("Me", 560, 50), det("Xy", 700, 50)},
       {{7.0, "death", "Sova"}}},
      {"two letters read unsure still start a name; one letter, or two marks, do not",
       {det("Me", 400, 50), det("BR", 560, 50, 40, 20, 0.2), det("Me", 400, 150),
        det("B", 560, 150), det("Me", 400, 250), det("-=", 560, 250)},
       {{7.0, "kill", "BR", true}}},
      {"a name too close to Me is not beside it", {det("Me", 400, 50), det("Jett", 425, 50)}, {}},
      {"a lone Me (chat, a player name) is nothing", {det("Me", 400, 50)}, {}},
      {"scenery read with little certainty right of Me is no name",
       {det("Sova", 300, 50), det("Me", 560, 50), det("Ate ey OG", 700, 52, 90, 40, 0.15)},
       {{7.0, "death", "Sova"}}},
      {"a heavy font's name read right but unsure is still the victim",
       {det("Me", 400, 50), det("HALCYON", 620, 50, 120, 30, 0.12)},
       {{7.0, "kill", "HALCYON"}}},
      {"an unsure Me is no Me", {det("Me", 400, 50, 40, 20, 0.3), det("Jett", 560, 50)}, {}},
      {"an unsure word below the name floor is no name",
       {det("Me", 400, 50), det("Jett", 560, 50, 40, 20, 0.05)},
       {}},
      {"no Me: other players' rows are nothing",
       {det("Phoenix", 300, 50), det("Sage", 560, 50)},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(killfeed::rows(c.result, 7.0), c.want);
  }
  EXPECT_EQ(killfeed::ascii_name("  Jett\xe2\x96\xb6 "), "Jett");
}

TEST(KillfeedRules, SameOpponentAndCollapsing) {
  static const struct {
    const char* a;
    const char* b;
    bool same;
  } names[] = {
      {"shmop", "shmopi", true},
      {"shmop", "shmop wast3d", true},
      {"Fade", "Reyna", false},
      {"KAY/O", "kay/0", true},
      {"", "", true},
      {"", "Jett", false},
      {"Jett", "Jet t", true},
      {"Sova", "Skye", false},
      // The recogniser's look-alikes: the same name read again a second later.
      {"Halcyon", "Holeyon", true},
      {"Tamsin", "Tomsin", true},
      {"Vexaris", "Vexoris", true},
      {"Jett", "Sage", false},
  };
  for (const auto& n : names)
    EXPECT_EQ(killfeed::same_other(n.a, n.b), n.same) << n.a << " / " << n.b;

  using killfeed::FeedRow;
  auto times = [](const std::vector<FeedRow>& rows) {
    std::vector<double> t;
    for (const auto& r : rows) t.push_back(r.t);
    return t;
  };
  std::vector<FeedRow> one_row = {
      {0, "kill", "Jett"}, {2, "kill", "Jet"}, {4, "kill", "jett"}, {6, "kill", "Jett"}};
  EXPECT_EQ(times(killfeed::collapse(one_row)), (std::vector<double>{0}));
  one_row.push_back({8, "kill", "Jett"});  // more than 6 s after the kept one at 0
  EXPECT_EQ(times(killfeed::collapse(one_row)), (std::vector<double>{0, 8}));
  // A quick multi-kill keeps distinct opponents; a death by the same name is another event.
  EXPECT_EQ(times(killfeed::collapse({{10, "kill", "Fade"},
                                      {11, "kill", "Reyna"},
                                      {12, "kill", "Fade"},
                                      {12, "death", "Fade"}})),
            (std::vector<double>{10, 11, 12}));
  EXPECT_EQ(times(killfeed::collapse({{0, "kill", "shmop"}, {2, "kill", "shmopi"}})),
            (std::vector<double>{0}));

  // A row first read as its name's first two letters: the kill is placed at that first sight
  // when the whole name follows soon; the two letters alone are never a kill.
  static const struct {
    const char* what;
    std::vector<FeedRow> rows;
    std::vector<FeedRow> want;
  } fragments[] = {
      {"the whole name a second later takes the fragment's time",
       {{10, "kill", "BR", true}, {11, "kill", "BRAKKA"}, {12, "kill", "BRAKKA"}},
       {{10, "kill", "BRAKKA"}}},
      {"a fragment alone is nothing", {{10, "kill", "Yo", true}}, {}},
      {"read in part for four seconds first: still that row",
       {{17, "kill", "BR", true}, {18, "kill", "BR", true}, {21, "kill", "BRAKKA"}},
       {{17, "kill", "BRAKKA"}}},
      {"a fragment more than 6 s before is another row's",
       {{4, "kill", "BR", true}, {11, "kill", "BRAKKA"}},
       {{11, "kill", "BRAKKA"}}},
      {"two letters that do not begin the name",
       {{10, "kill", "KO", true}, {11, "kill", "BRAKKA"}},
       {{11, "kill", "BRAKKA"}}},
      {"look-alikes folded: Ha begins Holeyon",
       {{10, "kill", "Ha", true}, {11, "kill", "Holeyon"}},
       {{10, "kill", "Holeyon"}}},
      {"a kept row seen again as two letters does not pull the next row of that name into it",
       {{4, "kill", "Brakka"}, {9, "kill", "BR", true}, {10.5, "kill", "Brakka"}},
       {{4, "kill", "Brakka"}, {10.5, "kill", "Brakka"}}},
      {"a death row takes no kill fragment's time",
       {{10, "kill", "SO", true}, {11, "death", "Sova"}},
       {{11, "death", "Sova"}}},
  };
  for (const auto& f : fragments) {
    SCOPED_TRACE(f.what);
    EXPECT_EQ(killfeed::collapse(f.rows), f.want);
  }
  // Two rows naming one opponent on screen at once are two kills, and stay two while shown.
  EXPECT_EQ(times(killfeed::collapse({{12, "kill", "Halcyon"},
                                      {14, "kill", "Halcyon"},
                                      {14, "kill", "Holeyon"},
                                      {15, "kill", "Halcyon"},
                                      {15, "kill", "Halcyon"},
                                      {18, "kill", "Halcyon"}})),
            (std::vector<double>{12, 14}));
}

// "Me", a weapon icon and "Sablewolf" in white on the green translucent plate of the player's own
// kill row, laid over `scene`.
cv::Mat kill_row_over(const cv::Mat& scene) {
  cv::Mat plate = scene.clone();
  cv::rectangle(plate, cv::Rect(260, 70, 800, 80), cv::Scalar(95, 143, 31), cv::FILLED);
  cv::Mat row;
  cv::addWeighted(plate, 0.55, scene, 0.45, 0, row);
  cv::rectangle(row, cv::Rect(420, 98, 140, 26), cv::Scalar(235, 235, 235), cv::FILLED);  // icon
  cv::putText(row, "Me", {300, 124}, cv::FONT_HERSHEY_DUPLEX, 1.3, cv::Scalar(255, 255, 255), 3,
              cv::LINE_AA);
  cv::putText(row, "Sablewolf", {600, 124}, cv::FONT_HERSHEY_DUPLEX, 1.3, cv::Scalar(255, 255, 255),
              3, cv::LINE_AA);
  return row;
}

// A kill row as the killfeed crop shows it over a bright textured scene: its translucent plate
// is lighter than the names only, and the scene's speckles are as bright as the threshold. Judged
// against the plate behind them the names read and the scene goes; with the brightness threshold
// alone the speckles are read as text.
TEST(KillfeedRules, NamesOnAPlateOverABrightSceneAreRead) {
  // The crop's proportions: rows of letters about a tenth of its height.
  cv::Mat scene(400, 1100, CV_8UC3, cv::Scalar(140, 190, 150));
  cv::RNG rng(11);
  for (int i = 0; i < 1500; ++i) {  // pale strokes of letter size, 55-65 levels above the ground
    cv::Point p{rng.uniform(0, scene.cols), rng.uniform(0, scene.rows)};
    cv::Point q = p + cv::Point{rng.uniform(-14, 15), rng.uniform(-14, 15)};
    int v = rng.uniform(245, 256);
    cv::line(scene, p, q, cv::Scalar(v - 40, v, v - 30), rng.uniform(2, 5), cv::LINE_AA);
  }
  cv::Mat row = kill_row_over(scene);
  EXPECT_EQ(killfeed::rows(thread_engine(killfeed::killfeed_text()).read(row), 3.0),
            (std::vector<killfeed::FeedRow>{{3.0, "kill", "Sablewolf"}}));
  // The scene alone: nothing at all is read; by Tesseract's threshold alone its speckles are read
  // as text.
  EXPECT_TRUE(thread_engine(killfeed::killfeed_text()).read(scene).empty());
  OcrOptions fixed = killfeed::killfeed_text();
  fixed.local_contrast = 0;
  EXPECT_FALSE(make_tesseract_engine(fixed)->read(scene).empty());
}

// The same row over a near-white scene (snow, glare): the plate is so light that the names stand
// only about 65 levels above it, less than the contrast asked of text elsewhere. Near-white
// letters are judged by what room the plate leaves them; the scene's own speckles, which never
// stand that far above the scene, still go.
TEST(KillfeedRules, NamesOnAPlateOverANearWhiteSceneAreRead) {
  cv::Mat scene(400, 1100, CV_8UC3, cv::Scalar(236, 240, 244));
  cv::RNG rng(12);
  for (int i = 0; i < 1500; ++i) {  // glints of letter size, up to white
    cv::Point p{rng.uniform(0, scene.cols), rng.uniform(0, scene.rows)};
    cv::Point q = p + cv::Point{rng.uniform(-14, 15), rng.uniform(-14, 15)};
    int v = rng.uniform(248, 256);
    cv::line(scene, p, q, cv::Scalar(v, v, v), rng.uniform(2, 5), cv::LINE_AA);
  }
  cv::Mat row = kill_row_over(scene);
  EXPECT_EQ(killfeed::rows(thread_engine(killfeed::killfeed_text()).read(row), 3.0),
            (std::vector<killfeed::FeedRow>{{3.0, "kill", "Sablewolf"}}));
  EXPECT_TRUE(thread_engine(killfeed::killfeed_text()).read(scene).empty());
  // Asking every pixel for the full contrast loses the row.
  OcrOptions full = killfeed::killfeed_text();
  full.local_contrast_white = 0;
  EXPECT_TRUE(killfeed::rows(make_tesseract_engine(full)->read(row), 3.0).empty());
}

// A killfeed crop of a 720p frame (enlarged twice) over a light scene, with one row: `killer`, a
// weapon icon and `victim` in small heavy white letters on a translucent plate of `plate` (the
// player's green, or another player's black).
cv::Mat feed_row(const std::string& killer, const std::string& victim, const cv::Scalar& plate) {
  cv::Mat scene(317, 1536, CV_8UC3, cv::Scalar(240, 244, 248));
  cv::Mat plated = scene.clone();
  cv::rectangle(plated, cv::Rect(600, 110, 1000, 56), plate, cv::FILLED);
  cv::Mat row;
  cv::addWeighted(plated, 0.55, scene, 0.45, 0, row);
  cv::rectangle(row, cv::Rect(1100, 130, 100, 18), cv::Scalar(235, 235, 235), cv::FILLED);
  cv::putText(row, killer, {1000, 150}, cv::FONT_HERSHEY_DUPLEX, 0.8, cv::Scalar(255, 255, 255), 3,
              cv::LINE_AA);
  cv::putText(row, victim, {1230, 150}, cv::FONT_HERSHEY_DUPLEX, 0.8, cv::Scalar(255, 255, 255), 3,
              cv::LINE_AA);
  return row;
}

// Reads the row strips of a crop as given; counts what it was asked.
struct GivenLine : OcrEngine {
  OcrResult result;
  int reads = 0;
  OcrResult read(const cv::Mat&) override {
    ++reads;
    return result;
  }
};

// Small heavy letters: reading scattered text, the engine keeps the name and loses the short
// "Me" beside it; read again as one line, the row strip gives the "Me" back.
TEST(KillfeedRules, MeLostBesideItsNameIsReadAgainInOneLine) {
  OcrEngine& ocr = thread_engine(killfeed::killfeed_text(), "killfeed");
  OcrEngine& line = thread_engine(killfeed::killfeed_line(), "killfeed");
  const cv::Scalar green(95, 143, 31), black(0, 0, 0);
  cv::Mat mine = feed_row("Me", "Sablewolf", green);
  OcrResult first = ocr.read(mine);
  ASSERT_TRUE(killfeed::rows(first, 4.0).empty()) << "the first look reads the Me: no fixture";
  std::vector<Fracs> strips = killfeed::rows_without_me(mine, first);
  ASSERT_EQ(strips.size(), 1u);
  EXPECT_LE(strips[0].y0, 125);
  EXPECT_GE(strips[0].y1, 150);
  int looks = 0;
  EXPECT_EQ(killfeed::read_rows(mine, 4.0, ocr, &line, &looks),
            (std::vector<killfeed::FeedRow>{{4.0, "kill", "Sablewolf"}}));
  EXPECT_EQ(looks, 1);
  EXPECT_TRUE(killfeed::read_rows(mine, 4.0, ocr, nullptr).empty());

  // Another player's row, on a black plate, is never read twice.
  cv::Mat theirs = feed_row("Phoenix", "Sablewolf", black);
  EXPECT_TRUE(killfeed::rows_without_me(theirs, ocr.read(theirs)).empty());
  looks = 0;
  EXPECT_TRUE(killfeed::read_rows(theirs, 4.0, ocr, &line, &looks).empty());
  EXPECT_EQ(looks, 0);

  // What the second look's "Me" makes with the names the first look read on the row (the strip
  // of the fixture above starts near y 114, so a strip's y 28 is the name's height).
  OcrResult name_only;
  for (const OcrDetection& d : first)
    if (killfeed::ascii_name(d.text).size() > 2) name_only.push_back(d);
  ASSERT_EQ(name_only.size(), 1u);
  const std::string name = killfeed::ascii_name(name_only[0].text);
  static const struct {
    const char* what;
    OcrResult again;
    const char* kind;  // none: no row, only the name's sighting (a fragment of each kind)
  } cases[] = {
      {"Me left of the name: a kill", {det("Me", 1020, 28), det("Sablewolf", 1300, 28)}, "kill"},
      {"Me right of the name: a death", {det("Me", 1500, 28)}, "death"},
      {"Me read out of the name itself (a name beginning with Me) is no Me",
       {det("Me", 1260, 28)}, nullptr},
      {"an unsure Me is no Me", {det("Me", 1020, 28, 40, 20, 0.3)}, nullptr},
      {"a Me off the row's height is no Me", {det("Me", 1020, 28 - 40)}, nullptr},
      {"no Me: only the sighting", {det("Sablewolf", 1300, 28)}, nullptr},
  };
  // The first look's reading as the scan made it, and the second look's as each case has it.
  GivenLine given_first;
  given_first.result = name_only;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GivenLine given;
    given.result = c.again;
    std::vector<killfeed::FeedRow> want;
    if (c.kind)
      want.push_back({4.0, c.kind, name});
    else
      want = {{4.0, "kill", name, true}, {4.0, "death", name, true}};
    std::vector<killfeed::FeedRow> got = killfeed::read_rows(mine, 4.0, given_first, &given);
    EXPECT_EQ(got, want);
    EXPECT_EQ(given.reads, 1);
    // Every row says where its name stood: the first look's name.
    for (const killfeed::FeedRow& r : got) {
      ASSERT_TRUE(r.at);
      EXPECT_NEAR(r.at->x, name_only[0].centre().x, 1);
      EXPECT_NEAR(r.at->y, name_only[0].centre().y, 1);
    }
  }
}

// A row whose "Me" is read only at a later sample (sampled every 2 s, a heavy font over a bright
// scene): where its name was read alone before, on the player's plate, the row is timed from that
// sighting, so it is not counted late; the same name read elsewhere times nothing.
TEST(KillfeedRules, RowsTimedFromTheirNameReadAlone) {
  using killfeed::FeedRow;
  auto at = [](FeedRow r, double x, double y) {
    r.at = Point{x, y};
    return r;
  };
  const double A = 28, B = 90;  // two slots of the feed, in crop pixels
  static const struct {
    const char* what;
    std::vector<FeedRow> rows;
    std::vector<FeedRow> want;
  } cases[] = {
      {"the name read alone where the row's name stands",
       {at({8, "kill", "DRIFTKING", true}, 1321, A), at({10, "kill", "DRIFTKING"}, 1321, A)},
       {{8, "kill", "DRIFTKING"}}},
      {"spelt otherwise, still the same opponent",
       {at({8, "kill", "DRIFTKlNG", true}, 1325, A + 3), at({10, "kill", "DRIFTKING"}, 1321, A)},
       {{8, "kill", "DRIFTKING"}}},
      {"the same name in the killer column of a death row times no kill",
       {at({16, "kill", "HALCYON", true}, 1011, A), at({18, "kill", "HALCYON"}, 1313, A)},
       {{18, "kill", "HALCYON"}}},
      {"the same name on another row times nothing",
       {at({16, "kill", "HALCYON", true}, 1313, B), at({18, "kill", "HALCYON"}, 1313, A)},
       {{18, "kill", "HALCYON"}}},
      {"another name where the row's name stands",
       {at({8, "kill", "ORRIN", true}, 1321, A), at({10, "kill", "DRIFTKING"}, 1321, A)},
       {{10, "kill", "DRIFTKING"}}},
      {"a sighting more than 6 s before",
       {at({3, "kill", "DRIFTKING", true}, 1321, A), at({10, "kill", "DRIFTKING"}, 1321, A)},
       {{10, "kill", "DRIFTKING"}}},
      {"a row without a place takes no whole-name sighting's time",
       {at({8, "kill", "DRIFTKING", true}, 1321, A), {10, "kill", "DRIFTKING"}},
       {{10, "kill", "DRIFTKING"}}},
      {"a sighting of a row kept within the hold is that row again, and times no later row",
       {at({8, "kill", "DRIFTKING"}, 1321, A), at({12, "kill", "DRIFTKING", true}, 1321, A),
        at({16, "kill", "DRIFTKING"}, 1321, A)},
       {{8, "kill", "DRIFTKING"}, {16, "kill", "DRIFTKING"}}},
      {"two rows of one opponent, each read whole late (the bright Luckiest Guy clip at 0.5/s);"
       " the second, dropped by the hold at 14 where it stands, is on screen from then",
       {at({8, "kill", "DRIFTKING", true}, 1321, A), at({8, "death", "DRIFTKING", true}, 1321, A),
        at({10, "kill", "DRIFTKING"}, 1321, A), at({14, "kill", "DRIFTKING"}, 1321, B),
        at({16, "kill", "DRIFTKING", true}, 1321, B), at({18, "kill", "DRIFTKING"}, 1321, B)},
       {{8, "kill", "DRIFTKING"}, {14, "kill", "DRIFTKING"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(killfeed::collapse(c.rows), c.want);
  }
}

// The same opponent's second row while the hold still takes it for the first: counted when the
// hold lets it through, and then timed from the first sample that saw it where it stands, but
// only where that is sound for a feed that moves either way (rows that jitter, move a slot as
// others expire, or are missed at some samples).
TEST(KillfeedRules, SecondRowOfOneOpponentTimedWhereItStands) {
  using killfeed::FeedRow;
  auto seen = [](double t, double y, const char* name = "BRAKKA") {
    FeedRow r{t, "kill", name};
    r.at = Point{2608, y};
    return r;
  };
  auto run = [&](std::initializer_list<std::pair<double, double>> sightings) {
    std::vector<FeedRow> rows;
    for (auto [t, y] : sightings) rows.push_back(seen(t, y));
    return rows;
  };
  const double S0 = 58, S1 = 182, S3 = 426;  // slots of the feed, crop pixels
  auto kills = [](std::initializer_list<double> ts) {
    std::vector<FeedRow> out;
    for (double t : ts) out.push_back({t, "kill", "BRAKKA"});
    return out;
  };
  static const struct {
    const char* what;
    std::vector<FeedRow> rows;
    std::vector<FeedRow> want;
  } cases[] = {
      {"the first row in the fourth slot, the second in the top one from 22 (the tuned 1440p"
       " Luckiest Guy clip at 1/s)",
       run({{16, S3}, {17, S3}, {18, S3}, {19, S3}, {20, S3}, {21, S3}, {22, S0}, {23, S0},
            {24, S0}, {25, S0}}),
       kills({16, 22})},
      {"one row seen in one place for 5 s, missed at some samples: one kill",
       run({{16, S3}, {18, S3}, {21, S3}}), kills({16})},
      {"one row that moves a slot up as rows above it expire: one kill",
       run({{16, S1}, {17, S1}, {18, S0}, {19, S0}, {20, S0}, {21, S0}}), kills({16})},
      {"the top slot shows the name longer than one row stays (the first row moved there, then"
       " a second came): which sample began the second is not known, so it stays where the hold"
       " let it through",
       run({{16, S3}, {17, S3}, {18, S0}, {19, S0}, {20, S0}, {21, S0}, {22, S0}, {23, S0},
            {24, S0}, {25, S0}, {26, S0}}),
       kills({16, 23})},
      {"the name dropped by the hold in another place times nothing",
       run({{16, S3}, {21, S3}, {22, S1}, {23, S0}, {24, S0}}), kills({16, 23})},
      {"a sighting dropped more than 6 s before times nothing",
       run({{10, S3}, {16, S0}, {23, S0}, {24, S0}}), kills({10, 23})},
      {"the kept row was in the top slot, then a slot lower, and the second row came to the top"
       " one: only the top slot's sightings after the name was read lower time it",
       run({{16, S0}, {17, S0}, {18, S1}, {19, S1}, {20, S1}, {21, S1}, {22, S0}, {23, S0}}),
       kills({16, 22})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(killfeed::collapse(c.rows), c.want);
  }
  // Two rows of the opponent in one sample (the tuned clip's Halcyon, 11.88 in the second slot
  // and 13.86 in the top one): the count makes the second event, and neither is timed back,
  // since which of the two is new is not known.
  std::vector<FeedRow> two{seen(12, S1, "HALCYON"), seen(13, S1, "HALCYON"),
                           seen(14, S0, "HALCYON"), seen(14, S1, "HALCYON")};
  EXPECT_EQ(killfeed::collapse(two),
            (std::vector<FeedRow>{{12, "kill", "HALCYON"}, {14, "kill", "HALCYON"}}));
}

TEST(KillfeedRules, SelfLocationSightings) {
  // 1280x720 frame: row tolerance 14.4 px, gap 25.6 px, killfeed above y 244.8.
  static const struct {
    const char* what;
    OcrResult result;
    size_t boxes;
  } cases[] = {
      {"Me with a name on its row", {det("Me", 900, 60), det("Jett", 1100, 62)}, 1},
      {"a lone Me", {det("Me", 900, 60)}, 0},
      {"Me low on the screen (chat)", {det("Me", 900, 400), det("Jett", 1100, 400)}, 0},
      {"the name on another row", {det("Me", 900, 60), det("Jett", 1100, 90)}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(killfeed::me_row_boxes(c.result, 1280, 720).size(), c.boxes);
  }
  auto box = killfeed::me_row_boxes({det("Me", 900, 60), det("Jett", 1100, 62)}, 1280, 720);
  ASSERT_EQ(box.size(), 1u);
  EXPECT_NEAR(box[0].x0, 880.0 / 1280, 1e-9);
  EXPECT_NEAR(box[0].x1, 1120.0 / 1280, 1e-9);
  EXPECT_NEAR(box[0].y0, 50.0 / 720, 1e-9);
  EXPECT_NEAR(box[0].y1, 72.0 / 720, 1e-9);
}

TEST(KillfeedRules, SolveDelay) {
  using killfeed::FeedRow;
  std::vector<FeedRow> seen = {
      {174.0, "kill", "a"}, {200.0, "death", "x"}, {373.7, "kill", "b"}, {574.1, "kill", "c"}};
  EXPECT_EQ(killfeed::solve_delay(seen, {100.0, 300.0, 500.0}, 0), 74.0);
  // The clip began at match second 50: every observed kill is 50 s later in the match.
  EXPECT_EQ(killfeed::solve_delay(seen, {150.0, 350.0, 550.0}, 50), 74.0);
  seen.push_back({784.0, "kill", "d"});
  EXPECT_FALSE(killfeed::solve_delay(seen, {100.0, 300.0, 500.0, 700.0}, 0));  // spread 10.3 s
  EXPECT_FALSE(killfeed::solve_delay({{10, "death", "x"}}, {5.0}, 0));
  EXPECT_FALSE(killfeed::solve_delay(seen, {}, 0));
}

std::vector<std::string> lines_of(const std::string& s) { return core::split_lines(s); }

TEST(CounterClip, CommandCountsStepsAcrossGames) {
  // Starts mid-game at 2 eliminations and 1 knock (a baseline), knock at 4.5, eliminations at
  // 8.5 and 12.5, the HUD gone from 16 to 23 s, a new game at 0 and an elimination at 25.5
  // (read once a second: at the default rate the new game's 0 shows for one sample only, so 1
  // would be its baseline).
  testkit::TempDir tmp;
  auto r = testkit::run_reelvane({"counter-kills", fixture_file("hud_fortnite_counter").string(),
                                  "--fps", "1", "--start", "100"},
                                 testkit::isolated_env(tmp.path()), 300);
  ASSERT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
  std::vector<std::string> want = {
      "reading the top-right elim/knock counter for POV frags ...",
      "  .reading elim counter 1/30",
      "  .reading elim counter 26/30",
      "  .reading elim counter 30/30",
      "  t=  106.0s   knock",
      "  t=  110.0s   elim",
      "  t=  114.0s   elim",
      "  t=  127.0s   elim",
      "",
      "  4 frag(s): 3 elim, 1 knock",
  };
  EXPECT_EQ(lines_of(r.stdout_text), want) << r.stdout_text;

  // Eliminations only; and a clip without a counter is no frags, exit status 1.
  r = testkit::run_reelvane(
      {"counter-kills", fixture_file("hud_fortnite_counter").string(), "--fps", "1", "--no-knocks"},
      testkit::isolated_env(tmp.path()), 300);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.stdout_text.find("  3 frag(s): 3 elim, 0 knock"), std::string::npos) << r.stdout_text;
  r = testkit::run_reelvane({"counter-kills", fixture_file("gameplay_720p60").string()},
                            testkit::isolated_env(tmp.path()), 300);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(lines_of(r.stdout_text).back(),
            "no frags detected (counter never stepped up -- check --region / HUD scale / this "
            "VOD).");
}

// ffmpeg processes this test process has started that are still running.
long running_decoders() {
  auto children = testkit::child_processes();
  return std::count_if(children.begin(), children.end(),
                       [](const auto& c) { return c.name == "ffmpeg" && c.state != 'Z'; });
}

// The crops reach the reader through a pipe while ffmpeg decodes, or from the stream another
// decode wrote on its side: the same kills and messages either way, and no frame folder is made
// or left, also when ffmpeg fails or the job is cancelled.
TEST(CounterClip, CropsFromAPipeOrAWalksSideLeaveNothing) {
  // A temporary folder of this test's own: other tests running at the same time make and remove
  // their frame folders in the shared one.
  testkit::TempDir own_tmp;
  const char* old_tmp = std::getenv("TMPDIR");
  std::string saved = old_tmp ? old_tmp : "";
  setenv("TMPDIR", own_tmp.path().c_str(), 1);
  struct Restore {
    bool had;
    std::string value;
    ~Restore() { had ? setenv("TMPDIR", value.c_str(), 1) : unsetenv("TMPDIR"); }
  } restore{old_tmp != nullptr, saved};
  ASSERT_EQ(fs::temp_directory_path(), own_tmp.path());
  auto folders = [] {
    return std::count_if(
        fs::directory_iterator(fs::temp_directory_path()), fs::directory_iterator(),
        [](const auto& e) { return e.path().filename().string().rfind("elimc-", 0) == 0; });
  };
  const fs::path video = fixture_file("hud_fortnite_counter");  // 30 s
  const std::vector<counter::CounterKill> want = {
      {6, "knock"}, {10, "elim"}, {14, "elim"}, {27, "elim"}};
  const std::vector<std::string> said = {"reading elim counter 1/30", "reading elim counter 26/30",
                                         "reading elim counter 30/30"};
  // The side stream of a walk through the whole clip, one stopped early, one of another region.
  auto walked = [&](const Fracs& region, bool whole) {
    auto side = std::make_unique<CropFrames>(1.0, region, counter::crop_scale(), "elimc-");
    SampledVideo v(video);
    v.also_write(side.get());
    cv::Mat frame;
    int64_t index = 0;
    while (v.next(15, &frame, &index) && whole) {
    }
    return side;
  };
  const struct {
    const char* what;
    std::optional<Fracs> side_region;
    bool whole_walk;
  } cases[] = {{"its own decode", std::nullopt, false},
               {"a walk's side", counter::COUNTER_REGION, true},
               {"a walk stopped early: its own decode", counter::COUNTER_REGION, false},
               {"another region's side: its own decode", Fracs{0.5, 0.5, 0.6, 0.6}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<CropFrames> side;
    if (c.side_region) side = walked(*c.side_region, c.whole_walk);
    const auto before = folders();
    counter::ScanOptions o;
    o.fps = 1.0;
    o.frames = side.get();
    std::vector<std::string> progress;
    o.progress = [&](double, const std::string& m) {
      progress.push_back(m);
      EXPECT_EQ(folders(), before);  // none made while reading
    };
    EXPECT_EQ(counter::scan(video, o), want);
    EXPECT_EQ(progress, said);
    EXPECT_EQ(folders(), before);
  }
  EXPECT_EQ(folders(), 0);

  // A file ffmpeg cannot read fails the scan with ffmpeg's words.
  testkit::TempDir tmp;
  testkit::write_text(tmp / "broken.mp4", "not a video");
  counter::ScanOptions o;
  try {
    counter::scan(tmp / "broken.mp4", o);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("broken.mp4"), std::string::npos) << e.what();
  }

  // Cancelled at the first sample: the scan stops there, and no decoder or folder is left.
  for (bool from_side : {false, true}) {
    SCOPED_TRACE(from_side ? "from a walk's side" : "from its own decode");
    std::unique_ptr<CropFrames> side;
    if (from_side) side = walked(counter::COUNTER_REGION, true);
    auto token = std::make_shared<core::CancelToken>();
    core::CancelScope scope(token);
    o.fps = 1.0;
    o.frames = side.get();
    int reports = 0;
    o.progress = [&](double, const std::string&) {
      ++reports;
      token->cancel();
    };
    EXPECT_THROW(counter::scan(video, o), Cancelled);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(running_decoders(), 0);
    side.reset();
    EXPECT_EQ(folders(), 0);
  }
}

TEST(KillfeedClip, CommandFindsTheRowsOfMe) {
  // Phoenix kills Sage (another player's row), Me kills Jett at 2 s and Reyna at 3 s, Killjoy
  // kills Breach, Sova kills Me at 9 s.
  testkit::TempDir tmp;
  auto r = testkit::run_reelvane({"killfeed-kills", fixture_file("hud_valorant_killfeed").string()},
                                 testkit::isolated_env(tmp.path()), 300);
  ASSERT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
  std::vector<std::string> lines = lines_of(r.stdout_text);
  ASSERT_EQ(lines.size(), 6u) << r.stdout_text;
  EXPECT_EQ(lines[0],
            "using fixed top-right killfeed crop: (0.400,0.030,1.000,0.250) hits=0 [manual]");
  EXPECT_EQ(lines[1], "  t=   2.0s   killed           Jett");
  EXPECT_EQ(lines[2], "  t=   3.0s   killed           Reyna");
  // The death row on its red plate is read with certainty from 9 s to a few seconds later.
  EXPECT_EQ(lines[3].substr(0, 6), "  t=  ");
  double death = std::stod(lines[3].substr(4, 6));
  EXPECT_GE(death, 9.0);
  EXPECT_LE(death, 12.0);
  EXPECT_EQ(lines[3].substr(10), "s   was killed by    Sova");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "  2 kill(s), 1 death(s)");

  // Self-location finds the Me rows; a clip without any is blind and says so.
  r = testkit::run_reelvane(
      {"killfeed-kills", fixture_file("hud_valorant_killfeed").string(), "--auto", "--fps", "0.5"},
      testkit::isolated_env(tmp.path()), 300);
  EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
  lines = lines_of(r.stdout_text);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "locating the POV killfeed ('Me' rows)...");
  auto located = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("located killfeed: (", 0) == 0;
  });
  EXPECT_NE(located, lines.end()) << r.stdout_text;
  // The region is the union of the Me rows sighted (in their stack slots at the time), so it
  // reads those rows; no other row becomes a kill.
  EXPECT_NE(r.stdout_text.find("killed           Reyna"), std::string::npos) << r.stdout_text;
  for (const std::string& l : lines) {
    if (l.find("killed ") != std::string::npos && l.find("was killed") == std::string::npos) {
      EXPECT_TRUE(l.ends_with(" Jett") || l.ends_with(" Reyna")) << l;
    }
  }

  r = testkit::run_reelvane({"killfeed-kills", fixture_file("gameplay_720p60").string(), "--auto"},
                            testkit::isolated_env(tmp.path()), 300);
  EXPECT_EQ(r.exit_code, 1);
  lines = lines_of(r.stdout_text);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "could not locate the killfeed 'Me' rows in this VOD -- blind, no kills emitted.");
  EXPECT_EQ(lines.back(),
            "  (facecam over the feed, or few POV kills to sight?) pass --hud-region to override.");
}

// The scan hands ffmpeg's failure on (a Valorant detection job then fails with it) instead of
// reading a file that is no video as a clip without kills.
TEST(KillfeedClip, ScanOfAFileThatIsNoVideoFails) {
  testkit::TempDir tmp;
  testkit::write_text(tmp / "broken.mp4", "not a video");
  try {
    killfeed::scan(tmp / "broken.mp4");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("ffmpeg failed:", 0), 0u) << e.what();
  }
}

// A 720p clip over a flat near-white `scene`: the player's kill of `victim` on the green
// translucent plate in the top slot and another player's row (Kestra kills Tamsin, a black plate)
// below it, in Luckiest Guy as the generated evaluation clips draw it, encoded as a game
// recording is (halved colour resolution).
fs::path heavy_feed_clip(const fs::path& dir, const std::string& scene, const std::string& victim,
                         bool other_row = true) {
  const fs::path font = testkit::source_root() / "assets" / "fonts" / "LuckiestGuy-Regular.ttf";
  EXPECT_TRUE(fs::exists(font)) << font << " (scripts/bootstrap copies it)";
  std::string graph = "null";
  auto row = [&](int y, const char* plate, const std::string& killer, const std::string& name,
                 const char* colour) {
    graph += fmt::format(
        ",drawbox=x=887:y={}:w=380:h=27:color={}:t=fill"
        ",drawtext=fontfile={}:text='{}':fontsize=17:x=1053-text_w:y={}:fontcolor=white"
        ",drawbox=x=1069:y={}:w=48:h=9:color=white@0.85:t=fill"
        ",drawtext=fontfile={}:text='{}':fontsize=17:x=1133:y={}:fontcolor={}",
        y - 4, plate, font.string(), killer, y, y + 5, font.string(), name, y, colour);
  };
  row(33, "0x1f8f5f@0.55", "Me", victim, "white");
  if (other_row) row(64, "black@0.45", "Kestra", "Tamsin", "0xff7070");
  fs::path video = dir / (victim + ".mp4");
  core::SpawnOptions make;
  make.executable = media::FF();
  make.arguments = {"-v", "error", "-y", "-f", "lavfi", "-i",
                    "color=c=" + scene + ":s=1280x720:r=30:d=2", "-vf", graph, "-c:v", "libx264",
                    "-pix_fmt", "yuv420p", "-crf", "18", video.string()};
  make.timeout_seconds = 120;
  core::ProcessResult made = core::run_process(make);
  EXPECT_EQ(made.exit_code, 0) << made.stderr_text;
  return video;
}

// Heavy letters run together into shapes that fill 70-82 % of their box: as wide as a name, they
// passed for the weapon icon and were dropped, and Tesseract's layout analysis took what was
// left for noise, so the crop read as nothing at all. Read now, with the other player's row still
// no kill.
TEST(KillfeedClip, HeavyNamesOverANearWhiteSceneAreRead) {
  testkit::TempDir tmp;
  static const struct {
    const char* scene;
    const char* victim;
  } cases[] = {{"0xe8eef4", "Kestra"}, {"0xf0e4c8", "Noxwell"}, {"0xe8eef4", "Halcyon"}};
  OcrOptions before = killfeed::killfeed_text();
  before.bar_fill = 0;
  before.noise_fill = 0;
  std::unique_ptr<OcrEngine> old_reading = make_tesseract_engine(before);
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} over {}", c.victim, c.scene));
    fs::path video = heavy_feed_clip(tmp.path(), c.scene, c.victim);
    killfeed::ScanOptions o;
    o.fps = 1;
    std::vector<killfeed::FeedRow> rows = killfeed::scan(video, o);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, "kill");
    EXPECT_TRUE(killfeed::same_other(rows[0].other, c.victim)) << rows[0].other;
    EXPECT_EQ(rows[0].t, 0.0);
    // Read as before (one look, the engine's own noise rule, flat shapes filling 70 % are bars):
    // nothing.
    o.ocr = old_reading.get();
    EXPECT_TRUE(killfeed::scan(video, o).empty());
  }
}

// A crop of a 720p frame (enlarged twice), 317 high, of one flat colour (BGR), with a plate of
// `plate` blended in at `alpha` on its right half, 56 high, where given, and on the plate the
// weapon icon's white bar (`icon`).
cv::Mat flat_crop(const cv::Scalar& scene, std::optional<cv::Scalar> plate = std::nullopt,
                  double alpha = 0.55, bool icon = true) {
  cv::Mat crop(317, 1536, CV_8UC3, scene);
  if (plate) {
    cv::Mat plated = crop.clone();
    cv::rectangle(plated, cv::Rect(750, 10, 760, 56), *plate, cv::FILLED);
    cv::addWeighted(plated, alpha, crop, 1 - alpha, 0, crop);
    if (icon) cv::rectangle(crop, cv::Rect(1110, 28, 96, 19), cv::Scalar::all(235), cv::FILLED);
  }
  return crop;
}

// The player's plate is found as a band where it stands, with its letters on it; other
// players' plates and scenes of brown, orange, grey or dark red without a feed hold none.
TEST(KillfeedRules, PlateBandsOfThePlayerOnly) {
  const cv::Scalar green(95, 143, 31), red(64, 48, 176), black(0, 0, 0);
  static const struct {
    const char* what;
    cv::Mat crop;
    int top;  // where the plate's band starts; -1: no band
  } cases[] = {
      {"green plate over a near-white scene", flat_crop({232, 244, 238}, green), 10},
      {"red plate over a near-white scene", flat_crop({232, 244, 238}, red), 10},
      {"green plate over a dark scene", flat_crop({30, 30, 30}, green), 10},
      {"the player's row with its letters", feed_row("Me", "Sablewolf", green), 110},
      {"another player's row", feed_row("Phoenix", "Sablewolf", black), -1},
      {"black plate over a near-white scene", flat_crop({232, 244, 238}, black, 0.45), -1},
      {"brown scene", flat_crop({40, 80, 140}), -1},
      {"orange scene", flat_crop({30, 140, 230}), -1},
      {"grey scene", flat_crop({120, 120, 120}), -1},
      {"dark scene", flat_crop({20, 25, 30}), -1},
      {"green scene", flat_crop({60, 160, 60}), -1},
      {"green band without letters (a green scene's stripe)",
       flat_crop({232, 244, 238}, green, 0.55, false), -1},
      {"green plate too narrow for a row", [] {
         cv::Mat c = flat_crop({232, 244, 238});
         cv::rectangle(c, cv::Rect(1300, 10, 200, 56), cv::Scalar(95, 143, 31), cv::FILLED);
         return c;
       }(), -1},
      {"green stripe too thin for a row", [] {
         cv::Mat c = flat_crop({232, 244, 238});
         cv::rectangle(c, cv::Rect(750, 10, 760, 12), cv::Scalar(95, 143, 31), cv::FILLED);
         return c;
       }(), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Fracs> bands = killfeed::plate_bands(c.crop);
    if (c.top < 0) {
      EXPECT_TRUE(bands.empty());
      continue;
    }
    ASSERT_EQ(bands.size(), 1u);
    EXPECT_NEAR(bands[0].y0, c.top, 317.0 / killfeed::PLATE_ROWS + 1);
    EXPECT_NEAR(bands[0].y1, c.top + 56, 317.0 / killfeed::PLATE_ROWS + 1);
  }
}

// Neither look read a "Me" row: the band of the player's plate is read as a block, and its rows
// go through the same rules; a crop without the player's plate is never read so, and a crop
// where a look read a "Me" row is not read again.
TEST(KillfeedRules, PlateBandReadAsABlockWhenNoLookReadMe) {
  const cv::Scalar green(95, 143, 31), black(0, 0, 0);
  cv::Mat mine = flat_crop({232, 244, 238}, green);
  cv::Mat theirs = flat_crop({232, 244, 238}, black, 0.45);
  GivenLine nothing, block;
  // The strip is ROW_STRIP of the crop (53 high) around the band, from y 11.
  block.result = {det("me", 1057, 27), det("MeLLow", 1308, 27, 120)};
  int looks = 0;
  std::vector<killfeed::FeedRow> got =
      killfeed::read_rows(mine, 4.0, nothing, &nothing, nullptr, &block, &looks);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (killfeed::FeedRow{4.0, "kill", "MeLLow"}));
  ASSERT_TRUE(got[0].at);
  EXPECT_NEAR(got[0].at->y, 38, 6);  // in the crop, not the strip
  EXPECT_EQ(looks, 1);
  EXPECT_EQ(block.reads, 1);
  // The same reading of the other player's plate: never asked.
  looks = 0;
  EXPECT_TRUE(killfeed::read_rows(theirs, 4.0, nothing, &nothing, nullptr, &block, &looks).empty());
  EXPECT_EQ(looks, 0);
  EXPECT_EQ(block.reads, 1);
  // A "Me" row read at the first look: the block look is not needed.
  GivenLine read;
  read.result = {det("Me", 1057, 38), det("Kestra", 1300, 38)};
  EXPECT_EQ(killfeed::read_rows(mine, 4.0, read, &nothing, nullptr, &block, &looks),
            (std::vector<killfeed::FeedRow>{{4.0, "kill", "Kestra"}}));
  EXPECT_EQ(block.reads, 1);
}

// A heavy row alone at the top of the feed over a pale scene: the scattered-text layout reads
// nothing of it at all, and no name is read for a second look at its strip; read as a block, the
// plate's band gives the kill.
TEST(KillfeedClip, HeavyRowAloneOnItsPlateIsReadAsABlock) {
  testkit::TempDir tmp;
  fs::path video = heavy_feed_clip(tmp.path(), "0xeef4e8", "MeLLow", false);
  killfeed::ScanOptions o;
  o.fps = 1;
  int looks = 0;
  o.block_looks = &looks;
  std::vector<killfeed::FeedRow> rows = killfeed::scan(video, o);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "kill");
  EXPECT_TRUE(killfeed::same_other(rows[0].other, "MeLLow")) << rows[0].other;
  EXPECT_EQ(rows[0].t, 0.0);
  EXPECT_GE(looks, 1);
  // The first two looks alone: nothing.
  std::unique_ptr<OcrEngine> first = make_tesseract_engine(killfeed::killfeed_text());
  std::unique_ptr<OcrEngine> line = make_tesseract_engine(killfeed::killfeed_line());
  o.ocr = first.get();
  o.line = line.get();
  EXPECT_TRUE(killfeed::scan(video, o).empty());
}

}  // namespace
}  // namespace rvn::detect
