// The job registry: ids from one counter stay unique when many routes create jobs at once, and a
// poll always reads a whole record.
#include "server/jobs.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

namespace rvn::server {
namespace {

TEST(JobRegistryIds, StayUniqueUnderConcurrentCreation) {
  JobRegistry jobs;
  std::vector<std::future<std::vector<std::string>>> makers;
  for (int t = 0; t < 32; ++t)
    makers.push_back(std::async(std::launch::async, [&jobs] {
      std::vector<std::string> ids;
      for (int i = 0; i < 50; ++i) {
        std::string id = jobs.create();
        jobs.log(id, "line");
        ids.push_back(id);
      }
      return ids;
    }));
  std::set<std::string> all;
  for (auto& m : makers)
    for (const std::string& id : m.get()) all.insert(id);
  EXPECT_EQ(all.size(), 32u * 50u);
  EXPECT_TRUE(all.count("job1") && all.count("job1600"));
  Json record = *jobs.snapshot("job7");
  EXPECT_EQ(record, (Json{{"status", "running"},
                          {"log", Json::array({"line"})},
                          {"result", nullptr},
                          {"error", nullptr}}));
  EXPECT_FALSE(jobs.snapshot("job1601"));
}

}  // namespace
}  // namespace rvn::server
