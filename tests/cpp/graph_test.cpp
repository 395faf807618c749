// The proximity graph built and searched on several threads (also run under ThreadSanitizer), its
// distances against the exported kernels, and a file whose neighbour ids were scrambled.
#include "core/graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "tests/cpp/test_util.h"

namespace {

// Builds proximity graphs over seeded random vectors and measures their answers against exhaustive
// search. One helper fills an index and another runs a batch of queries, checks each answer and
// returns the recall, which the tests compare with a floor. The graph does not carry the vectors
// for a search: each call is handed the index again, so ids in the graph must match row numbers in
// that index.
constexpr int dim = 20;  // two 8-wide blocks and a tail
constexpr size_t rows = 1500;

void fill(VectorIndex& idx, int seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> value;
  std::vector<float> data(rows * dim);
  for (float& x : data) x = value(gen);
  idx.append_nolock(data.data(), rows, dim);
}

// Checks every answer's distances against the kernel and its order, and returns the recall@10
// against the exhaustive search.
double check_answers(VectorIndex& idx, const graph::Graph& g, const char* metric, int threads) {
  // 50 queries of 10 answers make 500 slots, so the callers' floor of 0.85 needs at least 425 true
  // neighbours.
  const size_t n = 50, k = 10;
  std::vector<float> queries(n * dim);
  std::mt19937 gen(9);
  std::normal_distribution<float> value;
  for (float& x : queries) x = value(gen);
  std::vector<int64_t> ids(n * k);
  std::vector<float> dists(n * k);
  graph::SearchParams params;
  params.ef = 64;
  params.rerank = 64;
  g.search_many_nolock(idx, queries.data(), n, params, threads, k, ids.data(), dists.data());
  // The kernel must follow both the metric and use_simd, since the scalar and SIMD versions may
  // round differently and the comparison below is bit for bit.
  const DistanceFn fn = metric[0] == 'c' ? (idx.use_simd ? cosine_dist_simd : cosine_dist)
                                         : (idx.use_simd ? euclidean_dist_simd : euclidean_dist);
  size_t found = 0;
  for (size_t r = 0; r < n; ++r) {
    const float* q = queries.data() + r * dim;
    // The index is never trained here, so this scans every row and the probe count of 1 does not
    // narrow it.
    const auto truth = idx.search(std::vector<float>(q, q + dim), static_cast<int>(k), 1, metric);
    for (size_t j = 0; j < k; ++j) {
      const int64_t id = ids[r * k + j];
      EXPECT_EQ(bits(dists[r * k + j]), bits(fn(idx.raw_vec_ptr(static_cast<int>(id)), q, dim)));
      if (j > 0) {
        // Equal distances must be ordered by ascending id; the strict comparison also rejects the
        // same id returned twice in a row.
        EXPECT_TRUE(dists[r * k + j - 1] < dists[r * k + j] ||
                    (dists[r * k + j - 1] == dists[r * k + j] && ids[r * k + j - 1] < id));
      }
      for (const auto& t : truth) found += t.first == id;
    }
  }
  return static_cast<double>(found) / static_cast<double>(n * k);
}

TEST(GraphThreads, BuildAndSearchOnSeveralThreads) {
  for (const char* metric : {"eucl", "cos"}) {
    for (bool simd : {false, true}) {
      VectorIndex idx;
      fill(idx, 1);
      idx.use_simd = simd;
      graph::BuildParams params;
      params.degree = 16;
      params.ef_construction = 48;
      params.threads = 4;
      const graph::Graph g = graph::Graph::build_nolock(idx, metric, params);
      EXPECT_GE(check_answers(idx, g, metric, 4), 0.85) << metric;
    }
  }
}

TEST(GraphThreads, AddsOnSeveralThreads) {
  VectorIndex idx;
  fill(idx, 2);
  VectorIndex half;
  // Copies the first 750 rows, so ids 0 to 749 name the same vectors in both indexes and the graph
  // built on half stays valid for idx.
  half.append_nolock(idx.data.data(), rows / 2, dim);
  graph::BuildParams params;
  params.degree = 16;
  params.ef_construction = 48;
  params.threads = 3;
  graph::Graph g = graph::Graph::build_nolock(half, "eucl", params);
  // Adding from the larger index must link just the 750 rows the graph lacks, and report that
  // count.
  EXPECT_EQ(g.add_nolock(idx, 3), rows - rows / 2);
  EXPECT_GE(check_answers(idx, g, "eucl", 2), 0.85);
}

TEST(Graph, ScrambledNeighbourIdsAreSkipped) {
  VectorIndex idx;
  fill(idx, 3);
  graph::BuildParams params;
  params.degree = 8;
  params.ef_construction = 16;
  const std::string path = temp_file("scrambled.graph");
  graph::Graph::build_nolock(idx, "eucl", params).save(path);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::mt19937 gen(4);
  // Overwrites about a third of the 4-byte words; the bound leaves a trailing partial word
  // untouched.
  for (size_t i = 384; i + 4 <= bytes.size(); i += 4)  // past the header
    if (gen() % 3 == 0) {
      // A random 32-bit value is almost surely far above the 1500 valid rows.
      const uint32_t v = static_cast<uint32_t>(gen());
      std::memcpy(bytes.data() + i, &v, 4);
    }
  write_bytes(path, bytes.data(), bytes.size());
  const graph::Graph g = graph::Graph::load(path);
  const std::vector<float> q(dim, 0.5f);
  graph::SearchParams sp;
  const auto answer = g.search_nolock(idx, q.data(), sp);
  EXPECT_EQ(answer.size(), 10u);
  // The cast turns a negative id into a huge value, so this one comparison checks both ends of the
  // range.
  for (const auto& [id, dist] : answer) EXPECT_LT(static_cast<size_t>(id), rows);
}

}  // namespace
