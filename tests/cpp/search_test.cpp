// Search from native code: trained states built field by field, which Python cannot reach, and
// the bits of every distance against the exported kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/vector_index.h"
#include "tests/cpp/test_util.h"

namespace {

using Result = std::vector<std::pair<int, float>>;

// A trained state written directly, as a loaded index file could leave it.
void set_trained(VectorIndex& idx, std::vector<std::vector<float>> centroids,
                 std::vector<std::vector<int>> lists) {
  idx.centroids = std::move(centroids);
  idx.inverted_lists = std::move(lists);
  idx.is_trained = true;
}

// One-dimensional vectors at the given positions.
void add_points(VectorIndex& idx, std::initializer_list<float> points) {
  for (float p : points) idx.add_vector({p});
}

// Every returned distance must be exactly what the kernel returns for (stored vector, query).
void expect_kernel_bits(VectorIndex& idx, const std::vector<float>& q, const KernelCase& kc,
                        const Result& got, const std::string& where) {
  for (const auto& [id, dist] : got)
    EXPECT_EQ(bits(dist), bits(kc.fn(idx.raw_vec_ptr(id), q.data(), idx.dim)))
        << where << " metric=" << kc.metric << " simd=" << kc.simd << " id=" << id;
}

}  // namespace

// Centroids at equal distance from the query are ranked by cluster index, so nprobe = 1 probes
// the lower index even when the other cluster holds the nearer vector.
TEST(Search, EqualCentroidsRankByClusterIndex) {
  VectorIndex idx;
  add_points(idx, {-5.0f, 0.5f});  // id 0 far, id 1 near
  set_trained(idx, {{-1.0f}, {1.0f}}, {{0}, {1}});
  EXPECT_EQ(idx.search({0.0f}, 1, 1), (Result{{0, 25.0f}}));
  set_trained(idx, {{1.0f}, {-1.0f}}, {{1}, {0}});
  EXPECT_EQ(idx.search({0.0f}, 1, 1), (Result{{1, 0.25f}}));
}

// Candidates come cluster by cluster, nearest cluster first, each list in stored order. At a tie
// with the k-th distance the candidate met first stays, even against a smaller id met later; the
// kept entries are then sorted by (distance, id).
TEST(Search, TiesKeepTheCandidateMetFirst) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> centroids;
    std::vector<std::vector<int>> lists;
    int k;
    Result want;
  };
  // Ids 0 and 2 both lie at distance 1 from the query 0; id 1 at distance 0.
  const Case cases[] = {
      {"nearer cluster first", {{0.1f}, {5.0f}}, {{2}, {0}}, 1, {{2, 1.0f}}},
      {"later list nearer", {{5.0f}, {0.1f}}, {{0}, {2}}, 1, {{2, 1.0f}}},
      {"stored order in a list", {{0.0f}}, {{2, 1, 0}}, 2, {{1, 0.0f}, {2, 1.0f}}},
      {"smaller id met first", {{0.0f}}, {{0, 1, 2}}, 2, {{1, 0.0f}, {0, 1.0f}}},
      {"kept entries sorted", {{0.0f}}, {{2, 0, 1}}, 3, {{1, 0.0f}, {0, 1.0f}, {2, 1.0f}}},
  };
  for (const Case& c : cases) {
    VectorIndex idx;
    add_points(idx, {1.0f, 0.0f, -1.0f});
    set_trained(idx, c.centroids, c.lists);
    EXPECT_EQ(idx.search({0.0f}, c.k, 2), c.want) << c.name;
  }
}

TEST(Search, IdListedTwiceIsScoredTwice) {
  VectorIndex idx;
  add_points(idx, {3.0f, 1.0f, 2.0f});
  set_trained(idx, {{0.0f}, {9.0f}}, {{1, 0}, {1}});
  EXPECT_EQ(idx.search({0.0f}, 3, 2), (Result{{1, 1.0f}, {1, 1.0f}, {0, 9.0f}}));
}

TEST(Search, ProbeCountDecidesWhichListsAreScored) {
  struct Case {
    int nprobe;
    Result want;
  };
  // Clusters ranked from query 0: cluster 2 (at 0), cluster 0 (at 1), cluster 1 (at 4). Id 3 is in
  // no list, so no probe count ever returns it.
  const Case cases[] = {
      {INT_MIN, {}},
      {-1, {}},
      {0, {}},
      {1, {{2, 0.25f}}},
      {2, {{2, 0.25f}, {0, 1.0f}}},
      {3, {{2, 0.25f}, {0, 1.0f}, {1, 4.0f}}},
      {4, {{2, 0.25f}, {0, 1.0f}, {1, 4.0f}}},
      {INT_MAX, {{2, 0.25f}, {0, 1.0f}, {1, 4.0f}}},
  };
  VectorIndex idx;
  add_points(idx, {1.0f, 2.0f, 0.5f, 0.0f});
  set_trained(idx, {{1.0f}, {2.0f}, {0.0f}}, {{0}, {1}, {2}});
  for (const Case& c : cases) EXPECT_EQ(idx.search({0.0f}, 10, c.nprobe), c.want) << c.nprobe;
}

TEST(Search, TrainedWithoutCentroidsFindsNothing) {
  VectorIndex idx;
  add_points(idx, {1.0f, 2.0f});
  set_trained(idx, {}, {});
  for (int nprobe : {0, 1, INT_MAX}) EXPECT_TRUE(idx.search({0.0f}, 5, nprobe).empty()) << nprobe;
}

TEST(Search, EmptyProbedListsFindNothing) {
  VectorIndex idx;
  add_points(idx, {1.0f});
  set_trained(idx, {{0.0f}, {1.0f}}, {{}, {}});
  EXPECT_TRUE(idx.search({0.0f}, 5, 2).empty());
}

TEST(Search, HugeKReturnsEveryCandidate) {
  VectorIndex idx;
  add_points(idx, {2.0f, 1.0f});
  EXPECT_EQ(idx.search({0.0f}, INT_MAX), (Result{{1, 1.0f}, {0, 4.0f}}));
  set_trained(idx, {{0.0f}}, {{0, 1}});
  EXPECT_EQ(idx.search({0.0f}, INT_MAX, 1), (Result{{1, 1.0f}, {0, 4.0f}}));
}

// Search scores several vectors per step with inlined kernel arithmetic; every distance must still
// carry exactly the bits of the exported kernel, for every kernel, for dimensions that leave a
// tail after the 8-wide body, for counts that leave vectors after the last full step, in both
// storage modes and on both paths.
TEST(Search, DistancesCarryTheKernelsBits) {
  std::mt19937 gen(5);
  std::normal_distribution<float> value(0.0f, 10.0f);
  const int num_vectors = 23;
  for (int dim : {1, 7, 8, 9, 100, 128}) {
    std::vector<std::vector<float>> vecs(num_vectors, std::vector<float>(dim));
    for (auto& v : vecs)
      for (float& x : v) x = value(gen);
    std::fill(vecs[5].begin(), vecs[5].end(), 0.0f);  // zero norm: cosine 1
    std::vector<float> q(dim);
    for (float& x : q) x = value(gen);

    VectorIndex in_memory;
    for (const auto& v : vecs) in_memory.add_vector(v);
    // A mapping as an .fvecs file lays it out: each record leads with its dimension.
    std::vector<float> file;
    for (const auto& v : vecs) {
      file.push_back(0.0f);
      file.insert(file.end(), v.begin(), v.end());
    }
    VectorIndex mapped;
    mapped.use_mmap = true;
    mapped.mmap_ptr = file.data();
    mapped.dim = dim;
    mapped.num_vectors = num_vectors;

    for (VectorIndex* idx : {&in_memory, &mapped}) {
      const std::string mode = idx == &mapped ? "mapped" : "in-memory";
      for (const KernelCase& kc : kernel_cases) {
        idx->use_simd = kc.simd;
        idx->is_trained = false;
        const Result all = idx->search(q, num_vectors, 1, kc.metric);
        ASSERT_EQ(all.size(), static_cast<size_t>(num_vectors));
        expect_kernel_bits(*idx, q, kc, all, mode + " exhaustive dim=" + std::to_string(dim));
        // Three lists in scrambled order, so the probing scan meets scattered ids.
        std::vector<int> ids(num_vectors);
        std::iota(ids.begin(), ids.end(), 0);
        std::shuffle(ids.begin(), ids.end(), gen);
        set_trained(*idx, {vecs[0], vecs[1], vecs[2]},
                    {{ids.begin(), ids.begin() + 6},
                     {ids.begin() + 6, ids.begin() + 11},
                     {ids.begin() + 11, ids.end()}});
        const Result probed = idx->search(q, num_vectors, 3, kc.metric);
        ASSERT_EQ(probed.size(), static_cast<size_t>(num_vectors));
        expect_kernel_bits(*idx, q, kc, probed, mode + " probing dim=" + std::to_string(dim));
        EXPECT_EQ(probed, all) << mode << " metric=" << kc.metric << " simd=" << kc.simd;
      }
    }
    mapped.use_mmap = false;  // not a real mapping: nothing to unmap
    mapped.mmap_ptr = nullptr;
  }
}

// The probed clusters must be exactly the first nprobe of a full ranking in entry order, also when
// far blocks of centroids are given up halfway. Each stored vector equals its centroid and is the
// only id of its list, so the result lists the probed clusters in ranking order with the
// centroids' distances. Near and far centroids alternate, so some blocks of four mix both; 41
// centroids leave one after the last block, and repeated centroids tie at the selection's bound.
TEST(Search, ProbedClustersAreTheRankingsFirst) {
  std::mt19937 gen(11);
  std::normal_distribution<float> value(0.0f, 1.0f);
  const int num_clusters = 41;
  for (int dim : {1, 9, 16, 100}) {
    std::vector<std::vector<float>> cents(num_clusters, std::vector<float>(dim));
    for (int c = 0; c < num_clusters; ++c)
      for (float& x : cents[c]) x = value(gen) * (c % 3 == 0 ? 1.0f : 50.0f);
    cents[20] = cents[3];
    cents[30] = cents[3];
    cents[31] = cents[9];
    std::vector<float> q(dim);
    for (float& x : q) x = value(gen);
    std::vector<std::vector<int>> lists(num_clusters);
    VectorIndex idx;
    for (int c = 0; c < num_clusters; ++c) {
      idx.add_vector(cents[c]);
      lists[c] = {c};
    }
    set_trained(idx, cents, lists);
    for (const KernelCase& kc : kernel_cases) {
      idx.use_simd = kc.simd;
      Result ranking;
      for (int c = 0; c < num_clusters; ++c)
        ranking.emplace_back(c, kc.fn(cents[c].data(), q.data(), dim));
      std::stable_sort(ranking.begin(), ranking.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; });
      for (int nprobe : {1, 2, 3, 5, 13, num_clusters}) {
        const Result want(ranking.begin(), ranking.begin() + nprobe);
        EXPECT_EQ(idx.search(q, num_clusters, nprobe, kc.metric), want)
            << kc.name << " dim=" << dim << " nprobe=" << nprobe;
      }
    }
  }
}

// Lists that are runs of consecutive ids (a store written in list order) are scanned as ranges;
// the same vectors stored in reverse, where every longer list is scattered, must give the same
// answers under the id map. Run lengths cover empty lists, single ids and lengths that are not a
// multiple of the scoring block; the last ids are in no list. Random data leaves no ties.
TEST(Search, RunListsAnswerAsScatteredListsDo) {
  std::mt19937 gen(5);
  std::normal_distribution<float> value(0.0f, 1.0f);
  const std::vector<int> sizes = {7, 0, 1, 37, 4, 13, 2, 30, 0, 6};
  const int listed = std::accumulate(sizes.begin(), sizes.end(), 0), n = listed + 3;
  for (int dim : {3, 16}) {
    std::vector<std::vector<float>> vecs(n, std::vector<float>(dim)), cents;
    for (auto& v : vecs)
      for (float& x : v) x = value(gen);
    std::vector<std::vector<int>> runs, scattered;
    for (int c = 0, at = 0; c < static_cast<int>(sizes.size()); at += sizes[c++]) {
      cents.push_back(sizes[c] ? vecs[at] : std::vector<float>(dim, 9.0f));
      runs.emplace_back(sizes[c]);
      std::iota(runs.back().begin(), runs.back().end(), at);
      scattered.emplace_back();
      for (int id : runs.back()) scattered.back().push_back(n - 1 - id);
    }
    VectorIndex ordered, reversed;
    for (int i = 0; i < n; ++i) {
      ordered.add_vector(vecs[i]);
      reversed.add_vector(vecs[n - 1 - i]);
    }
    set_trained(ordered, cents, runs);
    set_trained(reversed, cents, scattered);
    for (const KernelCase& kc : kernel_cases) {
      ordered.use_simd = reversed.use_simd = kc.simd;
      for (int nprobe : {1, 2, 5, static_cast<int>(sizes.size())})
        for (int k : {1, 10, n}) {
          const std::vector<float>& q = vecs[(nprobe * 31 + k) % n];
          Result want = reversed.search(q, k, nprobe, kc.metric);
          for (auto& [id, dist] : want) id = n - 1 - id;
          const Result got = ordered.search(q, k, nprobe, kc.metric);
          ASSERT_EQ(got.size(), want.size()) << kc.name << " nprobe=" << nprobe << " k=" << k;
          for (size_t r = 0; r < got.size(); ++r) {
            EXPECT_EQ(got[r].first, want[r].first) << kc.name << " nprobe=" << nprobe;
            EXPECT_EQ(bits(got[r].second), bits(want[r].second)) << kc.name;
          }
          expect_kernel_bits(ordered, q, kc, got, "runs");
        }
    }
  }
}
