// The runner: failure texts, time-outs that take the whole process group, captured output.
#include "media/runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/error.h"
#include "media_testing.h"
#include "testkit/testkit.h"

namespace rvn::media {
namespace {

namespace fs = std::filesystem;
using testing::write_script;

std::string lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i)
    out += (out.empty() ? "" : "\n") + ("error line " + std::to_string(i));
  return out;
}

// The message ff_run raises, or "" when it returned.
std::string failure_of(const std::vector<std::string>& cmd, const std::string& what,
                       std::optional<double> timeout = std::nullopt) {
  // Only Error is turned into text. An exception of another type leaves the helper and fails the
  // calling test, so it cannot be mistaken for a failure message.
  try {
    ff_run(cmd, what, timeout);
    return "";
  } catch (const Error& e) {
    return e.what();
  }
}

// Each case writes a small shell script and runs it as the child, then compares the whole message.
// Together they fix the order of preference: trimmed stderr first, then trimmed stdout, then a
// fixed phrase when both are empty.
TEST(FfRun, FailureMessagesFromStandInChildren) {
  testkit::TempDir dir;
  static const struct {
    const char* name;
    const char* body;
    const char* expected;  // "" when the run succeeds
  } cases[] = {
      {"forty_lines",
       "i=1; while [ $i -le 40 ]; do echo \"error line $i\" >&2; i=$((i+1)); done; exit 1\n",
       nullptr},
      {"silent", "exit 1\n", "stand-in failed:\n(no error output)"},
      {"stdout_only", "echo '  only on stdout  '; exit 3\n", "stand-in failed:\nonly on stdout"},
      {"stderr_wins", "echo out; echo '\n\n  err  \n' >&2; exit 1\n", "stand-in failed:\nerr"},
      {"signalled", "kill -9 $$\n", "stand-in failed:\n(no error output)"},
      {"ok_with_noise", "echo noise >&2; exit 0\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path exe = write_script(dir / c.name, c.body);
    std::string expected = c.expected ? c.expected : "stand-in failed:\n" + lines(29, 40);
    EXPECT_EQ(failure_of({exe.string()}, "stand-in"), expected);
  }
}

TEST(FfRun, ReturnsCapturedOutputOnSuccess) {
  testkit::TempDir dir;
  fs::path exe = write_script(dir / "echoer", "echo \"$1|$2\"; echo warn >&2\n");
  // On success both streams come back whole, final newline included, unlike the trimmed text of a
  // failure message.
  auto r = ff_run({exe.string(), "a b", "'c;d'"}, "echo", 10);
  EXPECT_EQ(r.stdout_text, "a b|'c;d'\n");  // arguments reach the child verbatim, no shell
  EXPECT_EQ(r.stderr_text, "warn\n");
}

// One path does not exist and the other is a file without execute permission. Both are reported as
// a command that was not found, and the reason in parentheses tells them apart.
TEST(FfRun, MissingExecutableIsCommandNotFound) {
  testkit::TempDir dir;
  testkit::write_text(dir / "not_executable", "#!/bin/sh\n");
  static const struct {
    std::string exe;
    std::string expected;
  } cases[] = {
      {(dir / "nope").string(),
       "music fetch (yt-dlp exact result): command not found (No such "
       "file or directory: '" +
           (dir / "nope").string() + "'). Is ffmpeg/yt-dlp installed?"},
      {(dir / "not_executable").string(),
       "music fetch (yt-dlp exact result): command not found (Permission denied: '" +
           (dir / "not_executable").string() + "'). Is ffmpeg/yt-dlp installed?"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure_of({c.exe, "-x"}, "music fetch (yt-dlp exact result)", 240), c.expected);
}

bool process_gone(pid_t pid) {
  // Dead, or a zombie waiting for whoever adopted it: either way nothing runs any more.
  if (::kill(pid, 0) != 0) return true;
  // The stat line starts with the pid, the command name in parentheses and the state letter.
  // Splitting at blanks works because the name here, sleep, has none. If the file cannot be read,
  // the state stays empty and the result is false, so the caller asks again.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, comm, state;
  stat >> pid_field >> comm >> state;
  return state == "Z";
}

// The script starts a background sleep, records its pid and then sleeps itself. Killing only the
// direct child would leave that grandchild running, which is what the recorded pid lets the test
// detect.
TEST(FfRun, TimeOutKillsTheWholeProcessGroup) {
  testkit::TempDir dir;
  fs::path pid_file = dir / "grandchild.pid";
  fs::path exe = write_script(dir / "hang",
                              "sleep 300 &\n"
                              "echo $! > \"$1\"\n"
                              "sleep 300\n");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of({exe.string(), pid_file.string()}, "effects pass seg_01.mp4", 0.5),
            "effects pass seg_01.mp4 timed out after 0.5s (network down or a stuck encode?)");
  // Ten seconds is far above the 0.5 s limit and far below the 300 s sleeps, so passing means the
  // call did not wait for the script to end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  pid_t grandchild = std::stoi(testkit::read_text(pid_file));
  // kill() treats 0 and negative numbers as process groups, and 1 is the init process, so a bad
  // pid must stop the test before any signal is sent.
  ASSERT_GT(grandchild, 1);
  bool gone = false;
  // Death follows the signal with some delay, so the check is repeated up to 100 times at 50 ms,
  // about 5 s in all.
  for (int i = 0; i < 100 && !(gone = process_gone(grandchild)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " survived the time-out";
  // A surviving sleeper is removed here so that a failed test does not leave it running for the
  // rest of its 300 s.
  if (!gone) ::kill(grandchild, SIGKILL);
}

TEST(FfRun, MessageTexts) {
  // The results are filled in by hand, so the wording is checked without starting a process.
  core::ProcessResult timed_out;
  timed_out.timed_out = true;
  EXPECT_EQ(*ff_failure_message(timed_out, "ffmpeg", "exact segment audio concat", 900),
            "exact segment audio concat timed out after 900s (network down or a stuck encode?)");
  EXPECT_EQ(seconds_text(600), "600");
  EXPECT_EQ(seconds_text(0.5), "0.5");
  EXPECT_EQ(seconds_text(1200.0), "1200");
  core::ProcessResult ok;
  ok.exit_code = 0;
  EXPECT_FALSE(ff_failure_message(ok, "ffmpeg", "x", std::nullopt));
}

TEST(FfRun, RealFfmpegFailureCarriesItsOwnError) {
  std::string message = failure_of(
      {FF(), "-hide_banner", "-i", "/nonexistent/clip.mp4", "-f", "null", "-"}, "cut clip.mp4", 60);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // rest of ffmpeg's output is checked for one phrase only.
  EXPECT_EQ(message.rfind("cut clip.mp4 failed:\n", 0), 0u) << message;
  EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
}

TEST(FfRun, ExecutableIsResolvedOnceToAnAbsolutePath) {
  EXPECT_TRUE(fs::path(FF()).is_absolute()) << FF();
  // Equal addresses show that both calls return a reference to the same stored string, not a fresh
  // result.
  EXPECT_EQ(&FF(), &FF());
}

}  // namespace
}  // namespace rvn::media
