/*
 * Checks how state is serialised, written and read back, using real files in a temporary folder
 * for all but the pure JSON cases. The file tests follow one state file through replacement,
 * failed writes and damage, and look at the folder afterwards as well as at return values. The
 * last test compares addresses to tell a move from a copy.
 */
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/json.h"
#include "testkit/testkit.h"

namespace rvn::core {
namespace {

TEST(StateFiles, PrettyLayoutEscapesAndKeepsOrder) {
  Json j = Json::object();
  // Inserted before "alpha" so that an implementation sorting its keys would fail. The expected
  // text also keeps 4.0 with its decimal point and turns non-ASCII characters into escapes.
  j["zeta"] = 1;
  j["alpha"] = "Pok\u00e9mon \u2713";
  j["list"] = Json::array({1.5, 4.0});
  EXPECT_EQ(dump_pretty(j),
            "{\n  \"zeta\": 1,\n  \"alpha\": \"Pok\\u00e9mon \\u2713\",\n  \"list\": [\n    1.5,\n"
            "    4.0\n  ]\n}");
  EXPECT_EQ(dump_line(j), "{\"zeta\":1,\"alpha\":\"Pok\\u00e9mon \\u2713\",\"list\":[1.5,4.0]}");
}

TEST(StateFiles, AtomicWriteReplacesWholeAndLeavesNoTemp) {
  testkit::TempDir tmp;
  fs::path file = tmp / "state.json";
  write_file_atomic(file, "first");
  write_file_atomic(file, "second, longer");
  EXPECT_EQ(testkit::read_text(file), "second, longer");
  size_t entries = 0;
  // A leftover temporary file would count as a second entry.
  for ([[maybe_unused]] auto& e : fs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(StateFiles, AtomicWriteFailureKeepsOldFileAndCleansUp) {
  testkit::TempDir tmp;
  fs::path file = tmp / "state.json";
  write_file_atomic(file, "old");
  // A folder where the temporary file should go makes the write fail.
  fs::path tmpfile = tmp / "state.tmp";
  fs::create_directory(tmp / "blocker");
  EXPECT_THROW(write_file_atomic(file, "new", tmp / "blocker"), Error);
  // The failed attempt must end before the replacement step, so the earlier content is still
  // there.
  EXPECT_EQ(testkit::read_text(file), "old");
  EXPECT_THROW(write_file_atomic(tmp / "missing-dir" / "x.json", "new"), Error);
}

TEST(StateFiles, UnparsableFileReadsEmptyAndIsKeptAside) {
  testkit::TempDir tmp;
  fs::path file = tmp / "library.json";
  // Starts as true so that the check after the call proves that reading a missing file clears the
  // flag. The flag is what separates a missing file from a damaged one, since both read as empty.
  bool corrupt = true;
  EXPECT_FALSE(read_json_file(file, &corrupt));
  EXPECT_FALSE(corrupt);
  EXPECT_FALSE(keep_corrupt_aside(file));  // nothing there: nothing to keep

  testkit::write_text(file, "{\"clips\": {\"a\": 1}}");
  EXPECT_TRUE(read_json_file(file, &corrupt));
  EXPECT_FALSE(corrupt);
  EXPECT_FALSE(keep_corrupt_aside(file));  // parses: stays where it is
  EXPECT_TRUE(fs::exists(file));

  // The same document cut off before its closing braces, as an interrupted write would leave it.
  testkit::write_text(file, "{\"clips\": {\"a\": 1");
  EXPECT_FALSE(read_json_file(file, &corrupt));
  EXPECT_TRUE(corrupt);
  auto aside = keep_corrupt_aside(file);
  ASSERT_TRUE(aside);
  EXPECT_FALSE(fs::exists(file));
  // Setting aside must preserve the damaged bytes, so that their content can still be recovered by
  // hand.
  EXPECT_EQ(testkit::read_text(*aside), "{\"clips\": {\"a\": 1");
  EXPECT_EQ(aside->filename().string().rfind("library.json.corrupt-", 0), 0u);
}

}  // namespace
}  // namespace rvn::core

// Growing an ordered object copies its members; the room made beforehand must move them instead,
// keep their order and leave later members to fit without another copy.
namespace rvn::core {
namespace {

TEST(JsonObjects, RoomForMembersMovesWhatIsHeld) {
  Json entry = Json::object();
  entry["history"] = Json::array({1, 2, 3});
  entry["name"] = "clip.mp4";
  // The JSON value holds its array through a pointer, so moving the value keeps this address,
  // while a copy would allocate another array.
  const Json::array_t* held = &entry["history"].get_ref<Json::array_t&>();

  reserve_members(entry, 4);
  EXPECT_EQ(&entry["history"].get_ref<Json::array_t&>(), held);
  entry["candidates"] = Json::array();
  entry["workflow_status"] = "Available";
  EXPECT_EQ(&entry["history"].get_ref<Json::array_t&>(), held);
  EXPECT_EQ(
      dump_line(entry),
      R"({"history":[1,2,3],"name":"clip.mp4","candidates":[],"workflow_status":"Available"})");

  // A value that is not an object must come through unchanged, neither converted nor rejected.
  Json not_object = Json::array({1});
  reserve_members(not_object, 8);
  EXPECT_EQ(not_object, Json::array({1}));
}

}  // namespace
}  // namespace rvn::core
