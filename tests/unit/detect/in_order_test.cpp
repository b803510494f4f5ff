// Work spread over threads with the outcome of one walk: deliveries in item order, the walk
// stopping where a plain loop would, failures in item order, the helper under the caller's cancel
// token, no delivery after a cancel, and the thread count setting.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/error.h"
#include "core/process.h"
#include "detect/locate.h"

namespace rvn::detect {
namespace {

// RVN_DETECT_THREADS for the life of the object.
class ThreadSetting {
 public:
  explicit ThreadSetting(std::optional<std::string> value) {
    if (const char* old = getenv("RVN_DETECT_THREADS")) old_ = old;
    if (value)
      setenv("RVN_DETECT_THREADS", value->c_str(), 1);
    else
      unsetenv("RVN_DETECT_THREADS");
  }
  ~ThreadSetting() {
    if (old_)
      setenv("RVN_DETECT_THREADS", old_->c_str(), 1);
    else
      unsetenv("RVN_DETECT_THREADS");
  }

 private:
  std::optional<std::string> old_;
};

struct Walk {
  std::vector<int> delivered;
  int asked = 0;  // calls of next_task
  std::string failure;
};

// Items 0..n-1 whose work takes uneven time (so helpers finish out of order); the work of
// `throw_at` items fails with their number, `stop_at` ends the walk, `source_fails_at` makes
// next_task fail when asked for that item.
Walk walk(int threads, int n, int stop_at, std::set<int> throw_at, int source_fails_at = -1) {
  Walk w;
  int next = 0;
  try {
    run_in_order(
        [&]() -> ItemTask {
          ++w.asked;
          if (next == source_fails_at) throw Error("source failed at " + std::to_string(next));
          if (next == n) return {};
          int i = next++;
          return [&, i]() -> Delivery {
            std::this_thread::sleep_for(std::chrono::microseconds((i * 7 % 5) * 400));
            if (throw_at.count(i)) throw std::runtime_error("work failed at " + std::to_string(i));
            return [&, i] {
              w.delivered.push_back(i);
              return i != stop_at;
            };
          };
        },
        threads);
  } catch (const std::exception& e) {
    w.failure = e.what();
  }
  return w;
}

std::vector<int> upto(int last) {
  std::vector<int> v;
  for (int i = 0; i <= last; ++i) v.push_back(i);
  return v;
}

TEST(RunInOrder, OutcomeOfOneWalkOnAnyNumberOfThreads) {
  const struct {
    const char* what;
    int n, stop_at;
    std::set<int> throw_at;
    int source_fails_at;
    std::vector<int> delivered;
    std::string failure;
  } cases[] = {
      {"every item, in order", 40, -1, {}, -1, upto(39), ""},
      {"the first false delivery ends the walk", 40, 25, {}, -1, upto(25), ""},
      {"the first failing item in order wins", 40, -1, {14, 9}, -1, upto(8), "work failed at 9"},
      {"a failure after the stop is never seen", 40, 3, {9}, -1, upto(3), ""},
      {"the source's failure comes after the items before it", 40, -1, {}, 5, upto(4),
       "source failed at 5"},
      {"no items", 0, -1, {}, -1, {}, ""},
  };
  for (int threads : {1, 2, 3}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
      Walk w = walk(threads, c.n, c.stop_at, c.throw_at, c.source_fails_at);
      EXPECT_EQ(w.delivered, c.delivered);
      EXPECT_EQ(w.failure, c.failure);
      // The source is not asked again once it has said it is done.
      EXPECT_LE(w.asked, c.n + 1);
    }
  }
}

TEST(RunInOrder, HelperWorksUnderTheCallersCancelToken) {
  // The first item waits until another thread has taken the second, so the helper is seen
  // at work whatever the scheduling; each item records its thread and cancel token.
  auto token = std::make_shared<core::CancelToken>();
  core::CancelScope scope(token);
  std::mutex m;
  std::condition_variable cv;
  bool second_started = false;
  std::set<std::thread::id> threads;
  std::set<core::CancelToken*> tokens;
  int next = 0;
  run_in_order(
      [&]() -> ItemTask {
        if (next == 6) return {};
        int i = next++;
        return [&, i]() -> Delivery {
          std::unique_lock lock(m);
          threads.insert(std::this_thread::get_id());
          tokens.insert(core::current_cancel_token().get());
          if (i == 1) {
            second_started = true;
            cv.notify_all();
          }
          if (i == 0) cv.wait_for(lock, std::chrono::seconds(20), [&] { return second_started; });
          return {};
        };
      },
      2);
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_EQ(tokens, std::set<core::CancelToken*>{token.get()});
}

TEST(RunInOrder, NothingIsDeliveredAfterTheCancel) {
  // One thread is held on the first item until the other has worked five more, as a thread
  // creating its engine or starved under load is; the first delivery cancels the job.
  auto token = std::make_shared<core::CancelToken>();
  core::CancelScope scope(token);
  std::mutex m;
  std::condition_variable cv;
  int worked = 0;
  int next = 0;
  std::vector<int> delivered;
  EXPECT_THROW(run_in_order(
                   [&]() -> ItemTask {
                     core::throw_if_cancelled();  // as the sampled video's reader does
                     if (next == 20) return {};
                     int i = next++;
                     return [&, i]() -> Delivery {
                       std::unique_lock lock(m);
                       if (i == 0)
                         cv.wait_for(lock, std::chrono::seconds(20), [&] { return worked >= 5; });
                       ++worked;
                       cv.notify_all();
                       return [&, i] {
                         delivered.push_back(i);
                         token->cancel();
                         return true;
                       };
                     };
                   },
                   2),
               Cancelled);
  EXPECT_EQ(delivered, std::vector<int>{0});
}

TEST(RunInOrder, ThreadsFromTheSetting) {
  unsigned cores = std::thread::hardware_concurrency();
  int fallback = static_cast<int>(std::clamp(cores, 1u, 4u));
  const struct {
    std::optional<std::string> value;
    int threads;
  } cases[] = {{std::nullopt, fallback}, {"1", 1}, {" 3 ", 3}, {"8", 8},     {"0", fallback},
               {"9", fallback},          {"two", fallback}, {"", fallback}, {"2x", fallback}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ThreadSetting setting(c.value);
    EXPECT_EQ(detect_threads(), c.threads);
  }
}

}  // namespace
}  // namespace rvn::detect
