// Music, beat grid and sound-effect routes over real HTTP: the real executable, a stand-in yt-dlp
// speaking the real tool's protocol, generated songs and samples, real ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/json.h"
#include "core/process.h"
#include "media/styles.h"
#include "testkit/api.h"
#include "testkit/testkit.h"

namespace rvn {
namespace {

using testkit::expect_refusal;
using testkit::fixture;
using testkit::json_of;
using testkit::post;
using testkit::ServiceProcess;
namespace fs = std::filesystem;

Json truth(const std::string& name) {
  Json index = Json::parse(testkit::read_text(testkit::fixtures_dir() / "index.json"));
  return Json::parse(testkit::read_text(index.at(name).at("truth").get<std::string>()));
}

std::string detail_of(const httplib::Result& r) {
  if (!r) return "(no answer)";
  try {
    return Json::parse(r->body).value("detail", "");
  } catch (...) {
    return r->body;
  }
}

// One service with the stand-in yt-dlp, whose search output the test rewrites per request.
class MusicService : public ::testing::Test {
 protected:
  MusicService()
      : svc(testkit::Env{{"RVN_YTDLP", (testkit::source_root() / "tests/stubs/yt-dlp").string()},
                         {"YTDLP_STUB_LOG", (tools / "runs.jsonl").string()},
                         {"YTDLP_STUB_SEARCH", (tools / "search.json").string()},
                         {"YTDLP_STUB_AUDIO", fixture("song_100bpm_mp3").string()},
                         {"RVN_MUSIC_SITE", "video.example"}}),
        cli(svc.client()) {
    // A sound preview cuts, grades and mixes two clips inside one request: on a busy 2-core
    // machine that has taken close to two minutes.
    cli.set_read_timeout(300);
  }

  // The search answers with one upload titled after `song`.
  void search_offers(const std::string& song, const std::string& id) {
    Json e{{"id", id}, {"title", song}, {"uploader", "Test Artist"}, {"duration", 34.85}};
    testkit::write_text(tools / "search.json", Json{{"entries", Json::array({e})}}.dump());
  }

  std::vector<Json> runs() const {
    std::vector<Json> out;
    std::ifstream in(tools / "runs.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  fs::path data() const { return svc.root() / "data"; }

  // An imported song, as the media import would leave it.
  std::string import_song(const std::string& name) {
    fs::create_directories(data() / "imports");
    fs::copy_file(fixture("song_100bpm_mp3"), data() / "imports" / name);
    return name;
  }

  testkit::TempDir tools;
  ServiceProcess svc;
  httplib::Client cli;
};

TEST_F(MusicService, StylesInTableOrder) {
  Json body = json_of(cli.Get("/api/styles"));
  ASSERT_EQ(body["styles"].size(), media::STYLES.size());
  for (size_t i = 0; i < media::STYLES.size(); ++i) {
    const Json& s = body["styles"][i];
    EXPECT_EQ(s["key"], std::string(media::STYLE_KEYS[i]));
    EXPECT_EQ(s["song"], std::string(media::STYLES[i].song));
    EXPECT_EQ(s["pacing"], media::to_json(media::pacing(media::STYLE_KEYS[i])));
  }
  EXPECT_EQ(body["export_presets"], media::export_presets_json());
  EXPECT_EQ(body["games"], Json::parse(R"([
      {"key": "fortnite", "label": "Fortnite", "priority": "primary"},
      {"key": "valorant", "label": "Valorant", "priority": "secondary"}])"));
  // Neither this route nor the health check wakes the media engine.
  cli.Get("/health");
  EXPECT_EQ(svc.output().find("media engine ready"), std::string::npos);
  cli.Get("/api/sfx");
  EXPECT_NE(svc.output().find("media engine ready"), std::string::npos);
}

TEST_F(MusicService, BeatGridCachedAndImported) {
  const std::string song(media::style("PHONK").song);
  search_offers(song, "vid1");
  Json t = truth("song_100bpm_mp3");

  auto first = cli.Get("/api/beats?style=phonk");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  Json grid = Json::parse(first->body);
  EXPECT_EQ(grid["song"], song);
  EXPECT_EQ(grid["song_id"], "");
  EXPECT_NEAR(grid["tempo"].get<double>(), t["tempo_bpm"].get<double>(), 2.0);
  EXPECT_NEAR(grid["bdur"].get<double>(), t["beat_period_s"].get<double>(), 0.02);
  EXPECT_EQ(runs().size(), 2u);  // one search, one download
  Json cache = Json::parse(testkit::read_text(data() / "beats.json"));
  EXPECT_EQ(cache[song], grid);

  // The cache answers without any tool run, even with the song file gone.
  for (const auto& e : fs::directory_iterator(data() / "music"))
    if (e.path().extension() == ".mp3") fs::remove(e.path());
  auto again = cli.Get("/api/beats?style=phonk");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(Json::parse(again->body), grid);
  EXPECT_EQ(runs().size(), 2u);

  // Imported audio is analysed where it lies and never searched for.
  import_song("my track.mp3");
  auto local = cli.Get("/api/beats?song=/media/my%20track.mp3&song_id=x1");
  ASSERT_TRUE(local);
  ASSERT_EQ(local->status, 200) << local->body;
  Json lg = Json::parse(local->body);
  EXPECT_EQ(lg["song"], "/media/my track.mp3");
  EXPECT_EQ(lg["song_id"], "x1");
  EXPECT_EQ(lg["tempo"], grid["tempo"]);
  EXPECT_EQ(runs().size(), 2u);
  cache = Json::parse(testkit::read_text(data() / "beats.json"));
  EXPECT_EQ(cache["/media/my track.mp3::x1"], lg);

  // An address or path that is no imported audio is refused without a search.
  for (const char* song : {"/media/gone.mp3", "/media/../beats.json", "~/track.mp3"}) {
    auto refused = cli.Get(std::string("/api/beats?song=") + song);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503) << song;
    EXPECT_NE(detail_of(refused).find("is not an imported audio file"), std::string::npos)
        << detail_of(refused);
  }
  EXPECT_EQ(runs().size(), 2u);

  // A song the music source cannot resolve: 503 with the reason, nothing cached.
  auto bad = cli.Get("/api/beats?song=zzqx%20nothing");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 503);
  EXPECT_EQ(detail_of(bad).rfind("could not analyze the track: ", 0), 0u) << detail_of(bad);
  cache = Json::parse(testkit::read_text(data() / "beats.json"));
  EXPECT_FALSE(cache.contains("zzqx nothing"));
}

TEST_F(MusicService, SongPreviewAndSongFiles) {
  search_offers("the weeknd blinding lights", "good");
  Json song = json_of(cli.Get("/api/song/preview?query=%20the%20weeknd%20blinding%20lights%20"));
  EXPECT_EQ(song["query"], "the weeknd blinding lights");
  EXPECT_EQ(song["id"], "good");
  EXPECT_EQ(song["title"], "the weeknd blinding lights");
  EXPECT_EQ(song["uploader"], "Test Artist");
  EXPECT_EQ(song["file"], "the_weeknd_blinding_lights.mp3");
  EXPECT_EQ(song["url"], "/music/the_weeknd_blinding_lights.mp3");

  auto file = cli.Get(song["url"].get<std::string>());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->get_header_value("Content-Type"), "audio/mpeg");
  EXPECT_EQ(file->body.size(), fs::file_size(fixture("song_100bpm_mp3")));

  // Imported audio answers from the import folder, without the music source.
  size_t before = runs().size();
  import_song("mine.mp3");
  Json local = json_of(cli.Get("/api/song/preview?query=/media/mine.mp3"));
  EXPECT_EQ(local["id"], "local:mine.mp3");
  EXPECT_EQ(local["title"], "mine.mp3");
  EXPECT_EQ(local["uploader"], "Imported media");
  EXPECT_EQ(local["url"], "/media/mine.mp3");
  EXPECT_NEAR(local["duration"].get<double>(), truth("song_100bpm_mp3")["duration_s"].get<double>(),
              0.2);
  EXPECT_EQ(runs().size(), before);
  auto gone = cli.Get("/api/song/preview?query=/media/gone.mp3");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 503);
  EXPECT_NE(detail_of(gone).find("is not an imported audio file"), std::string::npos);
  EXPECT_EQ(runs().size(), before);

  auto bad = cli.Get("/api/song/preview?query=zzqx%20nothing");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 503);
  EXPECT_NE(detail_of(bad).find("zzqx nothing"), std::string::npos) << detail_of(bad);

  // Song files: only regular files strictly inside the music folder, never private "_" files.
  fs::path music = data() / "music";
  ASSERT_TRUE(fs::exists(music / "_catalog.json"));
  fs::create_directories(music / "sub");
  fs::create_symlink(data() / "beats.json", music / "outside.mp3");
  testkit::write_text(data() / "secret.mp3", "not for the page");
  static const char* const refused[] = {"/music/_catalog.json",
                                        "/music/..%2Fsecret.mp3",
                                        "/music/sub/..%2F..%2Fsecret.mp3",
                                        "/music/sub",
                                        "/music/missing.mp3",
                                        "/music/outside.mp3",
                                        "/music/%2Fetc%2Fpasswd"};
  for (const char* path : refused) {
    SCOPED_TRACE(path);
    expect_refusal(cli.Get(path), 404, "song not found");
  }
}

TEST_F(MusicService, MusicSearch) {
  search_offers("weeknd blinding lights", "good");
  static const struct {
    const char* query;
    int status;
    const char* detail;
  } refusals[] = {
      {"/api/music/search?q=a", 400, "enter at least two characters to search the music library"},
      {"/api/music/search?q=%20%20b%20", 400,
       "enter at least two characters to search the music library"},
      {"/api/music/search", 400, "enter at least two characters to search the music library"},
      {"/api/music/search?q=%C3%A9", 400,
       "enter at least two characters to search the music library"},
      {"/api/music/search?q=weeknd&limit=2.5", 422, nullptr},
      {"/api/music/search?q=weeknd&limit=many", 422, nullptr},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.query);
    auto r = cli.Get(c.query);
    if (c.detail) {
      expect_refusal(r, c.status, c.detail);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
    }
  }
  EXPECT_TRUE(runs().empty());

  Json found = json_of(cli.Get("/api/music/search?q=%20weeknd%20&limit=3"));
  EXPECT_EQ(found["query"], "weeknd");
  EXPECT_EQ(found["provider"], "yt-dlp search provider");
  ASSERT_EQ(found["results"].size(), 1u);
  EXPECT_EQ(found["results"][0]["id"], "good");
  auto r = runs();
  ASSERT_EQ(r.size(), 1u);  // searching never downloads
  EXPECT_EQ(r[0].back(), "ytsearch3:weeknd");

  testkit::write_text(tools / "search.json", "not json");
  auto broken = cli.Get("/api/music/search?q=weeknd");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 503);
  EXPECT_EQ(detail_of(broken).rfind("music library search unavailable: ", 0), 0u);
}

TEST_F(MusicService, SoundGalleryChoiceAndFolder) {
  Json gallery = json_of(cli.Get("/api/sfx?style=phonk"));
  EXPECT_EQ(gallery["style"], "PHONK");
  for (const char* category : {"impact", "whoosh", "riser"})
    EXPECT_TRUE(gallery["categories"][category].is_array()) << category;
  EXPECT_EQ(json_of(cli.Get("/api/sfx"))["style"], "RAZAVA");
  Json other_style = json_of(cli.Get("/api/sfx?style=RAZAVA"))["choice"];

  Json saved = json_of(
      cli.Post("/api/sfx/choice", R"({"style": "phonk", "whoosh": "none"})", "application/json"));
  EXPECT_EQ(saved["ok"], true);
  EXPECT_EQ(saved["choice"]["whoosh"], "none");
  EXPECT_EQ(saved["choice"]["impact"], gallery["choice"]["impact"]);
  EXPECT_EQ(json_of(cli.Get("/api/sfx?style=PHONK"))["choice"]["whoosh"], "none");
  // One style's choice never touches another's.
  EXPECT_EQ(json_of(cli.Get("/api/sfx?style=RAZAVA"))["choice"], other_style);

  // A bare gallery name is served from the gallery folder.
  std::string first = gallery["categories"]["whoosh"][0]["file"];
  auto g = cli.Get("/sfx/" + first);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 200);
  EXPECT_EQ(g->get_header_value("Content-Type"), "audio/wav");

  Json folder = json_of(cli.Post("/api/sfx/folder", "", "application/json"));
  EXPECT_EQ(folder["ok"], true);
  EXPECT_EQ(fs::path(folder["path"].get<std::string>()), data() / "sfx" / "custom");
  EXPECT_TRUE(fs::is_directory(data() / "sfx" / "custom"));
}

TEST_F(MusicService, AuditionCopiesAndCustomSounds) {
  fs::path custom = data() / "sfx" / "custom";
  fs::create_directories(custom);
  fs::copy_file(fixture("sfx_whoosh"), custom / "whoosh_mine.wav");
  testkit::write_text(custom / "tiny.wav", std::string(3000, 'x'));
  testkit::write_text(custom / "garbage.wav", std::string(9000, 'g'));
  std::string raw = testkit::read_text(custom / "whoosh_mine.wav");
  // Listening copies live in the program's own folder, never among the user's files.
  fs::path auditions = data() / "out" / "_auditions";
  auto copies = [&] {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(auditions, ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path());
    return out;
  };

  auto a = cli.Get("/sfx/custom/whoosh_mine.wav");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->status, 200);
  EXPECT_EQ(a->get_header_value("Content-Type"), "audio/wav");
  ASSERT_EQ(copies().size(), 1u);
  fs::path copy = copies()[0];
  EXPECT_FALSE(fs::exists(custom / "whoosh_mine.prev.wav"));
  EXPECT_EQ(a->body, testkit::read_text(copy));
  EXPECT_NE(a->body, raw);
  EXPECT_EQ(a->body.substr(0, 4), "RIFF");
  // The audition copy is never listed as a sound of its own.
  Json listed = json_of(cli.Get("/api/sfx"))["categories"]["whoosh"];
  for (const auto& e : listed)
    EXPECT_EQ(e["file"].get<std::string>().find(".prev."), std::string::npos);

  // Reused while the source is unchanged; rebuilt once the source is newer.
  auto made = fs::last_write_time(copy);
  ASSERT_TRUE(cli.Get("/sfx/custom/whoosh_mine.wav"));
  EXPECT_EQ(fs::last_write_time(copy), made);
  fs::last_write_time(custom / "whoosh_mine.wav", made + std::chrono::seconds(5));
  ASSERT_TRUE(cli.Get("/sfx/custom/whoosh_mine.wav"));
  EXPECT_GT(fs::last_write_time(copy), made);

  // Two sounds of one name in different formats get copies of their own, and a user's file that
  // looks like a copy is never written over.
  fs::copy_file(fixture("sfx_whoosh"), custom / "impact_boom.wav");
  fs::copy_file(fixture("song_100bpm_mp3"), custom / "impact_boom.mp3");
  fs::copy_file(fixture("sfx_whoosh"), custom / "impact_boom.prev.wav");
  std::string users_own = testkit::read_text(custom / "impact_boom.prev.wav");
  auto wav = cli.Get("/sfx/custom/impact_boom.wav");
  auto mp3 = cli.Get("/sfx/custom/impact_boom.mp3");
  ASSERT_TRUE(wav && mp3);
  EXPECT_EQ(copies().size(), 3u);
  EXPECT_NE(wav->body, mp3->body);
  EXPECT_EQ(testkit::read_text(custom / "impact_boom.prev.wav"), users_own);
  for (const char* name : {"impact_boom.wav", "impact_boom.mp3", "impact_boom.prev.wav"})
    fs::remove(custom / name);
  fs::copy_file(fixture("sfx_whoosh"), custom / "whoosh_mine.prev.wav");

  // Small files and files ffmpeg cannot read are sent raw, never refused.
  static const struct {
    const char* path;
    const char* file;
  } raw_cases[] = {{"/sfx/custom/tiny.wav", "tiny.wav"},
                   {"/sfx/custom/garbage.wav", "garbage.wav"},
                   {"/sfx/custom/whoosh_mine.prev.wav", "whoosh_mine.prev.wav"}};
  for (const auto& c : raw_cases) {
    auto r = cli.Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 200) << c.path;
    EXPECT_EQ(r->body, testkit::read_text(custom / c.file)) << c.path;
  }
  EXPECT_FALSE(fs::exists(custom / "garbage.prev.wav"));
  EXPECT_EQ(copies().size(), 3u);  // none for the garbage

  testkit::write_text(data() / "secret.wav", std::string(5000, 's'));
  static const char* const escapes[] = {"/sfx/..%2Fsecret.wav",
                                        "/sfx/custom/..%2F..%2Fsecret.wav",
                                        "/sfx/gallery/..%2F..%2Fsecret.wav",
                                        "/sfx/missing.wav",
                                        "/sfx/custom",
                                        "/sfx/%2Fetc%2Fpasswd"};
  for (const char* path : escapes) {
    SCOPED_TRACE(path);
    expect_refusal(cli.Get(path), 404, "sfx not found");
  }

  static const struct {
    const char* body;
    int status;
    const char* detail;
  } deletes[] = {
      {R"({"filename": "  "})", 400, "no filename provided"},
      {R"({})", 400, "no filename provided"},
      {R"({"filename": "../secret.wav"})", 400, "invalid filename"},
      {R"({"filename": "a\\b.wav"})", 400, "invalid filename"},
      {R"({"filename": "."})", 400, "file not in custom folder"},
      {R"({"filename": "nope.wav"})", 404, "file not found"},
  };
  for (const auto& c : deletes) {
    SCOPED_TRACE(c.body);
    expect_refusal(cli.Post("/api/sfx/delete", c.body, "application/json"), c.status, c.detail);
  }
  auto broken = cli.Post("/api/sfx/delete", "{not json", "application/json");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 500);
  EXPECT_EQ(detail_of(broken).rfind("delete failed: ", 0), 0u);
  EXPECT_TRUE(fs::exists(data() / "secret.wav"));

  Json gone = json_of(
      cli.Post("/api/sfx/delete", R"({"filename": " whoosh_mine.wav "})", "application/json"));
  EXPECT_EQ(gone, Json::parse(R"({"ok": true, "deleted": "whoosh_mine.wav"})"));
  EXPECT_FALSE(fs::exists(custom / "whoosh_mine.wav"));
  EXPECT_FALSE(fs::exists(copy));
}

TEST_F(MusicService, SoundPreview) {
  search_offers(std::string(media::style("HYPE").song), "hype1");
  Json added =
      json_of(post(cli, "/api/clips/add", Json{{"path", fixture("gameplay_1080p60").string()}}));
  ASSERT_TRUE(added["clip"].contains("id")) << added.dump();
  std::string id = added["clip"]["id"];
  import_song("mine.mp3");

  static const struct {
    const char* body;  // "ID" stands for the registered clip
    int status;
    const char* detail;
  } refusals[] = {
      {R"({"style": "hype"})", 400, "add at least one KILL clip to preview the sound"},
      {R"({"clips": [{"id": "ID", "kill": null}, {"id": "ID"}]})", 400,
       "add at least one KILL clip to preview the sound"},
      {R"({"style": "hype", "clips": [{"id": "nope", "kill": 2.0}]})", 400,
       "couldn't cut a preview window from the kill clip(s)"},
      // A song that names a file outside the imports is refused, never searched for.
      {R"({"style": "hype", "song": "/media/gone.mp3", "clips": [{"id": "ID", "kill": 2.0}]})", 400,
       "couldn't load music for preview: the song '/media/gone.mp3' is not an imported audio "
       "file"},
      {R"({"style": "hype", "song": "/etc/passwd", "clips": [{"id": "ID", "kill": 2.0}]})", 400,
       "couldn't load music for preview: the song '/etc/passwd' is not an imported audio file"},
  };
  for (const auto& c : refusals) {
    std::string body = c.body;
    for (size_t at; (at = body.find("\"ID\"")) != std::string::npos;)
      body.replace(at, 4, "\"" + id + "\"");
    auto r = cli.Post("/api/sfx/preview", body, "application/json");
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->status, c.status) << body;
    EXPECT_EQ(detail_of(r).rfind(c.detail, 0), 0u) << body << " -> " << detail_of(r);
  }
  for (const auto& run : runs())
    EXPECT_EQ(run.back().get<std::string>().rfind("ytsearch20:/", 0), std::string::npos) << run;

  // Three kill clips: only the first two are cut and mixed.
  Json three = Json::parse(R"({"style": "hype", "sfx_gain": 5, "clips": [
      {"id": "ID", "kill": 2.0}, {"id": "ID"}, {"id": "ID", "kill": 5.0}, {"id": "ID", "kill": 6.5}]})");
  for (auto& c : three["clips"]) c["id"] = id;
  auto first = post(cli, "/api/sfx/preview", three);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  EXPECT_EQ(Json::parse(first->body),
            Json::parse(R"({"url": "/output/preview_1.mp4", "gain": 2.0, "style": "HYPE"})"));
  fs::path work = data() / "out" / "_preview";
  EXPECT_TRUE(fs::exists(work / "_pv0.mp4"));
  EXPECT_TRUE(fs::exists(work / "_pv1.mp4"));
  EXPECT_FALSE(fs::exists(work / "_pv2.mp4"));
  auto video = cli.Get("/output/preview_1.mp4");
  ASSERT_TRUE(video);
  EXPECT_EQ(video->status, 200);
  EXPECT_GT(video->body.size(), 10000u);

  // The imported song the render would use plays here too, without a search.
  size_t before = runs().size();
  Json one = Json{{"style", "hype"},
                  {"sfx_gain", "loud"},
                  {"song", "/media/mine.mp3"},
                  {"clips", Json::array({Json{{"id", id}, {"kill", 3.0}}})}};
  Json second = json_of(post(cli, "/api/sfx/preview", one));
  EXPECT_EQ(second["url"], "/output/preview_2.mp4");
  EXPECT_EQ(second["gain"], 1.0);
  EXPECT_TRUE(fs::exists(data() / "out" / "preview_2.mp4"));
  EXPECT_EQ(runs().size(), before);
}

constexpr int DECODE_RATE = 48000;

core::ProcessResult run_ffmpeg(std::vector<std::string> arguments) {
  core::SpawnOptions o;
  o.executable = "ffmpeg";
  o.arguments = std::move(arguments);
  o.timeout_seconds = 60;
  return core::run_process(o);
}

// The sound of a media file as mono samples at DECODE_RATE, decoded by the real ffmpeg.
std::vector<float> decoded_sound(const fs::path& file) {
  core::ProcessResult run =
      run_ffmpeg({"-v", "error", "-i", file.string(), "-map", "0:a:0", "-ac", "1", "-ar",
                  std::to_string(DECODE_RATE), "-f", "f32le", "-"});
  EXPECT_TRUE(run.ok()) << run.stderr_text;
  std::vector<float> samples(run.stdout_text.size() / sizeof(float));
  std::memcpy(samples.data(), run.stdout_text.data(), samples.size() * sizeof(float));
  return samples;
}

// Seconds at which the short-time energy of `x` rises through `fraction` of its highest value:
// the attacks of the accents. A crossing within `hold` seconds of the last attack belongs to it
// (an impact's own ripples).
std::vector<double> attacks(const std::vector<float>& x, double fraction, double hold) {
  const size_t window = DECODE_RATE / 200, hop = DECODE_RATE / 1000;  // 5 ms, 1 ms
  std::vector<double> energy;
  for (size_t at = 0; at + window <= x.size(); at += hop) {
    double sum = 0;
    for (size_t i = at; i < at + window; ++i) sum += double(x[i]) * x[i];
    energy.push_back(sum / window);
  }
  double top = energy.empty() ? 0 : *std::max_element(energy.begin(), energy.end());
  double level = top * fraction * fraction;  // energy of `fraction` of the highest amplitude
  std::vector<double> found;
  for (size_t i = 1; i < energy.size(); ++i) {
    if (!(energy[i - 1] < level && energy[i] >= level)) continue;
    double t = double(i * hop + window / 2) / DECODE_RATE;
    if (found.empty() || t - found.back() > hold) found.push_back(t);
  }
  return found;
}

// The preview lays each impact on its kill as seen in the preview itself: the second cut starts
// where the first one ends, and a kill closer than 1.4 s to its clip's start keeps its own offset.
TEST_F(MusicService, SoundPreviewPutsImpactsOnTheKills) {
  search_offers(std::string(media::style("HYPE").song), "hype1");
  // A known impact whose thump comes 2 ms into the sample, as the style's chosen impact; no
  // whoosh and no riser, whose own attacks (the riser peaks on the first kill, the whoosh on the
  // cut) would be found beside the impacts.
  fs::path custom = data() / "sfx" / "custom";
  fs::create_directories(custom);
  fs::copy_file(fixture("sfx_impact_peak2ms"), custom / "impact_probe.wav");
  Json chosen = json_of(
      post(cli, "/api/sfx/choice",
           {{"style", "HYPE"}, {"impact", "custom_probe"}, {"whoosh", "none"}, {"riser", "none"}}));
  ASSERT_EQ(chosen["choice"],
            (Json{{"impact", "custom_probe"}, {"whoosh", "none"}, {"riser", "none"}}))
      << chosen;
  std::string id = json_of(
      post(cli, "/api/clips/add", {{"path", fixture("gameplay_720p60").string()}}))["clip"]["id"];

  // The clip is 4 s at 60 fps. Kill 2.5 s: window 1.1-3.9 s, kill 1.4 s into it. Kill 0.9 s:
  // window 0-2.3 s, kill 0.9 s into it, that is 2.8 + 0.9 s into the preview.
  const double expected[] = {1.4, 3.7};
  const double length = 2.8 + 2.3;
  auto render = [&](double gain) {
    Json body = {{"style", "hype"},
                 {"sfx_gain", gain},
                 {"clips", {{{"id", id}, {"kill", 2.5}}, {{"id", id}, {"kill", 0.9}}}}};
    Json answer = json_of(post(cli, "/api/sfx/preview", body));
    EXPECT_EQ(answer["gain"], gain) << answer;
    auto file = cli.Get(answer.value("url", "/output/none"));
    EXPECT_TRUE(file && file->status == 200);
    fs::path local = tools / ("preview_gain_" + std::to_string(gain) + ".mp4");
    testkit::write_text(local, file ? file->body : "");
    // Playable: the picture decodes to the end as well.
    core::ProcessResult picture =
        run_ffmpeg({"-v", "error", "-i", local.string(), "-map", "0:v:0", "-f", "null", "-"});
    EXPECT_TRUE(picture.ok() && picture.stderr_text.empty()) << picture.stderr_text;
    return decoded_sound(local);
  };
  std::vector<float> designed = render(1.0);
  // Gain 0 keeps the same graph with every accent bus silent: the same mix without the effects.
  std::vector<float> plain = render(0.0);
  ASSERT_NEAR(designed.size() / double(DECODE_RATE), length, 0.1);
  ASSERT_NEAR(plain.size() / double(DECODE_RATE), length, 0.1);

  // What the effects add (with the ducking and limiting they cause) starts at each impact.
  std::vector<float> added(std::min(designed.size(), plain.size()));
  for (size_t i = 0; i < added.size(); ++i) added[i] = designed[i] - plain[i];
  std::vector<double> found = attacks(added, 0.3, 0.6);
  ASSERT_EQ(found.size(), std::size(expected)) << ::testing::PrintToString(found);
  for (size_t k = 0; k < found.size(); ++k) EXPECT_NEAR(found[k], expected[k], 0.025) << k;
}

}  // namespace
}  // namespace rvn
