// The launcher: one instance per port, stale ports, local mode and the log file.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/json.h"
#include "testkit/testkit.h"

namespace rvn {
namespace {

using testkit::ServiceProcess;
namespace fs = std::filesystem;

std::string port_s(int port) { return std::to_string(port); }

// The launcher runs with no arguments against a port where a service already answers. It must
// recognise that service, say so and exit with 0. Stdout is compared whole, so one extra line,
// such as a start-up message of a second service, fails the test.
TEST(Launcher, SecondLaunchFindsTheRunningInstance) {
  ServiceProcess first;
  auto env = testkit::isolated_env(first.root());
  env["RVN_PORT"] = port_s(first.port());
  auto r = testkit::run_reelvane({}, env, 20);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "reelvane is already running -> opening http://127.0.0.1:" +
                               port_s(first.port()) + "\n");
  EXPECT_TRUE(first.running());
}

// A second service on a port in use refuses to start rather than share the port: sharing would
// hand some of the page's requests to the other service and its own ledger.
TEST(Launcher, ServeNeverSharesAPort) {
  ServiceProcess first;
  // The second service gets its own root, so the clips_dir in an answer tells which of the two
  // services gave it.
  testkit::TempDir other;
  auto env = testkit::isolated_env(other.path());
  env["RVN_PORT"] = port_s(first.port());
  auto r = testkit::run_reelvane({"serve"}, env, 20);
  EXPECT_EQ(r.exit_code, 1);
  // Both streams are searched as one text, because the test does not fix which of them carries the
  // error.
  EXPECT_NE((r.stdout_text + r.stderr_text)
                .find("ERROR: cannot listen on 127.0.0.1:" + port_s(first.port())),
            std::string::npos)
      << r.stdout_text << r.stderr_text;
  auto cli = first.client();
  // One request could reach the right service by luck if two listeners shared the port, so eight
  // are sent and each must name the first service's folder.
  for (int i = 0; i < 8; ++i) {
    auto res = cli.Get("/api/clips");
    ASSERT_TRUE(res);
    EXPECT_EQ(fs::path(Json::parse(res->body)["clips_dir"].get<std::string>()),
              first.root() / "data" / "montage-clips");
  }
}

TEST(Launcher, PortHeldByAnUnresponsiveListener) {
  // A listener that accepts connections but never answers HTTP.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below. A fixed number
  // could already be in use.
  addr.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  // getsockname reads len as the size of the buffer before it writes the real length, so it must
  // be set first.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // sin_port is in network byte order. Without ntohs, port 8000 (0x1F40) would read as 16415
  // (0x401F) on a little-endian machine.
  std::string port = port_s(ntohs(addr.sin_port));

  testkit::TempDir tmp;
  auto env = testkit::isolated_env(tmp.path());
  env["RVN_PORT"] = port;
  // The listener stays open until the launcher has returned. Closed any earlier, it would free the
  // port and the launcher could simply start.
  auto r = testkit::run_reelvane({}, env, 20);
  ::close(fd);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stdout_text, "ERROR: port " + port +
                               " is held by an unresponsive process (a stale reelvane?).\n"
                               "Fix: close the old window, or kill it:\n"
                               "  PowerShell:  Get-NetTCPConnection -LocalPort " +
                               port +
                               " -State Listen | %{ Stop-Process -Id $_.OwningProcess -Force }\n");
  // Nothing else was started.
  EXPECT_FALSE(fs::exists(tmp / "data"));
}

TEST(Launcher, AlwaysServesInLocalModeAndReportsReadiness) {
  // Both public settings are switched on in the environment, so the false in the health answer
  // shows that the launcher overrides them.
  ServiceProcess launcher(testkit::Env{{"RVN_PUBLIC_MODE", "1"}, {"RVN_PUBLIC_AUTH", "1"}}, {});
  auto health = Json::parse(launcher.client().Get("/health")->body);
  EXPECT_EQ(health["public_mode"], false);
  EXPECT_EQ(launcher.client().Get("/")->status, 200);  // no sign-in asked
  std::string out;
  // The launch check runs in the background, so its output is polled for up to 10 s (200 times 50
  // ms). The font line serves as the end mark: the ffmpeg and yt-dlp lines checked below must be
  // out by the time it appears. On a timeout the loop just ends and the expectations fail.
  for (int i = 0; i < 200; ++i) {
    out = launcher.output();
    if (out.find("outro font") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string url = "http://127.0.0.1:" + port_s(launcher.port());
  EXPECT_NE(out.find("reelvane -> " + url + "  (close this window to stop)\n"), std::string::npos);
  EXPECT_NE(out.find("reelvane is ready -> opening " + url + "\n"), std::string::npos);
  EXPECT_NE(out.find("reelvane launch check (background):\n  [ok] ffmpeg: ffmpeg\n"),
            std::string::npos);
  // yt-dlp and the font depend on the machine; each has exactly one of its two lines.
  bool ytdlp = out.find("  [ok] yt-dlp (music fetch)\n") != std::string::npos;
  bool no_ytdlp = out.find(
                      "  [..] yt-dlp missing -- new songs can't be fetched; cached tracks "
                      "still work\n") != std::string::npos;
  // Unequal flags mean exactly one line was printed; both lines or neither would fail.
  EXPECT_NE(ytdlp, no_ytdlp);
  bool font = out.find("  [ok] outro font found\n") != std::string::npos;
  bool no_font =
      out.find("  [..] outro font missing (outro text will be skipped)\n") != std::string::npos;
  EXPECT_NE(font, no_font);
}

TEST(Launcher, SelfCheckReportsAMissingFfmpeg) {
  // Both paths point nowhere, so unlike in the test above the results do not depend on the
  // machine.
  ServiceProcess launcher(testkit::Env{{"RVN_FFMPEG", "/nonexistent/ffmpeg"},
                                       {"RVN_ASSETS_DIR", "/nonexistent/assets"}},
                          {});
  std::string out;
  for (int i = 0; i < 200; ++i) {
    out = launcher.output();
    if (out.find("outro font") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The reason between the brackets is left open, so the two ends of the line are matched
  // separately.
  EXPECT_NE(out.find("  [!!] ffmpeg NOT available ("), std::string::npos);
  EXPECT_NE(out.find(") -- renders will fail\n"), std::string::npos);
  EXPECT_NE(out.find("  [..] outro font missing (outro text will be skipped)\n"),
            std::string::npos);
}

TEST(Launcher, WithoutConsoleEverythingGoesToTheLogFile) {
  testkit::TempDir logs;
  fs::path log = logs / "sub" / "reelvane.log";
  // The log starts with a line of its own, so that a launcher which truncates the file is noticed.
  testkit::write_text(log, "earlier line\n");
  ServiceProcess launcher(testkit::Env{{"RVN_LOG_FILE", log.string()}}, {},
                          ServiceProcess::Streams::kClosed);
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text = testkit::read_text(log);
    if (text.find("outro font") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(text.rfind("earlier line\n", 0), 0u);  // appended, not replaced
  EXPECT_NE(text.find("reelvane -> http://127.0.0.1:"), std::string::npos);
  EXPECT_NE(text.find("reelvane launch check (background):"), std::string::npos);
  EXPECT_NE(text.find("outro font"), std::string::npos);
}

}  // namespace
}  // namespace rvn
