// The project store over real HTTP: the real executable on a free port, a private data root.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/json.h"
#include "testkit/api.h"
#include "testkit/testkit.h"

namespace rvn {
namespace {

using testkit::json_of;
using testkit::ServiceProcess;
namespace fs = std::filesystem;

// The tests read and write this folder straight on disk, beside the HTTP calls, to check what the
// store really keeps there.
fs::path projects_dir(ServiceProcess& svc) { return svc.root() / "data" / "projects"; }

// Counts by last extension, so a file set aside as broken.json.corrupt-... is not a project here:
// its extension begins with ".corrupt-". The iterator throws when the folder does not exist, so
// the service must have created it before this is called.
std::vector<fs::path> project_files(ServiceProcess& svc) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(projects_dir(svc)))
    if (e.path().extension() == ".json") out.push_back(e.path());
  return out;
}

// The answer of a JSON post, parsed.
Json post(httplib::Client& cli, const std::string& path, const Json& body) {
  // The qualification matters: a bare post here would find this same function again.
  return json_of(testkit::post(cli, path, body));
}

// Each case needs a service of its own, because the old project file only counts while the store
// is still empty. Readable content becomes a project called "My Montage"; a missing, empty or
// broken file gives a blank "Untitled" one instead of an error.
TEST(Projects, FirstStart) {
  static const struct {
    const char* label;
    const char* legacy;  // content of the old project.json; null: no such file
    const char* name;
    const char* data;
  } cases[] = {
      {"old project only", R"({"tray":[{"id":"c1","start":1,"end":3,"kill":2}],"style":"PHONK"})",
       "My Montage", R"({"tray":[{"id":"c1","start":1,"end":3,"kill":2}],"style":"PHONK"})"},
      {"neither file", nullptr, "Untitled", "{}"},
      {"old project empty", "{}", "Untitled", "{}"},
      {"old project unreadable", "{\"tray\": [", "Untitled", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testkit::TempDir old_home;
    // The path is handed to the service even when no file is written there, so the "neither file"
    // case tests a configured path that leads nowhere.
    fs::path legacy = old_home / "project.json";
    if (c.legacy) testkit::write_text(legacy, c.legacy);
    ServiceProcess svc(testkit::Env{{"RVN_PROJECT_FILE", legacy.string()}});
    auto cli = svc.client();

    Json listing = json_of(cli.Get("/api/projects"));
    // Asserted, because the lines below index element 0. A failure here leaves the whole test, so
    // later cases do not run.
    ASSERT_EQ(listing["projects"].size(), 1u);
    EXPECT_EQ(listing["projects"][0]["name"], c.name);
    EXPECT_EQ(listing["current"], listing["projects"][0]["id"]);
    Json got = json_of(cli.Get("/api/project"));
    EXPECT_EQ(got["name"], c.name);
    EXPECT_EQ(core::dump_line(got["data"]), core::dump_line(Json::parse(c.data)));

    // Asking again never adds a second project; the old file stays where it was.
    EXPECT_EQ(json_of(cli.Get("/api/projects"))["projects"].size(), 1u);
    // Checked on disk as well as in the listing, so a second project file that the listing leaves
    // out would still show.
    EXPECT_EQ(project_files(svc).size(), 1u);
    if (c.legacy) {
      EXPECT_EQ(testkit::read_text(legacy), c.legacy);
    }
  }
}

// The store does not stay empty: deleting the last project creates a blank one under a new id,
// makes it current and names it in the answer, so the caller can go on without another request.
TEST(Projects, DeletingTheOnlyProjectLeavesAFreshOne) {
  ServiceProcess svc;
  auto cli = svc.client();
  std::string only = json_of(cli.Get("/api/projects"))["current"];
  Json answer = post(cli, "/api/projects/" + only + "/delete", Json::object());
  EXPECT_EQ(answer["ok"], true);
  // A null would also differ from the old id and slip through the next check, so the type is
  // settled first.
  ASSERT_TRUE(answer["current"].is_string());
  EXPECT_NE(answer["current"], only);
  Json listing = json_of(cli.Get("/api/projects"));
  ASSERT_EQ(listing["projects"].size(), 1u);
  EXPECT_EQ(listing["projects"][0]["id"], answer["current"]);
  EXPECT_EQ(listing["projects"][0]["name"], "Untitled");
  EXPECT_FALSE(fs::exists(projects_dir(svc) / (only + ".json")));
}

// The listing runs from newest to oldest, and the project made by the first start is the oldest.
// When the current one is deleted, the next current is the head of what remains: with third gone
// that is second, not first.
TEST(Projects, DeletingTheCurrentFallsBackToTheNewest) {
  ServiceProcess svc;
  auto cli = svc.client();
  std::string first = json_of(cli.Get("/api/projects"))["current"];
  std::string second = post(cli, "/api/projects/new", Json{{"name", "Second"}})["id"];
  std::string third = post(cli, "/api/projects/new", Json{{"name", "Third"}})["id"];
  Json listing = json_of(cli.Get("/api/projects"));
  ASSERT_EQ(listing["projects"].size(), 3u);
  EXPECT_EQ(listing["projects"][0]["id"], third);
  EXPECT_EQ(listing["projects"][1]["id"], second);
  EXPECT_EQ(listing["projects"][2]["id"], first);
  EXPECT_EQ(post(cli, "/api/projects/" + third + "/delete", Json::object())["current"], second);
  // Deleting one that does not exist changes nothing.
  EXPECT_EQ(post(cli, "/api/projects/nosuch/delete", Json::object())["current"], second);
  EXPECT_EQ(json_of(cli.Get("/api/projects"))["projects"].size(), 2u);
}

// The file name keeps only part of the id while the id itself is stored whole: "a1-b2" lives in
// a1b2.json, and the "id" inside that file still has its dash.
TEST(Projects, IdsWithPunctuation) {
  ServiceProcess svc;
  auto cli = svc.client();
  Json saved = post(cli, "/api/project", Json{{"id", "a1-b2"}, {"name", "Dash"}, {"data", {}}});
  EXPECT_EQ(saved, Json::parse(R"({"ok":true,"id":"a1-b2"})"));
  fs::path file = projects_dir(svc) / "a1b2.json";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(Json::parse(testkit::read_text(file))["id"], "a1-b2");
  // All three spellings lose their punctuation and come down to a1b2, so they reach the same file.
  // The answer carries the stored id, not the one asked for.
  for (const char* id : {"a1-b2", "a1b2", "a.1_b/2"}) {
    SCOPED_TRACE(id);
    // The id travels as an encoded query parameter, because the slash in the last spelling would
    // otherwise not arrive as plain data.
    Json got = json_of(cli.Get(httplib::append_query_params("/api/project", {{"id", id}})));
    EXPECT_EQ(got["id"], "a1-b2");
    EXPECT_EQ(got["name"], "Dash");
  }
  Json listing = json_of(cli.Get("/api/projects"));
  // A save also makes its project the current one, under the full id.
  EXPECT_EQ(listing["current"], "a1-b2");
  EXPECT_EQ(listing["projects"][0]["id"], "a1-b2");

  // An id with nothing left to name a file is refused, not stored as ".json".
  auto r = cli.Post("/api/project", R"({"id":"--","name":"x","data":{}})", "application/json");
  // An httplib result is empty when no answer arrived, and reading through it then is undefined,
  // hence the assert before each use of r.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(Json::parse(r->body).contains("detail"));
  EXPECT_FALSE(fs::exists(projects_dir(svc) / ".json"));
}

// The preview starts 0.6 s before the kill but not before the clip's start: kill 10 gives 9.4,
// while kill 4.2 would give 3.6 and is held at the start, 4.0. Duration adds up the clip lengths:
// 12 - 4 is 8.0, and 2 + 2.25 is reported with one decimal as 4.2.
TEST(Projects, SummariesAndPreviewTimes) {
  static const struct {
    const char* label;
    const char* data;
    // In the third case the item without an id still counts towards clips and duration but cannot
    // be the preview; the text "junk" counts for nothing. An empty pristineRecovery list means
    // has_recovery is false. An empty style falls back to RAZAVA and a null song to an empty text.
    const char* summary;  // the expected fields besides id, name and updated
  } cases[] = {
      {"kill well after start", R"({"tray":[{"id":"c1","start":4,"end":12,"kill":10}]})",
       R"({"clips":1,"duration":8.0,"style":"RAZAVA","song":"","preview_clip":"c1",
           "preview_time":9.4,"has_intro":false,"has_recovery":false,"has_draft":false,
           "empty":false})"},
      {"kill close to start", R"({"tray":[{"id":"c1","start":4,"end":6,"kill":4.2}]})",
       R"({"clips":1,"duration":2.0,"style":"RAZAVA","song":"","preview_clip":"c1",
           "preview_time":4.0,"has_intro":false,"has_recovery":false,"has_draft":false,
           "empty":false})"},
      {"item without id skipped for the preview",
       R"({"tray":[{"start":0,"end":2},{"id":"c2","start":1,"end":3.25,"kill":2},"junk"],
           "style":"PHONK","song":"Track","introClip":"c9","pristineDraft":{"a":1},
           "pristineRecovery":[]})",
       R"({"clips":2,"duration":4.2,"style":"PHONK","song":"Track","preview_clip":"c2",
           "preview_time":1.4,"has_intro":true,"has_recovery":false,"has_draft":true,
           "empty":false})"},
      {"nothing on the timeline", R"({"style":"","song":null})",
       R"({"clips":0,"duration":0.0,"style":"RAZAVA","song":"","preview_clip":null,
           "preview_time":0.0,"has_intro":false,"has_recovery":false,"has_draft":false,
           "empty":true})"},
  };
  // One service takes all the cases, so its projects pile up and each summary has to be found by
  // id.
  ServiceProcess svc;
  auto cli = svc.client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string id =
        post(cli, "/api/project", Json{{"name", c.label}, {"data", Json::parse(c.data)}})["id"];
    Json listing = json_of(cli.Get("/api/projects"));
    // Stays null when the id is not listed, which the is_object check below turns into a failure.
    Json summary;
    for (const auto& s : listing["projects"])
      if (s["id"] == id) summary = s;
    ASSERT_TRUE(summary.is_object());
    EXPECT_EQ(summary["name"], c.label);
    // 19 characters of date and time plus 6 for the offset, which leaves no room for fractions of
    // a second.
    EXPECT_EQ(summary["updated"].get<std::string>().size(), 25u);  // ...T..:..:..+00:00
    // These three are checked above and two of them change with each run. With them gone the rest
    // can be compared whole, so a field added to the summary fails here until the table has it
    // too.
    summary.erase("id");
    summary.erase("name");
    summary.erase("updated");
    EXPECT_EQ(core::dump_line(summary), core::dump_line(Json::parse(c.summary)));
  }
}

// A name in the body wins once trimmed. If it is blank, absent or the body is not JSON, the copy
// takes the source's name plus " Copy". A source saved with a blank name counts as "Untitled".
TEST(Projects, DuplicateNaming) {
  static const struct {
    const char* source_name;
    const char* body;
    const char* copy_name;
  } cases[] = {
      {"Opening", "", "Opening Copy"},
      {"Opening", R"({"name":"  Final cut  "})", "Final cut"},
      {"Opening", R"({"name":"   "})", "Opening Copy"},
      {"Opening", "not json", "Opening Copy"},
      {"  ", "{}", "Untitled Copy"},
  };
  ServiceProcess svc;
  auto cli = svc.client();
  // "z" stands before "a" on purpose for the comparison below: a copy that sorted its keys would
  // not match.
  Json data = Json::parse(R"({"tray":[{"id":"c1","start":0,"end":2}],"titles":{"z":1,"a":2}})");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source_name) + " / " + c.body);
    std::string source =
        post(cli, "/api/project", Json{{"name", c.source_name}, {"data", data}})["id"];
    // Sent as raw text, since an empty body and "not json" cannot be expressed as a Json value.
    Json copy =
        json_of(cli.Post("/api/projects/" + source + "/duplicate", c.body, "application/json"));
    EXPECT_EQ(copy["ok"], true);
    EXPECT_EQ(copy["name"], c.copy_name);
    EXPECT_NE(copy["id"], source);
    EXPECT_EQ(json_of(cli.Get("/api/projects"))["current"], copy["id"]);
    // Without an id this route answers with the current project, which is now the copy.
    Json got = json_of(cli.Get("/api/project"));
    EXPECT_EQ(got["id"], copy["id"]);
    EXPECT_EQ(core::dump_line(got["data"]), core::dump_line(data));
  }
  testkit::expect_refusal(cli.Post("/api/projects/nosuch/duplicate", "", "application/json"), 404,
                          "project not found");
}

// Opening or renaming an unknown id answers ok and does nothing, unlike duplicating one, which is
// refused with 404. The checks after the calls show that no file appeared and the current project
// kept its place and name.
TEST(Projects, UnknownIdsLeaveTheCurrentProjectAlone) {
  ServiceProcess svc;
  auto cli = svc.client();
  std::string mine = post(cli, "/api/project", Json{{"name", "Mine"}, {"data", {}}})["id"];

  auto r = cli.Get("/api/project?id=deadbeef");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{}");
  // The extra parentheses are needed: the preprocessor does not respect braces, so the comma
  // inside would split the macro's arguments.
  EXPECT_EQ(post(cli, "/api/projects/deadbeef/open", Json::object()), (Json{{"ok", true}}));
  EXPECT_EQ(post(cli, "/api/projects/deadbeef/rename", Json{{"name", "X"}}), (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(projects_dir(svc) / "deadbeef.json"));
  EXPECT_EQ(json_of(cli.Get("/api/projects"))["current"], mine);
  EXPECT_EQ(json_of(cli.Get("/api/project"))["name"], "Mine");
}

TEST(Projects, SaveOpenRenameAndTheFileLayout) {
  ServiceProcess svc;
  auto cli = svc.client();
  std::string first = json_of(cli.Get("/api/projects"))["current"];
  // Key order, non-ASCII text and whatever else the page keeps come back unchanged.
  const std::string data =
      R"({"zeta":1,"alpha":{"y":[1,2.5,"Café ✓"],"b":null},"tray":[],"n":1.0})";
  std::string id =
      post(cli, "/api/project", Json{{"name", "  Grüße  "}, {"data", Json::parse(data)}})["id"];
  // No id was sent, so the store made one: eight lowercase hexadecimal digits.
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  std::string text = testkit::read_text(projects_dir(svc) / (id + ".json"));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // The loop variable is unsigned because a plain char may be signed; bytes from 0x80 up would
  // then be negative and pass the test.
  for (unsigned char ch : text) ASSERT_LT(ch, 0x80) << "non-ASCII text must be escaped";
  Json stored = Json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : stored.items()) keys.push_back(k);
  // The order is part of the layout. It is not alphabetical, so this also shows that the keys stay
  // in the order they were written.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "data", "updated"}));
  EXPECT_EQ(stored["name"], "Grüße");
  EXPECT_EQ(core::dump_line(stored["data"]), core::dump_line(Json::parse(data)));
  // Compared as text because nlohmann's equality treats 1 and 1.0 as the same number, while the
  // dump tells them apart.
  EXPECT_EQ(json_of(cli.Get("/api/project?id=" + id))["data"].dump(), Json::parse(data).dump());

  // Opening the first project leaves the other one not current, so the renames below must work by
  // id alone.
  EXPECT_EQ(post(cli, "/api/projects/" + first + "/open", Json::object()), (Json{{"ok", true}}));
  EXPECT_EQ(json_of(cli.Get("/api/projects"))["current"], first);

  // The rows build on each other: the first sets "Finals", and the other two show that an empty or
  // absent name leaves it as it was.
  static const struct {
    const char* body;
    const char* name;
  } renames[] = {
      {R"({"name":"  Finals  "})", "Finals"},
      {R"({"name":""})", "Finals"},
      {R"({})", "Finals"},
  };
  for (const auto& c : renames) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(json_of(cli.Post("/api/projects/" + id + "/rename", c.body, "application/json")),
              (Json{{"ok", true}}));
    Json got = json_of(cli.Get("/api/project?id=" + id));
    EXPECT_EQ(got["name"], c.name);
    EXPECT_EQ(got["data"].dump(), Json::parse(data).dump());
  }

  // A body that is not JSON fails save and rename alike; new treats it as empty.
  for (const char* path : {"/api/project", "/api/projects/x/rename"}) {
    auto r = cli.Post(path, "{oops", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500) << path;
  }
  Json made = json_of(cli.Post("/api/projects/new", "{oops", "application/json"));
  EXPECT_EQ(made["name"], "Untitled");
  EXPECT_EQ(json_of(cli.Get("/api/projects"))["current"], made["id"]);
}

// Sixteen threads save the same id three times each, so 48 saves compete for one file and all of
// them must succeed.
TEST(Projects, ConcurrentSavesOfOneProject) {
  ServiceProcess svc;
  const int THREADS = 16;
  std::vector<std::string> payloads;
  // Name, number and blob all depend on i, from 'a' for writer 0 to 'p' for writer 15, so pieces
  // of two saves in one file would not agree. The texts are built before any thread starts and are
  // only read afterwards.
  for (int i = 0; i < THREADS; ++i)
    payloads.push_back(core::dump_line(Json{
        {"id", "shared"},
        {"name", "Writer " + std::to_string(i)},
        {"data", {{"writer", i}, {"blob", std::string(300000, static_cast<char>('a' + i))}}}}));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // i is captured by value because the loop goes on changing it; the other captures outlive the
  // threads thanks to the join below.
  for (int i = 0; i < THREADS; ++i)
    threads.emplace_back([&, i] {
      auto cli = svc.client();
      for (int round = 0; round < 3; ++round) {
        auto r = cli.Post("/api/project", payloads[i], "application/json");
        if (r && r->status == 200) ++ok;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), THREADS * 3);

  // The file is one whole save, never a mix of two.
  Json stored = Json::parse(testkit::read_text(projects_dir(svc) / "shared.json"));
  int writer = stored["data"]["writer"];
  EXPECT_EQ(stored["name"], "Writer " + std::to_string(writer));
  EXPECT_EQ(stored["data"]["blob"], std::string(300000, static_cast<char>('a' + writer)));
  for (const auto& e : fs::directory_iterator(projects_dir(svc)))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST(Projects, OversizeBodyIsRefusedAndNothingWritten) {
  ServiceProcess svc;
  auto cli = svc.client();
  std::string before = json_of(cli.Get("/api/projects"))["current"];
  // 21 << 20 is 22,020,096 bytes, above 20 MB whether a megabyte is counted as 1,000,000 or
  // 1,048,576.
  std::string body = core::dump_line(
      Json{{"id", "huge"}, {"name", "Huge"}, {"data", {{"blob", std::string(21 << 20, 'x')}}}});
  for (const char* path : {"/api/project", "/api/projects/new"}) {
    SCOPED_TRACE(path);
    auto r = cli.Post(path, body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_NE(Json::parse(r->body)["detail"].get<std::string>().find("20 MB"), std::string::npos);
  }
  // Beyond what the service reads at all, the answer is still a readable refusal.
  testkit::expect_refusal(cli.Post("/api/project", std::string(65 << 20, ' '), "application/json"),
                          413, "request body too large");
  EXPECT_FALSE(fs::exists(projects_dir(svc) / "huge.json"));
  // Only the project from the first start may exist, which also covers the refused "new" request,
  // whose id could not be known here.
  EXPECT_EQ(project_files(svc).size(), 1u);
  EXPECT_EQ(json_of(cli.Get("/api/projects"))["current"], before);
  // Just under the limit is a normal save.
  std::string big(19 << 20, 'y');
  EXPECT_EQ(post(cli, "/api/project", Json{{"id", "big"}, {"data", {{"blob", big}}}})["id"], "big");
  // The file must be larger than the blob alone, since the id, name and other JSON surround it.
  EXPECT_GT(fs::file_size(projects_dir(svc) / "big.json"), big.size());
}

TEST(Projects, UnreadableProjectFilesAreSkippedAndKept) {
  ServiceProcess svc;
  auto cli = svc.client();
  std::string good = json_of(cli.Get("/api/projects"))["current"];
  // Written behind the running service's back, after it has already answered a listing, so the
  // next listing meets the file for the first time.
  fs::path broken = projects_dir(svc) / "broken.json";
  testkit::write_text(broken, "{\"id\":\"broken\",\"name\":");
  Json listing = json_of(cli.Get("/api/projects"));
  ASSERT_EQ(listing["projects"].size(), 1u);
  EXPECT_EQ(listing["projects"][0]["id"], good);
  // Asking for it by id gives the same empty object as an id that does not exist.
  EXPECT_EQ(json_of(cli.Get("/api/project?id=broken")), Json::object());

  // Saving over it first keeps the unreadable text aside.
  post(cli, "/api/project", Json{{"id", "broken"}, {"name", "Fixed"}, {"data", {}}});
  int kept = 0;
  // The end of the set-aside name varies, so only its beginning is matched. Exactly one such file
  // with the old text is expected.
  for (const auto& e : fs::directory_iterator(projects_dir(svc)))
    if (e.path().filename().string().rfind("broken.json.corrupt-", 0) == 0) {
      ++kept;
      EXPECT_EQ(testkit::read_text(e.path()), "{\"id\":\"broken\",\"name\":");
    }
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(json_of(cli.Get("/api/project?id=broken"))["name"], "Fixed");
}

}  // namespace
}  // namespace rvn
