// Title treatments as text: the script header, timestamps, the sanitising of user text and page
// values, every treatment's lines for a reference title (tests/unit/render/data), the timing
// rules at their edges, and hostile text that must not change the script's structure.
#include "render/titles.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/json.h"
#include "core/text.h"
#include "testkit/testkit.h"

namespace rvn::render::titles {
namespace {

// ---- Header and timestamps --------------------------------------------------------------------

TEST(TitleScript, HeaderIsTheFixedScriptInfoStylesAndEventFormat) {
  // The whole header is compared as one string because style names and field order are a contract
  // with the event lines: a Dialogue names one of these styles and fills the fields in the order
  // of the last Format line. The closing newline counts too, since a script is built by appending
  // events straight after HEADER.
  const std::string expected =
      "[Script Info]\nScriptType: v4.00+\nPlayResX: 1920\nPlayResY: 1080\nWrapStyle: 2\n"
      "ScaledBorderAndShadow: yes\nYCbCr Matrix: TV.709\n\n[V4+ Styles]\n"
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
      "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
      "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
      "Style: Title,Anton,142,&H00FFFFFF,&H000000FF,&H00101010,&H00000000,0,0,0,0,100,100,3,0,1,3,"
      "2,5,100,100,0,1\n"
      "Style: TitleAccent,Anton,142,&H0000C2E6,&H000000FF,&H0000C2E6,&H00000000,0,0,0,0,100,100,3,"
      "0,1,0,0,5,100,100,0,1\n"
      "Style: TitleGlow,Anton,142,&H0000C2E6,&H000000FF,&H0000C2E6,&H00000000,0,0,0,0,100,100,3,0,"
      "1,0,0,5,100,100,0,1\n"
      "Style: TitleBlack,Anton,142,&H00101010,&H000000FF,&H00FFFFFF,&H00000000,0,0,0,0,100,100,3,"
      "0,1,2,1,5,100,100,0,1\n"
      "Style: Sub,Bebas Neue,48,&H00FFFFFF,&H000000FF,&H00101010,&H00000000,0,0,0,0,100,100,4,0,1,"
      "2,1,5,100,100,0,1\n"
      "Style: Counter,Arial,84,&H00FFFFFF,&H0000C2E6,&H00101010,&HB4000000,0,0,0,0,100,100,1,0,1,"
      "2.5,2,9,60,84,60,1\n"
      "Style: CounterGlow,Arial,84,&H00FFFFFF,&H0000C2E6,&H0000C2E6,&H00000000,0,0,0,0,100,100,1,0,"
      "1,0,0,9,60,84,60,1\n"
      "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, "
      "Text\n";
  EXPECT_EQ(HEADER, expected);
}

TEST(TitleScript, TimestampsAndEventLines) {
  // The expected texts fix the rounding rules. Rounding to centiseconds does not carry into
  // minutes, so 59.996 gives 60.00 under minute 0, while 59.994 gives 59.99. 0.125 and 0.375 are
  // exact in binary, so they are true ties and go to the even digit, .12 and .38. Negative times
  // clamp to zero, and hours are not padded: 36000 s gives 10.
  static const struct {
    double t;
    const char* text;
  } cases[] = {
      {0.0, "0:00:00.00"},    {3725.5, "1:02:05.50"},   {59.996, "0:00:60.00"},
      {59.994, "0:00:59.99"}, {3599.999, "0:59:60.00"}, {3600.0, "1:00:00.00"},
      {0.125, "0:00:00.12"},  {0.375, "0:00:00.38"},    {36000.0, "10:00:00.00"},
      {-2.0, "0:00:00.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(ts(c.t), c.text) << c.t;
  // The Name and Effect fields stay empty and the three margins are 0, so nine commas come before
  // the text. fields() below depends on that count.
  EXPECT_EQ(dl(3, 1.0, 2.5, "Title", "{\\an5}X"),
            "Dialogue: 3,0:00:01.00,0:00:02.50,Title,,0,0,0,,{\\an5}X");
}

// ---- Sanitising -------------------------------------------------------------------------------

TEST(TitleSanitising, UserTextCannotOpenBlocksBreakLinesOrEscape) {
  // A replaced character becomes one blank, so "\r\n" leaves two, and blanks at either end are
  // trimmed, which is why the trailing 0x7f vanishes. Some literals are split in two because a hex
  // escape takes in every hex digit after it: "\x01ctl" in one piece would read the "c" as part of
  // the escape.
  static const struct {
    const char* in;
    const char* safe;
  } cases[] = {
      {"{\\an7}Boss", "(/an7)Boss"},
      {"  a{b}c  ", "a(b)c"},
      {"line\nbreak\r\nend", "line break  end"},
      {"tab\there", "tab here"},
      {"hard\\Nbreak\\hspace", "hard/Nbreak/hspace"},
      {"nul\x01"
       "ctl\x7f",
       "nul ctl"},
      {"para\xe2\x80\xa8sep", "para sep"},  // U+2028
      {"\xf0\x9f\x94\xa5"
       "ACE",
       "\xf0\x9f\x94\xa5"
       "ACE"},  // emoji kept
      {"bad\xff"
       "byte",
       "bad\xef\xbf\xbd"
       "byte"},            // stray byte -> U+FFFD
      {"a,b,c", "a,b,c"},  // commas are harmless in Text
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ass_safe(c.in), c.safe) << c.in;
  // Upper-casing reaches beyond ASCII, and the braces are still replaced on this path.
  EXPECT_EQ(safe_upper("jörg {x}"), "JÖRG (X)");
}

TEST(TitleSanitising, PageColours) {
  // Page colours are red-green-blue and ASS wants blue-green-red after an alpha byte, so "FF8800"
  // turns into 00, 00, 88, FF. Three digits are doubled first: abc gives aabbcc, then ccbbaa.
  // Letter case is kept, and blanks and repeated "#" in front are dropped. The number 123456 is
  // read by its decimal digits, 12 34 56. A value with anything left over is refused whole, so
  // "#abc}{\" cannot carry braces into an override block.
  static const struct {
    Json value;
    const char* out;
  } cases[] = {
      {"#abc", "&H00ccbbaa&"},     {"FF8800", "&H000088FF&"},
      {"##ff8800", "&H000088ff&"}, {" #0a0B0c ", "&H000c0B0a&"},
      {"#abcd", "FALLBACK"},       {"#12345", "FALLBACK"},
      {"#gg0000", "FALLBACK"},     {"red", "FALLBACK"},
      {nullptr, "FALLBACK"},       {"", "FALLBACK"},
      {"#", "FALLBACK"},           {123456, "&H00563412&"},
      {true, "FALLBACK"},          {"#abc}{\\", "FALLBACK"},
  };
  for (const auto& c : cases) EXPECT_EQ(ass_color(c.value, "FALLBACK"), c.out) << c.value.dump();
}

TEST(TitleSanitising, EditorNumbersListsAndCreditFades) {
  // Numbers outside the range are clamped to its nearer end, 300 to 260 and -3.5 to 0, whereas a
  // value of the wrong type takes the default. The boolean counts as a wrong type and is not read
  // as 1.
  Json rec = {{"size", 300}, {"x", "50"}, {"y", -3.5}, {"flag", true}};
  EXPECT_EQ(editor_num(rec, "size", 142, 36, 260), 260);
  EXPECT_EQ(editor_num(rec, "x", 50, 0, 100), 50);  // text is not a number
  EXPECT_EQ(editor_num(rec, "y", 46, 0, 100), 0);
  EXPECT_EQ(editor_num(rec, "flag", 7, 0, 100), 7);
  EXPECT_EQ(editor_num(rec, "missing", 7, 0, 100), 7);
  // A record that is not an object behaves like one with no fields.
  EXPECT_EQ(editor_num(Json("not a record"), "size", 142, 36, 260), 142);

  // Two record colours over the six of the Classic set: six entries, two from the record.
  std::vector<std::string> set = {"&HA&", "&HB&", "&HC&", "&HD&", "&HE&", "&HF&"};
  Json cards = {{"cardColors", {"#ff0000", "nope"}}};
  // Entries are matched by position: "#ff0000" replaces the first, "nope" is no colour and so
  // leaves &HB& in the second place, and the places past the end of the record's list keep the
  // set's own colours.
  EXPECT_EQ(editor_list(cards, "cardColors", set),
            (std::vector<std::string>{"&H000000ff&", "&HB&", "&HC&", "&HD&", "&HE&", "&HF&"}));
  // An empty list means no override, not an empty set of cards.
  Json empty = {{"cardColors", Json::array()}};
  EXPECT_EQ(editor_list(empty, "cardColors", set), set);
  // Here the record is longer than the defaults, and the result takes the record's length of
  // twelve. 40 is clamped to 18, "x" falls back to the default at its own position, 3.5, and the 9
  // at the far end shows that nothing is cut off.
  Json rot = {{"cardRotations", {40, "x", -2.5, 0, 0, 0, 0, 0, 0, 0, 0, 9}}};
  std::vector<double> defaults = {-6, 3.5};
  EXPECT_EQ(editor_list(rot, "cardRotations", defaults, -18, 18),
            (std::vector<double>{18, 3.5, -2.5, 0, 0, 0, 0, 0, 0, 0, 0, 9}));

  // The record gives seconds and the result is whole milliseconds: 0.1234 becomes 123, and 9 s is
  // held to the 2500 ms ceiling. The defaults are in seconds as well, so a missing or non-numeric
  // field gives 160 and 300.
  Fades f = credit_fades(Json{{"fade_in", 0.1234}, {"fade_out", 9}}, 0.16, 0.3);
  EXPECT_EQ(f.in_ms, 123);
  EXPECT_EQ(f.out_ms, 2500);
  Fades d = credit_fades(Json{{"fade_in", "slow"}}, 0.16, 0.3);
  EXPECT_EQ(d.in_ms, 160);
  EXPECT_EQ(d.out_ms, 300);
}

// ---- Every treatment for the reference title --------------------------------------------------

std::map<std::string, std::string> expected_sections() {
  std::string text =
      testkit::read_text(testkit::source_root() / "tests/unit/render/data/title_treatments.txt");
  std::map<std::string, std::string> sections;
  std::string name;
  for (const std::string& line : core::split_lines(text)) {
    // Lines starting with "#" are notes in the data file and never become part of a section.
    if (line.rfind("#", 0) == 0) continue;
    if (line.rfind("== ", 0) == 0) {
      name = line.substr(3);
      // Indexing creates the entry at once, so a heading with no lines under it still counts in
      // the size check of the test below.
      sections[name];
      continue;
    }
    // Text before the first heading is dropped. The newline put back here must match the one
    // joined() adds, or equal sections would compare as different.
    if (!name.empty()) sections[name] += line + "\n";
  }
  return sections;
}

std::string joined(const Lines& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

TEST(TitleTreatments, EachWritesItsLinesForTheReferenceTitle) {
  const Json hype_editor = {{"effect", "hype"}, {"x", 25}, {"color", "#abc"}};
  static const std::vector<std::pair<std::string, std::function<Lines()>>> cases = {
      {"slam", [] { return slam_title("Ace", "by Nova", 1.2); }},
      {"glide", [] { return glide_title("Ace", "by Nova", 1.2); }},
      {"clean", [] { return clean_creator_title("Ace", "by Nova", 2.4, 0.5); }},
      {"prohype", [] { return pro_hype_title("Ace", "by Nova", 2.4, 0.5); }},
      {"cine", [] { return cinematic_title("Ace", "by Nova", 2.4, 0.5); }},
      {"pop", [] { return ransom_title("Ace", "by Nova", 2.4, 0.5); }},
      {"classic", [] { return ransom_classic_title("Ace", "by Nova", 2.4, 0.5); }},
      {"toss", [] { return ransom_crumple_title("Ace", "by Nova", 2.4, 0.5); }},
      {"edit", [&] { return editable_title("Ace", "by Nova", 2.4, 0.5, Json(), hype_editor); }},
  };
  auto expected = expected_sections();
  // With equal sizes and every case name found, no section of the data file can go untested. A new
  // treatment therefore needs both a case here and a section there.
  ASSERT_EQ(expected.size(), cases.size());
  for (const auto& [name, build] : cases) {
    // This has to come before expected[name], which would quietly insert an empty section for a
    // missing name.
    ASSERT_TRUE(expected.count(name)) << name;
    EXPECT_EQ(joined(build()), expected[name]) << name;
  }
  // The aliases are the same treatments.
  EXPECT_EQ(fortnite_title("Ace", "by Nova", 2.4, 0.5),
            clean_creator_title("Ace", "by Nova", 2.4, 0.5));
  EXPECT_EQ(fortnite_title_v1_ransom("Ace", "by Nova", 2.4, 0.5),
            ransom_classic_title("Ace", "by Nova", 2.4, 0.5));
}

// ---- Timing and layout rules at their edges ---------------------------------------------------

// The Dialogue fields of a line: layer, start, end, style, ..., text (the 10th field).
std::vector<std::string> fields(const std::string& line) {
  // Only the first nine commas separate fields; the rest of the line is kept whole because
  // override tags such as \pos(225,514) and user text contain commas themselves. The line must
  // start with "Dialogue: " and hold at least nine commas.
  std::vector<std::string> out;
  std::string rest = line.substr(std::string("Dialogue: ").size());
  for (int i = 0; i < 9; ++i) {
    size_t comma = rest.find(',');
    out.push_back(rest.substr(0, comma));
    rest = rest.substr(comma + 1);
  }
  out.push_back(rest);
  return out;
}

TEST(TitleTiming, SlamWithAnEarlyDropStartsAtZeroAndStillLandsOnTheDrop) {
  // With the drop at 1.0 s the slam runs from 0.55 to 3.2, that is 0.45 s before the drop to 2.2 s
  // after it. A drop at 0.3 would start it at -0.15, so the start is held at 0 and the end stays
  // at 0.3 + 2.2 = 2.5.
  Lines lines = slam_title("x", "", 0.3);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(fields(lines[0])[1], "0:00:00.00");
  EXPECT_EQ(fields(lines[1])[1], "0:00:00.30");  // the ghosts fire on the drop
  // Times in \t count from the start of the event, so the shrink to full size must last exactly
  // drop minus start. With the clamped start that is 300 ms, and the next step follows on from
  // there.
  EXPECT_NE(lines[3].find("\\t(0,300,1.6,\\fscx100\\fscy100\\blur0)\\t(300,370,"),
            std::string::npos);
  EXPECT_EQ(fields(lines[3])[2], "0:00:02.50");
}

TEST(TitleTiming, RansomTossThrowsEachLetterInTurn) {
  Lines lines = ransom_crumple_title("ABCDEFGHIJ", "", 1.5, 0.0);
  ASSERT_EQ(lines.size(), 50u);  // five lines per letter, no credit
  EXPECT_EQ(fields(lines[0])[1], "0:00:00.21");
  // First letter: enters 0-145 ms, thrown 622-1002 ms; last: 270-415, thrown 910-1290.
  EXPECT_NE(lines[1].find(",622,1002)\\frz"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\\t(0,145,1.2,"), std::string::npos);
  // Nine letters later the throw has moved by 9 * 32 = 288 ms, 622 to 910, and the entrance by 9 *
  // 30 = 270 ms. The lengths stay at 380 and 145 ms.
  EXPECT_NE(lines[46].find(",910,1290)\\frz"), std::string::npos) << lines[46];
  EXPECT_NE(lines[46].find("\\t(270,415,1.2,"), std::string::npos);
}

TEST(TitleTiming, LongRansomRowShrinksItsGapAndCentresOnTheCappedTotal) {
  // 20 Pop letters: widths sum 2 * 990 = 1980 > 1500, so the gap is 4 and each width counts at
  // most 75: total 20 * 75 + 19 * 4 = 1576, the first card's centre at 960 - 788 + 53 = 225.
  Lines lines = ransom_title("ABCDEFGHIJKLMNOPQRST", "", 2.0);
  // Pop writes four lines per letter, so lines[3] and lines[7] are the last lines of the first and
  // second cards.
  ASSERT_EQ(lines.size(), 80u);
  EXPECT_NE(lines[3].find("\\pos(225,514)"), std::string::npos) << lines[3];
  // The second card starts one full width (106) plus the reduced gap (4) later: centre 225 + 53
  // + 4 + 44 = 326.
  EXPECT_NE(lines[7].find("\\pos(326,490)"), std::string::npos) << lines[7];
}

TEST(TitleTiming, CreditWindowFollowsTheRecord) {
  // A delay past the title's end leaves the credit on screen for 0.1 s.
  Lines late = clean_creator_title("T", "by me", 2.4, 0.0, Json{{"delay", 5}});
  // The title ends at 2.4 s, but the credit starts at 5.25, the delay of 5 plus 0.25 s. Its end
  // would come before its start, so a minimum length of 0.1 s applies.
  ASSERT_EQ(late.size(), 6u);
  EXPECT_EQ(fields(late[4])[1], "0:00:05.25");
  EXPECT_EQ(fields(late[4])[2], "0:00:05.35");
  // A duration limits the window; "style" picks a credit-only look with the record's fades.
  Lines tag = pro_hype_title(
      "T", "by me", 3.0, 1.0,
      Json{{"style", " Solid_Tag "}, {"duration", 1}, {"fade_in", 0.5}, {"delay", "x"}});
  // The style name is matched despite its blanks and capitals. The delay "x" is ignored, so the
  // credit starts 0.2 s into the title, and the duration of 1 ends it at 2.2, well before the
  // title's own end at 4.0. The missing fade_out shows up as 300.
  ASSERT_EQ(tag.size(), 4u);
  EXPECT_EQ(fields(tag[2])[1], "0:00:01.20");
  EXPECT_EQ(fields(tag[2])[2], "0:00:02.20");
  EXPECT_NE(tag[2].find("\\shad4\\fad(500,300)}m 0 0 l 540"), std::string::npos) << tag[2];
  // A title-paired look gets every fade replaced by the record's (defaults for missing fields).
  Lines cine = cinematic_title("T", "by me", 2.0, 0.0, Json{{"fade_out", 1}});
  // The rule and the credit text are separate events and must fade together, so both lines are
  // checked for the same pair.
  ASSERT_EQ(cine.size(), 4u);
  EXPECT_NE(cine[2].find("\\fad(280,1000)"), std::string::npos) << cine[2];
  EXPECT_NE(cine[3].find("\\fad(280,1000)"), std::string::npos) << cine[3];
  // No record: the look's own fades (320 for the rule).
  EXPECT_NE(cinematic_title("T", "x", 2.0, 0.0)[2].find("\\fad(320,420)"), std::string::npos);
}

TEST(TitleTiming, EditorRecordRestylesTheTossCards) {
  Json editor = {{"size", 71},
                 {"x", 10},
                 {"y", 20},
                 {"font", "Segoe UI"},
                 {"color", "#fff"},
                 {"outlineColor", "bogus"},
                 {"outlineWidth", 5.6},
                 {"shadow", 40},
                 {"cardColors", {"#123456"}},
                 {"cardRotations", {30}},
                 {"cardGap", 0}};
  // The effect comes from the last argument, as the record has none. Size 71 is half of the usual
  // 142, which halves the cards, and x and y are percentages: 10 % of 1920 is 192, 20 % of 1080 is
  // 216. In the expected card line the rotation 30 is capped at 18, the shadow 40 at 16, the
  // outline 5.6 is rounded to 6, and the bad outline colour gives way to the default.
  Lines lines = editable_title("AB", "", 2.0, 0.0, Json(), editor, "ransom");
  ASSERT_EQ(lines.size(), 10u);
  // Half size: cards 53x66 (Pop set, first letter), centre (192, 216), gap 0.
  EXPECT_NE(lines[1].find("\\frz18.0\\p1\\1c&H00563412&\\bord6\\3c&H00101010&\\shad16"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find("m 0 0 l 53 0 l 53 66 l 0 66"), std::string::npos) << lines[1];
  EXPECT_NE(lines[4].find("\\fnSegoe UI\\fs71"), std::string::npos) << lines[4];
  EXPECT_NE(lines[4].find("\\1c&H00ffffff&"), std::string::npos) << lines[4];
  // Second card keeps the set's colour and rotation.
  EXPECT_NE(lines[6].find("\\frz3.5\\p1\\1c&H00F4F0E7&"), std::string::npos) << lines[6];
}

// ---- Hostile text cannot change the script ----------------------------------------------------

TEST(TitleSanitising, HostileTitlesKeepEveryLineAnEventWithClosedBlocks) {
  const std::string long_name(400, 'W');
  // The samples cover override blocks, unpaired braces, ASS escapes, a line break followed by a
  // whole forged event, characters outside the basic plane, a very long row and drawing mode. Each
  // is used as title and credit at once, so both texts are exercised.
  const std::vector<std::string> hostile = {
      "{\\an7\\pos(0,0)}PWN",
      "}{",
      "a\\Nb\\nc\\hd",
      "x\ny\r\nDialogue: 9,0:00:00.00,9:00:00.00",
      "\xf0\x9f\x94\xa5 HOT \xf0\x9f\x94\xa5",
      long_name,
      "{\\p1}m 0 0 l 1920 1080",
  };
  using Builder = std::function<Lines(const std::string&)>;
  const Json toss_editor = {{"effect", "paper_throw"}};
  const Json hype_editor = {{"effect", "hype"}};
  const std::vector<std::pair<const char*, Builder>> builders = {
      {"slam", [](const std::string& t) { return slam_title(t, t, 1.0); }},
      {"glide", [](const std::string& t) { return glide_title(t, t, 1.0); }},
      {"clean", [](const std::string& t) { return clean_creator_title(t, t); }},
      {"pro_hype", [](const std::string& t) { return pro_hype_title(t, t); }},
      {"cinematic", [](const std::string& t) { return cinematic_title(t, t); }},
      {"pop", [](const std::string& t) { return ransom_title(t, t); }},
      {"classic", [](const std::string& t) { return ransom_classic_title(t, t); }},
      {"toss",
       [&](const std::string& t) { return editable_title(t, t, 2, 0, Json(), toss_editor); }},
      {"editable",
       [&](const std::string& t) { return editable_title(t, t, 2, 0, Json(), hype_editor); }},
  };
  for (const auto& [name, build] : builders) {
    for (const std::string& title : hostile) {
      // The trace is cut to 40 characters so that the 400-letter title does not flood a failure
      // report.
      SCOPED_TRACE(std::string(name) + " / " + title.substr(0, 40));
      Lines lines = build(title);
      ASSERT_FALSE(lines.empty());
      for (const std::string& line : lines) {
        EXPECT_EQ(line.rfind("Dialogue: ", 0), 0u);
        // The script is line based, so a line break surviving inside an event would begin a new
        // script line.
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
        std::string text = fields(line)[9];
        // Override blocks are ours: each opens at a "{" and closes before the next opens.
        int depth = 0;
        // The depth may only go 0, 1, 0, 1, 0. A second "{" inside an open block or a "}" outside
        // one fails at that character.
        for (char c : text) {
          if (c == '{') {
            EXPECT_EQ(depth++, 0);
          }
          if (c == '}') {
            EXPECT_EQ(--depth, 0);
          }
        }
        EXPECT_EQ(depth, 0);
        // The visible text after the last block carries no escape or block character.
        std::string visible = text.substr(text.rfind('}') + 1);
        EXPECT_EQ(visible.find_first_of("{}\\"), std::string::npos) << visible;
      }
    }
  }
}

TEST(TitleSanitising, TitlesWithoutLettersGiveNoEvents) {
  // The last sample turns into blanks when sanitised and is then trimmed to nothing, so it must
  // act like the empty title.
  for (const std::string t : {"", "   ", "\n\t"}) {
    EXPECT_TRUE(slam_title(t, "", 1.0).empty());
    EXPECT_TRUE(ransom_title(t, "sub").empty());
    EXPECT_TRUE(ransom_crumple_title(t, "sub").empty());
    EXPECT_TRUE(editable_title(t, "", 2, 0, Json(), Json{{"effect", "cinematic"}}).empty());
    // Unlike the ransom looks, which drop the credit along with an empty title, this treatment
    // still writes its two credit lines.
    EXPECT_EQ(clean_creator_title(t, "sub").size(), 2u);  // only the credit
  }
}

}  // namespace
}  // namespace rvn::render::titles
