/*
 * Keeps the record and the cancel token of each job in two maps under one mutex, and builds the
 * names and texts used when a job delivers or fails. Workers change records through callbacks run
 * under the lock, and pollers receive copies, so no reference to a record is handed out for use
 * after the lock is released.
 */
#include "server/jobs.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <typeinfo>

namespace rvn::server {

std::string JobRegistry::create(const Json& extra) {
  std::string id = "job" + std::to_string(++counter_);
  Json record{
      {"status", "running"}, {"log", Json::array()}, {"result", nullptr}, {"error", nullptr}};
  // Keys in `extra` replace the defaults above, including "status".
  if (extra.is_object()) record.update(extra);
  std::lock_guard lock(mutex_);
  // Record and token are added under the same lock, which is why cancel() can use the token
  // without checking for null.
  records_[id] = std::move(record);
  tokens_[id] = std::make_shared<core::CancelToken>();
  return id;
}

std::optional<Json> JobRegistry::snapshot(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

bool JobRegistry::update(const std::string& id, const std::function<void(Json&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end()) return false;
  // The mutex is not recursive, so `change` must not call back into the registry.
  change(it->second);
  return true;
}

void JobRegistry::log(const std::string& id, const std::string& line) {
  update(id, [&line](Json& job) { job["log"].push_back(line); });
}

bool JobRegistry::cancel(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end()) return false;
  // The status is left alone; ending the record stays the worker's task.
  it->second["cancelled"] = true;
  tokens_[id]->cancel();
  return true;
}

core::CancelHandle JobRegistry::cancel_token(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(id);
  return it == tokens_.end() ? nullptr : it->second;
}

std::filesystem::path free_target(const std::filesystem::path& dir, const std::string& name) {
  namespace fs = std::filesystem;
  fs::path target = dir / name;
  std::error_code ec;
  fs::path stem = fs::path(name).stem(), ext = fs::path(name).extension();
  // For "clip.mp4" the names tried are "clip.mp4", "clip_2.mp4", "clip_3.mp4". An error while
  // testing counts as not existing, which ends the loop.
  for (int n = 2; fs::exists(target, ec); ++n)
    target = dir / (stem.string() + "_" + std::to_string(n) + ext.string());
  return target;
}

std::string failure_type_name(const std::exception& e) {
  int status = 0;
  // typeid on the reference gives the thrown type, not std::exception. The demangled name is
  // allocated with malloc, so it is copied and then freed.
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : typeid(e).name();
  std::free(name);
  return out;
}

void fail_job(JobRegistry& jobs, const std::string& id, const std::string& step,
              const std::exception& e) {
  std::string trace = fmt::format("Traceback: the {} step failed with {}: {}", step,
                                  failure_type_name(e), e.what());
  // One update for all four changes, so no poller sees the error status without its text.
  jobs.update(id, [&](Json& job) {
    job["status"] = "error";
    job["error"] = e.what();
    job["log"].push_back(std::string("ERROR: ") + e.what());
    job["log"].push_back(trace);
  });
}

}  // namespace rvn::server
