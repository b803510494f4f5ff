#include "server/body_limit.h"

#include <charconv>
#include <string>

#include "core/json.h"
#include "server/http.h"

namespace rvn::server {

namespace {

// No route of the service has this path; only a diverted request reaches it.
constexpr const char* OVERSIZE_PATH = "/.request-body-too-large";

void discard_and_refuse(const httplib::Request&, httplib::Response& res,
                        const httplib::ContentReader& reader) {
  reader([](const char*, size_t) { return true; });
  send_json(res, Json{{"detail", "request body too large"}}, 413);
}

}  // namespace

void install_body_limits(httplib::Server& http) {
  http.set_payload_max_length(UPLOAD_BODY_MAX);
  http.Post(OVERSIZE_PATH, discard_and_refuse);
  http.Put(OVERSIZE_PATH, discard_and_refuse);
  http.Patch(OVERSIZE_PATH, discard_and_refuse);
  http.Delete(OVERSIZE_PATH, discard_and_refuse);
}

bool divert_oversized_body(const httplib::Request& req) {
  // Only these methods have their bodies read; the others never reach the discarding route.
  if (req.method != "POST" && req.method != "PUT" && req.method != "PATCH" &&
      req.method != "DELETE") {
    return false;
  }
  if (!req.has_header("Content-Length")) return false;
  if (req.method == "POST" && req.path == UPLOAD_ROUTE) return false;
  std::string value = req.get_header_value("Content-Length");
  unsigned long long length = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (ec != std::errc() || end != value.data() + value.size()) return false;
  if (length <= JSON_BODY_MAX) return false;
  // The framework hands the pre-routing step a const request, but routing reads the path only
  // afterwards. The body is read as plain bytes, so a multipart type must not make the framework
  // parse it.
  auto& mutable_req = const_cast<httplib::Request&>(req);
  mutable_req.path = OVERSIZE_PATH;
  mutable_req.headers.erase("Content-Type");
  return true;
}

}  // namespace rvn::server
