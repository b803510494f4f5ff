/*
 * Turns the loosely typed layer settings of a request into records with fixed keys, known choices
 * and bounded numbers. Each normalizer finds fields under their accepted spellings, converts them
 * through the shared text and number readers, and then clamps, rounds or falls back. An absent
 * result means the layer is unusable and should be dropped, while a bad detail inside a usable
 * layer usually just gets its default. Layers with animation pass their cleaned duration on to the
 * keyframe normalizer, so that the points fit the layer.
 */
#include "server/layers.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <map>
#include <vector>

#include "core/crypto.h"
#include "core/text.h"

namespace rvn::server {

namespace {

using core::round_half_even;

// Input is lower-cased before it is compared with these lists, so a new entry must be lower case
// or it can never match. TEXT_FONTS is the exception: fonts are compared exactly as written.
constexpr std::string_view ADJUSTMENT_PRESETS[] = {"cool", "film", "mono",
                                                   "none", "warm", "clarity"};
constexpr std::string_view CAPTION_STYLES[] = {"clean", "impact", "minimal"};
constexpr std::string_view CAPTION_POSITIONS[] = {"top", "bottom", "center"};
constexpr std::string_view CAPTION_ANIMATIONS[] = {"fade", "none"};
constexpr std::string_view MOTIONS[] = {"auto", "clean", "velocity"};
constexpr std::string_view BLUR_PRESETS[] = {"cool", "mist", "soft", "vivid"};
constexpr std::string_view CANVAS_PATTERNS[] = {"dots", "grid", "stripes"};
constexpr std::string_view MASK_KINDS[] = {
    "oval", "rect", "round", "ellipse", "rounded", "rectangle", "rounded_rectangle"};
constexpr std::string_view TEXT_FONTS[] = {"Segoe UI", "Bebas Neue", "Anton", "Arial"};
constexpr std::string_view TEXT_ANIMATIONS[] = {
    "pop", "fade", "none", "slide_up", "slide_down", "slide_left", "slide_right"};
constexpr std::string_view TEXT_EFFECTS[] = {"neon", "clean", "shadow"};
constexpr std::string_view EFFECT_KINDS[] = {"blur",   "glow",     "flash",     "shake",
                                             "impact", "vignette", "chromatic", "scanlines"};
constexpr std::string_view VIDEO_PLACEMENTS[] = {"above", "below"};
constexpr std::string_view VIDEO_FITS[] = {"cover", "contain"};

// `key` is matched against lower-cased input and stored in the record; `name` is only the layer's
// default name.
struct Sticker {
  std::string_view key;
  std::string_view name;
};
constexpr Sticker STICKERS[] = {{"target", "Target"}, {"bolt", "Bolt"},   {"fire", "Fire"},
                                {"crown", "Crown"},   {"skull", "Skull"}, {"gg", "GG"}};

constexpr char DEFAULT_CANVAS_COLOR[] = "#11151C";
constexpr char DEFAULT_CANVAS_ACCENT[] = "#2FD6C7";

// ---- Text as the page's values are read: code points, not bytes. ----

// Length of the UTF-8 sequence starting at s[i]; 1 for a byte that starts no valid sequence, so
// malformed text is still walked without losing bytes.
size_t sequence_length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  // C0, C1 and everything from F5 up can start no valid sequence and give 0, as do stray
  // continuation bytes.
  size_t need = b < 0x80                 ? 1
                : b >= 0xC2 && b <= 0xDF ? 2
                : b >= 0xE0 && b <= 0xEF ? 3
                : b >= 0xF0 && b <= 0xF4 ? 4
                                         : 0;
  // Also catches a sequence cut off by the end of the text: E2 82 needs three bytes but has two,
  // so each is walked alone.
  if (need <= 1 || i + need > s.size()) return 1;
  // The second byte has a narrower range after four lead bytes: E0 and F0 would otherwise allow
  // overlong forms, ED would allow surrogates, and F4 would allow values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b == 0xE0) lo = 0xA0;
  if (b == 0xED) hi = 0x9F;
  if (b == 0xF0) lo = 0x90;
  if (b == 0xF4) hi = 0x8F;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 1;
  for (size_t k = 2; k < need; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 1;
  }
  return need;
}

// `len` must come from sequence_length() for the same position, as nothing is checked again here.
// Bytes E3 80 80 give 3, then 0xC0, then 0x3000, the ideographic space, which is_blank() accepts.
char32_t code_point(std::string_view s, size_t i, size_t len) {
  auto byte = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  if (len == 1) return byte(i);
  char32_t c = byte(i) & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (byte(i + k) & 0x3F);
  return c;
}

// Every character that counts as whitespace in the reference's text handling, not only ASCII.
bool is_blank(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Position and length count bytes, so they can be used directly with substr.
struct Char {
  size_t pos, len;
  bool blank;
};

std::vector<Char> chars_of(std::string_view s) {
  std::vector<Char> out;
  for (size_t i = 0; i < s.size();) {
    size_t len = sequence_length(s, i);
    out.push_back({i, len, is_blank(code_point(s, i, len))});
    i += len;
  }
  return out;
}

std::string strip(std::string_view s) {
  auto chars = chars_of(s);
  size_t b = 0, e = chars.size();
  while (b < e && chars[b].blank) ++b;
  while (e > b && chars[e - 1].blank) --e;
  // All-blank text ends here, before the last character is looked up at e - 1, which would not
  // exist for empty input.
  if (b == e) return {};
  return std::string(s.substr(chars[b].pos, chars[e - 1].pos + chars[e - 1].len - chars[b].pos));
}

// Runs of blanks become one space; the ends are trimmed.
std::string collapse(std::string_view s) {
  std::string out;
  bool pending = false;
  for (const Char& c : chars_of(s)) {
    if (c.blank) {
      // A blank run is only remembered, and only once some text has been written. Leading blanks
      // therefore vanish, and trailing ones are never output because no character follows: "  a \t
      // b " becomes "a b".
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out.append(s.substr(c.pos, c.len));
  }
  return out;
}

// Counts characters, not bytes, and steps over whole sequences, so a multi-byte character is never
// split. Cutting "héllo" to 2 keeps the three bytes of "hé".
std::string cut(std::string_view s, size_t max_chars) {
  size_t i = 0;
  for (size_t n = 0; i < s.size() && n < max_chars; ++n) i += sequence_length(s, i);
  return std::string(s.substr(0, i));
}

// Lower-cases for comparison with the ASCII choice sets. The Kelvin sign is the one non-ASCII
// letter whose lower case is an ASCII letter, so it is folded too.
std::string lower(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      // The sign takes three bytes: two are skipped here, the third by the loop.
      i += 2;
    } else {
      char c = s[i];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

// ---- Reading values of the request body. ----

const Json* field(const Json& obj, std::string_view key) {
  // The result points into `obj` and is valid only while that object lives unchanged. A value that
  // is not an object has no fields, so callers need no type check of their own.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// Two spellings of one field: the first wins whenever it is present at all, even as null.
const Json* either(const Json& obj, std::string_view first, std::string_view second) {
  // With {"w": null, "width": 0.5} the null is returned and the reader then uses its default; 0.5
  // is not looked at. first_given() would go on to the second key.
  const Json* v = field(obj, first);
  return v ? v : field(obj, second);
}

// false, 0 and text made of spaces count as given.
bool blank_value(const Json* v) {
  return !v || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty());
}

// "a, else b": the first key whose value is not absent, null or empty text.
const Json* first_given(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json* v = field(obj, key);
    if (!blank_value(v)) return v;
  }
  return nullptr;
}

// The value as text, the way the reference prints scalars (True, 4.0, 1e+16); lists and objects
// have no text form here and read as empty.
std::string as_text(const Json* v) {
  if (!v) return {};
  switch (v->type()) {
    case Json::value_t::string:
      return v->get<std::string>();
    case Json::value_t::boolean:
      return v->get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(v->get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v->get<std::uint64_t>());
    case Json::value_t::number_float:
      return core::num(v->get<double>());
    default:
      return {};
  }
}

// Decimal text as the reference's float() reads it: blanks around, a sign, digits with single
// underscores between them, an optional fraction and exponent, or inf/infinity/nan.
std::optional<double> number_from_text(std::string_view text) {
  std::string s = lower(strip(text));
  size_t i = 0;
  std::string clean;
  // `clean` collects the accepted characters without underscores, for the conversion at the end.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
  std::string_view rest = std::string_view(s).substr(i);
  if (rest == "inf" || rest == "infinity") {
    return clean == "-" ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
  }
  // Takes digits from position i on and reports whether there were any. An underscore is dropped
  // only between two digits: "1_000" reads as 1000, while "1__0" stops after the 1 and is refused
  // by the final length check.
  auto digits = [&]() {
    size_t start = i;
    while (i < s.size()) {
      if (s[i] >= '0' && s[i] <= '9') {
        clean += s[i++];
      } else if (s[i] == '_' && i > start && i + 1 < s.size() && s[i + 1] >= '0' &&
                 s[i + 1] <= '9') {
        ++i;
      } else {
        break;
      }
    }
    return i > start;
  };
  bool whole = digits();
  bool fraction = false;
  if (i < s.size() && s[i] == '.') {
    clean += s[i++];
    fraction = digits();
  }
  // One side of the point is enough, so "5." and ".5" are numbers and "." is not.
  if (!whole && !fraction) return std::nullopt;  // also "nan": not a number
  if (i < s.size() && s[i] == 'e') {
    clean += s[i++];
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    if (!digits()) return std::nullopt;
  }
  // Anything left over makes the whole text invalid, such as "12px" or hexadecimal "0x10".
  if (i != s.size()) return std::nullopt;
  // The form has been checked already, so no end pointer is needed. A huge exponent gives
  // infinity, which the callers' clamps bring back into range.
  return std::strtod(clean.c_str(), nullptr);
}

// A JSON number or numeric text. true/false are not numbers, and neither is NaN: it would pass
// every clamp untouched and reach a filter graph.
std::optional<double> as_number(const Json* v) {
  // Infinity is let through on purpose of the clamping that follows: "inf" for a field limited to
  // 1.0 becomes 1.0. Null, lists and objects are not numbers.
  if (!v) return std::nullopt;
  double x;
  switch (v->type()) {
    case Json::value_t::number_integer:
      x = static_cast<double>(v->get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      x = static_cast<double>(v->get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      x = v->get<double>();
      break;
    case Json::value_t::string: {
      auto parsed = number_from_text(v->get_ref<const std::string&>());
      if (!parsed) return std::nullopt;
      x = *parsed;
      break;
    }
    default:
      return std::nullopt;
  }
  if (std::isnan(x)) return std::nullopt;
  return x;
}

double clamp(double x, double lo, double hi) {
  // NaN must be excluded before this, since both comparisons would be false and it would come out
  // unchanged.
  double out = x < lo ? lo : x > hi ? hi : x;
  return out == 0 ? 0.0 : out;  // never a "-0.0" in a record
}

// Adding 0.0 turns a negative zero, which rounding a tiny negative number can give, into plain
// zero.
double round3(double x) { return round_half_even(x, 3) + 0.0; }
double round4(double x) { return round_half_even(x, 4) + 0.0; }

// Unit(default, lo, hi): clamped and rounded to four decimals; the default when not a number.
double unit(const Json* v, double fallback, double lo = 0.0, double hi = 1.0) {
  // The default is returned as it is, neither clamped nor rounded, so callers must pass one that
  // already fits.
  auto n = as_number(v);
  return n ? round4(clamp(*n, lo, hi)) : fallback;
}

template <size_t N>
bool one_of(std::string_view text, const std::string_view (&allowed)[N]) {
  return std::find(std::begin(allowed), std::end(allowed), text) != std::end(allowed);
}

// Lower-cased choice: absent when the value (or the default, for an absent, null or empty value)
// is outside `allowed` after trimming and lower-casing.
template <size_t N>
std::optional<std::string> choice(const Json* v, std::string_view fallback_text,
                                  const std::string_view (&allowed)[N]) {
  // A list or object reads as empty text, which is in none of the sets, so it is rejected instead
  // of getting the default.
  std::string text = lower(strip(blank_value(v) ? std::string(fallback_text) : as_text(v)));
  if (!one_of(text, allowed)) return std::nullopt;
  return text;
}

// Also replaces unknown values by the default, where choice() lets the caller drop the whole
// layer.
template <size_t N>
std::string choice_or(const Json* v, std::string_view fallback,
                      const std::string_view (&allowed)[N]) {
  return choice(v, fallback, allowed).value_or(std::string(fallback));
}

// The result is only trimmed and lower-cased, not checked; each caller must compare it with the
// modes it knows.
std::string mode_of(const Json& obj, std::initializer_list<std::string_view> keys,
                    std::string_view fallback) {
  const Json* v = first_given(obj, keys);
  return lower(strip(v ? as_text(v) : std::string(fallback)));
}

// Clamped numbers of one layer are read as a group: any one that is present but not a number
// sends the whole group back to its defaults.
struct Grouped {
  const Json* value;
  double fallback;
};

// Results keep the order of `fields`, and callers pick them by index, so a new field must be added
// at the end or the indices adjusted. A JSON null counts as present and not a number: {"start": 5,
// "duration": null} loses its start of 5 too.
std::vector<double> read_group(std::initializer_list<Grouped> fields) {
  std::vector<double> out;
  for (const Grouped& g : fields) {
    if (!g.value) {
      out.push_back(g.fallback);
    } else if (auto n = as_number(g.value)) {
      out.push_back(*n);
    } else {
      // Values accepted before the bad one are thrown away as well, so the group is never a mix.
      out.clear();
      for (const Grouped& d : fields) out.push_back(d.fallback);
      return out;
    }
  }
  return out;
}

std::string layer_id(const Json& obj) {
  // Scalars are accepted, so the id 7 becomes "7". Ids are not compared with those of other
  // layers.
  std::string id = cut(as_text(field(obj, "id")), 48);
  if (!id.empty()) return id;
  static constexpr char HEX[] = "0123456789abcdef";
  // Six random bytes give twelve hex digits, high half first: 0x3F adds "3f".
  for (unsigned char b : core::random_bytes(6)) {
    id += HEX[b >> 4];
    id += HEX[b & 0x0F];
  }
  return id;
}

std::string layer_name(const Json& obj, std::string_view fallback) {
  std::string name = as_text(field(obj, "name"));
  return cut(name.empty() ? fallback : name, 120);
}

// `duration` must be the layer's cleaned value, as it limits the times of the points. When no
// point is usable, the key is left out rather than written as an empty list.
void add_keyframes(Json& out, const Json& obj, double duration,
                   std::span<const KeyframeProperty> properties) {
  const Json* raw = field(obj, "keyframes");
  if (!raw) return;
  if (auto frames = normalize_keyframes(*raw, Json(duration), properties)) {
    out["keyframes"] = std::move(*frames);
  }
}

}  // namespace

// Clamped but not rounded, unlike the numbers of the layers; anything that is not a number means
// unchanged volume, 1.0.
double normalize_gain(const Json& raw) {
  auto n = as_number(&raw);
  return n ? clamp(*n, 0.0, 2.0) : 1.0;
}

std::string normalize_motion(const Json& raw) { return choice_or(&raw, "auto", MOTIONS); }

std::optional<Json> normalize_adjustment(const Json& raw) {
  if (!raw.is_object()) return std::nullopt;
  auto preset = choice(field(raw, "preset"), "none", ADJUSTMENT_PRESETS);
  // An unknown preset and "none" both mean no adjustment, and so does a missing one, because
  // "none" is the default.
  if (!preset || *preset == "none") return std::nullopt;
  auto n = as_number(field(raw, "strength"));
  // Rounded before the zero test, so no record ever carries a strength of 0.0.
  double strength = round3(n ? clamp(*n, 0.0, 1.0) : 0.55);
  // A strength of 0.0004 rounds to 0.0 and is dropped here.
  if (strength == 0) return std::nullopt;
  Json out = Json::object();
  out["preset"] = *preset;
  out["strength"] = strength;
  return out;
}

std::optional<Json> normalize_caption(const Json& raw) {
  if (!raw.is_object()) return std::nullopt;
  // Blanks are collapsed before the cut, so long runs of them do not use up the 80 characters.
  std::string text = cut(collapse(as_text(field(raw, "text"))), 80);
  if (text.empty()) return std::nullopt;
  Json out = Json::object();
  out["text"] = text;
  out["style"] = choice_or(field(raw, "style"), "impact", CAPTION_STYLES);
  out["position"] = choice_or(field(raw, "position"), "bottom", CAPTION_POSITIONS);
  out["animation"] = choice_or(field(raw, "animation"), "fade", CAPTION_ANIMATIONS);
  return out;
}

std::optional<Json> normalize_canvas(const Json& raw) {
  if (!raw.is_object()) return std::nullopt;
  std::string mode = mode_of(raw, {"mode", "type"}, "none");
  Json out = Json::object();
  if (mode == "blur" || mode == "blurred") {
    out["mode"] = "blur";
    out["intensity"] = unit(field(raw, "intensity"), 0.65);
    out["scale"] = unit(field(raw, "scale"), 0.88, 0.5, 1.0);
    // Written only if the request names a preset; an unknown or null one becomes "soft", while a
    // missing one leaves the key out.
    if (const Json* preset = field(raw, "preset")) {
      out["preset"] = choice_or(preset, "soft", BLUR_PRESETS);
    }
  } else if (mode == "color") {
    out["mode"] = "color";
    // A missing colour is passed on as null, which normalize_color() answers with the default.
    out["color"] = normalize_color(raw.value("color", Json()), DEFAULT_CANVAS_COLOR);
    out["scale"] = unit(field(raw, "scale"), 0.88, 0.5, 1.0);
  } else if (mode == "pattern" || mode == "texture") {
    out["mode"] = "pattern";
    out["pattern"] = choice_or(field(raw, "pattern"), "grid", CANVAS_PATTERNS);
    out["color"] = normalize_color(raw.value("color", Json()), DEFAULT_CANVAS_COLOR);
    out["accent"] = normalize_color(raw.value("accent", Json()), DEFAULT_CANVAS_ACCENT);
    out["strength"] = unit(field(raw, "strength"), 0.42);
    out["scale"] = unit(field(raw, "scale"), 0.88, 0.5, 1.0);
  } else {
    return std::nullopt;  // "off", "none", "original" and anything unknown
  }
  return out;
}

std::optional<Json> normalize_mask(const Json& raw) {
  if (!raw.is_object()) return std::nullopt;
  std::string kind = mode_of(raw, {"type", "shape"}, "rectangle");
  if (!one_of(kind, MASK_KINDS)) return std::nullopt;
  // Only a real false switches the mask off; 0, null or the text "false" leave it on.
  const Json* enabled = field(raw, "enabled");
  if (enabled && enabled->is_boolean() && !enabled->get<bool>()) return std::nullopt;
  std::string shape = (kind == "rect" || kind == "rectangle") ? "rectangle"
                      : (kind == "oval" || kind == "ellipse") ? "ellipse"
                                                              : "rounded";
  // The size is settled first because it limits the position.
  double w = unit(either(raw, "w", "width"), 0.84, 0.05, 1.0);
  double h = unit(either(raw, "h", "height"), 0.84, 0.05, 1.0);
  // Keeps the mask inside the frame by moving it, not shrinking it: with w 0.84, an x of 0.5
  // becomes 0.16. The extra rounding removes the noise that the subtraction can leave.
  double x = round4(std::min(unit(field(raw, "x"), 0.08), 1.0 - w));
  double y = round4(std::min(unit(field(raw, "y"), 0.08), 1.0 - h));
  Json out = Json::object();
  out["type"] = shape;
  out["x"] = x;
  out["y"] = y;
  out["w"] = w;
  out["h"] = h;
  if (shape == "rectangle" && !field(raw, "feather") && !field(raw, "radius")) return out;
  double feather = unit(field(raw, "feather"), 0.0);
  if (feather > 0) out["feather"] = feather;
  // Rounded masks carry a radius in every case, while a feather of zero is left out.
  if (shape == "rounded") out["radius"] = unit(field(raw, "radius"), 0.18, 0.0, 0.5);
  return out;
}

// Gives the points sorted by time with unique times, or nothing when none is usable. An empty
// `properties` selects the default set, and a duration that is not a number counts as 2 seconds.
std::optional<Json> normalize_keyframes(const Json& raw, const Json& duration,
                                        std::span<const KeyframeProperty> properties) {
  if (!raw.is_array()) return std::nullopt;
  if (properties.empty()) properties = DEFAULT_KEYFRAME_PROPERTIES;
  auto d = as_number(&duration);
  double limit = d ? clamp(*d, 0.05, 86400.0) : 2.0;
  std::map<double, Json> by_time;  // equal times: the later point replaces the earlier one
  // Two limits apply: the first 48 points in the request's order are read, and at most 32 of the
  // result, the earliest in time, are kept.
  size_t count = std::min<size_t>(raw.size(), 48);
  for (size_t i = 0; i < count; ++i) {
    const Json& point = raw[i];
    if (!point.is_object()) continue;
    const Json* t = first_given(point, {"t", "time"});
    double time = 0.0;
    if (t) {
      auto n = as_number(t);
      // A time that cannot be read drops the point, whereas a missing one means 0.
      if (!n) continue;
      time = *n;
    }
    // Rounded before it is used as the key, so 1.0001 and 1.0004 are the same point. Points beyond
    // the end are moved to the limit, where the last one read wins.
    time = round3(clamp(time, 0.0, limit));
    Json out = Json::object();
    out["t"] = time;
    for (const KeyframeProperty& p : properties) {
      // Missing or unreadable properties are left out of the point rather than filled with a
      // default.
      if (auto n = as_number(field(point, p.name)))
        out[std::string(p.name)] = round4(clamp(*n, p.lo, p.hi));
    }
    // Only "t" is there, so the point would animate nothing.
    if (out.size() == 1) continue;
    by_time[time] = std::move(out);
  }
  if (by_time.empty()) return std::nullopt;
  Json frames = Json::array();
  for (auto& [time, point] : by_time) {
    if (frames.size() == 32) break;
    frames.push_back(std::move(point));
  }
  return frames;
}

// Returns "#" and six upper-case hex digits, or the fallback exactly as given. "#2fd" becomes
// "#22FFDD", and the number 112233 becomes "#112233".
std::string normalize_color(const Json& raw, std::string_view fallback) {
  if (raw.is_null()) return std::string(fallback);
  std::string text = strip(as_text(&raw));
  if (!text.empty() && text[0] == '#') text.erase(0, 1);
  auto is_hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  // Empty text passes this test and is caught by the length check below.
  if (!std::all_of(text.begin(), text.end(), is_hex)) return std::string(fallback);
  // The list copies the old characters before the assignment replaces them.
  if (text.size() == 3) text = {text[0], text[0], text[1], text[1], text[2], text[2]};
  if (text.size() != 6) return std::string(fallback);
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "#" + text;
}

std::optional<Json> normalize_text_layer(const Json& raw) {
  if (!raw.is_object()) return std::nullopt;
  std::string text = cut(collapse(as_text(field(raw, "text"))), 140);
  if (text.empty()) return std::nullopt;
  const Json* font_value = field(raw, "font");
  std::string font = blank_value(font_value) ? "Anton" : strip(as_text(font_value));
  // An unknown font does not drop the layer. The comparison is case-sensitive, so "anton" also
  // ends up as "Anton", but "arial" does too.
  if (!one_of(font, TEXT_FONTS)) font = "Anton";
  // These five fall back together, while opacity, x and y are read one by one below and cannot
  // reset them.
  auto g = read_group({{field(raw, "start"), 0.0},
                       {field(raw, "duration"), 2.0},
                       {either(raw, "size", "fontSize"), 64.0},
                       {field(raw, "outlineWidth"), 3.0},
                       {field(raw, "shadow"), 2.0}});
  double duration = round3(clamp(g[1], 0.05, 60.0));
  Json out = Json::object();
  out["id"] = layer_id(raw);
  out["text"] = text;
  out["font"] = font;
  // The size is rounded, but the outline and shadow widths are truncated: 63.6 becomes 64, while
  // an outline of 3.9 becomes 3.
  out["size"] = static_cast<std::int64_t>(round_half_even(clamp(g[2], 12.0, 240.0), 0));
  out["color"] = normalize_color(raw.value("color", Json()), "#FFFFFF");
  out["outlineColor"] = normalize_color(raw.value("outlineColor", Json()), "#11151C");
  out["outlineWidth"] = static_cast<std::int64_t>(std::trunc(clamp(g[3], 0.0, 16.0)));
  out["shadow"] = static_cast<std::int64_t>(std::trunc(clamp(g[4], 0.0, 16.0)));
  out["opacity"] = unit(field(raw, "opacity"), 1.0);
  out["x"] = unit(field(raw, "x"), 50.0, 0.0, 100.0);
  out["y"] = unit(field(raw, "y"), 50.0, 0.0, 100.0);
  out["start"] = round3(clamp(g[0], 0.0, 600.0));
  out["duration"] = duration;
  out["effect"] = choice_or(field(raw, "effect"), "clean", TEXT_EFFECTS);
  out["inAnimation"] =
      choice_or(either(raw, "inAnimation", "in_animation"), "fade", TEXT_ANIMATIONS);
  out["outAnimation"] =
      choice_or(either(raw, "outAnimation", "out_animation"), "fade", TEXT_ANIMATIONS);
  add_keyframes(out, raw, duration, TEXT_KEYFRAME_PROPERTIES);
  return out;
}

std::optional<Json> normalize_picture_layer(const Json& raw, const fs::path& media_dir) {
  if (!raw.is_object()) return std::nullopt;
  std::string key = lower(strip(as_text(either(raw, "stickerKey", "sticker_key"))));
  const Sticker* sticker = nullptr;
  for (const Sticker& s : STICKERS) {
    if (s.key == key) sticker = &s;
  }
  auto image = local_image_path(as_text(either(raw, "path", "url")), media_dir);
  // One of the two is enough. If both are given, both are recorded and the name comes from the
  // sticker.
  if (!sticker && !image) return std::nullopt;
  auto g = read_group({{field(raw, "start"), 0.0},
                       {field(raw, "duration"), 2.0},
                       {field(raw, "x"), 50.0},
                       {field(raw, "y"), 50.0},
                       {field(raw, "width"), 32.0},
                       {field(raw, "opacity"), 1.0}});
  double duration = round3(clamp(g[1], 0.05, 60.0));
  Json out = Json::object();
  out["id"] = layer_id(raw);
  // The image is used only when there is no sticker, and the check above guarantees it exists
  // then.
  out["name"] = layer_name(raw, sticker ? std::string(sticker->name) : image->filename().string());
  out["path"] = image ? image->string() : std::string();
  out["stickerKey"] = sticker ? std::string(sticker->key) : std::string();
  out["x"] = round3(clamp(g[2], 0.0, 100.0));
  out["y"] = round3(clamp(g[3], 0.0, 100.0));
  out["width"] = round3(clamp(g[4], 1.0, 100.0));
  out["opacity"] = round3(clamp(g[5], 0.0, 1.0));
  out["start"] = round3(clamp(g[0], 0.0, 600.0));
  out["duration"] = duration;
  add_keyframes(out, raw, duration, PICTURE_KEYFRAME_PROPERTIES);
  return out;
}

std::optional<Json> normalize_effect_layer(const Json& raw) {
  if (!raw.is_object()) return std::nullopt;
  // A missing effect means "flash", but an unknown one drops the layer.
  std::string effect = mode_of(raw, {"effect", "type"}, "flash");
  if (!one_of(effect, EFFECT_KINDS)) return std::nullopt;
  auto g = read_group(
      {{field(raw, "start"), 0.0}, {field(raw, "duration"), 0.18}, {field(raw, "strength"), 0.65}});
  Json out = Json::object();
  out["id"] = layer_id(raw);
  out["effect"] = effect;
  out["start"] = round3(clamp(g[0], 0.0, 600.0));
  out["duration"] = round3(clamp(g[1], 0.05, 20.0));
  out["strength"] = round3(clamp(g[2], 0.0, 1.0));
  return out;
}

std::optional<Json> normalize_audio_layer(const Json& raw, const fs::path& media_dir) {
  if (!raw.is_object()) return std::nullopt;
  auto path = local_audio_path(as_text(either(raw, "path", "url")), media_dir);
  // Without a resolved file there is nothing to play, so the layer is dropped before the other
  // fields are read.
  if (!path) return std::nullopt;
  auto g = read_group({{field(raw, "start"), 0.0},
                       {field(raw, "duration"), 4.0},
                       {either(raw, "volume", "gain"), 1.0},
                       {either(raw, "fadeIn", "fade_in"), 0.0},
                       {either(raw, "fadeOut", "fade_out"), 0.0}});
  double duration = round3(clamp(g[1], 0.05, 600.0));
  Json out = Json::object();
  out["id"] = layer_id(raw);
  out["name"] = layer_name(raw, path->filename().string());
  out["path"] = path->string();
  out["start"] = round3(clamp(g[0], 0.0, 600.0));
  out["duration"] = duration;
  out["volume"] = round3(clamp(g[2], 0.0, 2.0));
  // Each fade may take up to half of the layer, so that the two do not overlap: with a duration of
  // 3, a fade of 2 becomes 1.5.
  out["fadeIn"] = round3(clamp(g[3], 0.0, duration / 2));
  out["fadeOut"] = round3(clamp(g[4], 0.0, duration / 2));
  return out;
}

std::optional<Json> normalize_video_layer(const Json& raw, const ClipPathLookup& clip_path) {
  if (!raw.is_object()) return std::nullopt;
  // The request names a clip only by its id; path and id in the record come from the lookup's
  // answer, not from the request.
  auto clip = registered_video_path(as_text(either(raw, "clipId", "clip_id")), clip_path);
  if (!clip) return std::nullopt;
  std::string placement = choice_or(field(raw, "placement"), "above", VIDEO_PLACEMENTS);
  // The default depends on the placement: "cover" for a video below, "contain" for one above. A
  // valid "fit" in the request still takes precedence.
  std::string_view fit = placement == "below" ? "cover" : "contain";
  // Eight values share one group here, so an unreadable opacity also resets the times and the
  // position.
  auto g = read_group({{field(raw, "start"), 0.0},
                       {field(raw, "duration"), 4.0},
                       {either(raw, "sourceStart", "source_start"), 0.0},
                       {field(raw, "x"), 50.0},
                       {field(raw, "y"), 50.0},
                       {field(raw, "width"), 36.0},
                       {field(raw, "opacity"), 1.0},
                       {field(raw, "foregroundScale"), 0.88}});
  double duration = round3(clamp(g[1], 0.05, 600.0));
  Json out = Json::object();
  out["id"] = layer_id(raw);
  out["name"] = layer_name(raw, clip->path.filename().string());
  out["clipId"] = clip->clip_id;
  out["src"] = clip->path.string();
  out["placement"] = placement;
  out["start"] = round3(clamp(g[0], 0.0, 600.0));
  out["duration"] = duration;
  out["sourceStart"] = round3(clamp(g[2], 0.0, 36000.0));
  out["x"] = round3(clamp(g[3], 0.0, 100.0));
  out["y"] = round3(clamp(g[4], 0.0, 100.0));
  out["width"] = round3(clamp(g[5], 1.0, 100.0));
  out["opacity"] = round3(clamp(g[6], 0.0, 1.0));
  out["foregroundScale"] = round3(clamp(g[7], 0.5, 1.0));
  out["fit"] = choice_or(field(raw, "fit"), fit, VIDEO_FITS);
  add_keyframes(out, raw, duration, VIDEO_KEYFRAME_PROPERTIES);
  return out;
}

}  // namespace rvn::server
