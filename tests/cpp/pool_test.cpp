// The worker pool: every unit once, errors and checks end a call, calls from many threads and
// nested calls share the helpers. The ThreadsPool tests also run under ThreadSanitizer.
#include "core/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(ThreadsPool, RunsEveryUnitOnceWhateverTheThreadCount) {
  for (int threads : {1, 2, 5, 64}) {
    for (size_t units : {size_t{0}, size_t{1}, size_t{3}, size_t{1000}}) {
      std::vector<std::atomic<int>> seen(units);
      pool::run(threads, units, [&](size_t u) { seen[u].fetch_add(1); });
      for (size_t u = 0; u < units; ++u) EXPECT_EQ(seen[u].load(), 1) << threads << " " << u;
    }
  }
}

TEST(ThreadsPool, TheFirstErrorStopsLaterUnitsAndReachesTheCaller) {
  for (int threads : {1, 4}) {
    std::atomic<int> ran{0};
    EXPECT_THROW(pool::run(threads, 10000,
                           [&](size_t u) {
                             ran.fetch_add(1);
                             if (u == 10) throw std::runtime_error("unit 10");
                           }),
                 std::runtime_error);
    // On one thread the units run in order; on several, those taken before the failure finish.
    if (threads == 1) {
      EXPECT_EQ(ran.load(), 11);
    }
    // The pool serves the next call as before.
    std::atomic<int> after{0};
    pool::run(threads, 100, [&](size_t) { after.fetch_add(1); });
    EXPECT_EQ(after.load(), 100);
  }
}

TEST(ThreadsPool, ACheckThatThrowsEndsTheCallOnTheCallingThread) {
  const std::thread::id caller = std::this_thread::get_id();
  for (int threads : {1, 3}) {
    std::atomic<int> checks{0}, ran{0};
    EXPECT_THROW(pool::run(
                     threads, 100000, [&](size_t) { ran.fetch_add(1); },
                     [&] {
                       EXPECT_EQ(std::this_thread::get_id(), caller);
                       if (checks.fetch_add(1) == 5) throw std::logic_error("interrupted");
                     }),
                 std::logic_error);
    if (threads == 1) {
      EXPECT_EQ(ran.load(), 5);  // checked before each unit
    }
  }
}

TEST(ThreadsPool, CallsFromManyThreadsAndNestedCallsAllFinish) {
  std::atomic<long> total{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t)
    callers.emplace_back([&] {
      pool::run(4, 20, [&](size_t) {
        pool::run(3, 10, [&](size_t u) { total.fetch_add(static_cast<long>(u)); });
      });
    });
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(total.load(), 6L * 20 * 45);
}

TEST(ThreadsPool, CountsTheCpusOfTheAffinityMask) {
  EXPECT_GE(pool::cpu_count(), 1);
  EXPECT_LE(pool::cpu_count(), static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace
