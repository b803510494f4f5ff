// The one child-process runner: an argument vector (never a shell string), both output streams
// captured without deadlock, a time-out that kills the child's whole process group, and a
// readable outcome when the executable cannot be started.
#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rvn::core {

// A cancel request shared by a job and every child process its threads start. Once set, running
// children lose their whole process group within a fraction of a second and no new child starts.
class CancelToken {
 public:
  void cancel() { flag_.store(true); }
  bool cancelled() const { return flag_.load(); }

 private:
  std::atomic<bool> flag_{false};
};
using CancelHandle = std::shared_ptr<CancelToken>;

// The calling thread's cancel token (null when none is installed). A worker thread started on
// behalf of a job installs its starter's token with its own CancelScope.
CancelHandle current_cancel_token();

// Installs `token` as the calling thread's cancel token for the scope's life, so every child
// process the thread starts (through run_process, however deep) obeys it.
class CancelScope {
 public:
  explicit CancelScope(CancelHandle token);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  CancelHandle previous_;
};

// Throws rvn::Cancelled when the calling thread's token is set.
void throw_if_cancelled();

struct SpawnOptions {
  std::string executable;              // a path, or a name looked up on the search path
  std::vector<std::string> arguments;  // without the executable itself
  std::filesystem::path working_folder;
  std::optional<double> timeout_seconds;
  std::map<std::string, std::string> environment;  // added to (or replacing in) the inherited one
  std::string standard_input;                      // fed to the child, then closed
  // When set, standard output goes here chunk by chunk instead of into the result (for large
  // binary streams such as decoded audio).
  std::function<void(const char*, size_t)> on_stdout;
};

struct ProcessResult {
  int exit_code = -1;       // the child's exit status, or -1 when it did not exit normally
  int signal = 0;           // the signal that ended it, if any
  bool timed_out = false;   // killed because the time-out passed
  bool not_found = false;   // the executable could not be started at all
  bool cancelled = false;   // stopped (or never started) because the cancel token was set
  std::string start_error;  // why it could not be started
  std::string stdout_text;
  std::string stderr_text;
  bool ok() const { return !timed_out && !not_found && !cancelled && exit_code == 0; }
};

// Runs the child to completion (or time-out, or the calling thread's cancel). Never throws for the
// child's own failure.
ProcessResult run_process(const SpawnOptions& options);

// Starts a child and does not wait for it (reaped in the background). Returns false when it could
// not be started.
bool spawn_detached(const std::string& executable, const std::vector<std::string>& arguments);

// Full path of an executable found on the search path (or the given path when it names an
// executable file); absent when none.
std::optional<std::filesystem::path> find_executable(const std::string& name);

// The last `n` lines of a text, joined by newlines (for failure messages).
std::string last_lines(const std::string& text, size_t n);

}  // namespace rvn::core
