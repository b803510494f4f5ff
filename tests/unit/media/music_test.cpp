// Songs: slug and scoring rules, and every yt-dlp run against a stand-in executable that records
// its arguments, answers canned searches and writes an MP3 of a chosen size.
#include "media/music.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "core/error.h"
#include "media_testing.h"
#include "testkit/testkit.h"

namespace rvn::media {
namespace {

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  void set(const char* name, const std::string& value) {
    // The old value is saved on the first set of a name and not again. A test that sets
    // YTDLP_STUB_BYTES twice would otherwise restore its own first value.
    if (!saved_.count(name)) {
      const char* old = ::getenv(name);
      // The text is copied before setenv runs, since changing the variable may invalidate the
      // pointer from getenv. An empty optional records that the variable did not exist.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      // A variable that was unset before must be removed, because an empty value is still visible
      // to getenv. The environment belongs to the whole process, so leftovers would reach later
      // tests.
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

Json entry(const std::string& id, const std::string& title, const std::string& uploader = "",
           const std::string& channel = "") {
  // An empty uploader or channel leaves its key out, so these entries look like results where the
  // field is absent.
  Json e{{"id", id}, {"title", title}};
  if (!uploader.empty()) e["uploader"] = uploader;
  if (!channel.empty()) e["channel"] = channel;
  return e;
}

// Returns "" when nothing is thrown, so a call that wrongly succeeds fails the comparison with the
// expected text. Exceptions other than Error pass through to the test framework.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// ---- pure rules ----------------------------------------------------------------------------

TEST(MusicSlug, Table) {
  // The query is trimmed first, then each character that is not a letter, digit or underscore
  // becomes one underscore. Runs are not merged: " - " gives three, so "Artist - Song!" ends up as
  // "Artist___Song_".
  static const struct {
    const char* query;
    const char* slug;
  } cases[] = {
      {"  Artist - Song!  ", "Artist___Song_"},
      {"?!.", "___"},
      {"Beyoncé – Halo", "Beyoncé___Halo"},  // letters of any script stay; the dash does not
      {"日本語 2", "日本語_2"},
      {"under_score", "under_score"},
  };
  for (const auto& c : cases) EXPECT_EQ(music_slug(c.query), c.slug) << c.query;
  // 60 characters, not bytes.
  std::string accented;
  // Each "é" takes two bytes in UTF-8, so a limit of 60 bytes would leave 30 letters, and an odd
  // limit would split one.
  for (int i = 0; i < 70; ++i) accented += "é";
  std::string expected;
  for (int i = 0; i < 60; ++i) expected += "é";
  EXPECT_EQ(music_slug(accented), expected);
  EXPECT_EQ(music_slug(std::string(80, 'a')), std::string(60, 'a'));
  // Queries that differ only in punctuation share one cached file.
  EXPECT_EQ(music_slug("Daft Punk: One More Time"), music_slug("Daft Punk, One More Time"));
}

TEST(MusicScore, TokensAndScores) {
  // Tokens are lower-cased and split at punctuation. "the", "official" and "audio" are ignored, so
  // a query made of them alone has no tokens.
  EXPECT_EQ(music_query_tokens("The Weeknd - Blinding Lights (Official Audio)"),
            (std::vector<std::string>{"weeknd", "blinding", "lights"}));
  EXPECT_TRUE(music_query_tokens("the official audio").empty());
  EXPECT_EQ(music_query_tokens("AC/DC Thunderstruck"),
            (std::vector<std::string>{"ac", "dc", "thunderstruck"}));

  // A token found in the title, uploader or channel earns 3, an "Official Audio" title adds 2, and
  // unwanted versions cost 4. Entry "b" gets 3 x 3 + 2 = 11, with "weeknd" found inside
  // "TheWeekndVEVO"; entry "c" gets 9 - 4 = 5.
  auto tokens = music_query_tokens("weeknd blinding lights");
  static const struct {
    Json entry;
    int score;
  } cases[] = {
      {entry("a", "Blinding Lights", "The Weeknd"), 9},
      {entry("b", "Blinding Lights (Official Audio)", "", "TheWeekndVEVO"), 11},
      {entry("c", "Blinding Lights sped up", "The Weeknd"), 5},
      {entry("d", "Blinding Lights REMIX slowed + nightcore", "The Weeknd"), 5},  // -4 once
      {entry("e", "Something else"), 0},
      {entry("f", "lights lights", "weeknd"), 6},  // a token counts once per token, not per hit
  };
  for (const auto& c : cases) EXPECT_EQ(music_score(tokens, c.entry), c.score) << c.entry.dump();
  // Duplicated tokens count each time.
  EXPECT_EQ(music_score(music_query_tokens("run run"), entry("x", "Run")), 6);
}

TEST(MusicScore, PickRules) {
  // Artist gate: the best-scoring title without the artist loses to a weaker one with it.
  Json out{{"entries",
            Json::array({entry("1", "Blinding Lights lights lights (Official Audio)", "Cover Guy"),
                         entry("2", "Blinding Lights", "The Weeknd"), Json("not an object"),
                         Json{{"title", "no id"}}})}};
  // The list also holds a plain string and an entry without an id. Both must be passed over
  // without an error.
  MusicHit hit = pick_music_hit("weeknd blinding lights", out);
  EXPECT_EQ(hit.id, "2");
  EXPECT_EQ(hit.score, 9);
  // This test sets no RVN_MUSIC_SITE, so the address is built from the id on the default site.
  EXPECT_EQ(hit.url, "https://www.youtube.com/watch?v=2");

  // Ties: the earlier result wins. One-word queries skip the gate.
  Json tie{{"entries", Json::array({entry("first", "Intro"), entry("second", "Intro")})}};
  EXPECT_EQ(pick_music_hit("intro", tie).id, "first");
  // Only ignored words: the title bonus alone decides.
  Json bonus{
      {"entries", Json::array({entry("plain", "Track"), entry("oa", "Track (Official Audio)")})}};
  // With no tokens left the entries score 0 and 2, so the later one wins here in spite of the rule
  // that favours earlier results.
  EXPECT_EQ(pick_music_hit("the official audio", bonus).id, "oa");
  // Missing title reads as the query; webpage_url wins over the watch page.
  Json bare{{"entries", Json::array({Json{{"id", "z"}, {"webpage_url", "https://x/y"}}})}};
  MusicHit z = pick_music_hit("solo", bare);
  EXPECT_EQ(z.title, "solo");
  EXPECT_EQ(z.url, "https://x/y");

  // Five entries that match nothing: the message names the first four and leaves out "E".
  Json six{{"entries", Json::array({entry("1", "A"), entry("2", "B"), entry("3", "C"),
                                    entry("4", "D"), entry("5", "E")})}};
  EXPECT_EQ(message_of([&] { pick_music_hit("zed song two", six); }),
            "no search result matched the requested artist/track: 'zed song two'. Closest "
            "results were: A, B, C, D");
  // An object with no "entries" key reads as an empty result list, not as invalid data.
  EXPECT_EQ(message_of([&] { pick_music_hit("q", Json::object()); }),
            "music search found no results for 'q'");
}

TEST(MusicSearchLimit, Table) {
  // Numbers and numeric text lose their fraction and are then held to 1 to 20, so 7.9 gives 7 and
  // -3 gives 1. Text that is no number, and null, give the default of 12.
  static const struct {
    Json value;
    int limit;
  } cases[] = {{Json(5), 5},   {Json(7.9), 7},      {Json(0), 1},
               {Json(-3), 1},  {Json(99), 20},      {Json("abc"), 12},
               {Json("4"), 4}, {Json(nullptr), 12}, {Json("2.5"), 2}};
  for (const auto& c : cases) EXPECT_EQ(music_search_limit(c.value), c.limit) << c.value.dump();
}

// ---- stand-in runs -------------------------------------------------------------------------

class MusicRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    // The executable, its canned answers and the site name are all passed through the environment.
    // That also steers music_search, which is called without the options.
    env.set("RVN_YTDLP", (testkit::source_root() / "tests/stubs/yt-dlp").string());
    env.set("YTDLP_STUB_LOG", (dir / "args.jsonl").string());
    env.set("YTDLP_STUB_SEARCH", (dir / "search.json").string());
    env.set("YTDLP_STUB_AUDIO", testing::fixture("song_100bpm_mp3").string());
    env.set("RVN_MUSIC_SITE", "video.example");
    testkit::write_text(dir / "search.json", search().dump());
    options.music_dir = dir / "music";
    options.log = [this](const std::string& line) { log.push_back(line); };
  }

  // "good" carries the artist and the full title, so a fetch should choose it over the cover
  // listed first. The third entry repeats its id to exercise the removal of duplicates in a
  // library search.
  static Json search() {
    Json e2 = entry("good", "Blinding Lights (Official Audio)", "The Weeknd");
    e2["duration"] = 200.5;
    e2["webpage_url"] = "https://video.example/watch?v=good";
    return Json{{"entries", Json::array({entry("cover", "Blinding Lights cover", "Nobody"), e2,
                                         entry("good", "duplicate id", "The Weeknd")})}};
  }

  // The argument lists of every run so far (without the executable).
  std::vector<Json> runs() const {
    // The log holds one JSON array per line. If no run has happened the file does not exist, the
    // stream yields no lines and the list is empty, which is what the "no run" checks rely on.
    std::vector<Json> out;
    std::ifstream in(dir / "args.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  Json catalog() const {
    return Json::parse(testkit::read_text(options.music_dir / "_catalog.json"));
  }

  // Members are destroyed in reverse order, so the environment variables that point into this
  // directory are restored before the directory object goes away.
  testkit::TempDir dir;
  EnvGuard env;
  MusicOptions options;
  std::vector<std::string> log;
};

TEST_F(MusicRuns, FetchSearchesDownloadsAndCatalogues) {
  fs::path file = fetch_music("  weeknd blinding lights ", std::nullopt, options);
  EXPECT_EQ(file, options.music_dir / "weeknd_blinding_lights.mp3");
  EXPECT_EQ(fs::file_size(file), fs::file_size(testing::fixture("song_100bpm_mp3")));
  auto r = runs();
  // One run searches and the second downloads. The query reaches both the search and the catalogue
  // without its outer spaces.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], Json::parse(R"(["--no-update","--flat-playlist","--dump-single-json",
                                   "ytsearch20:weeknd blinding lights"])"));
  Json fetch =
      Json::array({"--no-update", "--no-playlist", "--js-runtimes", "node", "--remote-components",
                   "ejs:github", "--extractor-args", "youtube:player_client=web_embedded", "-x",
                   "--audio-format", "mp3", "--audio-quality", "0", "--force-overwrites", "-o",
                   (options.music_dir / "weeknd_blinding_lights.%(ext)s").string(),
                   "https://video.example/watch?v=good"});
  EXPECT_EQ(r[1], fetch);
  EXPECT_EQ(catalog().dump(), Json::parse(R"J({"weeknd_blinding_lights": {
      "query": "weeknd blinding lights", "id": "good",
      "title": "Blinding Lights (Official Audio)", "uploader": "The Weeknd",
      "url": "https://video.example/watch?v=good", "duration": 200.5,
      "file": "weeknd_blinding_lights.mp3"}})J")
                                  .dump());
  EXPECT_EQ(log, (std::vector<std::string>{"  resolving exact music: 'weeknd blinding lights'"}));

  // Second time: a cache hit without any tool run, even with the same pinned id.
  log.clear();
  // The pinned id equals the catalogued one, so the file on disk is reused. A differing id makes
  // the entry stale, as the next fetch shows.
  EXPECT_EQ(fetch_music("weeknd blinding lights", "good", options), file);
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "  music cached exact: weeknd_blinding_lights.mp3 (Blinding Lights "
                     "(Official Audio))"}));

  // Pinned to another id: downloaded again from that id's watch page, entry replaced.
  fetch_music("weeknd blinding lights", "other/id", options);
  r = runs();
  ASSERT_EQ(r.size(), 3u);
  // The slash in the id is escaped as %2F, so it stays inside the value of "v".
  EXPECT_EQ(r[2].back(), "https://video.example/watch?v=other%2Fid");
  Json e = catalog()["weeknd_blinding_lights"];
  EXPECT_EQ(e["id"], "other/id");
  // A pinned fetch skips the search, so no result supplies the details: the title falls back to
  // the query, the uploader is empty and the duration is null.
  EXPECT_EQ(e["title"], "weeknd blinding lights");
  EXPECT_EQ(e["uploader"], "");
  EXPECT_TRUE(e["duration"].is_null());

  // The preview sees the same file; with no duration on record it measures the file.
  SongInfo info = music_info("weeknd blinding lights", std::nullopt, options);
  EXPECT_EQ(info.file, "weeknd_blinding_lights.mp3");
  EXPECT_EQ(info.id, "other/id");
  EXPECT_NEAR(info.duration, testing::truth("song_100bpm_mp3")["duration_s"].get<double>(), 0.1);
  EXPECT_EQ(runs().size(), 3u);
}

TEST_F(MusicRuns, ValidityFloor) {
  // A cached file of exactly 100,000 bytes is not valid: it is fetched again.
  fs::create_directories(options.music_dir);
  testkit::write_text(options.music_dir / "solo.mp3", std::string(100000, 'x'));
  fetch_music("solo", std::nullopt, options);
  // A search and a download took place. The canned results never mention "solo", but a one-word
  // query is not held to the artist gate and still gets a hit.
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_GT(fs::file_size(options.music_dir / "solo.mp3"), 100000u);

  // yt-dlp succeeds but leaves 20 kB: a failure, and the catalogue is not touched.
  Json before = catalog();
  // The stub now writes a smaller file while still reporting success, so the size check on the
  // finished file has to catch it.
  env.set("YTDLP_STUB_BYTES", "20000");
  EXPECT_EQ(message_of([&] { fetch_music("tiny", "abc", options); }),
            "couldn't resolve the exact song 'tiny'; no fallback track was used.\n"
            "yt-dlp completed but did not create tiny.mp3");
  EXPECT_EQ(catalog(), before);
  // Over the floor by one byte counts.
  env.set("YTDLP_STUB_BYTES", "100001");
  // The failed attempt left no state that blocks a retry of the same query: 100,001 bytes pass
  // where 100,000 did not.
  EXPECT_NO_THROW(fetch_music("tiny", "abc", options));
}

TEST_F(MusicRuns, FailureTexts) {
  EXPECT_EQ(message_of([&] { fetch_music("   ", std::nullopt, options); }), "song query is empty");
  EXPECT_EQ(message_of([&] { music_info("", std::nullopt, options); }), "song query is empty");
  EXPECT_EQ(message_of([&] { music_search(" "); }), "music search query is empty");

  testkit::write_text(dir / "search.json", "{not json");
  std::string invalid = message_of([&] { fetch_music("x y", std::nullopt, options); });
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
  // The rest of the message comes from the JSON parser and is left unchecked.
  EXPECT_EQ(invalid.rfind("couldn't resolve the exact song 'x y'; no fallback track was used.\n"
                          "music search returned invalid data: ",
                          0),
            0u)
      << invalid;
  EXPECT_EQ(message_of([&] {
              music_search("x y");
            }).rfind("music library search returned invalid data: ", 0),
            0u);

  // Empty output counts as a search without results, whereas broken JSON above is reported as
  // invalid data.
  testkit::write_text(dir / "search.json", "");
  EXPECT_EQ(message_of([&] { fetch_music("x y", std::nullopt, options); }),
            "couldn't resolve the exact song 'x y'; no fallback track was used.\n"
            "music search found no results for 'x y'");
  EXPECT_EQ(message_of([&] { music_search("x y"); }),
            "music library search found no results for 'x y'");

  env.set("YTDLP_STUB_EXIT", "1");
  env.set("YTDLP_STUB_STDERR", "ERROR: unable to download\n");
  // The pinned id skips the search, so the failure comes from the download step. The tool's error
  // text is passed on without its trailing newline.
  EXPECT_EQ(message_of([&] { fetch_music("x y", "id1", options); }),
            "couldn't resolve the exact song 'x y'; no fallback track was used.\n"
            "music fetch (yt-dlp exact result) failed:\nERROR: unable to download");

  env.set("RVN_YTDLP", (dir / "no-such-yt-dlp").string());
  EXPECT_NE(message_of([&] {
              music_search("x y");
            }).find("music library search (yt-dlp): command not found ("),
            std::string::npos);
  // After all these failures no catalogue exists, so a failed fetch leaves no entry that could
  // later pass as a cached song.
  EXPECT_FALSE(fs::exists(options.music_dir / "_catalog.json"));
}

TEST_F(MusicRuns, LibrarySearch) {
  auto hits = music_search("weeknd", 5);
  // The requested limit goes straight into the search term; the second call shows 50 being cut to
  // 20.
  EXPECT_EQ(runs().at(0).back(), "ytsearch5:weeknd");
  ASSERT_EQ(hits.size(), 2u);  // the repeated id is dropped
  EXPECT_EQ(hits[0].id, "cover");
  EXPECT_EQ(hits[0].duration, 0.0);  // absent duration becomes 0
  EXPECT_EQ(hits[0].url, "https://video.example/watch?v=cover");
  EXPECT_EQ(hits[1].duration, 200.5);
  // Library hits are not scored against a query, so their JSON leaves "score" out.
  EXPECT_FALSE(to_json(hits[1]).contains("score"));
  music_search("weeknd", 50);
  EXPECT_EQ(runs().at(1).back(), "ytsearch20:weeknd");
}

TEST_F(MusicRuns, SourceUsesImportedAudioOnlyInsideTheImportFolder) {
  fs::path media = dir / "media";
  fs::create_directories(media / "sub");
  // The upper-case extension checks that audio files are recognised in any letter case.
  fs::copy_file(testing::fixture("song_100bpm_mp3"), media / "sub" / "Mine.MP3");
  fs::copy_file(testing::fixture("song_100bpm_mp3"), dir / "outside.mp3");
  fs::create_symlink(dir / "outside.mp3", media / "link.mp3");
  testkit::write_text(media / "notes.txt", "x");

  // The path and the page's address of an imported file both name it.
  for (std::string query :
       {(media / "sub/Mine.MP3").string(), std::string(" /media/sub/Mine.MP3 ")})
    EXPECT_EQ(detail::music_source(query, std::nullopt, options, media), media / "sub/Mine.MP3")
        << query;
  EXPECT_TRUE(runs().empty());

  // Texts that name files elsewhere fail readably and never reach the video site: a file
  // outside, a link out of the folder, a climb out with "..", a non-audio file, a missing
  // import, an address cut short by a NUL.
  std::string nul_cut = "/media/sub/Mine.MP3";
  // The NUL is appended as a one-character string because a literal would end there. The text
  // before it names a real import, so code that stops at the NUL would accept the query.
  nul_cut += std::string(1, '\0') + "/../../../outside.mp3";
  for (std::string query :
       {(dir / "outside.mp3").string(), (media / "link.mp3").string(),
        (media / "sub/../../outside.mp3").string(), (media / "notes.txt").string(),
        std::string("/media/gone.mp3"), std::string("/media/../outside.mp3"), nul_cut}) {
    // With a pinned id, a query that slipped through would start a download at once and show up in
    // the run log checked below.
    std::string message = message_of([&] { detail::music_source(query, "vid", options, media); });
    EXPECT_NE(message.find("is not an imported audio file in the media folder"), std::string::npos)
        << query << ": " << message;
  }
  EXPECT_TRUE(runs().empty());

  // Anything else is a search query.
  fs::path got = detail::music_source("artist - track", "vid", options, media);
  // Here the query is slugged like in any fetch, " - " giving three underscores, and the pinned id
  // means a single run without a search.
  EXPECT_EQ(got, options.music_dir / "artist___track.mp3");
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].back(), "https://video.example/watch?v=vid");
}

TEST(MusicText, WhatNamesAFile) {
  // The start of the trimmed text decides: a slash, "~/", a drive letter with colon and backslash,
  // or two backslashes. A slash or tilde further in does not count, so "AC/DC thunderstruck" stays
  // a song query, as does "c: the band".
  static const struct {
    const char* text;
    bool file;
  } cases[] = {
      {"/media/a.mp3", true},
      {" ~/a.mp3", true},
      {"C:\\Music\\a.mp3", true},
      {"\\\\nas\\a.mp3", true},
      {"AC/DC thunderstruck", false},
      {"c: the band", false},
      {"", false},
      {"track ~ remix", false},
  };
  for (const auto& c : cases) EXPECT_EQ(names_a_file(c.text), c.file) << c.text;
}

TEST_F(MusicRuns, UnparsableCatalogueIsKeptAside) {
  fs::create_directories(options.music_dir);
  testkit::write_text(options.music_dir / "_catalog.json", "{broken");
  fetch_music("solo", "v1", options);
  EXPECT_EQ(catalog()["solo"]["id"], "v1");
  // The part of the name after "corrupt-" varies, so the copy is found by its prefix. Exactly one
  // must exist, with the broken text unchanged.
  int kept = 0;
  for (const auto& f : fs::directory_iterator(options.music_dir))
    if (f.path().filename().string().rfind("_catalog.json.corrupt-", 0) == 0) {
      ++kept;
      EXPECT_EQ(testkit::read_text(f.path()), "{broken");
    }
  EXPECT_EQ(kept, 1);
  EXPECT_FALSE(fs::exists(options.music_dir / "_catalog.json.tmp"));
}

}  // namespace
}  // namespace rvn::media
