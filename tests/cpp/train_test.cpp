// K-Means training: the blocked distances against the kernels bit for bit, the nearest-centroid
// rule, the index's invariants after training, and a failed training that changes nothing.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/vector_index.h"
#include "kernels/panel.h"
#include "tests/cpp/test_util.h"

namespace {

std::vector<float> random_floats(size_t count, std::mt19937& gen) {
  std::normal_distribution<float> normal(0.0f, 10.0f);
  std::vector<float> out(count);
  for (float& f : out) f = normal(gen);
  return out;
}

std::vector<std::vector<float>> rows_of(const std::vector<float>& flat, size_t count, int dim) {
  std::vector<std::vector<float>> out(count);
  for (size_t i = 0; i < count; ++i)
    out[i].assign(flat.begin() + i * dim, flat.begin() + (i + 1) * dim);
  return out;
}

struct Nearest {
  int id;
  float dist;
};

// What the assignment pass must find: a scan in centroid order with a strict < from FLT_MAX.
Nearest scan_nearest(DistanceFn fn, const float* v, const std::vector<std::vector<float>>& cents,
                     int dim) {
  Nearest best{-1, FLT_MAX};
  for (size_t c = 0; c < cents.size(); ++c) {
    const float d = fn(v, cents[c].data(), dim);
    if (d < best.dist) best = {static_cast<int>(c), d};
  }
  return best;
}

}  // namespace

// Dimensions around the 8-float block and the tail, centroid slots in every lane of partly filled
// groups, and vector counts that leave every remainder of the row blocking (some swept again as
// one whole block over the last rows, which must change no value). Each centroid is
// placed alone among NaN centroids, which never win, so the pass must return exactly that pair's
// distance. Zero rows on both sides take the cosine kernels' zero-norm path; a zero vector is at
// cosine distance 1 even from a NaN centroid, so there the first slot wins the tie.
TEST(TrainBlocked, DistancesMatchKernelsBitForBit) {
  std::mt19937 gen(7);
  for (const KernelCase& k : kernel_cases)
    for (int dim : {1, 7, 8, 9, 15, 16, 17, 100, 128})
      for (size_t num_cents : {1, 3, 9, 17})
        for (size_t count : {1, 2, 3, 4, 5, 6, 10, 11, 16}) {
          std::vector<float> x = random_floats(count * dim, gen);
          std::vector<float> c_flat = random_floats(num_cents * dim, gen);
          if (count > 2) std::fill_n(x.begin() + dim, dim, 0.0f);
          if (num_cents > 2) std::fill_n(c_flat.begin() + 2 * dim, dim, 0.0f);
          const auto cents = rows_of(c_flat, num_cents, dim);
          DistancePanel panel(k.kind(), dim);
          std::vector<int> best(count);
          std::vector<float> best_dist(count);
          for (size_t c = 0; c < num_cents; ++c) {
            std::vector<std::vector<float>> alone(num_cents, std::vector<float>(dim, NAN));
            alone[c] = cents[c];
            panel.set_vectors(alone);
            panel.nearest(x.data(), count, best.data(), best_dist.data());
            for (size_t i = 0; i < count; ++i) {
              const float want = k.fn(x.data() + i * dim, cents[c].data(), dim);
              const bool zero_row = count > 2 && i == 1;
              ASSERT_EQ(best[i], k.cosine && zero_row ? 0 : static_cast<int>(c))
                  << k.name << " dim=" << dim << " i=" << i;
              ASSERT_EQ(bits(best_dist[i]), bits(want))
                  << k.name << " dim=" << dim << " centroids=" << num_cents << " count=" << count
                  << " i=" << i << " c=" << c << " got=" << best_dist[i] << " want=" << want;
            }
          }
        }
}

// Duplicated centroids make exact ties across lanes and groups; non-finite and huge vectors have
// no distance below FLT_MAX to anything and must come back as -1.
TEST(TrainBlocked, NearestIsFirstCentroidAtSmallestDistance) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 gen(11);
  for (const KernelCase& k : kernel_cases)
    for (int dim : {1, 9, 32})
      for (size_t num_cents : {1, 5, 19, 33}) {
        // Small integers make many exact ties among distances.
        std::uniform_int_distribution<int> small(-2, 2);
        std::vector<float> c_flat(num_cents * dim);
        for (float& f : c_flat) f = static_cast<float>(small(gen));
        auto cents = rows_of(c_flat, num_cents, dim);
        for (size_t c = 1; c < num_cents; c += 3) cents[c] = cents[c - 1];
        const size_t count = 23;
        std::vector<float> x(count * dim);
        for (float& f : x) f = static_cast<float>(small(gen));
        x[0] = nan;
        x[dim] = inf;
        x[2 * dim] = 3e38f;  // squared distances overflow to infinity
        DistancePanel panel(k.kind(), dim);
        panel.set_vectors(cents);
        std::vector<int> best(count, -2);
        std::vector<float> best_dist(count);
        panel.nearest(x.data(), count, best.data(), best_dist.data());
        for (size_t i = 0; i < count; ++i) {
          const Nearest want = scan_nearest(k.fn, x.data() + i * dim, cents, dim);
          EXPECT_EQ(best[i], want.id)
              << k.name << " dim=" << dim << " centroids=" << num_cents << " i=" << i;
          EXPECT_EQ(bits(best_dist[i]), bits(want.dist)) << k.name << " dim=" << dim << " i=" << i;
        }
      }
}

// The panel allocates on cache-line boundaries through the aligned operator new; failing each of
// its allocations in turn throws std::bad_alloc and leaves a panel that finds nothing.
TEST(TrainBlocked, PanelAllocationFailureLeavesEmptyPanel) {
  std::mt19937 gen(5);
  const int dim = 12;
  const auto cents = rows_of(random_floats(20 * dim, gen), 20, dim);
  const std::vector<float> x = random_floats(3 * dim, gen);
  for (const KernelCase& k : kernel_cases) {
    SCOPED_TRACE(k.name);
    DistancePanel panel(k.kind(), dim);
    const int failures = fail_each_allocation(
        [&] {
          panel = DistancePanel(k.kind(), dim);  // no capacity left from the last try
          panel.set_vectors(cents);
        },
        [&](long) {
          EXPECT_EQ(panel.size(), 0u);
          EXPECT_EQ(panel.num_stripes(), 0u);
          int best[3];
          float best_dist[3];
          panel.nearest(x.data(), 3, best, best_dist);
          EXPECT_EQ(best[0], -1);
        });
    EXPECT_GE(failures, 5);  // the panel and its four per-slot arrays
    EXPECT_EQ(panel.size(), 20u);
  }
}

namespace {

struct TrainCase {
  const char* name;
  int num_vectors, dim, num_clusters, epochs;
  const char* metric;
  bool simd;
};

const TrainCase train_cases[] = {
    {"eucl-plain", 200, 9, 7, 3, "eucl", false},
    {"eucl-simd", 200, 16, 9, 3, "eucl", true},
    {"cos-plain", 150, 5, 4, 2, "cos", false},
    {"cos-simd", 150, 17, 12, 2, "cos", true},
    {"clusters-equal-vectors", 20, 3, 20, 4, "eucl", true},
    {"no-epochs", 30, 4, 5, 0, "eucl", true},
    {"one-cluster", 30, 4, 1, 2, "cos", false},
};

void fill_random(VectorIndex& idx, int num_vectors, int dim, unsigned seed) {
  std::mt19937 gen(seed);
  for (int i = 0; i < num_vectors; ++i) idx.add_vector(random_floats(dim, gen));
}

}  // namespace

TEST(Train, InvariantsAfterTraining) {
  for (const TrainCase& tc : train_cases) {
    SCOPED_TRACE(tc.name);
    VectorIndex idx;
    fill_random(idx, tc.num_vectors, tc.dim, 3);
    idx.set_simd(tc.simd);
    idx.build_index(tc.num_clusters, tc.epochs, tc.metric);
    ASSERT_TRUE(idx.is_trained);
    ASSERT_EQ(idx.centroids.size(), static_cast<size_t>(tc.num_clusters));
    ASSERT_EQ(idx.inverted_lists.size(), static_cast<size_t>(tc.num_clusters));
    for (const auto& c : idx.centroids) EXPECT_EQ(c.size(), static_cast<size_t>(tc.dim));
    std::vector<int> seen(tc.num_vectors, 0);
    for (const auto& list : idx.inverted_lists) {
      for (size_t j = 0; j < list.size(); ++j) {
        ASSERT_GE(list[j], 0);
        ASSERT_LT(list[j], tc.num_vectors);
        ++seen[list[j]];
        if (j > 0) {
          EXPECT_LT(list[j - 1], list[j]);
        }
      }
    }
    for (int id = 0; id < tc.num_vectors; ++id) {
      EXPECT_EQ(seen[id], 1) << "id " << id;
    }
    if (tc.epochs == 0) {
      EXPECT_EQ(idx.inverted_lists[0].size(), static_cast<size_t>(tc.num_vectors));
    }
  }
}

// A refused or failed training leaves the earlier index exactly as it was.
TEST(Train, FailureKeepsEarlierIndex) {
  VectorIndex idx;
  fill_random(idx, 40, 6, 5);
  idx.build_index(4, 2);
  const auto centroids = idx.centroids;
  const auto lists = idx.inverted_lists;
  EXPECT_THROW(idx.build_index(-1), std::length_error);
  EXPECT_THROW(idx.build_index(41), std::runtime_error);
  EXPECT_THROW(idx.build_index(0), std::runtime_error);
  EXPECT_TRUE(idx.is_trained);
  EXPECT_EQ(idx.centroids, centroids);
  EXPECT_EQ(idx.inverted_lists, lists);

  VectorIndex untrained;
  fill_random(untrained, 3, 2, 6);
  EXPECT_THROW(untrained.build_index(-5), std::length_error);
  EXPECT_FALSE(untrained.is_trained);
  EXPECT_TRUE(untrained.centroids.empty());
  EXPECT_TRUE(untrained.inverted_lists.empty());
}

// Training allocates at every step (the seeds, the panel, the sums, each list); failing each in
// turn must leave the earlier index exactly as it was, and the training must finally succeed.
TEST(Train, FailingAtEveryAllocationKeepsEarlierIndex) {
  VectorIndex idx;
  fill_random(idx, 60, 5, 8);
  idx.build_index(3, 2);
  const auto centroids = idx.centroids;
  const auto lists = idx.inverted_lists;
  // A stream that has failed formats nothing, so the status lines cannot take an allocation.
  struct QuietStdout {
    QuietStdout() { std::cout.setstate(std::ios::failbit); }
    ~QuietStdout() { std::cout.clear(); }
  } quiet;
  auto unchanged = [&](long n) {
    ASSERT_TRUE(idx.is_trained);
    ASSERT_EQ(idx.centroids, centroids) << "allocation " << n;
    ASSERT_EQ(idx.inverted_lists, lists) << "allocation " << n;
  };
  const int failures = fail_each_allocation([&] { idx.build_index(7, 2); }, unchanged);
  EXPECT_GE(failures, 7 + 7);  // at least each new centroid and each non-empty new list
  EXPECT_EQ(idx.centroids.size(), 7u);
  EXPECT_EQ(idx.inverted_lists.size(), 7u);
}
