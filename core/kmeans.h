// Lloyd's K-Means over a dense row-major matrix from given initial centroids: what build_index
// runs after picking its start, and what the tests drive with fixed starts. Internal to the
// shared object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kernels/distance_impl.h"

// Vector-centroid distances of one epoch. computed: by the exact kernel; skipped: the others,
// which bounds proved unable to change the nearest centroid. bracketed: pairs whose bounds came
// from the cheaper form, one fused dot product each (Euclidean only; cosine computes those
// pairs exactly).
struct EpochDistances {
  uint64_t computed = 0;
  uint64_t skipped = 0;
  uint64_t bracketed = 0;
  // With KMeansOptions::check_bounds: the bounds that did not hold after the assignment.
  uint64_t broken_bounds = 0;
};

// Where the work of an epoch runs: on `threads` threads of the process's pool (core/pool.h),
// with `check` between the calling thread's units. However the units fall on the threads, the
// results are bit for bit the one-thread results.
struct Parallel {
  int threads = 1;
  std::function<void()> check;
};

struct KMeansOptions {
  int epochs = 10;
  Parallel parallel;
  distance_impl::DistanceKind kind = distance_impl::DistanceKind::euclidean;
  // Skip distances that bounds prove irrelevant; off, every epoch computes all of them. Either
  // way the assignments, sums and centroids are the same.
  bool prune = true;
  // Scales the rounding margin of every bound comparison. Only tests change it: at 0 the bounds
  // ignore float rounding, which can skip a distance that would have won.
  double margin_scale = 1.0;
  // Tests only: after every pruned assignment, check each vector's bounds against the exact
  // distances (in double) and count those that do not hold, which no assignment may show.
  bool check_bounds = false;
  // When set, one entry is appended per epoch.
  std::vector<EpochDistances>* distances = nullptr;
  // Called after each epoch's means with the epoch (from 1) and that epoch's assignment.
  std::function<void(int, const std::vector<int>&)> after_epoch;
};

// build_index's start: the ids 0 .. n-1 shuffled by std::shuffle with an MT19937 seeded with
// seed; initial_ids returns the first k of them (k <= n), initial_centroids copies those vectors
// from the n vectors of dim floats at x.
std::vector<int> initial_ids(size_t n, size_t k, uint32_t seed);
std::vector<std::vector<float>> initial_centroids(const float* x, size_t n, size_t dim, size_t k,
                                                  uint32_t seed);

// Runs options.epochs Lloyd iterations over the n vectors of dim floats at x. Each epoch assigns
// every vector to the first centroid at the smallest kernel distance below FLT_MAX (a vector
// with none is filed under cluster 0 and left out of the means), sums the vectors in order and
// sets each non-empty cluster's centroid to r * sum with r = 1.0f / count. centroids holds the
// initial centroids (each dim floats) and receives the final ones. Returns the last
// assignment: all 0 when epochs <= 0.
std::vector<int> lloyd_kmeans(const float* x, size_t n, size_t dim,
                              std::vector<std::vector<float>>& centroids,
                              const KMeansOptions& options);

// One holder's part of a training, epoch by epoch: its n vectors (ids first .. first + n - 1 of
// the whole set, in order) assigned to each epoch's centroids with bounds kept from epoch to
// epoch, then added to running per-cluster sums. Holders of consecutive id ranges that add into
// the same sums one after another in id order give, with update_centroids, the centroids of
// lloyd_kmeans over all their vectors, bit for bit; lloyd_kmeans is one part.
class KMeansPart {
 public:
  // x: n vectors of dim floats, kept alive by the caller. start: the training's initial
  // centroids. Reads options' kind, prune, margin_scale, check_bounds and parallel.
  KMeansPart(const float* x, size_t n, size_t dim, const std::vector<std::vector<float>>& start,
             const KMeansOptions& options);
  ~KMeansPart();
  KMeansPart(const KMeansPart&) = delete;
  KMeansPart& operator=(const KMeansPart&) = delete;

  // Assigns every vector to the first of centroids at the smallest kernel distance below
  // FLT_MAX, or to none (-1 until accumulate files it under 0). centroids: this epoch's, as
  // many as the start's.
  EpochDistances assign(const std::vector<std::vector<float>>& centroids);
  // Adds every assigned vector, in ascending id order per cluster, to its cluster's row of sums
  // (dim floats per cluster) and 1 to its count; a vector with no centroid is filed under
  // cluster 0 and left out.
  void accumulate(float* sums, int64_t* counts);
  // The last assignment: all 0 before the first.
  const std::vector<int>& assignment() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The update: centroid c = (1.0f / counts[c]) * row c of sums wherever counts[c] > 0; the
// others keep their centroid.
void update_centroids(const float* sums, const int64_t* counts,
                      std::vector<std::vector<float>>& centroids, const Parallel& parallel);

// One assignment pass alone: best[i] = the first of the centroids at the smallest kernel
// distance from vector i (dim floats, row-major at x) below FLT_MAX, or -1 when none has one.
// Every pair is bracketed first, as training's first epoch brackets it, and only the centroids a
// bracket leaves in the running are computed exactly; the picks are those of a full pass.
void nearest_centroids(const float* x, size_t n, size_t dim,
                       const std::vector<std::vector<float>>& centroids,
                       distance_impl::DistanceKind kind, int* best);

// What IVF training makes: one centroid of dim floats and one ascending id list per cluster.
struct IvfTraining {
  std::vector<std::vector<float>> centroids;
  std::vector<std::vector<int>> lists;
};

// Throws std::runtime_error when n vectors cannot fill num_clusters clusters: fewer vectors than
// clusters, or no cluster for at least one vector.
void check_cluster_count(size_t n, int num_clusters);

// Where a training starts: num_clusters rows of dim floats at centroids when given, else
// initial_centroids with seed, else initial_centroids with a value drawn from the random device
// (build_index's start).
struct KMeansStart {
  std::optional<uint32_t> seed;
  const float* centroids = nullptr;
};

// IVF training over the n vectors of dim floats at x (row-major), as build_index trains:
// options.epochs Lloyd iterations from `start`, then every id is filed under its last
// assignment. A negative num_clusters throws std::length_error.
IvfTraining train_ivf(const float* x, size_t n, size_t dim, int num_clusters,
                      const KMeansOptions& options, const KMeansStart& start = {});
