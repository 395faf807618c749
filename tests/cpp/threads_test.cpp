// Readers and a writer on one index: readers run together, a writer excludes them. Run under
// ThreadSanitizer in its own build.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "core/vector_index.h"

namespace {
constexpr int dim = 16;
}

TEST(Threads, ReadersSeeWholeVectorsWhileWriterAdds) {
  VectorIndex idx;
  for (int i = 0; i < 64; ++i) idx.add_vector(std::vector<float>(dim, static_cast<float>(i)));
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 gen(100 + t);
      for (int it = 0; it < 2000; ++it) {
        const int id = std::uniform_int_distribution<int>(0, 63)(gen);
        const std::vector<float> v = idx.get_vector(id);
        for (float x : v)
          if (x != static_cast<float>(id)) torn = true;
        std::vector<float> q(dim, static_cast<float>(id));
        const auto r = idx.search(q, 1);
        if (r.empty() || r[0].second != 0.0f) torn = true;
      }
    });
  threads.emplace_back([&] {
    for (int i = 64; i < 1064; ++i) idx.add_vector(std::vector<float>(dim, static_cast<float>(i)));
  });
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(idx.num_vectors, 1064);
}

TEST(Threads, WriterExcludesReaders) {
  VectorIndex idx;
  idx.add_vector({1.0f});
  std::atomic<bool> writer_done{false};
  std::unique_lock<std::shared_mutex> writer(idx.rw_mutex);
  std::thread reader([&] {
    idx.get_vector(0);  // blocks until the writer lets go
    EXPECT_TRUE(writer_done.load());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  writer_done = true;
  writer.unlock();
  reader.join();
}

TEST(Threads, ReadersShareTheLock) {
  VectorIndex idx;
  idx.add_vector({1.0f});
  std::shared_lock<std::shared_mutex> held(idx.rw_mutex);
  // Another thread's reader must get in while this one holds the shared side.
  std::thread reader([&] { EXPECT_EQ(idx.get_vector(0)[0], 1.0f); });
  reader.join();
}
