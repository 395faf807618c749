// Readers and a writer on one index: readers run together, a writer excludes them, and readers
// never keep a waiting writer out. Run under ThreadSanitizer in its own build.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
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
// Bounds every wait on another thread, so that a lock held where it should not be fails the
// test instead of hanging it.
constexpr auto patience = std::chrono::seconds(10);
}  // namespace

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
  std::unique_lock<std::shared_mutex> writer(idx.rw_mutex);
  std::future<std::vector<float>> read =
      std::async(std::launch::async, [&] { return idx.get_vector(0); });
  // A reader that ignored the writer would finish at once; one that waits is still waiting.
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  writer.unlock();
  ASSERT_EQ(read.wait_for(patience), std::future_status::ready);
  EXPECT_EQ(read.get(), std::vector<float>{1.0f});
}

TEST(Threads, ReadersShareTheLock) {
  VectorIndex idx;
  idx.add_vector({1.0f});
  struct Reader {
    const char* name;
    std::function<float()> read;
    float expected;
  };
  const Reader readers[] = {
      {"get_vector", [&] { return idx.get_vector(0)[0]; }, 1.0f},
      {"search", [&] { return idx.search({3.0f}, 1).at(0).second; }, 4.0f},
  };
  for (const auto& [name, read, expected] : readers) {
    SCOPED_TRACE(name);
    std::shared_lock<std::shared_mutex> held(idx.rw_mutex);
    // Another thread's reader must get in while this one holds the shared side. If readers
    // excluded each other it would wait for `held`: let go after a bounded wait so it can finish.
    std::future<float> got = std::async(std::launch::async, read);
    const std::future_status status = got.wait_for(patience);
    held.unlock();
    EXPECT_EQ(status, std::future_status::ready) << "a reader waited for another reader";
    EXPECT_EQ(got.get(), expected);
  }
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

// Readers probe the clusters while a writer keeps replacing centroids and lists, by training and
// by loading a saved index of another size: every answer must come from one whole index.
TEST(Threads, ReadersProbeClustersWhileTheIndexIsReplaced) {
  constexpr int cdim = 6, count = 120, k = 5;
  VectorIndex idx, exact;
  std::mt19937 gen(11);
  std::uniform_int_distribution<int> coord(-8, 8);
  auto random_vector = [&] {
    std::vector<float> v(cdim);
    for (float& x : v) x = static_cast<float>(coord(gen));
    return v;
  };
  for (int i = 0; i < count; ++i) {
    const std::vector<float> v = random_vector();
    idx.add_vector(v);
    exact.add_vector(v);
  }
  std::vector<std::vector<float>> queries;
  std::vector<std::vector<float>> expected;  // exhaustive distances, which any full probe equals
  for (int q = 0; q < 8; ++q) {
    queries.push_back(random_vector());
    std::vector<float> d;
    for (const auto& [id, dist] : exact.search(queries.back(), k)) d.push_back(dist);
    expected.push_back(d);
  }
  std::cout.setstate(std::ios::failbit);  // the writer's status lines say nothing here
  idx.build_index(9, 1);
  const std::string path = temp_file("swap.ivf");
  idx.save_index(path);

  std::vector<std::thread> readers;
  for (unsigned seed = 1; seed <= 2; ++seed)
    readers.emplace_back([&, seed] {
      std::mt19937 rng(seed);
      for (int it = 0; it < 300; ++it) {
        const size_t q = rng() % queries.size();
        std::vector<float> got;
        for (const auto& [id, dist] : idx.search(queries[q], k, /*nprobe=*/1 << 30))
          got.push_back(dist);
        ASSERT_EQ(got, expected[q]) << "iteration " << it;
        for (const auto& [id, dist] : idx.search(queries[q], k, /*nprobe=*/2)) {
          ASSERT_GE(id, 0);
          ASSERT_LT(id, count);
        }
        std::shared_lock<std::shared_mutex> lock(idx.rw_mutex);
        ASSERT_EQ(idx.centroids.size(), idx.inverted_lists.size());
        size_t listed = 0;
        for (const auto& list : idx.inverted_lists) listed += list.size();
        ASSERT_EQ(listed, static_cast<size_t>(count));
      }
    });
  for (int i = 0; i < 30; ++i) {
    if (i % 2)
      idx.load_index(path);
    else
      idx.build_index(4 + i % 5, 1);
  }
  for (std::thread& t : readers) t.join();
  std::cout.clear();
  std::remove(path.c_str());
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
