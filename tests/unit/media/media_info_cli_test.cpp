// `reelvane media-info FILE` on real files.
#include <gtest/gtest.h>

#include "core/json.h"
#include "media_testing.h"
#include "testkit/testkit.h"

namespace rvn::media {
namespace {

// A truncated file still exits with 0 and shows that the two durations fall back differently, to
// 0.1 and 0.0.
TEST(MediaInfoCommand, PrintsTheThreeProbes) {
  static const struct {
    const char* fixture;
    const char* expected;
  } cases[] = {
      {"gameplay_1080p60", R"({"duration":8.0,"seg_dur":8.0,"has_audio":true})"},
      {"gameplay_no_audio", R"({"duration":4.0,"seg_dur":4.0,"has_audio":false})"},
      {"gameplay_truncated", R"({"duration":0.1,"seg_dur":0.0,"has_audio":false})"},
  };
  testkit::TempDir home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto r = testkit::run_reelvane({"media-info", testing::fixture(c.fixture).string()},
                                   testkit::isolated_env(home.path()));
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    // Stops here on empty output, which could not be parsed as JSON.
    ASSERT_FALSE(r.stdout_text.empty()) << r.stderr_text;
    // Parsing and dumping again removes differences in spacing before the texts are compared.
    EXPECT_EQ(Json::parse(r.stdout_text).dump(), c.expected);
  }
}

TEST(MediaInfoCommand, MissingFileIsAnError) {
  testkit::TempDir home;
  auto r = testkit::run_reelvane({"media-info", (home / "nope.mp4").string()},
                                 testkit::isolated_env(home.path()));
  // Unlike an unreadable clip, a missing path is a failure: exit code 1, the reason on stderr, and
  // nothing on stdout that a caller could take for a result.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_NE(r.stderr_text.find("no such file"), std::string::npos) << r.stderr_text;
}

}  // namespace
}  // namespace rvn::media
