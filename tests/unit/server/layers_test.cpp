/*
 * Checks the normalisers that turn loosely typed editor JSON into complete records with defaults
 * filled in, ranges clamped and aliases resolved, or into nothing when the input can't be used.
 * Most tests are tables: a row's input text is parsed, passed to one normaliser, and the answer
 * goes to expect_record, which compares it with expected JSON text or the ABSENT marker. The
 * picture, audio and video tests share the MediaLayers fixture, which builds real files in a
 * temporary folder before each test and expands $MEDIA and $ROOT in the rows, since those paths
 * are known only at run time.
 */
#include "server/layers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <regex>
#include <string>

#include "testkit/testkit.h"

namespace rvn::server {
namespace {

namespace fs = std::filesystem;

// Marks a row whose normaliser must return an empty optional. The bare word is not valid JSON, so
// it can't be mistaken for an expected record.
constexpr const char* ABSENT = "absent";

// Works on its own copy of s, so the caller's text is unchanged. The token in from must not be
// empty: find would match an empty one at each position while the string kept growing, and the
// loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains the token is
  // not expanded again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Compares a normaliser's answer with the expected JSON text (or ABSENT). Key order is not part
// of these records, and 2 equals 2.0, as it does for their readers.
void expect_record(const std::optional<Json>& got, const std::string& expected) {
  // expected is a std::string, so this compares characters, not pointers.
  if (expected == ABSENT) {
    // GoogleTest evaluates the streamed dump() only when the check fails, which is exactly when
    // got holds a value, so an empty optional is not dereferenced here.
    EXPECT_FALSE(got.has_value()) << got->dump();
    return;
  }
  // ASSERT leaves this function only, before got is dereferenced below. The calling loop then goes
  // on with its next row.
  ASSERT_TRUE(got.has_value()) << "expected " << expected;
  // Going through text turns both sides into plain nlohmann::json, where object comparison ignores
  // key order and an integer equals the same floating value. Doubles are still compared exactly,
  // so the expected numbers must carry the normaliser's rounding.
  EXPECT_EQ(nlohmann::json::parse(got->dump()), nlohmann::json::parse(expected)) << got->dump();
}

// Gain is clamped to 0..2, and input that gives no number becomes 1.0. Booleans count as no
// number, so false gives 1.0 and not 0. Strings are trimmed and may have single underscores
// between digits: " 1_0 " reads as 10 and clamps to 2.0, while "1__0" is refused and gives 1.0.
// Infinity clamps to an end of the range, but NaN takes the default.
TEST(ClipValues, Gain) {
  static const struct {
    const char* input;
    double expected;
  } cases[] = {
      {"null", 1.0},     {"1.5", 1.5},       {"3", 2.0},       {"-1", 0.0},    {"\"0.5\"", 0.5},
      {"true", 1.0},     {"false", 1.0},     {"\"nan\"", 1.0}, {"\"x\"", 1.0}, {"\"inf\"", 2.0},
      {"\"-inf\"", 0.0}, {"\" 1_0 \"", 2.0}, {"[]", 1.0},      {"{}", 1.0},    {"\"1__0\"", 1.0},
      {"1e300", 2.0},    {"\".5\"", 0.5},    {"\"5.\"", 2.0},  {"\"\"", 1.0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize_gain(Json::parse(c.input)), c.expected) << c.input;
  // JSON text has no literal for NaN or infinity, so these two values are built directly instead
  // of being parsed from a row.
  EXPECT_EQ(normalize_gain(Json(std::nan(""))), 1.0);
  EXPECT_EQ(normalize_gain(Json(-HUGE_VAL)), 0.0);
}

// Names are trimmed and lower-cased before matching, so "VELOCITY " is accepted. An unknown name
// or a value that is not a string becomes "auto"; this normaliser has no absent result.
TEST(ClipValues, Motion) {
  static const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"\"VELOCITY \"", "velocity"},
      {"\"Clean\"", "clean"},
      {"\"fast\"", "auto"},
      {"null", "auto"},
      {"1", "auto"},
      {"\"\"", "auto"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize_motion(Json::parse(c.input)), c.expected) << c.input;
}

// Strength is clamped to 0..1 and rounded to three decimals, and a result of zero drops the
// record. The zero check has to follow the rounding: 0.0004 rounds to 0 and is absent, while
// 0.12351 stays as 0.124. An unreadable strength, true included, takes 0.55 rather than dropping
// the record, but an unknown or missing preset does drop it.
TEST(ClipValues, Adjustment) {
  static const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {R"({"preset": "warm"})", R"({"preset": "warm", "strength": 0.55})"},
      {R"({"preset": "warm", "strength": 0})", ABSENT},
      {R"({"preset": "sepia"})", ABSENT},
      {R"({"preset": " FILM ", "strength": 1.7})", R"({"preset": "film", "strength": 1.0})"},
      {R"({"preset": "clarity", "strength": -2})", ABSENT},
      {R"({"preset": "mono", "strength": "x"})", R"({"preset": "mono", "strength": 0.55})"},
      {R"({"preset": "mono", "strength": true})", R"({"preset": "mono", "strength": 0.55})"},
      {R"({"preset": "cool", "strength": "0.3"})", R"({"preset": "cool", "strength": 0.3})"},
      {R"({"preset": "cool", "strength": 0.12351})", R"({"preset": "cool", "strength": 0.124})"},
      {R"({"preset": "cool", "strength": 0.0004})", ABSENT},
      {R"({"preset": "none", "strength": 1})", ABSENT},
      {R"({"strength": 1})", ABSENT},
      {R"("warm")", ABSENT},
      {"null", ABSENT},
  };
  for (const auto& c : cases) {
    // Failures are reported from inside expect_record, at the same line for all rows. The trace
    // adds the row's input, which tells them apart.
    SCOPED_TRACE(c.input);
    expect_record(normalize_adjustment(Json::parse(c.input)), c.expected);
  }
}

// Runs of whitespace collapse to one space and the ends are trimmed, with U+00A0, U+3000 and
// U+2028 counted as whitespace; text left empty makes the caption absent. Unknown style, position
// or animation names fall back one by one, so "middle" gives "bottom" without touching the rest. A
// number is accepted as text: 42 becomes "42".
TEST(ClipValues, Caption) {
  std::string hundred(100, 'a');
  std::string eighty(80, 'a');
  std::string accents;
  // Shows that the limit of 80 counts characters and not bytes. These 90 characters take 180 bytes
  // and must be cut to 80 characters, 160 bytes; a byte limit would leave only 40 of them.
  for (int i = 0; i < 90; ++i) accents += "\xC3\xA9";  // é, two bytes each
  std::string accents80;
  for (int i = 0; i < 80; ++i) accents80 += "\xC3\xA9";
  // The rows own their text as std::string because some are joined at run time; a const char* into
  // such a temporary would dangle once the table was built.
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {R"({"text": ")" + hundred + "\"}",
       R"({"text": ")" + eighty +
           R"(", "style": "impact", "position": "bottom", "animation": "fade"})"},
      {R"({"text": ")" + accents + "\"}",
       R"({"text": ")" + accents80 +
           R"(", "style": "impact", "position": "bottom", "animation": "fade"})"},
      {R"({"text": " \t\n "})", ABSENT},
      {R"({"text": null})", ABSENT},
      {R"({"style": "clean"})", ABSENT},
      {R"({"text": "GG", "style": "bold"})",
       R"({"text": "GG", "style": "impact", "position": "bottom", "animation": "fade"})"},
      {R"({"text": "  a \n\t b  ", "style": "MINIMAL", "position": "Top", "animation": "none"})",
       R"({"text": "a b", "style": "minimal", "position": "top", "animation": "none"})"},
      {R"({"text": "\u00a0one\u3000two\u2028", "position": "middle", "animation": "spin"})",
       R"({"text": "one two", "style": "impact", "position": "bottom", "animation": "fade"})"},
      {R"({"text": 42, "position": "center"})",
       R"({"text": "42", "style": "impact", "position": "center", "animation": "fade"})"},
      {R"("just text")", ABSENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    expect_record(normalize_caption(Json::parse(c.input)), c.expected);
  }
}

// "type" is read when "mode" is missing, null or empty, but "none" counts as a given mode, so
// {"mode": "none", "type": "blur"} is absent instead of a blur. "preset" appears in the blur
// record only if the input has that key, and null or an unknown name then gives "soft". Bad
// colours fall back to a fixed default rather than dropping the canvas. Scale is kept in 0.5..1.0,
// so 0.2 becomes 0.5 and 7 becomes 1.0.
TEST(ClipValues, Canvas) {
  static const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {R"({})", ABSENT},
      {R"({"mode": "blurred"})", R"({"mode": "blur", "intensity": 0.65, "scale": 0.88})"},
      {R"({"mode": "blur", "preset": "neon"})",
       R"({"mode": "blur", "intensity": 0.65, "scale": 0.88, "preset": "soft"})"},
      {R"({"mode": "blur", "preset": null})",
       R"({"mode": "blur", "intensity": 0.65, "scale": 0.88, "preset": "soft"})"},
      {R"({"mode": "blur", "scale": 0.2})", R"({"mode": "blur", "intensity": 0.65, "scale": 0.5})"},
      {R"({"type": "BLUR", "intensity": 0.123456, "scale": "x", "preset": " Vivid"})",
       R"({"mode": "blur", "intensity": 0.1235, "scale": 0.88, "preset": "vivid"})"},
      {R"({"mode": "color", "color": "#abc", "scale": 7})",
       R"({"mode": "color", "color": "#AABBCC", "scale": 1.0})"},
      {R"({"mode": "color", "color": "red"})",
       R"({"mode": "color", "color": "#11151C", "scale": 0.88})"},
      {R"({"mode": "texture", "pattern": "waves", "accent": "00ff00", "strength": 2})",
       R"({"mode": "pattern", "pattern": "grid", "color": "#11151C", "accent": "#00FF00",
           "strength": 1.0, "scale": 0.88})"},
      {R"({"mode": "pattern", "pattern": "DOTS", "color": "123", "accent": "#zzz"})",
       R"({"mode": "pattern", "pattern": "dots", "color": "#112233", "accent": "#2FD6C7",
           "strength": 0.42, "scale": 0.88})"},
      {R"({"mode": "", "type": "color"})",
       R"({"mode": "color", "color": "#11151C", "scale": 0.88})"},
      {R"({"mode": null, "type": "blur"})",
       R"({"mode": "blur", "intensity": 0.65, "scale": 0.88})"},
      {R"({"mode": "none", "type": "blur"})", ABSENT},
      {R"({"mode": "off"})", ABSENT},
      {R"({"mode": "original"})", ABSENT},
      {R"({"mode": "colour"})", ABSENT},
      {R"("blur")", ABSENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    expect_record(normalize_canvas(Json::parse(c.input)), c.expected);
  }
}

// Size is settled before position, so that the box stays inside the unit square: with w 0.5, x may
// be at most 1 - 0.5, and 0.9 becomes 0.5. In the same way h 0.3 pulls y from 0.95 to 0.7. Sides
// are at least 0.05.
TEST(ClipValues, Mask) {
  // Aliases follow two different rules here. A null "w" still hides "width" and gives the default
  // 0.84, whereas an empty "type" lets "shape" decide. Only a literal false in "enabled" removes
  // the mask; 0 does not. Radius is written for rounded masks alone, capped at 0.5, and a feather
  // of -1 is left out of the record instead of being stored as 0.
  static const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {R"({"shape": "oval", "x": 0.9, "w": 0.5})",
       R"({"type": "ellipse", "x": 0.5, "y": 0.08, "w": 0.5, "h": 0.84})"},
      {R"({"type": "rect"})",
       R"({"type": "rectangle", "x": 0.08, "y": 0.08, "w": 0.84, "h": 0.84})"},
      {R"({})", R"({"type": "rectangle", "x": 0.08, "y": 0.08, "w": 0.84, "h": 0.84})"},
      {R"({"enabled": false})", ABSENT},
      {R"({"enabled": 0})", R"({"type": "rectangle", "x": 0.08, "y": 0.08, "w": 0.84, "h": 0.84})"},
      {R"({"type": "star"})", ABSENT},
      {R"({"type": "rounded"})",
       R"({"type": "rounded", "x": 0.08, "y": 0.08, "w": 0.84, "h": 0.84, "radius": 0.18})"},
      {R"({"type": "rectangle", "feather": 0.1})",
       R"({"type": "rectangle", "x": 0.08, "y": 0.08, "w": 0.84, "h": 0.84, "feather": 0.1})"},
      {R"({"type": "rect", "radius": 0.3})",
       R"({"type": "rectangle", "x": 0.08, "y": 0.08, "w": 0.84, "h": 0.84})"},
      {R"({"type": "Rounded_Rectangle", "radius": 0.9, "feather": -1})",
       R"({"type": "rounded", "x": 0.08, "y": 0.08, "w": 0.84, "h": 0.84, "radius": 0.5})"},
      {R"({"type": "round", "radius": "x", "feather": 0.123456})",
       R"({"type": "rounded", "x": 0.08, "y": 0.08, "w": 0.84, "h": 0.84, "feather": 0.1235,
           "radius": 0.18})"},
      {R"({"width": 0.01, "height": 2, "y": 0.5, "x": -1})",
       R"({"type": "rectangle", "x": 0.0, "y": 0.0, "w": 0.05, "h": 1.0})"},
      {R"({"w": null, "width": 0.5})",
       R"({"type": "rectangle", "x": 0.08, "y": 0.08, "w": 0.84, "h": 0.84})"},
      {R"({"type": "ellipse", "w": "0.3", "x": "abc", "y": 0.95, "h": 0.3})",
       R"({"type": "ellipse", "x": 0.08, "y": 0.7, "w": 0.3, "h": 0.3})"},
      {R"({"type": "", "shape": "oval"})",
       R"({"type": "ellipse", "x": 0.08, "y": 0.08, "w": 0.84, "h": 0.84})"},
      {R"([1, 2])", ABSENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    expect_record(normalize_mask(Json::parse(c.input)), c.expected);
  }
}

// A colour is at most one "#" followed by exactly three or six hex digits, with outer spaces
// trimmed. Three digits are doubled, so "#abc" becomes "#AABBCC". The number 123456 is read
// through its digits and accepted. Whatever fails returns the caller's fallback, here #010203,
// which no valid row expects.
TEST(ClipValues, Colour) {
  static const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {R"("#abc")", "#AABBCC"},      {R"("ff0000")", "#FF0000"},  {R"("red")", "#010203"},
      {R"(" #a1B2c3 ")", "#A1B2C3"}, {R"("##abc")", "#010203"},   {R"("abcd")", "#010203"},
      {R"("#ab c")", "#010203"},     {R"("")", "#010203"},        {"null", "#010203"},
      {"true", "#010203"},           {"123456", "#123456"},       {"[\"abc\"]", "#010203"},
      {R"("#1234567")", "#010203"},  {R"("#ABCDEF")", "#ABCDEF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_color(Json::parse(c.input), "#010203"), c.expected) << c.input;
  }
}

TEST(Keyframes, Table) {
  // Sixty points with falling times: only the first 48 (times 59..12) are read, and of those the
  // 32 earliest are kept.
  Json sixty = Json::array();
  // The order of the steps is what this input tests. The cut to 48 comes before sorting, so times
  // 11..0 at the end are never considered; sorting first would keep 0..31 instead.
  for (int t = 59; t >= 0; --t) sixty.push_back({{"t", t}, {"x", t}});
  Json kept = Json::array();
  // 12 up to but not including 44 makes 32 points. The times stay under the duration of 100 and x
  // under its limit of 100, so clamping does not alter the result.
  for (int t = 12; t < 44; ++t) kept.push_back({{"t", t}, {"x", t}});

  enum Table { kDefault, kText, kPicture, kVideo };
  // Times are clamped to 0..duration and rounded to three decimals. When two frames share a time
  // the later one replaces the earlier whole: its x 20 stays and the earlier y 5 is lost. A
  // missing time means 0, and a null "t" lets "time" decide, but "abc" or true drops the frame. A
  // frame with no usable property is dropped too, and if none remain the result is absent, not an
  // empty list. The duration itself is limited to 0.05..86400, with 2.0 for unreadable text.
  const struct {
    std::string frames;
    std::string duration;
    Table table;
    std::string expected;
  } cases[] = {
      {sixty.dump(), "100", kPicture, kept.dump()},
      {R"([{"t": 1, "x": 10, "y": 5}, {"t": 1.0, "x": 20}])", "4", kPicture,
       R"([{"t": 1.0, "x": 20.0}])"},
      {R"([{"t": 5, "x": 10}])", "2", kPicture, R"([{"t": 2.0, "x": 10.0}])"},
      {R"([{"t": 3, "opacity": 1}, {"t": 1, "opacity": 0}])", "4", kVideo,
       R"([{"t": 1.0, "opacity": 0.0}, {"t": 3.0, "opacity": 1.0}])"},
      {R"([{"time": 1.5, "y": 1}, {"x": 2}, {"t": null, "time": 0.5, "x": 3}])", "4", kVideo,
       R"([{"t": 0.0, "x": 2.0}, {"t": 0.5, "x": 3.0}, {"t": 1.5, "y": 1.0}])"},
      {R"([{"t": "abc", "x": 1}, {"t": true, "x": 1}, {"t": 1, "x": "abc"}])", "4", kVideo, ABSENT},
      {R"([{"t": 1}, 7, "x", null, [1]])", "4", kText, ABSENT},
      {R"([{"t": 0.12345, "opacity": 0.123456, "x": -5, "size": 300, "width": 5}])", "4", kText,
       R"([{"t": 0.123, "x": 0.0, "size": 240.0, "opacity": 0.1235}])"},
      {R"([{"t": 1, "size": 3, "width": 500, "strength": 2}])", "4", kPicture,
       R"([{"t": 1.0, "width": 100.0}])"},
      {R"([{"t": 1, "size": 3, "width": 500, "strength": 2}])", "4", kDefault,
       R"([{"t": 1.0, "width": 100.0, "strength": 1.0}])"},
      {R"([{"t": 9, "x": 1}])", "\"long\"", kVideo, R"([{"t": 2.0, "x": 1.0}])"},
      {R"([{"t": 9, "x": 1}])", "0", kVideo, R"([{"t": 0.05, "x": 1.0}])"},
      {R"([{"t": 1e9, "x": 1}])", "1e12", kVideo, R"([{"t": 86400.0, "x": 1.0}])"},
      {R"([{"t": -3, "x": "inf"}])", "4", kVideo, R"([{"t": 0.0, "x": 100.0}])"},
      {R"({"t": 1, "x": 1})", "4", kVideo, ABSENT},
      {R"([])", "4", kVideo, ABSENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames + " / " + c.duration);
    // For kDefault the span stays empty, which makes normalize_keyframes use its own default set.
    // The two rows with size, width and strength show the difference: the picture table keeps
    // width alone, the default set keeps width and strength.
    std::span<const KeyframeProperty> table;
    if (c.table == kText) table = TEXT_KEYFRAME_PROPERTIES;
    if (c.table == kPicture) table = PICTURE_KEYFRAME_PROPERTIES;
    if (c.table == kVideo) table = VIDEO_KEYFRAME_PROPERTIES;
    expect_record(normalize_keyframes(Json::parse(c.frames), Json::parse(c.duration), table),
                  c.expected);
  }
}

// Size, outlineWidth, shadow, start and duration stand or fall together. In t1 a null size resets
// start 3 and duration 5 to 0 and 2, while x, y and opacity survive. In t4 a bad start likewise
// turns size 3 into 64, although t5 shows that 3 alone is just raised to 12.
TEST(Layers, Text) {
  // Size is rounded with ties to even, so 65.5 gives 66 but 64.5 gives 64, while outlineWidth is
  // truncated, 2.7 to 2. A camel-case key that is present wins even if its value is unknown:
  // "spin" gives "fade" and "pop" is not consulted. Infinite strings count as numbers and clamp to
  // an end of the range. Keyframes that normalise to nothing leave no "keyframes" key behind.
  static const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {R"({"id": "t1", "text": "Hi", "size": null, "start": 3, "duration": 5, "outlineWidth": 5,
           "shadow": 5, "x": 10, "y": 20, "opacity": 0.5})",
       R"({"id": "t1", "text": "Hi", "font": "Anton", "size": 64, "color": "#FFFFFF",
           "outlineColor": "#11151C", "outlineWidth": 3, "shadow": 2, "opacity": 0.5, "x": 10.0,
           "y": 20.0, "start": 0.0, "duration": 2.0, "effect": "clean", "inAnimation": "fade",
           "outAnimation": "fade"})"},
      {R"({"id": "t2", "text": "  Triple \n kill  ", "font": "anton", "fontSize": 65.5,
           "color": "#f00", "outlineColor": "000000", "outlineWidth": 2.7, "shadow": 99,
           "opacity": 2, "x": -4, "y": 100.123456, "start": 700, "duration": 0.01,
           "effect": "NEON", "in_animation": "Slide_Up", "outAnimation": "spin",
           "out_animation": "pop"})",
       R"({"id": "t2", "text": "Triple kill", "font": "Anton", "size": 66, "color": "#FF0000",
           "outlineColor": "#000000", "outlineWidth": 2, "shadow": 16, "opacity": 1.0, "x": 0.0,
           "y": 100.0, "start": 600.0, "duration": 0.05, "effect": "neon",
           "inAnimation": "slide_up", "outAnimation": "fade"})"},
      {R"({"id": "t3", "text": "x", "font": " Bebas Neue ", "size": 64.5, "fontSize": 100,
           "start": "1.25", "duration": 61, "shadow": -1, "effect": "glow",
           "keyframes": [{"t": 9, "size": 500}, {"t": 0.5, "x": 10}]})",
       R"({"id": "t3", "text": "x", "font": "Bebas Neue", "size": 64, "color": "#FFFFFF",
           "outlineColor": "#11151C", "outlineWidth": 3, "shadow": 0, "opacity": 1.0, "x": 50.0,
           "y": 50.0, "start": 1.25, "duration": 60.0, "effect": "clean", "inAnimation": "fade",
           "outAnimation": "fade", "keyframes": [{"t": 0.5, "x": 10.0},
           {"t": 9.0, "size": 240.0}]})"},
      {R"({"id": "t4", "text": "x", "size": 3, "start": true, "keyframes": [{"t": 1}]})",
       R"({"id": "t4", "text": "x", "font": "Anton", "size": 64, "color": "#FFFFFF",
           "outlineColor": "#11151C", "outlineWidth": 3, "shadow": 2, "opacity": 1.0, "x": 50.0,
           "y": 50.0, "start": 0.0, "duration": 2.0, "effect": "clean", "inAnimation": "fade",
           "outAnimation": "fade"})"},
      {R"({"id": "t5", "text": "x", "size": 3, "font": "Comic Sans"})",
       R"({"id": "t5", "text": "x", "font": "Anton", "size": 12, "color": "#FFFFFF",
           "outlineColor": "#11151C", "outlineWidth": 3, "shadow": 2, "opacity": 1.0, "x": 50.0,
           "y": 50.0, "start": 0.0, "duration": 2.0, "effect": "clean", "inAnimation": "fade",
           "outAnimation": "fade"})"},
      {R"({"id": "t6", "text": "x", "size": "inf", "duration": "-inf"})",
       R"({"id": "t6", "text": "x", "font": "Anton", "size": 240, "color": "#FFFFFF",
           "outlineColor": "#11151C", "outlineWidth": 3, "shadow": 2, "opacity": 1.0, "x": 50.0,
           "y": 50.0, "start": 0.0, "duration": 0.05, "effect": "clean", "inAnimation": "fade",
           "outAnimation": "fade"})"},
      {R"({"text": " \n "})", ABSENT},
      {R"({"text": null})", ABSENT},
      {R"(["text"])", ABSENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    expect_record(normalize_text_layer(Json::parse(c.input)), c.expected);
  }
}

TEST(Layers, IdsAndLongTexts) {
  // An empty id is treated like a missing one and replaced by twelve hex digits.
  auto generated = normalize_text_layer(Json::parse(R"({"text": "x", "id": ""})"));
  ASSERT_TRUE(generated);
  EXPECT_TRUE(std::regex_match((*generated)["id"].get<std::string>(), std::regex("[0-9a-f]{12}")));
  auto other = normalize_text_layer(Json::parse(R"({"text": "x"})"));
  // Generated ids differ from call to call, which is why table rows that expect a record always
  // supply an id of their own.
  EXPECT_NE((*other)["id"], (*generated)["id"]);

  // Both strings are longer than their limits, 140 characters for the text and 48 for the id, and
  // must be cut rather than refused.
  Json raw = {{"text", std::string(200, 'w')}, {"id", std::string(60, 'i')}};
  auto cut = normalize_text_layer(raw);
  EXPECT_EQ((*cut)["text"], std::string(140, 'w'));
  EXPECT_EQ((*cut)["id"], std::string(48, 'i'));
  // expect_record treats 64 and 64.0 as equal, so the tables can't notice if these fields turn
  // into floating values. That has to be checked here.
  EXPECT_TRUE((*cut)["size"].is_number_integer());
  EXPECT_TRUE((*cut)["outlineWidth"].is_number_integer());
}

// An empty "effect" hands over to "type", but "none" does not and leaves the layer absent. Start,
// duration and strength are read as a group: strength "high" also resets start 5 to 0. Numbers
// that can be read are clamped one by one, as with duration 99 becoming 20.
TEST(Layers, Effect) {
  static const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {R"({"id": "e"})",
       R"({"id": "e", "effect": "flash", "start": 0.0, "duration": 0.18, "strength": 0.65})"},
      {R"({"id": "e", "type": "GLOW", "duration": 99, "start": 12.3456})",
       R"({"id": "e", "effect": "glow", "start": 12.346, "duration": 20.0, "strength": 0.65})"},
      {R"({"id": "e", "effect": "", "type": "shake"})",
       R"({"id": "e", "effect": "shake", "start": 0.0, "duration": 0.18, "strength": 0.65})"},
      {R"({"id": "e", "effect": "blur", "strength": "high", "start": 5})",
       R"({"id": "e", "effect": "blur", "start": 0.0, "duration": 0.18, "strength": 0.65})"},
      {R"({"id": "e", "effect": "impact", "start": -3, "duration": 0.01, "strength": 2})",
       R"({"id": "e", "effect": "impact", "start": 0.0, "duration": 0.05, "strength": 1.0})"},
      {R"({"effect": "sparkle"})", ABSENT},
      {R"({"effect": "none", "type": "blur"})", ABSENT},
      {R"("flash")", ABSENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    expect_record(normalize_effect_layer(Json::parse(c.input)), c.expected);
  }
}

// A media folder with a picture and a song, a picture outside it and a link leading out.
class MediaLayers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expected paths are compared as text, so root is resolved first. If the temporary folder were
    // reached through a link, a normaliser that resolves paths would return a different spelling
    // of the same file.
    root = fs::canonical(tmp.path());
    media = root / "media";
    fs::create_directories(media / "sub");
    fs::create_directories(root / "outside");
    // A directory with a video extension: the name looks right and the path exists, so a row using
    // it passes only if the normaliser also checks for a file.
    fs::create_directories(root / "clips" / "dir.mp4");
    testkit::write_text(media / "pic.png", "png");
    testkit::write_text(media / "song.mp3", "mp3");
    testkit::write_text(root / "outside" / "away.png", "png");
    testkit::write_text(root / "outside" / "away.mp3", "mp3");
    testkit::write_text(root / "clips" / "clip.mp4", "video");
    testkit::write_text(root / "clips" / "still.png", "png");
    // The link has a picture's name, sits inside media and leads to an existing picture, so only
    // resolving it reveals that the target is outside.
    fs::create_symlink(root / "outside" / "away.png", media / "link.png");
    // One usable clip and three entries that must be refused for different reasons: a file that
    // doesn't exist, a picture, and a directory. The lookup succeeds for all four, so refusing the
    // last three is up to normalize_video_layer.
    ledger = {{"c1", (root / "clips" / "clip.mp4").string()},
              {"gone", (root / "clips" / "missing.mp4").string()},
              {"still", (root / "clips" / "still.png").string()},
              {"dir", (root / "clips" / "dir.mp4").string()}};
    // Captures this, so the function must not outlive the fixture. find is used rather than
    // operator[], which would add an empty path for an unknown id and return it as if it were
    // known.
    lookup = [this](const std::string& id) -> std::optional<std::string> {
      auto it = ledger.find(id);
      if (it == ledger.end()) return std::nullopt;
      return it->second;
    };
  }

  // Paths are pasted into JSON text without escaping, so the temporary folder's path must not
  // contain quotes or backslashes.
  std::string expand(const std::string& s) const {
    return replace_all(replace_all(s, "$MEDIA", media.string()), "$ROOT", root.string());
  }

  testkit::TempDir tmp;
  fs::path root, media;
  std::map<std::string, std::string> ledger;
  ClipPathLookup lookup;
};

// A file inside media wins; a known sticker key is enough without one. An outside path with
// "CROWN" therefore gives an empty path and the sticker's name, while a valid path with the
// unknown "heart" keeps the file and blanks the key. With neither, the layer is absent. A null
// "path" still hides "url". An unreadable x also resets y, from 10 to 50.
TEST_F(MediaLayers, Picture) {
  static const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {R"({"path": "$ROOT/outside/away.png"})", ABSENT},
      {R"({"id": "p", "path": "$ROOT/outside/away.png", "stickerKey": "CROWN"})",
       R"({"id": "p", "name": "Crown", "path": "", "stickerKey": "crown", "x": 50.0, "y": 50.0,
           "width": 32.0, "opacity": 1.0, "start": 0.0, "duration": 2.0})"},
      {R"({"id": "p", "url": "/media/pic.png"})",
       R"({"id": "p", "name": "pic.png", "path": "$MEDIA/pic.png", "stickerKey": "", "x": 50.0,
           "y": 50.0, "width": 32.0, "opacity": 1.0, "start": 0.0, "duration": 2.0})"},
      {R"({"id": "p", "path": "$MEDIA/pic.png", "sticker_key": " Fire", "name": "My pic",
           "x": 120, "y": -3, "width": 0, "opacity": 0.33333, "start": 700, "duration": 0})",
       R"({"id": "p", "name": "My pic", "path": "$MEDIA/pic.png", "stickerKey": "fire",
           "x": 100.0, "y": 0.0, "width": 1.0, "opacity": 0.333, "start": 600.0,
           "duration": 0.05})"},
      {R"({"id": "p", "stickerKey": "gg", "x": "left", "y": 10, "keyframes":
           [{"t": 1, "width": 200, "size": 50}]})",
       R"({"id": "p", "name": "GG", "path": "", "stickerKey": "gg", "x": 50.0, "y": 50.0,
           "width": 32.0, "opacity": 1.0, "start": 0.0, "duration": 2.0,
           "keyframes": [{"t": 1.0, "width": 100.0}]})"},
      {R"({"id": "p", "path": "/media/pic.png", "stickerKey": "heart"})",
       R"({"id": "p", "name": "pic.png", "path": "$MEDIA/pic.png", "stickerKey": "", "x": 50.0,
           "y": 50.0, "width": 32.0, "opacity": 1.0, "start": 0.0, "duration": 2.0})"},
      {R"({"path": null, "url": "/media/pic.png"})", ABSENT},
      {R"({"stickerKey": "heart"})", ABSENT},
      {R"({"path": "/media/link.png"})", ABSENT},
      {R"({"path": "/media/../outside/away.png"})", ABSENT},
      {R"({"path": "/media/sub"})", ABSENT},
      {R"({"path": "/media/song.mp3"})", ABSENT},
      {R"("crown")", ABSENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Both sides of this test are const char*, so it compares pointers. That works because the
    // rows copy ABSENT itself; a row spelling out "absent" might not match, but expand would leave
    // that word unchanged anyway.
    expect_record(normalize_picture_layer(Json::parse(expand(c.input)), media),
                  c.expected == ABSENT ? ABSENT : expand(c.expected));
  }
}

// Fades are limited to half the layer's duration: with 4 seconds a fadeIn of 3 becomes 2.0, and
// with 0.1 a huge fadeOut becomes 0.05. "gain" is read only when "volume" is missing; a null
// volume hides gain 0.5, gives 1.0 and resets start 9 to 0 with it.
TEST_F(MediaLayers, Audio) {
  static const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {R"({"id": "a", "path": "/media/song.mp3", "duration": 4, "fadeIn": 3})",
       R"({"id": "a", "name": "song.mp3", "path": "$MEDIA/song.mp3", "start": 0.0,
           "duration": 4.0, "volume": 1.0, "fadeIn": 2.0, "fadeOut": 0.0})"},
      {R"({"id": "a", "url": "$MEDIA/song.mp3", "name": "Drop", "gain": 3, "fade_out": 0.5,
           "start": 601, "duration": 900})",
       R"({"id": "a", "name": "Drop", "path": "$MEDIA/song.mp3", "start": 600.0,
           "duration": 600.0, "volume": 2.0, "fadeIn": 0.0, "fadeOut": 0.5})"},
      {R"({"id": "a", "path": "/media/song.mp3", "volume": null, "gain": 0.5, "start": 9})",
       R"({"id": "a", "name": "song.mp3", "path": "$MEDIA/song.mp3", "start": 0.0,
           "duration": 4.0, "volume": 1.0, "fadeIn": 0.0, "fadeOut": 0.0})"},
      {R"({"id": "a", "path": "/media/song.mp3", "fadeIn": -1, "fadeOut": "1e9",
           "duration": "0.1"})",
       R"({"id": "a", "name": "song.mp3", "path": "$MEDIA/song.mp3", "start": 0.0,
           "duration": 0.1, "volume": 1.0, "fadeIn": 0.0, "fadeOut": 0.05})"},
      {R"({"path": "/media/pic.png"})", ABSENT},
      {R"({"path": "$ROOT/outside/away.mp3"})", ABSENT},
      {R"({"path": "/media/../outside/away.mp3"})", ABSENT},
      {R"({"path": ""})", ABSENT},
      {R"({})", ABSENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    expect_record(normalize_audio_layer(Json::parse(expand(c.input)), media),
                  c.expected == ABSENT ? ABSENT : expand(c.expected));
  }
}

// The default fit depends on placement, "cover" below and "contain" above, and an unknown fit such
// as "stretch" takes that default. Unknown placements become "above". Keyframe times are held to
// the duration after clamping: 700 becomes 600, so the frame at 800 moves to 600, and its width is
// dropped because the video table has no such property.
TEST_F(MediaLayers, Video) {
  static const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {R"({"id": "v", "clipId": "c1", "placement": "below"})",
       R"({"id": "v", "name": "clip.mp4", "clipId": "c1", "src": "$ROOT/clips/clip.mp4",
           "placement": "below", "start": 0.0, "duration": 4.0, "sourceStart": 0.0, "x": 50.0,
           "y": 50.0, "width": 36.0, "opacity": 1.0, "foregroundScale": 0.88, "fit": "cover"})"},
      {R"({"id": "v", "clip_id": " c1 ", "placement": "above"})",
       R"({"id": "v", "name": "clip.mp4", "clipId": "c1", "src": "$ROOT/clips/clip.mp4",
           "placement": "above", "start": 0.0, "duration": 4.0, "sourceStart": 0.0, "x": 50.0,
           "y": 50.0, "width": 36.0, "opacity": 1.0, "foregroundScale": 0.88, "fit": "contain"})"},
      {R"({"id": "v", "clipId": "c1", "placement": "sideways", "fit": "COVER", "name": "Lane",
           "source_start": 40000, "foregroundScale": 0.1, "width": 0.5, "x": 101, "y": 33.33333,
           "opacity": 0.5, "start": 2, "duration": 700,
           "keyframes": [{"t": 800, "opacity": 3, "width": 9}]})",
       R"({"id": "v", "name": "Lane", "clipId": "c1", "src": "$ROOT/clips/clip.mp4",
           "placement": "above", "start": 2.0, "duration": 600.0, "sourceStart": 36000.0,
           "x": 100.0, "y": 33.333, "width": 1.0, "opacity": 0.5, "foregroundScale": 0.5,
           "fit": "cover", "keyframes": [{"t": 600.0, "opacity": 1.0}]})"},
      {R"({"id": "v", "clipId": "c1", "placement": "below", "fit": "stretch", "x": "mid",
           "start": 3})",
       R"({"id": "v", "name": "clip.mp4", "clipId": "c1", "src": "$ROOT/clips/clip.mp4",
           "placement": "below", "start": 0.0, "duration": 4.0, "sourceStart": 0.0, "x": 50.0,
           "y": 50.0, "width": 36.0, "opacity": 1.0, "foregroundScale": 0.88, "fit": "cover"})"},
      {R"({"clipId": "nope"})", ABSENT},
      {R"({"clipId": "gone"})", ABSENT},
      {R"({"clipId": "still"})", ABSENT},
      {R"({"clipId": "dir"})", ABSENT},
      {R"({"clipId": null, "clip_id": "c1"})", ABSENT},
      {R"({"src": "$ROOT/clips/clip.mp4"})", ABSENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The source path comes from the lookup and not from the input, so a layer that gives only
    // "src" is absent even though the file exists. Clips also need not lie in the media folder.
    expect_record(normalize_video_layer(Json::parse(expand(c.input)), lookup),
                  c.expected == ABSENT ? ABSENT : expand(c.expected));
  }
}

}  // namespace
}  // namespace rvn::server
