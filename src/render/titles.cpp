/*
 * Turns a title, a credit text and timing values into ASS subtitle events, the Dialogue lines that
 * follow HEADER and use its style names. The title builders clean the text, put a floor under the
 * duration, work out millisecond marks counted from the start of their own line, and write lines
 * through dl, which formats times with ts. The credit under a title comes from styled_credit,
 * whose record can change look, delay, duration and fades. The ransom builders also lay out one
 * paper card per letter, with sizes and colours from constant tables and, for the thrown version,
 * from the title editor's values. No call changes shared state, so the builders can run in any
 * order.
 */
#include "render/titles.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <regex>

#include "core/ass_text.h"
#include "core/text.h"

namespace rvn::render::titles {

// PlayResX and PlayResY define the 1920x1080 space in which the positions below are written, so
// changing them moves and rescales the titles. WrapStyle 2 turns automatic wrapping off, so a long
// title stays on one line. Colours are &HAABBGGRR with 00 as opaque: &H0000C2E6 is red E6, green
// C2, blue 00. The style values must keep the order of the Format line above them, and the Events
// format must match what dl writes.
const std::string HEADER =
    "[Script Info]\n"
    "ScriptType: v4.00+\n"
    "PlayResX: 1920\n"
    "PlayResY: 1080\n"
    "WrapStyle: 2\n"
    "ScaledBorderAndShadow: yes\n"
    "YCbCr Matrix: TV.709\n"
    "\n"
    "[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
    "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
    "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
    "Style: Title,Anton,142,&H00FFFFFF,&H000000FF,&H00101010,&H00000000,0,0,0,0,100,100,3,0,1,"
    "3,2,5,100,100,0,1\n"
    "Style: TitleAccent,Anton,142,&H0000C2E6,&H000000FF,&H0000C2E6,&H00000000,0,0,0,0,100,100,"
    "3,0,1,0,0,5,100,100,0,1\n"
    "Style: TitleGlow,Anton,142,&H0000C2E6,&H000000FF,&H0000C2E6,&H00000000,0,0,0,0,100,100,3,"
    "0,1,0,0,5,100,100,0,1\n"
    "Style: TitleBlack,Anton,142,&H00101010,&H000000FF,&H00FFFFFF,&H00000000,0,0,0,0,100,100,"
    "3,0,1,2,1,5,100,100,0,1\n"
    "Style: Sub,Bebas Neue,48,&H00FFFFFF,&H000000FF,&H00101010,&H00000000,0,0,0,0,100,100,4,0,"
    "1,2,1,5,100,100,0,1\n"
    "Style: Counter,Arial,84,&H00FFFFFF,&H0000C2E6,&H00101010,&HB4000000,0,0,0,0,100,100,1,0,"
    "1,2.5,2,9,60,84,60,1\n"
    "Style: CounterGlow,Arial,84,&H00FFFFFF,&H0000C2E6,&H0000C2E6,&H00000000,0,0,0,0,100,100,1,"
    "0,1,0,0,9,60,84,60,1\n"
    "\n"
    "[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

namespace {

// Half-to-even rounding on the exact binary value (the default floating-point rounding mode).
long long rnd(double x) { return static_cast<long long>(std::nearbyint(x)); }
// "Whole part of": truncation toward zero.
long long whole(double x) { return static_cast<long long>(x); }
// Seconds to whole milliseconds, rounded.
long long ms(double seconds) { return rnd(seconds * 1000.0); }
// Rotations are written with exactly one decimal.
std::string r1(double degrees) { return fmt::format("{:.1f}", degrees); }

// The letters of a ransom title: its non-blank characters, each as its own UTF-8 text.
std::vector<std::string> letters_of(std::string_view safe_text) {
  // Blanks are dropped, not turned into gaps, so the words of a ransom title join into one row:
  // "GO NOW" gives five cards. A title of blanks alone gives an empty list, on which the ransom
  // builders return no lines.
  std::vector<std::string> out;
  for (char32_t cp : core::utf8_code_points(safe_text)) {
    if (core::is_blank_code_point(cp)) continue;
    out.push_back(core::utf8_text(std::u32string(1, cp)));
  }
  return out;
}

// A JSON true or false does not count as a number, so a flag stored under a numeric key falls back
// to the default and is not read as 1 or 0.
bool is_number(const Json& v) { return v.is_number() && !v.is_boolean(); }

// Gives an empty string for a record that is not an object, a missing key and a value of another
// type alike. Callers that must tell "not given" from "given but empty" first test
// value_of(...).is_string().
std::string text_of(const Json& record, std::string_view key) {
  if (!record.is_object()) return "";
  auto it = record.find(std::string(key));
  if (it == record.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Returns a reference, either into the record or to one static null value, so a lookup that fails
// can still be chained with type tests. The reference is valid only as long as the record lives
// and is not changed.
const Json& value_of(const Json& record, std::string_view key) {
  static const Json none;
  if (!record.is_object()) return none;
  auto it = record.find(std::string(key));
  return it == record.end() ? none : *it;
}

// Replaces every "\fad(a,b)" of a look's line by the record's fades.
std::string refade(const std::string& line, Fades f) {
  // The pattern takes whole non-negative numbers without spaces, so a look's literal must be
  // written as \fad(140,300) to be found. In the replacement text only the dollar sign is special
  // to std::regex_replace, so the backslash goes out as it stands. The regex is compiled once, on
  // first use.
  static const std::regex FAD(R"(\\fad\(\d+,\d+\))");
  return std::regex_replace(line, FAD, fmt::format("\\fad({},{})", f.in_ms, f.out_ms));
}

}  // namespace

// Writes the ASS form h:mm:ss.cc, with hours unpadded: 3725.5 gives 1 hour, a rest of 125.5, so 2
// minutes, and 5.5 seconds, written 1:02:05.50. Negative, infinite and NaN times become
// 0:00:00.00, so a builder may pass a start slightly below zero.
std::string ts(double seconds) {
  double t = std::isfinite(seconds) && seconds > 0 ? seconds : 0.0;
  long long hours = static_cast<long long>(std::floor(t / 3600.0));
  double rest = std::fmod(t, 3600.0);
  long long minutes = static_cast<long long>(std::floor(rest / 60.0));
  double secs = std::fmod(t, 60.0);
  return fmt::format("{}:{:02d}:{:05.2f}", hours, minutes, secs);
}

// The fields follow the Events format of HEADER: layer, start, end, style, empty name, three zero
// margins, empty effect, text. Zero margins mean the style's own margins apply. The text comes
// last because ASS takes the rest of the line as text, so commas inside tags such as \pos(960,500)
// do no harm.
std::string dl(int layer, double start, double end, std::string_view style, std::string_view text) {
  return fmt::format("Dialogue: {},{},{},{},,0,0,0,,{}", layer, ts(start), ts(end), style, text);
}

// Trimming comes last, so a text that holds nothing but blanks ends up empty. The builders test
// for exactly that to decide whether to draw a title or a credit.
std::string ass_safe(std::string_view text) { return core::trim(core::ass_plain_text(text)); }

std::string safe_upper(std::string_view text) { return core::upper_unicode(ass_safe(text)); }

// Converts a web colour to an ASS tag colour, or returns the fallback unchanged and unchecked when
// the value does not fit. Passing an empty fallback therefore lets a caller detect an unusable
// colour, as ransom_crumple_title does. A whole number is read by its decimal digits, so 112233
// means the same as "112233".
std::string ass_color(const Json& value, std::string_view fallback) {
  std::string text;
  if (value.is_string())
    text = value.get<std::string>();
  else if (value.is_number_integer() && !value.is_boolean())
    text = value.dump();
  else
    return std::string(fallback);
  text = core::trim(text);
  size_t hashes = text.find_first_not_of('#');
  text = hashes == std::string::npos ? "" : text.substr(hashes);
  // Short form: each digit is doubled, so "f80" becomes "ff8800" before the length check below.
  if (text.size() == 3) text = {text[0], text[0], text[1], text[1], text[2], text[2]};
  if (text.size() != 6 || !std::all_of(text.begin(), text.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
      }))
    return std::string(fallback);
  // ASS stores blue first, so the pairs are written back to front after an opaque 00 alpha:
  // "1a2b3c" becomes &H003c2b1a&.
  return "&H00" + text.substr(4, 2) + text.substr(2, 2) + text.substr(0, 2) + "&";
}

// A value out of range is clamped, while a missing, non-numeric or non-finite one gives the
// fallback, which is not clamped. The caller's fallback therefore has to be sensible by itself.
// With a range of 48 to 260, a size of 500 gives 260 and a size of "big" gives the fallback.
double editor_num(const Json& record, std::string_view key, double fallback, double lo, double hi) {
  const Json& v = value_of(record, key);
  if (!is_number(v)) return fallback;
  double x = v.get<double>();
  if (!std::isfinite(x)) return fallback;
  return std::clamp(x, lo, hi);
}

// Overlays the editor's colours on the defaults position by position. The result is as long as the
// longer list, so two colours over a set of eight replace the first two and keep the other six. An
// unusable colour takes the default of its own position, wrapped round: position 9 over eight
// defaults uses default 1.
std::vector<std::string> editor_list(const Json& record, std::string_view key,
                                     const std::vector<std::string>& default_colors) {
  const Json& v = value_of(record, key);
  if (!v.is_array() || v.empty() || default_colors.empty()) return default_colors;
  size_t n = std::max(v.size(), default_colors.size());
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    const std::string& def = default_colors[i % default_colors.size()];
    out.push_back(i < v.size() ? ass_color(v[i], def) : def);
  }
  return out;
}

// Same overlay as for colours, but with numbers clamped to lo..hi. Positions past the given list
// take the clamped default, while an unusable entry takes the default as it is. The card rotations
// in this file lie between -6 and 6, well inside the -18..18 used for them, so both ways give the
// same value here.
std::vector<double> editor_list(const Json& record, std::string_view key,
                                const std::vector<double>& defaults, double lo, double hi) {
  const Json& v = value_of(record, key);
  if (!v.is_array() || v.empty() || defaults.empty()) return defaults;
  size_t n = std::max(v.size(), defaults.size());
  std::vector<double> out;
  for (size_t i = 0; i < n; ++i) {
    double def = defaults[i % defaults.size()];
    if (i < v.size() && is_number(v[i]) && std::isfinite(v[i].get<double>()))
      out.push_back(std::clamp(v[i].get<double>(), lo, hi));
    else if (i < v.size())
      out.push_back(def);
    else
      out.push_back(std::clamp(def, lo, hi));
  }
  return out;
}

double credit_num(const Json& record, std::string_view key, double fallback, double lo, double hi) {
  return editor_num(record, key, fallback, lo, hi);
}

// Seconds in the record become whole milliseconds for \fad, each limited to 0..2.5 s: a fade_in of
// 0.4 gives 400 and one of 9 gives 2500. A field the record lacks, or no record at all, gives the
// default passed in.
Fades credit_fades(const Json& record, double default_in, double default_out) {
  double in = credit_num(record, "fade_in", default_in, 0.0, 2.5);
  double out = credit_num(record, "fade_out", default_out, 0.0, 2.5);
  return {static_cast<int>(ms(in)), static_cast<int>(ms(out))};
}

// --- credit line ---

Lines styled_credit(std::string_view subtitle, std::string_view look_key, double start, double end,
                    const Json& credit) {
  std::string text = safe_upper(subtitle);
  if (text.empty()) return {};
  bool has = credit.is_object();
  std::string key = "match";
  // The type is tested first so that a record without a style keeps "match". An empty style string
  // is let through here and treated like "match" by the next test.
  if (has && value_of(credit, "style").is_string())
    key = core::lower(core::trim(text_of(credit, "style")));
  // These words hand the choice back to the title builder's look. A name that fits no branch
  // further down, from either source, is drawn like "clean".
  if (key.empty() || key == "auto" || key == "match" || key == "title") {
    key = core::lower(core::trim(look_key));
    if (key.empty()) key = "clean";
  }

  double s = std::max(0.0, start);
  double e = std::max(s + 0.1, end);
  // Example: a window of 2 to 6 s with a delay of 1 and a duration of 2 starts at 3 and ends at
  // min(6, 5) = 5. The default delay of -1 means "not set", so a negative delay shifts nothing,
  // and a duration of 0 leaves the end alone. A duration can shorten the window but not carry the
  // credit past the title's end.
  if (has) {
    double delay = credit_num(credit, "delay", -1.0, -1.0, 8.0);
    if (delay >= 0) s += delay;
    double dur = credit_num(credit, "duration", 0.0, 0.0, 12.0);
    if (dur > 0) e = std::min(e, s + dur);
  }
  // The floor is applied again because the delay may have pushed the start past the end: a start
  // moved to 7 with an end of 6 gives 7 to 7.1, so the event never runs backwards.
  e = std::max(s + 0.1, e);

  auto fade_tag = [](Fades f) { return fmt::format("\\fad({},{})", f.in_ms, f.out_ms); };
  Lines out;
  // Credit-only looks: fades always from the record (or its defaults).
  if (key == "solid_tag" || key == "outline_caps" || key == "micro_type" || key == "clean_bar") {
    // These four looks take their fade text straight from credit_fades, which copes with a missing
    // record, and return before the refade step at the bottom.
    std::string fade = fade_tag(credit_fades(credit, 0.16, 0.3));
    if (key == "solid_tag") {
      // With \an7 the position is the top left corner of the \p1 drawing. A box 540 wide starting
      // at x 690 is therefore centred on 960, where the \an5 text above it is centred too. A
      // change of width needs x moved by half as much the other way.
      out.push_back(dl(4, s, e, "TitleGlow",
                       "{\\an7\\pos(690,625)\\p1\\1c&H0000C2E6&\\1a&H18&\\bord0\\shad4" + fade +
                           "}m 0 0 l 540 0 l 540 56 l 0 56"));
      out.push_back(dl(5, s, e, "Sub",
                       "{\\an5\\fnAnton\\fs34\\pos(960,651)\\fsp6\\1c&H00FFFFFF&\\3c&H00101010&"
                       "\\bord2\\shad2" +
                           fade + "}" + text));
    } else if (key == "outline_caps") {
      out.push_back(dl(5, s, e, "Sub",
                       "{\\an5\\fnAnton\\fs34\\pos(960,642)\\fsp8\\1c&H00FFFFFF&\\3c&H00101010&"
                       "\\bord3\\shad2" +
                           fade + "}" + text));
    } else if (key == "micro_type") {
      out.push_back(dl(5, s, e, "Sub",
                       "{\\an5\\fnArial\\fs24\\pos(960,645)\\fsp5\\1c&H00E6D7B2&\\3c&H00101010&"
                       "\\bord1\\shad1" +
                           fade + "}" + text));
    } else {
      out.push_back(
          dl(4, s, e, "Sub",
             "{\\an7\\pos(748,646)\\p1\\1c&H00E6D7B2&" + fade + "}m 0 0 l 80 0 l 80 3 l 0 3"));
      out.push_back(dl(5, s, e, "Sub",
                       "{\\an5\\fnBebas Neue\\fs30\\pos(1000,635)\\fsp9\\1c&H00FFFFFF&"
                       "\\3c&H00101010&\\bord1\\shad1" +
                           fade + "\\t(0,240,\\fsp6)}" + text));
    }
    return out;
  }

  // Title-paired looks: their own fades, replaced by the record's when there is a record.
  double din = 0.18, dout = 0.36;
  // din and dout are set beside each look's own \fad numbers. They count only when there is a
  // credit record that lacks a fade field; without a record the literals in the tags stand.
  if (key == "ransom_v1") {
    din = 0.14, dout = 0.3;
    out.push_back(dl(4, s, e, "TitleGlow",
                     "{\\an7\\pos(700,630)\\p1\\1c&H00E600FF&\\1a&H10&\\bord0\\shad5\\fad(140,300)}"
                     "m 0 0 l 520 0 l 520 48 l 0 48"));
    out.push_back(dl(5, s, e, "Sub",
                     "{\\an5\\fnBebas Neue\\fs37\\pos(960,653)\\fsp7\\1c&H00FFFFFF&\\3c&H00101010&"
                     "\\bord2\\shad2\\fad(140,300)\\t(0,220,\\fsp5)}" +
                         text));
  } else if (key == "ransom_crumple") {
    din = 0.14, dout = 0.22;
    // Times the throw-away so that it ends with the credit. For 3000 ms shown, a is 2480 and b is
    // 2900, so the text is gone 100 ms before its line ends. A 100 ms credit gives a = 120 and b =
    // 100, which the next test turns into 240, because \move and \t need an end after their start.
    long long rel = std::max(0LL, ms(e - s));
    long long a = std::max(120LL, rel - 520);
    long long b = std::min(rel, a + 420);
    if (b <= a) b = a + 120;
    std::string thrown = fmt::format("\\t({},{},1.0,\\fscx82\\fscy120\\frz-18\\alpha&HFF&)", a, b);
    // The bar and the text below share a, b and the offset (-450, +160), so they fly off together:
    // 700 to 250 and 960 to 510, 630 to 790 and 653 to 813 plus a little extra drop for the text,
    // which ends at 840.
    out.push_back(dl(4, s, e, "TitleGlow",
                     fmt::format("{{\\an7\\move(700,630,250,790,{},{})\\p1\\1c&H00E600FF&"
                                 "\\1a&H10&\\bord0\\shad5\\fscx100\\fscy100\\fad(140,220)",
                                 a, b) +
                         thrown + "}m 0 0 l 520 0 l 520 48 l 0 48"));
    out.push_back(dl(5, s, e, "Sub",
                     fmt::format("{{\\an5\\fnBebas Neue\\fs37\\move(960,653,510,840,{},{})\\fsp7"
                                 "\\1c&H00FFFFFF&\\3c&H00101010&\\bord2\\shad2\\fad(140,220)"
                                 "\\t(0,220,\\fsp5)",
                                 a, b) +
                         thrown + "}" + text));
  } else if (key == "ransom" || key == "v1_ransom" || key == "ransom_pop" ||
             key == "experimental") {
    din = 0.16, dout = 0.3;
    out.push_back(dl(4, s, e, "TitleGlow",
                     "{\\an7\\pos(700,630)\\p1\\1c&H00F2C45B&\\1a&H18&\\bord0\\shad4\\fad(160,300)}"
                     "m 0 0 l 520 0 l 520 48 l 0 48"));
    out.push_back(dl(5, s, e, "Sub",
                     "{\\an5\\fnBebas Neue\\fs37\\pos(960,653)\\fsp7\\1c&H00181818&\\3c&H00F4F0E7&"
                     "\\bord1\\shad1\\fad(160,300)\\t(0,220,\\fsp5)}" +
                         text));
  } else if (key == "kinetic" || key == "pro_hype") {
    din = 0.16, dout = 0.3;
    out.push_back(dl(4, s, e, "TitleGlow",
                     "{\\an7\\pos(710,630)\\p1\\1c&H0000C2E6&\\fad(150,300)}"
                     "m 0 0 l 150 0 l 150 5 l 0 5"));
    out.push_back(dl(5, s, e, "Sub",
                     "{\\an5\\fnAnton\\fs34\\pos(1020,648)\\fsp8\\1c&H00FFFFFF&\\3c&H00101010&"
                     "\\bord2\\shad2\\fad(160,300)\\t(0,220,\\fsp6)}" +
                         text));
  } else if (key == "cinematic" || key == "cinematic_reveal") {
    din = 0.28, dout = 0.42;
    out.push_back(dl(4, s, e, "Sub",
                     "{\\an7\\pos(700,650)\\p1\\1c&H00D9B784&\\fad(320,420)}"
                     "m 0 0 l 520 0 l 520 2 l 0 2"));
    out.push_back(dl(5, s, e, "Sub",
                     "{\\an5\\fnBebas Neue\\fs31\\pos(960,630)\\fsp11\\1c&H00F4F0E7&\\alpha&H18&"
                     "\\fad(280,420)\\t(0,300,\\alpha&H00\\fsp8)}" +
                         text));
  } else {
    out.push_back(dl(4, s, e, "Sub",
                     "{\\an7\\pos(748,646)\\p1\\1c&H00E6D7B2&\\fad(180,360)}"
                     "m 0 0 l 80 0 l 80 3 l 0 3"));
    out.push_back(dl(5, s, e, "Sub",
                     "{\\an5\\fnBebas Neue\\fs30\\pos(1000,635)\\fsp9\\1c&H00FFFFFF&"
                     "\\3c&H00101010&\\bord1\\shad1\\fad(180,360)\\t(0,240,\\fsp6)}" +
                         text));
  }
  // With a record, the bar and the text get one common pair of fades. A kinetic credit whose
  // record has no fade fields therefore changes its bar from \fad(150,300) to \fad(160,300), and a
  // cinematic bar goes from 320 to 280 ms.
  if (has) {
    Fades f = credit_fades(credit, din, dout);
    for (std::string& line : out) line = refade(line, f);
  }
  return out;
}

namespace {

// Takes the new lines by value and moves them over, so the result of styled_credit goes in without
// copying its strings.
void append(Lines& to, Lines more) {
  for (std::string& line : more) to.push_back(std::move(line));
}

}  // namespace

// --- drop-anchored treatments ---

Lines slam_title(std::string_view title_in, std::string_view subtitle_in, double drop,
                 const Json& credit) {
  std::string title = safe_upper(title_in);
  std::string subtitle = safe_upper(subtitle_in);
  if (title.empty()) return {};
  // The title starts up to 0.45 s early so that it lands on the drop. A drop at 10 s gives t0 =
  // 9.55, D = 450 and ex = 2650, so the title ends at 12.2, which is 2.2 s after the drop. A drop
  // at 0.2 s shortens the lead to 0.2 and starts at 0. D marks the drop in line time in the tags
  // below.
  double pre = std::min(0.45, std::max(0.05, drop));
  double t0 = drop - pre;
  long long D = ms(pre);
  long long ex = D + 2200;
  double end = t0 + static_cast<double>(ex) / 1000.0;
  Lines out;
  // In fmt strings a doubled brace writes one brace, which opens or closes the ASS tag block. The
  // title is joined on after formatting, so braces in it cannot be read as format fields. The glow
  // shrinks onto the title until D, flares to blur 34 for 130 ms and settles by D + 520.
  out.push_back(dl(1, t0, end, "TitleGlow",
                   fmt::format("{{\\an5\\pos(960,500)\\org(960,500)\\fad(0,320)\\bord0\\shad0"
                               "\\1c&H0000C2E6&\\1a&H20&\\blur16\\fscx160\\fscy160"
                               "\\t(0,{},1.6,\\fscx104\\fscy104\\blur10)\\t({},{},\\blur34)"
                               "\\t({},{},0.7,\\blur18)}}",
                               D, D, D + 130, D + 130, D + 520) +
                       title));
  // A red copy here and a cyan one next, in ASS's blue-first order, show for 0.3 s from the drop.
  // Their times count from the drop and not from t0, so the \t numbers do not use D. They turn
  // fully transparent between 150 and 300 ms.
  out.push_back(dl(2, drop, drop + 0.3, "Title",
                   "{\\an5\\pos(960,500)\\bord0\\shad0\\blur1\\1c&H000000FF&\\1a&H50&"
                   "\\move(944,500,960,500,0,150)\\t(150,300,\\1a&HFF&)}" +
                       title));
  out.push_back(dl(2, drop, drop + 0.3, "Title",
                   "{\\an5\\pos(960,500)\\bord0\\shad0\\blur1\\1c&H00FFFF00&\\1a&H50&"
                   "\\move(976,500,960,500,0,150)\\t(150,300,\\1a&HFF&)}" +
                       title));
  // Main title, above the glow and the colour copies by its layer. After landing at D it is
  // squashed for 70 ms and recovers by D + 190, while the tilt swings 2.6, -2.0, 1.3 and back to 0
  // by D + 185. The blur over the last 320 ms runs together with the \fad out, so the two 320s
  // belong together.
  out.push_back(
      dl(3, t0, end, "Title",
         fmt::format("{{\\an5\\pos(960,500)\\org(960,500)\\fad(0,320)\\blur20\\fscx160\\fscy160"
                     "\\frz0\\t(0,{},1.6,\\fscx100\\fscy100\\blur0)\\t({},{},\\fscx113\\fscy90)"
                     "\\t({},{},0.6,\\fscx100\\fscy100)\\t({},{},\\frz2.6)\\t({},{},\\frz-2.0)"
                     "\\t({},{},\\frz1.3)\\t({},{},\\frz0)\\t({},{},\\blur9)}}",
                     D, D, D + 70, D + 70, D + 190, D, D + 45, D + 45, D + 90, D + 90, D + 135,
                     D + 135, D + 185, ex - 320, ex) +
             title));
  // The credit waits until 0.12 s after the drop, leaving the impact to the title alone.
  if (!subtitle.empty()) append(out, styled_credit(subtitle, "kinetic", drop + 0.12, end, credit));
  return out;
}

Lines glide_title(std::string_view title_in, std::string_view subtitle_in, double drop,
                  const Json& credit) {
  std::string title = safe_upper(title_in);
  std::string subtitle = safe_upper(subtitle_in);
  if (title.empty()) return {};
  // Same anchoring as slam_title with a longer lead and a shorter hold: a drop at 10 s gives t0 =
  // 9.45, D = 550 and an end at 12.0. The slide from x 896 to 960 takes exactly D, so the title
  // comes to rest on the drop.
  double pre = std::min(0.55, std::max(0.05, drop));
  double t0 = drop - pre;
  long long D = ms(pre);
  double end = t0 + static_cast<double>(D + 2000) / 1000.0;
  Lines out;
  out.push_back(dl(1, t0, end, "TitleGlow",
                   fmt::format("{{\\an5\\pos(960,500)\\fad(200,380)\\bord0\\shad0\\1c&H0000C2E6&"
                               "\\1a&H30&\\blur20\\fscx101\\fscy101\\t(0,{},0.5,\\blur12)"
                               "\\t({},{},0.8,\\blur22)}}",
                               D, D, D + 420) +
                       title));
  out.push_back(dl(3, t0, end, "Title",
                   fmt::format("{{\\an5\\move(896,500,960,500,0,{})\\org(960,500)\\fad(200,380)"
                               "\\blur16\\fscx101\\fscy101\\t(0,{},0.5,\\blur0)"
                               "\\t(0,{},1.4,\\fscx100\\fscy100)\\t({},{},\\fscy103)"
                               "\\t({},{},0.8,\\fscy100)}}",
                               D, D, D, D, D + 150, D + 150, D + 360) +
                       title));
  // Unlike in slam_title, the credit begins with the title at t0, before the drop.
  if (!subtitle.empty()) append(out, styled_credit(subtitle, "clean", t0, end, credit));
  return out;
}

// --- intro treatments ---

Lines clean_creator_title(std::string_view title_in, std::string_view subtitle_in, double duration,
                          double start, const Json& credit, bool kinetic) {
  std::string title = safe_upper(title_in);
  std::string subtitle = safe_upper(subtitle_in);
  double t0 = std::max(0.0, start);
  double dur = std::max(1.0, duration);
  double end = t0 + dur;
  // Entrance length and exit window, in milliseconds from t0. A duration of 5 s gives arr = 520
  // (900 capped), xe = 5000 and xs = 4580. At the 1 s floor they are 220, 1000 and 580. The arr +
  // 250 bound keeps the exit from starting before the title has stood still for a moment.
  long long arr = std::min(520LL, std::max(220LL, whole(dur * 180)));
  long long xe = whole(dur * 1000);
  long long xs = std::max(arr + 250, xe - 420);
  Lines out;
  // An empty title skips the four title lines but not the credit, so this builder can show a
  // credit alone. The other title builders here return nothing in that case, even when a subtitle
  // is given.
  if (!title.empty()) {
    out.push_back(dl(1, t0, end, "TitleGlow",
                     fmt::format("{{\\an7\\pos(710,586)\\p1\\1c&H00E6D7B2&\\bord0\\shad0\\fscx0"
                                 "\\alpha&HFF&\\t(70,300,1.0,\\fscx100\\alpha&H20&)"
                                 "\\t({},{},1.0,\\alpha&HFF&)}}m 0 0 l 500 0 l 500 4 l 0 4",
                                 xs, xe)));
    // A small white glint runs along the 500 px underline, from x 710 to 1190. With its width of
    // 30 that stops at 1220, just past the underline's right end at 1210.
    out.push_back(dl(2, t0, std::min(end, t0 + 0.46), "TitleGlow",
                     "{\\an7\\move(710,586,1190,586,70,390)\\p1\\1c&H00FFFFFF&\\alpha&H28&"
                     "\\bord0\\shad0\\blur1}m 0 0 l 30 0 l 30 3 l 0 3"));
    out.push_back(dl(1, t0, std::min(end, t0 + 0.22), "TitleGlow",
                     "{\\an5\\pos(960,500)\\fad(0,170)\\blur8\\bord0\\shad0\\1c&H00E6D7B2&"
                     "\\1a&H35&\\fscx118\\fscy94\\t(0,180,1.0,\\blur0\\fscx100\\fscy100"
                     "\\alpha&HFF&)}" +
                         title));
    out.push_back(dl(3, t0, end, "Title",
                     fmt::format("{{\\an5\\move(960,518,960,500,0,{})\\fad(80,360)\\blur8"
                                 "\\fscx116\\fscy92\\t(0,{},1.0,\\blur0\\fscx100\\fscy100)"
                                 "\\t({},{},\\blur4\\fscx98\\fscy100\\alpha&HFF&)}}",
                                 arr, arr, xs, xe) +
                         title));
  }
  // The kinetic flag changes the credit's look and nothing in the title. The delay is 0.25 s at
  // most and shrinks with short titles: a duration of 1 s gives 0.12.
  if (!subtitle.empty())
    append(out, styled_credit(subtitle, kinetic ? "kinetic" : "clean",
                              t0 + std::min(0.25, dur * 0.12), end, credit));
  return out;
}

Lines fortnite_title(std::string_view title, std::string_view subtitle, double duration,
                     double start, const Json& credit) {
  return clean_creator_title(title, subtitle, duration, start, credit, false);
}

Lines pro_hype_title(std::string_view title_in, std::string_view subtitle_in, double duration,
                     double start, const Json& credit) {
  std::string title = safe_upper(title_in);
  std::string subtitle = safe_upper(subtitle_in);
  if (title.empty()) return {};
  double t0 = std::max(0.0, start);
  double dur = std::max(1.2, duration);
  double end = t0 + dur;
  // For 2 s: en = 260, xe = 2000 and xs = max(520, 1640) = 1640, so the title slides in during the
  // first 260 ms and turns transparent over the last 360. Glow and title share en so that they
  // arrive together.
  long long en = std::min(420LL, std::max(180LL, whole(dur * 130)));
  long long xe = whole(dur * 1000);
  long long xs = std::max(en + 260, xe - 360);
  Lines out;
  out.push_back(dl(1, t0, end, "TitleGlow",
                   fmt::format("{{\\an5\\pos(960,500)\\fad(0,360)\\blur18\\1c&H0000C2E6&"
                               "\\1a&H40&\\fscx132\\fscy132\\t(0,{},1.2,\\blur4\\fscx100"
                               "\\fscy100)}}",
                               en) +
                       title));
  out.push_back(dl(3, t0, end, "Title",
                   fmt::format("{{\\an5\\move(820,500,960,500,0,{})\\fad(0,360)\\blur12"
                               "\\fscx108\\fscy108\\t(0,{},1.2,\\blur0\\fscx100\\fscy100)"
                               "\\t({},{},\\alpha&HFF&)}}",
                               en, en, xs, xe) +
                       title));
  if (!subtitle.empty())
    append(out, styled_credit(subtitle, "kinetic", t0 + std::min(0.2, dur * 0.12), end, credit));
  return out;
}

Lines cinematic_title(std::string_view title_in, std::string_view subtitle_in, double duration,
                      double start, const Json& credit) {
  std::string title = safe_upper(title_in);
  std::string subtitle = safe_upper(subtitle_in);
  if (title.empty()) return {};
  double t0 = std::max(0.0, start);
  double dur = std::max(1.5, duration);
  double end = t0 + dur;
  // For 4 s: rv = 1000 (1240 capped) and the exit runs from 3300 to 4000. At the 1.5 s floor rv is
  // 465 and xs is max(815, 800) = 815, so here the 350 ms hold after the reveal decides, and the
  // exit is a little shorter than 700 ms.
  long long rv = std::min(1000LL, std::max(420LL, whole(dur * 310)));
  long long xe = whole(dur * 1000);
  long long xs = std::max(rv + 350, xe - 700);
  Lines out;
  // The rule below the title is four hyphens set as ordinary text in the Sub style, not a \p1
  // drawing, so its length depends on that style's font, size and spacing.
  out.push_back(dl(1, t0, end, "Sub",
                   fmt::format("{{\\an5\\pos(960,580)\\fad(420,600)\\alpha&H80&\\blur1\\bord0"
                               "\\1c&H00E6D7B2&\\t(0,{},\\alpha&H00&)}}----",
                               rv)));
  out.push_back(dl(3, t0, end, "Title",
                   fmt::format("{{\\an5\\pos(960,500)\\fad(520,620)\\fsp10\\blur4\\fscx104"
                               "\\fscy104\\t(0,{},0.7,\\blur0\\fscx100\\fscy100)"
                               "\\t({},{},\\alpha&HFF&)}}",
                               rv, xs, xe) +
                       title));
  if (!subtitle.empty())
    append(out, styled_credit(subtitle, "cinematic", t0 + std::min(0.55, dur * 0.2), end, credit));
  return out;
}

// --- ransom collage ---

namespace {

// Look of the letter cards by position in the row. The lists may differ in length because at()
// wraps each on its own: with ten rotations and eight card colours, the eleventh letter takes
// rotation 0 and colour 2. card and ink belong together and must stay equally long, or a letter
// could land on a card it does not stand out from.
struct CardSet {
  std::vector<double> rotation;
  std::vector<int> baseline, width, height, size;
  std::vector<std::string> font, card, ink;
};

// The values are matched to the fields by order: rotation, baseline, width, height, size, font,
// card, ink. The middle four have the same type, so swapping two of them would compile and just
// look wrong.
const CardSet POP_SET = {
    {-6.0, 3.5, -2.5, 5.0, -3.0, 2.0, -4.5, 3.0, -1.5, 4.0},
    {14, -10, 6, -15, 9, -5, 12, -8, 4, -12},
    {106, 88, 98, 112, 92, 104, 86, 108, 96, 100},
    {132, 120, 138, 126, 142, 124, 136, 122, 134, 128},
    {142, 126, 148, 136, 152, 130, 146, 128, 140, 134},
    {"Anton", "Bebas Neue", "Anton", "Bebas Neue", "Anton", "Bebas Neue"},
    {"&H00D9B784&", "&H00F4F0E7&", "&H00D84A3A&", "&H00F2C45B&", "&H009BC7D8&", "&H00E7A4B8&",
     "&H00D8D2B8&", "&H00B6C88A&"},
    {"&H00181818&", "&H00181818&", "&H00F4F0E7&", "&H00181818&", "&H00181818&", "&H00F4F0E7&",
     "&H00181818&", "&H00181818&"},
};

const CardSet CLASSIC_SET = {
    {-5.5, 4.0, -2.5, 6.0, -3.5, 2.0, -4.0, 3.0, -1.5, 4.5},
    {10, -8, 5, -12, 8, -5, 11, -7, 4, -10},
    {110, 96, 104, 114, 98, 108, 92, 112, 100, 106},
    {136, 126, 140, 130, 142, 128, 138, 124, 134, 130},
    {142, 132, 148, 136, 150, 134, 144, 130, 140, 136},
    {"Anton", "Bebas Neue", "Anton", "Bebas Neue"},
    {"&H0000E6FF&", "&H000000E6&", "&H0000E600&", "&H00E600FF&", "&H00E6E600&", "&H00E60000&"},
    {"&H00101010&", "&H00F4F0E7&", "&H00101010&", "&H00F4F0E7&", "&H00101010&", "&H00F4F0E7&"},
};

// The table must not be empty, since the index is taken modulo its size. editor_list keeps to this
// by returning the defaults when the editor's list is empty.
template <typename T>
const T& at(const std::vector<T>& table, size_t n) {
  return table[n % table.size()];
}

// One letter's card after the row layout: glyph centre (x, y), card corner and size.
struct Card {
  long long x = 0;
  // Stays fractional until it is used. With a centre at 46 % the row lies at 496.8; a baseline of
  // 10 and a height of 136 give y = 506.8, a card corner rounded to 439 and a glyph at 506.
  double y = 0;
  long long cx = 0, cy = 0;
  long long w = 0, h = 0;
};

// The row total: card widths plus gaps; past `limit` the gap shrinks to `reduced` and each width
// counts at most limit // N (the cards keep their own widths when placed).
double row_total(const std::vector<long long>& widths, int& gap, int limit, int reduced) {
  // gap is changed in place, so this must run before place_row, which needs the same gap. Twenty
  // classic cards show the long case: 2080 of width plus 19 gaps of 8 make 2232, which is past
  // 1540, so the gap becomes 3, each width counts at most 77, and the total is 1540 + 57 = 1597.
  long long n = static_cast<long long>(widths.size());
  long long total = 0;
  for (long long w : widths) total += w;
  total += gap * (n - 1);
  if (total > limit) {
    gap = reduced;
    long long cap = limit / n;
    total = 0;
    for (long long w : widths) total += std::min(w, cap);
    total += gap * (n - 1);
  }
  return static_cast<double>(total);
}

// Places the cards along the row centred on (centre_x, centre_y). `widths`/`heights` are the
// placed sizes, `baselines` the y offsets.
std::vector<Card> place_row(double total, int gap, double centre_x, double centre_y,
                            const std::vector<long long>& widths,
                            const std::vector<long long>& heights,
                            const std::vector<long long>& baselines) {
  std::vector<Card> cards;
  // Starts half the total left of the centre and moves on by width plus gap. Classic cards for two
  // letters, 110 and 96 wide with gap 8, total 214: the cursor starts at 853, the first card has
  // its corner at 853 and its centre at 908, and the second starts at 971 with its centre at 1019.
  double cursor = centre_x - total / 2.0;
  for (size_t i = 0; i < widths.size(); ++i) {
    Card c;
    c.w = widths[i];
    c.h = heights[i];
    c.x = rnd(cursor + static_cast<double>(c.w) / 2.0);
    c.y = centre_y + static_cast<double>(baselines[i]);
    c.cx = rnd(static_cast<double>(c.x) - static_cast<double>(c.w) / 2.0);
    c.cy = rnd(c.y - static_cast<double>(c.h) / 2.0);
    cursor += static_cast<double>(c.w + gap);
    cards.push_back(c);
  }
  return cards;
}

// The simple (unscaled) layout of Ransom Pop and Ransom Classic.
std::vector<Card> simple_row(const CardSet& set, size_t count, int gap, int limit, int reduced) {
  // gap is a copy here, so the reduced value reaches place_row but not the caller.
  std::vector<long long> w, h, b;
  for (size_t n = 0; n < count; ++n) {
    w.push_back(at(set.width, n));
    h.push_back(at(set.height, n));
    b.push_back(at(set.baseline, n));
  }
  double total = row_total(w, gap, limit, reduced);
  return place_row(total, gap, 960, 500, w, h, b);
}

// A rectangle with its top left corner at the drawing's origin, for use after \p1 with \an7, where
// \pos places that corner. A 110 by 136 card gives "m 0 0 l 110 0 l 110 136 l 0 136".
std::string card_path(long long w, long long h) {
  return fmt::format("m 0 0 l {} 0 l {} {} l 0 {}", w, w, h, h);
}

// A glyph centre's y: whole pixels, truncated (the centre may be fractional with an editor).
long long py(double y) { return whole(y); }

}  // namespace

Lines ransom_title(std::string_view title_in, std::string_view subtitle_in, double duration,
                   double start, const Json& credit) {
  // Cleaned but not upper-cased, unlike the plain titles: a ransom title keeps the case it was
  // typed in, while its credit is still upper-cased.
  std::string title = ass_safe(title_in);
  std::string subtitle = safe_upper(subtitle_in);
  std::vector<std::string> letters = letters_of(title);
  if (letters.empty()) return {};
  double t0 = std::max(0.0, start);
  double dur = std::max(1.5, duration);
  double end = t0 + dur;
  // For 3 s reveal is 1500 (1560 capped); at the 1.5 s floor it is 780.
  long long reveal = std::min(1500LL, std::max(620LL, whole(dur * 520)));
  std::vector<Card> cards = simple_row(POP_SET, letters.size(), 10, 1500, 4);
  Lines out;
  for (size_t n = 0; n < letters.size(); ++n) {
    const Card& c = cards[n];
    // Letters start 88 ms apart up to a last start of reveal - 260. With reveal at 1500 that is
    // 1240, so letter index 14 starts at 1232 and those after it come in together, however long
    // the title is. b ends the shrink from 145 %, s the small turn after it.
    long long a = std::min(static_cast<long long>(n) * 88, std::max(0LL, reveal - 260));
    long long b = a + 170, s = b + 120;
    double r = at(POP_SET.rotation, n);
    // The glyph first lies at the card's tilt, then eases back to 65 % of it: -6.0 becomes -3.9,
    // so the letter ends slightly askew on its card.
    std::string rs = r1(r), r65 = r1(r * 0.65);
    std::string enter = fmt::format("\\t({},{},1.2,\\fscx100\\fscy100\\alpha&H00&)", a, b);
    std::string glyph_enter =
        fmt::format("\\t({},{},1.2,\\fscx100\\fscy100\\blur0\\alpha&H00&)\\t({},{},0.7,\\frz{})", a,
                    b, b, s, r65);
    std::string card = card_path(c.w, c.h);
    const std::string& font = at(POP_SET.font, n);
    int size = at(POP_SET.size, n);
    const std::string& ink = at(POP_SET.ink, n);
    long long y = py(c.y);
    out.push_back(dl(1, t0, end, "TitleGlow",
                     fmt::format("{{\\an7\\pos({},{})\\frz{}\\p1\\1c&H000000&\\1a&H70&\\bord0"
                                 "\\shad8\\fscx145\\fscy145\\alpha&HFF&",
                                 c.cx + 8, c.cy + 10, rs) +
                         enter + "}" + card));
    // Card and glyph share layer 2, and events of one layer are drawn in file order, so the card
    // has to be pushed before its glyph. The two shadow copies are on layer 1 and stay beneath.
    out.push_back(dl(2, t0, end, "Title",
                     fmt::format("{{\\an7\\pos({},{})\\frz{}\\p1\\1c{}\\bord2\\3c&H00303030&"
                                 "\\shad2\\fscx145\\fscy145\\alpha&HFF&",
                                 c.cx, c.cy, rs, at(POP_SET.card, n)) +
                         enter + "}" + card));
    out.push_back(dl(1, t0, end, "TitleGlow",
                     fmt::format("{{\\an5\\fn{}\\fs{}\\pos({},{})\\frz{}\\bord4\\3c&H00F4F0E7&"
                                 "\\shad5\\4c&H00101010&\\1c{}\\fscx145\\fscy145\\blur2"
                                 "\\alpha&HFF&",
                                 font, size, c.x + 4, y + 5, rs, ink) +
                         glyph_enter + "}" + letters[n]));
    out.push_back(dl(2, t0, end, "Title",
                     fmt::format("{{\\an5\\fn{}\\fs{}\\pos({},{})\\frz{}\\bord2\\3c&H00101010&"
                                 "\\shad3\\4c&H00101010&\\1c{}\\fscx145\\fscy145\\blur1"
                                 "\\alpha&HFF&",
                                 font, size, c.x, y, rs, ink) +
                         glyph_enter + "}" + letters[n]));
  }
  if (!subtitle.empty())
    append(out, styled_credit(subtitle, "ransom", t0 + std::min(1.55, dur * 0.42), end, credit));
  return out;
}

Lines ransom_classic_title(std::string_view title_in, std::string_view subtitle_in, double duration,
                           double start, const Json& credit) {
  std::string title = ass_safe(title_in);
  std::string subtitle = safe_upper(subtitle_in);
  std::vector<std::string> letters = letters_of(title);
  if (letters.empty()) return {};
  double t0 = std::max(0.0, start);
  double dur = std::max(1.5, duration);
  double end = t0 + dur;
  // The cards come in a little after t0, and the marks below count from title_t because the lines
  // start there. For 5 s: title_t = 0.55, span = 4450, reveal = 1100 and exit = 4190. At 1.5 s the
  // exit is max(1081, 970) = 1081, so the cards stay 220 ms past the reveal.
  double title_t = t0 + std::min(0.55, dur * 0.18);
  long long span = whole((end - title_t) * 1000);
  long long reveal = std::min(1100LL, std::max(460LL, whole((end - title_t) * 700)));
  long long exit = std::max(reveal + 220, span - 260);
  std::vector<Card> cards = simple_row(CLASSIC_SET, letters.size(), 8, 1540, 3);
  Lines out;
  for (size_t n = 0; n < letters.size(); ++n) {
    const Card& c = cards[n];
    long long a = std::min(static_cast<long long>(n) * 70, std::max(0LL, reveal - 190));
    long long b = a + 150, s = b + 110;
    double r = at(CLASSIC_SET.rotation, n);
    std::string rs = r1(r), r65 = r1(r * 0.65);
    // Only the card and its shadow get this exit, growing to 125 % as they vanish. The glyph lines
    // carry no exit tag and stay until the line ends.
    std::string card_exit = fmt::format("\\t({},{},\\alpha&HFF&\\fscx125\\fscy125)", exit, span);
    std::string glyph_enter =
        fmt::format("\\t({},{},1.2,\\fscx100\\fscy100\\blur0\\alpha&H00&)\\t({},{},0.7,\\frz{})", a,
                    b, b, s, r65);
    std::string card = card_path(c.w, c.h);
    const std::string& font = at(CLASSIC_SET.font, n);
    int size = at(CLASSIC_SET.size, n);
    const std::string& ink = at(CLASSIC_SET.ink, n);
    long long y = py(c.y);
    out.push_back(dl(
        1, title_t, end, "TitleGlow",
        fmt::format("{{\\an7\\pos({},{})\\frz{}\\p1\\1c&H00E600FF&\\alpha&H70&\\bord0\\shad10"
                    "\\fscx150\\fscy150\\alpha&HFF&\\t({},{},1.2,\\fscx100\\fscy100\\alpha&H20&)",
                    c.cx + 8, c.cy + 10, rs, a, b) +
            card_exit + "}" + card));
    out.push_back(dl(
        2, title_t, end, "Title",
        fmt::format("{{\\an7\\pos({},{})\\frz{}\\p1\\1c{}\\bord3\\3c&H00101010&\\shad5"
                    "\\fscx150\\fscy150\\alpha&HFF&\\t({},{},1.2,\\fscx100\\fscy100\\alpha&H00&)",
                    c.cx, c.cy, rs, at(CLASSIC_SET.card, n), a, b) +
            card_exit + "}" + card));
    out.push_back(dl(1, title_t, end, "TitleGlow",
                     fmt::format("{{\\an5\\fn{}\\fs{}\\pos({},{})\\frz{}\\bord4\\3c&H00101010&"
                                 "\\shad5\\4c&H00101010&\\1c{}\\fscx150\\fscy150\\blur2"
                                 "\\alpha&HFF&",
                                 font, size, c.x + 4, y + 5, rs, ink) +
                         glyph_enter + "}" + letters[n]));
    // The glyph has layer 3 to itself, above the cards on layer 2, so a neighbour's card that
    // overlaps a letter does not cover it.
    out.push_back(dl(3, title_t, end, "Title",
                     fmt::format("{{\\an5\\fn{}\\fs{}\\pos({},{})\\frz{}\\bord2\\3c&H00101010&"
                                 "\\shad3\\4c&H00101010&\\1c{}\\fscx150\\fscy150\\blur0"
                                 "\\alpha&HFF&",
                                 font, size, c.x, y, rs, ink) +
                         glyph_enter + "}" + letters[n]));
  }
  if (!subtitle.empty())
    append(out, styled_credit(subtitle, "ransom_v1", t0 + std::min(0.22, dur * 0.1), end, credit));
  return out;
}

Lines fortnite_title_v1_ransom(std::string_view title, std::string_view subtitle, double duration,
                               double start, const Json& credit) {
  return ransom_classic_title(title, subtitle, duration, start, credit);
}

namespace {

// Throw offsets in pixels and spin in degrees, picked by n % 10, so the three tables must keep ten
// entries each. Signs alternate: letters with an even index fly up and left, those with an odd
// index down and right, and neighbours spin opposite ways.
constexpr int THROW_X[] = {-980, 780, -700, 920, -860, 720, -1040, 880, -640, 1060};
constexpr int THROW_Y[] = {-260, 330, -380, 240, -180, 360, -300, 260, -420, 320};
constexpr int THROW_SPIN[] = {34, -48, 58, -62, 42, -55, 70, -45, 52, -68};

constexpr std::string_view EDITOR_FONTS[] = {"Anton", "Arial", "Segoe UI", "Bebas Neue"};

// Accepts an exact, case-sensitive match with the list, since the name is written straight into a
// \fn tag. Anything else gives an empty string, and the callers then use their own font.
std::string editor_font(const Json& editor) {
  std::string font = text_of(editor, "font");
  for (std::string_view f : EDITOR_FONTS)
    if (font == f) return font;
  return "";
}

}  // namespace

Lines ransom_crumple_title(std::string_view title_in, std::string_view subtitle_in, double duration,
                           double start, const Json& credit, std::string_view palette_in,
                           const Json& editor_in) {
  std::string title = ass_safe(title_in);
  std::string subtitle = safe_upper(subtitle_in);
  std::vector<std::string> letters = letters_of(title);
  if (letters.empty()) return {};
  size_t N = letters.size();

  // The palette picks both the card set and the credit look. "classic" and an unknown name both
  // use the classic cards, but the unknown name keeps the credit that is thrown away with the
  // title, while "classic" gets the standing ransom_v1 credit.
  std::string palette = core::lower(core::trim(palette_in));
  const CardSet* set = &CLASSIC_SET;
  std::string credit_look = "ransom_crumple";
  if (palette == "ransom" || palette == "ransom_pop") {
    set = &POP_SET;
    credit_look = "ransom";
  } else if (palette == "classic" || palette == "ransom_v1" || palette == "v1_ransom") {
    credit_look = "ransom_v1";
  }

  // Values from the title editor, or the set's own.
  const Json& editor = editor_in;
  bool has = editor.is_object();
  double scale = 1.0;
  double centre_x = 960, centre_y = 500;
  std::string font_override, outline = "&H00101010&";
  std::vector<std::string> card_colors = set->card, inks = set->ink;
  std::vector<double> rotations = set->rotation;
  long long card_border = 3, letter_border = 2, card_shadow = 5, glyph_shadow_shadow = 5,
            letter_shadow = 3;
  int gap = 8;
  // An editor object with no fields is not the same as no editor: the row's centre moves from 500
  // to 496.8, the letter border goes from 2 to 3, and the three shadows of 5, 5 and 3 all become
  // 4. A size of 142 stands for scale 1, so 260 gives about 1.83.
  if (has) {
    scale = editor_num(editor, "size", 142, 48, 260) / 142.0;
    centre_x = editor_num(editor, "x", 50, 0, 100) / 100.0 * 1920.0;
    centre_y = editor_num(editor, "y", 46, 0, 100) / 100.0 * 1080.0;
    font_override = editor_font(editor);
    const Json& ink_list = value_of(editor, "inkColors");
    // A list of ink colours wins over the single colour. A usable single colour replaces the whole
    // table, and at() then hands that one entry to every letter. If neither is usable, the set's
    // inks stay.
    if (ink_list.is_array() && !ink_list.empty()) {
      inks = editor_list(editor, "inkColors", set->ink);
    } else {
      std::string ink = ass_color(value_of(editor, "color"), "");
      if (!ink.empty()) inks = {ink};
    }
    outline = ass_color(value_of(editor, "outlineColor"), "&H00101010&");
    card_border = letter_border = rnd(editor_num(editor, "outlineWidth", 3, 0, 16));
    card_shadow = glyph_shadow_shadow = letter_shadow = rnd(editor_num(editor, "shadow", 4, 0, 16));
    card_colors = editor_list(editor, "cardColors", set->card);
    rotations = editor_list(editor, "cardRotations", set->rotation, -18, 18);
    gap = static_cast<int>(rnd(editor_num(editor, "cardGap", 8, 0, 24)));
  }
  // Never wider than the chosen gap, so an editor's gap of 0 is not raised to 3 when the row is
  // too long.
  int reduced = std::min(gap, 3);

  // Row layout on the set's sizes, then scaled; the gap between cards keeps its size.
  std::vector<long long> base_w, w, h, b;
  // Whether the row is too long is judged on the unscaled widths, so the size setting does not
  // change when the gap shrinks; the total is scaled afterwards. The floors do not bite with the
  // present sets: the narrowest card, 86 at scale 48/142, is still 29 wide.
  for (size_t n = 0; n < N; ++n) {
    base_w.push_back(at(set->width, n));
    w.push_back(std::max(24LL, rnd(at(set->width, n) * scale)));
    h.push_back(std::max(28LL, rnd(at(set->height, n) * scale)));
    b.push_back(rnd(at(set->baseline, n) * scale));
  }
  double total = static_cast<double>(rnd(row_total(base_w, gap, 1540, reduced) * scale));
  std::vector<Card> cards = place_row(total, gap, centre_x, centre_y, w, h, b);
  // Throw distance follows the title size within limits: at size 260 the factor is 1.35 and not
  // 1.83, so a throw of -980 becomes -1323.
  double ts_scale = std::clamp(scale, 0.75, 1.35);

  double t0 = std::max(0.0, start);
  double dur = std::max(1.5, duration);
  double end = t0 + dur;
  double title_t = t0 + std::min(0.45, dur * 0.14);
  // Splits the time into entrance, hold and exit. A 5 s title starts at 0.45, so rel = 4550,
  // reveal = 1050 (1456 capped) and span, one card's flight, is 620 (1001 capped). spare is what
  // remains after a hold of 160: 2720.
  long long rel = std::max(900LL, ms(end - title_t));
  long long reveal = std::min(1050LL, std::max(460LL, whole(static_cast<double>(rel) * 0.32)));
  long long span = std::min(620LL, std::max(380LL, whole(static_cast<double>(rel) * 0.22)));
  long long spare = std::max(0LL, rel - reveal - span - 160);
  long long steps = std::max<long long>(0, static_cast<long long>(N) - 1);
  // Delay between neighbouring throws, 18 to 58 ms. The divisor is at least 1, so a single letter
  // does not divide by zero. Six letters in the 5 s case would allow 544 and get 58.
  long long stagger =
      std::min(58LL, std::max(18LL, whole(static_cast<double>(spare) /
                                          static_cast<double>(std::max<long long>(1, steps)))));
  // Counted back from the end so that the last card finishes with the line: 4550 - 620 - 58 * 5 =
  // 3640, the last throw starts at 3930 and lands at 4550. The other bound keeps the first throw
  // from starting before the reveal and its hold are over.
  long long exit_base = std::max(reveal + 160, rel - span - stagger * steps);

  Lines out;
  for (size_t n = 0; n < N; ++n) {
    const Card& c = cards[n];
    long long nn = static_cast<long long>(n);
    long long a = std::min(nn * 68, std::max(0LL, reveal - 190));
    long long bb = a + 145;
    long long ea = exit_base + nn * stagger;
    long long eb = std::min(rel, ea + span);
    // A very long title can push a late start up to or past rel. The flight then still gets 80 ms,
    // so the times in its tags keep rising. Forty-one letters in 1.5 s give rel = 1290, a last
    // start of 1340 and an end of 1420.
    if (eb <= ea + 80) eb = ea + 80;
    // The crumple has three stages, cut at ma and mb. A full 620 ms flight cuts at 105 and 225 ms;
    // the shortest, 80 ms, cuts at 0 and 55. The order ea <= ma < mb < eb holds for any flight of
    // 80 ms or more.
    long long ma = std::min(eb - 80, ea + 105);
    long long mb = std::min(eb - 25, ea + 225);
    double T = THROW_SPIN[n % 10];
    long long tx = rnd(THROW_X[n % 10] * ts_scale);
    long long ty = rnd(THROW_Y[n % 10] * ts_scale);
    // The offset is the same for the card, the glyph and their shadows, which also share ea and
    // eb, so the parts of a letter stay together in flight. A new event for a letter needs the
    // same offset and times.
    long long ex = c.cx + tx, ey = c.cy + ty;
    double r = at(rotations, n);
    std::string rs = r1(r);
    std::string font = font_override.empty() ? at(set->font, n) : font_override;
    long long size = std::max(24LL, rnd(at(set->size, n) * scale));
    const std::string& ink = at(inks, n);
    const std::string& card_color = at(card_colors, n);
    std::string card = card_path(c.w, c.h);
    long long x = c.x, y = py(c.y);

    // Rotation targets are absolute, so the card's own tilt r is added to each share of the spin.
    // For the first classic card, r = -5.5 and T = 34 with factors 1.0, -0.8 and 1.15 give 28.5,
    // -32.7 and 33.6. The last stage also turns the piece transparent, so it is gone when it
    // lands.
    auto crumple = [&](double k1, double k2, double k3) {
      return fmt::format(
          "\\t({},{},1.8,\\fscx128\\fscy78\\frz{})\\t({},{},0.6,\\fscx82\\fscy122\\frz{})"
          "\\t({},{},1.1,\\fscx145\\fscy68\\frz{}\\alpha&HFF&)",
          ea, ma, r1(r + k1 * T), ma, mb, r1(r + k2 * T), mb, eb, r1(r + k3 * T));
    };
    std::string enter = fmt::format("\\t({},{},1.2,\\fscx100\\fscy100\\alpha&H00&)", a, bb);
    std::string glyph_enter =
        fmt::format("\\t({},{},1.2,\\fscx100\\fscy100\\blur0\\alpha&H00&)", a, bb);

    out.push_back(dl(1, title_t, end, "TitleGlow",
                     fmt::format("{{\\an7\\move({},{},{},{},{},{})\\frz{}\\p1\\1c&H000000&"
                                 "\\1a&H65&\\bord0\\shad10\\fscx145\\fscy145\\alpha&HFF&",
                                 c.cx + 8, c.cy + 10, ex + 8, ey + 10, ea, eb, rs) +
                         enter + crumple(0.65, -0.55, 1.0) + "}" + card));
    out.push_back(dl(
        2, title_t, end, "Title",
        fmt::format("{{\\an7\\move({},{},{},{},{},{})\\frz{}\\p1\\1c{}\\bord{}"
                    "\\3c{}\\shad{}\\fscx145\\fscy145\\alpha&HFF&",
                    c.cx, c.cy, ex, ey, ea, eb, rs, card_color, card_border, outline, card_shadow) +
            enter + crumple(1.0, -0.8, 1.15) + "}" + card));
    out.push_back(dl(3, title_t, end, "TitleGlow",
                     fmt::format("{{\\an7\\move({},{},{},{},{},{})\\p1\\1c&H00FFFFFF&\\1a&H95&"
                                 "\\bord0\\shad0\\t({},{},1.1,\\alpha&H50&)"
                                 "\\t({},{},1.4,\\alpha&HFF&)}}m 0 0 l {} {}",
                                 c.cx, c.cy, ex, ey, ea, eb, a, bb, ea, eb, c.w, c.h)));
    out.push_back(dl(1, title_t, end, "TitleGlow",
                     fmt::format("{{\\an5\\fn{}\\fs{}\\move({},{},{},{},{},{})\\frz{}\\bord{}"
                                 "\\3c{}\\shad{}\\4c&H00101010&\\1c{}\\fscx145\\fscy145\\blur2"
                                 "\\alpha&HFF&",
                                 font, size, x + 4, y + 5, x + 4 + tx, y + 5 + ty, ea, eb, rs,
                                 letter_border, outline, glyph_shadow_shadow, ink) +
                         glyph_enter + crumple(1.0, -0.75, 1.2) + "}" + letters[n]));
    out.push_back(dl(3, title_t, end, "Title",
                     fmt::format("{{\\an5\\fn{}\\fs{}\\move({},{},{},{},{},{})\\frz{}\\bord{}"
                                 "\\3c{}\\shad{}\\4c&H00101010&\\1c{}\\fscx145\\fscy145\\blur0"
                                 "\\alpha&HFF&",
                                 font, size, x, y, x + tx, y + ty, ea, eb, rs, letter_border,
                                 outline, letter_shadow, ink) +
                         glyph_enter + crumple(1.0, -0.75, 1.2) + "}" + letters[n]));
  }
  if (!subtitle.empty())
    append(out, styled_credit(subtitle, credit_look, t0 + std::min(0.2, dur * 0.1), end, credit));
  return out;
}

Lines editable_title(std::string_view title_in, std::string_view subtitle_in, double duration,
                     double start, const Json& credit, const Json& editor_in,
                     std::string_view palette) {
  const Json& editor = editor_in;
  std::string finish = core::lower(core::trim(text_of(editor, "effect")));
  // An effect that is missing or not a string means the paper throw, which also covers a null
  // editor. An empty or unknown string is different: it reaches the plain slide at the end.
  if (!value_of(editor, "effect").is_string()) finish = "paper_throw";
  if (finish == "toss" || finish == "paper_throw" || finish == "ransom_toss")
    return ransom_crumple_title(title_in, subtitle_in, duration, start, credit, palette, editor);

  std::string title = safe_upper(title_in);
  std::string subtitle = safe_upper(subtitle_in);
  if (title.empty()) return {};
  double t0 = std::max(0.0, start);
  double dur = std::max(1.2, duration);
  double end = t0 + dur;
  // One text event has to be placed here, so x and y are rounded to whole pixels: the default 46 %
  // gives 497. The size may go down to 36, where the card version stops at 48.
  long long x = rnd(editor_num(editor, "x", 50, 0, 100) / 100.0 * 1920.0);
  long long y = rnd(editor_num(editor, "y", 46, 0, 100) / 100.0 * 1080.0);
  long long size = rnd(editor_num(editor, "size", 142, 36, 260));
  long long border = rnd(editor_num(editor, "outlineWidth", 3, 0, 16));
  long long shadow = rnd(editor_num(editor, "shadow", 4, 0, 16));
  std::string font = editor_font(editor);
  if (font.empty()) font = "Anton";
  std::string colour = ass_color(value_of(editor, "color"), "&H00FFFFFF&");
  std::string outline = ass_color(value_of(editor, "outlineColor"), "&H00101010&");
  // For 3 s: en = 435, xe = 3000 and xs = max(695, 2580) = 2580. At the 1.2 s floor they are 180,
  // 1200 and 780, so the exit still begins well after the entrance.
  long long en = std::min(620LL, std::max(180LL, rnd(dur * 145)));
  long long xe = rnd(dur * 1000);
  long long xs = std::max(en + 260, xe - 420);
  std::string look = fmt::format("\\1c{}\\3c{}\\bord{}\\shad{}", colour, outline, border, shadow);
  std::string block;
  if (finish == "hype" || finish == "pro_hype" || finish == "hype_snap") {
    block = fmt::format(
        "{{\\an5\\fn{}\\fs{}\\move({},{},{},{},0,{})\\fad(0,360)\\blur12\\fscx132\\fscy132{}"
        "\\t(0,{},1.2,\\blur0\\fscx100\\fscy100)\\t({},{},\\alpha&HFF&)}}",
        font, size, x - 150, y, x, y, en, look, en, xs, xe);
  } else if (finish == "cinematic" || finish == "cinematic_reveal") {
    // The cinematic reveal lasts 300 ms longer than the other entrances, 480 to 920 ms over the
    // range of en, and the title stands still while its letter spacing, blur and scale come in.
    long long rv = std::min(1000LL, en + 300);
    block = fmt::format(
        "{{\\an5\\fn{}\\fs{}\\pos({},{})\\fad(520,620)\\fsp10\\blur4{}\\fscx104\\fscy104"
        "\\t(0,{},0.7,\\blur0\\fscx100\\fscy100)\\t({},{},\\alpha&HFF&)}}",
        font, size, x, y, look, rv, xs, xe);
  } else {
    block = fmt::format(
        "{{\\an5\\fn{}\\fs{}\\move({},{},{},{},0,{})\\fad(260,360)\\blur10{}\\fscx108\\fscy108"
        "\\t(0,{},0.75,\\blur0\\fscx100\\fscy100)\\t({},{},\\alpha&HFF&)}}",
        font, size, x - 90, y, x, y, en, look, en, xs, xe);
  }
  // The title is a single event without glow or shadow copies, so the editor's colours and borders
  // show as chosen. Its credit uses the clean look unless the credit record names another.
  Lines out{dl(2, t0, end, "Title", block + title)};
  if (!subtitle.empty())
    append(out, styled_credit(subtitle, "clean", t0 + std::min(0.22, dur * 0.12), end, credit));
  return out;
}

}  // namespace rvn::render::titles
