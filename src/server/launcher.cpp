/*
 * Starts the service, or hands over to an instance that already runs on the port. The port is
 * probed first: a healthy instance just gets its page opened, and a silent one is reported.
 * Otherwise the service binds, a detached thread waits for it to answer and opens the browser, and
 * the calling thread serves until the service stops. The self-check runs last on that background
 * thread, so it delays neither the service nor the page.
 */
#include "server/launcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fftw3.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/desktop.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/tools.h"
#include "server/http.h"
#include "server/service.h"

namespace rvn::server {

namespace fs = std::filesystem;

bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = false;
  // The socket is non-blocking, so connect normally reports EINPROGRESS and the wait below sets
  // the limit instead of the system's much longer one.
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (r == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // A refused connection also wakes the poll, so being writable proves nothing; SO_ERROR tells
    // success (0) from failure. A time-out or an interrupted poll counts as closed.
    if (::poll(&p, 1, 400) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      open = err == 0;
    }
  }
  ::close(fd);
  return open;
}

bool service_ready(int port) {
  httplib::Client client("127.0.0.1", port);
  // The three limits apply separately to connecting, reading and writing. Without them a process
  // that accepts the connection but never answers would hold the caller for the library's longer
  // defaults.
  client.set_connection_timeout(std::chrono::milliseconds(1000));
  client.set_read_timeout(std::chrono::milliseconds(1000));
  client.set_write_timeout(std::chrono::milliseconds(1000));
  auto res = client.Get("/health");
  return res && res->status == 200;
}

// "[!!]" marks what makes the main work fail, "[..]" what only takes a feature away. Problems are
// returned as text and never stop the start.
std::vector<std::string> self_check_lines() {
  std::vector<std::string> lines;
  if (auto ff = core::find_tool("ffmpeg", "RVN_FFMPEG")) {
    lines.push_back("  [ok] ffmpeg: " + fs::path(*ff).filename().string());
  } else {
    lines.push_back(
        "  [!!] ffmpeg NOT available (ffmpeg not found on the search path or RVN_FFMPEG) -- "
        "renders will fail");
  }
  // The beat analysis is our own code on FFTW, linked into this program; asking the library
  // for its version proves it loads.
  std::string fftw = fftwf_version;
  if (!fftw.empty()) {
    lines.push_back("  [ok] audio analysis (" + fftw + ")");
  } else {
    lines.push_back(
        "  [!!] audio analysis missing (FFTW not loadable) -- reinstall with make run, which "
        "prepares the environment");
  }
  if (core::find_tool("yt-dlp", "RVN_YTDLP")) {
    lines.push_back("  [ok] yt-dlp (music fetch)");
  } else {
    lines.push_back(
        "  [..] yt-dlp missing -- new songs can't be fetched; cached tracks still work");
  }
  std::error_code ec;
  bool font = fs::exists(core::paths().assets_root / "fonts" / "Anton-Regular.ttf", ec);
  lines.push_back(font ? "  [ok] outro font found"
                       : "  [..] outro font missing (outro text will be skipped)");
  return lines;
}

namespace {

bool stream_missing(int fd) { return ::fcntl(fd, F_GETFD) == -1; }

// Without a console the output would vanish; send it to the log file instead.
void redirect_output_when_headless() {
  // If either stream is missing, both are redirected, so output and errors end up in one place.
  if (!stream_missing(1) && !stream_missing(2)) return;
  const fs::path& log = core::paths().log_file;
  std::error_code ec;
  fs::create_directories(log.parent_path(), ec);
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // If the log cannot be opened, the output is dropped, but descriptors 1 and 2 are still filled.
  // Left empty, they would go to the next file or socket opened, and printed text would land in
  // it.
  if (fd < 0) fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  // open returns the lowest free number, which may itself be 1 or 2 here; closing it then would
  // undo the redirection.
  if (fd > 2) ::close(fd);
  // A stream to a file is fully buffered by default; line buffering makes each line show up in the
  // log at once.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
}

void open_when_ready(int port, std::string url) {
  // The steady clock keeps the 45 seconds right even when the system time is changed meanwhile.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(45000);
  bool ready = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (service_ready(port)) {
      ready = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
  }
  core::log_line(ready ? "reelvane is ready -> opening " + url
                       : "reelvane is still starting -> opening " + url + " for diagnostics");
  // Opened in both cases: after the deadline the page itself shows the user what is wrong.
  core::open_in_desktop(url);
  core::log_line("reelvane launch check (background):");
  for (const auto& line : self_check_lines()) core::log_line(line);
}

}  // namespace

// The variable is set first, before any thread exists and before the service is built, because
// changing the environment while other threads read it is not safe. The return value is 0 after a
// normal run or a hand-over, and 1 when the port cannot be used.
int launcher_main() {
  ::setenv("RVN_PUBLIC_MODE", "0", 1);
  redirect_output_when_headless();
  int port = core::service_port();
  std::string url = core::service_url();
  if (port_open(port)) {
    if (service_ready(port)) {
      core::log_line("reelvane is already running -> opening " + url);
      core::open_in_desktop(url);
      return 0;
    }
    std::string p = std::to_string(port);
    core::log_line("ERROR: port " + p + " is held by an unresponsive process (a stale reelvane?).");
    core::log_line("Fix: close the old window, or kill it:");
    core::log_line("  PowerShell:  Get-NetTCPConnection -LocalPort " + p +
                   " -State Listen | %{ Stop-Process -Id $_.OwningProcess -Force }");
    return 1;
  }
  Service service(core::paths(), port);
  // The earlier probe only finds a listener that answers on loopback, so binding can still fail.
  // The browser thread starts only after this succeeds, or it would wait for a service that never
  // comes.
  if (!service.bind()) {
    core::log_line("ERROR: cannot listen on 127.0.0.1:" + std::to_string(port));
    return 1;
  }
  std::thread(open_when_ready, port, url).detach();
  core::log_line("reelvane -> " + url + "  (close this window to stop)");
  service.run();
  return 0;
}

}  // namespace rvn::server
