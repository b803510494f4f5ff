// `reelvane plan` on a ledger written to a temporary data folder.
#include <gtest/gtest.h>

#include "core/json.h"
#include "testkit/testkit.h"

namespace rvn::director {
namespace {

namespace fs = std::filesystem;

// Two clips whose files exist (one Available kill each, one of them scored higher) and one whose
// file has gone.
void write_ledger(const testkit::TempDir& root) {
  auto clips = root / "montage-clips";
  fs::create_directories(clips);
  Json ledger = {{"clips", Json::object()}};
  for (const char* id : {"aaa", "bbb", "ccc"}) {
    fs::path file = clips / (std::string(id) + ".mp4");
    if (std::string(id) != "ccc") testkit::write_text(file, id);
    Json segment = {
        {"start", 2.0}, {"kill", 10.0}, {"end", 16.0}, {"kind", "elim"}, {"confidence", 0.95}};
    Json entry = Json::object();
    entry["id"] = id;
    entry["name"] = file.filename().string();
    entry["path"] = file.string();
    entry["duration"] = 30.0;
    entry["segments"] = Json::array({segment});
    entry["segment_history"] = Json::object();
    entry["meta"] = {{"score", std::string(id) == "bbb" ? 0.9 : 0.5}};
    ledger["clips"][id] = entry;
  }
  testkit::write_text(clips / "library.json", ledger.dump(2));
}

TEST(PlanCommand, PrintsTheDraftOfALedger) {
  testkit::TempDir root;
  write_ledger(root);
  auto env = testkit::isolated_env(root.path());

  auto scout = testkit::run_reelvane({"plan", root.path().string(), "--mode", "scout", "--style",
                                      "pristine_hype", "--beat-duration", "0.5"},
                                     env);
  ASSERT_EQ(scout.exit_code, 0) << scout.stderr_text;
  Json p = Json::parse(scout.stdout_text);
  EXPECT_EQ(p["style"], "PRISTINE_HYPE");
  ASSERT_EQ(p["clips"].size(), 2u);  // the clip whose file is gone is not offered
  EXPECT_EQ(p["clips"][0]["id"], "bbb");
  EXPECT_EQ(p["clips"][1]["role"], "hero");
  EXPECT_EQ(p["clips"][1]["start"], 8.0);  // PRISTINE_HYPE hero: 4 beats of 0.5 s before

  // Selected mode from a timeline file, on the ledger file itself; an item of a missing clip is
  // excluded with its reason.
  testkit::write_text(root / "timeline.json",
                      R"({"clips": [{"id": "ccc", "kill": 10}, {"id": "aaa", "start": 4,
                          "kill": 10, "end": 12}]})");
  auto selected = testkit::run_reelvane({"plan", (root / "montage-clips/library.json").string(),
                                         "--timeline", (root / "timeline.json").string()},
                                        env);
  ASSERT_EQ(selected.exit_code, 0) << selected.stderr_text;
  Json q = Json::parse(selected.stdout_text);
  ASSERT_EQ(q["clips"].size(), 1u);
  EXPECT_EQ(q["clips"][0]["start"], 4.0);
  EXPECT_EQ(q["excluded"][0]["reason"], "The source clip is missing.");
}

TEST(PlanCommand, NothingUsableAndBadInput) {
  testkit::TempDir root;
  write_ledger(root);
  auto env = testkit::isolated_env(root.path());
  // Selected mode without a timeline has no kill: the plan is printed, the exit says so.
  auto empty = testkit::run_reelvane({"plan", root.path().string()}, env);
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(Json::parse(empty.stdout_text)["summary"]["kill_anchors"], 0);
  EXPECT_NE(empty.stderr_text.find("No confirmed, unused kill moments cleared Pristine Auto."),
            std::string::npos)
      << empty.stderr_text;

  static const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"plan", "/nonexistent/folder"}, "no such file or folder"},
      {{"plan", "ROOT/empty"}, "no library.json in"},
      {{"plan", "ROOT", "--style", "RAZAVA"}, "--style"},
      {{"plan", "ROOT", "--timeline", "ROOT/bad.json"}, "item 1: kill is not a number"},
  };
  testkit::write_text(root / "bad.json", R"([{"id": "aaa", "kill": "soon"}])");
  fs::create_directories(root / "empty");
  for (const auto& c : cases) {
    std::vector<std::string> args;
    for (std::string a : c.args) {
      if (a.rfind("ROOT", 0) == 0) a = root.path().string() + a.substr(4);
      args.push_back(a);
    }
    SCOPED_TRACE(args[1]);
    auto r = testkit::run_reelvane(args, env);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_TRUE(r.stdout_text.empty()) << r.stdout_text;
    EXPECT_NE(r.stderr_text.find(c.message), std::string::npos) << r.stderr_text;
  }
}

}  // namespace
}  // namespace rvn::director
