// The one failure type of the system: a human-readable message that is passed unchanged to a
// job log or an HTTP answer.
#pragma once
#include <stdexcept>
#include <string>

namespace rvn {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// A refusal of an HTTP request: its status and the text that goes into {"detail": ...}.
class HttpError : public Error {
 public:
  HttpError(int status, const std::string& detail) : Error(detail), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// A job's work stopped because the user cancelled it: not a failure of the work itself.
class Cancelled : public Error {
 public:
  Cancelled() : Error("cancelled by the user") {}
};

}  // namespace rvn
