/*
 * Sends one blocking HTTP request per call and maps the outcome to either a response or a
 * TransportError. The base address is split into scheme, host, port and prefix, and the same
 * parser then serves the proxy address. Proxy variables are consulted only after the target host
 * has passed the bypass check. A new client is built for each call, so no connection or setting is
 * shared between calls.
 */
#include "models/http.h"

#include <httplib.h>

#include <cmath>
#include <optional>

#include "core/text.h"

namespace rvn::models {

namespace {

struct BaseUrl {
  std::string scheme, host, prefix;
  int port = 0;
};

BaseUrl parse_base(const std::string& base) {
  BaseUrl b;
  std::string rest = normalise_base_url(base);
  size_t sep = rest.find("://");
  b.scheme = core::lower(rest.substr(0, sep));
  rest = rest.substr(sep + 3);
  size_t slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  b.prefix = slash == std::string::npos ? "" : rest.substr(slash);
  // Bracketed IPv6 literals carry colons of their own.
  size_t colon = hostport.rfind(':');
  size_t bracket = hostport.rfind(']');
  // A colon separates a port only when it comes after the closing bracket. "[::1]" therefore has
  // no port, while "[::1]:8080" has port 8080; the host keeps its brackets in both cases.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    b.host = hostport.substr(0, colon);
    b.port = std::atoi(hostport.substr(colon + 1).c_str());
  } else {
    b.host = hostport;
  }
  // Zero covers both an absent port and one that atoi cannot read; either gets the default of the
  // scheme.
  if (b.port <= 0) b.port = b.scheme == "https" ? 443 : 80;
  return b;
}

bool is_loopback(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// NO_PROXY: comma-separated host names or suffixes, "*" for all.
bool proxy_bypassed(const std::string& host) {
  // Loopback hosts skip the proxy whatever the variables say, so a local model server is reached
  // directly.
  if (is_loopback(host)) return true;
  std::string list = core::env("NO_PROXY").value_or(core::env("no_proxy").value_or(""));
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string entry = core::lower(
        core::trim(list.substr(start, comma == std::string::npos ? comma : comma - start)));
    if (!entry.empty()) {
      if (entry == "*") return true;
      // A leading dot is optional: ".example.com" and "example.com" behave alike.
      if (entry.front() == '.') entry.erase(0, 1);
      std::string h = core::lower(host);
      // The dot in front of the suffix keeps matches on label boundaries: "example.com" covers
      // "api.example.com" but not "myexample.com".
      if (h == entry || (h.size() > entry.size() && h.ends_with("." + entry))) return true;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

// The target's scheme picks the pair of variables. The upper-case name is tried first, and a blank
// value counts as unset.
std::optional<std::string> proxy_setting(const std::string& scheme) {
  const char* names[2][2] = {{"HTTPS_PROXY", "https_proxy"}, {"HTTP_PROXY", "http_proxy"}};
  for (const char* name : names[scheme == "https" ? 0 : 1]) {
    std::string v = core::trim(core::env(name).value_or(""));
    if (!v.empty()) return v;
  }
  return std::nullopt;
}

std::string failure_kind(httplib::Error e) {
  switch (e) {
    case httplib::Error::Connection:
      return "could not connect";
    case httplib::Error::Read:
      return "no answer in time or connection dropped";
    case httplib::Error::Write:
      return "could not send the request";
    case httplib::Error::ConnectionTimeout:
      return "connection timed out";
    case httplib::Error::SSLConnection:
      return "TLS connection failed";
    case httplib::Error::SSLServerVerification:
      return "server certificate could not be verified";
    case httplib::Error::SSLLoadingCerts:
      return "the system's certificates could not be loaded";
    default:
      return httplib::to_string(e);
  }
}

// Splits 2.5 into 2 s and 500000 µs. The negated test also catches NaN, and anything not above
// zero becomes one millisecond.
void split_seconds(double s, time_t& sec, time_t& usec) {
  if (!(s > 0)) s = 0.001;
  sec = static_cast<time_t>(std::floor(s));
  usec = static_cast<time_t>(std::lround((s - std::floor(s)) * 1e6));
}

}  // namespace

std::string normalise_base_url(const std::string& value) {
  std::string v = core::trim(value);
  while (!v.empty() && v.back() == '/') v.pop_back();
  if (v.find("://") == std::string::npos) v = "http://" + v;
  return v;
}

HttpResponse http_send(const HttpRequest& request) {
  BaseUrl base = parse_base(request.base_url);
  std::string origin = base.scheme + "://" + base.host + ":" + std::to_string(base.port);
  httplib::Client client(origin);
  time_t sec = 0, usec = 0;
  split_seconds(request.timeout_sec, sec, usec);
  // The same limit applies separately to connecting, reading and writing, so a whole call can last
  // longer than timeout_sec.
  client.set_connection_timeout(sec, usec);
  client.set_read_timeout(sec, usec);
  client.set_write_timeout(sec, usec);
  client.enable_server_certificate_verification(true);
  client.set_keep_alive(false);
  if (!proxy_bypassed(base.host)) {
    if (auto proxy = proxy_setting(base.scheme)) {
      BaseUrl p = parse_base(*proxy);
      std::string host = p.host;
      size_t at = host.rfind('@');
      if (at != std::string::npos) {
        std::string credentials = host.substr(0, at);
        host = host.substr(at + 1);
        // The first colon ends the user name, so later colons belong to the password.
        size_t colon = credentials.find(':');
        client.set_proxy_basic_auth(
            credentials.substr(0, colon),
            colon == std::string::npos ? "" : credentials.substr(colon + 1));
      }
      client.set_proxy(host, p.port);
    }
  }
  httplib::Headers headers;
  for (const auto& [k, v] : request.headers) headers.emplace(k, v);
  std::string path = base.prefix + request.path;
  // Any method other than "GET" is sent as a POST.
  httplib::Result result = request.method == "GET"
                               ? client.Get(path, headers)
                               : client.Post(path, headers, request.body, request.content_type);
  // An empty result means that no HTTP answer arrived. Error statuses such as 404 or 500 do not
  // come here; they are returned for the caller to judge. The text names the target host even when
  // a proxy was used.
  if (!result)
    throw TransportError(base.host + ":" + std::to_string(base.port) + ": " +
                         failure_kind(result.error()));
  return HttpResponse{result->status, result->body};
}

}  // namespace rvn::models
