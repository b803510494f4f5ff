#include "server/jobs.h"

namespace rvn::server {

std::string JobRegistry::create(const Json& extra) {
  std::string id = "job" + std::to_string(++counter_);
  Json record{
      {"status", "running"}, {"log", Json::array()}, {"result", nullptr}, {"error", nullptr}};
  if (extra.is_object()) record.update(extra);
  std::lock_guard lock(mutex_);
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
  it->second["cancelled"] = true;
  tokens_[id]->cancel();
  return true;
}

core::CancelHandle JobRegistry::cancel_token(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(id);
  return it == tokens_.end() ? nullptr : it->second;
}

}  // namespace rvn::server
