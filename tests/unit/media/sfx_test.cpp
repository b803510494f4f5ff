// Sound effects: the tables, the active choice, the choice file, resolution of any choice to a
// file that exists, and the gallery preparation on generated samples with real ffmpeg.
#include "media/sfx.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>

#include "core/json.h"
#include "media_testing.h"
#include "testkit/testkit.h"

namespace rvn::media {
namespace {

using testkit::TempDir;

// Every folder of the SFX library inside one temporary folder; warnings collected.
struct Library {
  TempDir dir;
  std::vector<std::string> log;
  // Each call returns a new options object over the same folders and the same log, so what one
  // call saves or prepares on disk is seen by the next. Tests can therefore switch the edition
  // between calls.
  SfxOptions options(bool portable = false) {
    SfxOptions o;
    o.sfx_dir = dir / "sfx";
    o.custom_dir = dir / "sfx" / "custom";
    o.assets_root = dir / "assets";
    o.portable = portable;
    // The callback keeps a pointer to this Library, so the Library must stay in place and outlive
    // every options object made from it.
    o.log = [this](const std::string& line) { log.push_back(line); };
    return o;
  }
  fs::path gallery(const std::string& name) { return dir / "sfx" / "gallery" / name; }
  fs::path custom(const std::string& name) { return dir / "sfx" / "custom" / name; }
  fs::path choice_file() { return dir / "sfx" / "choice.json"; }
};

// Writes filler that is not audio, for tests where only a file's presence and size matter. The
// temporary stream is closed at the end of its statement, so the file is complete when the
// function returns.
void write_bytes(const fs::path& file, size_t size) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << std::string(size, 'x');
}

// The format facts of a RIFF/WAVE file, read from its chunks.
struct WavInfo {
  // Becomes true only when a data chunk is reached after a format chunk. Until then the other
  // fields must not be relied on.
  bool valid = false;
  int format = 0, channels = 0, rate = 0, bits = 0;
  double seconds = 0;
};

// Walks the chunk list instead of assuming a fixed header length, because a writer may put other
// chunks before the samples. A file without the RIFF and WAVE marks, or without a data chunk after
// its format chunk, comes back with valid false.
WavInfo wav_info(const fs::path& file) {
  std::string b = testkit::read_text(file);
  // Copying the bytes avoids an unaligned read. The value is taken in the machine's own byte
  // order, so it is right on little-endian hosts, as WAVE numbers are little-endian.
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  auto u16 = [&](size_t at) {
    uint16_t v = 0;
    std::memcpy(&v, b.data() + at, 2);
    return v;
  };
  WavInfo info;
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return info;
  bool have_fmt = false;
  // The first 12 bytes hold the RIFF mark, a size and the WAVE mark, so chunks start at 12. A
  // chunk header takes 8 bytes, an id and a size, and the loop ends when fewer remain.
  for (size_t at = 12; at + 8 <= b.size();) {
    std::string id = b.substr(at, 4);
    uint32_t size = u32(at + 4);
    if (id == "fmt ") {
      info.format = u16(at + 8);
      info.channels = u16(at + 10);
      info.rate = static_cast<int>(u32(at + 12));
      info.bits = u16(at + 22);
      have_fmt = true;
    } else if (id == "data" && have_fmt) {
      // Bytes are divided by the bytes per frame and then by the rate. For 16-bit stereo at 48000
      // Hz a frame is 2 * 16 / 8 = 4 bytes, so 9600 bytes make 2400 frames, or 0.05 s.
      info.seconds = static_cast<double>(size) / (info.channels * info.bits / 8) / info.rate;
      info.valid = true;
      return info;
    }
    // Chunks are padded to an even length and the pad byte is not counted in the size. A chunk of
    // 5 bytes therefore moves the position by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return info;
}

// Checks for 16-bit stereo PCM at 48 kHz that is not empty and not longer than max_s. The
// assertion on validity ends only this helper, so the calling test goes on after a bad file.
void expect_gallery_format(const fs::path& file, double max_s) {
  WavInfo w = wav_info(file);
  ASSERT_TRUE(w.valid) << file;
  EXPECT_EQ(w.format, 1) << file;
  EXPECT_EQ(w.channels, 2) << file;
  EXPECT_EQ(w.rate, 48000) << file;
  EXPECT_EQ(w.bits, 16) << file;
  EXPECT_GT(w.seconds, 0) << file;
  // The small allowance absorbs rounding in the computed length, so a file of exactly max_s
  // passes.
  EXPECT_LE(w.seconds, max_s + 1e-9) << file;
}

// Seconds from the start of the first sample of the left channel at or above `level`, and of
// the loudest one.
struct Level {
  double first_above = -1;
  double loudest = -1;
};
// Samples are interleaved left and right, so the loop steps by two and i / 2 is the frame number.
// first_above stays -1 when no sample reaches the threshold, and loudest stays -1 when there are
// no samples.
Level level_of(const fs::path& file, int threshold) {
  std::vector<int16_t> s = testing::decode_stereo_48k(file);
  Level out;
  int peak = -1;
  for (size_t i = 0; i < s.size(); i += 2) {
    int a = std::abs(static_cast<int>(s[i]));
    if (out.first_above < 0 && a >= threshold) out.first_above = (i / 2) / 48000.0;
    // The strict comparison keeps the earliest of equal peaks. Starting from -1 lets even a silent
    // first sample count as one.
    if (a > peak) {
      peak = a;
      out.loudest = (i / 2) / 48000.0;
    }
  }
  return out;
}

// Searches the full edition's list and throws for an unknown id, so a wrong name in a test fails
// clearly. The vector is temporary but holds pointers, and the reference returned is to the
// candidate itself, which has to outlive the list.
const SfxCandidate& candidate(std::string_view category, std::string_view id) {
  for (const SfxCandidate* c : available_sfx_candidates(category, false))
    if (c->id == id) return *c;
  throw std::runtime_error("no candidate " + std::string(id));
}

// ---- tables ---------------------------------------------------------------------------------

TEST(SfxTables, EveryStyleHasPresetAndRuleInOrder) {
  // The preset and rule tables are parallel to the list of style keys: the same index must mean
  // the same style in all three. Adding or moving a style means changing each table at the same
  // position.
  for (size_t i = 0; i < STYLE_COUNT; ++i) {
    EXPECT_EQ(STYLE_SFX_PRESET[i].style, STYLE_KEYS[i]);
    EXPECT_EQ(STYLE_SFX_RULES[i].style, STYLE_KEYS[i]);
    // A preset only names candidates that exist.
    for (auto [category, id] : {std::pair{"impact", STYLE_SFX_PRESET[i].impact},
                                {"whoosh", STYLE_SFX_PRESET[i].whoosh},
                                {"riser", STYLE_SFX_PRESET[i].riser}})
      EXPECT_NO_THROW(candidate(category, id)) << STYLE_KEYS[i] << " " << category;
  }
  // The rule lookup ignores letter case, and an unknown or empty style gets RAZAVA's rule.
  EXPECT_EQ(sfx_rule("clean").style, "CLEAN");
  EXPECT_DOUBLE_EQ(sfx_rule("CLEAN").riser_weight, 0.0);
  EXPECT_DOUBLE_EQ(sfx_rule("OVEREDIT").whoosh_cooldown, 0.2);
  EXPECT_EQ(sfx_rule("NOSUCH").style, "RAZAVA");
  EXPECT_EQ(sfx_rule("").style, "RAZAVA");
}

TEST(SfxTables, CandidatesPerEdition) {
  static const struct {
    const char* category;
    bool portable;
    size_t count;
    const char* first;
    const char* last;
  } cases[] = {
      {"impact", false, 25, "deep", "none"},
      {"whoosh", false, 18, "fast", "none"},
      {"riser", false, 18, "space", "none"},
      // The packaged edition: the built-in pack and the CC0 whoosh.
      {"impact", true, 5, "rvslam", "none"},
      {"whoosh", true, 5, "cc0whoosh", "none"},
      {"riser", true, 4, "rvswell", "none"},
      {"thud", false, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto list = available_sfx_candidates(c.category, c.portable);
    // The count is asserted before the ends are read, since front() and back() are undefined on an
    // empty list. An unknown category such as "thud" gives an empty list, not an error.
    ASSERT_EQ(list.size(), c.count) << c.category << " portable=" << c.portable;
    if (c.count == 0) continue;
    EXPECT_EQ(list.front()->id, c.first);
    EXPECT_EQ(list.back()->id, c.last);
    // The closing "none" entry has no source, and an empty source is how the other tests here
    // recognise a silent entry.
    EXPECT_TRUE(list.back()->source.empty());
  }
  EXPECT_EQ(candidate("impact", "vslamt").source, "tessary_slamtight.wav");
  // Every sound has a built-in of its character, and every built-in is its own.
  for (std::string_view category : SFX_CATEGORIES)
    for (const SfxCandidate* c : available_sfx_candidates(category, false)) {
      // Silent entries are skipped because they have no sample that would need a substitute.
      if (c->source.empty()) continue;
      const SfxCandidate* b = find_sfx_candidate(category, c->builtin);
      ASSERT_NE(b, nullptr) << c->id;
      EXPECT_TRUE(b->is_builtin()) << c->id;
      EXPECT_EQ(b->source.rfind("reelvane_", 0), 0u) << c->id;
    }
  EXPECT_EQ(candidate("impact", "vslam").builtin, "rvslam");
  EXPECT_DOUBLE_EQ(candidate("riser", "trailer").max_s, 2.5);
}

TEST(SfxChoiceRules, ActiveChoicePerStyle) {
  // The expected choice is worked out per category: a saved id wins, an empty one falls back to
  // the preset. For HYPE, saved {"none", "", "custom_big"} gives none, the preset's rocket and
  // custom_big. An unknown style gets deep, fast and space here, not RAZAVA's sounds as in the
  // rule lookup.
  static const struct {
    SfxChoice saved;
    const char* style;
    bool portable;
    SfxChoice active;
  } cases[] = {
      {{}, "RAZAVA", false, {"vslam", "rocket", "vsuction"}},
      {{}, "phonk", false, {"vmetal", "vdirty", "vramp"}},
      {{}, "TALVEK", false, {"vslamt", "none", "none"}},
      {{}, "NOSUCH", false, {"deep", "fast", "space"}},
      // An empty saved id leaves the preset's; "none" is a real choice.
      {{"", "air", ""}, "HYPE", false, {"vslamt", "air", "vsuction"}},
      {{"none", "", "custom_big"}, "HYPE", false, {"none", "rocket", "custom_big"}},
      // The portable edition plays each preset sound's built-in of the same character.
      {{}, "PHONK", true, {"rvmetal", "rvdirty", "rvramp"}},
      {{}, "CINEMATIC", true, {"rvmetal", "none", "rvsuction"}},
      {{"custom", "", ""}, "CLEAN", true, {"custom", "rvair", "none"}},
      {{}, "NOSUCH", true, {"rvslam", "rvfast", "rvsuction"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(active_sfx_choice(c.saved, c.style, c.portable), c.active)
        << c.style << " portable=" << c.portable;
  // The preset is asked for without any saved choice, and the style key is again accepted in lower
  // case.
  EXPECT_EQ(sfx_preset("cinematic", false), (SfxChoice{"vmetal", "none", "vsuction"}));
}

// ---- command builders -----------------------------------------------------------------------

TEST(SfxBuilders, CommandLines) {
  // The commands are compared argument by argument and nothing is run. A change in the order of
  // options fails here even if ffmpeg would accept it.
  EXPECT_EQ(sfx_silence_command("ff", "g/none.wav"),
            (std::vector<std::string>{"ff", "-y", "-hide_banner", "-loglevel", "error", "-f",
                                      "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t", "0.05",
                                      "-c:a", "pcm_s16le", "g/none.wav"}));
  const std::string fmt = "aformat=channel_layouts=stereo:sample_rates=48000";
  // Whooshes and risers lose quiet sound at the start, below -50 dB, with 5 ms of it kept, and are
  // then converted to the common format. Impacts get the conversion only, because their start is
  // set by seeking.
  const std::string trim =
      "silenceremove=start_periods=1:start_threshold=-50dB:start_silence=0.005," + fmt;
  // Offsets are printed with three decimals and lengths with two. An offset of 0.0031 s is just
  // over the 3 ms limit and is written as 0.003, while exactly 0.003 gives no seek at all.
  static const struct {
    const char* category;
    double offset;
    double max_s;
    std::vector<std::string> seek;
    std::string filter;
    const char* length;
  } cases[] = {
      {"impact", 0.49, 1.4, {"-ss", "0.490"}, fmt, "1.40"},
      {"impact", 0.0031, 1.0, {"-ss", "0.003"}, fmt, "1.00"},
      {"impact", 0.003, 1.0, {}, fmt, "1.00"},  // at most 3 ms: no seek
      {"impact", 0.0, 1.6, {}, fmt, "1.60"},
      {"whoosh", 0.0, 0.9, {}, trim, "0.90"},
      {"riser", 0.0, 2.5, {}, trim, "2.50"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want = {"ff", "-y", "-hide_banner", "-loglevel", "error"};
    // The seek stands before the input option, which makes ffmpeg apply it to the source, not to
    // the output. An empty list adds nothing.
    want.insert(want.end(), c.seek.begin(), c.seek.end());
    for (std::string a : {std::string("-i"), std::string("src.mp3"), std::string("-af"), c.filter,
                          std::string("-t"), std::string(c.length), std::string("-c:a"),
                          std::string("pcm_s16le"), std::string("out.wav")})
      want.push_back(a);
    EXPECT_EQ(sfx_prep_command("ff", c.category, "src.mp3", c.offset, c.max_s, "out.wav"), want)
        << c.category << " " << c.offset;
  }
}

// The offset is the time of the loudest sample less 10 ms of lead, and not below zero. Sample
// 11025 at 22050 Hz is at 0.50 s and gives 0.49, while sample 44 is at about 2 ms and gives 0.
// With 255 samples the result is 0 whatever the peak, and 256 is the first length that is
// analysed.
TEST(SfxBuilders, ImpactPeakOffset) {
  static const struct {
    size_t samples;
    size_t peak_at;  // sample index at 22,050 Hz
    double offset;
  } cases[] = {
      {22050, 11025, 0.49},  // peak at 0.50 s: read from 0.49 s
      {11025, 44, 0.0},      // peak 2 ms in: nothing to trim
      {255, 200, 0.0},       // too short to analyse
      {256, 255, 255.0 / 22050 - 0.01},
  };
  for (const auto& c : cases) {
    // The vector is always long enough to hold the peak, so the write below stays in range. The
    // quiet 0.01 background makes the peak the clear maximum.
    std::vector<float> s(std::max(c.samples, c.peak_at + 1), 0.01f);
    s[c.peak_at] = -0.8f;  // the largest absolute value may be negative
    if (c.peak_at + 1 < s.size()) s[c.peak_at + 1] = 0.8f;  // a tie keeps the first
    ImpactPeakScan scan;
    // Fed in uneven chunks, as a decoder delivers them.
    for (size_t at = 0; at < s.size(); at += 1000)
      scan.push(s.data() + at, std::min<size_t>(1000, s.size() - at));
    EXPECT_NEAR(scan.offset(), c.offset, 1e-9) << c.samples << " " << c.peak_at;
  }
}

// ---- choice file ----------------------------------------------------------------------------

TEST(SfxChoiceFile, SavingKeepsOtherStylesAndCategories) {
  Library lib;
  auto o = lib.options();
  // No choice file exists yet, so loading gives the plain preset and not an error.
  EXPECT_EQ(load_sfx_choice("HYPE", o), (SfxChoice{"vslamt", "rocket", "vsuction"}));
  save_sfx_choice("HYPE", {"bass", "", ""}, o);
  save_sfx_choice("phonk", {"", "air", ""}, o);
  // Only the riser is named, so the earlier impact must survive. The call returns the active
  // choice, not just what is stored: bass from the first save, rocket from the preset, none from
  // this one.
  SfxChoice hype = save_sfx_choice("HYPE", {"", "", "none"}, o);
  EXPECT_EQ(hype, (SfxChoice{"bass", "rocket", "none"}));
  // An empty style key is RAZAVA's; ids are not validated when saved.
  save_sfx_choice("", {"custom_mine", "", ""}, o);

  // The parsed values are compared, so key order does not matter. Style keys are stored in upper
  // case whatever case was passed, and categories saved as empty are left out of the file.
  Json file = Json::parse(testkit::read_text(lib.choice_file()));
  EXPECT_EQ(file, Json::parse(R"({"HYPE": {"impact": "bass", "riser": "none"},
                                  "PHONK": {"whoosh": "air"},
                                  "RAZAVA": {"impact": "custom_mine"}})"));
  // The file is written as one line, without even a final newline.
  EXPECT_EQ(testkit::read_text(lib.choice_file()).find('\n'), std::string::npos);
  EXPECT_EQ(load_sfx_choice("Phonk", o), (SfxChoice{"vmetal", "air", "vramp"}));
  EXPECT_EQ(load_sfx_choice("", o).impact, "custom_mine");
  // A saved empty id leaves the preset's active.
  testkit::write_text(lib.choice_file(), R"({"CLEAN": {"impact": ""}})");
  EXPECT_EQ(load_sfx_choice("CLEAN", o).impact, "vslamt");
}

TEST(SfxChoiceFile, DamagedFileReadsEmptyAndIsKeptAside) {
  // The first text is cut off and does not parse. The second is valid JSON but a list where an
  // object is expected, and it must be treated as damaged too.
  static const char* damaged[] = {"{\"HYPE\": {\"impact\": \"bass\"", "[\"HYPE\"]"};
  for (const char* text : damaged) {
    Library lib;
    auto o = lib.options();
    testkit::write_text(lib.choice_file(), text);
    EXPECT_EQ(load_sfx_choice("HYPE", o), (SfxChoice{"vslamt", "rocket", "vsuction"})) << text;
    // Loading falls back to the preset, and saving still works: it starts from an empty record
    // instead of refusing.
    EXPECT_EQ(save_sfx_choice("HYPE", {"", "air", ""}, o).whoosh, "air");
    std::vector<fs::path> aside;
    // The end of the kept file's name is not fixed by the test, so the folder is searched for
    // names with the known beginning.
    for (const auto& e : fs::directory_iterator(lib.dir / "sfx"))
      if (e.path().filename().string().rfind("choice.json.corrupt-", 0) == 0)
        aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << text;
    // The old bytes are kept unchanged, so a user can still recover choices by hand. Nothing from
    // them is carried into the new file, which holds only the id just saved.
    EXPECT_EQ(testkit::read_text(aside[0]), text);
    EXPECT_EQ(Json::parse(testkit::read_text(lib.choice_file())),
              Json::parse(R"({"HYPE": {"whoosh": "air"}})"));
  }
}

// ---- resolution -----------------------------------------------------------------------------

TEST(SfxResolve, CustomThenChosenThenDefaultThenSilence) {
  struct File {
    // The part after the sfx folder, joined to it when the case is set up.
    const char* path;  // "gallery/..." or "custom/..."
    // Size matters for custom files only: a named custom sound of 1001 bytes is used and one of
    // 1000 is ignored. Gallery files of 50 bytes are accepted as they are.
    size_t bytes;
  };
  // An id starting with "custom_" is looked up as category_name in the custom folder, .wav before
  // .mp3. Plain "custom" means category.wav there, and other ids mean category_id_p5.wav in the
  // gallery. Each case lists only the files that exist, so the expected path shows which step of
  // the fallback answered.
  static const struct {
    const char* name;
    const char* category;
    const char* id;
    bool portable;
    std::vector<File> files;
    const char* expect;
  } cases[] = {
      {"custom wav before mp3",
       "whoosh",
       "custom_big",
       false,
       {{"custom/whoosh_big.wav", 2000}, {"custom/whoosh_big.mp3", 2000}},
       "custom/whoosh_big.wav"},
      {"custom mp3",
       "whoosh",
       "custom_big",
       false,
       {{"custom/whoosh_big.mp3", 1001}},
       "custom/whoosh_big.mp3"},
      {"custom at the floor is ignored",
       "whoosh",
       "custom_big",
       false,
       {{"custom/whoosh_big.wav", 1000}, {"gallery/whoosh_fast_p5.wav", 50}},
       "gallery/whoosh_fast_p5.wav"},
      {"custom of 900 bytes",
       "impact",
       "custom_tiny",
       false,
       {{"custom/impact_tiny.wav", 900}, {"gallery/impact_deep_p5.wav", 50}},
       "gallery/impact_deep_p5.wav"},
      {"deleted custom to default",
       "riser",
       "custom_gone",
       false,
       {{"gallery/riser_space_p5.wav", 50}, {"gallery/riser_vramp_p5.wav", 50}},
       "gallery/riser_space_p5.wav"},
      {"deleted custom without default",
       "riser",
       "custom_gone",
       false,
       {{"gallery/riser_none_p5.wav", 50}},
       "gallery/riser_none_p5.wav"},
      {"single-file form",
       "impact",
       "custom",
       false,
       {{"custom/impact.wav", 4000}, {"gallery/impact_deep_p5.wav", 50}},
       "custom/impact.wav"},
      {"single-file form too small",
       "impact",
       "custom",
       false,
       {{"custom/impact.wav", 999}, {"gallery/impact_deep_p5.wav", 50}},
       "gallery/impact_deep_p5.wav"},
      {"single form is .wav only",
       "impact",
       "custom",
       false,
       {{"custom/impact.mp3", 4000}, {"gallery/impact_deep_p5.wav", 50}},
       "gallery/impact_deep_p5.wav"},
      {"gallery id",
       "whoosh",
       "rocket",
       false,
       {{"gallery/whoosh_rocket_p5.wav", 50}, {"gallery/whoosh_fast_p5.wav", 50}},
       "gallery/whoosh_rocket_p5.wav"},
      {"missing gallery id",
       "whoosh",
       "rocket",
       false,
       {{"gallery/whoosh_fast_p5.wav", 50}},
       "gallery/whoosh_fast_p5.wav"},
      {"none stays none",
       "whoosh",
       "none",
       false,
       {{"gallery/whoosh_none_p5.wav", 50}, {"gallery/whoosh_fast_p5.wav", 50}},
       "gallery/whoosh_none_p5.wav"},
      {"portable default",
       "whoosh",
       "custom_gone",
       true,
       {{"gallery/whoosh_rvfast_p5.wav", 50}, {"gallery/whoosh_fast_p5.wav", 50}},
       "gallery/whoosh_rvfast_p5.wav"},
      {"a sample that is not installed plays its built-in",
       "impact",
       "vslam",
       false,
       {{"gallery/impact_rvslam_p5.wav", 50}, {"gallery/impact_deep_p5.wav", 50}},
       "gallery/impact_rvslam_p5.wav"},
      {"the default's built-in when the chosen one has none",
       "riser",
       "custom_gone",
       false,
       {{"gallery/riser_rvsuction_p5.wav", 50}, {"gallery/riser_none_p5.wav", 50}},
       "gallery/riser_rvsuction_p5.wav"},
      {"a custom name never leaves the folder",
       "impact",
       "custom_/../../secret",
       false,
       {{"custom/impact_/../../secret.wav", 4000}, {"gallery/impact_deep_p5.wav", 50}},
       "gallery/impact_deep_p5.wav"},
      {"a gallery id never leaves the folder",
       "impact",
       "../custom/impact_x",
       false,
       {{"gallery/impact_../custom/impact_x_p5.wav", 50}, {"gallery/impact_deep_p5.wav", 50}},
       "gallery/impact_deep_p5.wav"},
  };
  for (const auto& c : cases) {
    // Each case gets its own folders, so a file from one case cannot answer for another.
    Library lib;
    // In the two cases about leaving the folder, the listed path is what simply joining the id to
    // the folder would give. The expected result is still the category's default.
    for (const File& f : c.files) write_bytes(lib.dir / "sfx" / f.path, f.bytes);
    fs::path got = resolve_sfx(c.category, c.id, lib.options(c.portable));
    EXPECT_EQ(got, lib.dir / "sfx" / c.expect) << c.name;
  }
}

// With no files at all, the last step has to create the silent file itself, since callers count on
// a path that exists.
TEST(SfxResolve, NothingPreparedEndsInWrittenSilence) {
  Library lib;
  fs::path got = resolve_sfx("impact", "custom_gone", lib.options());
  EXPECT_EQ(got, lib.gallery("impact_none_p5.wav"));
  expect_gallery_format(got, SFX_SILENCE_SECONDS);
  // The format check sets only an upper limit on the length, so the exact length is checked
  // separately.
  EXPECT_NEAR(wav_info(got).seconds, SFX_SILENCE_SECONDS, 1e-9);
}

// ---- manifest -------------------------------------------------------------------------------

// Gallery files that already exist are never rebuilt, so a placeholder gallery keeps the
// manifest tests free of ffmpeg.
void fill_gallery(Library& lib, bool portable) {
  for (std::string_view category : SFX_CATEGORIES)
    for (const SfxCandidate* c : available_sfx_candidates(category, portable))
      write_bytes(sfx_path(category, c->id, lib.options(portable)), 50);
}

// Returns the index of the entry with the given id. A missing id records a failure and gives 0, so
// the caller's indexing stays within a non-empty list and the test can go on.
size_t n_builtin_check(const Json& list, const std::string& id) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].at("id") == id) return i;
  ADD_FAILURE() << id << " not listed";
  return 0;
}

// Order and duplicates are kept, so comparing the result also checks the order of the list.
std::vector<std::string> ids(const Json& list) {
  std::vector<std::string> out;
  for (const Json& e : list) out.push_back(e.at("id").get<std::string>());
  return out;
}

TEST(SfxManifest, CandidatesThenCustomFiles) {
  Library lib;
  fill_gallery(lib, false);
  // Of these names only some become whoosh entries. The .prev.wav file, the .ogg, the riser .mp3
  // in the single form and the 900-byte file written below are all left out.
  for (const char* name : {"whoosh_big.mp3", "whoosh_big.wav", "whoosh_alpha.mp3", "whoosh_zed.wav",
                           "whoosh.wav", "whoosh_big.prev.wav", "impact_x.ogg", "riser.mp3"})
    write_bytes(lib.custom(name), 1500);
  write_bytes(lib.custom("whoosh_small.wav"), 900);
  // Only the whoosh is saved, so choice and preset in the manifest must differ in that one field.
  save_sfx_choice("PHONK", {"", "custom_big", ""}, lib.options());

  Json m = sfx_manifest("phonk", lib.options());
  EXPECT_EQ(m.at("style"), "PHONK");
  EXPECT_EQ(m.at("choice"), to_json(SfxChoice{"vmetal", "custom_big", "vramp"}));
  EXPECT_EQ(m.at("preset"), to_json(SfxChoice{"vmetal", "vdirty", "vramp"}));
  const Json& whoosh = m.at("categories").at("whoosh");
  std::vector<std::string> want;
  for (const SfxCandidate* c : available_sfx_candidates("whoosh", false))
    want.push_back(std::string(c->id));
  // Custom entries follow the candidates: the .wav files by name, then the .mp3 files by name,
  // then the single form. whoosh_big exists in both formats, so its id appears twice.
  for (const char* id : {"custom_big", "custom_zed", "custom_alpha", "custom_big", "custom"})
    want.push_back(id);
  EXPECT_EQ(ids(whoosh), want);
  EXPECT_EQ(whoosh[0], Json::parse(R"({"id": "fast", "label": "Fast cinematic whoosh",
                                       "file": "whoosh_fast_p5.wav", "builtin": false,
                                       "available": true})"));
  EXPECT_EQ(whoosh[n_builtin_check(whoosh, "rvair")].at("builtin"), true);
  // The number of candidates is also the index of the first custom entry. From there come big.wav,
  // zed.wav, alpha.mp3 and big.mp3, so the .mp3 twin of custom_big is at n + 3.
  size_t n = available_sfx_candidates("whoosh", false).size();
  EXPECT_EQ(whoosh[n], Json::parse(R"({"id": "custom_big", "label": "Your custom: whoosh_big",
                                       "file": "custom/whoosh_big.wav"})"));
  EXPECT_EQ(whoosh[n + 3].at("file"), "custom/whoosh_big.mp3");
  EXPECT_EQ(whoosh.back(), Json::parse(R"({"id": "custom", "label": "Your custom whoosh.wav",
                                           "file": "custom/whoosh.wav"})"));
  EXPECT_EQ(m.at("categories").at("impact").size(), 25u);  // .ogg is not a custom format
  EXPECT_EQ(m.at("categories").at("riser").size(), 18u);   // the single form is .wav only
  // Every gallery file was already there, so building the manifest had nothing to prepare and
  // nothing to report.
  EXPECT_TRUE(lib.log.empty());
}

TEST(SfxManifest, PortableEdition) {
  Library lib;
  fill_gallery(lib, true);
  write_bytes(lib.custom("whoosh_mine.wav"), 5000);
  // The saved impact belongs to the full edition only, as if the choice file had been carried over
  // from there.
  save_sfx_choice("HYPE", {"vslam", "", ""}, lib.options(true));
  Json m = sfx_manifest("HYPE", lib.options(true));
  EXPECT_EQ(
      ids(m.at("categories").at("whoosh")),
      (std::vector<std::string>{"cc0whoosh", "rvfast", "rvair", "rvdirty", "none", "custom_mine"}));
  EXPECT_EQ(ids(m.at("categories").at("impact")),
            (std::vector<std::string>{"rvslam", "rvpunch", "rvboom", "rvmetal", "none"}));
  EXPECT_EQ(m.at("preset"), to_json(SfxChoice{"rvpunch", "rvfast", "rvsuction"}));
  // The saved id is shown as it was saved, while the sounds taken from the preset appear as their
  // built-ins. The replacement for vslam is made later, when the file is resolved.
  EXPECT_EQ(m.at("choice"), to_json(SfxChoice{"vslam", "rvfast", "rvsuction"}));
  // The saved id is no sound of this edition: the render gets its built-in, and says so.
  SfxFiles files = ensure_sfx("HYPE", lib.options(true));
  EXPECT_EQ(files.impact, lib.gallery("impact_rvslam_p5.wav"));
  EXPECT_EQ(files.whoosh, lib.gallery("whoosh_rvfast_p5.wav"));
  // Other lines may be in the log, but this exact one must appear once.
  EXPECT_EQ(std::count(lib.log.begin(), lib.log.end(),
                       "  sfx impact vslam: tessary_slam.wav not installed -> built-in rvslam"),
            1);
}

TEST(SfxManifest, EntriesWithoutTheirSampleShowWhatTheyPlay) {
  Library lib;
  // Only these two files are in the gallery. The airy built-in is what cc0whoosh falls back to,
  // and the silent file is what remains for entries whose built-in is missing as well.
  write_bytes(lib.gallery("whoosh_rvair_p5.wav"), 50);
  write_bytes(lib.gallery("whoosh_none_p5.wav"), 50);
  Json m = sfx_manifest("CLEAN", lib.options());
  const Json& whoosh = m.at("categories").at("whoosh");
  const Json& cc0 = whoosh[n_builtin_check(whoosh, "cc0whoosh")];
  EXPECT_EQ(cc0.at("available"), false);
  EXPECT_EQ(cc0.at("file"), "whoosh_rvair_p5.wav");
  EXPECT_EQ(cc0.at("uses_label"), "Reelvane airy whoosh");
  const Json& rvfast = whoosh[n_builtin_check(whoosh, "rvfast")];
  EXPECT_EQ(rvfast.at("available"), false);  // the pack itself is missing here
  EXPECT_EQ(rvfast.at("builtin"), true);
  EXPECT_EQ(rvfast.at("file"), "whoosh_none_p5.wav");
  // The label is given when another sound is played in place of the entry's own. An entry that
  // ends in silence has none.
  EXPECT_FALSE(rvfast.contains("uses_label"));
}

// ---- gallery preparation on real samples ----------------------------------------------------

TEST(SfxGallery, PreparesSamplesAndSilencesEverythingElse) {
  Library lib;
  // Generated samples under the names of candidates in the third source folder; the same name
  // in an earlier folder wins.
  static const struct {
    const char* fixture;
    const char* source;
  } samples[] = {
      {"sfx_impact_peak40ms", "tessary_slam.wav"},  // impact vslam, 1.5 s
      {"sfx_impact_peak2ms", "tessary_metal.wav"},  // impact vmetal, 1.5 s
      {"sfx_whoosh", "tessary_fast.wav"},           // whoosh vfast, 1.0 s
      {"sfx_riser", "tessary_anime.wav"},           // 1.6 s of swell, as whoosh vanime: 1.0 s
      {"sfx_riser", "tessary_ramp.wav"},            // riser vramp, 2.0 s
  };
  for (const auto& s : samples) {
    fs::create_directories(lib.dir / "assets/sfx/tessary");
    fs::copy_file(testing::fixture(s.fixture), lib.dir / "assets/sfx/tessary" / s.source);
  }
  // It has a valid source name but its contents cannot be decoded, so the source is found and the
  // preparation fails. That makes it count as installed below.
  write_bytes(lib.dir / "assets/sfx/cc0/tessary_swell.wav", 10);  // not audio: prep fails
  auto o = lib.options();
  EXPECT_EQ(find_sfx_source("tessary_swell.wav", o), lib.dir / "assets/sfx/cc0/tessary_swell.wav");
  EXPECT_EQ(find_sfx_source("tessary_ramp.wav", o),
            lib.dir / "assets/sfx/tessary/tessary_ramp.wav");
  // A name that is in none of the source folders gives no value, which is how the loop below tells
  // missing samples from present ones.
  EXPECT_EQ(find_sfx_source("nosuch.wav", o), std::nullopt);

  build_sfx_gallery(o);

  // Every candidate whose source is there has its file, in the gallery format, within its
  // maximum; the silent entries too. One whose sample is not installed gets no file: it plays its
  // built-in until the sample arrives, and is prepared then.
  size_t with_source = 0, installed = 0;
  for (std::string_view category : SFX_CATEGORIES)
    for (const SfxCandidate* c : available_sfx_candidates(category, false)) {
      fs::path file = sfx_path(category, c->id, o);
      // The comparison adds 1 or 0. This total is counted before the check for a missing source
      // and the installed one after it, so their difference is the number of missing samples.
      with_source += !c->source.empty();
      if (!c->source.empty() && !find_sfx_source(c->source, o)) {
        EXPECT_FALSE(fs::exists(file)) << file;
        continue;
      }
      installed += !c->source.empty();
      ASSERT_TRUE(fs::exists(file)) << file;
      // The limit depends on the entry: silent ones may last only the placeholder's length, others
      // their own maximum. The failed sample passes too, because its silence is shorter than its
      // maximum.
      expect_gallery_format(file, c->source.empty() ? SFX_SILENCE_SECONDS : c->max_s);
    }
  // Five good samples plus the broken one.
  EXPECT_EQ(installed, 5u + 1u);
  // One line per source that is not there, one warning for the file that is not audio.
  std::set<std::string> lines(lib.log.begin(), lib.log.end());
  EXPECT_TRUE(
      lines.count("  sfx: mixkit-1143-cinematic-whoosh-deep-impact.mp3 not installed; impact deep "
                  "plays the built-in rvboom"));
  EXPECT_TRUE(
      lines.count("  WARN: built-in SFX missing: reelvane_slam.wav (run scripts/make-sfx)"));
  size_t missing = 0, failed = 0;
  for (const std::string& l : lib.log) {
    // Missing samples are reported in two wordings, one for ordinary sources and one for the
    // built-in pack. Both have to be counted to match the total.
    missing += l.rfind("  sfx: ", 0) == 0 || l.rfind("  WARN: built-in SFX missing: ", 0) == 0;
    failed += l.rfind("  WARN: SFX prep failed for vswell (prep riser_vswell_p5 failed:", 0) == 0;
  }
  EXPECT_EQ(missing, with_source - installed);
  EXPECT_EQ(failed, 1u);
  // A sample that could not be converted leaves a silent file under its own name, so its entry
  // still has something to play.
  EXPECT_NEAR(wav_info(lib.gallery("riser_vswell_p5.wav")).seconds, SFX_SILENCE_SECONDS, 1e-9);
  EXPECT_FALSE(fs::exists(lib.gallery("impact_deep_p5.wav")));

  // Impacts: a peak more than 3 ms in is moved to 10 ms into the file; one 2 ms in is untouched.
  const int loud = 3000;
  double peak40 = testing::truth("sfx_impact_peak40ms").at("peak_offset_s").get<double>();
  double peak2 = testing::truth("sfx_impact_peak2ms").at("peak_offset_s").get<double>();
  // Guards the fixture: the peak must lie beyond the 10 ms lead plus the 3 ms limit, or no seek
  // would take place. A peak at 0.040 s gives an offset of 0.030 s, and after that seek the peak
  // is at 0.010 s.
  ASSERT_GT(peak40, 0.003 + 0.01);
  EXPECT_NEAR(level_of(lib.gallery("impact_vslam_p5.wav"), loud).loudest, 0.010, 0.001);
  EXPECT_NEAR(level_of(lib.gallery("impact_vmetal_p5.wav"), loud).loudest, peak2, 0.001);
  double impact_len = testing::truth("sfx_impact_peak2ms").at("duration_s").get<double>();
  // The early peak causes no seek and the fixture is within the maximum, so the whole length must
  // be kept.
  EXPECT_NEAR(wav_info(lib.gallery("impact_vmetal_p5.wav")).seconds, impact_len, 0.002);

  // Whoosh and riser lose their leading silence (below -50 dB, 5 ms of it may stay).
  const int minus50db = static_cast<int>(std::ceil(32768 * std::pow(10.0, -50.0 / 20)));
  static const struct {
    const char* file;
    const char* fixture;
    double max_s;
  } swells[] = {
      {"whoosh_vfast_p5.wav", "sfx_whoosh", 1.0},
      {"whoosh_vanime_p5.wav", "sfx_riser", 1.0},
      {"riser_vramp_p5.wav", "sfx_riser", 2.0},
  };
  for (const auto& s : swells) {
    Json truth = testing::truth(s.fixture);
    double lead = truth.at("leading_silence_s").get<double>();
    // The fixture must start with clearly more silence than the 5 ms allowed to stay, or the check
    // below would pass without any trimming.
    ASSERT_GT(lead, 0.1);
    // The limit is the 5 ms that may stay plus 1 ms of tolerance.
    EXPECT_LE(level_of(lib.gallery(s.file), minus50db).first_above, 0.006) << s.file;
    double body = truth.at("duration_s").get<double>() - lead;
    // The length is what remains after the silence, cut at the candidate's maximum. The riser
    // fixture's 1.6 s of swell becomes 1.0 s as vanime and stays 1.6 s as vramp, whose maximum is
    // 2.0 s.
    EXPECT_NEAR(wav_info(lib.gallery(s.file)).seconds, std::min(body, s.max_s), 0.01) << s.file;
  }

  // A second pass finds everything in place and changes nothing.
  auto before = fs::last_write_time(lib.gallery("impact_vslam_p5.wav"));
  // Clearing the log leaves only what the second pass says. It must say nothing, so missing
  // samples are not reported again and the failed one, which has its placeholder, is not tried
  // again.
  lib.log.clear();
  build_sfx_gallery(o);
  EXPECT_TRUE(lib.log.empty());
  // An unchanged modification time shows that the file was not written again, even with the same
  // contents.
  EXPECT_EQ(fs::last_write_time(lib.gallery("impact_vslam_p5.wav")), before);
}

// With neither samples nor the built-in pack, each of the three categories must come down to its
// own silent file.
TEST(SfxGallery, NoSourcePacksStillGivesThreePlayableFiles) {
  Library lib;
  SfxFiles files = ensure_sfx("RAZAVA", lib.options());
  EXPECT_EQ(files.impact, lib.gallery("impact_none_p5.wav"));
  EXPECT_EQ(files.whoosh, lib.gallery("whoosh_none_p5.wav"));
  EXPECT_EQ(files.riser, lib.gallery("riser_none_p5.wav"));
  for (const fs::path& f : {files.impact, files.whoosh, files.riser}) {
    expect_gallery_format(f, SFX_SILENCE_SECONDS);
    // Decodable by ffmpeg as 0.05 s of silence.
    std::vector<int16_t> s = testing::decode_stereo_48k(f);
    // 0.05 s at 48000 Hz is 2400 frames, and two channels make 4800 samples.
    EXPECT_EQ(s.size(), 2400u * 2) << f;
    EXPECT_EQ(std::count(s.begin(), s.end(), 0), static_cast<long>(s.size())) << f;
  }
  size_t sources = 0;
  for (std::string_view category : SFX_CATEGORIES)
    for (const SfxCandidate* c : available_sfx_candidates(category, false))
      sources += !c->source.empty();
  // Each missing sample is said once, however often the gallery is looked at.
  ensure_sfx("RAZAVA", lib.options());
  // Two calls leave one line per sample that has a source. The calls use separate options objects,
  // so the record of what was already said is not kept in the options.
  EXPECT_EQ(lib.log.size(), sources);
}

TEST(SfxGallery, TheBuiltInPackStandsInForMissingSamples) {
  Library lib;
  // Generated samples under the built-in pack's names.
  static const struct {
    const char* fixture;
    const char* source;
  } pack[] = {
      {"sfx_impact_peak40ms", "reelvane_slam.wav"},
      {"sfx_whoosh", "reelvane_fast.wav"},
      {"sfx_riser", "reelvane_suction.wav"},
  };
  fs::create_directories(lib.dir / "assets/sfx/reelvane");
  for (const auto& s : pack)
    fs::copy_file(testing::fixture(s.fixture), lib.dir / "assets/sfx/reelvane" / s.source);
  // The RAZAVA impact shows the path: its preset is vslam, whose sample is absent, so the built-in
  // rvslam, prepared from reelvane_slam.wav, is returned.
  SfxFiles files = ensure_sfx("RAZAVA", lib.options());
  EXPECT_EQ(files.impact, lib.gallery("impact_rvslam_p5.wav"));
  EXPECT_EQ(files.whoosh, lib.gallery("whoosh_rvfast_p5.wav"));
  EXPECT_EQ(files.riser, lib.gallery("riser_rvsuction_p5.wav"));
  expect_gallery_format(files.impact, 1.3);
  std::set<std::string> lines(lib.log.begin(), lib.log.end());
  EXPECT_TRUE(lines.count("  sfx impact vslam: tessary_slam.wav not installed -> built-in rvslam"));
  EXPECT_TRUE(
      lines.count("  sfx whoosh rocket: mixkit-1714-fast-rocket-whoosh.mp3 not installed "
                  "-> built-in rvfast"));
}

// Without any ffmpeg at all, the placeholders are written directly. The executable is fixed on
// first use, so this runs in a fresh process with an empty search path.
TEST(SfxGalleryDeathTest, WithoutFfmpegSilenceIsWrittenDirectly) {
  // This style starts the test program again for the child instead of only forking. A plain fork
  // would inherit an ffmpeg path already resolved by an earlier test, and the changed environment
  // would have no effect.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs the test from its start and so makes a temporary folder of its own. It leaves
  // through _exit, which runs no destructors, and for that reason the block removes the folder by
  // hand.
  Library lib;
  EXPECT_EXIT(
      {
        ::setenv("RVN_FFMPEG", (lib.dir / "no-ffmpeg").c_str(), 1);
        ::setenv("PATH", lib.dir.path().c_str(), 1);
        SfxFiles files = ensure_sfx("HYPE", lib.options(true));
        bool ok = true;
        for (const fs::path& f : {files.impact, files.whoosh, files.riser}) {
          // The parent sees only the child's exit status, so all checks are folded into one flag.
          // The log must hold 12 lines: the portable edition lists 5 + 5 + 4 = 14 candidates, less
          // three silent ones is 11 samples, plus one line for ffmpeg.
          WavInfo w = wav_info(f);
          ok = ok && w.valid && w.channels == 2 && w.rate == 48000 && w.bits == 16 &&
               std::fabs(w.seconds - SFX_SILENCE_SECONDS) < 1e-9;
        }
        // One line for ffmpeg's absence, one per missing sample (the built-in pack's ten and the
        // CC0 whoosh); the placeholders after the first are copies.
        ok = ok && lib.log.size() == 12;
        fs::remove_all(lib.dir.path());
        ::_exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rvn::media
