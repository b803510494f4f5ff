// Background jobs (renders, shorts, detection, scouts): an in-memory registry of job records
// that pollers read while each job's worker writes its own. Ids come from one counter shared by
// every kind ("job1", "job2", ...); nothing is persisted and no job is ever removed.
#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/process.h"

namespace rvn::server {

class JobRegistry {
 public:
  // Registers {"status": "running", "log": [], "result": null, "error": null} plus `extra` and
  // returns the new id.
  std::string create(const Json& extra = Json::object());

  // A consistent copy of the record; absent for an id never issued.
  std::optional<Json> snapshot(const std::string& id) const;

  // Runs `change` on the record under the registry's lock; false for an unknown id.
  bool update(const std::string& id, const std::function<void(Json&)>& change);

  // Appends one element to the record's log.
  void log(const std::string& id, const std::string& line);

  // Sets the record's "cancelled" and the job's cancel token, which ends the child processes
  // its worker runs; false for an unknown id.
  bool cancel(const std::string& id);

  // The token a job's worker installs (core::CancelScope); null for an unknown id.
  core::CancelHandle cancel_token(const std::string& id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Json> records_;
  std::map<std::string, core::CancelHandle> tokens_;
  std::atomic<long long> counter_{0};
};

// Where a finished file is delivered in `dir`: the name itself, then stem_2, stem_3, ... (the
// first that does not exist), so an earlier delivery is never replaced.
std::filesystem::path free_target(const std::filesystem::path& dir, const std::string& name);

// The kind of a failure as the diagnostic trace names it ("rvn::Error", "std::runtime_error").
std::string failure_type_name(const std::exception& e);

// Ends a job as failed: status "error", "error" the failure's text, and the log's last two lines
// "ERROR: " with that text and the diagnostic trace naming the step that failed.
void fail_job(JobRegistry& jobs, const std::string& id, const std::string& step,
              const std::exception& e);

}  // namespace rvn::server
