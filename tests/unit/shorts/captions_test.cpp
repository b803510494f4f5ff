// Word captions: chunking, every timing correction on hand-made word lists, hype words, the hook,
// the persistent block, hostile words, and the two audio detectors on levels and on a generated
// sound.
#include "shorts/captions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/error.h"
#include "core/process.h"
#include "core/text.h"
#include "media/runner.h"
#include "testkit/testkit.h"

namespace rvn::shorts {
namespace {

// The caption delay comes from the environment; these tests pin it to its default.
class Captions : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("CAPTION_DELAY_SEC"); }
  void TearDown() override { unsetenv("CAPTION_DELAY_SEC"); }
};

std::vector<std::string> events_of(const std::string& script) {
  std::vector<std::string> out;
  for (const std::string& l : core::split_lines(script))
    if (l.rfind("Dialogue:", 0) == 0) out.push_back(l);
  return out;
}

CaptionWord w(double s, double e, const char* text, std::optional<double> p = std::nullopt) {
  return {s, e, text, p};
}

CaptionOptions opts(std::string style, std::string hook = "",
                    std::optional<std::string> block = std::nullopt) {
  CaptionOptions o;
  o.style = std::move(style);
  o.hook_text = std::move(hook);
  o.static_block_text = std::move(block);
  return o;
}

constexpr const char* BOUNCE = "\\t(0,120,\\fscx115\\fscy115)\\t(120,200,\\fscx100\\fscy100)";
constexpr const char* HOOK_BLOCK =
    "{\\fad(70,180)\\t(70,250,\\fscx110\\fscy110)\\t(250,450,\\fscx100\\fscy100)}";

TEST_F(Captions, HeaderTimestampsAndWordCleaning) {
  std::vector<std::string> h = caption_header("default");
  ASSERT_EQ(h.size(), 17u);
  EXPECT_EQ(
      h[10],
      "Style: BODY,Montserrat,104,&H00FFFFFF,&H0059DEFF,&H00000000,&H80000000,1,0,0,0,100,100,"
      "0,0,1,12,3,2,60,60,480,1");
  EXPECT_EQ(h[11],
            "Style: HILITE,Montserrat,120,&H0059DEFF,&H0059DEFF,&H00000000,&H80000000,1,0,0,0,100,"
            "100,0,0,1,14,3,2,60,60,480,1");
  EXPECT_EQ(
      h[12],
      "Style: HOOK,Montserrat,132,&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,1,0,0,0,100,100,"
      "0,0,1,8,4,2,60,60,1180,1");
  EXPECT_EQ(h[13],
            "Style: STATIC_MIDDLE,Montserrat,96,&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,1,0,0,"
            "0,100,100,0,0,1,12,4,5,120,120,0,1");
  EXPECT_EQ(h[16],
            "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text");
  EXPECT_EQ(caption_header("no such style"), h);
  EXPECT_EQ(caption_header("static_block")[10].substr(0, 32), "Style: BODY,Montserrat,96,&H00FF");

  static const struct {
    double t;
    const char* text;
  } times[] = {{0, "0:00:00.00"},
               {3.3, "0:00:03.30"},
               {-1, "0:00:00.00"},
               {59.999, "0:01:00.00"},
               {3725.5, "1:02:05.50"}};
  for (const auto& c : times) EXPECT_EQ(caption_ts(c.t), c.text) << c.t;

  static const struct {
    const char* word;
    const char* display;
    const char* key;
  } words[] = {
      {" Insane! ", "INSANE!", "insane"},
      {"{\\an8}gg", "(/AN8)GG", "an8gg"},
      {"let's", "LET'S", "lets"},
      {"a\nb", "A B", "ab"},
      {"élan", "ÉLAN", "lan"},
  };
  for (const auto& c : words) {
    EXPECT_EQ(display_word(c.word), c.display) << c.word;
    EXPECT_EQ(match_key(c.word), c.key) << c.word;
  }
}

std::vector<std::vector<std::string>> chunk_texts(const std::vector<TimedWord>& words) {
  std::vector<std::vector<std::string>> out;
  for (const Chunk& c : chunk_words(words)) {
    out.emplace_back();
    for (const TimedWord& t : c) out.back().push_back(t.text);
  }
  return out;
}

TEST_F(Captions, ChunkingByWordsCharactersGapsAndSentences) {
  using Texts = std::vector<std::vector<std::string>>;
  static const struct {
    const char* name;
    std::vector<TimedWord> words;
    Texts chunks;
  } cases[] = {
      {"two-word limit",
       {{0, 0.2, "that"}, {0.25, 0.4, "was"}, {0.5, 1.0, "insane"}},
       {{"that", "was"}, {"insane"}}},
      {"sentence end",
       {{0, 0.1, "I"},
        {0.1, 0.2, "got"},
        {0.2, 0.4, "him."},
        {0.45, 0.6, "Let's"},
        {0.6, 0.8, "go"}},
       {{"I", "got"}, {"him."}, {"Let's", "go"}}},
      {"quoted sentence end",
       {{0, 0.2, "\"done.\""}, {0.2, 0.4, "next"}},
       {{"\"done.\""}, {"next"}}},
      {"tight gap stretches",
       {{0, 0.5, "unbelievable"}, {0.7, 0.9, "shot"}},
       {{"unbelievable", "shot"}}},
      {"gap above 0.2 s does not",
       {{0, 0.5, "unbelievable"}, {0.71, 0.9, "shot"}},
       {{"unbelievable"}, {"shot"}}},
      {"long second word does not",
       {{0, 0.5, "unbelievable"}, {0.6, 0.9, "clutch"}},
       {{"unbelievable"}, {"clutch"}}},
      {"gap above 0.35 s", {{0, 0.2, "go"}, {0.56, 0.7, "now"}}, {{"go"}, {"now"}}},
      {"blank words skipped", {{0, 0.2, " "}, {0.2, 0.4, "ok"}}, {{"ok"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(chunk_texts(c.words), c.chunks) << c.name;
}

TEST_F(Captions, WordsBecomeChunkEventsWithHypeWordsAndHolds) {
  // Clip 10..16: the words land 0.3 s late (onset compensation) and each chunk holds 0.6 s.
  std::string script = ass_from_words(
      {w(11.0, 11.2, "that"), w(11.25, 11.4, "was"), w(11.5, 12.0, "insane", 0.9)}, 10, 16);
  EXPECT_EQ(
      events_of(script),
      (std::vector<std::string>{
          std::string("Dialogue: 0,0:00:01.30,0:00:01.90,BODY,,0,0,0,,{\\fad(70,40)") + BOUNCE +
              "}THAT WAS",
          std::string("Dialogue: 0,0:00:01.90,0:00:02.50,BODY,,0,0,0,,{\\fad(70,40)}{\\rHILITE") +
              BOUNCE + "}INSANE{\\rBODY}",
      }));
  // The script is the header, the events and one final line feed.
  EXPECT_EQ(script.rfind("[Script Info]\n", 0), 0u);
  EXPECT_TRUE(script.ends_with("}INSANE{\\rBODY}\n"));

  // Clean: no bounce and no yellow, but the hype word still switches to HILITE. Hype: shake.
  std::string clean = ass_from_words({w(11.5, 12.0, "insane")}, 10, 16, opts("clean"));
  EXPECT_NE(clean.find("{\\fad(70,40)}{\\rHILITE}INSANE{\\rBODY}"), std::string::npos) << clean;
  EXPECT_NE(clean.find("Style: HILITE,Montserrat,92,&H00FFFFFF"), std::string::npos);
  std::string hype = ass_from_words({w(11.5, 12.0, "kill")}, 10, 16, opts("hype"));
  EXPECT_NE(
      hype.find(std::string("{\\rHILITE") + BOUNCE +
                "\\t(0,60,\\frz2)\\t(60,120,\\frz-2)\\t(120,180,\\frz2)\\t(180,240,\\frz0)}KILL"),
      std::string::npos)
      << hype;
}

TEST_F(Captions, OnlyConfidentWordsInsideTheClipAreKept) {
  std::string script = ass_from_words(
      {
          w(9.9, 10.5, "straddles"),     // starts before the clip: dropped
          w(9.0, 10.0, "before"),        // ends at the clip start: dropped
          w(11.0, 11.3, "mumble", 0.2),  // below the confidence floor
          w(11.0, 11.3, "clear", 0.4),   // at the floor: kept
          w(16.0, 16.5, "after"),        // starts at the clip end: dropped
      },
      10, 16);
  std::vector<std::string> ev = events_of(script);
  ASSERT_EQ(ev.size(), 1u) << script;
  EXPECT_TRUE(ev[0].ends_with("}CLEAR")) << ev[0];
  // The confidence may come as "probability"; a record without times is an input error.
  auto words = caption_words_from_json(Json::parse(
      R"([{"t_start": 1, "t_end": 2, "word": "a", "probability": 0.25}, {"t_start": 1, "t_end": 2, "word": "b"}])"));
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].p, 0.25);
  EXPECT_FALSE(words[1].p);
  EXPECT_THROW(caption_words_from_json(Json::parse(R"([{"t_start": 1, "word": "a"}])")), Error);
}

TEST_F(Captions, TailTrimTailDropAndDeOverlap) {
  // Clip 10..12 (D = 2). "late" ends at the clip's end: trimmed; "edge" starts 0.55 s before the
  // end: dropped. "one" and "two" overlap after the delay and are pushed apart.
  std::string tail = ass_from_words({w(11.0, 11.1, "ok"), w(11.6, 11.95, "late")}, 10, 12);
  std::vector<std::string> ev = events_of(tail);
  ASSERT_EQ(ev.size(), 1u) << tail;
  EXPECT_NE(ev[0].find("0:00:01.30,0:00:01.90,BODY,,0,0,0,,{\\fad(70,40)"), std::string::npos)
      << ev[0];
  EXPECT_TRUE(ev[0].ends_with("}OK"));

  std::string drop = ass_from_words({w(10.1, 10.3, "ok."), w(11.15, 11.3, "edge")}, 10, 12);
  ASSERT_EQ(events_of(drop).size(), 1u) << drop;

  // A chunk of 0.1 s is held for 0.6 s.
  std::string hold = ass_from_words({w(10.9, 11.0, "gg")}, 10, 11.9);
  ASSERT_EQ(events_of(hold).size(), 1u) << hold;
  EXPECT_NE(events_of(hold)[0].find("0:00:01.20,0:00:01.80,"), std::string::npos);
}

TEST_F(Captions, HookRunsFirstAndBodyWaitsForIt) {
  // No words, no audio analysis: the hook alone, wrapped at 15 characters, from 0.8 s.
  std::string only = ass_from_words({}, 0, 10, opts("default", "lobby thinks this is aimbot"));
  EXPECT_EQ(
      events_of(only),
      (std::vector<std::string>{std::string("Dialogue: 0,0:00:00.80,0:00:03.30,HOOK,,0,0,0,,") +
                                HOOK_BLOCK + "lobby thinks\\Nthis is aimbot"}));
  // Words under the hook wait until 0.1 s after it; the next chunk follows without overlap.
  std::string both =
      ass_from_words({w(11.0, 11.2, "that"), w(11.25, 11.4, "was"), w(11.5, 12.0, "insane")}, 10,
                     20, opts("default", "{\\an8}watch"));
  std::vector<std::string> ev = events_of(both);
  ASSERT_EQ(ev.size(), 3u) << both;
  EXPECT_EQ(ev[0], std::string("Dialogue: 0,0:00:00.80,0:00:03.30,HOOK,,0,0,0,,") + HOOK_BLOCK +
                       "(/an8)watch");
  EXPECT_NE(ev[1].find("0:00:03.40,0:00:04.00,BODY"), std::string::npos) << ev[1];
  EXPECT_NE(ev[2].find("0:00:04.00,0:00:04.60,BODY"), std::string::npos) << ev[2];
  // The hook starts at the speech onset, kept within 0.8..1.5 s.
  EXPECT_NE(hook_event("hi", 1.2)->find("0:00:01.20,0:00:03.70,HOOK"), std::string::npos);
  EXPECT_NE(hook_event("hi", 4.0)->find("0:00:01.50,0:00:04.00,HOOK"), std::string::npos);
  EXPECT_FALSE(hook_event("  ", 1.0));
  // A word longer than a line stands alone.
  EXPECT_NE(hook_event("a supercalifragilistic b", 0)->find("}a\\Nsupercalifragilistic\\Nb"),
            std::string::npos);
}

TEST_F(Captions, StaticBlockIsOnePersistentEvent) {
  std::string empty = ass_from_words({w(1, 2, "ignored")}, 0, 8, opts("static_block"));
  EXPECT_TRUE(events_of(empty).empty());
  EXPECT_TRUE(empty.ends_with("Effect, Text\n"));
  std::string block = ass_from_words({}, 0, 0.2, opts("static_block", "hook", "one {big}\nblock"));
  EXPECT_EQ(events_of(block),
            (std::vector<std::string>{
                "Dialogue: 0,0:00:00.00,0:00:00.50,STATIC_MIDDLE,,0,0,0,,{\\fad(250,0)}one (big) "
                "block"}));
  std::string from_hook = ass_from_words({}, 0, 3, opts("static_block", "hook"));
  EXPECT_NE(from_hook.find("0:00:03.00,STATIC_MIDDLE,,0,0,0,,{\\fad(250,0)}hook"),
            std::string::npos);
}

TEST_F(Captions, HostileWordsCannotChangeTheScript) {
  std::vector<CaptionWord> words;
  const char* hostile[] = {"{\\an8}", "a\\Nb", "x\ny", "}{",
                           "Dialogue: 0,0:00:00.00,9:00:00.00,HOOK"};
  double t = 10.5;
  for (const char* h : hostile) {
    words.push_back(w(t, t + 0.2, h));
    t += 0.5;
  }
  std::string script = ass_from_words(words, 10, 20, opts("default", "hook\\N{\\p1}"));
  std::vector<std::string> lines = core::split_lines(script);
  EXPECT_EQ(lines.size(), 17u + events_of(script).size());
  for (const std::string& e : events_of(script)) {
    // Strip our own blocks; what remains is the visible text.
    std::string visible;
    int depth = 0;
    for (char c : e.substr(e.find(",,0,0,0,,") + 9)) {
      if (c == '{')
        ++depth;
      else if (c == '}')
        --depth;
      else if (depth == 0)
        visible += c;
      EXPECT_GE(depth, 0);
      EXPECT_LE(depth, 1);
    }
    EXPECT_EQ(depth, 0) << e;
    for (size_t at = visible.find('\\'); at != std::string::npos; at = visible.find('\\', at + 1))
      EXPECT_EQ(visible.substr(at, 2), "\\N") << e;  // only the hook's own wraps
  }
  EXPECT_EQ(script.find("{\\an8}"), std::string::npos);
  EXPECT_EQ(script.find("{\\p1}"), std::string::npos);
}

TEST_F(Captions, CaptionDelayComesFromTheEnvironment) {
  setenv("CAPTION_DELAY_SEC", "0", 1);
  EXPECT_NE(ass_from_words({w(11.0, 11.2, "ok")}, 10, 16).find("0:00:01.00,0:00:01.60,BODY"),
            std::string::npos);
  setenv("CAPTION_DELAY_SEC", "soon", 1);
  EXPECT_THROW(ass_from_words({w(11.0, 11.2, "ok")}, 10, 16), Error);
}

// ---- Audio analysis ---------------------------------------------------------------------------

TEST(CaptionAudio, OnsetAndPeaksFromLevels) {
  std::vector<double> quiet_then_speech(10, -70.0);
  quiet_then_speech.resize(40, -10.0);
  EXPECT_NEAR(detail::onset_from_levels(quiet_then_speech), 0.2, 1e-9);
  EXPECT_EQ(detail::onset_from_levels(std::vector<double>(50, -30.0)), 0.0);  // never above floor
  EXPECT_EQ(detail::onset_from_levels({-10.0}), 0.0);

  // Two bursts 0.3 s apart and one far away: the louder of the close pair and the far one.
  std::vector<double> levels(200, -60.0);
  for (int i = 49; i <= 51; ++i) levels[i] = -10.0;
  for (int i = 64; i <= 66; ++i) levels[i] = -5.0;
  for (int i = 149; i <= 151; ++i) levels[i] = -20.0;
  std::vector<double> peaks = detail::peaks_from_levels(levels);
  ASSERT_EQ(peaks.size(), 2u);
  EXPECT_NEAR(peaks[0], 1.3, 1e-9);
  EXPECT_NEAR(peaks[1], 3.0, 1e-9);
  EXPECT_TRUE(detail::peaks_from_levels(std::vector<double>(9, -5.0)).empty());

  EXPECT_DOUBLE_EQ(detail::percentile({4, 1, 3, 2}, 25), 1.75);
}

TEST(CaptionAudio, DetectorsOnAGeneratedSound) {
  testkit::TempDir dir;
  // 2 s of near-silence, then a tone with a loud burst at 3.5 s; the window starts at 1.0 s.
  fs::path wav = dir / "speech.wav";
  core::SpawnOptions gen;
  gen.executable = media::FF();
  gen.arguments = {"-hide_banner",
                   "-loglevel",
                   "error",
                   "-f",
                   "lavfi",
                   "-i",
                   "aevalsrc='if(lt(t,2),0.0005*sin(2*PI*300*t),if(between(t,3.5,3.6),0.9,0.05)*"
                   "sin(2*PI*300*t))':s=16000:d=5",
                   "-y",
                   wav.string()};
  ASSERT_TRUE(core::run_process(gen).ok());
  EXPECT_NEAR(detect_speech_onset(wav, 1.0), 1.0, 0.03);
  std::vector<double> peaks = detect_audio_peaks(wav, 1.0, 5.0);
  ASSERT_EQ(peaks.size(), 1u);
  EXPECT_NEAR(peaks[0], 2.55, 0.05);
  // Any failure is an empty result, never an error.
  EXPECT_EQ(detect_speech_onset(dir / "missing.mp4", 0), 0.0);
  EXPECT_TRUE(detect_audio_peaks(dir / "missing.mp4", 0, 3).empty());
}

}  // namespace
}  // namespace rvn::shorts
