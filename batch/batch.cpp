// The batch module's native side beside the engine: add, assignment, copies of the trained
// index and the codes' search, each through a VectorIndex's public members.
#include "batch/batch.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "core/engine.h"
#include "core/kmeans.h"
#include "core/pool.h"
#include "core/search_impl.h"

namespace batch {
namespace {

// Vectors per unit of an assignment.
constexpr size_t assign_block = 4096;

}  // namespace

int answer_width(VectorIndex& index, int k) {
  std::shared_lock<std::shared_mutex> lock(index.rw_mutex);
  // With 3 vectors stored, k = 10 gives 3 and k = -2 gives 0. The lock ends with the return, so
  // the number is a snapshot; the bindings size their arrays by it and hand the same width to the
  // search.
  return std::max(0, std::min(k, index.num_vectors));
}

void add(VectorIndex& index, const float* vectors, size_t n, size_t cols) {
  // Returning ahead of the lock means an empty batch never waits for running readers.
  if (n == 0) return;
  std::unique_lock<std::shared_mutex> lock(index.rw_mutex);
  // The exclusive lock is already held here, and std::shared_mutex is not recursive, so the append
  // must not lock it again.
  index.append_nolock(vectors, n, cols);
}

CentroidSet index_centroids(VectorIndex& index, const std::string& metric) {
  std::shared_lock<std::shared_mutex> lock(index.rw_mutex);
  if (!index.is_trained) throw std::runtime_error("The index is not trained.");
  // The centroids are copied before the lock is released, so assign can work on the set without
  // the index's lock while a training replaces the originals.
  return {index.centroids, static_cast<size_t>(index.dim),
          distance_impl::select_distance_kind(metric, index.use_simd)};
}

CentroidSet array_centroids(const float* centroids, size_t count, size_t dim,
                            const std::string& metric, bool use_simd) {
  if (dim > static_cast<size_t>(INT_MAX))
    throw std::runtime_error("Centroids have more than 2147483647 floats.");
  CentroidSet set{std::vector<std::vector<float>>(count), dim,
                  distance_impl::select_distance_kind(metric, use_simd)};
  // Row c covers floats c * dim up to (c + 1) * dim: with dim = 3, row 2 takes floats 6 to 8. A
  // count of 0 leaves an empty set, which assign refuses once there is a vector to place.
  for (size_t c = 0; c < count; ++c)
    set.rows[c].assign(centroids + c * dim, centroids + (c + 1) * dim);
  return set;
}

void assign(const CentroidSet& centroids, const float* vectors, size_t n, size_t cols, int threads,
            int32_t* out, const std::function<void()>& check) {
  pool::check_threads(threads);
  if (cols != centroids.dim)
    throw std::runtime_error("Vector dim=" + std::to_string(cols) +
                             " != centroid dim=" + std::to_string(centroids.dim));
  // Placed after the dim check and before the centroid check: an empty batch of the wrong width
  // still throws, while an empty batch against no centroids is accepted.
  if (n == 0) return;
  if (centroids.rows.empty()) throw std::runtime_error("No centroids to assign vectors to.");
  pool::run_blocks(
      threads, n, assign_block,
      [&](size_t first, size_t m) {
        // Local to the block, and out is written just at first to first + m - 1, so blocks share
        // no output and need no lock between them.
        std::vector<int> best(m);
        nearest_centroids(vectors + first * cols, m, cols, centroids.rows, centroids.kind,
                          best.data());
        // No centroid below FLT_MAX: training files such a vector under cluster 0.
        for (size_t i = 0; i < m; ++i) out[first + i] = best[i] < 0 ? 0 : best[i];
      },
      check);
}

std::vector<EpochDistances> train(VectorIndex& index, int num_clusters, int epochs,
                                  const std::string& metric, const TrainStart& start, int threads,
                                  const std::function<void(int, int)>& progress,
                                  const std::function<void()>& check) {
  pool::check_threads(threads);
  // Held until the return, so progress and check run under it; neither may call something that
  // locks this same index, or it would wait on itself.
  std::unique_lock<std::shared_mutex> lock(index.rw_mutex);
  if (start.centroids != nullptr) {
    // An index without vectors skips this comparison and goes on to check_cluster_count with 0
    // vectors.
    if (start.cols != static_cast<size_t>(index.dim) && index.num_vectors > 0)
      throw std::runtime_error("Centroid dim=" + std::to_string(start.cols) +
                               " != index dim=" + std::to_string(index.dim));
    // Must come before the cast below, since a larger count does not fit in an int.
    if (start.count > static_cast<size_t>(INT_MAX))
      throw std::runtime_error("More than 2147483647 centroids.");
    num_clusters = static_cast<int>(start.count);
  }
  check_cluster_count(static_cast<size_t>(index.num_vectors), num_clusters);
  if (num_clusters < 0) throw std::length_error("num_clusters must not be negative");
  const size_t n = static_cast<size_t>(index.num_vectors);
  const size_t d = static_cast<size_t>(index.dim);

  // In mapped mode one contiguous copy, as build_index makes it.
  std::vector<float> work;
  const float* x = index.data.data();
  if (index.use_mmap) {
    work.resize(n * d);
    // The block count rounds up: n = 5000 gives (5000 + 4095) / 4096 = 2, and std::min ends the
    // second block at 4999. The buffer has its full size beforehand, so workers fill separate
    // ranges without it moving.
    pool::run(
        threads, (n + assign_block - 1) / assign_block,
        [&](size_t b) {
          for (size_t i = b * assign_block; i < std::min(n, (b + 1) * assign_block); ++i)
            std::copy_n(index.raw_vec_ptr(static_cast<int>(i)), d, work.begin() + i * d);
        },
        check);
    x = work.data();
  }
  std::vector<EpochDistances> distances;
  KMeansOptions options;
  options.epochs = epochs;
  options.kind = distance_impl::select_distance_kind(metric, index.use_simd);
  options.parallel = Parallel{threads, check};
  options.distances = &distances;
  // Left unset when progress is empty, because calling an empty std::function throws. The captured
  // references stay valid since options does not outlive this call.
  if (progress) options.after_epoch = [&](int e, const std::vector<int>&) { progress(e, epochs); };
  IvfTraining trained = train_ivf(x, n, d, num_clusters, options, {start.seed, start.centroids});
  // Everything that can throw is done by now. The results were built aside and are swapped in, so
  // a training that stops early leaves the old centroids, lists and flag as they were.
  index.centroids.swap(trained.centroids);
  index.inverted_lists.swap(trained.lists);
  index.is_trained = true;
  return distances;
}

std::vector<float> centroids(VectorIndex& index, size_t& count, size_t& dim) {
  std::shared_lock<std::shared_mutex> lock(index.rw_mutex);
  if (!index.is_trained) throw std::runtime_error("The index is not trained.");
  // Both sizes are read under the same lock as the floats, so they agree with the returned data;
  // centroid c starts at c * dim.
  count = index.centroids.size();
  dim = static_cast<size_t>(index.dim);
  std::vector<float> out;
  out.reserve(count * dim);
  for (const std::vector<float>& c : index.centroids) out.insert(out.end(), c.begin(), c.end());
  return out;
}

std::vector<std::vector<int>> lists(VectorIndex& index) {
  std::shared_lock<std::shared_mutex> lock(index.rw_mutex);
  if (!index.is_trained) throw std::runtime_error("The index is not trained.");
  // The returned copy is built before the lock is destroyed, so no training can swap the lists
  // halfway through it.
  return index.inverted_lists;
}

std::shared_ptr<const codes::CodeLists> encode(VectorIndex& index,
                                               const codes::EncodeOptions& options, int threads) {
  pool::check_threads(threads);
  return codes::CodeLists::encode(index, options, threads);
}

namespace {

engine::CodeSearch code_search(const codes::CodeLists& codes, int pool,
                               const codes::Filter& filter) {
  // Keeps a pointer to the codes, so they must outlive the search that uses this.
  return {&codes, pool, filter};
}

// The metric comes from the codes themselves, so a caller cannot ask for distances under a
// different one.
const char* codes_metric(const codes::CodeLists& codes) { return codes.cosine() ? "cos" : "eucl"; }

}  // namespace

void search_codes(VectorIndex& index, const codes::CodeLists& codes, const float* queries, size_t n,
                  size_t cols, int k, int nprobe, int pool, const codes::Filter& filter,
                  int threads, int width, int64_t* ids, float* dists,
                  const std::function<void()>& check) {
  const engine::CodeSearch search = code_search(codes, pool, filter);
  // Unlike search_codes_one, this takes no lock before handing the index to the engine.
  engine::search_many(index, queries, n, cols, k, nprobe, codes_metric(codes), threads, width, ids,
                      dists, check, &search);
}

void search_codes_probes(VectorIndex& index, const codes::CodeLists& codes, const float* queries,
                         size_t n, size_t cols, int k, const int32_t* row_probes, int pool,
                         const codes::Filter& filter, int threads, int width, int64_t* ids,
                         float* dists, const std::function<void()>& check) {
  const engine::CodeSearch search = code_search(codes, pool, filter);
  // row_probes must hold n entries, one per query row; the bindings compare the lengths before
  // calling.
  engine::search_many_probes(index, queries, n, cols, k, row_probes, codes_metric(codes), threads,
                             width, ids, dists, check, &search);
}

std::vector<std::pair<int, float>> search_codes_one(VectorIndex& index,
                                                    const codes::CodeLists& codes,
                                                    const float* query, size_t cols, int k,
                                                    int nprobe, int pool,
                                                    const codes::Filter& filter) {
  const engine::CodeSearch search = code_search(codes, pool, filter);
  std::shared_lock<std::shared_mutex> lock(index.rw_mutex);
  // search_one is not given cols, so the query's length has to be checked first, under the same
  // lock, so that dim cannot change in between.
  search_impl::check_query_dim(cols, index.dim);
  return engine::search_one(index, query, k, nprobe, codes_metric(codes), &search);
}

}  // namespace batch
