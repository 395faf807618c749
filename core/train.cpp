// IVF training: Lloyd's K-Means from randomly chosen stored vectors, then one inverted list per
// centroid.
#include <algorithm>
#include <iostream>
#include <mutex>
#include <string>

#include "core/engine.h"
#include "core/kmeans.h"
#include "core/vector_index.h"

void VectorIndex::build_index(int num_clusters, int epochs, const std::string& metric) {
  std::unique_lock<std::shared_mutex> lock(rw_mutex);
  check_cluster_count(static_cast<size_t>(num_vectors), num_clusters);
  std::cout << "Training IVF index: " << num_clusters << " clusters, " << epochs << " epochs.\n";

  const size_t n = static_cast<size_t>(num_vectors);
  const size_t d = static_cast<size_t>(dim);
  // In mapped mode one contiguous copy, so every pass reads a dense matrix.
  std::vector<float> work;
  const float* x = data.data();
  if (use_mmap) {
    work.resize(n * d);
    for (size_t i = 0; i < n; ++i)
      std::copy_n(raw_vec_ptr(static_cast<int>(i)), d, work.begin() + i * d);
    x = work.data();
  }

  KMeansOptions options;
  options.epochs = epochs;
  options.kind = distance_impl::select_distance_kind(metric, use_simd);
  options.after_epoch = [epochs](int e, const std::vector<int>&) {
    std::cout << "KMeans epoch [" << e << "/" << epochs << "] done.\n";
  };
  // Built in the call's own containers and exchanged with the record at the end, so any throw
  // (bad_alloc included) leaves the earlier index whole.
  IvfTraining trained = train_ivf(x, n, d, num_clusters, options);
  std::vector<unsigned char> runs = engine::find_runs(trained.lists);
  centroids.swap(trained.centroids);
  inverted_lists.swap(trained.lists);
  list_is_run.swap(runs);
  is_trained = true;
  std::cout << "Indexing complete.\n";
}
