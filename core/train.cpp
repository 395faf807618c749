// IVF training: Lloyd's K-Means from randomly chosen stored vectors, then one inverted list per
// centroid.
#include <algorithm>
#include <iostream>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>

#include "core/engine.h"
#include "core/kmeans.h"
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

  // Every assignment is the selected kernel's nearest centroid, bit for bit; pruning only skips
  // distances that provably cannot change it.
  KMeansOptions options;
  options.epochs = epochs;
  options.kind = distance_impl::select_distance_kind(metric, use_simd);
  options.after_epoch = [epochs](int e, const std::vector<int>&) {
    std::cout << "KMeans epoch [" << e << "/" << epochs << "] done.\n";
  };
  const std::vector<int> assignment = lloyd_kmeans(x, n, d, new_centroids, options);

  std::vector<std::vector<int>> new_lists(c_count);
  for (size_t i = 0; i < n; ++i) new_lists[assignment[i]].push_back(static_cast<int>(i));

  std::vector<unsigned char> runs = engine::find_runs(new_lists);
  centroids.swap(new_centroids);
  inverted_lists.swap(new_lists);
  list_is_run.swap(runs);
  is_trained = true;
  std::cout << "Indexing complete.\n";
}
