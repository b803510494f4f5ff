// The montage's ending. The default "last_clip" mode decorates the final gameplay segment in place:
// after a hold start the picture darkens a little and gains a vignette, a credit panel with the
// ending message and a handle panel appear, and the picture fades to black at the very end; a kill
// in that segment is never covered. The "tail_replay" mode (also "legacy", "replay") appends a 3 to
// 5 second replay of the final segment's tail in the same typography.
//
// The last-clip decoration is drawn by the render's finishing pass on the montage clock (the chain
// is built for a final segment that starts `offset` seconds into the picture it is applied to), so
// it costs no encode of its own; the tail replay is one more short segment, encoded like the
// others.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace rvn::render {

namespace fs = std::filesystem;

inline constexpr std::string_view FONT = "Anton-Regular.ttf";
inline constexpr std::string_view BEBAS_FONT = "BebasNeue-Regular.ttf";
inline constexpr std::string_view DEFAULT_OUTRO_MESSAGE = "THANKS FOR WATCHING";

// Panel bars, text colour and the fonts of the message and the handle, per style.
struct OutroTheme {
  std::string_view style;
  std::string_view accent;
  std::string_view text_colour;
  std::string_view message_font;
  std::string_view handle_font;
};

// The darkening of the hold in last-clip mode, written as listed ("-0.12", "0.98", "PI/5.5").
struct OutroHoldLook {
  std::string_view brightness;
  std::string_view contrast;
  std::string_view vignette;
};

// The theme of an upper-cased style key; a style not listed gets RAZAVA's.
const OutroTheme& outro_theme(std::string_view style_key);
const OutroHoldLook& outro_hold_look(std::string_view style_key);

// True for the tail-replay modes ("legacy", "replay", "tail_replay", any case).
bool outro_tail_mode(std::string_view mode);

// The ending message: the default when outro_text is null (or not text), else the trimmed text;
// "" means a handle-only ending.
std::string outro_message(const Json& outro_text);

// Where a font lives and, when the wanted one is missing, the line that says so.
struct FontChoice {
  fs::path file;
  std::optional<std::string> warning;
};

// An editor font name ("Anton", "Bebas Neue", "Arial", "Segoe UI") to a font file; absent for a
// name the editor does not offer. "Arial" and "Segoe UI" are another desktop's system fonts: they
// map to the nearest sans-serif fonts installed here (Liberation Sans, DejaVu Sans). A font file
// that does not exist falls back to Anton with a warning.
std::optional<FontChoice> editor_font(std::string_view name, const fs::path& fonts_dir);
// A theme font ("Anton" or "Bebas Neue") in the assets' fonts folder, with the same fallback.
FontChoice theme_font(std::string_view name, const fs::path& fonts_dir);

// Everything the outro builders read.
struct OutroInputs {
  std::string style_key = "RAZAVA";  // upper-cased
  std::string handle;
  Json outro_text;                        // null: the default message
  Json outro_editor;                      // drag-editor layout of the message, or null
  std::optional<double> protected_until;  // seconds inside the final segment
  fs::path fonts_dir;                     // the assets' fonts folder
};

// The last-clip decoration as a filter chain without labels, on a clock where the final segment
// (D seconds long) starts at `offset`. `log` receives font fallback lines.
struct LastClipOutro {
  std::string chain;   // "eq=...,vignette=...,{panels},null{,fade}"
  double hold_start;   // inside the segment
  double fade_start;   // inside the segment
  bool fades = false;  // false when the fade would be shorter than 0.25 s
};
LastClipOutro last_clip_outro(const OutroInputs& in, double D, double offset,
                              const std::function<void(const std::string&)>& log = {});

// The whole last-clip graph on the final segment itself:
// "[0:v]fps=60,scale=1920:1080,setsar=1,{chain}[v]".
std::string last_clip_outro_graph(const OutroInputs& in, double D,
                                  const std::function<void(const std::string&)>& log = {});

// The tail replay: its length L = min(5, max(3, S)) for a final segment of S seconds, and its graph
// (the montage look's grade over the graded tail, the fixed darkening, vignette, the always-visible
// panels and a 1.35 s fade) with input [0:v] and output [v].
double tail_replay_length(double S);
std::string tail_replay_graph(const OutroInputs& in, std::string_view grade, double L,
                              const std::function<void(const std::string&)>& log = {});

namespace detail {

// Hold start in a final segment of D seconds: max(0, D - hold, P), hold = min(2.2, max(1.2, D))
// for PRISTINE and PRISTINE_HYPE, else min(5, max(3, D)); P = protected_until clamped to 0..D.
double last_clip_outro_hold_start(double D, std::string_view style_key,
                                  std::optional<double> protected_until);

// The sound fade-out under the outro: 0 without an outro; 0.55 s wanted for PRISTINE_HYPE, else
// 0.75 s, capped by the room after the final segment's last kill + 0.35 s; under 0.25 s: none.
double outro_audio_fade_duration(std::string_view style_key, double final_length,
                                 const std::vector<double>& kill_offsets, double outro_length);

// A colour as ffmpeg reads it ("0xRRGGBB"): trimmed, one leading "#" dropped, three hex digits
// doubled; anything else gives `fallback`.
std::string ff_color(const Json& value, std::string_view fallback);

// A text as the value of drawtext's text option inside a filter graph, unquoted: escaped for the
// text expansion ("\", "%"), then for the option parser ("\", "'", ":", "="), then for the graph
// parser ("\", "'", "[", "]", ",", ";"), so no character of it can end the option, the filter or
// the graph. Used for the outro's message and handle and for captions and text layers.
std::string escape_drawtext(std::string_view text);

// The editor's drawtext for the message, shown from `from` seconds into a final segment that
// starts at `offset` on the clock the chain runs on.
std::string outro_editor_draw(const OutroInputs& in, const std::string& message, double offset,
                              double from, const std::function<void(const std::string&)>& log = {});

}  // namespace detail
}  // namespace rvn::render
