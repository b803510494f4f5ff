// Shared test helpers: a private temporary folder per test, free loopback ports, and the real
// executable started as a service.
#pragma once
#include <httplib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/process.h"

namespace rvn::testkit {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

fs::path source_root();
fs::path build_root();
fs::path binary();
// build/fixtures, where the test-media generator puts its files.
fs::path fixtures_dir();
// A generated fixture by name (tests/fixtures) and its ground truth; throws when the media have
// not been generated.
fs::path fixture_file(const std::string& name);
Json fixture_truth(const std::string& name);

// A fresh folder removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

void write_text(const fs::path& file, const std::string& text);
std::string read_text(const fs::path& file);

// A port nothing listens on right now.
int free_port();

// This process's children as /proc shows them, zombies included (`state` 'Z': killed or ended
// but never waited for): to check that no decoder or helper a job starts outlives it.
struct ChildProcess {
  int pid = 0;
  std::string name;  // the command name
  char state = 0;
};
std::vector<ChildProcess> child_processes();

// The environment a test service gets: every data folder inside `root`, no desktop pop-ups.
std::map<std::string, std::string> isolated_env(const fs::path& root);

// Runs `reelvane ARGS...` to completion.
core::ProcessResult run_reelvane(const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env,
                                 double timeout_seconds = 60);

// `reelvane serve` on a free port with an isolated data root; stopped on destruction.
class ServiceProcess {
 public:
  enum class Streams { kCaptured, kClosed };
  // `args` empty runs the launcher. With Streams::kClosed the process starts without standard
  // output and error, as a windowed program would.
  explicit ServiceProcess(std::map<std::string, std::string> extra_env = {},
                          std::vector<std::string> args = {"serve"},
                          Streams streams = Streams::kCaptured);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  int port() const { return port_; }
  const fs::path& root() const { return root_.path(); }
  httplib::Client client() const;
  // Collected standard output and error so far (after stop(): everything).
  std::string output();
  bool running();
  int stop();  // returns the exit status

 private:
  enum class Start { kReady, kPortTaken, kFailed };
  Start start(const std::map<std::string, std::string>& env, const std::vector<std::string>& args,
              Streams streams);

  TempDir root_;
  int port_;
  int pid_ = -1;
  fs::path log_;
};

}  // namespace rvn::testkit
