// Lloyd's K-Means over a dense row-major matrix from given initial centroids: what build_index
// runs after picking its start, and what the tests drive with fixed starts. Internal to the
// shared object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

struct KMeansOptions {
  int epochs = 10;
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

// Runs options.epochs Lloyd iterations over the n vectors of dim floats at x. Each epoch assigns
// every vector to the first centroid at the smallest kernel distance below FLT_MAX (a vector
// with none is filed under cluster 0 and left out of the means), sums the vectors in order and
// sets each non-empty cluster's centroid to r * sum with r = 1.0f / count. centroids holds the
// initial centroids (each dim floats) and receives the final ones. Returns the last
// assignment: all 0 when epochs <= 0.
std::vector<int> lloyd_kmeans(const float* x, size_t n, size_t dim,
                              std::vector<std::vector<float>>& centroids,
                              const KMeansOptions& options);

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

// IVF training over the n vectors of dim floats at x (row-major), as build_index trains:
// num_clusters distinct vectors drawn at random (a generator seeded once from the random device)
// start options.epochs Lloyd iterations, then every id is filed under its last assignment. A
// negative num_clusters throws std::length_error.
IvfTraining train_ivf(const float* x, size_t n, size_t dim, int num_clusters,
                      const KMeansOptions& options);
