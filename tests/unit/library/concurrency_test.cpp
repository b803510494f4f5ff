// The ledger under the load of a running service: request and job threads changing it at once,
// and a process killed while it saves.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "director/candidates.h"
#include "library/library.h"
#include "testkit/testkit.h"

extern char** environ;

namespace rvn::library {
namespace {

using testkit::read_text;
using testkit::TempDir;
using testkit::write_text;

TEST(LibraryConcurrency, MixedOperationsLoseNoUpdate) {
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 12;
  TempDir root;
  for (int t = 0; t < THREADS; ++t) {
    write_text(root / ("clip" + std::to_string(t) + ".mp4"), "content " + std::to_string(t));
  }
  write_text(root / "shared.mp4", "shared content");
  Library lib(root.path());
  std::vector<std::string> ids(THREADS);
  for (int t = 0; t < THREADS; ++t)
    ids[t] = fingerprint(root / ("clip" + std::to_string(t) + ".mp4"));
  const std::string shared = fingerprint(root / "shared.mp4");
  lib.scan();

  // Every save must leave a file that parses: a reader watches it the whole time.
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, unparsable{0};
  std::thread reader([&] {
    while (!done) {
      std::string text = read_text(lib.ledger_path());
      if (!core::parse_json(text)) ++unparsable;
      ++reads;
    }
  });

  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int t = 0; t < THREADS; ++t) {
    workers.emplace_back([&, t] {
      try {
        const std::string& id = ids[t];
        Json segments = Json::array();
        for (int r = 0; r < ROUNDS; ++r) {
          const double kill = 2.0 * (r + 1);
          const std::string job = "job" + std::to_string(t) + "_" + std::to_string(r);
          switch (r % 5) {
            case 0:
              if (lib.scan().size() != THREADS + 1) ++failures;
              break;
            case 1:
              lib.set_review(director::segment_id(id, 2.0), r % 2 ? "Rejected" : "Available");
              break;
            default:
              break;
          }
          segments.push_back({{"kill", kill}, {"kind", "elim"}, {"confidence", 0.9}});
          lib.set_segments(id, segments);
          // Each thread renders its own moment and one moment of the shared clip.
          Json items = Json::array({{{"id", id}, {"kill", kill}}, {{"id", shared}, {"kill", 1.0}}});
          if (lib.mark_render_pending(items, job + ".mp4", "HYPE", job) != 2) ++failures;
          if (lib.resolve_render(job, r % 2 == 0) != 2) ++failures;
        }
      } catch (const std::exception& e) {
        ++failures;
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(unparsable, 0) << "of " << reads << " reads";
  EXPECT_GT(reads, 0);

  // Everything every thread did is there, in memory and in a ledger loaded afresh from disk.
  Library reloaded(root.path());
  for (const Library* view : {&lib, &reloaded}) {
    for (int t = 0; t < THREADS; ++t) {
      Json entry = view->get(ids[t]).value();
      ASSERT_EQ(entry["segments"].size(), static_cast<size_t>(ROUNDS));
      ASSERT_EQ(entry["segment_history"].size(), static_cast<size_t>(ROUNDS));
      for (int r = 0; r < ROUNDS; ++r) {
        const Json& uses =
            entry["segment_history"][director::segment_id(ids[t], 2.0 * (r + 1))]["uses"];
        ASSERT_EQ(uses.size(), 1u);
        EXPECT_EQ(uses[0]["status"], r % 2 == 0 ? "accepted" : "declined");
      }
      EXPECT_EQ(entry["used_in"].size(), static_cast<size_t>((ROUNDS + 1) / 2));
      int last_review_round = 1;
      for (int r = 0; r < ROUNDS; ++r) {
        if (r % 5 == 1) last_review_round = r;
      }
      EXPECT_EQ(entry["segment_history"][director::segment_id(ids[t], 2.0)]["review"]["status"],
                last_review_round % 2 ? "Rejected" : "Available");
    }
    Json shared_entry = view->get(shared).value();
    EXPECT_EQ(shared_entry["segment_history"][director::segment_id(shared, 1.0)]["uses"].size(),
              static_cast<size_t>(THREADS * ROUNDS));
    EXPECT_EQ(shared_entry["used_in"].size(), static_cast<size_t>(THREADS * ((ROUNDS + 1) / 2)));
  }
}

// The state the saving process writes at step n; every field derives from n, so a file mixing
// two saves, or cut short, is caught.
Json meta_for(int n) {
  return {{"n", n}, {"check", n * 7}, {"pad", std::string(static_cast<size_t>(n % 40) * 512, 'x')}};
}

[[noreturn]] void save_forever(const fs::path& folder, const std::string& id) {
  try {
    Library lib(folder);
    int n = lib.get(id).value()["meta"].value("n", 0);
    for (;;) lib.set_meta(id, meta_for(++n));
  } catch (...) {
  }
  ::_exit(3);
}

// This test binary started again by the crash test becomes the saving process, before any test
// runs (a fresh process: no threads of the parent, as in a real crash of the service).
const bool saving_process_started = [] {
  const char* folder = std::getenv("RVN_LEDGER_SAVER_DIR");
  const char* clip = std::getenv("RVN_LEDGER_SAVER_CLIP");
  if (folder && clip) save_forever(folder, clip);
  return false;
}();

int saved_step(const fs::path& ledger, const std::string& id) {
  auto disk = core::parse_json(read_text(ledger));
  if (!disk) return -1;
  return (*disk)["clips"][id]["meta"].value("n", 0);
}

TEST(LibraryCrash, KilledWhileSavingLeavesACompleteEarlierState) {
  ASSERT_FALSE(saving_process_started);
  TempDir root;
  write_text(root / "a.mp4", "abc");
  const std::string id = fingerprint(root / "a.mp4");
  { Library(root.path()).scan(); }

  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 40000);

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.push_back(*e);
  env_text.push_back("RVN_LEDGER_SAVER_DIR=" + root.path().string());
  env_text.push_back("RVN_LEDGER_SAVER_CLIP=" + id);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};

  int last_n = 0;
  for (int round = 0; round < 8; ++round) {
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, self, nullptr, nullptr, argv, envp.data()), 0);
    // Let it get going (start-up time varies a lot, under sanitizers most of all), then kill it
    // at a random moment of its save loop.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (saved_step(root / "library.json", id) <= last_n &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process stopped on its own";

    auto disk = core::parse_json(read_text(root / "library.json"));
    ASSERT_TRUE(disk.has_value()) << "round " << round;
    const Json& meta = (*disk)["clips"][id]["meta"];
    const int n = meta.value("n", 0);
    EXPECT_GT(n, last_n) << "round " << round;
    EXPECT_EQ(meta, meta_for(n));
    EXPECT_EQ((*disk)["clips"][id]["name"], "a.mp4");
    last_n = n;
  }
}

}  // namespace
}  // namespace rvn::library
