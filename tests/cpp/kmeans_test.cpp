// The K-Means loop with pruning against the same loop computing every distance: the assignment of
// every epoch, the centroids and the lists must be equal bit for bit, and the rounding margin
// must be what keeps them equal.
#include "core/kmeans.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/cpp/test_util.h"

namespace {

struct Training {
  std::vector<std::vector<int>> assignments;  // one per epoch
  std::vector<std::vector<float>> centroids;
  std::vector<int> last;
  std::vector<EpochDistances> distances;
};

Training train(const std::vector<float>& x, size_t dim,
               const std::vector<std::vector<float>>& start, int epochs,
               distance_impl::DistanceKind kind, bool prune, double margin_scale = 1.0) {
  Training run;
  run.centroids = start;
  KMeansOptions options;
  options.epochs = epochs;
  options.kind = kind;
  options.prune = prune;
  options.margin_scale = margin_scale;
  options.check_bounds = prune;
  options.distances = &run.distances;
  options.after_epoch = [&run](int, const std::vector<int>& a) { run.assignments.push_back(a); };
  run.last = lloyd_kmeans(x.data(), x.size() / dim, dim, run.centroids, options);
  return run;
}

struct DataSet {
  std::vector<float> x;
  std::vector<std::vector<float>> start;
};

// Picks every stride-th vector as a start, as build_index picks stored vectors.
std::vector<std::vector<float>> picks(const std::vector<float>& x, size_t dim, size_t count,
                                      size_t stride) {
  std::vector<std::vector<float>> out;
  for (size_t c = 0; c < count; ++c) {
    const float* v = x.data() + c * stride * dim;
    out.emplace_back(v, v + dim);
  }
  return out;
}

// How many vectors and clusters. Centroids are bounded sixteen to a group, so 12 clusters make
// one group, 40 make three with a last group of eight (one register block), and 57 make four with
// a last group of nine (one full register block and one lane of the next).
struct Shape {
  size_t n, clusters;
};

// Blobs around well-separated centers: the case pruning is for.
DataSet clustered(size_t dim, Shape shape, std::mt19937& gen) {
  std::normal_distribution<float> spread(0.0f, 1.0f), centers(0.0f, 30.0f);
  std::vector<float> center(shape.clusters * dim);
  for (float& f : center) f = centers(gen);
  std::vector<float> x(shape.n * dim);
  for (size_t i = 0; i < shape.n; ++i)
    for (size_t j = 0; j < dim; ++j)
      x[i * dim + j] = center[(i * 7 % shape.clusters) * dim + j] + spread(gen);
  return {x, picks(x, dim, shape.clusters, 3)};
}

// Blobs that overlap: centroids keep moving for many epochs and bounds stay close to the
// distances they bound, so a bound moved too little is soon wrong.
DataSet overlapping(size_t dim, Shape shape, std::mt19937& gen) {
  std::normal_distribution<float> spread(0.0f, 3.0f), centers(0.0f, 2.0f);
  std::vector<float> center(shape.clusters * dim);
  for (float& f : center) f = centers(gen);
  std::vector<float> x(shape.n * dim);
  for (size_t i = 0; i < shape.n; ++i)
    for (size_t j = 0; j < dim; ++j)
      x[i * dim + j] = center[(i * 5 % shape.clusters) * dim + j] + spread(gen);
  return {x, picks(x, dim, shape.clusters, 1)};
}

DataSet random_normal(size_t dim, Shape shape, std::mt19937& gen) {
  std::normal_distribution<float> normal(0.0f, 10.0f);
  std::vector<float> x(shape.n * dim);
  for (float& f : x) f = normal(gen);
  return {x, picks(x, dim, shape.clusters, 1)};
}

// Few distinct small-integer vectors, many copies of each: exact ties everywhere, duplicated
// starts and clusters that empty.
DataSet duplicates(size_t dim, Shape shape, std::mt19937& gen) {
  std::uniform_int_distribution<int> small(-1, 1), which(0, 5);
  std::vector<float> distinct(6 * dim);
  for (float& f : distinct) f = static_cast<float>(small(gen));
  std::vector<float> x(shape.n * dim);
  for (size_t i = 0; i < shape.n; ++i)
    std::copy_n(distinct.begin() + which(gen) * dim, dim, x.begin() + i * dim);
  return {x, picks(x, dim, shape.clusters, 1)};
}

// Vectors on the bisector of two starting points and one float step to either side of it, so
// that the two distances differ by the last bits or not at all, epoch after epoch. Starting
// points of equal norm put the bisector at equal cosine distance too.
DataSet near_ties(size_t dim, Shape shape, std::mt19937& gen) {
  std::normal_distribution<float> normal(0.0f, 4.0f);
  const size_t clusters = shape.clusters;
  std::vector<float> x(shape.n * dim);
  for (size_t i = 0; i < clusters * dim; ++i) x[i] = std::round(normal(gen));
  // Every other start is a permutation (with signs) of the one before: the same norm.
  for (size_t c = 1; c < clusters; c += 2)
    for (size_t j = 0; j < dim; ++j)
      x[c * dim + j] = (j % 2 ? -1.0f : 1.0f) * x[(c - 1) * dim + (j + 1) % dim];
  for (size_t i = clusters; i < shape.n; ++i) {
    const size_t a = i % clusters;
    const size_t b = i % 4 == 0 ? (a ^ 1) % clusters : (i * 5 + 1) % clusters;
    const float* p = x.data() + a * dim;
    const float* q = x.data() + b * dim;
    for (size_t j = 0; j < dim; ++j) {
      float mid = 0.5f * (p[j] + q[j]);
      if (i % 3 == 1 && j == i % dim) mid = std::nextafter(mid, INFINITY);
      if (i % 3 == 2 && j == i % dim) mid = std::nextafter(mid, -INFINITY);
      x[i * dim + j] = mid;
    }
  }
  return {x, picks(x, dim, clusters, 1)};
}

// NaN, infinite and overflowing vectors, zero vectors (cosine's zero-norm rule) and vectors whose
// squares vanish, among clustered ones: they take the exact kernel while the others are pruned.
DataSet non_finite_vectors(size_t dim, Shape shape, std::mt19937& gen) {
  DataSet d = clustered(dim, shape, gen);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const size_t n = shape.n;
  for (size_t i : {5, 40, 41, 100}) d.x[i % n * dim] = nan;
  for (size_t i : {7, 70}) d.x[i % n * dim + dim - 1] = -inf;
  for (size_t i : {11, 150}) d.x[i % n * dim] = 3e38f;  // squared distances overflow
  for (size_t i : {13, 80, 81, 200}) std::fill_n(d.x.begin() + i % n * dim, dim, 0.0f);
  for (size_t i : {17, 90}) std::fill_n(d.x.begin() + i % n * dim, dim, 1e-30f);  // squares vanish
  d.start = picks(d.x, dim, shape.clusters, 3);
  return d;
}

// The same with a zero start: at cosine distance exactly 1 from every vector while it is zero.
DataSet zero_start(size_t dim, Shape shape, std::mt19937& gen) {
  DataSet d = non_finite_vectors(dim, shape, gen);
  std::fill(d.start[8].begin(), d.start[8].end(), 0.0f);
  return d;
}

// The same with a NaN start too, whose centroid never moves nor wins.
DataSet non_finite_start(size_t dim, Shape shape, std::mt19937& gen) {
  DataSet d = zero_start(dim, shape, gen);
  d.start[5][0] = std::numeric_limits<float>::quiet_NaN();
  return d;
}

struct DataCase {
  const char* name;
  DataSet (*make)(size_t, Shape, std::mt19937&);
};

const DataCase data_cases[] = {
    {"clustered", clustered},   {"overlapping", overlapping},
    {"random", random_normal},  {"duplicates", duplicates},
    {"near-ties", near_ties},   {"non-finite vectors", non_finite_vectors},
    {"zero start", zero_start}, {"non-finite start", non_finite_start},
};

constexpr int epochs = 6;

}  // namespace

// Shapes against dimensions: every dimension around the 8-float block with one group, and the
// group split, per-group drift and short last groups at a plain and a blocked dimension.
struct ShapeCase {
  Shape shape;
  std::vector<size_t> dims;
};

const ShapeCase shape_cases[] = {
    {{240, 12}, {1, 7, 8, 9, 128, 384}},
    {{1500, 40}, {9, 64}},
    {{1500, 57}, {9, 64}},
};

// Whether the pruned training matches the full pass in every epoch's assignment and in the final
// centroids, bit for bit; the first difference goes to the test log.
::testing::AssertionResult same_as_full_pass(const Training& full, const Training& pruned,
                                             size_t dim) {
  if (pruned.assignments.size() != full.assignments.size())
    return ::testing::AssertionFailure() << "epochs run differ";
  for (size_t e = 0; e < full.assignments.size(); ++e)
    if (pruned.assignments[e] != full.assignments[e]) {
      size_t i = 0;
      while (pruned.assignments[e][i] == full.assignments[e][i]) ++i;
      return ::testing::AssertionFailure()
             << "epoch " << e + 1 << ": vector " << i << " in " << pruned.assignments[e][i]
             << ", the full pass has " << full.assignments[e][i];
    }
  if (pruned.last != full.last) return ::testing::AssertionFailure() << "last assignment differs";
  for (size_t c = 0; c < full.centroids.size(); ++c)
    for (size_t j = 0; j < dim; ++j)
      if (bits(pruned.centroids[c][j]) != bits(full.centroids[c][j]))
        return ::testing::AssertionFailure() << "centroid " << c << " element " << j;
  return ::testing::AssertionSuccess();
}

TEST(KMeansPruning, SameAssignmentsCentroidsAndListsAsFullPass) {
  for (const ShapeCase& sc : shape_cases)
    for (const DataCase& data : data_cases)
      for (size_t dim : sc.dims)
        for (const KernelCase& k : kernel_cases) {
          const size_t n = sc.shape.n, clusters = sc.shape.clusters;
          SCOPED_TRACE(std::string(data.name) + " n=" + std::to_string(n) + " clusters=" +
                       std::to_string(clusters) + " dim=" + std::to_string(dim) + " " + k.name);
          std::mt19937 gen(static_cast<unsigned>(dim) * 31 + 5);
          const DataSet d = data.make(dim, sc.shape, gen);
          const Training full = train(d.x, dim, d.start, epochs, k.kind(), /*prune=*/false);
          const Training pruned = train(d.x, dim, d.start, epochs, k.kind(), /*prune=*/true);
          ASSERT_TRUE(same_as_full_pass(full, pruned, dim));

          // Every pair is either computed exactly or skipped; the full pass skips none.
          uint64_t skipped = 0;
          for (int e = 0; e < epochs; ++e) {
            EXPECT_EQ(full.distances[e].computed, n * clusters);
            EXPECT_EQ(full.distances[e].skipped, 0u);
            EXPECT_EQ(pruned.distances[e].computed + pruned.distances[e].skipped, n * clusters);
            EXPECT_EQ(pruned.distances[e].broken_bounds, 0u) << "epoch " << e + 1;
            skipped += pruned.distances[e].skipped;
          }
          // Cosine computes every distance of its first epoch, and in one dimension all
          // centroids lie in two directions, tied: nothing is ever provably farther.
          if (std::string(data.name) == "clustered" && !(k.cosine && dim == 1)) {
            EXPECT_GT(skipped, epochs * n * clusters / (k.cosine ? 3 : 2))
                << "pruning never engaged";
          }
        }
}

// One vector at 0 between two centroids that end up mirror images, at b and -b, after centroid 0
// moved straight towards it: its lower bound to centroid 0 is then exactly b, while the kernel
// rounds b^2 down to the same value for both. The full pass takes the tie's lower index, 0; a
// bound without the rounding margin proves centroid 1 strictly nearer and skips centroid 0.
TEST(KMeansPruning, ZeroMarginSkipsAWinnerAtATie) {
  const float b = 3.0f + 0x1p-21f;
  ASSERT_LT(static_cast<double>(b * b), static_cast<double>(b) * b) << "b^2 must round down";
  // Epoch 1: 0 and -2b join centroid 1 (at -2), whose mean becomes -b; b joins centroid 0 (at 4).
  const std::vector<float> x = {0.0f, -2.0f * b, b};
  const std::vector<std::vector<float>> start = {{4.0f}, {-2.0f}};
  for (const KernelCase& k : kernel_cases) {
    if (k.cosine) continue;
    SCOPED_TRACE(k.name);
    const Training full = train(x, 1, start, 2, k.kind(), /*prune=*/false);
    const Training pruned = train(x, 1, start, 2, k.kind(), /*prune=*/true);
    const Training unsafe = train(x, 1, start, 2, k.kind(), /*prune=*/true, /*margin_scale=*/0.0);
    ASSERT_EQ(full.assignments[0], (std::vector<int>{1, 1, 0}));
    EXPECT_EQ(full.assignments[1], (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(pruned.assignments[1], full.assignments[1]);
    EXPECT_EQ(unsafe.assignments[1], (std::vector<int>{1, 1, 0}));
  }
}

// Nearly parallel vectors (1, a) and (3, 3a), |a| < 0.02, with the first few as starts: their
// cosine distances are below 2e-4, where the kernel's rounding of 1 - q is as large as the gaps
// between them. With its margin the pruned training equals the full pass; with the margin at
// zero a bound moved by its centroid's drift skips a centroid that wins, in some epoch.
TEST(KMeansPruning, ZeroCosineMarginSkipsAWinnerNearParallel) {
  struct NearParallel {
    const char* name;
    size_t clusters;
    std::vector<float> slopes;
  };
  const NearParallel cases[] = {
      {"four-starts",
       4,
       {-0x1.1037fep-6, -0x1.342856p-6, 0x1.9e03ap-8,   -0x1.7855ep-7,  -0x1.c6d5bp-9,
        0x1.4106dp-6,   0x1.105424p-7,  0x1.994dep-8,   -0x1.39e0fap-6, 0x1.8cfe4p-9,
        0x1.afe0f8p-7,  -0x1.c9828p-7,  0x1.04978cp-6,  0x1.59d8cp-8,   -0x1.8191dp-9,
        0x1.12db24p-6,  -0x1.b90a8p-11, -0x1.43ee78p-7, 0x1.2d8dp-8,    0x1.59eacp-8,
        0x1.fdab5p-8,   -0x1.cedc48p-8, -0x1.6bc194p-8, -0x1.ac6094p-7, -0x1.5fd3b4p-8,
        0x1.42819cp-6,  0x1.d3cf3p-8,   0x1.96f3dp-7,   -0x1.51b382p-7, 0x1.c636c8p-7}},
      {"five-starts", 5, {-0x1.850dccp-7, 0x1.baa208p-7,  -0x1.11d0f6p-6, 0x1.3ba0cp-10,
                          -0x1.247c84p-6, 0x1.1de6fcp-6,  -0x1.682c8p-10, -0x1.30806p-6,
                          -0x1.7a022ep-7, -0x1.752872p-7, 0x1.2c32cp-10,  -0x1.f8acp-12,
                          0x1.219c98p-6,  -0x1.4f6386p-7, -0x1.0eb2cp-7,  0x1.15b28p-11,
                          -0x1.3ed884p-6, -0x1.2c764p-7,  0x1.9f374p-11,  0x1.25ec5p-6,
                          0x1.0890d8p-6,  0x1.758df8p-7,  0x1.8730b8p-7,  -0x1.9e0c2p-10,
                          0x1.53dd6p-7,   -0x1.300948p-7, -0x1.1eae26p-6}},
  };
  for (const NearParallel& c : cases)
    for (const KernelCase& k : kernel_cases) {
      if (!k.cosine) continue;
      SCOPED_TRACE(std::string(c.name) + " " + k.name);
      std::vector<float> x;
      for (size_t i = 0; i < c.slopes.size(); ++i) {
        const float scale = i % 3 == 0 ? 3.0f : 1.0f;
        x.push_back(scale);
        x.push_back(scale * c.slopes[i]);
      }
      const auto start = picks(x, 2, c.clusters, 1);
      const Training full = train(x, 2, start, 8, k.kind(), /*prune=*/false);
      const Training pruned = train(x, 2, start, 8, k.kind(), /*prune=*/true);
      const Training unsafe = train(x, 2, start, 8, k.kind(), /*prune=*/true, /*margin_scale=*/0.0);
      EXPECT_TRUE(same_as_full_pass(full, pruned, 2));
      EXPECT_FALSE(same_as_full_pass(full, unsafe, 2));
    }
}

// Several blocks of vectors per pass, every data case and kernel: any number of workers gives the
// one-thread assignments, centroids and distance counts, bit for bit.
TEST(KMeansThreads, EveryWorkerCountGivesTheOneThreadBits) {
  const Shape shape{5000, 40};
  const size_t dim = 9;
  for (const DataCase& data : data_cases)
    for (const KernelCase& k : kernel_cases)
      for (bool prune : {true, false}) {
        SCOPED_TRACE(std::string(data.name) + " " + k.name + (prune ? " pruned" : " full"));
        std::mt19937 gen(7);
        const DataSet d = data.make(dim, shape, gen);
        const Training one = train(d.x, dim, d.start, epochs, k.kind(), prune);
        for (int workers : {2, 3, 8}) {
          Training many;
          many.centroids = d.start;
          KMeansOptions options;
          options.epochs = epochs;
          options.kind = k.kind();
          options.prune = prune;
          options.parallel = Parallel{workers, {}};
          options.distances = &many.distances;
          options.after_epoch = [&many](int, const std::vector<int>& a) {
            many.assignments.push_back(a);
          };
          many.last = lloyd_kmeans(d.x.data(), shape.n, dim, many.centroids, options);
          ASSERT_TRUE(same_as_full_pass(one, many, dim)) << workers << " workers";
          for (int e = 0; e < epochs; ++e) {
            EXPECT_EQ(many.distances[e].computed, one.distances[e].computed);
            EXPECT_EQ(many.distances[e].bracketed, one.distances[e].bracketed);
          }
        }
      }
}

// The same on one case, small enough for ThreadSanitizer: the pool's threads share the bounds'
// arrays (each vector's row is one block's) and the centroids (each cluster is one unit's).
TEST(ThreadsKMeans, WorkersShareNoRow) {
  const Shape shape{4200, 40};
  const size_t dim = 9;
  std::mt19937 gen(3);
  const DataSet d = overlapping(dim, shape, gen);
  for (const KernelCase& k : kernel_cases) {
    const Training one = train(d.x, dim, d.start, 3, k.kind(), /*prune=*/true);
    Training many;
    many.centroids = d.start;
    KMeansOptions options;
    options.epochs = 3;
    options.kind = k.kind();
    options.parallel = Parallel{4, {}};
    options.after_epoch = [&many](int, const std::vector<int>& a) {
      many.assignments.push_back(a);
    };
    many.last = lloyd_kmeans(d.x.data(), shape.n, dim, many.centroids, options);
    EXPECT_TRUE(same_as_full_pass(one, many, dim)) << k.name;
  }
}
