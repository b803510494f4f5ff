/*
 * Supplies tests with disposable folders, media lookups and child-process checks, and runs the
 * real executable either to completion or as a background service. A service object owns a
 * temporary folder, and by default its environment keeps the data, output and home folders inside
 * it. Starting picks a port, builds environment and arguments, forks, then polls /health until the
 * answer comes from the forked child. The child's pid is shared state: running() and stop() both
 * reap the child and reset the pid to -1, so the first to see the exit ends the tracking.
 */
#include "testkit/testkit.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program; start() walks the array to pass on inherited
// variables.
extern char** environ;

namespace rvn::testkit {

fs::path source_root() { return RVN_SOURCE_ROOT; }
fs::path build_root() { return RVN_BUILD_ROOT; }
fs::path binary() { return RVN_BINARY; }
fs::path fixtures_dir() { return build_root() / "fixtures"; }

fs::path fixture_file(const std::string& name) {
  // Parsed once per process, on the first call. If the lambda throws, the static stays
  // uninitialised and the next call tries again.
  static const Json index = [] {
    fs::path file = fixtures_dir() / "index.json";
    if (!fs::exists(file))
      throw std::runtime_error("no test media at " + file.string() + ": run make fixtures");
    return Json::parse(read_text(file));
  }();
  // The index records absolute paths of the build it was made in; the file name is what counts.
  return fixtures_dir() / index.at(name).at("file").get<std::string>();
}

Json fixture_truth(const std::string& name) {
  fs::path file = fixture_file(name);
  // The truth lies beside the media under the same stem: clip.mp4 pairs with clip.json.
  file.replace_extension(".json");
  return Json::parse(read_text(file));
}

TempDir::TempDir() {
  std::random_device rd;
  fs::path base = fs::temp_directory_path();
  for (;;) {
    path_ = base / ("rvn-test-" + std::to_string(rd()));
    // create_directory returns false when the folder already exists, so a name clash draws another
    // number instead of sharing a folder. Other errors throw.
    if (fs::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << text;
}

// A file that cannot be opened reads as an empty string, not as an error. Code that polls /proc or
// waits for a pid file relies on this.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<ChildProcess> child_processes() {
  std::vector<ChildProcess> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    // Entries without a stat file, and processes that ended after the listing, fail here and are
    // skipped.
    if (!std::getline(in, stat)) continue;
    // The command name is in parentheses and may itself hold ") ": the fields follow the last.
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    ChildProcess child;
    long ppid = 0;
    std::istringstream rest(stat.substr(close + 1));
    // State and parent pid come right after the name: "42 (a) b) S 7" leaves " S 7", so the state
    // is S and the parent 7.
    if (!(rest >> child.state >> ppid) || ppid != getpid()) continue;
    child.pid = std::atoi(e.path().filename().c_str());
    child.name = stat.substr(open + 1, close - open - 1);
    out.push_back(std::move(child));
  }
  return out;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose a free one, which getsockname then reports. Closing the socket
  // releases it, so the result is not a reservation.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::map<std::string, std::string> isolated_env(const fs::path& root) {
  return {{"RVN_DATA_DIR", (root / "data").string()},
          {"RVN_OUTPUT_DIR", (root / "desktop" / "montages").string()},
          {"RVN_SHORTS_OUTPUT_DIR", (root / "desktop" / "shorts").string()},
          {"RVN_NO_DESKTOP", "1"},
          {"HOME", (root / "home").string()}};
}

core::ProcessResult run_reelvane(const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env,
                                 double timeout_seconds) {
  core::SpawnOptions o;
  o.executable = binary().string();
  o.arguments = args;
  o.environment = env;
  o.timeout_seconds = timeout_seconds;
  return core::run_process(o);
}

namespace {

// The inodes of the sockets listening on 127.0.0.1:port, from the kernel's table.
std::vector<std::string> listening_sockets(int port) {
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::vector<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    row >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    if (address == local && state == "0A") inodes.push_back(inode);  // 0A: LISTEN
  }
  return inodes;
}

// Whether every socket listening on the port belongs to process `pid`.
bool port_is_only_ours(int port, int pid) {
  std::vector<std::string> inodes = listening_sockets(port);
  // With no listener the final loop would have nothing to reject and report success, so this case
  // is refused first.
  if (inodes.empty()) return false;
  std::set<std::string> held;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    // A socket descriptor links to a name like "socket:[12345]". A descriptor closed meanwhile
    // yields an empty string, which matches no inode.
    held.insert(fs::read_symlink(it->path(), link_ec).string());
  }
  for (const auto& inode : inodes)
    if (!held.count("socket:[" + inode + "]")) return false;
  return true;
}

}  // namespace

ServiceProcess::ServiceProcess(std::map<std::string, std::string> extra_env,
                               std::vector<std::string> args, Streams streams)
    : port_(0), log_(root_.path() / "service.log") {
  // Tests run in parallel, each picking a free port: another test's service may take the same
  // port between the pick and the bind. Only a port our own process listens on alone counts as
  // started; when another process got there first, start again on a fresh port.
  std::string failure;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    auto env = isolated_env(root_.path());
    env["RVN_PORT"] = std::to_string(port_);
    // Applied last, so a test can override the isolated defaults.
    for (auto& [k, v] : extra_env) env[k] = v;
    switch (start(env, args, streams)) {
      case Start::kReady:
        return;
      case Start::kPortTaken:
        failure = "port " + std::to_string(port_) + " taken by another process";
        continue;
      case Start::kFailed: {
        // A service that is merely slow must not outlive the test that gave up on it.
        stop();
        // The message carries the child's log. With closed streams no log is written and that part
        // is empty.
        throw std::runtime_error("service did not start: " + output());
      }
    }
  }
  throw std::runtime_error("service did not start: " + failure);
}

ServiceProcess::Start ServiceProcess::start(const std::map<std::string, std::string>& env,
                                            const std::vector<std::string>& args, Streams streams) {
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // An inherited variable that env also names is dropped, so the child never sees two values for
    // it. For "HOME=/x" the compared key is "HOME".
    if (!env.count(kv.substr(0, kv.find('=')))) env_s.push_back(kv);
  }
  for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<std::string> argv_s{binary().string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // Everything the child needs is built before the fork.
  std::vector<char*> argv, envp;
  // These pointers refer into argv_s and env_s, which must stay unchanged until execve.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Between fork and execve the child makes only async-signal-safe calls, because another thread
  // may have held a lock, such as the allocator's, at the fork. _exit skips the exit handlers
  // copied from the parent.
  pid_ = ::fork();
  if (pid_ == 0) {
    if (streams == Streams::kClosed) {
      ::close(1);
      ::close(2);
    } else {
      // Truncating gives each attempt its own log; an old "cannot listen" would otherwise make a
      // later failure look like a taken port.
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  bool someone_else = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto cli = client();
    cli.set_connection_timeout(std::chrono::milliseconds(200));
    if (auto res = cli.Get("/health"); res && res->status == 200) {
      if (port_is_only_ours(port_, pid_)) return Start::kReady;
      someone_else = true;
    }
    // A child that exited cannot become ready. It counts as a port conflict if another process
    // answered or the log says so; with closed streams only the former can tell.
    if (!running()) {
      bool taken = someone_else || output().find("cannot listen") != std::string::npos;
      return taken ? Start::kPortTaken : Start::kFailed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (someone_else) {
    // The child is still alive here and must end before the next attempt overwrites pid_.
    stop();
    return Start::kPortTaken;
  }
  // Returns with the child still running; the constructor stops it.
  return Start::kFailed;
}

ServiceProcess::~ServiceProcess() { stop(); }

httplib::Client ServiceProcess::client() const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(std::chrono::seconds(120));
  return c;
}

std::string ServiceProcess::output() { return read_text(log_); }

bool ServiceProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // WNOHANG makes this a poll: 0 while the child lives, its pid once it has ended. That call also
  // reaps it, so pid_ is cleared lest stop() signal a reused pid. The status is dropped, and a
  // later stop() returns 0.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Sends SIGTERM, polls 100 times at 30 ms, about three seconds, then sends SIGKILL. The result is
// the raw waitpid status: exit code 3 comes back as 768, to be read with WEXITSTATUS. Without a
// child it returns 0, so repeated calls do nothing.
int ServiceProcess::stop() {
  if (pid_ <= 0) return 0;
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

}  // namespace rvn::testkit
