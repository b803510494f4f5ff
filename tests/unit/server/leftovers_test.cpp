/*
 * Fills a temporary data folder from two lists of names, one that a sweep must delete and one that
 * it must leave, then sweeps and compares. Several temporary names carry a process id, so the
 * lists are built from an ended, a living and the current process. The sweep runs twice: the first
 * call returns what it removed, the second must find nothing.
 */
#include "server/leftovers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "testkit/testkit.h"

namespace rvn::server {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended.
std::string ended_pid() {
  pid_t child = ::fork();
  // _exit ends the child at once, without running exit handlers or flushing buffers it inherited
  // from the test process.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // The wait has reaped the child, so the number belongs to no process until the system hands it
  // out again.
  return std::to_string(child);
}

TEST(Leftovers, OnlyThisProgramsOwnLeftoversOfEndedRunsGo) {
  testkit::TempDir root;
  core::Paths p;
  p.data_root = root.path();
  p.clips_dir = root / "clips";
  p.out_dir = root / "out";
  p.thumb_dir = root / "thumbs";
  p.media_file = root / "media.json";
  p.beats_cache = root / "beats.json";
  p.projects_dir = root / "projects";
  p.music_dir = root / "music";
  p.sfx_dir = root / "sfx";
  for (const fs::path& d : {p.clips_dir, p.out_dir, p.thumb_dir, p.projects_dir, p.music_dir,
                            p.sfx_dir, p.out_dir / "_auditions"})
    fs::create_directories(d);

  const std::string dead = ended_pid();
  const std::string alive = std::to_string(::getppid());
  // This process is running, yet a job folder with its id is expected to go, while one with the
  // parent's id stays.
  const std::string self = std::to_string(::getpid());
  static const std::vector<std::string> gone = {
      "out/_job_" + dead + "_0a1b2c3d",
      "out/_job_" + self + "_99887766",
      "out/_job_deadbeef",  // an older version's name
      "clips/library." + dead + ".140011223344.tmp",
      "media." + dead + ".140011223344.tmp",
      "sfx/choice." + dead + ".1.tmp",
      "beats.json.tmp",
      "music/_catalog.json.tmp",
      "projects/p1a2b3c4.json.tmp",
      "projects/_current.txt.tmp",
      "thumbs/0123456789abcdef_4.tmp-a1b2c3.jpg",
      "out/_auditions/0123456789abcdef0123.wav.part",
  };
  static const std::vector<std::string> kept = {
      "out/_job_" + alive + "_0a1b2c3d",  // a render of a running service
      "clips/library." + alive + ".1.tmp",
      "clips/library.json",
      "clips/library.mine.tmp",
      "clips/my clip.mp4",
      "clips/notes.tmp",
      "media.json",
      "out/_jobs",
      "out/_job_notes",
      "out/road_trip_job1.mp4",
      "out/_auditions/0123456789abcdef0123.wav",
      "projects/p1a2b3c4.json",
      "thumbs/0123456789abcdef_4.jpg",
  };
  for (const auto& rel : gone) {
    // Job leftovers are folders with a file in a sub-folder, so removing them has to be recursive.
    if (rel.starts_with("out/_job_")) {
      fs::create_directories(root / rel / "parts");
      testkit::write_text(root / rel / "parts" / "seg.mp4", "x");
    } else {
      testkit::write_text(root / rel, "x");
    }
  }
  for (const auto& rel : kept) {
    // The shorter prefix also catches out/_jobs, which is made as a folder; out/road_trip_job1.mp4
    // does not begin with it and becomes a file.
    if (rel.starts_with("out/_job")) {
      fs::create_directories(root / rel);
    } else {
      testkit::write_text(root / rel, "x");
    }
  }
  // A link with a leftover's name is not followed into what it points to.
  fs::create_directories(root / "elsewhere");
  testkit::write_text(root / "elsewhere" / "keep.mp4", "x");
  fs::create_directory_symlink(root / "elsewhere", root / "out" / ("_job_" + dead + "_00000000"));

  std::vector<fs::path> removed = sweep_leftovers(p);
  // The link made above is in neither list, so the count also fails if the sweep reports it in
  // addition to the expected names.
  EXPECT_EQ(removed.size(), gone.size());
  for (const auto& rel : gone) EXPECT_FALSE(fs::exists(root / rel)) << rel;
  for (const auto& rel : kept) EXPECT_TRUE(fs::exists(root / rel)) << rel;
  EXPECT_TRUE(fs::exists(root / "elsewhere" / "keep.mp4"));
  EXPECT_TRUE(sweep_leftovers(p).empty());
}

}  // namespace
}  // namespace rvn::server
