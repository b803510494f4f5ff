// The one HTTP client of the model providers: plain HTTP for loopback servers, HTTPS with the
// system's certificate store and host-name checks for the services, time-outs on connect, read
// and write, and the usual proxy variables of the environment. The framework's header stays out
// of this one so that every includer does not pay for it.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace rvn::models {

// No answer at all: the connection failed, dropped or timed out. Kept apart from an answer with
// an error status, which the providers read themselves.
class TransportError : public Error {
 public:
  using Error::Error;
};

struct HttpRequest {
  std::string method = "POST";  // "GET" or "POST"
  std::string base_url;         // scheme://host[:port][/prefix]
  std::string path;             // appended to the base's prefix
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
  double timeout_sec = 60.0;  // connect, and each read or write
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// Sends the request and returns whatever status the server answered. Throws TransportError when
// no answer arrived; its text names the host and the kind of failure, never a header value.
HttpResponse http_send(const HttpRequest& request);

// A base address from a setting: trimmed, without trailing "/", "http://" added when it names
// no scheme.
std::string normalise_base_url(const std::string& value);

}  // namespace rvn::models
