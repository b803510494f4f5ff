/*
 * Checks how text from a request becomes a path on disk, against a real folder tree with links,
 * loops and look-alike names. Image and audio references must end, once links and dots are
 * resolved, inside the media folder; a video is instead found by its clip id through a lookup, and
 * may lie anywhere. Expected paths are written with placeholders that the fixture expands for its
 * temporary folder. The last test covers the choice of a media kind by extension alone, with no
 * file on disk.
 */
#include "server/media_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "testkit/testkit.h"

namespace rvn::server {
namespace {

namespace fs = std::filesystem;
using testkit::write_text;

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // expanded again. The pattern must not be empty: it would match at every position and the loop
  // would not end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// A media folder with files, a sub-folder, a folder named like a picture, a text file and links
// pointing inside and outside, plus a folder outside it.
class MediaFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself sit behind a link. Expected paths are compared with resolved
    // ones, so the root has to be resolved too.
    root = fs::canonical(tmp.path());
    media = root / "media";
    outside = root / "outside";
    fs::create_directories(media / "sub");
    fs::create_directories(media / "folder.png");
    fs::create_directories(outside);
    write_text(media / "pic.png", "png");
    write_text(media / "song.mp3", "mp3");
    write_text(media / "LOUD.MP3", "mp3");
    write_text(media / "notes.txt", "text");
    write_text(media / "sub" / "deep.webp", "webp");
    write_text(media / "with space.jpg", "jpg");
    write_text(outside / "outside.png", "png");
    write_text(outside / "outside.mp3", "mp3");
    fs::create_symlink(outside / "outside.png", media / "link_out.png");
    fs::create_symlink(media / "pic.png", media / "link_in.png");
    fs::create_directory_symlink(outside, media / "link_dir");
    // The first link points to a name that does not exist yet, which symlinks allow; the next line
    // closes the loop.
    fs::create_symlink(media / "loop_a.png", media / "loop_b.png");
    fs::create_symlink(media / "loop_b.png", media / "loop_a.png");
    // The media folder itself may be reached through a link (a moved data root).
    fs::create_directory_symlink(media, root / "media_link");
  }

  // Turns "$MEDIA/pic.png" into the absolute path under this test's folder. Text without a
  // placeholder, such as "/media/pic.png", passes unchanged.
  std::string expand(const std::string& s) const {
    return replace_all(replace_all(s, "$MEDIA", media.string()), "$OUT", outside.string());
  }

  testkit::TempDir tmp;
  fs::path root, media, outside;
};

TEST_F(MediaFolder, ReferencesResolveOnlyToFilesOfTheirKindInsideTheMediaFolder) {
  enum Check { kImage, kAudio };
  static const struct {
    const char* text;
    Check check;
    const char* expected;  // nullptr: refused
  } cases[] = {
      {"/media/pic.png", kImage, "$MEDIA/pic.png"},
      {"  /media/pic.png\n", kImage, "$MEDIA/pic.png"},
      {"$MEDIA/pic.png", kImage, "$MEDIA/pic.png"},
      {"$MEDIA/sub/../pic.png", kImage, "$MEDIA/pic.png"},
      {"/media/sub/deep.webp", kImage, "$MEDIA/sub/deep.webp"},
      {"/media/with space.jpg", kImage, "$MEDIA/with space.jpg"},
      {"/media/link_in.png", kImage, "$MEDIA/pic.png"},
      {"/media/song.mp3", kAudio, "$MEDIA/song.mp3"},
      {"/media/LOUD.MP3", kAudio, "$MEDIA/LOUD.MP3"},
      // wrong kind, no kind, missing, folders
      {"/media/song.mp3", kImage, nullptr},
      {"/media/pic.png", kAudio, nullptr},
      {"/media/notes.txt", kImage, nullptr},
      {"/media/missing.png", kImage, nullptr},
      {"/media/folder.png", kImage, nullptr},
      {"/media/sub", kImage, nullptr},
      {"/media/", kImage, nullptr},
      {"$MEDIA", kImage, nullptr},
      {"", kImage, nullptr},
      {"   ", kAudio, nullptr},
      // climbing out
      {"/media/../outside/outside.png", kImage, nullptr},
      {"/media/sub/../../outside/outside.png", kImage, nullptr},
      {"$MEDIA/../outside/outside.mp3", kAudio, nullptr},
      {"/media//etc/passwd", kImage, nullptr},
      {"/media/..", kImage, nullptr},
      {"$OUT/outside.png", kImage, nullptr},
      {"/etc/hostname", kImage, nullptr},
      {"/media", kImage, nullptr},
      {"/media/..\\outside\\outside.png", kImage, nullptr},
      // links that lead outside, and a link loop
      {"/media/link_out.png", kImage, nullptr},
      {"/media/link_dir/outside.png", kImage, nullptr},
      {"/media/link_dir/outside.mp3", kAudio, nullptr},
      {"/media/loop_a.png", kImage, nullptr},
  };
  for (const auto& c : cases) {
    // Inputs are expanded as well as results, so one table holds both the "/media/..." form and
    // absolute paths.
    std::string text = expand(c.text);
    SCOPED_TRACE(text);
    auto got = c.check == kImage ? local_image_path(text, media) : local_audio_path(text, media);
    if (!c.expected) {
      // The streamed part runs only when the check fails, that is when a path was returned, so the
      // optional is not read while empty.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->string(), expand(c.expected));
    }
  }
}

TEST_F(MediaFolder, EmbeddedNulIsRefusedRatherThanCutShort) {
  std::string text = "/media/pic.png";
  // Read as a C string the text would end at "/media/pic.png", an existing image, and be accepted.
  // The full std::string has to be looked at to refuse it.
  text.push_back('\0');
  text += "/../../outside/outside.png";
  EXPECT_FALSE(local_image_path(text, media).has_value());
}

TEST_F(MediaFolder, MediaFolderReachedThroughALinkStillAcceptsItsFiles) {
  auto got = local_image_path("/media/pic.png", root / "media_link");
  ASSERT_TRUE(got.has_value());
  // The result is given under the real folder, not under the link that was passed in.
  EXPECT_EQ(*got, media / "pic.png");
  // Here the reference itself is an absolute path through the linked folder, and its last part is
  // a link that leads outside, so it is still refused.
  EXPECT_FALSE(
      local_image_path((root / "media_link" / "link_out.png").string(), root / "media_link"));
}

TEST_F(MediaFolder, HomeShorthandIsExpanded) {
  const char* saved = std::getenv("HOME");
  // Copied before setenv, because the pointer from getenv may no longer be valid once the variable
  // changes.
  std::string old = saved ? saved : "";
  setenv("HOME", root.c_str(), 1);
  auto inside = local_audio_path("~/media/song.mp3", media);
  auto outside_file = local_audio_path("~/outside/outside.mp3", media);
  // HOME is put back before the first ASSERT, which could leave the test early and pass the
  // changed value on to later tests. A variable that was not set is removed again rather than set
  // to an empty text.
  if (saved) {
    setenv("HOME", old.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(*inside, media / "song.mp3");
  EXPECT_FALSE(outside_file.has_value());
}

TEST_F(MediaFolder, RegisteredVideoMustBeAnExistingVideoFileOfTheLedger) {
  fs::path clips = root / "clips";
  fs::create_directories(clips / "dir.mp4");
  write_text(clips / "a.mp4", "video");
  write_text(clips / "b.MKV", "video");
  write_text(outside / "anywhere.mov", "video");
  write_text(clips / "still.png", "png");
  const std::map<std::string, std::string> ledger = {
      {"aaaa", (clips / "a.mp4").string()},
      {"bbbb", (clips / "b.MKV").string()},
      {"far", (outside / "anywhere.mov").string()},
      {"dots", (clips / "sub" / ".." / "a.mp4").string()},
      {"gone", (clips / "missing.mp4").string()},
      {"image", (clips / "still.png").string()},
      {"folder", (clips / "dir.mp4").string()},
      {"blank", ""},
  };
  // An id outside the ledger gives nullopt, while "blank" gives an empty path; both have to end in
  // a refusal.
  ClipPathLookup lookup = [&](const std::string& id) -> std::optional<std::string> {
    auto it = ledger.find(id);
    if (it == ledger.end()) return std::nullopt;
    return it->second;
  };
  // The "dots" entry goes through clips/sub/.., which the file system can follow only if sub
  // exists. The ledger holds plain text, so making the folder after it is early enough.
  fs::create_directories(clips / "sub");
  static const struct {
    const char* id;
    const char* expected_id;  // nullptr: refused
    const char* expected_file;
  } cases[] = {
      {"aaaa", "aaaa", "clips/a.mp4"}, {"  aaaa\t", "aaaa", "clips/a.mp4"},
      {"bbbb", "bbbb", "clips/b.MKV"}, {"far", "far", "outside/anywhere.mov"},
      {"dots", "dots", "clips/a.mp4"}, {"gone", nullptr, nullptr},
      {"image", nullptr, nullptr},     {"folder", nullptr, nullptr},
      {"blank", nullptr, nullptr},     {"unknown", nullptr, nullptr},
      {"", nullptr, nullptr},          {"AAAA", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = registered_video_path(c.id, lookup);
    if (!c.expected_id) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    // The id comes back trimmed: "  aaaa\t" is reported as "aaaa". Case counts, so "AAAA" matches
    // nothing.
    EXPECT_EQ(got->clip_id, c.expected_id);
    EXPECT_EQ(got->path, root / c.expected_file);
  }
  // With no lookup to call, even an id that the ledger knows is refused.
  EXPECT_FALSE(registered_video_path("aaaa", ClipPathLookup{}).has_value());
}

// Only the last extension decides, so "a.png.txt" has no kind. A leading dot starts a file name
// rather than an extension, which is why ".png" has none either.
TEST(MediaKind, ByLowerCasedExtension) {
  static const struct {
    const char* name;
    MediaKind kind;
  } cases[] = {
      {"a.PNG", MediaKind::kImage},    {"a.jpeg", MediaKind::kImage}, {"a.opus", MediaKind::kAudio},
      {"a.Flac", MediaKind::kAudio},   {"a.m4v", MediaKind::kVideo},  {"a.WebM", MediaKind::kVideo},
      {"a.txt", MediaKind::kNone},     {"png", MediaKind::kNone},     {".png", MediaKind::kNone},
      {"a.png.txt", MediaKind::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(media_kind(c.name), c.kind) << c.name;
}

}  // namespace
}  // namespace rvn::server
