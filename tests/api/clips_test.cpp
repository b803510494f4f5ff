// The clip routes over real HTTP: the real executable on a free port, a private data root, and
// generated gameplay clips from the fixture set.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "core/json.h"
#include "testkit/api.h"
#include "testkit/testkit.h"

namespace rvn {
namespace {

using testkit::Env;
using testkit::ServiceProcess;
namespace fs = std::filesystem;

using testkit::add_clip;
using testkit::expect_refusal;
using testkit::fixture;
using testkit::json_of;
using testkit::post;

// Binary mode keeps each byte as it is on disk, so the result can be compared with an HTTP body. A
// file that cannot be opened gives an empty string.
std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Asks the service instead of building the path, so tests look in the folder the service really
// uses. The returned path is valid here because the service runs on the same machine.
fs::path clips_dir(httplib::Client& cli) {
  return json_of(cli.Get("/api/clips"))["clips_dir"].get<std::string>();
}

fs::path media_dir(httplib::Client& cli) {
  return json_of(cli.Get("/api/media"))["media_dir"].get<std::string>();
}

// A set makes the comparison independent of the listing's order.
std::set<std::string> listed_ids(httplib::Client& cli) {
  std::set<std::string> ids;
  Json listing = json_of(cli.Get("/api/clips"));
  for (const auto& clip : listing["clips"]) ids.insert(clip["id"].get<std::string>());
  return ids;
}

// A folder that does not exist sets ec and yields an empty list, so a test for "no files" also
// holds when the service never created the folder. The empty default prefix matches every name.
std::vector<fs::path> files_in(const fs::path& dir, const std::string& prefix = "") {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path());
  }
  return out;
}

// Follows one external file from an empty library to its listing entry, then checks what the add
// route refuses.
TEST(Clips, ListAndAddByPath) {
  // Declared before the client, so the client is destroyed first and the service outlives each
  // request made through it.
  ServiceProcess svc;
  auto cli = svc.client();
  testkit::TempDir elsewhere;
  fs::copy_file(fixture("gameplay_720p60"), elsewhere / "my clip.mp4");

  Json empty = json_of(cli.Get("/api/clips"));
  EXPECT_EQ(empty["clips"], Json::array());
  EXPECT_EQ(empty["inventory"]["counts"]["Available"], 0);
  EXPECT_TRUE(fs::is_directory(empty["clips_dir"].get<std::string>()));

  // A pasted path may carry quotes and blanks.
  Json added = json_of(post(cli, "/api/clips/add",
                            {{"path", "  \"" + (elsewhere / "my clip.mp4").string() + "\" "}}));
  EXPECT_EQ(added["ok"], true);
  EXPECT_EQ(added["clip"]["name"], "my clip.mp4");
  // External means the clip is used where it lies; no copy went into the clips folder.
  EXPECT_EQ(added["clip"]["external"], true);
  EXPECT_NEAR(added["clip"]["duration"].get<double>(), 4.0, 0.05);

  Json listing = json_of(cli.Get("/api/clips"));
  ASSERT_EQ(listing["clips"].size(), 1u);
  EXPECT_EQ(listing["clips"][0]["id"], added["clip"]["id"]);
  // A clip without any saved window needs review and offers no candidates; the inventory count
  // must agree with the clip's own status.
  EXPECT_EQ(listing["clips"][0]["workflow_status"], "Needs Review");
  EXPECT_EQ(listing["clips"][0]["candidates"], Json::array());
  EXPECT_EQ(listing["inventory"]["counts"]["Needs Review"], 1);
  EXPECT_EQ(listing["inventory"]["candidates"], Json::array());

  testkit::write_text(elsewhere / "notes.txt", "not a clip");
  // The name carries an accepted extension, so only a check of what lies on disk can refuse it.
  fs::create_directories(elsewhere / "folder.mp4");
  // A path that does not exist gets its own message with the path in it. All else, the empty path
  // included, shares the general one.
  static const struct {
    const char* label;
    std::string path;
    std::string detail;
  } refused[] = {
      {"missing file", (elsewhere / "gone.mp4").string(),
       "file not found: " + (elsewhere / "gone.mp4").string()},
      {"folder with a video name", (elsewhere / "folder.mp4").string(), "not a video file on disk"},
      {"not a video extension", (elsewhere / "notes.txt").string(), "not a video file on disk"},
      {"empty", "", "not a video file on disk"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    expect_refusal(post(cli, "/api/clips/add", {{"path", c.path}}), 400, c.detail);
  }
}

// Saves windows with and without a kill, then checks an unknown id, clearing, and malformed lists.
TEST(Clips, SaveSegments) {
  ServiceProcess svc;
  auto cli = svc.client();
  std::string id = add_clip(cli, fixture("gameplay_1080p60"));

  Json segments = Json::array({Json{{"start", 1.0}, {"kill", 2.34}, {"end", 4.0}, {"kind", "elim"}},
                               Json{{"start", 5.0}, {"end", 6.0}, {"note", "context"}}});
  EXPECT_EQ(json_of(post(cli, "/api/clips/" + id + "/segments", {{"segments", segments}})),
            (Json{{"ok", true}}));
  Json clip = json_of(cli.Get("/api/clips"))["clips"][0];
  ASSERT_EQ(clip["segments"].size(), 2u);
  // The id holds a rounded time, not the raw 2.34. The expected 2.35 fits steps of 0.05: 2.34 /
  // 0.05 = 46.8, which rounds to 47, and 47 * 0.05 = 2.35.
  EXPECT_EQ(clip["segments"][0]["segment_id"], id + ":2.35");
  // The whole object is compared, so a window without a kill must come back as it was sent, with
  // no segment_id added.
  EXPECT_EQ(clip["segments"][1], segments[1]);
  EXPECT_EQ(clip["candidates"][0]["status"], "Available");

  // An id the ledger does not hold is answered ok and changes nothing.
  std::string before = testkit::read_text(clips_dir(cli) / "library.json");
  EXPECT_EQ(json_of(post(cli, "/api/clips/0123456789abcdef/segments", {{"segments", segments}})),
            (Json{{"ok", true}}));
  // Comparing the raw text catches even an empty entry added for the unknown id.
  EXPECT_EQ(testkit::read_text(clips_dir(cli) / "library.json"), before);

  // An absent list clears the clip's windows.
  EXPECT_EQ(json_of(post(cli, "/api/clips/" + id + "/segments", Json::object())),
            (Json{{"ok", true}}));
  EXPECT_EQ(json_of(cli.Get("/api/clips"))["clips"][0]["segments"], Json::array());

  // Braced string-keyed pairs become JSON objects and the brace around them a list, so the second
  // body reads {"segments": [{"kill": "soon"}]}.
  static const struct {
    const char* label;
    Json body;
    const char* detail;
  } refused[] = {
      {"not a list", {{"segments", "nope"}}, "segments must be a list"},
      {"kill not a number",
       {{"segments", {{{"kill", "soon"}}}}},
       "segment kill time must be a number"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    expect_refusal(post(cli, "/api/clips/" + id + "/segments", c.body), 400, c.detail);
  }
}

// Compares served bytes with the file itself, first whole and then in ranges, since a player seeks
// by asking for ranges.
TEST(Clips, VideoWithByteRanges) {
  ServiceProcess svc;
  auto cli = svc.client();
  fs::path source = fixture("gameplay_720p60");
  std::string bytes = bytes_of(source);
  const size_t size = bytes.size();
  std::string id = add_clip(cli, source);

  auto whole = cli.Get("/video/" + id);
  ASSERT_TRUE(whole);
  // Without a Range header the answer is a plain 200, not 206.
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "video/mp4");
  EXPECT_EQ(whole->body, bytes);

  // SIZE_MAX stands for the last byte of the file, whose size is known only at run time. The last
  // row asks past the end and must be cut to the file, not refused.
  static const struct {
    const char* range;
    size_t first, last;
  } cases[] = {
      {"bytes=100-199", 100, 199},
      {"bytes=1000-", 1000, SIZE_MAX},
      {"bytes=0-999999999", 0, SIZE_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    // Both ends of a range are inclusive, so the last byte is size - 1 and the length is last -
    // first + 1: for 100-199 that is 100 bytes.
    size_t last = c.last == SIZE_MAX ? size - 1 : c.last;
    auto r = cli.Get("/video/" + id, httplib::Headers{{"Range", c.range}});
    ASSERT_TRUE(r);
    // A range that happens to cover the whole file is still answered as partial content.
    EXPECT_EQ(r->status, 206);
    EXPECT_EQ(r->get_header_value("Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                                        std::to_string(last) + "/" +
                                                        std::to_string(size));
    EXPECT_EQ(r->get_header_value("Accept-Ranges"), "bytes");
    EXPECT_EQ(r->body, bytes.substr(c.first, last - c.first + 1));
  }
  expect_refusal(cli.Get("/video/0123456789abcdef"), 404, "clip not found");
}

// The cache key is the clip id and the number of the quarter second, rounded down: 1.30 / 0.25 =
// 5.2 and 1.49 / 0.25 = 5.96 both give 5, while 1.50 gives 6. Rounding to the nearest would
// already put 1.49 into 6.
TEST(Clips, ThumbnailsAreCachedPerQuarterSecond) {
  ServiceProcess svc;
  auto cli = svc.client();
  std::string id = add_clip(cli, fixture("gameplay_1080p60"));
  fs::path thumbs = svc.root() / "data" / "thumbs";

  auto first = cli.Get("/thumb/" + id + "?t=1.30");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  EXPECT_EQ(first->get_header_value("Content-Type"), "image/jpeg");
  // FF D8 are the two bytes that open every JPEG file.
  EXPECT_EQ(first->body.substr(0, 2), "\xFF\xD8");
  fs::path cached = thumbs / (id + "_5.jpg");
  ASSERT_TRUE(fs::exists(cached));
  // Mark the cached picture: a second request in the same quarter second must send it unchanged.
  testkit::write_text(cached, "\xFF\xD8 cached picture");
  auto same = cli.Get("/thumb/" + id + "?t=1.49");
  ASSERT_TRUE(same);
  // The blank after \xD8 ends the escape; a "c" directly behind it would be read as one more hex
  // digit.
  EXPECT_EQ(same->body, "\xFF\xD8 cached picture");
  auto next = cli.Get("/thumb/" + id + "?t=1.50");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_TRUE(fs::exists(thumbs / (id + "_6.jpg")));

  // A negative time is raised to 0 and an absent one means 0, so both requests use the picture of
  // quarter 0.
  static const struct {
    const char* query;
    const char* file;
  } zero[] = {{"?t=-3", "_0.jpg"}, {"", "_0.jpg"}};
  for (const auto& c : zero) {
    SCOPED_TRACE(c.query);
    auto r = cli.Get("/thumb/" + id + c.query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(fs::exists(thumbs / (id + c.file)));
  }

  auto bad = cli.Get("/thumb/" + id + "?t=soon");
  ASSERT_TRUE(bad);
  // Text that is not a number is answered with 422, apart from the 404 for an unknown clip below.
  EXPECT_EQ(bad->status, 422);
  expect_refusal(cli.Get("/thumb/0123456789abcdef?t=1"), 404, "clip not found");

  // A clip ffmpeg cannot read gives "thumb failed" and caches nothing, so a later request retries.
  testkit::TempDir elsewhere;
  // The extension is enough for the add route to accept the file, so the unreadable content first
  // shows when a frame is wanted.
  testkit::write_text(elsewhere / "broken.mp4", std::string(4096, 'x'));
  std::string broken = add_clip(cli, elsewhere / "broken.mp4");
  expect_refusal(cli.Get("/thumb/" + broken + "?t=1"), 500, "thumb failed");
  EXPECT_TRUE(files_in(thumbs, broken).empty());
}

// Three kinds of entry are removed in turn: a file that lies elsewhere, a copy inside the clips
// folder, and a link in that folder to a file elsewhere. Only what lies in the clips folder may be
// deleted, and for the link that is the link itself, not its target.
TEST(Clips, RemoveDeletesOnlyCopiesInsideTheClipFolder) {
  ServiceProcess svc;
  auto cli = svc.client();
  fs::path clips = clips_dir(cli);
  testkit::TempDir elsewhere;
  fs::copy_file(fixture("gameplay_720p60"), clips / "inside.mp4");
  fs::copy_file(fixture("gameplay_1080p30"), elsewhere / "outside.mp4");
  fs::copy_file(fixture("gameplay_no_audio"), elsewhere / "linked.mp4");
  // Following this link while deleting would destroy the user's file, which is what the third row
  // guards against.
  fs::create_symlink(elsewhere / "linked.mp4", clips / "link.mp4");
  std::string outside = add_clip(cli, elsewhere / "outside.mp4");
  ASSERT_EQ(listed_ids(cli).size(), 3u);  // the folder scan finds the copy and the link

  // The ids of the two scanned entries are known only from the listing, so the rows look them up
  // by file name.
  std::map<std::string, std::string> by_name;
  Json listing = json_of(cli.Get("/api/clips"));
  for (const auto& clip : listing["clips"]) {
    by_name[clip["name"].get<std::string>()] = clip["id"].get<std::string>();
  }

  static const struct {
    const char* name;
    const char* file_kept;  // the user's file that must survive, if any
    const char* file_gone;  // the copy that must be deleted, if any
  } cases[] = {
      {"outside.mp4", "outside", nullptr},
      {"inside.mp4", nullptr, "inside"},
      {"link.mp4", "linked", "link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_of(cli.Post("/api/clips/" + by_name.at(c.name) + "/remove")),
              (Json{{"ok", true}}));
    // For the two entries in the clips folder this also shows that the next folder scan does not
    // bring them back.
    EXPECT_FALSE(listed_ids(cli).count(by_name.at(c.name)));
    if (c.file_kept) {
      EXPECT_TRUE(fs::exists(elsewhere / (std::string(c.file_kept) + ".mp4")));
    }
    if (c.file_gone) {
      // symlink_status looks at the link itself. A plain exists follows it and would report a
      // leftover link as gone if its target were missing.
      EXPECT_FALSE(fs::exists(fs::symlink_status(clips / (std::string(c.file_gone) + ".mp4"))));
    }
  }
  // The id returned on adding must be the one the listing shows.
  EXPECT_EQ(outside, by_name.at("outside.mp4"));
  // Removing an id that is not there is answered ok, so repeating a removal does no harm.
  EXPECT_EQ(json_of(cli.Post("/api/clips/0123456789abcdef/remove")), (Json{{"ok", true}}));

  // Clear: the same rule for every entry, then an empty ledger.
  fs::copy_file(fixture("gameplay_720p60"), clips / "again.mp4");
  add_clip(cli, elsewhere / "outside.mp4");
  // The count is two: the new copy and the external file, which can be added again after its
  // removal.
  ASSERT_EQ(listed_ids(cli).size(), 2u);
  EXPECT_EQ(json_of(cli.Post("/api/clips/clear")), (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(clips / "again.mp4"));
  EXPECT_TRUE(fs::exists(elsewhere / "outside.mp4"));
  EXPECT_TRUE(listed_ids(cli).empty());
  // The ledger keeps clips as an object keyed by id, while the listing gives them as an array,
  // hence the different empty values.
  EXPECT_EQ(Json::parse(testkit::read_text(clips / "library.json"))["clips"], Json::object());
}

// Checks how the requested window is fitted to the clip, that each result can be fetched, and that
// refused requests leave no file.
TEST(Clips, SeparateAudio) {
  ServiceProcess svc;
  auto cli = svc.client();
  testkit::TempDir elsewhere;
  fs::copy_file(fixture("gameplay_1080p60"), elsewhere / "game.mp4");
  std::string id = add_clip(cli, elsewhere / "game.mp4");
  std::string silent = add_clip(cli, fixture("gameplay_no_audio"));

  // The fixture is 8 s long.
  static const struct {
    const char* label;
    Json body;
    // The window expected after fitting. The shortest is 0.05 s, so a start of 100 falls back to 8
    // - 0.05 = 7.95 and a duration of 0.001 grows to 0.05. With start 6 and duration 900 only 8 -
    // 6 = 2 s remain.
    double start, duration;
  } cases[] = {
      {"defaults: the whole clip", Json::object(), 0.0, 8.0},
      {"a window", {{"start", 1.25}, {"duration", 2}}, 1.25, 2.0},
      {"start beyond the end", {{"start", 100}}, 7.95, 0.05},
      {"negative start, tiny duration", {{"start", -4}, {"duration", 0.001}}, 0.0, 0.05},
      {"duration past the end", {{"start", 6}, {"duration", 900}}, 6.0, 2.0},
      {"numbers as text", {{"start", "2"}, {"duration", "1.5"}}, 2.0, 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Json got = json_of(post(cli, "/api/clips/" + id + "/separate-audio", c.body));
    ASSERT_EQ(got["ok"], true) << got;
    // The tolerance allows only for floating-point error, so the reported window may not be
    // rounded to coarser steps.
    EXPECT_NEAR(got["source_start"].get<double>(), c.start, 1e-9);
    EXPECT_NEAR(got["source_duration"].get<double>(), c.duration, 1e-9);
    const Json& media = got["media"];
    EXPECT_EQ(media["kind"], "audio");
    EXPECT_EQ(media["external"], true);
    fs::path file = media["path"].get<std::string>();
    EXPECT_TRUE(file.filename().string().starts_with("separated_"));
    EXPECT_EQ(file.extension(), ".m4a");
    EXPECT_EQ(media["url"], "/media/" + file.filename().string());
    // Fetching the returned URL shows that it leads to the very file named by the path.
    auto served = cli.Get(media["url"].get<std::string>());
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->get_header_value("Content-Type"), "audio/mp4");
    EXPECT_EQ(served->body.size(), fs::file_size(file));
  }
  // One item per row means that separating the same clip repeatedly neither overwrites nor merges
  // earlier results.
  EXPECT_EQ(json_of(cli.Get("/api/media"))["items"].size(), std::size(cases));

  // Added while it exists and deleted afterwards, so the ledger still knows the id: the answer is
  // 400 for the missing source, not 404 for an unknown clip.
  fs::path gone = elsewhere / "gone.mp4";
  fs::copy_file(fixture("gameplay_720p60"), gone);
  std::string vanished = add_clip(cli, gone);
  fs::remove(gone);
  static const struct {
    const char* label;
    std::string clip;
    // Raw text instead of Json, because one row needs a body that is not valid JSON.
    std::string body;
    int status;
    const char* detail;
  } refused[] = {
      {"unknown clip", "0123456789abcdef", "{}", 404, "clip not found"},
      {"source gone", vanished, "{}", 400, "clip source is unavailable"},
      {"not JSON", id, "{start", 400, "invalid JSON body"},
      {"not an object", id, "[1, 2]", 400, "invalid JSON body"},
      {"start not a number", id, R"({"start": "soon"})", 400, "invalid source range"},
      {"duration not a number", id, R"({"duration": [1]})", 400, "invalid source range"},
      {"no audio stream", silent, "{}", 400, "this clip has no audio stream to separate"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    expect_refusal(cli.Post("/api/clips/" + c.clip + "/separate-audio", c.body, "application/json"),
                   c.status, c.detail);
  }
  // Still one file per successful row: none of the refusals left any output behind.
  EXPECT_EQ(files_in(media_dir(cli), "separated_").size(), std::size(cases));
}

// An encoder that fails half-way must not leave its partial output behind.
TEST(Clips, SeparateAudioCleansUpAFailedEncode) {
  testkit::TempDir tools;
  // The script's loop leaves the last argument in `last`, which for ffmpeg is the output file.
  // Calls with "-vn" write a few bytes there and fail; other calls go on to the real ffmpeg, so
  // adding the clip still works. The blanks around $* let "-vn" match as a whole word at any
  // position. The script's folder is not put on PATH, so "exec ffmpeg" does not find the script
  // again.
  fs::path fake = tools / "ffmpeg";
  testkit::write_text(fake,
                      "#!/bin/sh\n"
                      "for a in \"$@\"; do last=\"$a\"; done\n"
                      "case \" $* \" in *\" -vn \"*)\n"
                      "  printf 'partial' > \"$last\"; echo 'Encoder exploded' >&2; exit 1;;\n"
                      "esac\n"
                      "exec ffmpeg \"$@\"\n");
  // Without the execute permission the service could not start the script, and the test would see
  // a different failure.
  fs::permissions(fake, fs::perms::owner_all);
  ServiceProcess svc(Env{{"RVN_FFMPEG", fake.string()}});
  auto cli = svc.client();
  std::string id = add_clip(cli, fixture("gameplay_720p60"));
  auto r = post(cli, "/api/clips/" + id + "/separate-audio", Json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  std::string detail = Json::parse(r->body)["detail"];
  EXPECT_TRUE(detail.starts_with("audio separation failed: ")) << detail;
  // The encoder's own error text must reach the caller, not just the general prefix.
  EXPECT_NE(detail.find("Encoder exploded"), std::string::npos) << detail;
  EXPECT_TRUE(files_in(media_dir(cli), "separated_").empty());
  // Besides the file, no entry may remain in the media list for the failed attempt.
  EXPECT_EQ(json_of(cli.Get("/api/media"))["items"], Json::array());
}

// Two services run one after the other on the same clips folder. The first checks the refusals and
// saves a window; after it has ended the test edits the ledger on disk, and the second service
// starts from the edited ledger and archives the clip.
TEST(Clips, Archive) {
  testkit::TempDir shared;
  fs::path clips = shared / "clips";
  // The test never creates this folder, so a successful archive shows that the service does.
  fs::path used = shared / "used";
  fs::create_directories(clips);
  fs::copy_file(fixture("gameplay_720p60"), clips / "single.mp4");
  std::string id;
  {
    ServiceProcess svc(Env{{"RVN_CLIPS_DIR", clips.string()}});
    auto cli = svc.client();
    auto ids = listed_ids(cli);
    // No add request is needed: the folder scan finds the file placed there before the start.
    ASSERT_EQ(ids.size(), 1u);
    id = *ids.begin();
    // The last row names a known clip and a usable destination, so only the missing accepted use
    // can stop it; that is a conflict (409) and not a malformed request (400).
    static const struct {
      const char* label;
      std::string clip;
      Json body;
      int status;
      std::string detail;
    } refused[] = {
        {"no destination", id, Json::object(), 400, "choose a Used Clips folder first"},
        {"blank destination",
         id,
         {{"destination", "   "}},
         400,
         "choose a Used Clips folder first"},
        {"unknown clip", "0123456789abcdef", {{"destination", used.string()}}, 404, "unknown clip"},
        {"no Used moment",
         id,
         {{"destination", used.string()}},
         409,
         "only a single-kill source with an accepted Used moment can be archived"},
    };
    for (const auto& c : refused) {
      SCOPED_TRACE(c.label);
      expect_refusal(post(cli, "/api/clips/" + c.clip + "/archive", c.body), c.status, c.detail);
    }
    post(cli, "/api/clips/" + id + "/segments",
         {{"segments", {{{"start", 1}, {"kill", 2}, {"end", 3}}}}});
  }
  // Accept a delivered montage holding the moment, as the render routes would have.
  Json ledger = Json::parse(testkit::read_text(clips / "library.json"));
  // The key is the segment id of the window saved above: the clip id, then the kill time with two
  // decimals, so a kill at 2 gives ":2.00". Indexing creates any missing level on the way.
  ledger["clips"][id]["segment_history"][id + ":2.00"]["uses"] =
      Json::array({Json{{"job_id", "job1"}, {"montage", "m.mp4"}, {"status", "accepted"}}});
  // Must be written before the next service starts, so that it reads this state, and after the
  // first has ended, so that nothing overwrites it.
  testkit::write_text(clips / "library.json", core::dump_pretty(ledger));

  ServiceProcess svc(Env{{"RVN_CLIPS_DIR", clips.string()}});
  auto cli = svc.client();
  // The moment is accepted by now, so this refusal comes from the destination alone, and the file
  // must stay in place for the next request.
  expect_refusal(post(cli, "/api/clips/" + id + "/archive", {{"destination", clips.string()}}), 409,
                 "choose a different Used Clips folder");
  Json got = json_of(post(cli, "/api/clips/" + id + "/archive", {{"destination", used.string()}}));
  // Comparing the whole object pins the new path under the unchanged id and would also catch an
  // extra key.
  EXPECT_EQ(
      got,
      (Json{{"ok", true},
            {"clip",
             {{"id", id}, {"path", (used / "single.mp4").string()}, {"name", "single.mp4"}}}}));
  EXPECT_TRUE(fs::exists(used / "single.mp4"));
  // The source must be gone from the clips folder: archiving moves the file rather than copying
  // it.
  EXPECT_FALSE(fs::exists(clips / "single.mp4"));
}

TEST(Clips, MontagesFolder) {
  ServiceProcess svc;
  auto cli = svc.client();
  fs::path out = svc.root() / "desktop" / "montages";
  // Any folder made at start-up is removed first, so the request itself must create the folder and
  // write the guide.
  fs::remove_all(out);
  Json got = json_of(cli.Post("/api/montages/folder"));
  EXPECT_EQ(got, (Json{{"ok", true}, {"path", out.string()}}));
  fs::path guide = out / "_READ ME - How to use Reelvane.txt";
  ASSERT_TRUE(fs::exists(guide));
  EXPECT_NE(testkit::read_text(guide).find("Reelvane"), std::string::npos);
}

// A stand-in for zenity: records its arguments (NUL-separated) and prints the prepared choice.
struct FakeChooser {
  // Holds the script, the prepared choice and the recorded arguments, so the object must live as
  // long as the service that calls the script.
  testkit::TempDir dir;
  FakeChooser(const std::string& output, int exit_code = 0) {
    testkit::write_text(dir / "choice.txt", output);
    fs::path script = dir / "zenity";
    // Arguments are appended, so the runs of one test collect in a single file, each closed by a
    // "--" entry. NUL separates them because an argument may hold a line break, as the separator
    // option does. The "--" after printf keeps the text that follows from being read as an option.
    // The choice is read on each run, so a test can rewrite choice.txt between requests.
    testkit::write_text(script,
                        "#!/bin/sh\n"
                        "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >> \"" +
                            (dir / "args").string() +
                            "\"\n"
                            "printf -- '--\\0' >> \"" +
                            (dir / "args").string() +
                            "\"\n"
                            "cat \"" +
                            (dir / "choice.txt").string() +
                            "\"\n"
                            "exit " +
                            std::to_string(exit_code) + "\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  // The folder goes to the front of PATH, so the script is found ahead of an installed zenity. The
  // Wayland variable is emptied so that DISPLAY alone says whether there is a screen. No server
  // has to run at ":99", since the script opens no window.
  Env env(const std::string& display = ":99") const {
    return {{"PATH", dir.path().string() + ":" + std::getenv("PATH")},
            {"DISPLAY", display},
            {"WAYLAND_DISPLAY", ""},
            {"RVN_NO_DESKTOP", "0"}};
  }
  // Each run's arguments.
  std::vector<std::vector<std::string>> runs() const {
    // Starts with one open run, and each "--" closes it and opens the next. The entries a, --, b,
    // -- give {a}, {b} and an empty run, which is dropped at the end.
    std::vector<std::vector<std::string>> out(1);
    // The script creates the file on its first run, so a missing file means that it was never
    // called.
    if (!fs::exists(dir / "args")) return {};
    std::string all = testkit::read_text(dir / "args");
    size_t pos = 0;
    while (pos < all.size()) {
      size_t end = all.find('\0', pos);
      std::string arg = all.substr(pos, end - pos);
      pos = end + 1;
      if (arg == "--") {
        out.emplace_back();
      } else {
        out.back().push_back(arg);
      }
    }
    out.pop_back();
    return out;
  }
};

// With no screen or with the desktop switched off the chooser must not start at all; with a dialog
// that the user cancels it runs but gives nothing. Both must look the same to the caller.
TEST(Clips, ChoosersGiveTheEmptyChoiceWithoutADialog) {
  // Offers a real clip on purpose: if the chooser were started after all, the clip would turn up
  // in the answers below.
  FakeChooser would_choose(fixture("gameplay_720p60").string() + "\n");
  static const struct {
    const char* label;
    const char* display;
    const char* no_desktop;
  } cases[] = {
      {"no display", "", "0"},
      {"desktop switched off", ":99", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Env env = would_choose.env(c.display);
    env["RVN_NO_DESKTOP"] = c.no_desktop;
    ServiceProcess svc(env);
    auto cli = svc.client();
    EXPECT_EQ(json_of(cli.Post("/api/clips/browse")), (Json{{"added", 0},
                                                            {"video_added", 0},
                                                            {"media_added", Json::array()},
                                                            {"names", Json::array()}}));
    // Without a choice the request still succeeds, and the null clip tells the caller to keep the
    // selected one.
    EXPECT_EQ(json_of(cli.Post("/api/clips/replace")), (Json{{"ok", true}, {"clip", nullptr}}));
    EXPECT_EQ(json_of(cli.Post("/api/folders/browse")), (Json{{"path", ""}}));
    EXPECT_TRUE(listed_ids(cli).empty());
  }
  // Checked after both rows, so it covers all six requests made there.
  EXPECT_TRUE(would_choose.runs().empty());

  // A cancelled dialog prints nothing and exits 1.
  FakeChooser cancelled("", 1);
  ServiceProcess svc(cancelled.env());
  auto cli = svc.client();
  // The exit status 1 must be read as an empty choice, not reported as a failed request.
  EXPECT_EQ(json_of(cli.Post("/api/clips/browse"))["added"], 0);
  EXPECT_EQ(json_of(cli.Post("/api/clips/replace")), (Json{{"ok", true}, {"clip", nullptr}}));
  EXPECT_EQ(json_of(cli.Post("/api/folders/browse")), (Json{{"path", ""}}));
  // One run for each of the three requests: a cancelled dialog is not opened again.
  EXPECT_EQ(cancelled.runs().size(), 3u);
}

// Feeds one mixed selection to browse, then single choices to replace and to the folder chooser,
// and finally checks the arguments each dialog was started with.
TEST(Clips, BrowseAddsWhatTheChooserGives) {
  testkit::TempDir files;
  fs::copy_file(fixture("gameplay_720p60"), files / "clip one.mp4");
  fs::copy_file(fixture("song_128bpm"), files / "beat.wav");
  testkit::write_text(files / "cover.png", "picture bytes");
  testkit::write_text(files / "notes.txt", "text");
  // Besides three usable files the list holds an empty line, a text file behind leading blanks,
  // and a path that does not exist. These must be skipped without spoiling the rest.
  FakeChooser chooser((files / "clip one.mp4").string() + "\n\n  " +
                      (files / "notes.txt").string() + "\n" + (files / "beat.wav").string() + "\n" +
                      (files / "missing.mp4").string() + "\n" + (files / "cover.png").string() +
                      "\n");
  ServiceProcess svc(chooser.env());
  auto cli = svc.client();

  Json got = json_of(cli.Post("/api/clips/browse"));
  // Three of the five paths are taken: one video and two media files. The names keep the chooser's
  // order.
  EXPECT_EQ(got["added"], 3);
  EXPECT_EQ(got["video_added"], 1);
  EXPECT_EQ(got["names"], Json::array({"clip one.mp4", "beat.wav", "cover.png"}));
  ASSERT_EQ(got["media_added"].size(), 2u);
  for (const auto& item : got["media_added"]) {
    // Copied into the media folder; the user's file stays where it was.
    EXPECT_EQ(item["external"], false);
    EXPECT_EQ(fs::path(item["path"].get<std::string>()).parent_path(), media_dir(cli));
    EXPECT_TRUE(fs::exists(item["source"].get<std::string>()));
  }
  EXPECT_EQ(got["media_added"][0]["kind"], "audio");
  EXPECT_EQ(got["media_added"][1]["kind"], "image");
  // Only the video becomes a clip; the sound and the picture appear in the media list alone.
  EXPECT_EQ(listed_ids(cli).size(), 1u);

  auto runs = chooser.runs();
  ASSERT_EQ(runs.size(), 1u);
  // The separator is a line break, so a path with blanks such as "clip one.mp4" stays in one
  // piece.
  EXPECT_EQ(runs[0],
            (std::vector<std::string>{
                "--file-selection",
                "--title=Choose clip(s) to add  (Ctrl/Shift-click for multiple)", "--multiple",
                "--separator=\n", "--file-filter=Video | *.mp4 *.mkv *.mov *.webm *.avi *.m4v",
                "--file-filter=Audio | *.mp3 *.wav *.m4a *.aac *.flac *.ogg *.opus",
                "--file-filter=Images | *.png *.jpg *.jpeg *.webp *.gif *.bmp",
                "--file-filter=All files | *"}));

  // Replace takes the first chosen file; a choice that is not a video is refused.
  Json replaced = json_of(cli.Post("/api/clips/replace"));
  EXPECT_EQ(replaced["ok"], true);
  // The prepared choice is still the whole list from before, and its first line is this clip.
  EXPECT_EQ(replaced["clip"]["name"], "clip one.mp4");
  testkit::write_text(chooser.dir / "choice.txt", (files / "beat.wav").string() + "\n");
  // The sound file exists and browse accepted it, so the refusal comes from the stricter rule for
  // replacing a clip.
  expect_refusal(cli.Post("/api/clips/replace"), 400, "selected file is not a video file on disk");

  testkit::write_text(chooser.dir / "choice.txt", files.path().string() + "\n");
  // The line break that ends the chooser's output must not become part of the path.
  EXPECT_EQ(json_of(cli.Post("/api/folders/browse")), (Json{{"path", files.path().string()}}));

  runs = chooser.runs();
  // Browse, replace, the refused replace and the folder choice: the refusal comes only after the
  // dialog has run, so it counts too. Its arguments, at index 2, are not compared.
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[1],
            (std::vector<std::string>{"--file-selection", "--title=Replace selected clip",
                                      "--file-filter=Video | *.mp4 *.mkv *.mov *.webm *.avi *.m4v",
                                      "--file-filter=All files | *"}));
  EXPECT_EQ(runs[3], (std::vector<std::string>{"--file-selection", "--directory",
                                               "--title=Choose your Used Clips folder"}));
}

}  // namespace
}  // namespace rvn
