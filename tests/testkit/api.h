// Helpers of the API tests: JSON in and out of the real service, refusals, fixtures by name.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "testkit/testkit.h"

namespace rvn::testkit {

inline Json json_of(const httplib::Result& r) {
  EXPECT_TRUE(r);
  return r ? Json::parse(r->body) : Json();
}

inline httplib::Result post(httplib::Client& cli, const std::string& path, const Json& body) {
  return cli.Post(path, core::dump_line(body), "application/json");
}

// A refusal: the status and {"detail": message}.
inline void expect_refusal(const httplib::Result& r, int status, const std::string& detail) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, status) << r->body;
  EXPECT_EQ(Json::parse(r->body), (Json{{"detail", detail}}));
}

// Adds a clip by path and answers its id.
inline std::string add_clip(httplib::Client& cli, const std::filesystem::path& file) {
  Json got = json_of(post(cli, "/api/clips/add", {{"path", file.string()}}));
  EXPECT_EQ(got["ok"], true) << got;
  return got["clip"]["id"];
}

// The job's record once it is no longer "running" (renders, detections and shorts share the
// registry and its status route).
inline Json wait_for_job(httplib::Client& cli, const std::string& job) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(900);
  Json record;
  while (std::chrono::steady_clock::now() < deadline) {
    record = json_of(cli.Get("/api/render/" + job));
    if (record.value("status", "") != "running") return record;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ADD_FAILURE() << "job " << job << " still running: " << record.dump();
  return record;
}

// The generated media file of a fixture, looked up by name in build/fixtures/index.json.
inline std::filesystem::path fixture(const std::string& name) {
  Json index = Json::parse(read_text(fixtures_dir() / "index.json"));
  return index.at(name).at("media").get<std::string>();
}

// The ffmpeg processes started on behalf of the service under `root` (children inherit its
// environment, which names the test's own data folder).
inline std::vector<int> service_ffmpeg_pids(const fs::path& root) {
  std::vector<int> pids;
  const std::string marker = "RVN_DATA_DIR=" + (root / "data").string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string environ;
    try {
      if (read_text(entry.path() / "comm").rfind("ffmpeg", 0) != 0) continue;
      environ = read_text(entry.path() / "environ");
    } catch (const std::exception&) {
      continue;  // gone meanwhile
    }
    for (size_t at = 0; at < environ.size();) {
      size_t end = environ.find('\0', at);
      if (end == std::string::npos) end = environ.size();
      if (environ.compare(at, end - at, marker) == 0) pids.push_back(std::stoi(name));
      at = end + 1;
    }
  }
  return pids;
}

}  // namespace rvn::testkit
