// Request body limits. JSON routes take at most JSON_BODY_MAX bytes; only the upload route
// streams larger bodies (players' clips are several GB), straight to disk.
//
// The framework has one limit for every route, so it is set to the upload limit and a request
// that declares a larger JSON body is sent, before routing, to a route that reads and discards
// the body and answers 413. Reading it keeps the connection in step for the next request.
#pragma once
#include <httplib.h>

#include <cstddef>
#include <string_view>

namespace rvn::server {

inline constexpr size_t JSON_BODY_MAX = 64ull * 1024 * 1024;
inline constexpr size_t UPLOAD_BODY_MAX = 1ull << 40;  // 1 TiB: in practice, no limit
inline constexpr std::string_view UPLOAD_ROUTE = "/api/media/import";

// Sets the framework limit and installs the discarding route.
void install_body_limits(httplib::Server& http);

// Called from the pre-routing handler: reroutes a request whose declared body exceeds its
// route's limit to the discarding route. Returns true when it did.
bool divert_oversized_body(const httplib::Request& req);

}  // namespace rvn::server
