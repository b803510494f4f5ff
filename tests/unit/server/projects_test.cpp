// The project store's rules without HTTP: file names, summaries, order, and the store over a
// private folder.
#include "server/projects.h"

#include <gtest/gtest.h>

#include <set>

#include "core/error.h"
#include "testkit/testkit.h"

namespace rvn::server {
namespace {

// Dropping separators and dots leaves no way to leave the project folder: "../../etc/passwd"
// becomes "etcpasswd". Only ASCII counts, so both bytes of the accented letter go. Different ids
// can share a stem, as "a1-b2" and "a1b2" would, and an id without a letter or digit gives an
// empty one.
TEST(ProjectRules, FileStemKeepsLettersAndDigitsOnly) {
  static const struct {
    const char* id;
    const char* stem;
  } cases[] = {
      {"1a2b3c4d", "1a2b3c4d"},
      {"a1-b2", "a1b2"},
      {"My Project_2!", "MyProject2"},
      {"../../etc/passwd", "etcpasswd"},
      {"caf\xc3\xa9", "caf"},
      {"--", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(project_file_stem(c.id), c.stem) << c.id;
}

// The preview sits 0.6 seconds before the kill but not before the start, and not below zero: a
// kill at 10 gives 9.4, while 4.2 would give 3.6 and is raised to the start, 4. Without a usable
// kill the start is taken. Numbers sent as text count, other text is ignored, and the result is
// rounded to milliseconds.
TEST(ProjectRules, PreviewTime) {
  static const struct {
    const char* item;
    double seconds;
  } cases[] = {
      {R"({"id":"c","start":4,"kill":10})", 9.4},
      {R"({"id":"c","start":4,"kill":4.2})", 4.0},
      {R"({"id":"c","start":4})", 4.0},
      {R"({"id":"c","start":-3,"kill":0.2})", 0.0},
      {R"({"id":"c","start":-3})", 0.0},
      {R"({"id":"c","kill":2.0004})", 1.4},
      {R"({"id":"c","start":1.23456})", 1.235},
      {R"({"id":"c","start":"2.5","kill":null})", 2.5},
      {R"({"id":"c","start":"soon","kill":"later"})", 0.0},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(preview_time(Json::parse(c.item)), c.seconds) << c.item;
}

// In the last record the spans are 5 to 2, which counts as 0, then 1.5 from a missing start, then
// 0.25; the sum 1.75 is shown as 1.8. The numeric id 7 becomes the text "7". An intro alone is
// enough for a project not to be empty, as the second record shows.
TEST(ProjectRules, SummaryOfOddRecords) {
  static const struct {
    const char* record;
    const char* summary;
  } cases[] = {
      // A record without name or id, and editor state that is not an object at all.
      {R"({"data":[1,2]})",
       R"({"id":"","name":"Untitled","updated":"","clips":0,"duration":0.0,"style":"RAZAVA",
           "song":"","preview_clip":null,"preview_time":0.0,"has_intro":false,
           "has_recovery":false,"has_draft":false,"empty":true})"},
      // A tray that is not a list holds no items; negative spans count as nothing.
      {R"({"id":"p","name":"","updated":"2026-01-02T03:04:05+00:00",
           "data":{"tray":{"id":"c"},"introClip":"c7"}})",
       R"({"id":"p","name":"Untitled","updated":"2026-01-02T03:04:05+00:00","clips":0,
           "duration":0.0,"style":"RAZAVA","song":"","preview_clip":null,"preview_time":0.0,
           "has_intro":true,"has_recovery":false,"has_draft":false,"empty":false})"},
      {R"({"id":"q","name":"Q","data":{"tray":[{"id":7,"start":5,"end":2},{"id":"","end":1.5},
           {"id":"x","start":0,"end":0.25}]}})",
       R"({"id":"q","name":"Q","updated":"","clips":3,"duration":1.8,"style":"RAZAVA","song":"",
           "preview_clip":"7","preview_time":5.0,"has_intro":false,"has_recovery":false,
           "has_draft":false,"empty":false})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::dump_line(project_summary(Json::parse(c.record))),
              core::dump_line(Json::parse(c.summary)))
        << c.record;
}

// The updated text decides first, then the file's write time, then the id in ascending order.
// "never" has the latest write time, 10, but no updated text, so it comes last. "b" is put in
// before "a" so that keeping the input order would fail.
TEST(ProjectRules, NewestFirst) {
  auto at = [](int s) { return fs::file_time_type(std::chrono::seconds(s)); };
  auto listed = [&](const char* id, const char* updated, int modified) {
    return ListedProject{Json{{"id", id}, {"updated", updated}}, at(modified)};
  };
  std::vector<ListedProject> projects{
      listed("old", "2025-12-31T23:59:59+00:00", 9),
      listed("b", "2026-01-01T00:00:00+00:00", 5),
      listed("never", "", 10),
      listed("a", "2026-01-01T00:00:00+00:00", 5),
      listed("later-write", "2026-01-01T00:00:00+00:00", 6),
  };
  sort_newest_first(projects);
  std::vector<std::string> order;
  for (const auto& p : projects) order.push_back(p.summary["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"later-write", "a", "b", "old", "never"}));
}

TEST(ProjectRules, NewIdsAreEightHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = new_project_id();
    EXPECT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  // Eight hex digits allow about 4.3 billion ids, so 50 random ones hardly ever repeat. The margin
  // keeps a chance repeat from failing the test, while a generator stuck on a few values still
  // does.
  EXPECT_GT(seen.size(), 45u);
}

// Members are initialised in the order they are declared: the paths need tmp, and the store needs
// both paths. The projects folder is made only in SetUp, after the store has been constructed.
struct StoreFixture : ::testing::Test {
  testkit::TempDir tmp;
  fs::path dir = tmp / "projects";
  fs::path legacy = tmp / "project.json";
  ProjectStore store{dir, legacy};
  void SetUp() override { fs::create_directories(dir); }
};

TEST_F(StoreFixture, NonObjectFilesAreNoProjectsAndAreKeptAsideBeforeAWrite) {
  testkit::write_text(dir / "list.json", "[1,2,3]");
  auto listing = store.list();
  ASSERT_EQ(listing.projects.size(), 1u);
  EXPECT_EQ(listing.projects[0]["name"], "Untitled");
  // The list shows the file as an entry, but reading and renaming it both report failure, and the
  // rename leaves its text as it was.
  EXPECT_FALSE(store.get("list"));
  EXPECT_FALSE(store.rename("list", "Renamed"));
  EXPECT_EQ(testkit::read_text(dir / "list.json"), "[1,2,3]");

  // Saving does write under this name, so the old text must first move to a file beside it. That
  // name has a varying end, hence the search by prefix below.
  store.save("list", "Now a project", Json::object());
  int kept = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("list.json.corrupt-", 0) == 0) {
      ++kept;
      EXPECT_EQ(testkit::read_text(e.path()), "[1,2,3]");
    }
  EXPECT_EQ(kept, 1);
  EXPECT_EQ((*store.get("list"))["name"], "Now a project");
}

TEST_F(StoreFixture, DeletingAnUnreadableFileKeepsItsText) {
  testkit::write_text(dir / "bad.json", "{not json");
  store.list();
  // Removing a file that does not parse takes its name away but leaves one copy of the text under
  // a "corrupt" name.
  store.remove("bad");
  EXPECT_FALSE(fs::exists(dir / "bad.json"));
  int kept = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("bad.json.corrupt-", 0) == 0) ++kept;
  EXPECT_EQ(kept, 1);
}

TEST_F(StoreFixture, AFileWhoseIdNamesAnotherFileAnswersToItsOwnName) {
  // A project copied by hand keeps the id of its original inside.
  testkit::write_text(
      dir / "copy1.json",
      R"({"id":"orig","name":"Copied","data":{},"updated":"2026-01-01T00:00:00+00:00"})");
  auto listing = store.list();
  ASSERT_EQ(listing.projects.size(), 1u);
  // The file name wins over the id stored inside, since later calls find the file by the listed
  // id.
  EXPECT_EQ(listing.projects[0]["id"], "copy1");
  EXPECT_EQ(*listing.current, "copy1");
  EXPECT_TRUE(store.rename("copy1", "Renamed"));
  // Had the rename followed the inner id, it would have written orig.json.
  EXPECT_FALSE(fs::exists(dir / "orig.json"));
  // An empty id stands for the current project, here the only one.
  EXPECT_EQ((*store.get(""))["name"], "Renamed");
}

TEST_F(StoreFixture, MarkerNamingAMissingProjectFallsBackToTheNewest) {
  std::string a = store.create("A").id;
  std::string b = store.create("B").id;
  testkit::write_text(dir / "_current.txt", "  gone  \n");
  // The marker's text names no file even after trimming, so the project created last is taken.
  EXPECT_EQ(*store.list().current, b);
  EXPECT_TRUE(store.open(a));
  EXPECT_EQ(testkit::read_text(dir / "_current.txt"), a);
  // A failed open must leave the marker alone; the next line still finds the earlier choice.
  EXPECT_FALSE(store.open("gone"));
  EXPECT_EQ(*store.list().current, a);
}

// "!!" has no letter or digit and so gives an empty stem. The 200 letters all pass the character
// rule, so it is their number that is refused.
TEST_F(StoreFixture, IdsThatNameNoFileAreRefused) {
  for (const std::string& id : {std::string("!!"), std::string(200, 'a')}) {
    try {
      store.save(id, "x", Json::object());
      ADD_FAILURE() << "accepted " << id;
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), 400);
    }
  }
}

}  // namespace
}  // namespace rvn::server
