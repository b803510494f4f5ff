/*
 * Finds programs, runs them with captured output and stops them on time-out or cancel. A run
 * resolves the executable, spawns it in its own process group with three pipes, serves those pipes
 * from one poll loop, then reaps the child and records how it ended. Starting problems come back
 * as fields of the result. The cancel token travels through a thread-local that a scope object
 * sets and restores, so code deep inside a job sees it without passing it along. A detached start
 * is the same run on a thread of its own.
 */
#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "core/text.h"

extern char** environ;

namespace rvn::core {

namespace fs = std::filesystem;

// A name containing a slash is checked as a path and made absolute, without a PATH search.
// Otherwise the first executable regular file in PATH order wins; directories with the execute bit
// do not count.
std::optional<fs::path> find_executable(const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto is_exec = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (is_exec(name)) return fs::absolute(name);
    return std::nullopt;
  }
  std::string path = env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::string_view rest = path;
  // An empty PATH entry means the current folder: "/a::/b" tries /a, then ".", then /b. The test
  // for the last entry comes after its lookup, so that entry is searched too.
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
    if (is_exec(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string last_lines(const std::string& text, size_t n) {
  auto lines = split_lines(text);
  // Compared before subtracting, because the sizes are unsigned: 5 lines with n = 2 start at index
  // 3, while 2 lines with n = 5 start at 0 instead of wrapping round.
  size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += lines[i];
  }
  return out;
}

namespace {

// One token per thread. A newly started thread has none until it opens a scope itself.
thread_local CancelHandle t_cancel;

}  // namespace

CancelHandle current_cancel_token() { return t_cancel; }

// Scopes nest: the outer token is kept in the object and put back by the destructor. Create and
// destroy a scope on the same thread, innermost first, or the wrong token is restored.
CancelScope::CancelScope(CancelHandle token) : previous_(std::move(t_cancel)) {
  t_cancel = std::move(token);
}

CancelScope::~CancelScope() { t_cancel = std::move(previous_); }

void throw_if_cancelled() {
  if (t_cancel && t_cancel->cancelled()) throw Cancelled();
}

namespace {

// How often a running child's cancel token is looked at.
constexpr int CANCEL_POLL_MS = 100;

void set_nonblock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Inherited entries with a key in extra are left out, so each override appears once and the child
// cannot pick up the old value.
std::vector<std::string> build_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (!extra.count(key)) out.push_back(kv);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

// The token is taken once at the start, so the run keeps watching the same one. Being cancelled,
// not found or timed out is reported in the result, and output read before a stop is kept.
ProcessResult run_process(const SpawnOptions& options) {
  ProcessResult result;
  const CancelHandle cancel = t_cancel;
  if (cancel && cancel->cancelled()) {
    result.cancelled = true;
    result.start_error = "cancelled before it started";
    return result;
  }
  auto exe = find_executable(options.executable);
  if (!exe) {
    result.not_found = true;
    result.start_error = "command not found: " + options.executable;
    return result;
  }

  std::vector<std::string> argv_s{options.executable};
  argv_s.insert(argv_s.end(), options.arguments.begin(), options.arguments.end());
  // These pointers aim into the strings of argv_s, which must be complete by now: adding one later
  // could move the strings and leave the pointers dangling. The same holds for env_s and envp.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = build_environment(options.environment);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe_path = exe->string();
  std::string cwd = options.working_folder.string();

  // Close-on-exec keeps these ends out of other programs started meanwhile; a stray copy of a
  // write end would hold back end of file. The duplicates made on 0, 1 and 2 below do not carry
  // the flag, so the child keeps those.
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC) || ::pipe2(in_pipe, O_CLOEXEC)) {
    result.not_found = true;
    result.start_error = std::string("cannot create pipes: ") + std::strerror(errno);
    return result;
  }

  // posix_spawn instead of fork: a large parent (the service holds OpenCV, the ledger, caches)
  // would otherwise pay for copying its page tables on every ffmpeg run. glibc reports a failed
  // exec as the call's own error.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so a time-out can kill everything the child started.
  posix_spawnattr_setpgroup(&attr, 0);
  // An ignored SIGPIPE and a blocked signal mask both survive exec. Resetting them lets the child
  // react to signals normally, whatever the calling thread has set.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int spawn_error =
      ::posix_spawn(&pid, exe_path.c_str(), &actions, &attr, argv.data(), envp.data());
  // The child's pipe ends are closed here as well once the spawn is over. While the parent held a
  // write end open, its own reads would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(in_pipe[0]);
  if (spawn_error != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ::close(in_pipe[1]);
    result.not_found = true;
    result.start_error = "cannot run " + options.executable + ": " + std::strerror(spawn_error);
    return result;
  }

  int in_fd = in_pipe[1];
  size_t in_off = 0;
  // With nothing to send, closing at once gives the child end of file instead of a read that waits
  // for ever.
  if (options.standard_input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    set_nonblock(in_fd);
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  // Non-blocking ends keep one slow pipe from stalling the loop, so a child that fills its output
  // while input is still being sent cannot deadlock with the parent.
  set_nonblock(out_fd);
  set_nonblock(err_fd);

  using clock = std::chrono::steady_clock;
  // The maximum time point stands for no time-out and is tested as such below.
  auto deadline = options.timeout_seconds
                      ? clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(*options.timeout_seconds))
                      : clock::time_point::max();
  char buf[65536];
  // Runs until both output pipes are closed, not until the child exits: a descendant that still
  // holds one keeps the loop going. The poll set is rebuilt each round, as descriptors drop out
  // one by one.
  while (out_fd >= 0 || err_fd >= 0) {
    struct pollfd fds[3];
    int nfds = 0;
    if (out_fd >= 0) fds[nfds++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[nfds++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[nfds++] = {in_fd, POLLOUT, 0};
    if (cancel && cancel->cancelled()) {
      result.cancelled = true;
      break;
    }
    // Without a token or a deadline the poll waits indefinitely. With 250 ms left it waits 100 ms
    // if there is a token to watch and 250 ms if not; with 5 seconds left and no token it waits 1
    // second and then looks again.
    int wait_ms = cancel ? CANCEL_POLL_MS : -1;
    if (deadline != clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), cancel ? CANCEL_POLL_MS : 1000));
    }
    int r = ::poll(fds, static_cast<nfds_t>(nfds), wait_ms);
    // An interrupted poll falls through to the next round; the r > 0 test below keeps its unset
    // results from being used.
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < nfds && r > 0; ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      if (fd == in_fd) {
        ssize_t n = ::write(in_fd, options.standard_input.data() + in_off,
                            options.standard_input.size() - in_off);
        if (n > 0) in_off += static_cast<size_t>(n);
        // A lasting write error counts the input as fully sent, which closes the pipe while output
        // is still collected.
        if (n < 0 && errno != EAGAIN && errno != EINTR) in_off = options.standard_input.size();
        if (in_off >= options.standard_input.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        if (fd == out_fd) {
          // With a callback the output is handed over piece by piece and stdout_text stays empty.
          // Pieces follow read boundaries, not lines, and buf is reused by the next read.
          if (options.on_stdout)
            options.on_stdout(buf, static_cast<size_t>(n));
          else
            result.stdout_text.append(buf, static_cast<size_t>(n));
        } else {
          result.stderr_text.append(buf, static_cast<size_t>(n));
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(fd);
        if (fd == out_fd) out_fd = -1;
        if (fd == err_fd) err_fd = -1;
      }
    }
  }
  // The negative id addresses the whole group, which the child leads.
  if (result.timed_out || result.cancelled) {
    ::kill(-pid, SIGKILL);
  }
  for (int fd : {out_fd, err_fd, in_fd})
    if (fd >= 0) ::close(fd);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (result.timed_out || result.cancelled) {
    // Grandchildren that kept the group alive go with it.
    ::kill(-pid, SIGKILL);
  }
  // Either the exit code or the signal is set, depending on how the child ended; a child killed
  // above is reported by its signal.
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// True means that the program was found and a thread started, not that it succeeded, since the
// result of the run is dropped. The options are copied into the thread because this call returns
// before they are used. The new thread has no cancel token, so cancelling the calling job does not
// stop the program; the 30-second limit does.
bool spawn_detached(const std::string& executable, const std::vector<std::string>& arguments) {
  if (!find_executable(executable)) return false;
  SpawnOptions o;
  o.executable = executable;
  o.arguments = arguments;
  o.timeout_seconds = 30.0;
  std::thread([o] { run_process(o); }).detach();
  return true;
}

}  // namespace rvn::core
