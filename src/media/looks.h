// The look of each montage style: its colour grade and the strengths of the impact effects that
// the cut-effect graphs apply (shake, channel split, flashes, vignette, temporal mixing, sharpen
// pulse, light streak, letterbox, slow-motion). Data only; the graphs live in cut_fx.h.
#pragma once
#include <array>
#include <optional>
#include <string_view>

#include "media/styles.h"

namespace rvn::media {

// A table value together with the text it is written as inside a filter graph: whole numbers
// without a decimal point ("18"), reals exactly as the table lists them ("4.0").
struct LookNumber {
  double value;
  std::string_view text;
};

struct Look {
  std::string_view key;
  std::string_view grade;             // colour-grade filter chain, inserted whole
  LookNumber shake;                   // pixels of shake on the kill, scaled by the kill's accent
  LookNumber ca_base;                 // constant red/blue split, pixels
  LookNumber ca_cut;                  // split during the first 0.10 s after a cut
  LookNumber ca_kill;                 // split from the kill to 0.12 s after it
  LookNumber flash_money;             // brightness of the flash on a "money" kill
  LookNumber flash_kill;              // brightness of the flash on any other kill
  LookNumber flash_cut;               // brightness during the first 0.05 s after a cut
  LookNumber vignette;                // the vignette angle is PI/vignette (larger = gentler)
  int tmix;                           // frames averaged by temporal mixing (1 = none)
  std::optional<LookNumber> sharpen;  // 0.05 s unsharp pulse on the kill frame
  bool streak;                        // anamorphic light streak
  LookNumber streak_r;                // its horizontal blur radius
  std::optional<int> letterbox;       // bar height, pixels
  bool velocity;                      // kill windows get a slow-motion window
  std::optional<LookNumber> ramp;     // approach speed factor of the slow-motion cut
};

// One row per style key, in STYLE_KEYS order.
extern const std::array<Look, STYLE_COUNT> STYLE_LOOK;

// The look of a possibly absent or mis-cased style key; absent or unknown keys give RAZAVA's row.
// Never fails.
const Look& get_look(std::optional<std::string_view> style = std::nullopt);

}  // namespace rvn::media
