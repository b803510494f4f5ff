// Render jobs over HTTP on the real service: the whole road from added clips to accepted moments,
// the request's refusals, cancel and the accept rules, with generated clips and an imported song.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "testkit/api.h"
#include "testkit/testkit.h"

namespace rvn::testkit {
namespace {

using namespace std::chrono_literals;

// The song as the user imports it: a file inside the media folder.
std::string import_song(httplib::Client& cli) {
  // The service is asked for its media folder, so the file lands where it looks. Neither a missing
  // folder nor a repeated import is an error: the folder is created if needed and an earlier copy
  // is overwritten.
  fs::path dir = json_of(cli.Get("/api/media"))["media_dir"].get<std::string>();
  fs::create_directories(dir);
  fs::copy_file(fixture("song_128bpm"), dir / "song_128bpm.wav",
                fs::copy_options::overwrite_existing);
  return (dir / "song_128bpm.wav").string();
}

// The window runs one second to each side of the kill: 2.0 gives 1.0 to 3.0. The kill must be at
// least 1.0, or the start would be negative. The same object serves as a timeline clip and as a
// segment.
Json kill_clip(const std::string& id, double kill) {
  return Json{{"id", id}, {"start", kill - 1.0}, {"end", kill + 1.0}, {"kill", kill}};
}

// An unlisted clip is recorded as a failure but the test goes on with an empty status, which
// matches none of the expected ones.
std::string workflow_of(httplib::Client& cli, const std::string& id) {
  Json listing = json_of(cli.Get("/api/clips"));
  for (const Json& clip : listing["clips"])
    if (clip["id"] == id) return clip.value("workflow_status", "");
  ADD_FAILURE() << "clip " << id << " not listed: " << listing.dump();
  return "";
}

// Four renders on one service cover the possible ends: accepted, kept available, cancelled and
// stopped by the quality checks. What matters throughout is the clips' workflow status, which only
// an accept may change.
TEST(RenderJobs, FromClipsToAcceptedMoments) {
  ServiceProcess svc;
  auto cli = svc.client();
  cli.set_read_timeout(120, 0);
  std::string song = import_song(cli);
  std::string a = add_clip(cli, fixture("gameplay_1080p60"));
  std::string b = add_clip(cli, fixture("gameplay_1080p30"));
  std::string dark = add_clip(cli, fixture("qc_black"));
  // Each of the two clips gets one registered moment, at the same time as the one rendered later.
  // Accepting marks exact moments, so clip a can become "Used" as a whole only because this is its
  // single moment.
  for (const auto& [id, kill] : {std::pair{a, 2.0}, {b, 2.0}}) {
    Json segments = Json::array({Json{{"start", kill - 1}, {"kill", kill}, {"end", kill + 1}}});
    ASSERT_EQ(json_of(post(cli, "/api/clips/" + id + "/segments", {{"segments", segments}}))["ok"],
              true);
  }
  fs::path desktop = svc.root() / "desktop" / "montages";
  // Taken before any render, so the end of the test can show that the failed one changed nothing,
  // whatever the status was to begin with.
  std::string dark_before = workflow_of(cli, dark);
  // Sound design off: this test is about the job's road, not the mix (the render with the
  // built-in sounds and its loudness checks is the desktop-copy test below).
  Json base{{"style", "RAZAVA"}, {"song", song}, {"name", "road trip"}, {"sfx_gain", 0}};

  // The first render is accepted.
  Json body = base;
  body["clips"] = Json::array({kill_clip(a, 2.0)});
  Json started = json_of(post(cli, "/api/render", body));
  ASSERT_TRUE(started.contains("job")) << started;
  std::string first = started["job"];
  EXPECT_EQ(first.rfind("job", 0), 0u);

  // Meanwhile, a second render of other moments under the same name, one that is cancelled and
  // one whose picture goes black for longer than the checks allow.
  Json second_body = base;
  // Same montage name as the first render but the other clip, so a decision on one job cannot hide
  // a mistake in the other.
  second_body["clips"] = Json::array({kill_clip(b, 2.0)});
  Json cancelled_body = base;
  cancelled_body["name"] = "drafts/my montage.MP4";
  cancelled_body["clips"] = Json::array({kill_clip(a, 6.1)});
  Json black_body = base;
  black_body["name"] = "dark";
  // Two separate windows of the black clip, 1.6 s and 1.5 s long; the second has no kill, which a
  // timeline clip may lack.
  black_body["clips"] =
      Json::array({Json{{"id", dark}, {"start", 0.2}, {"end", 1.8}, {"kill", 1.0}},
                   Json{{"id", dark}, {"start", 2.5}, {"end", 4.0}}});

  // The first job must be finished before the second is posted. That way it has already taken
  // road_trip.mp4 on the desktop, and the second is sure to find the name in use.
  Json done = wait_for_job(cli, first);
  ASSERT_EQ(done["status"], "done") << done.dump(1);
  std::string cancelled = json_of(post(cli, "/api/render", cancelled_body))["job"];
  // The cancel follows at once, without waiting for any sign of progress. The answer is only ok;
  // the outcome is read from the job's record further down.
  EXPECT_EQ(json_of(post(cli, "/api/render/" + cancelled + "/cancel", Json::object())),
            (Json{{"ok", true}}));
  std::string second = json_of(post(cli, "/api/render", second_body))["job"];
  std::string black = json_of(post(cli, "/api/render", black_body))["job"];
  EXPECT_EQ((std::set<std::string>{first, second, cancelled, black}).size(), 4u);

  // Each job renders into a file of its own; the desktop copy keeps the montage's name.
  EXPECT_EQ(done["result"], "/output/road_trip_" + first + ".mp4");
  EXPECT_EQ(done["qc"]["passed"], true) << done["qc"].dump(1);
  EXPECT_EQ(done["preflight"]["passed"], true);
  EXPECT_EQ(done["pending_moments"], 1);
  EXPECT_EQ(done["decision"], "pending");
  EXPECT_EQ(done["approval_required"], true);
  EXPECT_EQ(done["saved_to"], (desktop / "road_trip.mp4").string());
  EXPECT_TRUE(fs::exists(desktop / "road_trip.mp4"));
  std::vector<std::string> log = done["log"].get<std::vector<std::string>>();
  // Guards the fixed positions read below, both from the front and as size() - 2, which would wrap
  // round on a shorter log.
  ASSERT_GE(log.size(), 8u);
  EXPECT_EQ(log[0], "delivery preset: master_1080p60");
  EXPECT_EQ(log[1], "running storage preflight...");
  EXPECT_EQ(log[2].rfind("preflight passed: ", 0), 0u) << log[2];
  EXPECT_EQ(log[3], "starting render...");
  EXPECT_EQ(log[4].rfind("  style ", 0), 0u) << log[4];
  EXPECT_EQ(log[log.size() - 2], "DONE -> " + (desktop / "road_trip.mp4").string());
  EXPECT_EQ(log.back(),
            "Watch it back, then Accept to mark 1 exact kill moment(s) Used, or Keep Available.");
  EXPECT_NE(
      std::find(log.begin(), log.end(),
                "checking resolution, motion continuity, silence, loudness, and true peak..."),
      log.end());
  // The finished file is served for the page's preview.
  auto served = cli.Get(done["result"].get<std::string>());
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_GT(served->body.size(), 200000u);

  // Status is read before and after the accept, so the change can only come from the accept
  // itself.
  EXPECT_EQ(workflow_of(cli, a), "Available");  // pending is not used yet
  Json accepted = json_of(post(cli, "/api/render/" + first + "/accept", Json::object()));
  EXPECT_EQ(
      accepted,
      (Json{{"ok", true},
            {"decision", "accepted"},
            {"moments", 1},
            {"message", "Accepted. Only the exact rendered kill moments are now marked Used."}}));
  EXPECT_EQ(workflow_of(cli, a), "Used");
  // Accepting twice is not an error: the decision stands and no further moment is marked, hence 0
  // instead of 1.
  Json again = json_of(post(cli, "/api/render/" + first + "/accept", Json::object()));
  EXPECT_EQ(again["moments"], 0);
  EXPECT_EQ(again["decision"], "accepted");
  // The decision is also kept in the job's record, so a page that loads it later no longer asks
  // for approval.
  Json after = json_of(cli.Get("/api/render/" + first));
  EXPECT_EQ(after["decision"], "accepted");
  EXPECT_EQ(after["approval_required"], false);

  // The second render: the desktop name is taken, so it becomes road_trip_2; kept available.
  Json two = wait_for_job(cli, second);
  ASSERT_EQ(two["status"], "done") << two.dump(1);
  EXPECT_EQ(two["saved_to"], (desktop / "road_trip_2.mp4").string());
  EXPECT_TRUE(fs::exists(desktop / "road_trip_2.mp4"));
  // The first job's preview still plays the first job's montage.
  EXPECT_EQ(two["result"], "/output/road_trip_" + second + ".mp4");
  auto first_again = cli.Get(done["result"].get<std::string>());
  ASSERT_TRUE(first_again);
  // A plain boolean check, because EXPECT_EQ would print both videos in full when they differ.
  EXPECT_TRUE(first_again->body == testkit::read_text(desktop / "road_trip.mp4"))
      << "the first preview changed after a second render of the same name";
  // Keeping the moments available is recorded as "declined". The answer still counts the one
  // moment that was up for decision, but the clip's status must not move.
  Json kept = json_of(post(cli, "/api/render/" + second + "/keep-available", Json::object()));
  EXPECT_EQ(kept,
            (Json{{"ok", true},
                  {"decision", "declined"},
                  {"moments", 1},
                  {"message", "Kept available. This render did not consume any kill moments."}}));
  EXPECT_EQ(workflow_of(cli, b), "Available");

  // Cancelled before it got far: finished without a file, nothing recorded, no decision.
  Json c = wait_for_job(cli, cancelled);
  // A cancelled job ends as "done" like a finished one; the separate "cancelled" flag and the null
  // result tell them apart.
  ASSERT_EQ(c["status"], "done") << c.dump(1);
  EXPECT_EQ(c["cancelled"], true);
  EXPECT_EQ(c["pending_moments"], 0);
  EXPECT_TRUE(c["decision"].is_null());
  EXPECT_EQ(c["approval_required"], false);
  EXPECT_TRUE(c["result"].is_null()) << c.dump(1);
  // saved_to is left out of the record altogether when there is no desktop copy, whereas result
  // stays in it as null.
  EXPECT_FALSE(c.contains("saved_to"));
  EXPECT_FALSE(fs::exists(desktop / "my_montage.MP4"));

  // Quality failure: kept for preview, nothing recorded, no desktop copy, and no accepting it.
  Json q = wait_for_job(cli, black);
  ASSERT_EQ(q["status"], "qc_failed") << q.dump(1);
  EXPECT_EQ(q["qc"]["passed"], false);
  // The file that failed is still offered in the output folder, so it can be watched, but it gets
  // no desktop copy.
  EXPECT_EQ(q["result"], "/output/dark_" + black + ".mp4");
  EXPECT_FALSE(q.contains("saved_to"));
  EXPECT_FALSE(fs::exists(desktop / "dark.mp4"));
  std::vector<std::string> qlog = q["log"].get<std::vector<std::string>>();
  EXPECT_EQ(qlog[qlog.size() - 2].rfind("QC BLOCKED DELIVERY: ", 0), 0u) << qlog[qlog.size() - 2];
  // A result alone is not enough for an accept: this job has a file, and the failed checks still
  // refuse it.
  expect_refusal(post(cli, "/api/render/" + black + "/accept", Json::object()), 409,
                 "only a completed render that passed QC can be accepted");
  EXPECT_EQ(workflow_of(cli, dark), dark_before);
}

// With sound design at its default the built-in sounds are in the mix and the montage still
// passes the loudness checks; a desktop folder that cannot be written only costs the copy: the
// montage stays in the output folder and its moments wait for the decision against that file.
TEST(RenderJobs, DesktopCopyFailureKeepsTheMontageAndItsMoments) {
  ServiceProcess svc;
  auto cli = svc.client();
  cli.set_read_timeout(120, 0);
  std::string song = import_song(cli);
  std::string a = add_clip(cli, fixture("gameplay_1080p60"));
  Json segments = Json::array({kill_clip(a, 2.0)});
  ASSERT_EQ(json_of(post(cli, "/api/clips/" + a + "/segments", {{"segments", segments}}))["ok"],
            true);
  fs::path desktop = svc.root() / "desktop" / "montages";
  // The parent folder is made and then a plain file is put at the montage folder's own path.
  // Creating a folder or a file below it must then fail, even for a user whom permissions would
  // not stop.
  fs::create_directories(desktop.parent_path());
  testkit::write_text(desktop, "a file where the folder should be");

  // sfx_gain is left out here, which is what puts the built-in sounds into the mix.
  Json body{{"style", "RAZAVA"}, {"song", song}, {"name", "blocked"}};
  body["clips"] = Json::array({kill_clip(a, 2.0)});
  std::string job = json_of(post(cli, "/api/render", body))["job"];
  Json done = wait_for_job(cli, job);
  ASSERT_EQ(done["status"], "done") << done.dump(1);
  EXPECT_EQ(done["qc"]["passed"], true) << done["qc"].dump(1);
  EXPECT_FALSE(done.contains("saved_to"));
  EXPECT_EQ(done["result"], "/output/blocked_" + job + ".mp4");
  std::vector<std::string> log = done["log"].get<std::vector<std::string>>();
  ASSERT_GE(log.size(), 2u);
  // The log ends with the DONE line followed by one more. "DONE -> " is 8 characters long, so
  // substr(8) leaves just the path.
  ASSERT_EQ(log[log.size() - 2].rfind("DONE -> ", 0), 0u) << log[log.size() - 2];
  fs::path kept = log[log.size() - 2].substr(8);
  // With no desktop copy, DONE names the file in the output folder, job id included.
  EXPECT_EQ(kept.filename(), "blocked_" + job + ".mp4");
  EXPECT_TRUE(fs::exists(kept)) << kept;
  // Matched by its beginning only, since the reason after it comes from the failure itself.
  EXPECT_NE(std::find_if(log.begin(), log.end(),
                         [](const std::string& l) {
                           return l.rfind("(could not copy to Desktop: ", 0) == 0;
                         }),
            log.end())
      << done["log"].dump(1);
  EXPECT_EQ(done["pending_moments"], 1);
  EXPECT_EQ(done["decision"], "pending");
  // The accept works although nothing reached the desktop: the moment belongs to the render, not
  // to its copy.
  EXPECT_EQ(json_of(post(cli, "/api/render/" + job + "/accept", Json::object()))["moments"], 1);
  EXPECT_EQ(workflow_of(cli, a), "Used");
}

TEST(RenderJobs, CancelStopsTheRunningEncodesAndLeavesNothingBehind) {
  ServiceProcess svc;
  auto cli = svc.client();
  std::string song = import_song(cli);
  std::string a = add_clip(cli, fixture("gameplay_1080p60"));
  // Three moments of one clip, at 2.0, 4.5 and 6.1, whose two-second windows do not overlap.
  Json body{{"style", "RAZAVA"},
            {"song", song},
            {"name", "stopped"},
            {"clips", Json::array({kill_clip(a, 2.0), kill_clip(a, 4.5), kill_clip(a, 6.1)})}};
  std::string job = json_of(post(cli, "/api/render", body))["job"];

  // Cancel while the render's own ffmpeg runs are under way.
  auto deadline = std::chrono::steady_clock::now() + 300s;
  // Polls every 50 ms until an encode shows up or 300 s have passed. The status check inside ends
  // the test early if the job stops running before any encode was seen.
  while (service_ffmpeg_pids(svc.root()).empty() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(json_of(cli.Get("/api/render/" + job))["status"], "running");
    std::this_thread::sleep_for(50ms);
  }
  // Read again after the loop, because these exact process ids are looked up once the job has
  // ended. An empty list would make that check pass without testing anything.
  std::vector<int> running = service_ffmpeg_pids(svc.root());
  ASSERT_FALSE(running.empty()) << "no encode seen";
  EXPECT_EQ(json_of(post(cli, "/api/render/" + job + "/cancel", Json::object())),
            (Json{{"ok", true}}));

  Json record = wait_for_job(cli, job);
  // The worker only finishes once its children are gone: none of them may still be running.
  for (int pid : running) EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << pid;
  EXPECT_TRUE(service_ffmpeg_pids(svc.root()).empty());
  ASSERT_EQ(record["status"], "done") << record.dump(1);
  EXPECT_EQ(record["cancelled"], true);
  EXPECT_TRUE(record["result"].is_null());
  // Being cancelled is not reported as an error, even though encodes were cut off halfway.
  EXPECT_TRUE(record["error"].is_null());
  EXPECT_EQ(record["pending_moments"], 0);
  EXPECT_EQ(record["approval_required"], false);
  EXPECT_TRUE(record["decision"].is_null());
  // With the missing checking line in the log below, this shows that the quality checks were not
  // run on a half-made montage.
  EXPECT_FALSE(record.contains("qc"));
  EXPECT_FALSE(record.contains("saved_to"));
  std::vector<std::string> log = record["log"].get<std::vector<std::string>>();
  EXPECT_EQ(log.back(), "Cancelled: the render was stopped and its unfinished files removed.");
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "checking resolution, motion continuity, silence, loudness, and true "
                       "peak..."),
            0);
  // No working folder, no partial montage, nothing on the desktop.
  fs::path out = svc.root() / "data" / "out";
  std::vector<std::string> left;
  // The folder may not exist at all, and iterating over it would then throw. Whatever is found
  // goes into the list, so a failure names the leftovers.
  if (fs::exists(out))
    for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename());
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  EXPECT_FALSE(fs::exists(svc.root() / "desktop" / "montages" / "stopped.mp4"));
  // The status is "done" here too, yet the accept is refused: a cancelled render has not passed
  // QC.
  expect_refusal(post(cli, "/api/render/" + job + "/accept", Json::object()), 409,
                 "only a completed render that passed QC can be accepted");
}

// Every row changes a request that would otherwise be acceptable, so the refusal can only come
// from the change. Status and message are both compared, because the page shows the message to the
// user.
TEST(RenderJobs, RequestRefusals) {
  ServiceProcess svc;
  auto cli = svc.client();
  std::string song = import_song(cli);
  std::string good = add_clip(cli, fixture("gameplay_1080p60"));
  std::string low = add_clip(cli, fixture("gameplay_720p60"));
  // The clip is added while its file exists and the file is deleted afterwards. The library then
  // knows the clip but cannot read it, which gives a different answer from an unknown id.
  fs::path doomed = svc.root() / "doomed.mp4";
  fs::copy_file(fixture("gameplay_1080p30"), doomed);
  std::string gone = add_clip(cli, doomed);
  fs::remove(doomed);

  Json ok_clip = kill_clip(good, 2.0);
  static const struct {
    const char* what;
    // GOOD, LOW and GONE stand for clip ids that the service hands out at run time; they are
    // replaced in the request's text below. In the row with 300 letters the message says 304
    // characters, because the ".mp4" ending is counted too.
    Json change;
    int status;
    std::string detail;
  } cases[] = {
      {"no clips", {{"clips", Json::array()}}, 400, "no kill clips in montage"},
      {"only a disabled clip",
       {{"clips", Json::array({Json{{"id", "x"}, {"disabled", true}}, Json("text")})}},
       400,
       "no kill clips in montage"},
      {"unknown clip",
       {{"clips", Json::array({kill_clip("feedbeef", 2.0)})}},
       400,
       "unknown clip feedbeef"},
      {"missing file",
       {{"clips", Json::array({kill_clip("GONE", 2.0)})}},
       400,
       "file missing: doomed.mp4 -- re-add it (it moved or was deleted)"},
      {"kill not a number",
       {{"clips", Json::array({Json{{"id", "GOOD"}, {"start", 1}, {"end", 3}, {"kill", "soon"}}})}},
       400,
       "bad clip in the montage: \"kill\" is not a number: \"soon\""},
      {"no end",
       {{"clips", Json::array({Json{{"id", "GOOD"}, {"start", 1}, {"kill", 2}}})}},
       400,
       "bad clip in the montage: missing \"end\""},
      {"unknown export preset", {{"export_preset", "imax"}}, 400, "unknown export preset"},
      {"unknown framing",
       {{"export_preset", "short_9x16"}, {"short_canvas", "stretch"}},
       400,
       "unknown vertical framing mode"},
      {"low resolution source",
       {{"clips", Json::array({kill_clip("LOW", 2.0)})}},
       400,
       "1080p60 master requires sources at least 1920x1080; gameplay_720p60.mp4 is 1280x720."},
      {"video layer of a clip no longer known",
       {{"video_layers", Json::array({Json{{"clipId", "feedbeef"}}})}},
       400,
       "video layer source is missing or no longer available in the clip library"},
      {"empty animated title",
       {{"titleOn", true}, {"title", "  "}},
       400,
       "animated intro title is enabled but its text is empty"},
      {"bad game", {{"game", "minecraft"}}, 400, "game must be fortnite or valorant"},
      {"name too long",
       {{"name", std::string(300, 'n')}},
       400,
       "montage name is too long (304 characters; the limit is 100)"},
      {"name too long in bytes",
       {{"name",
         [] {
           std::string s;
           // 70 characters stay under the limit of 100, but at 3 bytes each they take 210 bytes.
           // That is why this name passes the count of characters and fails the one in bytes. The
           // escapes are turned into real characters by the parse below.
           for (int i = 0; i < 70; ++i) s += "\\u20ac";  // 3 bytes each, 70 characters
           return Json::parse("\"" + s + "\"");
         }()}},
       400,
       "montage name is too long for a file name; shorten it"},
      {"title start not a number",
       {{"titleStart", "soon"}},
       500,
       "could not convert titleStart to a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json body{{"style", "RAZAVA"}, {"song", song}, {"clips", Json::array({ok_clip})}};
    // update replaces whole top-level keys: a row with "clips" swaps the entire list, and a row
    // without it keeps the good clip, style and song.
    body.update(c.change);
    std::string text = body.dump();
    // The quotes belong to the search text, so only a complete JSON string is replaced and not a
    // part of a longer one. The inner loop ends because the inserted ids do not contain the
    // placeholder.
    for (auto [from, to] : {std::pair{std::string("\"GOOD\""), "\"" + good + "\""},
                            {"\"LOW\"", "\"" + low + "\""},
                            {"\"GONE\"", "\"" + gone + "\""}})
      for (size_t at; (at = text.find(from)) != std::string::npos;)
        text.replace(at, from.size(), to);
    expect_refusal(cli.Post("/api/render", text, "application/json"), c.status, c.detail);
  }

  // Reading an unknown job says "no such job", while deciding on one says "no such render".
  // Cancelling one is simply ok.
  expect_refusal(cli.Get("/api/render/job999"), 404, "no such job");
  expect_refusal(post(cli, "/api/render/job999/accept", Json::object()), 404, "no such render");
  expect_refusal(post(cli, "/api/render/job999/keep-available", Json::object()), 404,
                 "no such render");
  EXPECT_EQ(json_of(post(cli, "/api/render/job999/cancel", Json::object())), (Json{{"ok", true}}));
}

TEST(RenderJobs, PristineStylesNeedTheSwitchOn) {
  // The switch is read from the service's environment, so it must be set before the process
  // starts.
  ServiceProcess svc(Env{{"RVN_PRISTINE_AUTO", "0"}});
  auto cli = svc.client();
  std::string id = add_clip(cli, fixture("gameplay_1080p60"));
  // There are two ways to ask for it, by a style's name or by the flag beside an ordinary style,
  // and both must be stopped. No song is given, and the answer is still the 503 of the switch.
  for (Json change : {Json{{"style", "pristine_hype"}}, Json{{"pristine", true}}}) {
    Json body{{"style", "RAZAVA"}, {"clips", Json::array({kill_clip(id, 2.0)})}};
    body.update(change);
    expect_refusal(post(cli, "/api/render", body), 503,
                   "Pristine Auto is temporarily disabled by its safety switch. Manual editing and "
                   "existing styles are still available.");
  }
}

TEST(RenderJobs, RunningRenderCannotBeAccepted) {
  // A music tool that never answers keeps the render at its song.
  TempDir tools;
  fs::path slow = tools / "yt-dlp";
  // exec puts sleep in the shell's place, so the process the service started is the sleeping one
  // and no child is left behind when it is ended.
  write_text(slow, "#!/bin/sh\nexec sleep 60\n");
  // The file needs the right to be executed, which writing it does not give.
  fs::permissions(slow, fs::perms::owner_all);
  ServiceProcess svc(Env{{"RVN_YTDLP", slow.string()}});
  auto cli = svc.client();
  std::string id = add_clip(cli, fixture("gameplay_1080p60"));
  Json body{{"style", "RAZAVA"},
            {"song", "a song that takes forever"},
            {"clips", Json::array({kill_clip(id, 2.0)})}};
  std::string job = json_of(post(cli, "/api/render", body))["job"];
  // Waits up to about ten seconds. The first four log lines are the preset, the two of the storage
  // preflight and "starting render...", so a log of four means the job is past its preflight.
  for (int i = 0; i < 100; ++i) {
    Json record = json_of(cli.Get("/api/render/" + job));
    ASSERT_EQ(record["status"], "running") << record.dump(1);
    if (record["log"].size() >= 4) break;  // past the preflight, at the song
    std::this_thread::sleep_for(100ms);
  }
  expect_refusal(post(cli, "/api/render/" + job + "/accept", Json::object()), 409,
                 "only a completed render that passed QC can be accepted");
  // The refused accept must not disturb the job, which is still waiting for its song.
  EXPECT_EQ(json_of(cli.Get("/api/render/" + job))["status"], "running");
}

// A missing music tool is found only inside the job. The posts must therefore all succeed, and
// each failure must stay in the record of its own job without harming the service.
TEST(RenderJobs, ConcurrentRequestsGetTheirOwnJobsAndFailuresStayInside) {
  // No music tool at all: every render fails at its song, after the request was accepted.
  ServiceProcess svc(Env{{"RVN_YTDLP", "/nonexistent/yt-dlp"}});
  auto first = svc.client();
  std::string id = add_clip(first, fixture("gameplay_1080p60"));
  Json body{{"style", "RAZAVA"},
            {"song", "a song nobody has"},
            {"clips", Json::array({kill_clip(id, 2.0)})}};
  std::vector<std::future<std::string>> posts;
  // launch::async forces a thread for each post instead of running it when get is called. With a
  // client in each one, the 32 requests can really overlap.
  for (int i = 0; i < 32; ++i)
    posts.push_back(std::async(std::launch::async, [&svc, &body] {
      auto cli = svc.client();
      cli.set_read_timeout(60, 0);
      auto r = post(cli, "/api/render", body);
      // Failures come back as text instead of being checked in the thread. Such a text does not
      // begin with "job", so the check below reports it together with what went wrong.
      if (!r) return "no answer: " + httplib::to_string(r.error());
      // Parsing with exceptions off gives a discarded value for a broken answer. That is not an
      // object, so the raw body is returned and shown.
      Json answer = Json::parse(r->body, nullptr, false);
      return answer.is_object() ? answer.value("job", r->body) : r->body;
    }));
  std::set<std::string> ids;
  for (auto& p : posts) {
    std::string id = p.get();
    EXPECT_EQ(id.rfind("job", 0), 0u) << id;
    ids.insert(id);
  }
  // A set drops duplicates, so 32 entries prove that no two requests were given the same job.
  EXPECT_EQ(ids.size(), 32u);
  // Each job is followed to its end through the first client. The log must close with the same
  // error text as the record, then the trace.
  for (const std::string& job : ids) {
    Json record = wait_for_job(first, job);
    EXPECT_EQ(record["status"], "error") << record.dump(1);
    EXPECT_TRUE(record["error"].is_string());
    std::vector<std::string> log = record["log"].get<std::vector<std::string>>();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "ERROR: " + record["error"].get<std::string>());
    EXPECT_EQ(log.back().rfind("Traceback: ", 0), 0u) << log.back();
  }
  // A render that ended in an error has nothing to accept.
  expect_refusal(post(first, "/api/render/" + *ids.begin() + "/accept", Json::object()), 409,
                 "only a completed render that passed QC can be accepted");
  // The service carries on.
  auto health = first.Get("/health");
  // Asked last, after all 32 failures, to show that the process is still answering.
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

}  // namespace
}  // namespace rvn::testkit
