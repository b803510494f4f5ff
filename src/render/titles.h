// Opening-title treatments as ASS (Advanced SubStation Alpha) script text for the 1920x1080
// montage frame. Every function here is pure and deterministic: it returns lines of text and
// runs nothing, so a preview and the final export of the same title are identical. The burn-in
// pass puts HEADER on top, the lines below it, and hands the script to libass.
//
// User text and page values never reach the script unchecked: text goes through ass_safe (no
// override block, no line break, no escape sequence can come from it), colours through
// ass_color, numbers through editor_num / editor_list (clamped, defaults on anything else).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace rvn::render::titles {

using Lines = std::vector<std::string>;

// The script header: script info, the style table and the events' format line, ending with a
// line break. The event lines follow it, each ending with a line break.
extern const std::string HEADER;

// The accent colour (a warm gold).
inline constexpr std::string_view ACCENT = "&H0000C2E6&";

// The folder name, under the assets root, of the font files the titles name (Anton, Bebas Neue).
inline constexpr std::string_view FONTS_SUBDIR = "fonts";

// "H:MM:SS.cc": hours as a plain number, seconds with two decimals padded to five characters
// (59.996 -> "0:00:60.00", which libass reads as one minute). Negative times are written as 0.
std::string ts(double seconds);

// "Dialogue: {layer},{start},{end},{style},,0,0,0,,{text}".
std::string dl(int layer, double start, double end, std::string_view style, std::string_view text);

// Text safe to stand after an override block: line breaks (and every other control character)
// become blanks, "{" -> "(", "}" -> ")", "\" -> "/" (so "\N", "\h" and friends cannot act),
// surrounding blanks stripped.
std::string ass_safe(std::string_view text);

// ass_safe, then upper-cased (Unicode letters too, not only ASCII).
std::string safe_upper(std::string_view text);

// A page colour ("#abc", "FF8800", "##ff8800") as "&H00BBGGRR&" with the digits' case kept, or
// `fallback` when it is not three or six hexadecimal digits after the leading "#" signs.
std::string ass_color(const Json& value, std::string_view fallback);

// record[key] as a number clamped to lo..hi; `fallback` when the record, the key or a numeric
// value is missing (text, booleans and null are not numbers).
double editor_num(const Json& record, std::string_view key, double fallback, double lo, double hi);

// A per-card list from the record, as long as the longer of the record's list and the defaults,
// missing entries taken from the defaults cyclically; a copy of the defaults when the record has
// no non-empty list under `key`.
std::vector<std::string> editor_list(const Json& record, std::string_view key,
                                     const std::vector<std::string>& default_colors);
std::vector<double> editor_list(const Json& record, std::string_view key,
                                const std::vector<double>& defaults, double lo, double hi);

// Credit-line record readers. credit_num behaves as editor_num; credit_fades reads "fade_in"
// and "fade_out" (seconds, clamped to 0..2.5) and returns them in whole milliseconds.
double credit_num(const Json& record, std::string_view key, double fallback, double lo, double hi);
struct Fades {
  int in_ms = 0;
  int out_ms = 0;
};
Fades credit_fades(const Json& record, double default_in, double default_out);

// The credit line under a title: the subtitle safe and upper-cased, in the record's look (or the
// look the treatment pairs with its title), over [start, end] adjusted by the record's delay and
// duration. Empty subtitle: no lines. `credit` is used only when it is an object.
Lines styled_credit(std::string_view subtitle, std::string_view look_key, double start, double end,
                    const Json& credit = Json());

// Drop-anchored treatments: the impact (slam) or the arrival (glide) lands on `drop`.
Lines slam_title(std::string_view title, std::string_view subtitle, double drop,
                 const Json& credit = Json());
Lines glide_title(std::string_view title, std::string_view subtitle, double drop,
                  const Json& credit = Json());

// Intro treatments: the title runs from `start` for `duration` (each raises the duration to its
// own minimum). A title without printable letters gives no lines (clean creator: only the
// credit).
Lines clean_creator_title(std::string_view title, std::string_view subtitle, double duration = 4.0,
                          double start = 0.0, const Json& credit = Json(), bool kinetic = false);
Lines fortnite_title(std::string_view title, std::string_view subtitle, double duration = 4.0,
                     double start = 0.0, const Json& credit = Json());
Lines pro_hype_title(std::string_view title, std::string_view subtitle, double duration = 4.0,
                     double start = 0.0, const Json& credit = Json());
Lines cinematic_title(std::string_view title, std::string_view subtitle, double duration = 4.0,
                      double start = 0.0, const Json& credit = Json());
Lines ransom_title(std::string_view title, std::string_view subtitle, double duration = 4.0,
                   double start = 0.0, const Json& credit = Json());
Lines ransom_classic_title(std::string_view title, std::string_view subtitle, double duration = 4.0,
                           double start = 0.0, const Json& credit = Json());
Lines fortnite_title_v1_ransom(std::string_view title, std::string_view subtitle,
                               double duration = 4.0, double start = 0.0,
                               const Json& credit = Json());
// `palette` (any case) picks the card tables and the credit look: "ransom"/"ransom_pop" the Pop
// set, "classic"/"ransom_v1"/"v1_ransom" the Classic set with the v1 credit, anything else the
// Classic set with the thrown-away credit tag. `editor` (the title-editor record) restyles the
// cards when it is an object.
Lines ransom_crumple_title(std::string_view title, std::string_view subtitle, double duration = 4.0,
                           double start = 0.0, const Json& credit = Json(),
                           std::string_view palette = "toss", const Json& editor = Json());
// The title editor's result: the record's anchor, size, font, ink, outline, shadow and finish
// ("effect": hype, cinematic, the glide default, or the paper-throw finish of Ransom Toss).
Lines editable_title(std::string_view title, std::string_view subtitle, double duration = 4.0,
                     double start = 0.0, const Json& credit = Json(), const Json& editor = Json(),
                     std::string_view palette = "toss");

}  // namespace rvn::render::titles
