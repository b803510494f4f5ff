/*
 * Turns the outro settings of a montage into ffmpeg filter text: a dimmed, vignetted picture, a
 * message panel, a handle panel and a closing fade to black. There are two routes. last_clip_outro
 * decorates the end of the last clip in place, starting at a hold time that never falls before the
 * protected stretch, while tail_replay_graph treats a separate segment from its first frame to its
 * last. Both build their panels through the same helpers, which take colours and fonts from the
 * style's theme unless the editor's own settings are enabled. Nothing is run here; apart from font
 * file lookups and log lines, the functions only compute strings and times.
 */
#include "render/outro.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include "core/text.h"
#include "media/filter_text.h"
#include "media/runner.h"
#include "media/styles.h"

namespace rvn::render {

namespace {

// The first row doubles as the fallback for style keys not listed, so its position matters. Keep
// the array size equal to the number of rows: a larger size would add blank rows, and an empty
// style key would then match one of them.
constexpr std::array<OutroTheme, 12> THEMES = {{
    {"RAZAVA", "0xE53935", "0xFFFFFF", "Anton", "Bebas Neue"},
    {"PHONK", "0xD79A4A", "0xF4C86A", "Bebas Neue", "Bebas Neue"},
    {"HYPE", "0xF5D14A", "0xFFFFFF", "Anton", "Anton"},
    {"CLEAN", "0xEAF2FF", "0xFFFFFF", "Bebas Neue", "Bebas Neue"},
    {"VENNIX", "0xB8D9FF", "0xFFFFFF", "Bebas Neue", "Bebas Neue"},
    {"TALVEK", "0xB9D9F5", "0xF7FBFF", "Bebas Neue", "Anton"},
    {"WARMFLOW", "0xF4B85E", "0xFFE2A5", "Bebas Neue", "Bebas Neue"},
    {"CINEMATIC", "0xE7E0D2", "0xE7E0D2", "Bebas Neue", "Bebas Neue"},
    {"OVEREDIT", "0x62E7FF", "0xFFFFFF", "Anton", "Anton"},
    {"VALORANT", "0x67E7FF", "0xFFFFFF", "Bebas Neue", "Bebas Neue"},
    {"PRISTINE", "0xC6DCF2", "0xF7FBFF", "Bebas Neue", "Bebas Neue"},
    {"PRISTINE_HYPE", "0xF7D35A", "0xFFFFFF", "Bebas Neue", "Anton"},
}};

// Pairs a style key with its look during the hold. The look's values stay as text because they are
// pasted into the filter string, where ffmpeg itself evaluates expressions such as PI/14.
struct HoldRow {
  std::string_view style;
  OutroHoldLook look;
};
constexpr std::array<HoldRow, 4> HOLD_LOOKS = {{
    {"TALVEK", {"-0.045", "1.0", "PI/14"}},
    {"CLEAN", {"-0.065", "1.0", "PI/10"}},
    {"PRISTINE", {"-0.02", "1.0", "PI/18"}},
    {"PRISTINE_HYPE", {"-0.03", "1.0", "PI/15"}},
}};
// Used for styles without a row above. tail_replay_graph writes the same three values out
// literally, so a change here does not reach it.
constexpr OutroHoldLook DEFAULT_HOLD = {"-0.12", "0.98", "PI/5.5"};

bool is_pristine(std::string_view key) { return key == "PRISTINE" || key == "PRISTINE_HYPE"; }

// Infinite and NaN values count as absent, so the callers can clamp and convert to int without
// meeting them.
std::optional<double> finite(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  double x = v.get<double>();
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

// The pointer refers into the given object and is good only while that object lives unchanged.
// Anything that is not an object acts as one without members, so callers need no type check first.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Adds one level of escaping. Working byte by byte leaves UTF-8 text intact as long as the
// specials are ASCII.
std::string escape_chars(std::string_view text, std::string_view specials) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (specials.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// A montage-clock time: the builders' own two decimals on the segment's clock, three once the
// segment sits further into a montage (two would move a frame boundary).
std::string at(double offset, double t) {
  // With offset 0, t = 2.3456 gives "2.35"; with offset 12, it gives "14.346".
  return offset == 0 ? fmt::format("{:.2f}", t) : fmt::format("{:.3f}", offset + t);
}

std::string font_arg(const FontChoice& f) { return media::detail::ff_filter_path(f.file); }

FontChoice theme_font_logged(std::string_view name, const fs::path& fonts_dir,
                             const std::function<void(const std::string&)>& log) {
  FontChoice f = theme_font(name, fonts_dir);
  if (f.warning && log) log(*f.warning);
  return f;
}

// With a hold time the panel appears from that moment; without one it is there from the start.
std::string message_panel(const OutroInputs& in, const std::string& message, double offset,
                          std::optional<double> hold,
                          const std::function<void(const std::string&)>& log) {
  const Json* enabled = member(in.outro_editor, "enabled");
  // The editor's text replaces the themed boxes too, not just the wording. A missing hold becomes
  // 0, since that path always writes an enable condition.
  if (enabled && core::truthy(*enabled))
    return detail::outro_editor_draw(in, message, offset, hold.value_or(0.0), log);
  const OutroTheme& theme = outro_theme(in.style_key);
  FontChoice font = theme_font_logged(theme.message_font, in.fonts_dir, log);
  // Appended to all three filters so that boxes and text appear on the same frame. The quotes keep
  // the comma inside gte() from ending the filter.
  std::string en = hold ? ":enable='gte(t," + at(offset, *hold) + ")'" : "";
  // drawbox needs iw and ih for the frame size, because its own w and h mean the box; in drawtext,
  // w and h are the frame. The text hangs from its right edge, so a longer message grows to the
  // left.
  return fmt::format(
      "drawbox=x=iw-560:y=40:w=500:h=72:color=black@0.42:t=fill{0},"
      "drawbox=x=iw-560:y=40:w=500:h=5:color={1}@0.95:t=fill{0},"
      "drawtext=fontfile='{2}':text={3}:fontsize=44:fontcolor={4}:borderw=2:bordercolor=black:"
      "x=w-text_w-58:y=57{0}",
      en, theme.accent, font_arg(font), detail::escape_drawtext(message), theme.text_colour);
}

std::string handle_panel(const OutroInputs& in, const std::string& handle, double offset,
                         std::optional<double> hold,
                         const std::function<void(const std::string&)>& log) {
  const OutroTheme& theme = outro_theme(in.style_key);
  FontChoice font = theme_font_logged(theme.handle_font, in.fonts_dir, log);
  std::string en = hold ? ":enable='gte(t," + at(offset, *hold) + ")'" : "";
  // Anchored to the bottom left: the text starts at x=78, just past the accent bar, and a longer
  // handle grows to the right.
  return fmt::format(
      "drawbox=x=48:y=ih-146:w=560:h=78:color=black@0.46:t=fill{0},"
      "drawbox=x=48:y=ih-146:w=8:h=78:color={1}@0.95:t=fill{0},"
      "drawtext=fontfile='{2}':text={3}:fontsize=40:fontcolor={4}:borderw=2:bordercolor=black:"
      "x=78:y=h-text_h-72{0}",
      en, theme.accent, font_arg(font), detail::escape_drawtext(handle), theme.text_colour);
}

// The message panel then the handle panel, the empty ones left out, joined by ",".
std::string panels(const OutroInputs& in, double offset, std::optional<double> hold,
                   const std::function<void(const std::string&)>& log) {
  // The result carries no trailing comma; callers add one only when it is not empty, since an
  // empty filter between two commas would break the graph.
  std::vector<std::string> parts;
  std::string message = outro_message(in.outro_text);
  if (!message.empty()) parts.push_back(message_panel(in, message, offset, hold, log));
  std::string handle = core::trim(in.handle);
  if (!handle.empty()) parts.push_back(handle_panel(in, handle, offset, hold, log));
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

}  // namespace

// The match is exact and case-sensitive. The returned reference points into the constant table, so
// it stays valid for the whole run.
const OutroTheme& outro_theme(std::string_view style_key) {
  for (const OutroTheme& t : THEMES)
    if (t.style == style_key) return t;
  return THEMES[0];
}

const OutroHoldLook& outro_hold_look(std::string_view style_key) {
  for (const HoldRow& r : HOLD_LOOKS)
    if (r.style == style_key) return r.look;
  return DEFAULT_HOLD;
}

// Case and surrounding spaces are ignored, so " Replay " counts; any other word, or an empty mode,
// gives false.
bool outro_tail_mode(std::string_view mode) {
  std::string m = core::lower(core::trim(std::string(mode)));
  return m == "legacy" || m == "replay" || m == "tail_replay";
}

// A missing or non-string value yields the default message, while a blank string yields an empty
// one, which makes panels leave the message out.
std::string outro_message(const Json& outro_text) {
  if (!outro_text.is_string()) return std::string(DEFAULT_OUTRO_MESSAGE);
  return core::trim(outro_text.get<std::string>());
}

// Every name other than "Bebas Neue" maps to the FONT file. That file is the last resort, so its
// path is returned without an existence test or a warning.
FontChoice theme_font(std::string_view name, const fs::path& fonts_dir) {
  fs::path anton = fonts_dir / FONT;
  fs::path want = name == "Bebas Neue" ? fonts_dir / BEBAS_FONT : anton;
  if (fs::exists(want) || want == anton) return {want, std::nullopt};
  return {anton,
          "  outro font " + want.filename().string() + " is missing; using " + std::string(FONT)};
}

// An unknown name returns nothing, which lets the caller pick the theme's font. A known name
// always returns a choice, if need be the FONT file with a warning.
std::optional<FontChoice> editor_font(std::string_view name, const fs::path& fonts_dir) {
  if (name == "Anton" || name == "Bebas Neue") return theme_font(name, fonts_dir);
  // The editor offers two system fonts of its home desktop; these are their nearest faces here.
  static const std::vector<std::pair<std::string_view, std::vector<fs::path>>> system = {
      {"Arial",
       {"/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
        "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"}},
      {"Segoe UI",
       {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
        "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf"}},
  };
  // The candidates are tried in order and the first one present on disk wins, so keep the closest
  // face first.
  for (const auto& [editor_name, files] : system) {
    if (name != editor_name) continue;
    for (const fs::path& f : files)
      if (fs::exists(f)) return FontChoice{f, std::nullopt};
    return FontChoice{fonts_dir / FONT, "  outro font " + std::string(name) +
                                            " is not installed; using " + std::string(FONT)};
  }
  return std::nullopt;
}

LastClipOutro last_clip_outro(const OutroInputs& in, double D, double offset,
                              const std::function<void(const std::string&)>& log) {
  // Keeps the length positive, so the clamp below has a valid range and the times derived from D
  // stay usable.
  D = std::max(0.1, D);
  const std::string& key = in.style_key;
  LastClipOutro r;
  r.hold_start = detail::last_clip_outro_hold_start(D, key, in.protected_until);
  double wanted = key == "PRISTINE_HYPE" ? 0.6 : key == "PRISTINE" ? 0.8 : 1.35;
  double P = 0;
  if (in.protected_until && std::isfinite(*in.protected_until))
    P = std::clamp(*in.protected_until, 0.0, D);
  // The fade gives way to the protected stretch. With D = 4 and a wanted 1.35 s it would start at
  // 2.65; protection until 3.0 moves it to 3.0 and leaves a 1 s fade. Protection until 3.9 leaves
  // 0.1 s, under the 0.25 s minimum, so there is no fade at all.
  r.fade_start = std::max({0.0, D - wanted, P});
  r.fades = D - r.fade_start >= 0.25;
  const OutroHoldLook& hl = outro_hold_look(key);
  std::string h = at(offset, r.hold_start);
  r.chain = fmt::format(
      "eq=brightness={}:contrast={}:enable='gte(t,{})',vignette=a={}:enable='gte(t,{})',",
      hl.brightness, hl.contrast, h, hl.vignette, h);
  std::string overlays = panels(in, offset, r.hold_start, log);
  if (!overlays.empty()) r.chain += overlays + ",";
  // The pieces before this end in a comma, so the pass-through filter closes the chain whether or
  // not panels or a fade are present.
  r.chain += "null";
  if (r.fades)
    r.chain +=
        fmt::format(",fade=t=out:st={}:d={:.2f}", at(offset, r.fade_start), D - r.fade_start);
  return r;
}

std::string last_clip_outro_graph(const OutroInputs& in, double D,
                                  const std::function<void(const std::string&)>& log) {
  return fmt::format("[0:v]fps=60,scale={}:{},setsar=1,{}[v]", media::W, media::H,
                     last_clip_outro(in, D, 0, log).chain);
}

// Gives 3 to 5 seconds: S = 1 becomes 3, 4.2 stays 4.2 and 9 becomes 5.
double tail_replay_length(double S) { return std::min(5.0, std::max(3.0, std::max(0.1, S))); }

// The grade goes between two commas as it stands, so it must be a non-empty filter chain without
// commas at its ends. The fade is timed to finish at L: for L = 4.2 it starts at 2.85.
std::string tail_replay_graph(const OutroInputs& in, std::string_view grade, double L,
                              const std::function<void(const std::string&)>& log) {
  std::string overlays = panels(in, 0, std::nullopt, log);
  return fmt::format(
      "[0:v]fps=60,scale={}:{},setsar=1,{},eq=brightness=-0.12:contrast=0.98,vignette=a=PI/5.5,"
      "{}fade=t=out:st={:.2f}:d=1.35[v]",
      media::W, media::H, grade, overlays.empty() ? "" : overlays + ",", std::max(0.0, L - 1.35));
}

namespace detail {

// For most styles the hold is the last 5 s, or the whole clip when it is shorter: D = 8 starts at
// 3, D = 4 at 0. The two pristine styles hold for 2.2 s at most, so D = 8 starts at 5.8. A later
// protected time wins over either.
double last_clip_outro_hold_start(double D, std::string_view style_key,
                                  std::optional<double> protected_until) {
  double P = 0;
  // std::clamp requires the upper bound not to be below the lower one, hence the floor of 0 on D.
  if (protected_until && std::isfinite(*protected_until))
    P = std::clamp(*protected_until, 0.0, std::max(0.0, D));
  double hold =
      is_pristine(style_key) ? std::min(2.2, std::max(1.2, D)) : std::min(5.0, std::max(3.0, D));
  return std::max({0.0, D - hold, P});
}

double outro_audio_fade_duration(std::string_view style_key, double final_length,
                                 const std::vector<double>& kill_offsets, double outro_length) {
  // Written as a negated test so that NaN also means no fade.
  if (!(outro_length > 0)) return 0;
  double wanted = style_key == "PRISTINE_HYPE" ? 0.55 : 0.75;
  double available = wanted;
  // Keeps the game audio at full level for 0.35 s after the last kill. In a 6 s segment, a kill at
  // 5.2 leaves a 0.45 s fade; one at 5.5 leaves 0.15 s, which is too short and becomes 0.
  if (!kill_offsets.empty())
    available = final_length - *std::max_element(kill_offsets.begin(), kill_offsets.end()) - 0.35;
  double fade = std::min(wanted, std::max(0.0, available));
  return fade >= 0.25 ? fade : 0.0;
}

// The result enters the filter text unescaped, so only plain hex digits are accepted: "#fa0"
// becomes "0xFFAA00", while "#1234" or a colour name gives the fallback, returned as it stands.
std::string ff_color(const Json& value, std::string_view fallback) {
  if (!value.is_string()) return std::string(fallback);
  std::string s = core::trim(value.get<std::string>());
  if (!s.empty() && s[0] == '#') s.erase(0, 1);
  auto hex = [](const std::string& t) {
    return std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isxdigit(c); });
  };
  if (s.size() == 3 && hex(s)) s = {s[0], s[0], s[1], s[1], s[2], s[2]};
  if (s.size() != 6 || !hex(s)) return std::string(fallback);
  return "0x" + core::upper(s);
}

// One pass for each parser that will read the text, innermost first: drawtext's % expansion, the
// filter's options, then the graph. A "%" becomes \%, then \\%, then \\\\%. The order must stay,
// and the result must be used without quotes, because inside quotes the backslashes would be taken
// literally.
std::string escape_drawtext(std::string_view text) {
  std::string expansion = escape_chars(text, "\\%");
  std::string option = escape_chars(expansion, "\\':=");
  return escape_chars(option, "\\'[],;");
}

std::string outro_editor_draw(const OutroInputs& in, const std::string& message, double offset,
                              double from, const std::function<void(const std::string&)>& log) {
  const Json& e = in.outro_editor;
  auto num = [&](const char* key) -> std::optional<double> {
    const Json* v = member(e, key);
    return v ? finite(*v) : std::nullopt;
  };
  // Clamps before the cast, so a huge number cannot overflow the int: a size of 300.6 rounds to
  // 301 and ends as 240. The fallback is used only when the value is absent or unusable.
  auto whole = [&](const char* key, double lo, double hi, int fallback) {
    auto v = num(key);
    return v ? static_cast<int>(std::clamp(std::nearbyint(*v), lo, hi)) : fallback;
  };
  // x and y are percentages of the frame and place the centre of the text, so 82 becomes
  // w*0.82000-text_w/2.
  double x = std::clamp(num("x").value_or(82.0), 0.0, 100.0);
  double y = std::clamp(num("y").value_or(13.0), 0.0, 100.0);
  int size = whole("size", 18, 240, 44);
  int border = whole("outlineWidth", 0, 16, 2);
  int shadow = whole("shadow", 0, 16, 2);
  const OutroTheme& theme = outro_theme(in.style_key);
  std::optional<FontChoice> font;
  if (const Json* f = member(e, "font"); f && f->is_string())
    font = editor_font(core::trim(f->get<std::string>()), in.fonts_dir);
  // Reached when the editor names no font or one that editor_font does not know.
  if (!font) font = theme_font(theme.message_font, in.fonts_dir);
  if (font->warning && log) log(*font->warning);
  // Stands in for a missing colour, so ff_color takes its fallback path.
  const Json null_json;
  const Json* colour = member(e, "color");
  const Json* outline = member(e, "outlineColor");
  return fmt::format(
      "drawtext=fontfile='{}':text={}:fontsize={}:fontcolor={}:borderw={}:bordercolor={}:"
      "shadowcolor=0x000000@0.7:shadowx={}:shadowy={}:x=w*{:.5f}-text_w/2:y=h*{:.5f}-text_h/2:"
      "enable='gte(t,{})'",
      font_arg(*font), escape_drawtext(message), size,
      ff_color(colour ? *colour : null_json, theme.text_colour), border,
      ff_color(outline ? *outline : null_json, "0x101010"), shadow, shadow, x / 100, y / 100,
      at(offset, from));
}

}  // namespace detail
}  // namespace rvn::render
