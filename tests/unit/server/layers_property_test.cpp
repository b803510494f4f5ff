// Random request values, thousands of them, thrown at every normaliser: none may throw, and
// every answer must be absent or a closed record whose numbers lie in their ranges and whose
// choices lie in their sets. The seed is fixed so a failure repeats.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "server/layers.h"
#include "testkit/testkit.h"

namespace rvn::server {
namespace {

namespace fs = std::filesystem;
using Set = std::set<std::string>;

// Field names from the different record kinds, with both spellings where there are two, so that
// random objects often hit a name a normaliser reads. Adding or removing an entry changes the
// range of the draw, and with it the inputs that the fixed seed produces.
const char* const KEYS[] = {"id",
                            "text",
                            "name",
                            "font",
                            "size",
                            "fontSize",
                            "color",
                            "outlineColor",
                            "outlineWidth",
                            "shadow",
                            "opacity",
                            "x",
                            "y",
                            "w",
                            "h",
                            "width",
                            "height",
                            "start",
                            "duration",
                            "effect",
                            "type",
                            "mode",
                            "inAnimation",
                            "in_animation",
                            "outAnimation",
                            "out_animation",
                            "keyframes",
                            "t",
                            "time",
                            "path",
                            "url",
                            "stickerKey",
                            "sticker_key",
                            "volume",
                            "gain",
                            "fadeIn",
                            "fade_in",
                            "fadeOut",
                            "fade_out",
                            "clipId",
                            "clip_id",
                            "placement",
                            "sourceStart",
                            "source_start",
                            "foregroundScale",
                            "fit",
                            "preset",
                            "strength",
                            "style",
                            "position",
                            "animation",
                            "intensity",
                            "scale",
                            "pattern",
                            "accent",
                            "shape",
                            "enabled",
                            "feather",
                            "radius"};

// Valid choices sit beside near misses, such as other case, extra blanks or a wrong ending. The
// number-like strings include overflow, nan and half-written exponents. The paths try to leave the
// media folder by dots, percent escapes, a doubled slash and a link, and the files they aim at in
// the outside folder do exist.
const char* const WORDS[] = {"blur",
                             "Blurred",
                             " COLOR ",
                             "pattern",
                             "texture",
                             "off",
                             "warm",
                             "sepia",
                             "none",
                             "oval",
                             "rect",
                             "rounded_rectangle",
                             "ellipse",
                             "anton",
                             "Anton",
                             "Bebas Neue",
                             "crown",
                             "GG",
                             "s\xE2\x84\xAAull",
                             "below",
                             "above",
                             "cover",
                             "contain",
                             "fade",
                             "slide_up",
                             "neon",
                             "glow",
                             "scanlines",
                             "vivid",
                             "dots",
                             "#abc",
                             "ff0000",
                             "#GGGGGG",
                             "red",
                             "c1",
                             " c1 ",
                             "gone",
                             "still",
                             "1e999",
                             "-1e999",
                             "nan",
                             "-inf",
                             "Infinity",
                             "  12 ",
                             "1_0",
                             "0x10",
                             "1e",
                             ".",
                             "-0",
                             "1.5",
                             "",
                             " ",
                             "\t\n",
                             "/media/pic.png",
                             "/media/song.mp3",
                             "$MEDIA/pic.png",
                             "$MEDIA/song.mp3",
                             "/media/../outside/away.png",
                             "/media/../outside/away.mp3",
                             "/media/link.png",
                             "/media/sub",
                             "/media/",
                             "/media//etc/passwd",
                             "~/pic.png",
                             "/etc/passwd",
                             "$MEDIA/../outside/away.png",
                             "/media/%2e%2e/outside/away.png",
                             "/media/sub/../../outside/away.mp3",
                             "..",
                             "../../../../etc/passwd"};

// Builds JSON values from one random engine. The methods call each other and draw from the same
// sequence, so an extra draw anywhere shifts the values that follow it.
class RandomJson {
 public:
  explicit RandomJson(const fs::path& media) : media_(media.string()) {}

  // The depth left limits nesting. Lists and objects are cases 6 to 8 and can be drawn only while
  // depth is above zero; they pass on one less, so the recursion ends. Text and objects take two
  // cases apiece and so come up twice as often as a list.
  Json value(int depth) {
    switch (pick(depth > 0 ? 9 : 6)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 0;
      case 2:
        return number();
      case 3:
      case 4:
        return text();
      case 5:
        return Json(pick(4) == 0 ? "" : WORDS[pick(std::size(WORDS))]);
      case 6:
        return array(depth - 1);
      case 7:
      case 8:
        return object(depth - 1);
    }
    return nullptr;
  }

  Json number() {
    // Values that upset clamping and rounding: not a number, both infinities, the largest and
    // smallest magnitudes and negative zero. 2.675 is stored slightly below the decimal it shows,
    // so rounding it to two places gives 2.67.
    static const double SPECIAL[] = {std::numeric_limits<double>::quiet_NaN(),
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(),
                                     std::numeric_limits<double>::max(),
                                     -std::numeric_limits<double>::max(),
                                     std::numeric_limits<double>::denorm_min(),
                                     -0.0,
                                     0.5,
                                     1e20,
                                     -1e20,
                                     0.00005,
                                     2.675};
    switch (pick(5)) {
      case 0:
        return SPECIAL[pick(std::size(SPECIAL))];
      case 1:
        // The 64 random bits are read as signed, so about half of these integers are negative and
        // most are far outside the ranges checked below.
        return static_cast<std::int64_t>(rng_());
      case 2:
        // The top three unsigned values do not fit a signed 64-bit integer, so a normaliser that
        // reads integers as signed would see them wrap to negative numbers.
        return std::numeric_limits<std::uint64_t>::max() - pick(3);
      case 3:
        // Small integers from -50 to 149, which land on both sides of limits such as 0, 12 and
        // 100.
        return static_cast<int>(pick(200)) - 50;
      default:
        return std::uniform_real_distribution<double>(-1000, 1000)(rng_);
    }
  }

  // Valid UTF-8 with control characters, blanks of every kind, multi-byte letters and the odd
  // very long run.
  Json text() {
    // The entries are whole characters, so joining them in whatever order stays valid UTF-8. A
    // lone byte of a multi-byte letter must not be added here.
    static const char* const PIECES[] = {"a",
                                         "Z",
                                         " ",
                                         "\t",
                                         "\n",
                                         "\r",
                                         "\x01",
                                         "\x1f",
                                         "\x7f",
                                         "'",
                                         "\\",
                                         ":",
                                         ";",
                                         ",",
                                         "[",
                                         "%",
                                         "\xC3\xA9",
                                         "\xE2\x80\xA8",
                                         "\xE3\x80\x80",
                                         "\xC2\xA0",
                                         "\xF0\x9F\x94\xA5",
                                         "#",
                                         "/",
                                         "..",
                                         "0",
                                         "9",
                                         "e",
                                         "_",
                                         "."};
    std::string s;
    // One text in forty has 2000 to 5999 pieces, far beyond the limits of 48 to 140 characters;
    // the others have 0 to 23.
    size_t n = pick(40) == 0 ? 2000 + pick(4000) : pick(24);
    for (size_t i = 0; i < n; ++i) s += PIECES[pick(std::size(PIECES))];
    if (pick(3) == 0) s = media_ + "/" + s;
    // The zero byte is added as a one-character string, because appending a literal would stop at
    // that byte and add nothing.
    if (pick(8) == 0) s += std::string(1, '\0');
    return s;
  }

  Json array(int depth) {
    if (pick(40) == 0) {  // a deep chain of lists
      Json deep = Json::array();
      // Each turn wraps the list built so far in a new one, giving 301 levels regardless of depth.
      // Json::array is spelled out because plain braces around a single value may be taken as a
      // copy of it.
      for (int i = 0; i < 300; ++i) deep = Json::array({deep});
      return deep;
    }
    Json a = Json::array();
    // One list in ten has 40 to 79 entries, more than the 32 keyframes a record may hold. Half of
    // the entries are objects, since a keyframe is one.
    size_t n = pick(10) == 0 ? 40 + pick(40) : pick(5);
    for (size_t i = 0; i < n; ++i) a.push_back(pick(2) ? object(depth) : value(depth));
    return a;
  }

  Json object(int depth) {
    Json o = Json::object();
    size_t n = pick(8);
    for (size_t i = 0; i < n; ++i) {
      // One key in six is random text, so unknown names, long names and names with control
      // characters occur too. A key drawn twice overwrites its earlier value.
      std::string key = pick(6) == 0 ? text().get<std::string>() : KEYS[pick(std::size(KEYS))];
      o[key] = value(depth);
    }
    return o;
  }

  // A plausible value of one kind with a few of its fields replaced by random values.
  Json mutate(Json base, int depth) {
    // One to four fields are drawn, and a name that the base lacks is added. The base is a copy,
    // so the caller's template stays as it was; it must be an object, because indexing another
    // kind by name throws.
    size_t n = 1 + pick(4);
    for (size_t i = 0; i < n; ++i) base[KEYS[pick(std::size(KEYS))]] = value(depth);
    return base;
  }

  // Gives 0 to n-1. n must be at least 1, since n-1 wraps at zero and the result would run over
  // the whole size_t range.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  // The engine's output is fixed by the C++ standard, but the way distributions map it to a range
  // is not. A failing input number therefore repeats with the same standard library and may differ
  // with another.
  std::mt19937_64 rng_{0x5EED1234ULL};
  std::string media_;
};

std::string dump(const Json& j) {
  // The replace handler keeps dump from throwing on broken UTF-8, which would hide the failure
  // being reported. Cutting at 600 bytes may split a character, which does no harm in a message.
  std::string s = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  return s.size() > 600 ? s.substr(0, 600) + "..." : s;
}

size_t code_points(const std::string& s) {
  size_t n = 0;
  // Continuation bytes have the top bits 10, so counting the others counts characters: a two-byte
  // letter adds one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Collects every way a record breaks its contract.
class Check {
 public:
  Check(const Json& record, std::string kind) : r_(record), kind_(std::move(kind)) {}

  // Makes the record closed: the required keys must be there, and a key in neither set is an
  // error, so a field copied over from the request is noticed.
  void keys(const Set& required, const Set& optional = {}) {
    if (!r_.is_object()) return fail("not an object");
    for (const auto& k : required) {
      if (!r_.contains(k)) fail("missing " + k);
    }
    for (const auto& [k, v] : r_.items()) {
      if (!required.count(k) && !optional.count(k)) fail("unexpected key " + k);
    }
  }
  // A missing key passes here, which lets optional fields be checked without a test first; keys()
  // is what demands presence. The whole, choice, colour and text checks do fail on a missing key.
  void number(const std::string& k, double lo, double hi) {
    if (!r_.contains(k)) return;
    number_value(r_[k], k, lo, hi);
  }
  void whole(const std::string& k, double lo, double hi) {
    // The stored type counts, not just the value: 12.0 kept as a floating-point number fails even
    // though it is whole.
    if (!r_.contains(k) || !r_[k].is_number_integer()) return fail(k + " not a whole number");
    number(k, lo, hi);
  }
  void choice(const std::string& k, const Set& allowed) {
    if (!r_.contains(k) || !r_[k].is_string() || !allowed.count(r_[k].get<std::string>())) {
      fail(k + " outside its set");
    }
  }
  void colour(const std::string& k) {
    // Lower-case digits are left out on purpose of the format: a normalised colour has to come
    // back in capitals, so "#a0b1c2" fails.
    static const std::string HEX = "0123456789ABCDEF";
    if (!r_.contains(k)) return fail("missing " + k);
    const Json& v = r_[k];
    bool ok = v.is_string() && v.get<std::string>().size() == 7 && v.get<std::string>()[0] == '#';
    for (size_t i = 1; ok && i < 7; ++i)
      ok = HEX.find(v.get<std::string>()[i]) != std::string::npos;
    if (!ok) fail(k + " not #RRGGBB");
  }
  void text(const std::string& k, size_t max_chars, bool collapsed) {
    if (!r_.contains(k)) return fail("missing " + k);
    const Json& v = r_[k];
    if (!v.is_string()) return fail(k + " not text");
    const std::string& s = v.get_ref<const std::string&>();
    if (code_points(s) > max_chars) fail(k + " too long");
    // Collapsed also means not empty, so a text layer without visible text must be absent and not
    // a record with blank text.
    if (collapsed && (s.empty() || s.front() == ' ' || s.find("  ") != std::string::npos ||
                      s.find_first_of("\t\n\r") != std::string::npos)) {
      fail(k + " not collapsed");
    }
  }
  void keyframes(std::span<const KeyframeProperty> table, double limit) {
    if (!r_.contains("keyframes")) return;
    const Json& frames = r_["keyframes"];
    // An empty list is an error. A normaliser with no usable frame has to leave the field out.
    if (!frames.is_array() || frames.empty() || frames.size() > 32) return fail("keyframe count");
    // Times start at 0, so -1 lets the first frame pass the order test, including one at exactly
    // 0.
    double last = -1;
    for (const Json& p : frames) {
      // A frame needs its time and at least one property to animate, hence two fields or more.
      if (!p.is_object() || !p.contains("t") || p.size() < 2) return fail("keyframe shape");
      number_value(p["t"], "t", 0, limit);
      // Equal times fail as well, so a normaliser must merge or drop duplicates: 0, 1, 1 is
      // refused where 0, 1, 2 passes.
      if (p["t"].get<double>() <= last) fail("keyframes not strictly ordered");
      last = p["t"].get<double>();
      for (const auto& [k, v] : p.items()) {
        if (k == "t") continue;
        bool known = false;
        // The limits come from the same table that the normaliser was given, so a property with
        // another range there is checked against that range without a change here.
        for (const auto& prop : table) {
          if (prop.name == k) {
            known = true;
            number_value(v, k, prop.lo, prop.hi);
          }
        }
        if (!known) fail("keyframe property " + k);
      }
    }
  }
  // Adds to the list and lets the checks go on, so a single run shows the various things wrong
  // with one record.
  void fail(const std::string& why) { errors_ += kind_ + ": " + why + "; "; }
  const std::string& errors() const { return errors_; }

 private:
  void number_value(const Json& v, const std::string& k, double lo, double hi) {
    if (!v.is_number()) return fail(k + " not a number");
    double x = v.get<double>();
    // The finite test is needed because comparisons with a NaN are false, so the two range tests
    // alone would let it through.
    if (!std::isfinite(x) || x < lo || x > hi) fail(k + " out of range: " + dump(v));
  }
  // A reference, so the record must outlive the Check. Passing a temporary would leave it dangling
  // after the constructor; that is why callers name their wrapper objects.
  const Json& r_;
  std::string kind_;
  std::string errors_;
};

const Set ANIMATIONS = {"pop",        "fade",       "none",       "slide_up",
                        "slide_down", "slide_left", "slide_right"};

class LayerFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself be reached through a link. Resolving it first makes media
    // comparable, as plain path text, with resolved paths that a normaliser returns.
    root = fs::canonical(tmp.path());
    media = root / "media";
    fs::create_directories(media / "sub");
    fs::create_directories(root / "outside");
    testkit::write_text(media / "pic.png", "png");
    testkit::write_text(media / "song.mp3", "mp3");
    // These files really exist, so a normaliser that refuses them has to do so because of where
    // they lie and not because nothing is there.
    testkit::write_text(root / "outside" / "away.png", "png");
    testkit::write_text(root / "outside" / "away.mp3", "mp3");
    testkit::write_text(root / "clip.mp4", "video");
    fs::create_symlink(root / "outside" / "away.png", media / "link.png");
    // Three answers for the video normaliser: c1 is registered and its file exists, gone is
    // registered but its file does not exist, and other ids are unknown.
    lookup = [this](const std::string& id) -> std::optional<std::string> {
      if (id == "c1") return (root / "clip.mp4").string();
      if (id == "gone") return (root / "missing.mp4").string();
      return std::nullopt;
    };
  }

  // The parent folder must equal media exactly, so a file in a subfolder fails, and so does a path
  // that still has dots in its folder part.
  bool inside_media(const Json& path, const std::string& extension) const {
    if (!path.is_string()) return false;
    fs::path p = path.get<std::string>();
    return p.parent_path() == media && p.extension() == extension && fs::is_regular_file(p);
  }

  // Runs every normaliser on one raw value; returns what broke, empty when nothing did.
  std::string check_all(const Json& raw) {
    std::string errors;
    auto collect = [&](const Check& c) { errors += c.errors(); };

    double gain = normalize_gain(raw);
    // Written as a negated range so that a NaN, for which both comparisons are false, is reported
    // too.
    if (!(gain >= 0 && gain <= 2)) errors += "gain out of range; ";
    if (!Set{"auto", "clean", "velocity"}.count(normalize_motion(raw))) errors += "motion; ";
    std::string colour = normalize_color(raw, "#010203");
    // Check reads fields of an object, so the bare colour string is wrapped in one. The fallback
    // passed above is itself in the normal form, so the same test holds whether or not the input
    // was usable.
    const Json colour_holder = {{"c", colour}};
    Check colour_check(colour_holder, "colour");
    colour_check.colour("c");
    collect(colour_check);

    if (auto r = normalize_adjustment(raw)) {
      Check c(*r, "adjustment");
      c.keys({"preset", "strength"});
      c.choice("preset", {"cool", "film", "mono", "warm", "clarity"});
      // Zero is below the range: an adjustment with no strength must come back absent and not as a
      // record that does nothing.
      c.number("strength", 0.001, 1);
      collect(c);
    }
    if (auto r = normalize_caption(raw)) {
      Check c(*r, "caption");
      c.keys({"text", "style", "position", "animation"});
      c.text("text", 80, false);
      c.choice("style", {"clean", "impact", "minimal"});
      c.choice("position", {"top", "bottom", "center"});
      c.choice("animation", {"fade", "none"});
      collect(c);
    }
    if (auto r = normalize_canvas(raw)) {
      Check c(*r, "canvas");
      // The mode is checked first because it decides which keys the record may have. A blur
      // carrying a colour, for instance, fails in the branch below.
      c.choice("mode", {"blur", "color", "pattern"});
      std::string mode = (*r)["mode"].get<std::string>();
      c.number("scale", 0.5, 1.0);
      if (mode == "blur") {
        c.keys({"mode", "intensity", "scale"}, {"preset"});
        c.number("intensity", 0, 1);
        if (r->contains("preset")) c.choice("preset", {"cool", "mist", "soft", "vivid"});
      } else if (mode == "color") {
        c.keys({"mode", "color", "scale"});
        c.colour("color");
      } else {
        c.keys({"mode", "pattern", "color", "accent", "strength", "scale"});
        c.choice("pattern", {"dots", "grid", "stripes"});
        c.colour("color");
        c.colour("accent");
        c.number("strength", 0, 1);
      }
      collect(c);
    }
    if (auto r = normalize_mask(raw)) {
      Check c(*r, "mask");
      c.keys({"type", "x", "y", "w", "h"}, {"feather", "radius"});
      c.choice("type", {"rectangle", "rounded", "ellipse"});
      c.number("w", 0.05, 1);
      c.number("h", 0.05, 1);
      c.number("x", 0, 1);
      c.number("y", 0, 1);
      // Feather may be missing, but when present it is at least 0.0001, so a feather of zero has
      // to be left out.
      c.number("feather", 0.0001, 1);
      c.number("radius", 0, 0.5);
      // The slack of 0.00005 absorbs floating-point error but not a full step of the fourth
      // decimal: x=0.9501 with w=0.05 adds up to 1.0001 and fails.
      if ((*r)["x"].get<double>() + (*r)["w"].get<double>() > 1.00005 ||
          (*r)["y"].get<double>() + (*r)["h"].get<double>() > 1.00005) {
        c.fail("leaves the frame");
      }
      // Radius must be present exactly when the type is rounded; both a missing and a surplus one
      // fail.
      if (((*r)["type"] == "rounded") != r->contains("radius")) c.fail("radius");
      collect(c);
    }
    // The object test comes first because value() throws on other kinds of JSON. The duration is
    // passed raw, so the keyframe normaliser meets strings, lists and nulls as its limit.
    if (auto r = normalize_keyframes(raw, raw.is_object() ? raw.value("duration", Json()) : Json(),
                                     TEXT_KEYFRAME_PROPERTIES)) {
      Json holder = {{"keyframes", *r}};
      Check c(holder, "keyframes");
      c.keyframes(TEXT_KEYFRAME_PROPERTIES, 86400);
      collect(c);
    }
    if (auto r = normalize_text_layer(raw)) {
      Check c(*r, "text layer");
      c.keys({"id", "text", "font", "size", "color", "outlineColor", "outlineWidth", "shadow",
              "opacity", "x", "y", "start", "duration", "effect", "inAnimation", "outAnimation"},
             {"keyframes"});
      c.text("id", 48, false);
      c.text("text", 140, true);
      c.choice("font", {"Segoe UI", "Bebas Neue", "Anton", "Arial"});
      c.whole("size", 12, 240);
      c.colour("color");
      c.colour("outlineColor");
      c.whole("outlineWidth", 0, 16);
      c.whole("shadow", 0, 16);
      c.number("opacity", 0, 1);
      c.number("x", 0, 100);
      c.number("y", 0, 100);
      c.number("start", 0, 600);
      c.number("duration", 0.05, 60);
      c.choice("effect", {"neon", "clean", "shadow"});
      c.choice("inAnimation", ANIMATIONS);
      c.choice("outAnimation", ANIMATIONS);
      // The limit is the duration in the finished record, not the one in the request. If a
      // duration is clamped to 60, a frame at 70 must not survive.
      c.keyframes(TEXT_KEYFRAME_PROPERTIES, (*r)["duration"].get<double>());
      collect(c);
    }
    if (auto r = normalize_picture_layer(raw, media)) {
      Check c(*r, "picture layer");
      c.keys(
          {"id", "name", "path", "stickerKey", "x", "y", "width", "opacity", "start", "duration"},
          {"keyframes"});
      c.text("id", 48, false);
      c.text("name", 120, false);
      c.choice("stickerKey", {"", "target", "bolt", "fire", "crown", "skull", "gg"});
      bool image = (*r)["path"] != "";
      if (image && !inside_media((*r)["path"], ".png")) c.fail("path outside the media folder");
      // A layer needs something to show. Either field may be empty, but not both at once.
      if (!image && (*r)["stickerKey"] == "") c.fail("neither sticker nor image");
      c.number("x", 0, 100);
      c.number("y", 0, 100);
      c.number("width", 1, 100);
      c.number("opacity", 0, 1);
      c.number("start", 0, 600);
      c.number("duration", 0.05, 60);
      c.keyframes(PICTURE_KEYFRAME_PROPERTIES, (*r)["duration"].get<double>());
      collect(c);
    }
    if (auto r = normalize_effect_layer(raw)) {
      Check c(*r, "effect layer");
      c.keys({"id", "effect", "start", "duration", "strength"});
      c.choice("effect",
               {"blur", "glow", "flash", "shake", "impact", "vignette", "chromatic", "scanlines"});
      c.number("start", 0, 600);
      c.number("duration", 0.05, 20);
      c.number("strength", 0, 1);
      collect(c);
    }
    if (auto r = normalize_audio_layer(raw, media)) {
      Check c(*r, "audio layer");
      c.keys({"id", "name", "path", "start", "duration", "volume", "fadeIn", "fadeOut"});
      c.text("name", 120, false);
      if (!inside_media((*r)["path"], ".mp3")) c.fail("path outside the media folder");
      c.number("start", 0, 600);
      c.number("duration", 0.05, 600);
      c.number("volume", 0, 2);
      // The two fades may share the duration but not overlap, apart from rounding at three
      // decimals: a duration of 0.333 has a half of 0.1665, and the allowance lets a fade of 0.167
      // pass.
      double half = (*r)["duration"].get<double>() / 2 + 0.0005;
      c.number("fadeIn", 0, half);
      c.number("fadeOut", 0, half);
      collect(c);
    }
    if (auto r = normalize_video_layer(raw, lookup)) {
      Check c(*r, "video layer");
      c.keys({"id", "name", "clipId", "src", "placement", "start", "duration", "sourceStart", "x",
              "y", "width", "opacity", "foregroundScale", "fit"},
             {"keyframes"});
      // The id gone must give no layer, since its file does not exist, and src has to be the path
      // from the lookup, so a path sent in the request cannot take its place.
      if ((*r)["clipId"] != "c1" || (*r)["src"] != (root / "clip.mp4").string()) {
        c.fail("not the registered clip");
      }
      c.choice("placement", {"above", "below"});
      c.choice("fit", {"cover", "contain"});
      c.number("start", 0, 600);
      c.number("duration", 0.05, 600);
      c.number("sourceStart", 0, 36000);
      c.number("x", 0, 100);
      c.number("y", 0, 100);
      c.number("width", 1, 100);
      c.number("opacity", 0, 1);
      c.number("foregroundScale", 0.5, 1);
      c.keyframes(VIDEO_KEYFRAME_PROPERTIES, (*r)["duration"].get<double>());
      collect(c);
    }
    return errors;
  }

  testkit::TempDir tmp;
  fs::path root, media;
  ClipPathLookup lookup;
};

TEST_F(LayerFuzz, RandomValuesNeverBreakARecord) {
  RandomJson gen(media);
  // Starting points close to what the normalisers accept. Purely random objects would seldom have
  // the right fields together, so the deeper checks would hardly run.
  const Json bases[] = {
      Json::parse(R"({"preset": "warm", "strength": 0.5})"),
      Json::parse(R"({"text": "GG", "style": "clean"})"),
      Json::parse(R"({"mode": "pattern", "scale": 0.7})"),
      Json::parse(R"({"type": "rounded", "x": 0.5, "w": 0.5, "feather": 0.1})"),
      Json::parse(R"({"text": "Triple", "size": 80, "keyframes": [{"t": 1, "x": 5}]})"),
      Json::parse(R"({"stickerKey": "crown", "path": "/media/pic.png", "keyframes": []})"),
      Json::parse(R"({"effect": "glow", "duration": 1})"),
      Json::parse(R"({"path": "/media/song.mp3", "duration": 3, "fadeIn": 1})"),
      Json::parse(R"({"clipId": "c1", "placement": "below", "keyframes": [{"t": 0, "x": 1}]})"),
  };
  std::map<std::string, int> produced;  // so the run proves it reached past the early exits
  for (int i = 0; i < 6000; ++i) {
    // Odd turns change a base, and even turns use a wholly random value with up to four levels of
    // nesting, so both near misses and nonsense are covered.
    Json raw = i % 2 ? gen.mutate(bases[gen.pick(std::size(bases))], 3) : gen.value(4);
    if (raw.is_object() && raw.contains("keyframes") && gen.pick(2) == 0) {
      Json frames = Json::array();
      // The count is drawn once, in the loop's first part; drawing it in the condition would pick
      // a new limit at each step. With 0 to 69 frames, both the empty list and the limit of 32 are
      // reached.
      for (size_t k = 0, n = gen.pick(70); k < n; ++k)
        frames.push_back(gen.mutate(
            Json{{"t", gen.number()}, {"x", gen.number()}, {"opacity", gen.number()}}, 1));
      raw["keyframes"] = frames;
    }
    std::string errors;
    try {
      // A throw is turned into an error text, so the assertion below can still print the input
      // that caused it.
      errors = check_all(raw);
    } catch (const std::exception& e) {
      errors = std::string("threw: ") + e.what();
    }
    ASSERT_EQ(errors, "") << "input #" << i << ": " << dump(raw);
    // The normalisers run a second time just to count results. This is outside the try block, but
    // the same value has already gone through them without throwing.
    if (normalize_text_layer(raw)) ++produced["text"];
    if (normalize_picture_layer(raw, media)) ++produced["picture"];
    if (normalize_audio_layer(raw, media)) ++produced["audio"];
    if (normalize_video_layer(raw, lookup)) ++produced["video"];
    if (normalize_mask(raw)) ++produced["mask"];
    if (normalize_canvas(raw)) ++produced["canvas"];
  }
  for (const char* kind : {"text", "picture", "audio", "video", "mask", "canvas"}) {
    // Indexing the map gives 0 for a kind that was not produced, so it fails here by name. Without
    // this floor, a normaliser that refused everything would pass the whole test.
    EXPECT_GT(produced[kind], 50) << kind;
  }
}

}  // namespace
}  // namespace rvn::server
