// IVF training: Lloyd's K-Means from randomly chosen stored vectors, then one inverted list per
// centroid.
#include <algorithm>
#include <cfloat>
#include <iostream>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>

#include "core/assign.h"
#include "core/vector_index.h"

void VectorIndex::build_index(int num_clusters, int epochs, const std::string& metric) {
  std::unique_lock<std::shared_mutex> lock(rw_mutex);
  if (num_vectors < num_clusters)
    throw std::runtime_error("Not enough vectors to fill " + std::to_string(num_clusters) +
                             " clusters.");
  if (num_clusters == 0 && num_vectors > 0)
    throw std::runtime_error("Cannot index " + std::to_string(num_vectors) +
                             " vectors in 0 clusters.");
  std::cout << "Training IVF index: " << num_clusters << " clusters, " << epochs << " epochs.\n";

  // Everything is built in the call's own containers and exchanged with the record at the end,
  // so any throw (bad_alloc included) leaves the earlier index whole.
  std::vector<std::vector<float>> new_centroids;
  new_centroids.resize(static_cast<size_t>(num_clusters));  // negative: std::length_error
  const size_t n = static_cast<size_t>(num_vectors);
  const size_t d = static_cast<size_t>(dim);
  const size_t c_count = static_cast<size_t>(num_clusters);

  // In mapped mode one contiguous copy, so every pass reads a dense matrix.
  std::vector<float> work;
  const float* x = data.data();
  if (use_mmap) {
    work.resize(n * d);
    for (size_t i = 0; i < n; ++i)
      std::copy_n(raw_vec_ptr(static_cast<int>(i)), d, work.begin() + i * d);
    x = work.data();
  }

  std::vector<int> perm(n);
  std::iota(perm.begin(), perm.end(), 0);
  unsigned seed;
  {
    std::random_device device;
    seed = device();
  }
  std::mt19937 gen(seed);
  std::shuffle(perm.begin(), perm.end(), gen);
  for (size_t c = 0; c < c_count; ++c) {
    const float* v = x + static_cast<size_t>(perm[c]) * d;
    new_centroids[c].assign(v, v + d);
  }

  // The assignment pass finds, for every vector, the first centroid at the smallest distance
  // below FLT_MAX, with distances that are bit for bit the selected kernel's; the panel only
  // computes many pairs at once.
  CentroidPanel panel(distance_impl::select_distance_kind(metric, use_simd), dim);
  std::vector<int> assignment(n, 0);
  std::vector<float> assigned_dist(n);
  std::vector<float> sums(c_count * d);
  std::vector<int> counts(c_count);
  for (int e = 1; e <= epochs; ++e) {
    panel.set_centroids(new_centroids);
    panel.nearest(x, n, assignment.data(), assigned_dist.data());
    std::fill(sums.begin(), sums.end(), 0.0f);
    std::fill(counts.begin(), counts.end(), 0);
    for (size_t i = 0; i < n; ++i) {
      // A vector with no finite distance to any centroid is filed under cluster 0 but left out
      // of the means, so one bad vector cannot turn a centroid into NaN or infinity.
      const int best = assignment[i];
      if (best < 0) {
        assignment[i] = 0;
        continue;
      }
      const float* v = x + i * d;
      float* row = sums.data() + static_cast<size_t>(best) * d;
      for (size_t j = 0; j < d; ++j) row[j] += v[j];
      ++counts[best];
    }
    for (size_t c = 0; c < c_count; ++c) {
      if (counts[c] == 0) continue;
      const float r = 1.0f / static_cast<float>(counts[c]);
      const float* row = sums.data() + c * d;
      for (size_t j = 0; j < d; ++j) new_centroids[c][j] = r * row[j];
    }
    std::cout << "KMeans epoch [" << e << "/" << epochs << "] done.\n";
  }

  std::vector<std::vector<int>> new_lists(c_count);
  for (size_t i = 0; i < n; ++i) new_lists[assignment[i]].push_back(static_cast<int>(i));

  centroids.swap(new_centroids);
  inverted_lists.swap(new_lists);
  is_trained = true;
  std::cout << "Indexing complete.\n";
}
