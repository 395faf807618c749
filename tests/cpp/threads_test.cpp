// Readers and a writer on one index: readers run together, a writer excludes them, and readers
// never keep a waiting writer out. Run under ThreadSanitizer in its own build.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/vector_index.h"
#include "tests/cpp/test_util.h"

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

// Readers search and read while a writer keeps replacing the mapping with files of other
// lengths: the lock must keep every reader off a mapping that is being unmapped.
TEST(Threads, ReadersNeverSeeAReplacedMapping) {
  constexpr int dim = 8;
  std::vector<std::string> paths;
  for (int n : {64, 3, 200}) {
    std::vector<float> words;
    for (int i = 0; i < n; ++i) {
      float d;
      const int32_t dim_field = dim;
      std::memcpy(&d, &dim_field, sizeof d);
      words.push_back(d);
      for (int j = 0; j < dim; ++j) words.push_back(static_cast<float>(n));
    }
    paths.push_back(temp_file("race" + std::to_string(n) + ".fvecs"));
    write_bytes(paths.back(), words.data(), words.size() * sizeof(float));
  }

  VectorIndex idx;
  idx.load_fvecs(paths[0]);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (unsigned seed = 1; seed <= 2; ++seed) {
    readers.emplace_back([&idx, &done, seed] {
      std::mt19937 rng(seed);
      const std::vector<float> query(dim, 1.0f);
      for (int i = 0; i < 2000 && !done; ++i) {
        const auto result = idx.search(query, 3);
        // A vector from a file of n records holds n in every component.
        for (const auto& [id, dist] : result)
          ASSERT_TRUE(dist == 63 * 63 * dim || dist == 2 * 2 * dim || dist == 199 * 199 * dim);
        try {
          const std::vector<float> v = idx.get_vector(static_cast<int>(rng() % 200));
          ASSERT_EQ(v.size(), size_t{dim});
          ASSERT_TRUE(v[0] == 64 || v[0] == 3 || v[0] == 200);
        } catch (const std::out_of_range&) {
        }
      }
    });
  }
  std::cout.setstate(std::ios::failbit);  // 300 status lines say nothing here
  for (int i = 0; i < 300; ++i) idx.load_fvecs(paths[i % paths.size()]);
  std::cout.clear();
  done = true;
  for (std::thread& t : readers) t.join();
  for (const std::string& p : paths) std::remove(p.c_str());
}

// Readers that search back to back overlap each other, so the lock is never free of readers; a
// writer gets in only if the readers who arrive after it wait. The wait is bounded: when the
// writes are not done in time the readers stop, so a starved writer fails the test instead of
// hanging it.
TEST(Threads, WriterIsNotStarvedByReadersSearchingBackToBack) {
  constexpr int stored = 4000, writes = 10, readers = 3;
  VectorIndex idx;
  for (int i = 0; i < stored; ++i) idx.add_vector(std::vector<float>(dim, static_cast<float>(i)));
  std::atomic<bool> stop{false};
  std::atomic<int> searching{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < readers; ++t)
    threads.emplace_back([&] {
      const std::vector<float> query(dim, 1.0f);
      bool counted = false;
      while (!stop) {
        idx.search(query, 5);
        if (!counted) counted = true, ++searching;
      }
    });
  while (searching < readers) std::this_thread::yield();

  std::promise<void> written;
  std::future<void> done = written.get_future();
  threads.emplace_back([&] {
    for (int i = 0; i < writes; ++i) idx.add_vector(std::vector<float>(dim, -1.0f));
    written.set_value();
  });
  const bool in_time = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(in_time) << "the writer waited more than 20 s for " << readers << " readers";
  EXPECT_EQ(idx.num_vectors, stored + writes);
}
