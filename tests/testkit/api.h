// Helpers of the API tests: JSON in and out of the real service, refusals, fixtures by name.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

// The generated media file of a fixture, looked up by name in build/fixtures/index.json.
inline std::filesystem::path fixture(const std::string& name) {
  Json index = Json::parse(read_text(fixtures_dir() / "index.json"));
  return index.at(name).at("media").get<std::string>();
}

}  // namespace rvn::testkit
