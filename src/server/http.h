// Helpers every route file uses. Only the server module includes the HTTP framework.
#pragma once
#include <httplib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"

namespace rvn::server {

void send_json(httplib::Response& res, const Json& body, int status = 200);
// {"detail": message} with its status.
void refuse(httplib::Response& res, int status, const std::string& detail);

// The request body as JSON. A body that is not JSON throws, which the service answers with 500
// (the routes that want a friendlier answer catch it themselves). A body nested deeper than
// core::JSON_MAX_DEPTH throws HttpError 400 before anything parses it.
Json body_json(const httplib::Request& req);
// The request body as JSON; absent when it is not JSON. Nesting as in body_json (400).
std::optional<Json> parse_body(const httplib::Request& req);

// A typed query parameter: absent when not given; throws QueryValidationError (answered 422)
// when it does not parse as a number.
class QueryValidationError : public std::runtime_error {
 public:
  QueryValidationError(std::string name, std::string type)
      : std::runtime_error("query parameter " + name),
        name_(std::move(name)),
        type_(std::move(type)) {}
  const std::string& name() const { return name_; }
  const std::string& type() const { return type_; }

 private:
  std::string name_, type_;
};
std::optional<double> query_number(const httplib::Request& req, const std::string& name);
std::optional<long long> query_integer(const httplib::Request& req, const std::string& name);

// Streams a file with byte ranges, 256 KiB at a time; 404 "not found" when it is missing or not a
// regular file. The type is always "video/mp4".
void serve_file_ranged(const httplib::Request& req, httplib::Response& res,
                       const std::filesystem::path& file);

// Sends a whole file (read when the body is written, not held in memory).
void serve_file(httplib::Response& res, const std::filesystem::path& file,
                const std::string& content_type);

}  // namespace rvn::server
