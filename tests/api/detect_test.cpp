// Detection, scouting, review and the Pristine Auto draft over HTTP on the real service, with
// generated HUD clips and real OCR: detection jobs from request to saved segments (beside each
// other and a render), saving rules, a rejection that survives re-detection, the scout, the plan's
// refusals and defaults, and the Pristine Auto switch where it applies.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "testkit/api.h"
#include "testkit/testkit.h"

namespace rvn::testkit {
namespace {

using namespace std::chrono_literals;

// A refused request fails the test here with the service's reply printed. The check is non-fatal,
// though, so the caller goes on with an empty job id.
std::string start(httplib::Client& cli, const std::string& path, const Json& body) {
  Json got = json_of(post(cli, path, body));
  EXPECT_TRUE(got.contains("job")) << got;
  return got.value("job", "");
}

// The clip as the page lists it: its entry with candidates and workflow status.
Json listed(httplib::Client& cli, const std::string& id) {
  // The listing is fetched anew on each call, so what comes back is the state at that moment.
  // Fetch again after an action that should change a clip.
  Json listing = json_of(cli.Get("/api/clips"));
  for (const Json& clip : listing["clips"])
    if (clip["id"] == id) return clip;
  // The whole listing goes into the failure, because the empty object returned next tells the
  // caller nothing about why the id was absent.
  ADD_FAILURE() << "clip " << id << " not listed: " << listing.dump();
  return Json::object();
}

std::vector<std::string> log_of(const Json& job) {
  return job["log"].get<std::vector<std::string>>();
}

// Progress lines ("37%  message") are at least 5 points apart.
void expect_thinned_progress(const std::vector<std::string>& log) {
  // The whole line must match, from the digits through the two spaces after the percent sign. Log
  // lines of another shape are skipped, not counted as failures.
  static const std::regex line(R"((\d+)%  .*)");
  int last = 0, lines = 0;
  for (const std::string& l : log) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    int pct = std::stoi(m[1]);
    // A first line at 0% has no predecessor to be 5 points away from, so it is exempt. The
    // sequence 0, 5, 12 passes, 0, 4 fails, and so does a log that opens at 3%.
    if (lines > 0 || pct > 0) {
      EXPECT_GE(pct, last + 5) << l;
    }
    last = pct;
    ++lines;
  }
  // Without this, a log with no progress lines at all would pass, since the loop would have
  // checked nothing.
  EXPECT_GT(lines, 0);
}

// The three clips play different parts: two hold HUD kills for the detectors, and the third has a
// manual mark and feeds the render. That third clip is detected last, to show what an empty result
// does to a mark already saved.
TEST(DetectionJobs, TwoGamesBesideARenderToSavedSegments) {
  ServiceProcess svc(Env{{"RVN_SEED_PLAYER_DB", "/nonexistent/seed.json"}});
  auto cli = svc.client();
  cli.set_read_timeout(120, 0);
  std::string fortnite = add_clip(cli, fixture("hud_fortnite_popup"));
  std::string valorant = add_clip(cli, fixture("hud_valorant_killfeed"));
  std::string plain = add_clip(cli, fixture("gameplay_1080p60"));
  // This hand-made mark is the baseline for the end of the test, where a detection that finds
  // nothing must leave its kill at 2.0.
  Json manual = Json::array({Json{{"start", 1.0}, {"kill", 2.0}, {"end", 3.0}}});
  ASSERT_EQ(json_of(post(cli, "/api/clips/" + plain + "/segments", {{"segments", manual}}))["ok"],
            true);
  // The service is asked for its media folder, and the song is copied there before the render
  // request names it by full path.
  fs::path media = json_of(cli.Get("/api/media"))["media_dir"].get<std::string>();
  fs::create_directories(media);
  fs::copy_file(fixture("song_128bpm"), media / "song.wav");

  // Two detections and a render at once: the ledger and the shared detector state hold.
  std::string fj = start(cli, "/api/clips/" + fortnite + "/autokills", Json::object());
  std::string vj = start(cli, "/api/clips/" + valorant + "/autokills",
                         {{"game", "VALORANT"}, {"finish_policy", "Separate"}});
  std::string rj = start(
      cli, "/api/render",
      {{"style", "RAZAVA"},
       {"song", (media / "song.wav").string()},
       {"sfx_gain", 0},
       {"clips", Json::array({Json{{"id", plain}, {"start", 1.0}, {"end", 3.0}, {"kill", 2.0}}})}});
  // A set drops duplicates, so a size of 3 proves that no two jobs share an id, detection and
  // render included.
  EXPECT_EQ((std::set<std::string>{fj, vj, rj}).size(), 3u);
  // The render route answers for a detection job too. This must be asked before the wait below: a
  // finished detection carries its segments at this same key.
  EXPECT_EQ(json_of(cli.Get("/api/render/" + fj))["segments"], nullptr);

  // All three jobs are already started, so waiting for them one after another does not serialise
  // the work.
  Json f = wait_for_job(cli, fj), v = wait_for_job(cli, vj), r = wait_for_job(cli, rj);
  // The detection jobs are asserted because everything below reads their results. The render only
  // needs to finish, so its check does not stop the test.
  ASSERT_EQ(f["status"], "done") << f.dump(1);
  ASSERT_EQ(v["status"], "done") << v.dump(1);
  EXPECT_EQ(r["status"], "done") << r["log"].dump(1);

  // Fortnite: every segment near a true kill, with its evidence; saved with the worthiness.
  Json truth =
      Json::parse(read_text(fs::path(fixture("hud_fortnite_popup")).replace_extension(".json")));
  const Json& segs = f["result"]["segments"];
  ASSERT_GE(segs.size(), 2u) << f.dump(1);
  EXPECT_EQ(f["segments"], segs);
  EXPECT_EQ(f["result"]["count"], segs.size());
  EXPECT_EQ(f["result"]["saved"], true);
  // Confidence is fixed by the kind of kill, not measured per segment, which is why exact equality
  // can be tested.
  const std::map<std::string, double> by_kind = {{"multi", 0.94}, {"elim", 0.91}, {"knock", 0.86}};
  for (const Json& s : segs) {
    EXPECT_EQ(s["source"], "fortnite_visual_hud_ocr");
    // This has to stop the test on an unknown kind, because the lookup with at() on the next line
    // would throw.
    ASSERT_TRUE(by_kind.count(s["kind"])) << s;
    EXPECT_EQ(s["confidence"], by_kind.at(s["kind"]));
    // A segment passes if any true kill lies less than one second away: with a kill at 5.0, 5.9
    // passes and 6.0 does not. The check runs from segments to truth only, so a missed kill is
    // caught just by the minimum count above.
    bool near = false;
    for (const Json& k : truth["kills"])
      near = near || std::abs(k["t"].get<double>() - s["kill"].get<double>()) < 1.0;
    EXPECT_TRUE(near) << s;
    const Json& ev = s["evidence"];
    EXPECT_EQ(ev["source"], "fortnite_visual_hud_ocr");
    EXPECT_EQ(ev["audio_spike_used"], false);
    EXPECT_TRUE(ev["banner_time"].is_number()) << ev;
    EXPECT_FALSE(ev["text"].get<std::string>().empty());
    // The limit is counted in bytes, as size() does, so text with multi-byte characters reaches it
    // with fewer than 120 characters.
    EXPECT_LE(ev["text"].get<std::string>().size(), 120u);
    // Only the key is required; its value may be null.
    EXPECT_TRUE(ev.contains("finish_of"));
  }
  std::vector<std::string> log = log_of(f);
  EXPECT_EQ(log.front(),
            "scanning hud_fortnite_popup.mp4 with the Fortnite POV detector (fold finish "
            "handling)...");
  expect_thinned_progress(log);
  // Rebuilds the summary line from the result, so log and segments must agree on number, order and
  // kind. Times are rounded to whole seconds: an elim at 12.4 reads "elim@12s".
  std::string found = "found " + std::to_string(segs.size()) + " kills: ";
  for (size_t i = 0; i < segs.size(); ++i)
    found += fmt::format("{}{}@{:.0f}s", i ? ", " : "", segs[i]["kind"].get<std::string>(),
                         segs[i]["kill"].get<double>());
  EXPECT_EQ(log[log.size() - 2], found);
  // rfind with position 0 can only match at the start, so this is a prefix test. The score itself
  // is left open.
  EXPECT_EQ(log.back().rfind("clip score ", 0), 0u) << log.back();
  const Json& meta = f["result"]["meta"];
  EXPECT_EQ(meta["kills"].get<int>() >= 2, true) << meta;
  EXPECT_TRUE(meta.contains("best_kill"));
  // The listing must repeat what the job returned, which shows that the result reached the clip's
  // saved record.
  Json entry = listed(cli, fortnite);
  EXPECT_EQ(entry["meta"], meta);
  ASSERT_EQ(entry["segments"].size(), segs.size());
  for (const Json& s : entry["segments"]) {
    // Segment ids start with the id of their clip and a colon.
    EXPECT_EQ(s["segment_id"].get<std::string>().rfind(fortnite + ":", 0), 0u);
    EXPECT_EQ(s["evidence"]["audio_spike_used"], false);
  }

  // Valorant: the two kill rows, never the death row; source and confidence of the killfeed.
  const Json& vsegs = v["result"]["segments"];
  ASSERT_EQ(vsegs.size(), 2u) << v.dump(1);
  for (const Json& s : vsegs) {
    EXPECT_EQ(s["source"], "valorant_killfeed_ocr");
    EXPECT_EQ(s["confidence"], 0.94);
    EXPECT_EQ(s["kind"], "elim");
    // The evidence must show the player on the killer's side of the row, which is what separates a
    // kill from the death row.
    EXPECT_EQ(s["evidence"]["text"].get<std::string>().rfind("Me -> ", 0), 0u) << s;
  }
  EXPECT_EQ(log_of(v).front(),
            "scanning hud_valorant_killfeed.mp4 with the Valorant POV detector (separate finish "
            "handling)...");

  // The user rejects one moment; detecting again (saving) keeps it rejected, and a detection
  // with save off returns segments without touching the saved ones.
  std::string rejected = listed(cli, valorant)["segments"][0]["segment_id"];
  Json review = json_of(
      post(cli, "/api/candidates/review", {{"segment_id", rejected}, {"action", "Reject"}}));
  EXPECT_EQ(review["candidate"]["status"], "Rejected");
  Json again = wait_for_job(cli, start(cli, "/api/clips/" + valorant + "/autokills",
                                       {{"game", "valorant"}, {"save", false}}));
  ASSERT_EQ(again["status"], "done");
  EXPECT_EQ(again["result"]["saved"], false);
  // The count is still 2 with one moment rejected: a detection reports what it sees, whatever the
  // review said.
  EXPECT_EQ(again["result"]["count"], 2);
  again = wait_for_job(cli,
                       start(cli, "/api/clips/" + valorant + "/autokills", {{"game", "valorant"}}));
  ASSERT_EQ(again["result"]["saved"], true);
  for (const Json& c : listed(cli, valorant)["candidates"])
    EXPECT_EQ(c["status"], c["segment_id"] == rejected ? "Rejected" : "Available") << c;

  // No kill found: the manual mark stays; the meta is still the detector's record.
  Json none = wait_for_job(cli, start(cli, "/api/clips/" + plain + "/autokills", Json::object()));
  ASSERT_EQ(none["status"], "done") << none.dump(1);
  EXPECT_EQ(none["result"]["count"], 0);
  // Saving was not switched off in this request. The flag is false because an empty result does
  // not replace the saved segments.
  EXPECT_EQ(none["result"]["saved"], false);
  EXPECT_EQ(log_of(none)[log_of(none).size() - 2], "found 0 kills: none");
  EXPECT_EQ(log_of(none).back(), "clip score 0% (elim, None alive)");
  Json plain_entry = listed(cli, plain);
  ASSERT_EQ(plain_entry["segments"].size(), 1u);
  EXPECT_EQ(plain_entry["segments"][0]["kill"], 2.0);
  EXPECT_EQ(plain_entry["meta"]["score"], 0.0);
}

// The steps build on each other: the plan is refused while no moment is confirmed, the scout
// supplies two, the review leaves both available, and only then can a plan be drafted. The switch
// comes last because it blocks the scout and the plan.
TEST(DetectionRoutes, RefusalsReviewScoutAndPlan) {
  // Declared before the service so that it is destroyed after it; the folder exists for as long as
  // the process uses it.
  TempDir priv;
  ServiceProcess svc(Env{{"RVN_SEED_PLAYER_DB", "/nonexistent/seed.json"},
                         {"RVN_PRIVATE_DIR", priv.path().string()}});
  auto cli = svc.client();
  cli.set_read_timeout(120, 0);
  std::string victory = add_clip(cli, fixture("hud_scout_victory"));
  std::string small = add_clip(cli, fixture("gameplay_720p60"));

  // Refusals before any job starts.
  expect_refusal(post(cli, "/api/clips/ffffffffffffffff/autokills", Json::object()), 400,
                 "unknown clip");
  expect_refusal(post(cli, "/api/clips/" + small + "/autokills", {{"game", "apex"}}), 400,
                 "game must be fortnite or valorant");
  expect_refusal(post(cli, "/api/clips/" + small + "/autokills", {{"finish_policy", "merge"}}), 400,
                 "finish_policy must be fold, separate, or ignore");
  // An empty list is a selection of nothing and is refused. Leaving ids out altogether means every
  // present clip, as the later scout shows.
  expect_refusal(post(cli, "/api/pristine/scout", {{"ids", Json::array()}}), 400,
                 "none of the selected clips are still available");
  expect_refusal(post(cli, "/api/pristine/scout", {{"ids", Json::array({"nope"})}}), 400,
                 "none of the selected clips are still available");
  expect_refusal(post(cli, "/api/pristine/scout", {{"game", "csgo"}}), 400,
                 "game must be fortnite or valorant");
  // Nothing confirmed yet: the plan has nothing to draft.
  const std::string nothing =
      "No confirmed, unused kill moments cleared Pristine Auto. Open Review Center or mark a kill "
      "manually.";
  // The request itself is valid, so the answer is 409 for the state of the library, not 400.
  expect_refusal(post(cli, "/api/pristine/plan", {{"mode", "scout"}}), 409, nothing);

  // The scout over chosen ids, each once: saved candidates and the worthiness record.
  std::string job =
      start(cli, "/api/pristine/scout", {{"ids", Json::array({victory, "nope", victory})}});
  Json s = wait_for_job(cli, job);
  ASSERT_EQ(s["status"], "done") << s.dump(1);
  EXPECT_EQ(s["kind"], "scout");
  EXPECT_EQ(s["result"]["found"], 2);
  EXPECT_EQ(s["result"]["audio_spikes_used"], false);
  EXPECT_EQ(s["result"]["message"],
            "Scout finished. Review uncertain moments, then build a Pristine timeline.");
  // Each status must be present as a key whatever its count, so a reader of the counts need not
  // handle missing ones.
  for (const char* status : {"Available", "Used", "Partially Used", "Needs Review", "Rejected"})
    EXPECT_TRUE(s["result"]["counts"].contains(status)) << s["result"];
  std::vector<std::string> log = log_of(s);
  EXPECT_EQ(log[0],
            "Scout is reviewing 1 source file(s) with the Fortnite POV detector. This uses visual "
            "HUD evidence, never audio spikes.");
  EXPECT_EQ(log[1], "[1/1] hud_scout_victory.mp4");
  EXPECT_EQ(log[2].rfind("  0% ", 0), 0u) << log[2];
  EXPECT_EQ(log[log.size() - 2], "  found 2 candidate(s); 0 held for review");
  EXPECT_EQ(log.back(),
            "Scout complete: 2 visual kill candidate(s). Nothing was rejected invisibly.");
  // The two leading spaces followed by digits pick out progress lines; "  found 2 candidate(s)"
  // does not match.
  static const std::regex bucket(R"(  (\d+)% .*)");
  // Starting at -10 lets the opening 0% pass. After that 0, 10, 25 is accepted and 0, 9 is not.
  // This works on a scan of one source, where the percentage does not start over.
  int last = -10;
  for (const std::string& l : log) {
    std::smatch m;
    if (!std::regex_match(l, m, bucket)) continue;
    EXPECT_GE(std::stoi(m[1]), last + 10) << l;
    last = std::stoi(m[1]);
  }
  Json entry = listed(cli, victory);
  EXPECT_EQ(entry["meta"]["kind"], "victory");
  EXPECT_EQ(entry["meta"]["hook"], "victory royale");
  ASSERT_EQ(entry["candidates"].size(), 2u);

  // Review: any letter case, the ledger's reasons, a reason of the user's own.
  std::string first = entry["candidates"][0]["segment_id"];
  std::string second = entry["candidates"][1]["segment_id"];
  // The rows run in order on the same moment, each starting from the status the previous one left.
  // Restore therefore acts on a rejected moment and replaces the user's reason with the
  // confirmation text. The last row must end in Available, or the plan below would not get its two
  // clips.
  static const struct {
    const char* action;
    const char* reason;
    const char* status;
    const char* stored_reason;
  } reviews[] = {
      {"REVIEW", "", "Needs Review", "Waiting for your review."},
      {"Confirm", "", "Available", "You reviewed and confirmed this kill moment."},
      {"reject", "a teammate's kill", "Rejected", "a teammate's kill"},
      {"Restore", "", "Available", "You reviewed and confirmed this kill moment."},
  };
  for (const auto& c : reviews) {
    Json got = json_of(post(cli, "/api/candidates/review",
                            {{"segment_id", second}, {"action", c.action}, {"reason", c.reason}}));
    EXPECT_EQ(got["ok"], true) << c.action;
    EXPECT_EQ(got["candidate"]["segment_id"], second);
    EXPECT_EQ(got["candidate"]["status"], c.status) << c.action;
    EXPECT_EQ(got["candidate"]["reason"], c.stored_reason) << c.action;
  }
  // One message covers both an action outside the four and a missing segment_id.
  const std::string provide = "provide a segment_id and confirm, restore, review, or reject";
  expect_refusal(post(cli, "/api/candidates/review", {{"segment_id", first}, {"action", "use"}}),
                 400, provide);
  expect_refusal(post(cli, "/api/candidates/review", {{"action", "confirm"}}), 400, provide);
  // The clip exists and the id has the right form, but no such moment is recorded, so the answer
  // is 404 instead of 400.
  expect_refusal(
      post(cli, "/api/candidates/review", {{"segment_id", small + ":1.00"}, {"action", "confirm"}}),
      404, "unknown kill moment");

  // The plan: refusals, defaults and a draft from the confirmed moments.
  expect_refusal(post(cli, "/api/pristine/plan", {{"style", "RAZAVA"}}), 400,
                 "Pristine Auto style must be PRISTINE or PRISTINE_HYPE");
  expect_refusal(post(cli, "/api/pristine/plan", {{"order_policy", "random"}}), 400,
                 "order_policy must be selected or story");
  expect_refusal(post(cli, "/api/pristine/plan", {{"window_policy", "tight"}}), 400,
                 "window_policy must be source or beat");
  expect_refusal(post(cli, "/api/pristine/plan", {{"mode", "auto"}}), 400,
                 "mode must be selected or scout");
  // Mode and style are accepted in any letter case, and the style comes back in capitals. A beat
  // duration of 0 counts as not given and becomes 0.5; the order policy is left out and becomes
  // "story".
  Json plan = json_of(post(
      cli, "/api/pristine/plan",
      {{"mode", "Scout"}, {"style", "pristine_hype"}, {"max_clips", 0}, {"beat_duration", 0}}));
  ASSERT_TRUE(plan.contains("clips")) << plan;
  EXPECT_EQ(plan["style"], "PRISTINE_HYPE");
  // Both moments qualify: the first is available straight from the scout, the second through the
  // Restore above.
  EXPECT_EQ(plan["clips"].size(), 2u);  // 0 means 24, not 1
  EXPECT_EQ(plan["summary"]["beat_duration"], 0.5);
  EXPECT_EQ(plan["summary"]["order_policy"], "story");
  EXPECT_EQ(plan["summary"]["kill_anchors"], 2);
  EXPECT_EQ(plan["summary"]["audio_spikes_used"], false);
  // Selected mode with only context pieces on the timeline: nothing to anchor on.
  expect_refusal(
      post(cli, "/api/pristine/plan",
           {{"clips", Json::array({Json{{"id", small}, {"start", 0.5}, {"end", 2.5}}})}}),
      409, nothing);

  // The scout over every present clip.
  s = wait_for_job(cli, start(cli, "/api/pristine/scout", Json::object()));
  ASSERT_EQ(s["status"], "done") << s.dump(1);
  log = log_of(s);
  EXPECT_EQ(log[0].rfind("Scout is reviewing 2 source file(s)", 0), 0u) << log[0];
  EXPECT_NE(std::find(log.begin(), log.end(), "[2/2] gameplay_720p60.mp4"), log.end());
  // The total spans both sources; the plain gameplay clip adds none.
  EXPECT_EQ(s["result"]["found"], 2);

  // Pristine Auto switched off: scout and plan refuse; detection and review do not.
  write_text(priv.path() / "disable-pristine-auto.flag", "");
  // The flag file appears while the service is running, and there is no restart before the
  // refusals below, so the switch takes effect on a live process.
  const std::string off =
      "Pristine Auto is temporarily disabled by its safety switch. Manual editing and existing "
      "styles are still available.";
  expect_refusal(post(cli, "/api/pristine/scout", Json::object()), 503, off);
  expect_refusal(post(cli, "/api/pristine/plan", {{"mode", "scout"}}), 503, off);
  EXPECT_EQ(json_of(post(cli, "/api/candidates/review",
                         {{"segment_id", first}, {"action", "confirm"}}))["ok"],
            true);
  // Uses the clip without kills and does not save, so the only question is whether a detection
  // still runs to its end.
  Json d = wait_for_job(cli, start(cli, "/api/clips/" + small + "/autokills", {{"save", false}}));
  EXPECT_EQ(d["status"], "done") << d.dump(1);
}

}  // namespace
}  // namespace rvn::testkit
