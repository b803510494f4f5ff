// The render request's translation into the job spec, as a table: what the page sends, what the
// renderer gets, and every refusal with its status and text.
#include "server/render_request.h"

#include <gtest/gtest.h>

#include <map>

#include "core/error.h"
#include "library/library.h"
#include "server/context.h"
#include "testkit/testkit.h"

namespace rvn::server {
namespace {

namespace fs = std::filesystem;

// A ledger of small files with made-up probe answers, keyed by file name.
class RequestFixture {
 public:
  RequestFixture() {
    for (const char* name : {"good.mp4", "low.mp4", "broken.mp4", "slow.mp4", "noprobe.mp4",
                             "noimage.mp4", "intro.mp4"}) {
      add(name);
    }
    // This entry is in the ledger but its file is not written, which is how a clip that was moved
    // or deleted looks.
    clips_["gone"] = {{"id", "gone"}, {"name", "gone.mp4"}, {"path", (dir_ / "gone.mp4").string()}};
  }

  // The clip and switch callbacks hold a pointer to this fixture, so it has to outlive the
  // returned sources. The switch is read when it is called, not when the sources are made.
  RenderRequestSources sources() {
    RenderRequestSources s;
    s.clip = [this](const std::string& id) -> std::optional<Json> {
      auto it = clips_.find(id);
      if (it == clips_.end()) return std::nullopt;
      return it->second;
    };
    // The file name alone picks the answer, so a test chooses a probe result by choosing a clip
    // id.
    s.probe = [](const fs::path& file) {
      std::string name = file.filename().string();
      // The message has two lines and the last one starts with the file's path. The refusal quotes
      // only "moov atom not found", so this text checks that the earlier line and the path are cut
      // away.
      if (name == "broken.mp4")
        throw Error("[mov,mp4] trailing junk\n" + file.string() + ": moov atom not found\n");
      // This wording has to be recognised as a timeout: the refusal then says "(timeout)" instead
      // of "probe failed" with the message.
      if (name == "slow.mp4") throw Error("ffprobe timed out after 30s");
      render::MediaProbe p;
      // Returned before available is set, to stand for a probe that gave no answer without
      // throwing.
      if (name == "noprobe.mp4") return p;
      p.available = true;
      // Sizes are 1280x720 for "low", 0x0 for "noimage" and 1920x1080 for the rest, the last being
      // exactly the least that the master preset accepts.
      p.video.width = name == "low.mp4" ? 1280 : name == "noimage.mp4" ? 0 : 1920;
      p.video.height = name == "low.mp4" ? 720 : name == "noimage.mp4" ? 0 : 1080;
      return p;
    };
    s.pristine_enabled = [this] { return pristine_; };
    s.media_dir = dir_ / "media";
    return s;
  }

  // Takes an id of the ledger; at() throws for an unknown one.
  std::string path(const std::string& id) const { return clips_.at(id)["path"]; }
  // Public so that a test can flip the switch between requests.
  bool pristine_ = true;

 private:
  // The id is the name without its extension: "good.mp4" is filed under "good". The file's content
  // does not matter, because the probe answers are made up.
  void add(const std::string& name) {
    std::string id = fs::path(name).stem().string();
    testkit::write_text(dir_ / name, "x");
    clips_[id] = {{"id", id}, {"name", name}, {"path", (dir_ / name).string()}};
  }
  // Declared before dir_, which is initialised from it; swapping the two would read a folder that
  // is not constructed yet.
  testkit::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::map<std::string, Json> clips_;
};

// Spans one second to each side of the kill: the default 2.0 gives 1.0 to 3.0.
Json clip(const char* id, double kill = 2.0) {
  return {{"id", id}, {"start", kill - 1.0}, {"end", kill + 1.0}, {"kill", kill}};
}

// Only top-level keys are merged, so a change that brings its own "clips" replaces the good clip
// instead of adding to it.
Json body_with(const Json& change) {
  Json body = {{"clips", Json::array({clip("good")})}};
  body.update(change);
  return body;
}

// Absent, null and unusable values are different cases here. A missing outro text gets the default
// but null gives an empty one; a missing sfx gain is 0.55 but "loud" gives 1.0. Too large a gain
// is limited, so 5 becomes 2.0, and turning sound design off forces 0.0 whatever gain was sent.
TEST(RenderRequest, SpecValuesFromTheBody) {
  RequestFixture f;
  static const struct {
    const char* what;
    const char* change;  // merged into a body of one good clip
    const char* key;     // spec field checked
    const char* expected;
  } cases[] = {
      {"outro text default", "{}", "outro_text", R"("THANKS FOR WATCHING")"},
      {"outro text null", R"({"outro_text": null})", "outro_text", R"("")"},
      {"outro text trimmed", R"({"outro_text": "  gg  "})", "outro_text", R"("gg")"},
      {"sfx gain default", "{}", "sfx_gain", "0.55"},
      {"sfx gain clamped", R"({"sfx_gain": 5})", "sfx_gain", "2.0"},
      {"sfx gain not a number", R"({"sfx_gain": "loud"})", "sfx_gain", "1.0"},
      {"sfx gain without sound design", R"({"sound_design": false, "sfx_gain": 1.5})", "sfx_gain",
       "0.0"},
      {"title trimmed", R"({"title": "  Clutch  "})", "title", R"("Clutch")"},
      {"title from titleText", R"({"titleOn": true, "title": " ", "titleText": " Ace "})", "title",
       R"("Ace")"},
      {"title from the title editor",
       R"({"titleOn": true, "titleText": "", "title_editor": {"text": " Wow "}})", "title",
       R"("Wow")"},
      {"fallbacks only when the title is on", R"({"titleText": "Ace"})", "title", R"("")"},
      {"game lower-cased", R"({"game": " VALORANT "})", "game", R"("valorant")"},
      {"game default", "{}", "game", R"("fortnite")"},
      {"style as sent", R"({"style": "pristine_hype"})", "style", R"("pristine_hype")"},
      {"pristine by style", R"({"style": "pristine_hype"})", "pristine", "true"},
      {"pristine by flag", R"({"style": "HYPE", "pristine": 1})", "pristine", "true"},
      {"not pristine", R"({"style": "HYPE"})", "pristine", "false"},
      {"preset lower-cased", R"({"export_preset": " Master_1080p60 "})", "export_preset",
       R"("master_1080p60")"},
      {"outro mode", R"({"outro_mode": "tail_replay"})", "outro_mode", R"("tail_replay")"},
      {"other outro mode", R"({"outro_mode": "TAIL_REPLAY"})", "outro_mode", R"("last_clip")"},
      {"title effect default", R"({"title_effect": ""})", "title_effect", R"("default")"},
      {"title numbers", R"({"titleStart": "1.5"})", "title_start", "1.5"},
      {"title duration default", "{}", "title_dur", "2.4"},
      {"credit line must be an object", R"({"credit_line": "me"})", "credit_line", "null"},
      {"fixed values", "{}", "audio_ceiling", "0.78"},
      {"fixed gain", "{}", "audio_master_gain_db", "-3.0"},
      {"intro absent", "{}", "intro", "null"},
      {"intro of an unknown clip", R"({"intro": {"id": "nope", "end": 2}})", "intro", "null"},
      {"intro of a missing file", R"({"intro": {"id": "gone", "end": 2}})", "intro", "null"},
      {"intro without an end", R"({"intro": {"id": "intro", "end": null}})", "intro", "null"},
      {"intro with a bad number", R"({"intro": {"id": "intro", "end": 2, "start": "x"}})", "intro",
       "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RenderRequest r = render_request(body_with(Json::parse(c.change)), f.sources());
    // Reading a key that is not in the spec yields null, so the rows that expect null accept a
    // missing field as well as a null one.
    EXPECT_EQ(r.spec[c.key], Json::parse(c.expected));
  }

  // A usable intro needs a known clip, an existing file and an end. The id is replaced by the
  // file's path, the missing start becomes 0.0 and the volume 7 is limited to 2.0.
  RenderRequest with_intro = render_request(
      body_with({{"intro", {{"id", "intro"}, {"end", 3}, {"vol", 7}}}}), f.sources());
  EXPECT_EQ(with_intro.spec["intro"],
            (Json{{"src", f.path("intro")}, {"start", 0.0}, {"end", 3.0}, {"vol", 2.0}}));
}

// Of four entries two reach the spec: the disabled clip and the plain text are passed over without
// an error. The first survivor leaves most fields out to show the defaults, the second sets them.
TEST(RenderRequest, MontageClipsFromTheBody) {
  RequestFixture f;
  Json body = {{"clips", Json::array({
                             {{"id", "good"},
                              {"start", "1"},
                              {"end", 3},
                              {"style", " hype "},
                              {"kind", "knock"},
                              {"vol", "loud"}},
                             {{"id", "good"}, {"disabled", true}},
                             {{"id", "good"},
                              {"start", 4},
                              {"end", 6},
                              {"kill", 5},
                              {"style", ""},
                              {"confidence", 0.4},
                              {"vol", 9}},
                             "not a clip",
                         })}};
  RenderRequest r = render_request(body, f.sources());
  // A reference into r, which must stay alive for the checks below.
  const Json& clips = r.spec["clips"];
  // An ASSERT, because the lines below index both entries.
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0]["src"], f.path("good"));
  EXPECT_EQ(clips[0]["start"], 1.0);
  // A clip without a kill keeps null rather than 0, which would be a real time in the clip.
  EXPECT_TRUE(clips[0]["kill"].is_null());
  // Trimmed and put in upper case, unlike the project-wide style, which is passed on as sent. An
  // empty clip style becomes null, as the second entry shows.
  EXPECT_EQ(clips[0]["style"], "HYPE");
  EXPECT_EQ(clips[0]["kind"], "knock");
  EXPECT_TRUE(clips[0]["segment_id"].is_null());
  EXPECT_EQ(clips[0]["confidence"], 1.0);
  EXPECT_EQ(clips[0]["vol"], 1.0);  // not a gain
  EXPECT_EQ(clips[0]["motion"], "auto");
  EXPECT_EQ(clips[1]["kill"], 5.0);
  EXPECT_TRUE(clips[1]["style"].is_null());
  EXPECT_EQ(clips[1]["confidence"], 0.4);
  // The same limit of 2.0 as for the intro: 9 is cut down, not refused.
  EXPECT_EQ(clips[1]["vol"], 2.0);
  EXPECT_EQ(r.name, "montage.mp4");
}

// Bodies are complete here, not merged into a good one, since many rows need a faulty clip list.
// Bad input gives 400, the switched-off style 503, and a fade that is not a number 500. The "low
// source" row names no preset and is still held to 1920x1080, so the default preset carries that
// minimum. A low intro is refused just like a low clip.
TEST(RenderRequest, EveryRefusalInItsOrder) {
  RequestFixture f;
  const std::string preset_text = "1080p60 master requires sources at least 1920x1080; ";
  // The detail is a std::string rather than a literal, because two rows join the shared preset
  // sentence with the size that was found.
  static const struct {
    const char* what;
    const char* body;  // whole body
    bool pristine_on;
    int status;
    std::string detail;
  } cases[] = {
      {"no clips", R"({})", true, 400, "no kill clips in montage"},
      {"only disabled", R"({"clips": [{"id": "good", "disabled": 1}, 3]})", true, 400,
       "no kill clips in montage"},
      {"no id", R"({"clips": [{"start": 1, "end": 2}]})", true, 400,
       "bad clip in the montage: missing \"id\""},
      {"unknown clip", R"({"clips": [{"id": "nope", "start": 1, "end": 2}]})", true, 400,
       "unknown clip nope"},
      {"missing file", R"({"clips": [{"id": "gone", "start": 1, "end": 2}]})", true, 400,
       "file missing: gone.mp4 -- re-add it (it moved or was deleted)"},
      {"missing start", R"({"clips": [{"id": "good", "end": 2}]})", true, 400,
       "bad clip in the montage: missing \"start\""},
      {"end not a number", R"({"clips": [{"id": "good", "start": 1, "end": "later"}]})", true, 400,
       "bad clip in the montage: \"end\" is not a number: \"later\""},
      {"kill not a number", R"({"clips": [{"id": "good", "start": 1, "end": 2, "kill": [1]}]})",
       true, 400, "bad clip in the montage: \"kill\" is not a number: [1]"},
      {"pristine switched off", R"({"style": "Pristine", "clips": [{"id": "good", "start": 1,
       "end": 2}]})",
       false, 503,
       "Pristine Auto is temporarily disabled by its safety switch. Manual editing and existing "
       "styles are still available."},
      {"unknown preset", R"({"export_preset": "imax", "clips": [{"id": "good", "start": 1,
       "end": 2}]})",
       true, 400, "unknown export preset"},
      {"unknown framing", R"({"short_canvas": "stretch", "clips": [{"id": "good", "start": 1,
       "end": 2}]})",
       true, 400, "unknown vertical framing mode"},
      {"probe failed", R"({"clips": [{"id": "broken", "start": 1, "end": 2}]})", true, 400,
       "cannot verify broken.mp4 before export (probe failed: moov atom not found); export "
       "stopped safely"},
      {"probe timed out", R"({"clips": [{"id": "slow", "start": 1, "end": 2}]})", true, 400,
       "cannot verify slow.mp4 before export (timeout); export stopped safely"},
      {"probe unavailable", R"({"clips": [{"id": "noprobe", "start": 1, "end": 2}]})", true, 400,
       "cannot verify the source resolution for noprobe.mp4; export stopped safely"},
      {"low source", R"({"clips": [{"id": "low", "start": 1, "end": 2}]})", true, 400,
       preset_text + "low.mp4 is 1280x720."},
      {"low intro", R"({"intro": {"id": "low", "end": 2}, "clips": [{"id": "good", "start": 1,
       "end": 2}]})",
       true, 400, preset_text + "low.mp4 is 1280x720."},
      {"video layer of an unknown clip", R"({"video_layers": [{"clip_id": "nope"}], "clips":
       [{"id": "good", "start": 1, "end": 2}]})",
       true, 400, "video layer source is missing or no longer available in the clip library"},
      {"video layer probe failed", R"({"video_layers": [{"clipId": "broken"}], "clips":
       [{"id": "good", "start": 1, "end": 2}]})",
       true, 400,
       "cannot verify video layer broken.mp4 (probe failed: moov atom not found); export "
       "stopped safely"},
      {"video layer without a probe", R"({"video_layers": [{"clipId": "noprobe"}], "clips":
       [{"id": "good", "start": 1, "end": 2}]})",
       true, 400, "video layer is not decodable: noprobe.mp4; export stopped safely"},
      {"video layer without a picture", R"({"video_layers": [{"clipId": "noimage"}], "clips":
       [{"id": "good", "start": 1, "end": 2}]})",
       true, 400, "video layer is not decodable: noimage.mp4; export stopped safely"},
      {"bad game", R"({"game": "chess", "clips": [{"id": "good", "start": 1, "end": 2}]})", true,
       400, "game must be fortnite or valorant"},
      {"empty title", R"({"titleOn": true, "title_editor": {"text": " "}, "clips": [{"id":
       "good", "start": 1, "end": 2}]})",
       true, 400, "animated intro title is enabled but its text is empty"},
      {"fade not a number", R"({"fade_in": "slow", "clips": [{"id": "good", "start": 1, "end":
       2}]})",
       true, 500, "could not convert fade_in to a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set in every row, before the request reads it, so that the one row with the switch off does
    // not affect the rows after it.
    f.pristine_ = c.pristine_on;
    const std::string& detail = c.detail;
    try {
      render_request(Json::parse(c.body), f.sources());
      // Reached only if nothing was thrown. It records the failure and lets the remaining rows
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(std::string(e.what()), detail);
    }
  }
}

// The worker on its own, for the paths that end before any encode.
struct WorkerFixture {
  // Declared first and so destroyed last: the folder is still there while the context is being
  // torn down.
  testkit::TempDir root;
  core::Paths paths;
  std::unique_ptr<ServiceContext> ctx;
  // The paths are filled in before the context is made from them. Only the private folder is
  // created; the output folder is left out so that a test can tell whether the worker made it.
  WorkerFixture() {
    paths.private_dir = root / "private";
    paths.out_dir = root / "out";
    paths.desktop_out = root / "desktop";
    fs::create_directories(paths.private_dir);
    ctx = std::make_unique<ServiceContext>(ServiceContext{
        paths, ServiceSettings{}, std::make_shared<library::Library>(root / "clips")});
  }
  // Runs the worker on the calling thread and reads the job afterwards, so the snapshot shows its
  // final state. value() throws if the job is not known.
  Json run(const Json& spec) {
    std::string id = ctx->jobs->create();
    run_render(*ctx, id, spec, "m.mp4");
    return ctx->jobs->snapshot(id).value();
  }
};

TEST(RenderWorker, SwitchTurnedOffAfterTheRequest) {
  WorkerFixture f;
  // The flag is written after the context exists and before the run, which matches a switch thrown
  // while a job is waiting.
  testkit::write_text(f.paths.private_dir / "disable-pristine-auto.flag", "");
  // The spec still says pristine, as if the request had passed its own check. The worker has to
  // look at the switch again.
  Json job = f.run({{"pristine", true}, {"style", "PRISTINE"}, {"clips", Json::array()}});
  // The job ends with a status of its own, not "error", so this case can be told from a failed
  // render.
  EXPECT_EQ(job["status"], "disabled");
  EXPECT_EQ(job["error"], "Pristine Auto was disabled before this render started.");
  EXPECT_EQ(job["log"], Json::array({"Pristine Auto was disabled before this render started. "
                                     "Manual editing remains available."}));
  // No output folder shows that the worker stopped before preparing any output.
  EXPECT_FALSE(fs::exists(f.paths.out_dir));
}

TEST(RenderWorker, StorageShortageStopsBeforeAnyWork) {
  WorkerFixture f;
  // A timeline of about 30 years needs more room than any disk has.
  Json spec = {{"style", "RAZAVA"},
               {"export_preset", "master_1080p60"},
               {"clips", Json::array({{{"start", 0.0}, {"end", 1e9}, {"kill", 1.0}}})}};
  Json job = f.run(spec);
  EXPECT_EQ(job["status"], "error");
  const std::string error = job["error"];
  // rfind with position 0 tests only the start of the text, because the amount after "about"
  // depends on the estimate.
  EXPECT_EQ(error.rfind("Pristine preflight stopped safely: about ", 0), 0u) << error;
  EXPECT_NE(error.find("no source clips were changed."), std::string::npos) << error;
  std::vector<std::string> log = job["log"].get<std::vector<std::string>>();
  // Stops here on another length, since the four entries are indexed next, and prints the whole
  // job to show what was logged.
  ASSERT_EQ(log.size(), 4u) << job.dump(1);
  EXPECT_EQ(log[0], "delivery preset: master_1080p60");
  EXPECT_EQ(log[1], "running storage preflight...");
  // The log repeats the job's error word for word after the prefix, so both places tell the same
  // story.
  EXPECT_EQ(log[2], "ERROR: " + error);
  EXPECT_EQ(log[3].rfind("Traceback: the storage preflight step failed", 0), 0u) << log[3];
  // The preflight result is not stored on the job when the check fails, and the result stays null
  // because nothing was rendered.
  EXPECT_FALSE(job.contains("preflight"));
  EXPECT_TRUE(job["result"].is_null());
}

}  // namespace
}  // namespace rvn::server
