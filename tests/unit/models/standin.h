// Loopback stand-ins for the model services: a real HTTP server on a free port that records
// every request and answers by the test's script, including hangs past the client's time-out,
// and a listener that drops every connection unanswered.
#pragma once
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "testkit/testkit.h"

namespace rvn::testkit {

// A copy of one request in plain strings, so it outlives the handler call.
struct Recorded {
  std::string method, path, body;
  std::map<std::string, std::string> headers;
  Json json() const { return Json::parse(body); }
};

class StandIn {
 public:
  using Script = std::function<void(const Recorded&, httplib::Response&)>;

  StandIn() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Recorded r{req.method, req.path, req.body, {}};
      for (const auto& [k, v] : req.headers) r.headers[k] = v;
      // The script is copied under the lock and run after its release. A script may call hang(),
      // which locks mu_ itself and would deadlock if the mutex were still held here.
      Script script;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before the script runs, so a request counts even when its answer hangs and the
        // client gives up.
        requests_.push_back(r);
        script = script_;
      }
      if (script)
        script(r, res);
      else
        res.status = 404;
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    // Binding happens before the thread starts, so the port is known and url() is valid once the
    // constructor returns. The wait below holds the test back until the server is running.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StandIn() {
    {
      // Hanging scripts are released before the server is stopped and joined, since the server
      // waits for its running handlers; otherwise the join could last until hang() times out.
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void script(Script s) {
    std::lock_guard<std::mutex> lock(mu_);
    script_ = std::move(s);
  }
  std::vector<Recorded> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  size_t count() { return requests().size(); }
  // Blocks the answering thread until the stand-in goes away (well past any test time-out).
  void hang() {
    // The wait gives up mu_ while it sleeps, so other requests are still recorded and the
    // destructor can set released_. The predicate also covers a release that came before the wait
    // began.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards released_, script_ and requests_, which the test's thread and the server's threads
  // share.
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  Script script_;
  std::vector<Recorded> requests_;
};

inline void answer_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Accepts connections, reads what arrives and closes without a word.
class DroppingServer {
 public:
  DroppingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The address was bound with port 0, so the kernel picked a free port, and getsockname reads
    // it back in network byte order.
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        char buf[4096];
        ::recv(c, buf, sizeof buf, 0);
        ::close(c);
      }
    });
  }
  ~DroppingServer() {
    // Set before the shutdown that wakes the blocked accept, so the loop returns whether accept
    // fails or still delivers a connection, and the join can finish.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

using EnvVars = std::map<std::string, std::optional<std::string>>;

// Sets variables for one test and puts the old values back afterwards. `std::nullopt` unsets.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [k, v] : vars) set(k, v);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    // Undone newest first, so a variable set twice ends at its original value: unset, then "a",
    // then "b" saves nullopt and "a"; the reverse walk restores "a" and then unsets it.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& k, const std::optional<std::string>& v) {
    const char* old = std::getenv(k.c_str());
    // The old value is copied at once, because the pointer from getenv may not survive the setenv
    // below. An unset variable is saved as nullopt, which keeps it distinct from an empty one.
    saved_.push_back({k, old ? std::optional<std::string>(old) : std::nullopt});
    if (v)
      ::setenv(k.c_str(), v->c_str(), 1);
    else
      ::unsetenv(k.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every variable the chain and its adapters read, unset, with the .env lookup pointed at a file
// that does not exist: the starting point of each test.
inline std::map<std::string, std::optional<std::string>> clean_model_env(
    const std::string& no_file) {
  std::map<std::string, std::optional<std::string>> vars;
  // A nullopt entry makes ScopedEnv unset the variable, whereas a name left out of the map would
  // keep the value of the surrounding shell.
  for (const char* k : {"GEMINI_API_KEY",
                        "GOOGLE_API_KEY",
                        "ANTHROPIC_API_KEY",
                        "GROQ_API_KEY",
                        "CEREBRAS_API_KEY",
                        "OPENROUTER_API_KEY",
                        "KESTRIX_FORCE_PROVIDER",
                        "KESTRIX_SKIP_GEMINI",
                        "KESTRIX_SKIP_GROQ",
                        "OLLAMA_HOST",
                        "OLLAMA_VL_MODEL",
                        "KESTRIX_GEMINI_BASE_URL",
                        "KESTRIX_GEMINI_TIMEOUT",
                        "KESTRIX_GROQ_BASE_URL",
                        "KESTRIX_CEREBRAS_BASE_URL",
                        "KESTRIX_OPENROUTER_BASE_URL",
                        "KESTRIX_ANTHROPIC_BASE_URL",
                        "KESTRIX_ANTHROPIC_TIMEOUT",
                        "KESTRIX_OLLAMA_TIMEOUT",
                        "HTTP_PROXY",
                        "HTTPS_PROXY",
                        "http_proxy",
                        "https_proxy"})
    vars[k] = std::nullopt;
  vars["RVN_ENV_FILE"] = no_file;
  return vars;
}

}  // namespace rvn::testkit
