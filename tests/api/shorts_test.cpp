// Short jobs over HTTP on the real service: one short and batches of marked kills made from
// generated clips with the real ffmpeg, delivered to the shorts folder; the refusals, the items
// that fail inside a batch, cancel, and that the ledger's use history is never touched. Camera
// detection asks a loopback stand-in of the model service.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/process.h"
#include "testkit/api.h"
#include "testkit/testkit.h"
#include "unit/models/standin.h"

namespace rvn::testkit {
namespace {

using namespace std::chrono_literals;

// Copies the job record's log into plain strings. The conversion throws when "log" is absent or
// holds something other than strings, which fails the test.
std::vector<std::string> log_of(const Json& job) {
  return job["log"].get<std::vector<std::string>>();
}

// Matches a complete line only. Checks on the start of a line use rfind(prefix, 0) == 0 instead,
// for lines whose ending varies.
bool has_line(const std::vector<std::string>& log, const std::string& line) {
  return std::find(log.begin(), log.end(), line) != log.end();
}

// Width, height and duration of a finished file, from ffprobe.
struct Facts {
  int width = 0, height = 0;
  double duration = 0;
};
// Asks ffprobe for the first video stream and the container's duration as JSON. The size comes as
// numbers but the duration as a string, hence the stod. A missing field becomes 0, so the caller's
// comparison fails on it.
Facts probe(const fs::path& file) {
  core::SpawnOptions o;
  o.executable = "ffprobe";
  o.arguments = {"-v",  "error",         "-select_streams",
                 "v:0", "-show_entries", "stream=width,height:format=duration",
                 "-of", "json",          file.string()};
  o.timeout_seconds = 60;
  core::ProcessResult r = core::run_process(o);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  Json j = Json::parse(r.stdout_text);
  return {j["streams"][0].value("width", 0), j["streams"][0].value("height", 0),
          std::stod(j["format"].value("duration", "0"))};
}

// Names in a folder (none when it does not exist).
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  // With an error code, exists() reports a problem as false instead of throwing, so a folder that
  // was never created gives an empty list.
  std::error_code ec;
  if (fs::exists(dir, ec))
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  // Directory iteration has no fixed order; sorting lets callers compare against a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

// True when an entry of the folder starts with "_job_", the prefix of a job's working folder,
// which has to be gone once the job has ended.
bool working_folder_left(const fs::path& out) {
  for (const std::string& n : names_in(out))
    if (n.rfind("_job_", 0) == 0) return true;
  return false;
}

// Wraps text in the reply shape of the Gemini API: candidates, content, parts, text. The model's
// own JSON answer travels as a string inside that, so it has to be parsed a second time by the
// reader.
Json gemini_text(const std::string& text) {
  return Json{
      {"candidates",
       Json::array({Json{
           {"content", {{"role", "model"}, {"parts", Json::array({Json{{"text", text}}})}}}}})}};
}

TEST(ShortJobs, OneShortWithTheCameraOnTopLandsInTheShortsFolderAndTheLedgerIsUntouched) {
  // The model service sees a camera in the lower right corner of every sampled frame.
  StandIn model;
  // The box is given in fractions of the frame: it ends at 0.7833 + 0.2 = 0.9833 across and 0.726
  // + 0.2667 = 0.9927 down, so it lies inside the frame, close to the lower right corner. Each
  // request gets the same reply.
  model.script([](const Recorded&, httplib::Response& res) {
    answer_json(res, 200, gemini_text(R"({"facecam_present": true, "x": 0.7833, "y": 0.726,
        "w": 0.2, "h": 0.2667, "confidence": 0.9, "shape": "rectangle", "kind": "face"})"));
  });
  TempDir tmp;
  ServiceProcess svc({{"RVN_ENV_FILE", (tmp / "absent.env").string()},
                      {"GEMINI_API_KEY", "test-key"},
                      {"KESTRIX_GEMINI_BASE_URL", model.url()},
                      {"OLLAMA_HOST", "http://127.0.0.1:" + std::to_string(free_port())}});
  auto cli = svc.client();
  std::string a = add_clip(cli, fixture("gameplay_1080p60"));
  Json segments = Json::array({Json{{"start", 3.0}, {"kill", 4.0}, {"end", 5.0}}});
  ASSERT_EQ(json_of(post(cli, "/api/clips/" + a + "/segments", {{"segments", segments}}))["ok"],
            true);
  // Taken after the segments are stored, because that request changes the clip's record. From here
  // on nothing the short does may alter it.
  const Json ledger_before = json_of(cli.Get("/api/clips"));
  // An earlier short of this clip on the desktop is never replaced.
  fs::path shorts = svc.root() / "desktop" / "shorts";
  fs::create_directories(shorts);
  // Occupies the name the short would otherwise get, which forces the "_2" name expected below.
  // Its text is read back later to show it was not overwritten.
  write_text(shorts / "gameplay_1080p60_short.mp4", "an earlier short");

  // The kill at 4.0 with 0.5 s before and after trims 3.5 to 4.5, so the finished file must last
  // about 1 second.
  std::string job = json_of(post(cli, "/api/short",
                                 {{"id", a},
                                  {"kill", 4.0},
                                  {"hook", "CLUTCH"},
                                  {"pre", 0.5},
                                  {"post", 0.5},
                                  {"layout", "facecam"}}))["job"];
  Json done = wait_for_job(cli, job);
  ASSERT_EQ(done["status"], "done") << done.dump(1) << svc.output();
  fs::path saved = shorts / "gameplay_1080p60_short_2.mp4";
  // Two files come out of one job: a preview in the output folder, named with the job id and
  // reached by URL, and the delivered copy, named after the clip with a number when the name is
  // taken.
  EXPECT_EQ(done["result"], "/output/gameplay_1080p60_short_" + job + ".mp4");
  EXPECT_EQ(done["saved_to"], saved.string());
  EXPECT_TRUE(done["error"].is_null());
  // The full log is compared, so an extra, missing or reordered line fails.
  EXPECT_EQ(log_of(done),
            (std::vector<std::string>{"trimming to the kill + rendering the short...",
                                      "saved to " + saved.string(), "DONE -> " + saved.string()}));
  EXPECT_EQ(read_text(shorts / "gameplay_1080p60_short.mp4"), "an earlier short");
  Facts f = probe(saved);
  EXPECT_EQ(f.width, 1080);
  EXPECT_EQ(f.height, 1920);
  // The tolerance leaves room for a length that falls on whole frames and for audio packets.
  EXPECT_NEAR(f.duration, 1.0, 0.1);
  // The result is a path on this service, so it can be requested as it is; the size must equal
  // that of the delivered copy.
  auto served = cli.Get(done["result"].get<std::string>());
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body.size(), fs::file_size(saved));

  // The camera was looked for in the trimmed second (its quarters) and put on top.
  EXPECT_EQ(model.count(), 3u);
  EXPECT_NE(svc.output().find("[clip] facecam detected -> cam-on-top"), std::string::npos);
  // The caption script stays beside the preview; the working folder is gone.
  fs::path out = svc.root() / "data" / "out";
  // Being an exact list, this also fails when a working folder or any other intermediate file is
  // left behind.
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"gameplay_1080p60_short_" + job + ".ass",
                                                     "gameplay_1080p60_short_" + job + ".mp4"}));
  // Only accepted montages use kill moments: the ledger says exactly what it said before.
  EXPECT_EQ(json_of(cli.Get("/api/clips")), ledger_before);
}

TEST(ShortJobs, BatchMakesEachUniqueKillAndReportsTheItemsThatFail) {
  ServiceProcess svc;
  auto cli = svc.client();
  // Raises the limit on waiting for an answer to 120 seconds, so that a service busy with encoding
  // does not fail the test through a slow reply.
  cli.set_read_timeout(120, 0);
  std::string a = add_clip(cli, fixture("gameplay_1080p60"));
  std::string b = add_clip(cli, fixture("gameplay_720p60"));  // 4 s; hybrid needs 1920x1080
  const Json ledger_before = json_of(cli.Get("/api/clips"));
  // Four items become three jobs: 2.0001 counts as the same kill as 2.0 on the same clip. The kill
  // at 50.0 is still accepted here and fails only when its turn comes, and the kill written as the
  // string "2.5" is read as a number.
  Json body{{"items", Json::array({Json{{"id", a}, {"kill", 2.0}, {"hook", "FIRST"}},
                                   Json{{"id", a}, {"kill", 2.0001}},  // the same kill again
                                   Json{{"id", b}, {"kill", 50.0}},    // after the clip's end
                                   Json{{"id", b}, {"kill", "2.5"}}})},
            {"game", "Fortnite"},
            {"hook", "BATCH"},
            {"pre", 0.5},
            {"post", 0.5}};
  Json started = json_of(post(cli, "/api/short/batch", body));
  ASSERT_EQ(started["count"], 3) << started;
  std::string job = started["job"];
  Json done = wait_for_job(cli, job);
  ASSERT_EQ(done["status"], "done") << done.dump(1) << svc.output();

  fs::path shorts = svc.root() / "desktop" / "shorts";
  Json result = done["result"];
  // One failed item does not fail the job: the status is "done", with two shorts made and one
  // entry under errors.
  ASSERT_EQ(result["count"], 2) << result.dump(1);
  // The number in a preview's name is the item's place in the batch, not a count of successes:
  // item 2 failed, so the names end in _1 and _3. The delivered files carry no such number.
  EXPECT_EQ(result["items"],
            (Json::array({Json{{"id", a},
                               {"name", "gameplay_1080p60.mp4"},
                               {"url", "/output/gameplay_1080p60_short_" + job + "_1.mp4"},
                               {"saved_to", (shorts / "gameplay_1080p60_short.mp4").string()}},
                          Json{{"id", b},
                               {"name", "gameplay_720p60.mp4"},
                               {"url", "/output/gameplay_720p60_short_" + job + "_3.mp4"},
                               {"saved_to", (shorts / "gameplay_720p60_short.mp4").string()}}})));
  ASSERT_EQ(result["errors"].size(), 1u);
  EXPECT_EQ(result["errors"][0]["id"], b);
  EXPECT_EQ(result["errors"][0]["name"], "gameplay_720p60.mp4");
  // Only the start is compared, up to "(4.", because the exact decimals of the clip's length
  // depend on the generated file.
  EXPECT_EQ(result["errors"][0]["error"].get<std::string>().rfind(
                "Error: the kill at 50.00s lies outside the clip (4.", 0),
            0u)
      << result["errors"][0];
  // Finished counts items dealt with, not shorts made: 2 made and 1 failed give 3.
  EXPECT_EQ(done["progress"]["finished"], 3);

  std::vector<std::string> log = log_of(done);
  EXPECT_EQ(log.front(), "[1/3] trimming gameplay_1080p60.mp4 around the marked kill...");
  EXPECT_TRUE(has_line(log, "[1/3] done -> " + (shorts / "gameplay_1080p60_short.mp4").string()));
  EXPECT_TRUE(has_line(log, "[2/3] trimming gameplay_720p60.mp4 around the marked kill..."));
  // Counted rather than searched for, so that a skip reported twice also fails; the reason after
  // the prefix is checked in the errors above.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.rfind("[2/3] skipped: ", 0) == 0; }),
            1);
  EXPECT_EQ(log.back(), "DONE -> 2 Short(s) saved to " + shorts.string());
  // Both files last 0.5 + 0.5 = 1 second and have the same upright size, although the source clips
  // differ in resolution.
  for (const char* name : {"gameplay_1080p60_short.mp4", "gameplay_720p60_short.mp4"}) {
    Facts f = probe(shorts / name);
    EXPECT_EQ(f.width, 1080) << name;
    EXPECT_EQ(f.height, 1920) << name;
    EXPECT_NEAR(f.duration, 1.0, 0.1) << name;
  }
  EXPECT_FALSE(working_folder_left(svc.root() / "data" / "out"));
  EXPECT_EQ(json_of(cli.Get("/api/clips")), ledger_before);
}

TEST(ShortJobs, JobsWhereNothingCanBeMadeEndInError) {
  ServiceProcess svc;
  auto cli = svc.client();
  std::string a = add_clip(cli, fixture("gameplay_1080p60"));
  // A copy whose file goes away after it was added.
  fs::path gone = svc.root() / "gone.mp4";
  // The file must exist while it is being added and is removed only further down, so the ledger
  // keeps a clip whose source has gone.
  fs::copy_file(fixture("gameplay_720p60"), gone);
  std::string g = add_clip(cli, gone);

  // Every item of the batch fails: the job fails, each item's reason in the log.
  std::string batch = json_of(post(
      cli, "/api/short/batch",
      {{"items",
        Json::array({Json{{"id", a}, {"kill", 30.0}}, Json{{"id", a}, {"kill", -1.0}}})}}))["job"];
  // One short of a kill outside the clip, one of a clip whose file was deleted meanwhile.
  std::string outside = json_of(post(cli, "/api/short", {{"id", a}, {"kill", 9.5}}))["job"];
  // This has to come before the next request, so that the file is already gone when that job looks
  // for it.
  fs::remove(gone);
  // A single short of a missing file is accepted and then fails as a job, whereas a batch naming
  // such a clip is refused at once with 400, as RequestRefusals shows.
  std::string missing = json_of(post(cli, "/api/short", {{"id", g}, {"kill", 1.0}}))["job"];

  Json b = wait_for_job(cli, batch);
  ASSERT_EQ(b["status"], "error") << b.dump(1);
  EXPECT_EQ(b["error"], "no Shorts were produced; see the per-clip errors above");
  std::vector<std::string> log = log_of(b);
  // Each item writes two lines, its start and its skip, and the job adds an error and a traceback:
  // 2 * 2 + 2 = 6. That puts the skips at indexes 1 and 3, and the ASSERT guards those accesses.
  ASSERT_GE(log.size(), 6u);
  EXPECT_EQ(log[1].rfind("[1/2] skipped: the kill at 30.00s lies outside the clip", 0), 0u)
      << log[1];
  EXPECT_EQ(log[3].rfind("[2/2] skipped: the kill at -1.00s lies outside the clip", 0), 0u)
      << log[3];
  EXPECT_EQ(log[log.size() - 2], "ERROR: no Shorts were produced; see the per-clip errors above");
  EXPECT_EQ(log.back().rfind("Traceback: ", 0), 0u) << log.back();
  // The job has no result when it fails, so the reasons for the items are read from its progress.
  EXPECT_EQ(b["progress"]["errors"].size(), 2u);

  Json o = wait_for_job(cli, outside);
  ASSERT_EQ(o["status"], "error") << o.dump(1);
  EXPECT_EQ(o["error"].get<std::string>().rfind("the kill at 9.50s lies outside the clip (8.", 0),
            0u)
      << o["error"];
  Json m = wait_for_job(cli, missing);
  ASSERT_EQ(m["status"], "error") << m.dump(1);
  EXPECT_EQ(m["error"], "clip file missing -- re-add it");
  EXPECT_EQ(log_of(m)[0], "ERROR: clip file missing -- re-add it");
  // Holds both when the folder was never created and when it exists but is empty, since names_in
  // gives an empty list for either.
  EXPECT_TRUE(names_in(svc.root() / "desktop" / "shorts").empty());
  EXPECT_FALSE(working_folder_left(svc.root() / "data" / "out"));
}

TEST(ShortJobs, RequestRefusals) {
  ServiceProcess svc;
  auto cli = svc.client();
  std::string a = add_clip(cli, fixture("gameplay_1080p60"));
  fs::path gone = svc.root() / "gone.mp4";
  fs::copy_file(fixture("gameplay_720p60"), gone);
  std::string g = add_clip(cli, gone);
  fs::remove(gone);
  Json over = Json::array();
  // The kills run from 1.0 to 3.4 in steps of 0.1 and all differ, so dropping duplicates cannot
  // bring the 25 under the limit.
  for (int i = 0; i < 25; ++i) over.push_back(Json{{"id", a}, {"kill", 1.0 + i * 0.1}});
  Json full = over;
  // Removing the last entry leaves 24, the largest batch that is accepted, so the two lists test
  // both sides of the limit.
  full.erase(full.size() - 1);

  // Each row expects one exact message. A single short may omit the kill, as the row with only a
  // bad game shows, but in a batch an absent or null kill is refused, and an array gets a message
  // of its own. A missing item list and an empty one are treated alike.
  static const struct {
    const char* path;
    Json body;
    std::string detail;
  } cases[] = {
      {"/api/short", Json::object(), "unknown clip"},
      {"/api/short", {{"id", "0123456789abcdef"}, {"kill", 1}}, "unknown clip"},
      {"/api/short", {{"id", a}, {"game", "apex"}}, "game must be fortnite or valorant"},
      {"/api/short", {{"id", a}, {"kill", "soon"}}, "kill must be a number of seconds: \"soon\""},
      {"/api/short", {{"id", a}, {"pre", "long"}}, "pre must be a number of seconds"},
      {"/api/short", {{"id", a}, {"layout", "sideways"}}, "unknown layout: sideways"},
      {"/api/short/batch", Json::object(), "no marked kills selected for Shorts"},
      {"/api/short/batch", {{"items", Json::array()}}, "no marked kills selected for Shorts"},
      {"/api/short/batch", {{"items", over}}, "batch Shorts are limited to 24 kills at a time"},
      {"/api/short/batch",
       {{"items", Json::array({Json{{"id", a}, {"kill", 1}}})}, {"game", "csgo"}},
       "game must be fortnite or valorant"},
      {"/api/short/batch",
       {{"items", Json::array({Json{{"id", a}, {"kill", 1}}, Json{{"kill", 2}}})}},
       "source file missing for unknown clip"},
      {"/api/short/batch",
       {{"items", Json::array({Json{{"id", g}, {"kill", 1}}})}},
       "source file missing for " + g},
      {"/api/short/batch",
       {{"items", Json::array({Json{{"id", a}, {"kill", nullptr}}})}},
       "gameplay_1080p60.mp4 has no marked kill"},
      {"/api/short/batch",
       {{"items", Json::array({Json{{"id", a}}})}},
       "gameplay_1080p60.mp4 has no marked kill"},
      {"/api/short/batch",
       {{"items", Json::array({Json{{"id", a}, {"kill", Json::array({1})}}})}},
       "bad Short selection: kill is not a number: [1]"},
      {"/api/short/batch",
       {{"items", Json::array({Json{{"id", a}, {"kill", 1}}})}, {"layout", "upside"}},
       "unknown layout: upside"},
  };
  for (const auto& c : cases) {
    // Names the path and body in any failure below, as the rows share the same check.
    SCOPED_TRACE(std::string(c.path) + " " + c.body.dump());
    expect_refusal(post(cli, c.path, c.body), 400, c.detail);
  }
  // 24 kills are one full batch: accepted (and cancelled at once).
  Json ok = json_of(post(cli, "/api/short/batch", {{"items", full}}));
  ASSERT_EQ(ok["count"], 24) << ok;
  post(cli, "/api/render/" + ok["job"].get<std::string>() + "/cancel", Json::object());
  // A cancelled job ends as "done", not "error". Waiting for it also keeps the test from stopping
  // the service in the middle of the cancel.
  EXPECT_EQ(wait_for_job(cli, ok["job"])["status"], "done");
}

TEST(ShortJobs, CancelStopsTheRunningShortAndTheRestOfTheBatch) {
  ServiceProcess svc;
  auto cli = svc.client();
  std::string a = add_clip(cli, fixture("gameplay_1080p60"));
  // Waits until an ffmpeg process of this service is seen, cancels the job and returns its final
  // record. Cancelling earlier could stop the job before any encoding began, and stopping a
  // running encoder would go untested.
  auto cancel_when_encoding = [&](const std::string& job) {
    auto deadline = std::chrono::steady_clock::now() + 300s;
    while (service_ffmpeg_pids(svc.root()).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    // The ids are noted before the cancel, because afterwards they could no longer be looked up.
    std::vector<int> running = service_ffmpeg_pids(svc.root());
    EXPECT_FALSE(running.empty()) << "no ffmpeg run seen";
    EXPECT_EQ(json_of(post(cli, "/api/render/" + job + "/cancel", Json::object())),
              (Json{{"ok", true}}));
    Json record = wait_for_job(cli, job);
    // An ended process keeps its /proc entry until its parent has collected it, so this demands
    // that the encoder was both stopped and waited for by the time the job is reported as
    // finished.
    for (int pid : running) EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << pid;
    return record;
  };

  std::string batch = json_of(post(
      cli, "/api/short/batch",
      {{"items",
        Json::array({Json{{"id", a}, {"kill", 4.0}}, Json{{"id", a}, {"kill", 6.0}}})}}))["job"];
  Json b = cancel_when_encoding(batch);
  ASSERT_EQ(b["status"], "done") << b.dump(1);
  EXPECT_EQ(b["cancelled"], true);
  // The interrupted item is listed neither as made nor as an error; being cancelled is not a
  // failure.
  EXPECT_EQ(b["result"], (Json{{"count", 0}, {"items", Json::array()}, {"errors", Json::array()}}));
  std::vector<std::string> log = log_of(b);
  EXPECT_TRUE(has_line(log, "Batch cancelled before the remaining items.")) << b.dump(1);
  // No line at all may start with "[2/2]", so the second kill was not even begun.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.rfind("[2/2]", 0) == 0; }),
            0);

  std::string single = json_of(post(cli, "/api/short", {{"id", a}, {"kill", 4.0}}))["job"];
  Json s = cancel_when_encoding(single);
  ASSERT_EQ(s["status"], "done") << s.dump(1);
  // A cancelled single short has a null result and no saved_to key at all, unlike a cancelled
  // batch, which returns an object with empty lists.
  EXPECT_TRUE(s["result"].is_null());
  EXPECT_FALSE(s.contains("saved_to"));
  EXPECT_EQ(log_of(s).back(), "Cancelled: the short was stopped and its unfinished files removed.");

  // Checked once at the end for both jobs, since they ran in the same service: no encoder still
  // runs, nothing was delivered, and the output folder holds no preview, caption script or working
  // folder.
  EXPECT_TRUE(service_ffmpeg_pids(svc.root()).empty());
  EXPECT_TRUE(names_in(svc.root() / "desktop" / "shorts").empty());
  EXPECT_TRUE(names_in(svc.root() / "data" / "out").empty());
}

}  // namespace
}  // namespace rvn::testkit
