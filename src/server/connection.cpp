/*
 * Serves one client connection over a guarded socket stream, on systems other than Windows. For
 * each request the loop waits for its first bytes, starts the header limits and, once the headers
 * are in, switches to the body limits through the callback given to process_request. A limit hit
 * in read marks the stream broken for good; the loop then ends after the answer, and the
 * connection is drained and closed. A thread-local flag tells code on the same thread that a body,
 * not the headers, ran out of budget.
 */
#include "server/connection.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/text.h"
#include "server/body_limit.h"

namespace rvn::server {

namespace {

using Clock = std::chrono::steady_clock;

// Per thread, because the stream and the code that answers the request run in the same call chain;
// begin_request clears it before each request.
thread_local bool cut_at_limit = false;

}  // namespace

bool body_cut_at_limit() { return cut_at_limit; }

#ifndef _WIN32

namespace {

// Chunk headers and trailers ride on top of the payload; room for them beyond the body limit.
constexpr size_t CHUNK_FRAMING_ROOM = 1024 * 1024;

// One client connection: buffered reads with a per-read time-out and, per request, a deadline
// and a byte budget for the headers and for the body.
class GuardedStream : public httplib::Stream {
 public:
  GuardedStream(socket_t sock, std::chrono::milliseconds read_timeout,
                std::chrono::milliseconds write_timeout)
      : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  // Waits up to `idle` for the next request to begin; false when none does, or `stopping`.
  template <class Stopping>
  bool wait_for_request(std::chrono::seconds idle, Stopping stopping) {
    // Bytes of a pipelined request may already sit in the buffer, where poll cannot see them.
    if (off_ < size_) return true;
    auto until = Clock::now() + idle;
    while (!stopping()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      // Sleeps in slices of 100 ms at most, so that `stopping` is asked again soon.
      int ready = wait(POLLIN, std::min(left, std::chrono::milliseconds(100)));
      if (ready != 0) return ready > 0;
    }
    return false;
  }

  // Buffered bytes stay, as they may be the start of this request, and broken_ is not reset.
  void begin_request() {
    deadline_ = Clock::now() + HEADER_DEADLINE;
    budget_ = HEADER_BYTES_MAX;
    in_body_ = false;
    cut_at_limit = false;
  }

  // The headers are in: the body's own deadline and budget start.
  void begin_body(bool upload, bool chunked) {
    // An upload may take as long as it needs while each single read stays within its time-out.
    deadline_ = upload ? Clock::time_point::max() : Clock::now() + BODY_DEADLINE;
    // A chunked body declares no length to check beforehand, so it is counted: 64 MiB plus 1 MiB
    // for framing. SIZE_MAX means no count.
    budget_ = chunked && !upload ? JSON_BODY_MAX + CHUNK_FRAMING_ROOM : SIZE_MAX;
    in_body_ = true;
  }

  // A connection that hit a limit is closed after its answer: its remaining bytes are unread.
  bool broken() const { return broken_; }

  // Before closing a connection that still sends: stop writing, then read and drop what keeps
  // arriving for a moment. Closing with unread bytes would reset the connection, and the client
  // could lose the answer it has not read yet.
  void drain_before_close() {
    ::shutdown(sock_, SHUT_WR);
    // Both the 2 seconds and the 16 MiB bound the wait, so a client that goes on sending cannot
    // hold the thread.
    auto until = Clock::now() + std::chrono::seconds(2);
    size_t dropped = 0;
    while (dropped < 16 * 1024 * 1024) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0 || wait(POLLIN, left) <= 0) return;
      ssize_t n = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
      if (n <= 0) return;
      dropped += static_cast<size_t>(n);
    }
  }

  bool is_readable() const override {
    return off_ < size_ || const_cast<GuardedStream*>(this)->wait(POLLIN, read_wait()) > 0;
  }

  bool is_writable() const override {
    return const_cast<GuardedStream*>(this)->wait(POLLOUT, write_timeout_) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (broken_) return -1;
    // Reached on the read after the budget's last byte. Capping `size` below keeps budget_ from
    // wrapping under zero.
    if (budget_ == 0) {
      if (in_body_) cut_at_limit = true;
      broken_ = true;
      return -1;
    }
    size = std::min(size, budget_);
    if (off_ >= size_) {
      // The deadline counts only when the buffer is empty: bytes already received are still handed
      // out after it.
      if (Clock::now() >= deadline_ || wait(POLLIN, read_wait()) <= 0) {
        broken_ = true;
        return -1;
      }
      ssize_t n;
      do {
        n = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        if (n < 0) broken_ = true;
        return n;
      }
      off_ = 0;
      size_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, size_ - off_);
    std::memcpy(ptr, buffer_.data() + off_, n);
    off_ += n;
    if (budget_ != SIZE_MAX) budget_ -= n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      // May send fewer than `size` bytes and returns the number sent. MSG_NOSIGNAL turns a closed
      // peer into an error instead of a SIGPIPE, which by default ends the process.
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getsockname, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  // The per-read wait, never past the current deadline.
  std::chrono::milliseconds read_wait() const {
    if (deadline_ == Clock::time_point::max()) return read_timeout_;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    // With a 5 s time-out and 2 s left it waits 2 s; past the deadline it is 0, so poll returns at
    // once.
    return std::clamp(left, std::chrono::milliseconds(0), read_timeout_);
  }

  int wait(short events, std::chrono::milliseconds timeout) {
    pollfd fd{sock_, events, 0};
    int r;
    do {
      r = ::poll(&fd, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    // POLLHUP is not an error here, since received data may still be waiting and recv reports the
    // end itself.
    if (r > 0 && (fd.revents & (POLLERR | POLLNVAL))) return -1;
    return r;
  }

  template <class Lookup>
  void address_of(Lookup lookup, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ip.clear();
    port = 0;
    if (lookup(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (addr.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, text.data(), text.size());
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text.data(), text.size());
      port = ntohs(a->sin6_port);
    }
    ip = text.data();
  }

  socket_t sock_;
  std::chrono::milliseconds read_timeout_, write_timeout_;
  std::array<char, 4096> buffer_{};
  size_t off_ = 0, size_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();
  size_t budget_ = SIZE_MAX;
  bool in_body_ = false;
  bool broken_ = false;
};

bool has_body_method(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace

bool GuardedServer::process_and_close_socket(socket_t sock) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  auto read_timeout = std::chrono::duration_cast<milliseconds>(seconds(read_timeout_sec_)) +
                      milliseconds(read_timeout_usec_ / 1000);
  auto write_timeout = std::chrono::duration_cast<milliseconds>(seconds(write_timeout_sec_)) +
                       milliseconds(write_timeout_usec_ / 1000);
  GuardedStream stream(sock, read_timeout, write_timeout);
  auto stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
  bool ok = false;
  for (size_t left = keep_alive_max_count_; left > 0; --left) {
    if (!stream.wait_for_request(seconds(keep_alive_timeout_sec_), stopping)) break;
    stream.begin_request();
    bool closed = false;
    ok = process_request(stream, left == 1, closed, [&stream](httplib::Request& req) {
      bool chunked = core::lower(req.get_header_value("Transfer-Encoding")).find("chunked") !=
                     std::string::npos;
      // A body method with neither header has an empty body; saying so keeps the reader from
      // waiting for bytes that never come.
      if (has_body_method(req.method) && !chunked && !req.has_header("Content-Length"))
        req.set_header("Content-Length", "0");
      stream.begin_body(req.method == "POST" && req.path == UPLOAD_ROUTE, chunked);
    });
    if (!ok || closed || stream.broken()) break;
  }
  cut_at_limit = false;
  // Must come before the full shutdown and close, while the socket can still be read.
  if (stream.broken()) stream.drain_before_close();
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

#endif

}  // namespace rvn::server
