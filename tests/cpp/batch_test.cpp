// Batched search and add against the one-query methods, on worker threads and beside a writer.
// The BatchThreads tests also run under ThreadSanitizer in its own build.
#include "batch/batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "core/engine.h"
#include "tests/cpp/test_util.h"

namespace {

constexpr int dim = 12;  // one 8-wide block and a tail

// Rows lie end to end, so row r starts at r * dim. The fixed seed makes repeated calls give the
// same rows, and the many ties make the order among equal distances part of what the id
// comparisons check.
std::vector<float> random_rows(size_t n, int seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> value(-4, 4);  // small integers: many exact ties
  std::vector<float> rows(n * dim);
  for (float& x : rows) x = static_cast<float>(value(gen));
  return rows;
}

// Both arrays are row-major and parallel: entry j of query r is at r * width + j in each. The
// width is not stored, so readers derive it from the sizes or must already know it.
struct Answer {
  std::vector<int64_t> ids;
  std::vector<float> dists;
};

Answer batch_search(VectorIndex& idx, const std::vector<float>& queries, int k, int nprobe,
                    const char* metric, int threads) {
  const size_t n = queries.size() / dim;
  // The row width comes from the index and k, and the same number sizes both buffers and goes to
  // the search as the row stride, so the two cannot disagree.
  const int width = batch::answer_width(idx, k);
  Answer a{std::vector<int64_t>(n * width), std::vector<float>(n * width)};
  engine::search_many(idx, queries.data(), n, dim, k, nprobe, metric, threads, width, a.ids.data(),
                      a.dists.data());
  return a;
}

// Row r of the answer is idx.search(query r) padded to width, bit for bit.
void expect_rows_match(VectorIndex& idx, const std::vector<float>& queries, const Answer& a, int k,
                       int nprobe, const char* metric) {
  const size_t n = queries.size() / dim;
  // The width is recovered from the answer's size; the test for n == 0 avoids dividing by zero on
  // an empty batch.
  const size_t width = n == 0 ? 0 : a.ids.size() / n;
  for (size_t r = 0; r < n; ++r) {
    const std::vector<float> q(queries.begin() + r * dim, queries.begin() + (r + 1) * dim);
    const auto one = idx.search(q, k, nprobe, metric);
    for (size_t j = 0; j < width; ++j) {
      SCOPED_TRACE(testing::Message() << "row " << r << " entry " << j);
      // A one-query search may return fewer than width results; the entries after them must be
      // padding, id -1 with an infinite distance.
      if (j < one.size()) {
        EXPECT_EQ(a.ids[r * width + j], one[j].first);
        EXPECT_EQ(bits(a.dists[r * width + j]), bits(one[j].second));
      } else {
        EXPECT_EQ(a.ids[r * width + j], -1);
        EXPECT_TRUE(std::isinf(a.dists[r * width + j]));
      }
    }
  }
}

// Batches on three threads while another thread adds vectors and flips the kernel: every row
// holds a full answer of ids that exist, nearest first.
void search_beside_a_writer(VectorIndex& idx) {
  const std::vector<float> queries = random_rows(64, 4);
  // Written by this thread and read by the writer, hence atomic.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> value(-4, 4);
    for (int i = 0; i < 200 && !stop; ++i) {
      std::vector<float> v(dim);
      for (float& x : v) x = static_cast<float>(value(gen));
      idx.add_vector(v);
      // The flip comes at i = 0, 50, 100 and 150, passing true, false, true, false.
      if (i % 50 == 0) idx.set_simd(i % 100 == 0);
    }
  });
  for (int round = 0; round < 5; ++round) {
    // The checks below step through rows by a literal 3, which relies on the answer width being 3
    // for k = 3.
    const Answer a = batch_search(idx, queries, 3, 2, "eucl", 3);
    // Every answer's ids exist, and rows hold a full, ordered answer.
    for (size_t r = 0; r < queries.size() / dim; ++r)
      for (size_t j = 0; j < 3; ++j) {
        // A padding entry has id -1, so this also shows that the row is full.
        EXPECT_GE(a.ids[r * 3 + j], 0);
        if (j > 0) {
          // Equal neighbours are allowed because the integer data gives ties.
          EXPECT_LE(a.dists[r * 3 + j - 1], a.dists[r * 3 + j]);
        }
      }
  }
  // The lambda holds references to stop and idx, so the thread must be joined before this function
  // returns. The checks above use EXPECT, which carries on after a failure and so cannot skip the
  // join.
  stop = true;
  writer.join();
}

}  // namespace

TEST(Batch, SearchRowsAreOneQuerySearchesForEveryKernel) {
  for (const KernelCase& kc : kernel_cases) {
    SCOPED_TRACE(kc.name);
    VectorIndex idx;
    idx.set_simd(kc.simd);
    const std::vector<float> base = random_rows(300, 1);
    batch::add(idx, base.data(), 300, dim);
    const std::vector<float> queries = random_rows(37, 2);  // not a multiple of any block
    // This pass runs before build_index, so it covers the untrained index; the one after it probes
    // 3 of 7 clusters.
    for (int threads : {1, 3}) {
      expect_rows_match(idx, queries, batch_search(idx, queries, 5, 1, kc.metric, threads), 5, 1,
                        kc.metric);
    }
    idx.build_index(7, 3, kc.metric);
    expect_rows_match(idx, queries, batch_search(idx, queries, 5, 3, kc.metric, 2), 5, 3,
                      kc.metric);
  }
}

TEST(Batch, SearchWithRowProbesIsEachRowsOwnSearch) {
  VectorIndex idx;
  const std::vector<float> base = random_rows(300, 7);
  batch::add(idx, base.data(), 300, dim);
  idx.build_index(7, 3, "eucl");
  const std::vector<float> queries = random_rows(37, 8);
  const size_t n = queries.size() / dim;
  // Besides ordinary counts this has zero, a negative and one above the 7 clusters. Row r takes
  // entry r % 6, so row 5 asks for 50 and row 6 for 0 again.
  const int32_t counts[] = {0, -1, 1, 2, 7, 50};
  std::vector<int32_t> probes(n);
  for (size_t r = 0; r < n; ++r) probes[r] = counts[r % 6];
  for (int threads : {1, 3}) {
    const int width = batch::answer_width(idx, 5);
    Answer a{std::vector<int64_t>(n * width), std::vector<float>(n * width)};
    engine::search_many_probes(idx, queries.data(), n, dim, 5, probes.data(), "eucl", threads,
                               width, a.ids.data(), a.dists.data());
    for (size_t r = 0; r < n; ++r) {
      SCOPED_TRACE(testing::Message() << "row " << r);
      const std::vector<float> q(queries.begin() + r * dim, queries.begin() + (r + 1) * dim);
      // Cutting out a single row lets expect_rows_match see n = 1 and compare it with a search
      // using that row's own probe count.
      const Answer row{{a.ids.begin() + r * width, a.ids.begin() + (r + 1) * width},
                       {a.dists.begin() + r * width, a.dists.begin() + (r + 1) * width}};
      expect_rows_match(idx, q, row, 5, probes[r], "eucl");
    }
  }
}

TEST(BatchThreads, SearchBesideAWriterAnswersSomeStateOfTheIndex) {
  for (bool trained : {false, true}) {
    SCOPED_TRACE(trained ? "trained" : "untrained");
    VectorIndex idx;
    const std::vector<float> base = random_rows(200, 3);
    batch::add(idx, base.data(), 200, dim);
    if (trained) idx.build_index(5, 2);
    search_beside_a_writer(idx);
  }
}

TEST(BatchThreads, AddIsAllOrNothing) {
  VectorIndex idx;
  const std::vector<float> rows = random_rows(10, 6);
  batch::add(idx, rows.data(), 10, dim);
  // The 11 floats claimed here still lie inside rows, so only the dimension is wrong. Both the
  // count and the stored floats must then stay as the first add left them, 10 vectors and 120
  // floats.
  EXPECT_THROW(batch::add(idx, rows.data(), 1, dim - 1), std::runtime_error);
  EXPECT_EQ(idx.num_vectors, 10);
  EXPECT_EQ(idx.data.size(), size_t{10} * dim);
}
