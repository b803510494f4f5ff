/*
 * Reads JSON bodies and numeric query parameters, and writes JSON answers and files, for the route
 * handlers. Bad input leaves the readers as exceptions, or as an absent value where the caller
 * wants to decide. Both file senders check the path first and then register a provider, which the
 * framework calls for the bytes after the handler has returned. Ranged requests are resolved to a
 * first byte and a length before that, so the provider only ever deals with one continuous
 * stretch.
 */
#include "server/http.h"

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <memory>

#include "core/error.h"
#include "core/json_depth.h"
#include "core/text.h"
#include "server/range.h"

namespace rvn::server {

namespace fs = std::filesystem;

void send_json(httplib::Response& res, const Json& body, int status) {
  res.status = status;
  res.set_content(core::dump_line(body), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& detail) {
  send_json(res, Json{{"detail", detail}}, status);
}

namespace {

// Throws rather than returning a flag, so both body readers refuse deep nesting the same way
// before their parser runs.
void check_body_depth(const httplib::Request& req) {
  if (!core::json_depth_within(req.body))
    throw HttpError(400, "request body is nested too deeply (more than " +
                             std::to_string(core::JSON_MAX_DEPTH) + " levels)");
}

}  // namespace

Json body_json(const httplib::Request& req) {
  check_body_depth(req);
  return Json::parse(req.body);
}

// Only a body that is not JSON comes back absent; one nested too deeply still throws.
std::optional<Json> parse_body(const httplib::Request& req) {
  check_body_depth(req);
  return core::parse_json(req.body);
}

std::optional<double> query_number(const httplib::Request& req, const std::string& name) {
  if (!req.has_param(name.c_str())) return std::nullopt;
  std::string v = core::trim(req.get_param_value(name.c_str()));
  try {
    size_t used = 0;
    // stod stops quietly at the first character it cannot use, so the count is compared with the
    // length: "12abc" uses 2 of 5 and is refused. Empty text and values out of range make stod
    // itself throw, which ends in the same error.
    double d = std::stod(v, &used);
    if (used != v.size()) throw QueryValidationError(name, "float");
    return d;
  } catch (const QueryValidationError&) {
    throw;
  } catch (...) {
    // "nan" and "inf" parse as floats here, as they do in the usual validators.
    throw QueryValidationError(name, "float");
  }
}

std::optional<long long> query_integer(const httplib::Request& req, const std::string& name) {
  if (!req.has_param(name.c_str())) return std::nullopt;
  std::string v = core::trim(req.get_param_value(name.c_str()));
  try {
    size_t used = 0;
    // "1.5" is refused here because only its first character is used; a value too large for long
    // long throws and is reported as a bad "int" as well.
    long long n = std::stoll(v, &used);
    if (used != v.size()) throw QueryValidationError(name, "int");
    return n;
  } catch (const QueryValidationError&) {
    throw;
  } catch (...) {
    throw QueryValidationError(name, "int");
  }
}

namespace {

constexpr size_t kChunk = 262144;

// The stream and the buffer of one answer, kept together so that they live exactly as long as its
// provider.
struct OpenFile {
  std::ifstream in;
  std::unique_ptr<char[]> buf{new char[kChunk]};
};

void stream_range(httplib::Response& res, const fs::path& file, uint64_t first, uint64_t length,
                  const std::string& content_type) {
  // Shared ownership, because the provider outlives this function and a std::function must be
  // copyable, which an ifstream is not.
  auto state = std::make_shared<OpenFile>();
  state->in.open(file, std::ios::binary);
  state->in.seekg(static_cast<std::streamoff>(first));
  res.set_content_provider(static_cast<size_t>(length), content_type,
                           [state, first](size_t offset, size_t want, httplib::DataSink& sink) {
                             // The framework asks for the rest from `offset`; send at most one
                             // chunk per call.
                             size_t n = std::min(want, kChunk);
                             // `offset` counts from the start of the stretch being sent, not of
                             // the file, so `first` is added. A stretch of 600000 bytes goes out
                             // as 262144, 262144 and 75712.
                             state->in.seekg(static_cast<std::streamoff>(first + offset));
                             state->in.read(state->buf.get(), static_cast<std::streamsize>(n));
                             std::streamsize got = state->in.gcount();
                             if (got <= 0)
                               return false;  // the file ended early: close the connection
                             return sink.write(state->buf.get(), static_cast<size_t>(got));
                           });
}

}  // namespace

namespace {

// The system calls read a path up to its first NUL, so a path holding one opens another file than
// the one that was checked.
bool cut_short(const fs::path& file) { return file.native().find('\0') != std::string::npos; }

}  // namespace

void serve_file_ranged(const httplib::Request& req, httplib::Response& res, const fs::path& file) {
  struct stat st {};
  // The NUL test comes first so that stat never sees a shortened path. Directories, pipes and
  // devices are refused along with missing files.
  if (cut_short(file) || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    refuse(res, 404, "not found");
    return;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // Ranges are answered here, by our own rules; the framework must not apply its own on top.
  const_cast<httplib::Request&>(req).ranges.clear();
  res.set_header("Accept-Ranges", "bytes");
  if (!req.has_header("Range")) {
    res.status = 200;
    stream_range(res, file, 0, size, "video/mp4");
    if (size == 0) res.set_content("", "video/mp4");
    return;
  }
  RangeAnswer r = parse_range(req.get_header_value("Range"), size);
  if (r.kind == RangeAnswer::kWhole) {
    res.status = 200;
    stream_range(res, file, 0, size, "video/mp4");
    if (size == 0) res.set_content("", "video/mp4");
    return;
  }
  if (r.kind == RangeAnswer::kUnsatisfiable) {
    // A 416 names the full size so the client can ask again; refuse() sets only the status and
    // body, so this header stays.
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    refuse(res, 416, "requested range not satisfiable");
    return;
  }
  res.status = 206;
  // Both ends are inclusive: first 100 and last 199 of a 1000-byte file give "bytes 100-199/1000".
  res.set_header("Content-Range", "bytes " + std::to_string(r.first) + "-" +
                                      std::to_string(r.last) + "/" + std::to_string(size));
  stream_range(res, file, r.first, r.length(), "video/mp4");
}

void serve_file(httplib::Response& res, const fs::path& file, const std::string& content_type) {
  struct stat st {};
  // Unlike the ranged variant this throws, leaving the answer to the caller.
  if (cut_short(file) || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw Error("not found: " + file.string());
  if (st.st_size == 0) {
    res.set_content("", content_type);
    return;
  }
  stream_range(res, file, 0, static_cast<uint64_t>(st.st_size), content_type);
}

}  // namespace rvn::server
