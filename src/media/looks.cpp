/*
 * Holds the constant table of style looks and the lookup that picks a row from it. Each row is a
 * positional initialiser, so its values must follow the field order of Look exactly; adding or
 * moving a field there means editing the rows here. Numbers that end up in a filter graph pass
 * through LN, which keeps the literal's spelling beside its value: LN(4.0) gives 4.0 and "4.0",
 * where formatting the double could print "4". get_look hands out references into the table, so
 * nothing is copied and a result stays valid for the life of the program. The first row doubles as
 * the fallback, so its position matters.
 */
#include "media/looks.h"

#include <cctype>
#include <string>

namespace rvn::media {

namespace {

// The value and its written form from one literal, so the two can never disagree.
#define LN(x) \
  LookNumber { x, #x }

// Fills streak_r in the rows whose streak flag is false, because the field is not optional and
// needs some value; the rows with the streak on, HYPE and CINEMATIC, give their own radius.
constexpr LookNumber DEFAULT_STREAK_R = LN(80);

}  // namespace

// clang-format off
const std::array<Look, STYLE_COUNT> STYLE_LOOK = {{
    {"RAZAVA",
     "eq=contrast=1.20:saturation=1.02:brightness=-0.02,colorbalance=rs=-0.06:gs=0.01:bs=0.08:rm=-0.03:gm=0.0:bm=0.05:rh=-0.05:gh=0.0:bh=0.04,curves=r='0/0 0.5/0.47 1/0.96':b='0/0.03 0.5/0.54 1/1'",
     LN(14), LN(2), LN(20), LN(16), LN(1.1), LN(0.35), LN(0.4), LN(4.3), 2, LN(1.0),
     false, DEFAULT_STREAK_R, std::nullopt, false, std::nullopt},
    {"HYPE",
     "eq=contrast=1.14:saturation=1.30:brightness=0.03,unsharp=5:5:0.7:5:5:0.0,colorbalance=rm=0.02:rh=0.03:bh=0.03,curves=all='0/0.03 0.5/0.52 1/1'",
     LN(14), LN(1), LN(18), LN(14), LN(1.1), LN(0.35), LN(0.4), LN(5.5), 2, LN(1.2),
     true, LN(100), std::nullopt, false, std::nullopt},
    {"PHONK",
     "eq=contrast=1.36:saturation=0.80:brightness=-0.08:gamma=0.88,colorbalance=rs=0.05:gs=0.06:bs=-0.06:rm=0.05:gm=0.0:bm=-0.04:rh=0.07:gh=0.0:bh=-0.04,curves=r='0/0 0.12/0.03 0.5/0.5 1/1':g='0/0 0.12/0.02 0.5/0.45 1/0.93':b='0/0 0.12/0.0 0.5/0.4 1/0.86'",
     LN(22), LN(4), LN(30), LN(26), LN(1.0), LN(0.3), LN(0.35), LN(3.6), 2, LN(1.0),
     false, DEFAULT_STREAK_R, std::nullopt, false, std::nullopt},
    {"CLEAN",
     "eq=contrast=1.06:saturation=1.14:brightness=0.015,colorbalance=rh=0.02:bh=0.02,curves=all='0/0.015 0.5/0.53 1/0.99'",
     LN(5), LN(0), LN(5), LN(6), LN(0.4), LN(0.0), LN(0.0), LN(6.5), 2, std::nullopt,
     false, DEFAULT_STREAK_R, std::nullopt, false, std::nullopt},
    {"VENNIX",
     "eq=contrast=1.08:saturation=0.96:brightness=0.01,colorbalance=rs=-0.03:bs=0.04:bh=0.03,curves=all='0/0.02 0.5/0.52 1/0.99'",
     LN(9), LN(1), LN(12), LN(12), LN(0.75), LN(0.0), LN(0.0), LN(5.5), 2, LN(0.8),
     false, DEFAULT_STREAK_R, std::nullopt, false, std::nullopt},
    {"TALVEK",
     "eq=contrast=1.05:saturation=1.02:brightness=0.005,unsharp=5:5:0.45:5:5:0.0",
     LN(2), LN(0), LN(0), LN(0), LN(0.18), LN(0.08), LN(0.035), LN(18), 1, LN(0.65),
     false, DEFAULT_STREAK_R, std::nullopt, false, std::nullopt},
    {"PRISTINE",
     "eq=contrast=1.035:saturation=1.025:brightness=0.003,unsharp=5:5:0.50:5:5:0.0",
     LN(1), LN(0), LN(0), LN(0), LN(0.1), LN(0.035), LN(0.015), LN(22), 1, LN(0.55),
     false, DEFAULT_STREAK_R, std::nullopt, false, std::nullopt},
    {"PRISTINE_HYPE",
     "eq=contrast=1.075:saturation=1.11:brightness=0.008,unsharp=5:5:0.62:5:5:0.0,curves=all='0/0.01 0.5/0.515 1/0.99'",
     LN(4), LN(0), LN(1), LN(2), LN(0.32), LN(0.1), LN(0.055), LN(15), 1, LN(0.72),
     false, DEFAULT_STREAK_R, std::nullopt, false, std::nullopt},
    {"WARMFLOW",
     "eq=contrast=1.06:saturation=1.18:brightness=0.02:gamma=1.02,colorbalance=rs=0.05:gs=0.0:bs=-0.03:rm=0.05:gm=0.02:bm=-0.02:rh=0.06:gh=0.02:bh=-0.05,curves=all='0/0.03 0.5/0.54 1/0.99'",
     LN(6), LN(0), LN(6), LN(8), LN(0.5), LN(0.0), LN(0.0), LN(5.5), 2, std::nullopt,
     false, DEFAULT_STREAK_R, std::nullopt, false, std::nullopt},
    {"CINEMATIC",
     "eq=contrast=1.18:saturation=0.92,colorbalance=rs=0.04:gs=-0.01:bs=-0.05:rm=0.02:gm=0.0:bm=-0.02:rh=0.06:gh=0.01:bh=-0.06,curves=b='0/0.04 0.5/0.48 1/0.94'",
     LN(4), LN(0), LN(4), LN(4), LN(0.35), LN(0.0), LN(0.0), LN(4.0), 2, std::nullopt,
     true, LN(60), 80, false, std::nullopt},
    {"OVEREDIT",
     "eq=contrast=1.12:saturation=1.28:brightness=0.03,unsharp=5:5:0.8:5:5:0.0,colorbalance=rm=0.02:rh=0.03:bh=0.04,curves=all='0/0.04 0.5/0.53 1/1'",
     LN(13), LN(1), LN(18), LN(22), LN(1.1), LN(0.3), LN(0.45), LN(5.5), 2, LN(1.2),
     false, DEFAULT_STREAK_R, std::nullopt, true, LN(0.6)},
    {"VALORANT",
     "eq=contrast=1.16:saturation=1.22:brightness=0.02,unsharp=5:5:0.8:5:5:0.0,colorbalance=rs=-0.04:gs=0.0:bs=0.05:rm=-0.02:gm=0.0:bm=0.04:rh=-0.03:gh=0.02:bh=0.05,curves=all='0/0.025 0.5/0.52 1/1'",
     LN(12), LN(1), LN(16), LN(18), LN(1.1), LN(0.3), LN(0.42), LN(5.5), 2, LN(1.2),
     false, DEFAULT_STREAK_R, std::nullopt, true, LN(0.6)},
}};
// clang-format on

#undef LN

// Finds the row by a linear scan over the upper-cased key, so "hype" and "Hype" both reach HYPE.
// Spaces are not trimmed: " hype" matches no row and ends at the fallback.
const Look& get_look(std::optional<std::string_view> style) {
  // Copies the key because it is upper-cased in place and a string_view cannot be written to.
  std::string key(style.value_or(DEFAULT_STYLE));
  // The cast to unsigned char is required: std::toupper is undefined for negative values, which a
  // plain char holding a non-ASCII byte can be.
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const Look& look : STYLE_LOOK)
    if (look.key == key) return look;
  // Relies on RAZAVA staying the first row; reordering the table would silently change the look of
  // unknown styles.
  return STYLE_LOOK[0];
}

}  // namespace rvn::media
