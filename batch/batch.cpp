// Batched search, add and assignment: blocks of queries on worker threads, each block answered
// by the same templates as VectorIndex::search (core/search_impl.h) under one shared lock hold.
#include "batch/batch.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/search_impl.h"

namespace batch {
namespace {

using distance_impl::DistanceKind;
using search_impl::Store;
using search_impl::TopK;

// Queries per block, the unit a worker answers under one hold of the lock. An exhaustive block
// streams the whole store once for all its queries, so it is larger; a probing block is kept
// small so that a waiting writer gets in soon.
constexpr size_t exhaustive_queries = 32;
constexpr size_t probing_queries = 16;
// Queries scored together against each stored vector: each vector is loaded once for all of them.
constexpr int query_group = 8;
// Stored vectors per tile: a tile stays in L2 while every query group of the block passes over it.
constexpr size_t tile_bytes = size_t{128} << 10;
// Vectors per unit of an assignment.
constexpr size_t assign_block = 4096;

// Joins every thread it started, on every exit: a throw while starting the later ones included.
class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() {
    for (std::thread& t : threads_) t.join();
  }
  template <class F>
  void start(F&& f) {
    threads_.emplace_back(std::forward<F>(f));
  }

 private:
  std::vector<std::thread> threads_;
};

// Runs work(u) for u = 0 .. units-1 on up to `threads` threads, the calling thread one of them;
// each thread takes the next unit when it finishes one. After the first exception no further
// unit starts, and that exception is rethrown once every thread has stopped.
template <class Work>
void run_units(int threads, size_t units, const Work& work) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first_error;
  std::mutex error_mutex;
  auto loop = [&] {
    for (;;) {
      const size_t u = next.fetch_add(1);
      if (u >= units || failed.load()) return;
      try {
        work(u);
      } catch (...) {
        std::lock_guard<std::mutex> guard(error_mutex);
        if (!first_error) first_error = std::current_exception();
        failed.store(true);
        return;
      }
    }
  };
  const size_t helpers = std::min(static_cast<size_t>(threads), units);
  {
    Workers workers;
    try {
      for (size_t t = 1; t < helpers; ++t) workers.start(loop);
    } catch (...) {
      failed.store(true);  // the threads already started stop after their unit
      throw;
    }
    loop();
  }
  if (first_error) std::rethrow_exception(first_error);
}

// Block size for n items in blocks of at most `most`, small enough that every thread gets one.
size_t block_size(size_t n, size_t most, int threads) {
  const size_t even = (n + static_cast<size_t>(threads) - 1) / static_cast<size_t>(threads);
  return std::max<size_t>(1, std::min(most, even));
}

// Writes an answer as one row of `width` entries, padded with -1 and +inf.
void write_row(const std::vector<std::pair<int, float>>& answer, int width, int64_t* ids,
               float* dists) {
  const size_t w = static_cast<size_t>(width);
  const size_t held = std::min(w, answer.size());
  for (size_t j = 0; j < held; ++j) {
    ids[j] = answer[j].first;
    dists[j] = answer[j].second;
  }
  std::fill(ids + held, ids + w, int64_t{-1});
  std::fill(dists + held, dists + w, INFINITY);
}

// The exhaustive answers of m queries (pointers qs): every stored vector is scored against a
// group of queries while it is in registers, tile by tile, so the store streams from memory once
// per block rather than once per query. Each query still meets the ids in ascending order, and
// each pair gets the kernel's own bits (score_block_normed), so each answer is the one-query
// search's.
template <DistanceKind kind>
std::vector<TopK> scan_all_block(const VectorIndex& index, const float* const* qs, size_t m,
                                 int k) {
  const int dim = index.dim;
  const int count = index.num_vectors;
  const Store store = search_impl::store_of(index);
  std::vector<TopK> tops(m, TopK(k, static_cast<size_t>(count)));
  // Groups padded to a whole query_group by repeating the last query; the repeats are not offered.
  const size_t groups = (m + query_group - 1) / query_group;
  std::vector<const float*> q(groups * query_group);
  std::vector<float> q_norms(q.size());
  for (size_t j = 0; j < q.size(); ++j) {
    q[j] = qs[std::min(j, m - 1)];
    q_norms[j] = distance_impl::norm_sum<kind>(q[j], dim);
  }

  const size_t tile = std::max<size_t>(1, tile_bytes / std::max<size_t>(1, store.bytes));
  std::vector<float> x_norms(std::min(tile, static_cast<size_t>(count)));
  for (int t0 = 0; t0 < count; t0 += static_cast<int>(tile)) {
    const int t1 = static_cast<int>(std::min<size_t>(static_cast<size_t>(count), t0 + tile));
    for (int id = t0; id < t1; ++id)
      x_norms[static_cast<size_t>(id - t0)] = distance_impl::norm_sum<kind>(store.at(id), dim);
    for (size_t g = 0; g < groups; ++g) {
      const float* const* group = q.data() + g * query_group;
      const float* group_norms = q_norms.data() + g * query_group;
      const size_t live = std::min<size_t>(query_group, m - g * query_group);
      TopK* group_tops = tops.data() + g * query_group;
      for (int id = t0; id < t1; ++id) {
        float d[query_group];
        distance_impl::score_block_normed<kind, query_group>(
            group, group_norms, store.at(id), x_norms[static_cast<size_t>(id - t0)], dim, d);
        for (size_t j = 0; j < live; ++j) group_tops[j].offer(d[j], id);
      }
    }
  }
  return tops;
}

// Answers queries [first, first + m) into their rows. Caller holds the shared lock.
void answer_block(const VectorIndex& index, const float* queries, size_t cols, size_t first,
                  size_t m, int k, int nprobe, DistanceKind kind, int width, int64_t* ids,
                  float* dists) {
  const size_t w = static_cast<size_t>(width);
  auto row = [&](size_t r) { return queries + (first + r) * cols; };
  if (!index.is_trained && index.num_vectors > 0 && k > 0) {
    std::vector<const float*> qs(m);
    for (size_t r = 0; r < m; ++r) qs[r] = row(r);
    distance_impl::visit_kind(kind, [&](auto tag) {
      std::vector<TopK> tops = scan_all_block<decltype(tag)::value>(index, qs.data(), m, k);
      for (size_t r = 0; r < m; ++r)
        write_row(tops[r].sorted(), width, ids + (first + r) * w, dists + (first + r) * w);
    });
    return;
  }
  for (size_t r = 0; r < m; ++r)
    write_row(search_impl::search_nolock(index, row(r), k, nprobe, kind), width,
              ids + (first + r) * w, dists + (first + r) * w);
}

}  // namespace

int default_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void check_threads(int threads) {
  if (threads < 1) throw std::invalid_argument("threads must be at least 1");
}

int answer_width(VectorIndex& index, int k) {
  std::shared_lock<std::shared_mutex> lock(index.rw_mutex);
  return std::max(0, std::min(k, index.num_vectors));
}

void search(VectorIndex& index, const float* queries, size_t n, size_t cols, int k, int nprobe,
            const std::string& metric, int threads, int width, int64_t* ids, float* dists) {
  check_threads(threads);
  bool trained;  // sizes the blocks; each block reads the state afresh
  {
    std::shared_lock<std::shared_mutex> lock(index.rw_mutex);
    search_impl::check_query_dim(cols, index.dim);
    trained = index.is_trained;
  }
  if (n == 0) return;
  const size_t per_block = block_size(n, trained ? probing_queries : exhaustive_queries, threads);
  const size_t blocks = (n + per_block - 1) / per_block;
  run_units(threads, blocks, [&](size_t b) {
    const size_t first = b * per_block;
    const size_t m = std::min(per_block, n - first);
    std::shared_lock<std::shared_mutex> lock(index.rw_mutex);
    search_impl::check_query_dim(cols, index.dim);
    answer_block(index, queries, cols, first, m, k, nprobe,
                 distance_impl::select_distance_kind(metric, index.use_simd), width, ids, dists);
  });
}

void add(VectorIndex& index, const float* vectors, size_t n, size_t cols) {
  if (n == 0) return;
  std::unique_lock<std::shared_mutex> lock(index.rw_mutex);
  // The checks add_vector makes, for the first row that would fail them.
  if (index.use_mmap) throw std::runtime_error("Cannot add vectors to a read-only mmap index.");
  if (index.num_vectors != 0 && cols != static_cast<size_t>(index.dim))
    throw std::runtime_error("Vector dimension mismatch.");
  if (cols > static_cast<size_t>(INT_MAX))
    throw std::runtime_error("Vector has more than 2147483647 floats.");
  if (n > static_cast<size_t>(INT_MAX - index.num_vectors))
    throw std::runtime_error("Index already holds 2147483647 vectors.");
  if (cols > 0 && n > index.data.max_size() / cols)
    throw std::length_error("The in-memory store cannot grow any further.");
  const size_t floats = n * cols;
  if (index.data.capacity() - index.data.size() < floats) index.grow_data_nolock(floats);
  index.data.insert(index.data.end(), vectors, vectors + floats);  // fits: cannot throw
  if (index.num_vectors == 0) index.dim = static_cast<int>(cols);
  index.num_vectors += static_cast<int>(n);
}

CentroidPanel index_panel(VectorIndex& index, const std::string& metric) {
  std::shared_lock<std::shared_mutex> lock(index.rw_mutex);
  if (!index.is_trained) throw std::runtime_error("The index is not trained.");
  CentroidPanel panel(distance_impl::select_distance_kind(metric, index.use_simd), index.dim);
  panel.set_centroids(index.centroids);
  return panel;
}

CentroidPanel array_panel(const float* centroids, size_t count, size_t dim,
                          const std::string& metric, bool use_simd) {
  if (dim > static_cast<size_t>(INT_MAX))
    throw std::runtime_error("Centroids have more than 2147483647 floats.");
  std::vector<std::vector<float>> rows(count);
  for (size_t c = 0; c < count; ++c) rows[c].assign(centroids + c * dim, centroids + (c + 1) * dim);
  CentroidPanel panel(distance_impl::select_distance_kind(metric, use_simd), static_cast<int>(dim));
  panel.set_centroids(rows);
  return panel;
}

void assign(const CentroidPanel& panel, const float* vectors, size_t n, size_t cols, int threads,
            int32_t* out) {
  check_threads(threads);
  if (cols != panel.dim())
    throw std::runtime_error("Vector dim=" + std::to_string(cols) +
                             " != centroid dim=" + std::to_string(panel.dim()));
  if (n == 0) return;
  if (panel.num_centroids() == 0) throw std::runtime_error("No centroids to assign vectors to.");
  const size_t per_block = block_size(n, assign_block, threads);
  const size_t blocks = (n + per_block - 1) / per_block;
  run_units(threads, blocks, [&](size_t b) {
    const size_t first = b * per_block;
    const size_t m = std::min(per_block, n - first);
    std::vector<int> best(m);
    std::vector<float> best_dist(m);
    panel.nearest(vectors + first * cols, m, best.data(), best_dist.data());
    // No centroid below FLT_MAX: training files such a vector under cluster 0.
    for (size_t i = 0; i < m; ++i) out[first + i] = best[i] < 0 ? 0 : best[i];
  });
}

std::vector<float> centroids(VectorIndex& index, size_t& count, size_t& dim) {
  std::shared_lock<std::shared_mutex> lock(index.rw_mutex);
  if (!index.is_trained) throw std::runtime_error("The index is not trained.");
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
  return index.inverted_lists;
}

}  // namespace batch
