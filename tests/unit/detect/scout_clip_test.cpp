// The clip scout on generated clips with real OCR: the three HUD readers on sampled frames (clean
// 1080p and a 720p clip in other faces with a storm clock and a garbled banner), `enrich` with its
// fallback, the ranking of a list of clips, and `reelvane scout` on a folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <opencv2/core.hpp>
#include <tuple>

#include "core/json.h"
#include "core/text.h"
#include "detect/scout.h"
#include "testkit/testkit.h"

namespace rvn::detect::scout {
namespace {

using testkit::fixture_file;

TEST(ScoutClip, ReadersOnSampledFrames) {
  std::vector<cv::Mat> frames = sample_frames(fixture_file("hud_scout_victory"));
  ASSERT_EQ(frames.size(), 8u);
  EXPECT_EQ(frames[0].cols, 1920);
  EXPECT_EQ(read_players_alive("", frames), 3);
  EXPECT_TRUE(read_victory_royale("", frames));
  std::vector<std::string> names = read_opponent_names("", frames);
  EXPECT_EQ(names, (std::vector<std::string>{"BughaTTV", "Orvan"}));

  // 720p, other faces, the count beside a storm clock, the banner with zeros for O's.
  fs::path garbled = fixture_file("hud_scout_garbled");
  EXPECT_EQ(read_players_alive(garbled), 12);
  EXPECT_TRUE(read_victory_royale(garbled));
  EXPECT_EQ(read_opponent_names(garbled), (std::vector<std::string>{"NRG Zaytrix", "Dusk"}));

  // Plain gameplay shows none of it; a file that cannot be decoded gives no frames and no error.
  frames = sample_frames(fixture_file("gameplay_1080p60"));
  ASSERT_EQ(frames.size(), 8u);
  EXPECT_EQ(read_players_alive("", frames), std::nullopt);
  EXPECT_FALSE(read_victory_royale("", frames));
  EXPECT_TRUE(read_opponent_names("", frames).empty());
  EXPECT_TRUE(sample_frames(fixture_file("gameplay_truncated")).empty());
  EXPECT_EQ(read_players_alive(fixture_file("gameplay_truncated")), std::nullopt);
}

TEST(ScoutClip, EnrichAndItsFallback) {
  testkit::TempDir dir;
  setenv("RVN_SEED_PLAYER_DB", (dir / "none.json").string().c_str(), 1);
  auto event = [](double kill, const char* kind) {
    KillEvent e;
    e.kill = kill;
    e.banner = kill + 0.5;
    e.kind = kind;
    return e;
  };
  KillEvent knock = event(4.2, "knock"), elim = event(1.0, "elim"), finish = event(6.0, "finish");
  ClipMeta m = enrich({elim, knock, finish}, fixture_file("hud_scout_victory"));
  EXPECT_EQ(m.to_json(), Json::parse(R"({"score":1.0,"kind":"victory","hook":"victory royale",
      "kills":2,"alive":3,"victory_royale":true,"pros":["BughaTTV"],
      "reasons":["KNOWN:BughaTTV"],"best_kill":4.2})"));
  // Names given by the caller replace the read; only finishes: no kills, best_kill the finish.
  m = enrich({finish}, fixture_file("hud_scout_victory"), std::vector<std::string>{"Orvan"});
  EXPECT_EQ(m.score, 0.0);
  EXPECT_TRUE(m.pros.empty());
  EXPECT_EQ(m.best_kill, 6.0);

  // A clip whose decoding fails lowers the evidence: scored from the events alone.
  m = enrich({elim}, fixture_file("gameplay_truncated"));
  EXPECT_EQ(m.to_json(), Json::parse(R"({"score":0.35,"kind":"elim","hook":"","kills":1,
      "alive":null,"victory_royale":false,"pros":[],"reasons":[],"best_kill":1.0})"));
  // A seed database that is not JSON fails the scoring: the fallback record, never an error.
  testkit::write_text(dir / "bad.json", "{players: oops");
  setenv("RVN_SEED_PLAYER_DB", (dir / "bad.json").string().c_str(), 1);
  m = enrich({elim, knock}, fixture_file("gameplay_truncated"));
  unsetenv("RVN_SEED_PLAYER_DB");
  EXPECT_EQ(m.to_json(), Json::parse(R"({"score":0.0,"kind":"elim","hook":"","kills":2,
      "alive":null,"victory_royale":false,"pros":[],"reasons":["error:Error"],"best_kill":null})"));
}

TEST(ScoutClip, RanksAListAndTheCommandRanksAFolder) {
  testkit::TempDir dir;
  setenv("RVN_SEED_PLAYER_DB", (dir / "none.json").string().c_str(), 1);
  reset_located_cache();
  std::vector<std::tuple<int, int, std::string>> reports;
  auto progress = [&](int i, int n, const std::string& t) { reports.emplace_back(i, n, t); };
  fs::path plain720 = fixture_file("gameplay_720p60"), plain = fixture_file("gameplay_1080p60"),
           victory = fixture_file("hud_scout_victory");
  std::vector<RankedRow> rows = scout_clips({plain720, plain, victory}, progress);
  unsetenv("RVN_SEED_PLAYER_DB");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].path, victory);
  EXPECT_EQ(rows[0].name, "hud_scout_victory.mp4");
  EXPECT_EQ(rows[0].kills, 2);
  EXPECT_EQ(rows[0].dur, 8.0);
  EXPECT_EQ(rows[0].meta.kind, "victory");
  EXPECT_EQ(rows[0].meta.best_kill, 0.7);  // the first read at 1.2 s, less the lead
  // Equal scores keep the order they were given in.
  EXPECT_EQ(rows[1].path, plain720);
  EXPECT_EQ(rows[2].path, plain);
  EXPECT_EQ(rows[2].meta.score, 0.0);
  EXPECT_EQ(rows[2].dur, 8.0);
  EXPECT_EQ(reports,
            (std::vector<std::tuple<int, int, std::string>>{
                {0, 3, plain720.string()}, {1, 3, plain.string()}, {2, 3, victory.string()}}));

  // The command on a folder: only video files, a recording over the size limit skipped and
  // reported once, rows ranked best first.
  fs::path folder = dir / "clips";
  fs::create_directories(folder);
  fs::copy_file(victory, folder / "b victory.mp4");
  fs::copy_file(fixture_file("gameplay_720p60"), folder / "a plain.MOV");
  testkit::write_text(folder / "notes.txt", "not a clip");
  { std::ofstream(folder / "c vod.mkv"); }
  fs::resize_file(folder / "c vod.mkv", 2ull << 30);  // sparse: no disk used
  core::ProcessResult r = testkit::run_reelvane(
      {"scout", folder.string()},
      {{"RVN_SEED_PLAYER_DB", (dir / "none.json").string()}, {"CLIPSCOUT_MAX_MB", ""}}, 300);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text,
            "clipscout: ranking clips (local only) ...\n"
            "  (skipped 1 VOD>1200MB: split those first)\n"
            "  [1/2] scanning a plain.MOV ...\n"
            "  [2/2] scanning b victory.mp4 ...\n"
            "\n"
            "=== RANKED (post the top, skip the rest) ===\n"
            "  1.00  b victory.mp4                               2k  3alive  [victory] "
            "PRO:BughaTTV  \"victory royale\"\n"
            "  0.00  a plain.MOV                                 0k  Nonealive  [elim]\n");
}

}  // namespace
}  // namespace rvn::detect::scout
