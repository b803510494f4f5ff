/*
 * Exercises the clip ledger through its public calls, one feature per test, each in a temporary
 * folder of its own. Content goes in as small files, gets an id from its bytes and becomes an
 * entry. Moments, reviews and renders then hang off that entry, and archiving or removal ends its
 * path. Most expectations are checked twice, in what the library returns and in library.json
 * parsed again from disk, so a change that stays in memory is caught. The three-byte content "abc"
 * recurs throughout, and its id is the literal 849a2d6d722dd742.
 */
#include "library/library.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>

#include "core/json.h"
#include "director/candidates.h"
#include "testkit/testkit.h"

namespace rvn::library {
namespace {

using testkit::read_text;
using testkit::TempDir;
using testkit::write_text;

// A stand-in clip: any bytes with a video extension (its duration reads as 0.0).
fs::path make_clip(const fs::path& file, const std::string& content) {
  // The parent is created first, so a test can name a clip in a folder that does not exist yet.
  // The path is returned so the call can sit inside fingerprint() or video_duration().
  fs::create_directories(file.parent_path());
  write_text(file, content);
  return file;
}

// Order and duplicates are kept, so comparing the result with a literal list also checks the order
// of a listing.
std::vector<std::string> ids_of(const std::vector<Json>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e["id"]);
  return ids;
}

// Parses the file anew on each call and never asks the library, so it shows what was saved rather
// than what is held in memory.
Json on_disk(const Library& lib) { return Json::parse(read_text(lib.ledger_path())); }

TEST(Fingerprint, SizeAndFirstMebibyte) {
  TempDir dir;
  // 1572864 bytes is 1.5 MiB, half a mebibyte more than the id looks at. The pattern's period of
  // 251 does not divide 1048576 (the remainder is 149), so the tail is not a repeat of the head.
  std::string big(1572864, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  // Same total size as big (1048576 + 524288 = 1572864) with a zeroed tail. Only bytes after the
  // first MiB differ, so both must get the same id.
  std::string same_head = big.substr(0, 1048576) + std::string(524288, '\0');
  // Reference ids computed independently (SHA-1 of the decimal size followed by the first MiB).
  static const struct {
    const char* name;
    std::string content;
    const char* id;
  } cases[] = {
      {"abc.mp4", "abc", "849a2d6d722dd742"},
      {"big.mp4", big, "f9017f6931398963"},
      {"same_head.mp4", same_head, "f9017f6931398963"},  // bytes past the first MiB don't count
      {"head_only.mp4", big.substr(0, 1048576), "cd3868f75966ef0a"},  // but the size does
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fingerprint(make_clip(dir / c.name, c.content)), c.id) << c.name;
  }
  // A missing file has no id, so this throws. video_duration() differs here: it answers 0.0 for a
  // missing file.
  EXPECT_THROW(fingerprint(dir / "missing.mp4"), Error);
}

TEST(Duration, FrameCountOverRateOnGeneratedClips) {
  Json index = Json::parse(read_text(testkit::fixtures_dir() / "index.json"));
  for (const char* name : {"gameplay_1080p60", "gameplay_1080p30", "gameplay_unicode_name"}) {
    Json truth = Json::parse(read_text(index[name]["truth"].get<std::string>()));
    double d = video_duration(index[name]["media"].get<std::string>());
    // The tolerance is the length of one frame, for example about 0.017 s at 60 frames per second.
    EXPECT_NEAR(d, truth["duration_s"].get<double>(), 1.0 / truth["fps"].get<double>()) << name;
    // Durations come rounded to milliseconds: 12.3456 would fail here, 12.346 would pass.
    EXPECT_DOUBLE_EQ(d, std::round(d * 1000) / 1000) << name;
  }
  // Damaged, meaningless and missing files all read as 0.0 without an exception, so one bad clip
  // cannot stop a scan.
  EXPECT_EQ(video_duration(index["gameplay_truncated"]["media"].get<std::string>()), 0.0);
  TempDir dir;
  EXPECT_EQ(video_duration(make_clip(dir / "noise.mp4", "not a video")), 0.0);
  EXPECT_EQ(video_duration(dir / "missing.mp4"), 0.0);
}

TEST(Library, ScanRegistersFolderClipsWithDurationsAndFileFormat) {
  TempDir root;
  fs::path clips = root / "clips";
  Json index = Json::parse(read_text(testkit::fixtures_dir() / "index.json"));
  fs::create_directories(clips);
  // Linked in an order that is not the name order, so the sorted listing below cannot be a
  // by-product of creation order.
  for (const char* name : {"gameplay_unicode_name", "gameplay_truncated", "gameplay_1080p30"}) {
    fs::path media = index[name]["media"].get<std::string>();
    fs::create_symlink(media, clips / media.filename());
  }
  make_clip(clips / "notes.txt", "not a clip");
  // A folder with a video extension: the extension alone must not make something a clip.
  fs::create_directories(clips / "folder.mp4");

  Library lib(clips);
  std::vector<Json> listed = lib.scan();
  // Five items are in the folder; the text file and the folder named like a clip are left out.
  ASSERT_EQ(listed.size(), 3u);
  // Name order; the file's id and its duration (0.0 for the damaged clip).
  EXPECT_EQ(listed[0]["name"],
            "clip \xC3\xBCn\xC3\xAF"
            "code \xE2\x9C\x93 01.mp4");
  EXPECT_EQ(listed[1]["name"], "gameplay_1080p30.mp4");
  EXPECT_EQ(listed[2]["name"], "gameplay_truncated.mp4");
  EXPECT_GT(listed[1]["duration"].get<double>(), 1.0);
  EXPECT_EQ(listed[2]["duration"], 0.0);
  EXPECT_EQ(listed[0]["external"], false);
  // The entry holds the path inside the clip folder, not the target the symlink points to.
  EXPECT_EQ(listed[1]["path"], (clips / "gameplay_1080p30.mp4").string());
  std::vector<std::string> keys;
  for (const auto& [k, v] : listed[0].items()) keys.push_back(k);
  // The order of the keys is compared too, so adding or moving a field in a new entry fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "path", "added", "duration", "segments",
                                            "used_in", "segment_history", "external", "meta"}));
  EXPECT_TRUE(std::regex_match(listed[0]["added"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)")));

  // Two-space indentation, non-ASCII escaped, nothing else left in the folder.
  std::string text = read_text(lib.ledger_path());
  // rfind with position 0 tests for a prefix: "clips" is the first key, indented by two spaces,
  // and the first entry's id follows at four.
  EXPECT_EQ(text.rfind("{\n  \"clips\": {\n    \"", 0), 0u);
  EXPECT_NE(text.find("clip \\u00fcn\\u00efcode \\u2713 01.mp4"), std::string::npos);
  EXPECT_EQ(std::count_if(text.begin(), text.end(),
                          [](char ch) { return static_cast<unsigned char>(ch) > 127; }),
            0);
  // A save must not leave a .tmp file behind in the folder the user sees.
  for (const auto& item : fs::directory_iterator(clips)) {
    EXPECT_NE(item.path().extension(), ".tmp") << item.path();
  }
}

// The ledger may hold top-level keys this library knows nothing about. A save has to write them
// back with their values and in their old order, here one before "clips" and one after it.
TEST(Library, UnknownTopLevelKeysSurviveAndKeepTheirPlace) {
  TempDir root;
  write_text(
      root / "library.json",
      R"({"version": 3, "clips": {"x1": {"id": "x1", "name": "gone.mp4", "path": "/nowhere/gone.mp4"}}, "extra": {"b": 1, "a": [true]}})");
  make_clip(root / "a.mp4", "abc");
  Library lib(root.path());
  // x1 points at a file that does not exist, so the listing leaves it out although the ledger
  // keeps it.
  EXPECT_EQ(ids_of(lib.scan()), std::vector<std::string>{"849a2d6d722dd742"});
  Json disk = on_disk(lib);
  std::vector<std::string> keys;
  for (const auto& [k, v] : disk.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "clips", "extra"}));
  // Compared as text, because that also fixes the inner key order: "b" stays before "a".
  EXPECT_EQ(disk["extra"].dump(), R"({"b":1,"a":[true]})");
  // The entry whose file has gone stays with everything it had, and learned the missing lists.
  EXPECT_EQ(disk["clips"]["x1"]["name"], "gone.mp4");
  EXPECT_FALSE(disk["clips"]["x1"].contains("segments"));
}

TEST(Library, UnreadableLedgerIsKeptAsideBeforeTheFirstSave) {
  static const struct {
    const char* label;
    const char* content;
  } cases[] = {
      {"not JSON", "{\"clips\": {\"abc\": {"},
      {"JSON of the wrong shape", "[1, 2, 3]"},
      {"clips not an object", "{\"clips\": []}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root;
    write_text(root / "library.json", c.content);
    Library lib(root.path());
    // A ledger that cannot be used counts as empty, so the lookup finds nothing and does not
    // throw.
    EXPECT_EQ(lib.get("849a2d6d722dd742"), std::nullopt);
    // Reading alone moves nothing.
    EXPECT_EQ(read_text(root / "library.json"), c.content);
    make_clip(root / "a.mp4", "abc");
    ASSERT_TRUE(lib.add_path((root / "a.mp4").string()));
    std::vector<fs::path> aside;
    // The rest of the kept copy's name varies, so it is found by its prefix.
    for (const auto& item : fs::directory_iterator(root.path())) {
      if (item.path().filename().string().rfind("library.json.corrupt-", 0) == 0) {
        aside.push_back(item.path());
      }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), c.content);
    EXPECT_TRUE(on_disk(lib)["clips"].contains("849a2d6d722dd742"));
    // A second save has nothing more to keep.
    lib.set_meta("849a2d6d722dd742", {{"score", 0.5}});
    // Counts the directory's entries. If the second save put the ledger aside again there would be
    // four.
    size_t files = std::distance(fs::directory_iterator(root.path()), fs::directory_iterator());
    EXPECT_EQ(files, 3u);  // clip, ledger, the one copy kept aside
  }
}

// The text may come as a user pastes it: surrounding spaces and double quotes are dropped, and the
// extension matches in any letter case. A refusal is an empty optional, not an exception.
TEST(Library, AddPathAcceptsOnlyExistingVideoFiles) {
  TempDir root;
  fs::path elsewhere = root / "elsewhere";
  make_clip(elsewhere / "Clip One.MP4", "abc");
  make_clip(elsewhere / "notes.txt", "abc");
  fs::create_directories(elsewhere / "dir.mp4");
  Library lib(root / "clips");
  static const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {(elsewhere / "Clip One.MP4").string(), true},
      {"  \"" + (elsewhere / "Clip One.MP4").string() + "\"  ", true},
      {(elsewhere / "notes.txt").string(), false},
      {(elsewhere / "dir.mp4").string(), false},
      {(elsewhere / "missing.mp4").string(), false},
      {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lib.add_path(c.text).has_value(), c.accepted) << c.text;
  // The third time this file is added. The id comes from the content, so the ledger still holds a
  // single entry, as the size check below shows.
  Json entry = lib.add_path((elsewhere / "Clip One.MP4").string()).value();
  EXPECT_EQ(entry["id"], "849a2d6d722dd742");
  EXPECT_EQ(entry["name"], "Clip One.MP4");
  EXPECT_EQ(entry["external"], true);
  EXPECT_EQ(on_disk(lib)["clips"].size(), 1u);
}

// An entry belongs to the content, not to the path. The same bytes pass through a rename, a
// deletion and a copy elsewhere, and each time the same id finds its old segments.
TEST(Library, ContentKeepsItsHistoryWhereverItGoes) {
  TempDir root;
  fs::path clips = root / "clips";
  fs::path outside = make_clip(root / "outside" / "kill.mp4", "abc");
  Library lib(clips);
  const std::string id = lib.add_path(outside.string()).value()["id"];
  lib.set_segments(id, Json::parse(R"([{"start": 1, "kill": 3, "end": 5}])"));

  // Renamed: same entry, new name, segments kept.
  fs::rename(outside, root / "outside" / "renamed.mp4");
  // Adding the renamed file returns the existing entry with its one segment and updates the name.
  EXPECT_EQ(lib.add_path((root / "outside" / "renamed.mp4").string()).value()["segments"].size(),
            1u);
  EXPECT_EQ(lib.get(id).value()["name"], "renamed.mp4");

  // Deleted: gone from the listing, still in the ledger; back with its history when re-added.
  fs::remove(root / "outside" / "renamed.mp4");
  // A listing shows just the entries whose file exists; nothing is removed from the ledger for
  // being absent.
  EXPECT_TRUE(lib.scan().empty());
  EXPECT_EQ(lib.get(id).value()["segment_history"].size(), 1u);

  // Copied into the clip folder: still external, now pointing at the copy.
  make_clip(clips / "copy.mp4", "abc");
  std::vector<Json> listed = lib.scan();
  ASSERT_EQ(ids_of(listed), std::vector<std::string>{id});
  // The flag was set when the clip was added from outside, and finding a copy in the clip folder
  // does not clear it; only the path moves.
  EXPECT_EQ(listed[0]["external"], true);
  EXPECT_EQ(listed[0]["path"], (clips / "copy.mp4").string());
  EXPECT_EQ(listed[0]["segments"].size(), 1u);
}

TEST(Library, ScanListsFolderClipsAndLiveExternalsInLedgerOrder) {
  TempDir root;
  fs::path clips = root / "clips";
  Library lib(clips);
  make_clip(root / "ext" / "e.mkv", "external one");
  // Registered before the first scan, so it comes first in the ledger and in the listing, ahead of
  // names that sort earlier.
  const std::string ext = lib.add_path((root / "ext" / "e.mkv").string()).value()["id"];
  make_clip(clips / "b.mp4", "bbb");
  make_clip(clips / "a.webm", "aaa");
  make_clip(clips / "a-copy.mov", "aaa");  // same content: one entry, last registration wins
  // Four files give three entries. '-' sorts before '.', so "a-copy.mov" is handled first and
  // "a.webm", with the same content, then takes over the name.
  std::vector<Json> listed = lib.scan();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["id"], ext);
  EXPECT_EQ(listed[1]["name"], "a.webm");  // "a-copy.mov" sorts first, "a.webm" registers last
  EXPECT_EQ(listed[2]["name"], "b.mp4");
  EXPECT_EQ(on_disk(lib)["clips"].size(), 3u);
}

TEST(Library, ListingReadsOnlyNewOrChangedFiles) {
  TempDir root;
  fs::path clips = root / "clips";
  fs::path clip = make_clip(clips / "a.mp4", "first content");
  Library lib(clips);
  const std::string first = lib.scan().at(0)["id"];
  // Kept to show below that a listing without changes does not write the file.
  const auto ledger_written = fs::last_write_time(lib.ledger_path());

  // Same path, size and modification time: the stored id is trusted and the file is not read
  // (the bytes changed behind the listing's back, yet the id stays), and an unchanged listing
  // does not rewrite the ledger.
  const auto stamp = fs::last_write_time(clip);
  // Both texts are 13 bytes long, so the size gives nothing away and the modification time is the
  // only other sign of a change.
  write_text(clip, "other content");
  // Writing the file moved its time; putting the old one back makes the change invisible to the
  // listing.
  fs::last_write_time(clip, stamp);
  EXPECT_EQ(lib.scan().at(0)["id"], first);
  EXPECT_EQ(fs::last_write_time(lib.ledger_path()), ledger_written);

  // A new modification time (or size) is read again and registers the new content.
  fs::last_write_time(clip, stamp + std::chrono::seconds(5));
  std::vector<Json> listed = lib.scan();
  // The path now holds other content, so the entry for the first content is no longer listed,
  // though it stays in the ledger.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], fingerprint(clip));
  EXPECT_NE(listed[0]["id"], first);
  write_text(clip, "longer content than before");
  EXPECT_EQ(lib.scan().at(0)["id"], fingerprint(clip));

  // A ledger file that went missing is written again by the next listing.
  fs::remove(lib.ledger_path());
  lib.scan();
  // One file, three entries: the first, the other and the longer content were each registered
  // under their own id.
  EXPECT_EQ(on_disk(lib)["clips"].size(), 3u);
}

// A scan takes effect as a whole or not at all. If a file disappears between listing the folder
// and reading it, the scan throws, and neither the ledger file nor the entries in memory may
// change.
TEST(Library, ClipVanishingDuringScanFailsIt_SavingNothing) {
  TempDir root;
  fs::path clips = root / "clips";
  make_clip(clips / "a.mp4", "aaa");
  fs::path doomed;
  Library::Options options;
  // Runs once the folder has been listed, which makes the race repeatable. doomed is captured by
  // reference, so it can be set after the library is built; while it is empty the hook does
  // nothing.
  options.after_listing = [&](const std::vector<fs::path>&) {
    if (!doomed.empty()) fs::remove(doomed);
  };
  Library lib(clips, options);
  lib.scan();
  const std::string before = read_text(lib.ledger_path());

  make_clip(clips / "b.mp4", "bbb");
  make_clip(clips / "c.mp4", "ccc");
  doomed = clips / "c.mp4";
  EXPECT_THROW(lib.scan(), Error);
  EXPECT_EQ(read_text(lib.ledger_path()), before);
  // b.mp4 is intact and new. It must not stay registered when c.mp4 makes the same scan fail.
  EXPECT_EQ(lib.get(fingerprint(clips / "b.mp4")), std::nullopt);  // nothing half-registered

  // Disarms the hook. c.mp4 is already gone, so the next scan finds a.mp4 and b.mp4.
  doomed.clear();
  EXPECT_EQ(lib.scan().size(), 2u);
}

// Saving segments gives each moment a history and a first review. Later saves refresh the detected
// values but must not overturn what the user decided.
TEST(Library, SetSegmentsSeedsReviewsOnce) {
  TempDir root;
  Library lib(root.path());
  make_clip(root / "a.mp4", "abc");
  const std::string id = lib.scan().at(0)["id"];
  // A missing or non-numeric confidence takes the default of the kind: elim or no kind 0.91, multi
  // 0.94, knock 0.86, finish 0.55, spray 0.78. Numbers are capped at 1.0 (1.5 becomes 1.0) and
  // stored with three decimals (0.12345 becomes 0.123). The first review follows from the result:
  // 0.7 needs review and 0.78 does not, but a finish needs review even at 0.99.
  static const struct {
    const char* segment;
    const char* sid;
    double confidence;  // stored on the segment
    const char* review;
  } cases[] = {
      {R"({"kill": 1.0, "kind": "finish", "confidence": 0.99})", ":1.00", 0.99, "Needs Review"},
      {R"({"kill": 2.0, "kind": "elim"})", ":2.00", 0.91, "Available"},
      {R"({"kill": 3.0, "kind": "knock", "confidence": 0.7})", ":3.00", 0.7, "Needs Review"},
      {R"({"kill": 4.0, "kind": "Multi"})", ":4.00", 0.94, "Available"},
      {R"({"kill": 5.0})", ":5.00", 0.91, "Available"},
      {R"({"kill": 6.0, "kind": "spray", "confidence": "high"})", ":6.00", 0.78, "Available"},
      {R"({"kill": 7.0, "confidence": 1.5})", ":7.00", 1.0, "Available"},
      {R"({"kill": 8.0, "confidence": 0.12345})", ":8.00", 0.123, "Needs Review"},
      {R"({"kill": 9.0, "kind": "knock"})", ":9.00", 0.86, "Available"},
      // Text and booleans are not numbers: the kind's default applies.
      {R"({"kill": 10.0, "kind": "knock", "confidence": "0.5"})", ":10.00", 0.86, "Available"},
      {R"({"kill": 11.0, "kind": "finish", "confidence": true})", ":11.00", 0.55, "Needs Review"},
  };
  Json segments = Json::array();
  for (const auto& c : cases) segments.push_back(Json::parse(c.segment));
  // Has no kill time, so it is not a moment: it is stored unchanged, without an id, and gets no
  // history.
  Json context = {{"start", 0}, {"end", 2}, {"kind", "context"}, {"note", "kept as sent"}};
  segments.push_back(context);
  lib.set_segments(id, segments);

  Json entry = lib.get(id).value();
  ASSERT_EQ(entry["segments"].size(), std::size(cases) + 1);
  EXPECT_EQ(entry["segments"].back(), context);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.segment);
    const Json& seg = entry["segments"][i];
    EXPECT_EQ(seg["segment_id"], id + c.sid);
    EXPECT_EQ(seg["source"], "manual");
    EXPECT_DOUBLE_EQ(seg["confidence"].get<double>(), c.confidence);
    const Json& history = entry["segment_history"][id + c.sid];
    EXPECT_EQ(history["review"]["status"], c.review);
    EXPECT_EQ(history["uses"], Json::array());
  }
  const Json& finish = entry["segment_history"][id + ":1.00"];
  EXPECT_EQ(finish["review"]["reason"],
            "Possible finish confirmation; verify the shot before using it.");
  EXPECT_EQ(finish["review"]["kind"], "finish");
  EXPECT_EQ(finish["review"]["evidence"], Json::object());
  // The history keeps the kind as it was sent, while the review holds it in lower case. The review
  // also keeps the unrounded confidence, as the last check of this group shows.
  EXPECT_EQ(entry["segment_history"][id + ":4.00"]["kind"], "Multi");  // history: as sent
  EXPECT_EQ(entry["segment_history"][id + ":4.00"]["review"]["kind"], "multi");
  EXPECT_DOUBLE_EQ(entry["segment_history"][id + ":8.00"]["review"]["confidence"].get<double>(),
                   0.12345);

  // The user rejects one moment; a later save (a re-detection) changes the history's values
  // but never the decision, and a field sent as null overwrites nothing.
  lib.set_review(id + ":2.00", "Rejected");
  // 2.01 is close enough to the saved moment at 2.00 to count as the same one. The history keeps
  // its id ending in :2.00 and takes the new kill time, so the rejection still applies.
  lib.set_segments(id, Json::parse(
                           R"([{"kill": 2.01, "kind": "multi", "confidence": 0.99, "start": null,
                                "evidence": {"source": "xp_popup", "text": "+100"}}])"));
  entry = lib.get(id).value();
  const Json& rejected = entry["segment_history"][id + ":2.00"];
  EXPECT_EQ(rejected["review"]["status"], "Rejected");
  EXPECT_EQ(rejected["kind"], "multi");
  EXPECT_DOUBLE_EQ(rejected["kill"].get<double>(), 2.01);
  EXPECT_FALSE(rejected.contains("start"));
  EXPECT_EQ(rejected["evidence"]["text"], "+100");
  // The segment list now holds a single moment, yet a second candidate exists: candidates are also
  // built from histories whose segment has gone.
  EXPECT_EQ(director::candidates_for_entry(entry).at(1)["status"], "Rejected");
  EXPECT_EQ(entry["segment_history"].size(), std::size(cases));  // histories outlive the list

  // Unknown ids change nothing.
  const std::string before = read_text(lib.ledger_path());
  lib.set_segments("nope", segments);
  lib.set_meta("nope", {{"score", 1}});
  lib.mark_used({"nope"}, "m.mp4");
  EXPECT_EQ(on_disk(lib), Json::parse(before));
  // A kill time that is text is an error, unlike a bad confidence, which falls back to a default.
  EXPECT_THROW(lib.set_segments(id, Json::parse(R"([{"kill": "later"}])")), Error);
}

TEST(Library, SetReviewAndMeta) {
  TempDir root;
  Library lib(root.path());
  make_clip(root / "a.mp4", "abc");
  const std::string id = lib.scan().at(0)["id"];
  lib.set_segments(id, Json::parse(R"([{"kill": 4.0, "kind": "elim", "confidence": 0.9}])"));
  static const struct {
    const char* status;
    const char* reason;
    const char* stored_reason;
  } cases[] = {
      {"Available", "", "You reviewed and confirmed this kill moment."},
      {"Needs Review", "", "Waiting for your review."},
      {"Rejected", "", "You permanently excluded this moment."},
      {"Rejected", "wrong player", "wrong player"},
  };
  // The statuses are set one after the other on the same moment, so each must replace the one
  // before, including its reason. An empty reason is filled with a standard text for the status.
  for (const auto& c : cases) {
    Json r = lib.set_review(id + ":4.00", c.status, c.reason);
    EXPECT_EQ(r["segment_id"], id + ":4.00");
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["reason"], c.stored_reason);
    EXPECT_TRUE(r.contains("reviewed_at"));
    EXPECT_EQ(on_disk(lib)["clips"][id]["segment_history"][id + ":4.00"]["review"]["status"],
              c.status);
  }
  // "Used" cannot be set by a review; a moment becomes Used when a render of it is accepted.
  EXPECT_THROW(lib.set_review(id + ":4.00", "Used"), Error);
  EXPECT_THROW(lib.set_review(id + ":9.00", "Rejected"), NotFoundError);

  lib.set_meta(id, {{"score", 0.7}, {"pros", {"ace"}}});
  EXPECT_EQ(on_disk(lib)["clips"][id]["meta"]["pros"], Json::array({"ace"}));
  // Null clears the meta to an empty object, so readers do not have to handle a null there.
  lib.set_meta(id, nullptr);
  EXPECT_EQ(lib.get(id).value()["meta"], Json::object());
  // The id is given twice in one call and once more in the next, but a montage is listed once per
  // clip.
  lib.mark_used({id, id}, "m.mp4");
  lib.mark_used({id}, "m.mp4");
  EXPECT_EQ(lib.get(id).value()["used_in"], Json::array({"m.mp4"}));
}

// A render is recorded as pending first and counts as use only once it is accepted. The test
// follows two jobs over the same moment, one accepted and one declined, and checks the counts, the
// ledger and the inventory after each step.
TEST(Library, RenderUsesCountOnlyOnceAccepted) {
  TempDir root;
  Library lib(root.path());
  make_clip(root / "a.mp4", "abc");
  make_clip(root / "b.mp4", "bbb");
  make_clip(root / "c.mp4", "ccc");
  std::vector<Json> listed = lib.scan();
  const std::string a = listed[0]["id"], b = listed[1]["id"], c = listed[2]["id"];
  lib.set_segments(a, Json::parse(R"([{"kill": 10.0, "kind": "elim", "confidence": 0.95}])"));

  Json items = Json::array({
      {{"id", a}, {"kill", 10.02}},                        // saved moment
      {{"id", a}, {"kill", 10.0}},                         // same moment again
      {{"id", b}, {"kill", 4.0}, {"confidence", "sure"}},  // new history
      {{"id", b}, {"kill", nullptr}},                      // context: skipped
      {{"id", "unknown"}, {"kill", 1.0}},                  // skipped
  });
  const std::string before = read_text(lib.ledger_path());
  // Neither item can be recorded: one has no kill time, the other names an unknown clip.
  EXPECT_EQ(lib.mark_render_pending(Json::array({items[3], items[4]}), "m.mp4", "PRISTINE", "job9"),
            0);
  EXPECT_EQ(read_text(lib.ledger_path()), before);  // nothing recorded, nothing written
  EXPECT_EQ(lib.render_decision("job1"), std::nullopt);

  EXPECT_EQ(lib.mark_render_pending(items, "m.mp4", "PRISTINE", "job1", "/out/m.mp4"), 3);
  // No moment was saved for this clip, so recording the render creates the history itself: kind
  // and source "manual", an end 3 s after the kill, and confidence 1.0 because "sure" is not a
  // number. The time stamp cannot be known beforehand and is copied from the result into the
  // expected value.
  Json hb = lib.get(b).value()["segment_history"][b + ":4.00"];
  EXPECT_EQ(hb, Json::parse(R"({"start": 0.0, "kill": 4.0, "end": 7.0, "kind": "manual",
      "source": "manual", "confidence": 1.0, "uses": [{"job_id": "job1", "montage": "m.mp4",
      "style": "PRISTINE", "status": "pending", "rendered_at": ")" +
                            hb["uses"][0]["rendered_at"].get<std::string>() +
                            R"(", "output": "/out/m.mp4"}]})"));
  Json ha = lib.get(a).value()["segment_history"][a + ":10.00"];
  ASSERT_EQ(ha["uses"].size(), 1u);  // one use per job, refreshed

  // Pending: still Available, the clip not used yet.
  Json inv = lib.workflow_inventory();
  EXPECT_EQ(inv["clips"][0]["candidates"][0]["status"], "Available");
  EXPECT_EQ(inv["clips"][0]["candidates"][0]["pending_in"].size(), 1u);
  EXPECT_EQ(lib.render_decision("job1"), "pending");

  // A second render of the same moment is declined; the first accepted.
  EXPECT_EQ(lib.mark_render_pending(Json::array({items[0]}), "n.mp4", "HYPE", "job2"), 1);
  EXPECT_EQ(lib.resolve_render("job2", false), 1);
  EXPECT_EQ(lib.render_decision("job2"), "declined");
  // Two uses, although recording reported three: that count included both items for the moment at
  // 10.0, which share one use.
  EXPECT_EQ(lib.resolve_render("job1", true), 2);
  EXPECT_EQ(lib.resolve_render("job1", true), 0);  // resolved uses are never touched again
  EXPECT_EQ(lib.resolve_render("job1", false), 0);
  EXPECT_EQ(lib.render_decision("job1"), "accepted");
  // Just the accepted montage is listed; n.mp4 belonged to the declined job.
  EXPECT_EQ(lib.get(a).value()["used_in"], Json::array({"m.mp4"}));
  Json disk = on_disk(lib)["clips"][a]["segment_history"][a + ":10.00"]["uses"];
  EXPECT_EQ(disk[0]["status"], "accepted");
  EXPECT_TRUE(disk[0].contains("accepted_at"));
  EXPECT_EQ(disk[1]["status"], "declined");
  EXPECT_TRUE(disk[1].contains("declined_at"));

  inv = lib.workflow_inventory();
  EXPECT_EQ(inv["clips"][0]["workflow_status"], "Used");
  EXPECT_EQ(inv["clips"][1]["workflow_status"], "Used");
  // c.mp4 has no moments at all and is counted under "Needs Review".
  EXPECT_EQ(inv["counts"], Json::parse(R"({"Available": 0, "Used": 2, "Partially Used": 0,
                                           "Needs Review": 1, "Rejected": 0})"));
  EXPECT_EQ(ids_of(lib.unused()), std::vector<std::string>{c});  // the clip without moments
}

// render_decision() gives one answer for a whole job, so it can say accepted or declined only when
// the job's uses agree.
TEST(Library, RenderDecisionOfMixedUsesIsPending) {
  TempDir root;
  Library lib(root.path());
  make_clip(root / "a.mp4", "abc");
  const std::string a = lib.scan().at(0)["id"];
  lib.mark_render_pending(Json::array({{{"id", a}, {"kill", 1.0}}, {{"id", a}, {"kill", 5.0}}}),
                          "m.mp4", "HYPE", "job1");
  // Decline one moment's use by hand through a second job id collision: resolve all, then make
  // one pending again by re-recording the same job for that moment.
  lib.resolve_render("job1", true);
  lib.mark_render_pending(Json::array({{{"id", a}, {"kill", 5.0}}}), "m.mp4", "HYPE", "job1");
  // Reaches just the use at 5.0, which is pending again. The one at 1.0 was accepted and stays so,
  // which leaves the job with two different outcomes.
  lib.resolve_render("job1", false);
  EXPECT_EQ(lib.render_decision("job1"), "pending");  // one accepted, one declined
}

// Starts each test with one clip that lies outside the clip folder and is already in the ledger,
// but has no moments yet.
class Archive : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = std::make_unique<Library>(root_ / "clips");
    source_ = make_clip(root_ / "src" / "kill.mp4", "abc");
    id_ = lib_->add_path(source_.string()).value()["id"];
  }
  // Takes the clip through the steps that lead to Used: save a moment, record a render of it,
  // accept the render. The order matters, as resolve_render() changes only uses that are already
  // recorded as pending.
  void make_used() {
    lib_->set_segments(id_, Json::parse(R"([{"kill": 3.0, "kind": "elim", "confidence": 0.95}])"));
    lib_->mark_render_pending(Json::array({{{"id", id_}, {"kill", 3.0}}}), "m.mp4", "HYPE", "j1");
    lib_->resolve_render("j1", true);
  }
  // Declared before lib_ and so destroyed after it: the folder outlives the library that works in
  // it.
  TempDir root_;
  std::unique_ptr<Library> lib_;
  fs::path source_;
  std::string id_;
};

TEST_F(Archive, RefusesAnythingButASingleUsedMoment) {
  const std::string rule = "only a single-kill source with an accepted Used moment can be archived";
  // Turns each outcome into text so that the cases read as one line each. Any other exception
  // leaves the lambda and fails the test.
  auto message = [&](const std::string& id, const fs::path& dest) -> std::string {
    try {
      lib_->archive_single_used_source(id, dest.string());
    } catch (const ConflictError& e) {
      return e.what();
    } catch (const NotFoundError& e) {
      return std::string("404 ") + e.what();
    }
    return "archived";
  };
  EXPECT_EQ(message("nope", root_ / "used"), "404 unknown clip");
  EXPECT_EQ(message(id_, root_ / "used"), rule);  // no moment at all
  lib_->set_segments(id_, Json::parse(R"([{"kill": 3.0, "confidence": 0.95}])"));
  EXPECT_EQ(message(id_, root_ / "used"), rule);  // Available, not Used
  make_used();
  // The source already lies in this folder, so there would be nothing to move.
  EXPECT_EQ(message(id_, root_ / "src"), "choose a different Used Clips folder");
  fs::rename(source_, root_ / "elsewhere.mp4");
  EXPECT_EQ(message(id_, root_ / "used"), "source clip is missing");
  fs::rename(root_ / "elsewhere.mp4", source_);
  // A second moment, even one that only lives on in the history, makes it a multi-kill source.
  lib_->set_segments(id_, Json::parse(R"([{"kill": 3.0}, {"kill": 8.0}])"));
  // Dropping 8.0 from the list does not drop its history, so the clip still counts two moments and
  // is refused.
  lib_->set_segments(id_, Json::parse(R"([{"kill": 3.0}])"));
  EXPECT_EQ(message(id_, root_ / "used"), rule);
  EXPECT_EQ(lib_->get(id_).value()["path"], source_.string());  // failures changed nothing
  EXPECT_TRUE(fs::exists(source_));
  EXPECT_FALSE(lib_->get(id_).value().contains("archived_to"));
}

// The archive must not overwrite what is already there. kill.mp4 and kill_2.mp4 are taken, so the
// source becomes kill_3.mp4 and the entry follows it under the same id.
TEST_F(Archive, MovesTheSourceBesideExistingNames) {
  make_used();
  make_clip(root_ / "used" / "kill.mp4", "someone else's");
  make_clip(root_ / "used" / "kill_2.mp4", "someone else's");
  Json moved = lib_->archive_single_used_source(id_, (root_ / "used").string());
  const fs::path target = root_ / "used" / "kill_3.mp4";
  EXPECT_EQ(moved, Json({{"id", id_}, {"path", target.string()}, {"name", "kill_3.mp4"}}));
  EXPECT_FALSE(fs::exists(source_));
  EXPECT_EQ(read_text(target), "abc");
  EXPECT_EQ(read_text(root_ / "used" / "kill.mp4"), "someone else's");
  Json entry = on_disk(*lib_)["clips"][id_];
  EXPECT_EQ(entry["path"], target.string());
  EXPECT_EQ(entry["archived_to"], target.string());
  EXPECT_EQ(entry["external"], true);
  EXPECT_TRUE(entry.contains("archived_at"));
}

TEST_F(Archive, ExpandsTheHomeShorthand) {
  make_used();
  const char* old_home = std::getenv("HOME");
  // Copied before HOME is changed, because setenv may invalidate the text that getenv returned.
  // old_home is used afterwards only to tell whether the variable was set.
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  // Neither the home folder nor "Used Clips" exists yet, so the archive also has to create the
  // destination.
  Json moved = lib_->archive_single_used_source(id_, "~/Used Clips");
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(moved["path"], (root_ / "home" / "Used Clips" / "kill.mp4").string());
  EXPECT_TRUE(fs::exists(root_ / "home" / "Used Clips" / "kill.mp4"));
}

TEST_F(Archive, CopiesAcrossFileSystems) {
  fs::path shm = "/dev/shm";
  struct stat a {
  }, b{};
  // A plain rename cannot cross file systems, so the case arises only when the two device numbers
  // differ. Where they are equal, or either folder cannot be examined, the test is skipped.
  if (::stat(shm.c_str(), &a) != 0 || ::stat(root_.path().c_str(), &b) != 0 ||
      a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system to move to";
  }
  make_used();
  // The process id keeps test runs going on at the same time apart. The folder is outside root_,
  // so the test removes it itself at the end.
  fs::path dest = shm / ("rvn-archive-" + std::to_string(::getpid()));
  Json moved = lib_->archive_single_used_source(id_, dest.string());
  EXPECT_EQ(moved["path"], (dest / "kill.mp4").string());
  EXPECT_EQ(read_text(dest / "kill.mp4"), "abc");
  EXPECT_FALSE(fs::exists(source_));
  size_t leftovers = std::distance(fs::directory_iterator(dest), fs::directory_iterator());
  EXPECT_EQ(leftovers, 1u);  // no partial copy left behind
  fs::remove_all(dest);
}

TEST(Library, RemoveAndClearRunTheCallerUnderTheLock) {
  TempDir root;
  Library lib(root.path());
  make_clip(root / "a.mp4", "abc");
  make_clip(root / "b.mp4", "bbb");
  const std::string a = lib.scan().at(0)["id"];
  std::vector<std::string> seen;
  // Collects the names in the order of the calls, which shows which entries the callback was
  // given.
  auto note = [&](const Json& e) { seen.push_back(e["name"]); };
  // The callback must not run for an unknown id; the list of names below would otherwise have an
  // extra element.
  EXPECT_EQ(lib.remove("nope", note), std::nullopt);
  EXPECT_EQ(lib.remove(a, note).value()["id"], a);
  EXPECT_EQ(on_disk(lib)["clips"].size(), 1u);
  EXPECT_EQ(lib.clear(note).size(), 1u);
  EXPECT_EQ(seen, (std::vector<std::string>{"a.mp4", "b.mp4"}));
  // Clearing leaves "clips" in place as an empty object rather than dropping the key.
  EXPECT_EQ(on_disk(lib)["clips"], Json::object());
}

}  // namespace
}  // namespace rvn::library
