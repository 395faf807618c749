// Batched search, add and assignment: blocks of queries on worker threads, each block answered
// by the same templates as VectorIndex::search (core/search_impl.h) under one shared lock hold.
#include "batch/batch.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "core/kmeans.h"
#include "core/pool.h"
#include "core/search_impl.h"
#include "kernels/panel.h"

namespace batch {
namespace {

using distance_impl::DistanceKind;
using search_impl::Store;
using search_impl::TopK;

// Queries per block, the unit a worker answers under one hold of the lock: the more queries, the
// more of them share each read of a stored vector, and the longer a waiting writer waits. An
// exhaustive block streams the whole store once for all its queries; a probing block reads each
// probed list once for the queries of a round that probe it.
constexpr size_t exhaustive_queries = 32;
constexpr size_t probing_queries = 1024;
// Most candidate distances one probing round keeps for its queries' replays (16 MiB).
constexpr size_t probing_budget = size_t{4} << 20;
// A list probed by this many queries of a round or more is scored once for all of them.
constexpr size_t shared_list_min = 4;
// Stored vectors scored per panel call: their distances to the block's queries stay in L1.
constexpr size_t table_rows = 64;
// Vectors per unit of an assignment.
constexpr size_t assign_block = 4096;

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

// The exhaustive answers of m queries (pointers qs). The block's queries form a centroid panel,
// the layout training's assignment pass scores in registers, so each stored vector is read once
// for all of them while the store streams from memory once per block rather than once per
// query. The panel gives each pair the kernel's own bits (stored vector first, as search has
// it), and each query meets the ids in ascending order, so each answer is the one-query search's.
std::vector<TopK> scan_all_block(const VectorIndex& index, DistanceKind kind,
                                 const float* const* qs, size_t m, int k) {
  const int dim = index.dim;
  const size_t count = static_cast<size_t>(index.num_vectors);
  const Store store = search_impl::store_of(index);
  DistancePanel panel(kind, dim);
  {
    std::vector<std::vector<float>> queries(m);
    for (size_t j = 0; j < m; ++j) queries[j].assign(qs[j], qs[j] + dim);
    panel.set_vectors(queries);
  }
  const size_t stride = panel.num_stripes() * distance_impl::simd_lanes;
  std::vector<float> table(table_rows * stride);
  std::vector<TopK> tops(m, TopK(k, count));
  const float* xs[table_rows];
  for (size_t t0 = 0; t0 < count; t0 += table_rows) {
    const size_t len = std::min(table_rows, count - t0);
    for (size_t i = 0; i < len; ++i) xs[i] = store.at(static_cast<int>(t0 + i));
    panel.distances(xs, len, table.data(), stride);
    for (size_t j = 0; j < m; ++j) {
      TopK& top = tops[j];
      for (size_t i = 0; i < len; ++i) top.offer(table[i * stride + j], static_cast<int>(t0 + i));
    }
  }
  return tops;
}

// Where a query's distances to one probed list go: the query's slot in the round and the offset
// of that list in the round's distance buffer.
struct ListProbe {
  int cluster;
  uint32_t query;
  size_t at;
};

// Scores every probed list of one round of queries into dist, each list once: a list that several
// queries probe is read once and scored against all of them by a panel of those queries (each
// pair with the kernel's bits, stored vector first); one probed by a single query is scored as
// search scores it. Lists are taken in cluster order, so neighbouring rounds' reads stay apart.
template <DistanceKind kind>
void score_lists(const VectorIndex& index, const float* const* qs, std::vector<ListProbe>& probes,
                 float* dist) {
  const int dim = index.dim;
  const Store store = search_impl::store_of(index);
  std::stable_sort(probes.begin(), probes.end(),
                   [](const ListProbe& a, const ListProbe& b) { return a.cluster < b.cluster; });
  std::vector<float> table;
  const float* xs[table_rows];
  for (size_t g0 = 0; g0 < probes.size();) {
    size_t g1 = g0 + 1;
    while (g1 < probes.size() && probes[g1].cluster == probes[g0].cluster) ++g1;
    const std::vector<int>& list = index.inverted_lists[static_cast<size_t>(probes[g0].cluster)];
    const size_t len = list.size();
    if (g1 - g0 < shared_list_min) {
      for (size_t e = g0; e < g1; ++e) {
        float* out = dist + probes[e].at;
        search_impl::scan_candidates(search_impl::QueryScan<kind>{qs[probes[e].query], dim}, store,
                                     list.data(), len, [out](size_t i, float d) { out[i] = d; });
      }
    } else if (len > 0) {
      DistancePanel panel(kind, dim);
      std::vector<std::vector<float>> queries(g1 - g0);
      for (size_t e = g0; e < g1; ++e) {
        const float* q = qs[probes[e].query];
        queries[e - g0].assign(q, q + dim);
      }
      panel.set_vectors(queries);
      const size_t stride = panel.num_stripes() * distance_impl::simd_lanes;
      table.resize(table_rows * stride);
      for (size_t t0 = 0; t0 < len; t0 += table_rows) {
        const size_t rows = std::min(table_rows, len - t0);
        // The next table's rows, scattered over the store, are on their way while this one runs.
        for (size_t i = t0 + table_rows; i < std::min(len, t0 + 2 * table_rows); ++i)
          search_impl::prefetch_bytes<search_impl::CacheLevel::l2>(store.at(list[i]), store.bytes);
        for (size_t i = 0; i < rows; ++i) xs[i] = store.at(list[t0 + i]);
        panel.distances(xs, rows, table.data(), stride);
        for (size_t e = g0; e < g1; ++e) {
          float* out = dist + probes[e].at + t0;
          for (size_t i = 0; i < rows; ++i) out[i] = table[i * stride + (e - g0)];
        }
      }
    }
    g0 = g1;
  }
}

// Answers m probing queries. Each query's clusters are ranked as search ranks them; the probed
// lists are scored round by round, a list shared by several queries of a round read once; then
// each query's distances are offered to its heap in its own candidate order (its clusters in rank
// order, each list in stored order), so ties at the k-th distance resolve as in search.
template <DistanceKind kind>
void probe_block(const VectorIndex& index, const float* const* qs, size_t m, int k, int nprobe,
                 int width, int64_t* ids, float* dists) {
  const size_t w = static_cast<size_t>(width);
  const int probes = std::min(static_cast<int>(index.centroids.size()), nprobe);
  if (k <= 0 || probes <= 0) {
    for (size_t r = 0; r < m; ++r) write_row({}, width, ids + r * w, dists + r * w);
    return;
  }
  std::vector<std::vector<int>> ranked(m);
  std::vector<size_t> totals(m, 0);
  for (size_t r = 0; r < m; ++r) {
    const auto nearest = search_impl::nearest_clusters(
        search_impl::QueryScan<kind>{qs[r], index.dim}, index, probes);
    for (const auto& p : nearest) {
      ranked[r].push_back(p.first);
      totals[r] += index.inverted_lists[static_cast<size_t>(p.first)].size();
    }
  }
  std::vector<float> dist;
  std::vector<ListProbe> list_probes;
  for (size_t r0 = 0; r0 < m;) {
    // A round: the next queries whose distances fit the budget, at least one.
    size_t r1 = r0, held = 0;
    do held += totals[r1++];
    while (r1 < m && held + totals[r1] <= probing_budget);
    dist.resize(held);
    list_probes.clear();
    for (size_t r = r0, at = 0; r < r1; ++r)
      for (int c : ranked[r]) {
        list_probes.push_back({c, static_cast<uint32_t>(r), at});
        at += index.inverted_lists[static_cast<size_t>(c)].size();
      }
    score_lists<kind>(index, qs, list_probes, dist.data());
    for (size_t r = r0, at = 0; r < r1; ++r) {
      TopK top(k, totals[r]);
      for (int c : ranked[r]) {
        const std::vector<int>& list = index.inverted_lists[static_cast<size_t>(c)];
        for (size_t i = 0; i < list.size(); ++i) top.offer(dist[at + i], list[i]);
        at += list.size();
      }
      write_row(top.sorted(), width, ids + r * w, dists + r * w);
    }
    r0 = r1;
  }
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
    std::vector<TopK> tops = scan_all_block(index, kind, qs.data(), m, k);
    for (size_t r = 0; r < m; ++r)
      write_row(tops[r].sorted(), width, ids + (first + r) * w, dists + (first + r) * w);
    return;
  }
  if (index.is_trained) {
    std::vector<const float*> qs(m);
    for (size_t r = 0; r < m; ++r) qs[r] = row(r);
    distance_impl::visit_kind(kind, [&](auto tag) {
      probe_block<decltype(tag)::value>(index, qs.data(), m, k, nprobe, width, ids + first * w,
                                        dists + first * w);
    });
    return;
  }
  // Untrained and empty, or k <= 0: what search answers.
  for (size_t r = 0; r < m; ++r)
    write_row(search_impl::search_nolock(index, row(r), k, nprobe, kind), width,
              ids + (first + r) * w, dists + (first + r) * w);
}

}  // namespace

void check_threads(int threads) {
  if (threads < 1) throw std::invalid_argument("threads must be at least 1");
}

int answer_width(VectorIndex& index, int k) {
  std::shared_lock<std::shared_mutex> lock(index.rw_mutex);
  return std::max(0, std::min(k, index.num_vectors));
}

void search(VectorIndex& index, const float* queries, size_t n, size_t cols, int k, int nprobe,
            const std::string& metric, int threads, int width, int64_t* ids, float* dists,
            const std::function<void()>& check) {
  check_threads(threads);
  bool trained;  // sizes the blocks; each block reads the state afresh
  {
    std::shared_lock<std::shared_mutex> lock(index.rw_mutex);
    search_impl::check_query_dim(cols, index.dim);
    trained = index.is_trained;
  }
  if (n == 0) return;
  const size_t per_block =
      pool::unit_size(n, trained ? probing_queries : exhaustive_queries, threads);
  const size_t blocks = (n + per_block - 1) / per_block;
  pool::run(
      threads, blocks,
      [&](size_t b) {
        const size_t first = b * per_block;
        const size_t m = std::min(per_block, n - first);
        std::shared_lock<std::shared_mutex> lock(index.rw_mutex);
        search_impl::check_query_dim(cols, index.dim);
        answer_block(index, queries, cols, first, m, k, nprobe,
                     distance_impl::select_distance_kind(metric, index.use_simd), width, ids,
                     dists);
      },
      check);
}

void add(VectorIndex& index, const float* vectors, size_t n, size_t cols) {
  if (n == 0) return;
  std::unique_lock<std::shared_mutex> lock(index.rw_mutex);
  index.append_nolock(vectors, n, cols);
}

CentroidSet index_centroids(VectorIndex& index, const std::string& metric) {
  std::shared_lock<std::shared_mutex> lock(index.rw_mutex);
  if (!index.is_trained) throw std::runtime_error("The index is not trained.");
  return {index.centroids, static_cast<size_t>(index.dim),
          distance_impl::select_distance_kind(metric, index.use_simd)};
}

CentroidSet array_centroids(const float* centroids, size_t count, size_t dim,
                            const std::string& metric, bool use_simd) {
  if (dim > static_cast<size_t>(INT_MAX))
    throw std::runtime_error("Centroids have more than 2147483647 floats.");
  CentroidSet set{std::vector<std::vector<float>>(count), dim,
                  distance_impl::select_distance_kind(metric, use_simd)};
  for (size_t c = 0; c < count; ++c)
    set.rows[c].assign(centroids + c * dim, centroids + (c + 1) * dim);
  return set;
}

void assign(const CentroidSet& centroids, const float* vectors, size_t n, size_t cols, int threads,
            int32_t* out, const std::function<void()>& check) {
  check_threads(threads);
  if (cols != centroids.dim)
    throw std::runtime_error("Vector dim=" + std::to_string(cols) +
                             " != centroid dim=" + std::to_string(centroids.dim));
  if (n == 0) return;
  if (centroids.rows.empty()) throw std::runtime_error("No centroids to assign vectors to.");
  const size_t per_block = pool::unit_size(n, assign_block, threads);
  const size_t blocks = (n + per_block - 1) / per_block;
  pool::run(
      threads, blocks,
      [&](size_t b) {
        const size_t first = b * per_block;
        const size_t m = std::min(per_block, n - first);
        std::vector<int> best(m);
        nearest_centroids(vectors + first * cols, m, cols, centroids.rows, centroids.kind,
                          best.data());
        // No centroid below FLT_MAX: training files such a vector under cluster 0.
        for (size_t i = 0; i < m; ++i) out[first + i] = best[i] < 0 ? 0 : best[i];
      },
      check);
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

std::shared_ptr<const codes::CodeLists> encode(VectorIndex& index,
                                               const codes::EncodeOptions& options, int threads) {
  check_threads(threads);
  return codes::CodeLists::encode(index, options, threads);
}

namespace {

distance_impl::DistanceKind codes_kind(const VectorIndex& index, const codes::CodeLists& codes) {
  return distance_impl::select_distance_kind(codes.cosine() ? "cos" : "eucl", index.use_simd);
}

int pool_depth(const codes::CodeLists& codes, int k, int pool) {
  return pool >= 0 ? pool : codes::default_pool(codes.family(), k);
}

}  // namespace

void search_codes(VectorIndex& index, const codes::CodeLists& codes, const float* queries, size_t n,
                  size_t cols, int k, int nprobe, int pool, const codes::Filter& filter,
                  int threads, int width, int64_t* ids, float* dists,
                  const std::function<void()>& check) {
  check_threads(threads);
  {
    std::shared_lock<std::shared_mutex> lock(index.rw_mutex);
    search_impl::check_query_dim(cols, index.dim);
    codes.check_matches(index);
  }
  if (n == 0) return;
  const size_t w = static_cast<size_t>(width);
  const size_t per_block = pool::unit_size(n, probing_queries, threads);
  const size_t blocks = (n + per_block - 1) / per_block;
  pool::run(
      threads, blocks,
      [&](size_t b) {
        const size_t first = b * per_block;
        const size_t m = std::min(per_block, n - first);
        std::shared_lock<std::shared_mutex> lock(index.rw_mutex);
        search_impl::check_query_dim(cols, index.dim);
        codes.check_matches(index);
        std::vector<const float*> qs(m);
        for (size_t r = 0; r < m; ++r) qs[r] = queries + (first + r) * cols;
        codes::search_block_nolock(
            index, codes, qs.data(), m, k, nprobe, pool_depth(codes, k, pool), filter,
            codes_kind(index, codes), [&](size_t r, codes::Answer&& a) {
              write_row(a, width, ids + (first + r) * w, dists + (first + r) * w);
            });
      },
      check);
}

std::vector<std::pair<int, float>> search_codes_one(VectorIndex& index,
                                                    const codes::CodeLists& codes,
                                                    const float* query, size_t cols, int k,
                                                    int nprobe, int pool,
                                                    const codes::Filter& filter) {
  std::shared_lock<std::shared_mutex> lock(index.rw_mutex);
  search_impl::check_query_dim(cols, index.dim);
  codes.check_matches(index);
  return codes::search_nolock(index, codes, query, k, nprobe, pool_depth(codes, k, pool), filter,
                              codes_kind(index, codes));
}

}  // namespace batch
