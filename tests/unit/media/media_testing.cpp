/*
 * Finds generated test media and runs the real ffmpeg on behalf of the media tests. A fixture name
 * is looked up in an index that is read once and then shared, and the ground truth is found from
 * the resulting path. The ffmpeg helpers wait for the process under a time limit and report
 * failures through gtest, so they belong inside a running test.
 */
#include "media_testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <stdexcept>

#include "core/process.h"
#include "media/runner.h"
#include "testkit/testkit.h"

namespace rvn::media::testing {

namespace {
const Json& index() {
  // If the lambda throws, the static stays uninitialised, so the next call tries again and reports
  // the same missing media.
  static const Json idx = [] {
    fs::path file = testkit::fixtures_dir() / "index.json";
    if (!fs::exists(file))
      throw std::runtime_error("no test media at " + file.string() +
                               ": run python3 tests/fixtures/generate.py --out build/fixtures");
    return Json::parse(testkit::read_text(file));
  }();
  return idx;
}
}  // namespace

fs::path fixture(const std::string& name) {
  // The index records absolute paths of the build it was made in; the file name is what counts.
  return testkit::fixtures_dir() / index().at(name).at("file").get<std::string>();
}

Json truth(const std::string& name) {
  fs::path file = fixture(name);
  // The ground truth lies beside the media file under the same name, with .json as its extension.
  file.replace_extension(".json");
  return Json::parse(testkit::read_text(file));
}

fs::path write_script(const fs::path& file, const std::string& body) {
  testkit::write_text(file, "#!/bin/sh\n" + body);
  ::chmod(file.c_str(), 0755);
  return file;
}

std::vector<int16_t> decode_stereo_48k(const fs::path& file) {
  core::SpawnOptions o;
  o.executable = FF();
  o.arguments = {"-v",    "error", "-i", file.string(), "-map",  "0:a:0", "-f",
                 "s16le", "-ac",   "2",  "-ar",         "48000", "-"};
  o.timeout_seconds = 60;
  auto r = core::run_process(o);
  EXPECT_TRUE(r.ok()) << r.stderr_text;
  // The division drops an odd last byte, so the copy below never reads past the output.
  std::vector<int16_t> samples(r.stdout_text.size() / sizeof(int16_t));
  std::memcpy(samples.data(), r.stdout_text.data(), samples.size() * sizeof(int16_t));
  return samples;
}

void run_ffmpeg(const std::vector<std::string>& args) {
  core::SpawnOptions o;
  o.executable = FF();
  // The -y lets a test overwrite its own earlier output; ffmpeg would otherwise refuse or ask.
  o.arguments = {"-y", "-hide_banner", "-loglevel", "error"};
  o.arguments.insert(o.arguments.end(), args.begin(), args.end());
  o.timeout_seconds = 120;
  auto r = core::run_process(o);
  // A failed ASSERT returns from this helper only, and the calling test carries on.
  ASSERT_TRUE(r.ok()) << r.stderr_text;
}

}  // namespace rvn::media::testing
