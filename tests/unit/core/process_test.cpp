/*
 * Runs real shell commands and small tools through run_process and checks what comes back: output,
 * exit code, and the flags for timeout, cancellation and a failed start. Tests that end a process
 * early have the shell start a background sleep and record its pid in a file, so that they can
 * check through /proc that the whole group died. Cancellation reaches the runner through a token
 * bound to the current thread, not through an argument.
 */
#include "core/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "core/error.h"
#include "testkit/testkit.h"

namespace rvn::core {
namespace {

ProcessResult sh(const std::string& script, std::optional<double> timeout = std::nullopt) {
  SpawnOptions o;
  o.executable = "/bin/sh";
  o.arguments = {"-c", script};
  o.timeout_seconds = timeout;
  return run_process(o);
}

TEST(Runner, CapturesBothStreamsAndExitCode) {
  auto r = sh("echo out; echo err >&2; exit 3");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.stdout_text, "out\n");
  EXPECT_EQ(r.stderr_text, "err\n");
  EXPECT_FALSE(r.ok());
}

TEST(Runner, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Far more than a pipe buffer on each stream at once.
  auto r =
      sh("head -c 3000000 /dev/zero | tr '\\0' a; head -c 3000000 /dev/zero | tr '\\0' b >&2", 60);
  // A runner that drained one stream to its end before the other would hang: the child blocks once
  // the unread pipe is full. The 60-second limit turns such a hang into a failure.
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.stdout_text.size(), 3000000u);
  EXPECT_EQ(r.stderr_text.size(), 3000000u);
}

TEST(Runner, ArgumentsAreNeverInterpretedByAShell) {
  SpawnOptions o;
  // A bare name without a slash, so it has to be found through PATH.
  o.executable = "printf";
  o.arguments = {"%s|", "a b", "$(echo x)", "; rm -rf /"};
  auto r = run_process(o);
  EXPECT_EQ(r.stdout_text, "a b|$(echo x)|; rm -rf /|");
}

TEST(Runner, StandardInputAndEnvironment) {
  SpawnOptions o;
  o.executable = "/bin/sh";
  o.arguments = {"-c", "cat; printf %s \"$RVN_TEST_VAR\""};
  // Larger than a default pipe buffer, so the runner must read output while it is still feeding
  // input; cat would otherwise block on its own output.
  o.standard_input = std::string(200000, 'z');
  o.environment["RVN_TEST_VAR"] = "set";
  auto r = run_process(o);
  // The 200000 echoed bytes plus the three of "set".
  EXPECT_EQ(r.stdout_text.size(), 200003u);
  EXPECT_EQ(r.stdout_text.substr(200000), "set");
}

TEST(Runner, MissingExecutableIsReadable) {
  SpawnOptions o;
  o.executable = "rvn-no-such-tool";
  auto r = run_process(o);
  EXPECT_TRUE(r.not_found);
  EXPECT_NE(r.start_error.find("rvn-no-such-tool"), std::string::npos);
  testkit::TempDir tmp;
  // Written without execute permission, so a file that exists but cannot be run is reported like a
  // missing one.
  testkit::write_text(tmp / "notexec", "#!/bin/sh\n");
  o.executable = (tmp / "notexec").string();
  EXPECT_TRUE(run_process(o).not_found);
}

TEST(Runner, TimeoutKillsTheWholeProcessGroup) {
  testkit::TempDir tmp;
  std::filesystem::path pidfile = tmp / "grandchild.pid";
  // The child starts a grandchild that would outlive it, then hangs.
  auto r = sh("sleep 30 & echo $! > '" + pidfile.string() + "'; sleep 30", 0.5);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  // Needs the shell to have written the pid within the half second before the timeout; stoi throws
  // on an empty file.
  pid_t grandchild = std::stoi(testkit::read_text(pidfile));
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    // A killed grandchild is reparented to init and reaped; until then it is a zombie.
    std::string state = testkit::read_text("/proc/" + std::to_string(grandchild) + "/stat");
    gone = state.empty() || state.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

// Polls for about a second, 50 times at 20 ms, since the signal and the reaping take effect with
// some delay. A missing stat file reads as empty and counts as gone.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 50; ++i) {
    // A killed grandchild is reparented to init and reaped; until then it is a zombie.
    std::string state = testkit::read_text("/proc/" + std::to_string(pid) + "/stat");
    if (state.empty() || state.find(") Z") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(Runner, CancelEndsTheWholeProcessGroupAndKeepsNewChildrenFromStarting) {
  testkit::TempDir tmp;
  std::filesystem::path pidfile = tmp / "grandchild.pid";
  auto token = std::make_shared<CancelToken>();
  std::thread canceller([&] {
    // Waits for the pid to appear, so the cancellation arrives when the grandchild already exists.
    while (testkit::read_text(pidfile).empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    token->cancel();
  });
  ProcessResult r;
  {
    // Binds the token to this thread until the block ends; sh() passes no token, so the runner has
    // to find it here.
    CancelScope scope(token);
    EXPECT_EQ(current_cancel_token(), token);
    r = sh("sleep 30 & echo $! > '" + pidfile.string() + "'; sleep 30");
    canceller.join();
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(process_gone(std::stoi(testkit::read_text(pidfile))));

    // Once cancelled, nothing more starts on this thread.
    ProcessResult next = sh("echo never");
    EXPECT_TRUE(next.cancelled);
    EXPECT_EQ(next.stdout_text, "");
    EXPECT_THROW(throw_if_cancelled(), rvn::Cancelled);
  }
  // Outside the scope the thread runs children again.
  EXPECT_EQ(current_cancel_token(), nullptr);
  // The token itself remains cancelled; leaving the scope is what lets the thread start children
  // again.
  EXPECT_NO_THROW(throw_if_cancelled());
  EXPECT_TRUE(sh("true").ok());
}

TEST(Runner, StreamsStdoutToCallback) {
  SpawnOptions o;
  o.executable = "/bin/sh";
  o.arguments = {"-c", "head -c 500000 /dev/zero"};
  size_t got = 0;
  // With a callback set, output goes to it in pieces and stdout_text stays empty.
  o.on_stdout = [&](const char*, size_t n) { got += n; };
  auto r = run_process(o);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(got, 500000u);
  EXPECT_TRUE(r.stdout_text.empty());
}

TEST(Runner, LastLines) {
  std::string text;
  for (int i = 1; i <= 40; ++i) text += "line " + std::to_string(i) + "\n";
  std::string tail = last_lines(text, 12);
  EXPECT_EQ(tail.substr(0, 7), "line 29");
  EXPECT_EQ(tail.substr(tail.size() - 7), "line 40");
  EXPECT_EQ(last_lines("", 12), "");
}

}  // namespace
}  // namespace rvn::core
