// The service's own handling of one client connection. The framework reads a request with only a
// per-read time-out, reads chunked bodies without any limit and waits for a body that a request
// without Content-Length never sends; so the connection loop is ours, around the framework's
// request parsing and routing:
//
// - the request line and headers must arrive within HEADER_DEADLINE and HEADER_BYTES_MAX, so a
//   client sending one header line every few seconds cannot hold a worker;
// - a body (other than an upload's) must arrive within BODY_DEADLINE, and a chunked one may not
//   exceed JSON_BODY_MAX bytes on the wire: the read stops there and the request is answered 413;
// - a POST, PUT, PATCH or DELETE with neither Content-Length nor Transfer-Encoding has an empty
//   body (as HTTP says), instead of a read that waits for the client to close.
#pragma once
#include <httplib.h>

#include <chrono>

namespace rvn::server {

inline constexpr std::chrono::seconds HEADER_DEADLINE{10};
inline constexpr size_t HEADER_BYTES_MAX = 64 * 1024;
inline constexpr std::chrono::seconds BODY_DEADLINE{30};

class GuardedServer : public httplib::Server {
 private:
#ifndef _WIN32
  bool process_and_close_socket(socket_t sock) override;
#endif
};

// Whether the request this thread is answering had its body cut off at the size limit; the
// error handler then answers 413 instead of the framework's 400.
bool body_cut_at_limit();

}  // namespace rvn::server
