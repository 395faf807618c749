// The n-query search engine (core/engine.h): blocks of queries on the worker pool, the two
// stages of a block, the float lists' scanner, and VectorIndex::search as its n = 1 call.
#include "core/engine.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "core/pool.h"
#include "core/search_impl.h"
#include "kernels/panel.h"

namespace engine {
namespace {

using distance_impl::DistanceKind;
using search_impl::QueryScan;
using search_impl::Store;
using search_impl::TopK;
using Answer = std::vector<std::pair<int, float>>;

// Queries per exhaustive block (probing: probing_queries), the unit a worker answers under one
// hold of the lock: the more queries, the more of them share each read of a stored vector, and
// the longer a waiting writer waits. An exhaustive block streams the whole store once for all
// its queries.
constexpr size_t exhaustive_queries = 32;
// Most candidate distances one probing round keeps for its queries' replays (16 MiB).
constexpr size_t probing_budget = size_t{4} << 20;
// Scored together by a panel of queries from this many on: below it, a panel's stripe would
// carry mostly empty lanes, and each query's own kernel is faster.
constexpr size_t shared_min = 4;
// Stored vectors scored per panel call: their distances to the block's queries stay in L1.
constexpr size_t table_rows = 64;

// The candidate order: a query's probed lists in rank order, each in stored order. Every
// stage that visits a query's candidates visits them through this, and each visit offers
// them to the query's top-k in exactly this order.
template <class F>
void for_each_probed_list(const VectorIndex& index, const std::vector<int>& ranked, F&& f) {
  for (int c : ranked) f(index.inverted_lists[static_cast<size_t>(c)]);
}

// The query panel of qs[0 .. m): each stored vector read is scored against all of them at once.
DistancePanel query_panel(DistanceKind kind, int dim, const float* const* qs, size_t m) {
  DistancePanel panel(kind, dim);
  panel.set_vectors(qs, m);
  return panel;
}

// Today's list format: lists of ids into the float store, scored with the exact kernels.
template <DistanceKind kind>
class FloatLists {
 public:
  FloatLists(const VectorIndex& index, const float* const* qs)
      : index_(index), qs_(qs), store_(search_impl::store_of(index)) {}

  size_t slots(int cluster) const { return list(cluster).size(); }

  void stream(size_t r, const std::vector<int>& ranked, TopK& top) {
    const QueryScan<kind> scan{qs_[r], index_.dim};
    if (all_runs(ranked)) {
      // A store written in list order: each list is scanned front to back like the exhaustive
      // scan, the same ids offered in the same order.
      for_each_probed_list(index_, ranked, [&](const std::vector<int>& l) {
        if (!l.empty())
          search_impl::scan_run(scan, store_, l.front(), l.front() + static_cast<int>(l.size()),
                                top);
      });
      return;
    }
    // One sequence of candidates, so the prefetches run on into the next list.
    candidates_.clear();
    for_each_probed_list(index_, ranked, [&](const std::vector<int>& l) {
      candidates_.insert(candidates_.end(), l.begin(), l.end());
    });
    const int* ids = candidates_.data();
    search_impl::scan_candidates(scan, store_, ids, candidates_.size(),
                                 [&](size_t i, float d) { top.offer(d, ids[i]); });
  }

  void score(int cluster, const ListProbe* probes, size_t count, float* dist) {
    const std::vector<int>& l = list(cluster);
    const size_t len = l.size();
    if (len == 0) return;
    if (count < shared_min) {
      for (size_t e = 0; e < count; ++e) {
        float* out = dist + probes[e].at;
        search_impl::scan_candidates(QueryScan<kind>{qs_[probes[e].query], index_.dim}, store_,
                                     l.data(), len, [out](size_t i, float d) { out[i] = d; });
      }
      return;
    }
    panel_qs_.resize(count);
    for (size_t e = 0; e < count; ++e) panel_qs_[e] = qs_[probes[e].query];
    const DistancePanel panel = query_panel(kind, index_.dim, panel_qs_.data(), count);
    const size_t stride = panel.num_stripes() * distance_impl::simd_lanes;
    table_.resize(table_rows * stride);
    const float* xs[table_rows];
    for (size_t t0 = 0; t0 < len; t0 += table_rows) {
      const size_t rows = std::min(table_rows, len - t0);
      // The next table's rows, scattered over the store, are on their way while this one runs.
      for (size_t i = t0 + table_rows; i < std::min(len, t0 + 2 * table_rows); ++i)
        search_impl::prefetch_bytes<search_impl::CacheLevel::l2>(store_.at(l[i]), store_.bytes);
      for (size_t i = 0; i < rows; ++i) xs[i] = store_.at(l[t0 + i]);
      panel.distances(xs, rows, table_.data(), stride);
      for (size_t e = 0; e < count; ++e) {
        float* out = dist + probes[e].at + t0;
        for (size_t i = 0; i < rows; ++i) out[i] = table_[i * stride + e];
      }
    }
  }

  void offer(size_t, const std::vector<int>& ranked, const float* dist, TopK& top) {
    for_each_probed_list(index_, ranked, [&](const std::vector<int>& l) {
      for (size_t i = 0; i < l.size(); ++i) top.offer(dist[i], l[i]);
      dist += l.size();
    });
  }

 private:
  const std::vector<int>& list(int cluster) const {
    return index_.inverted_lists[static_cast<size_t>(cluster)];
  }
  bool all_runs(const std::vector<int>& ranked) const {
    if (index_.list_is_run.size() != index_.inverted_lists.size()) return false;
    for (int c : ranked)
      if (!index_.list_is_run[static_cast<size_t>(c)]) return false;
    return true;
  }

  const VectorIndex& index_;
  const float* const* qs_;
  Store store_;
  std::vector<int> candidates_;
  std::vector<const float*> panel_qs_;
  std::vector<float> table_;
};

// The exhaustive answers of qs[0 .. m): ids in ascending order for every query. From shared_min
// queries on, the block's queries form a panel, so each stored vector is read once for all of
// them and the store streams from memory once per block rather than once per query.
template <DistanceKind kind, class Emit>
void exhaustive_block(const VectorIndex& index, const float* const* qs, size_t m, int k,
                      Emit& emit) {
  const size_t count = static_cast<size_t>(index.num_vectors);
  const Store store = search_impl::store_of(index);
  if (m < shared_min) {
    for (size_t r = 0; r < m; ++r) {
      TopK top(k, count);
      search_impl::scan_all(QueryScan<kind>{qs[r], index.dim}, store, index.num_vectors, top);
      emit(r, top.sorted());
    }
    return;
  }
  const DistancePanel panel = query_panel(kind, index.dim, qs, m);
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
  for (size_t r = 0; r < m; ++r) emit(r, tops[r].sorted());
}

// The probing answers of qs[0 .. m) through one list scanner: the engine's two stages.
template <class Scanner, DistanceKind kind, class Emit>
void engine_block(const VectorIndex& index, const float* const* qs, size_t m, int k, int probes,
                  const int32_t* row_probes, Emit& emit) {
  // Stage 1: every query ranks the clusters.
  std::vector<std::vector<int>> ranked(m);
  std::vector<size_t> totals(m, 0);
  Scanner scanner(index, qs);
  for (size_t r = 0; r < m; ++r) {
    const int p = row_probes ? std::min(probes, row_probes[r]) : probes;
    if (p <= 0) continue;  // probes no cluster: an empty answer, as for nprobe <= 0
    const auto nearest = search_impl::nearest_clusters(QueryScan<kind>{qs[r], index.dim}, index, p);
    ranked[r].reserve(nearest.size());
    for (const auto& p : nearest) {
      ranked[r].push_back(p.first);
      totals[r] += scanner.slots(p.first);
    }
  }
  // Stage 2, a query alone: straight into its top-k.
  if (m == 1) {
    TopK top(k, totals[0]);
    scanner.stream(0, ranked[0], top);
    emit(0, top.sorted());
    return;
  }
  // Stage 2, round by round: the next queries whose values fit the budget (at least one); each
  // list probed in the round is scored once for all of its queries, lists in cluster order so
  // that neighbouring rounds' reads stay apart; then each query's values are offered.
  std::vector<float> dist;
  std::vector<ListProbe> list_probes;
  for (size_t r0 = 0; r0 < m;) {
    size_t r1 = r0, held = 0;
    do held += totals[r1++];
    while (r1 < m && held + totals[r1] <= probing_budget);
    dist.resize(held);
    list_probes.clear();
    for (size_t r = r0, at = 0; r < r1; ++r)
      for (int c : ranked[r]) {
        list_probes.push_back({c, static_cast<uint32_t>(r), at});
        at += scanner.slots(c);
      }
    std::stable_sort(list_probes.begin(), list_probes.end(),
                     [](const ListProbe& a, const ListProbe& b) { return a.cluster < b.cluster; });
    for (size_t g0 = 0; g0 < list_probes.size();) {
      size_t g1 = g0 + 1;
      while (g1 < list_probes.size() && list_probes[g1].cluster == list_probes[g0].cluster) ++g1;
      scanner.score(list_probes[g0].cluster, list_probes.data() + g0, g1 - g0, dist.data());
      g0 = g1;
    }
    for (size_t r = r0, at = 0; r < r1; ++r) {
      TopK top(k, totals[r]);
      scanner.offer(r, ranked[r], dist.data() + at, top);
      at += totals[r];
      emit(r, top.sorted());
    }
    r0 = r1;
  }
}

// Answers qs[0 .. m) with the kernel `kind`: emit(r, answer) once per query. Caller holds the
// lock. With row_probes, query r probes row_probes[r] clusters (at most nprobe) instead.
template <class Emit>
void answer_block(const VectorIndex& index, const float* const* qs, size_t m, int k, int nprobe,
                  DistanceKind kind, Emit&& emit, const int32_t* row_probes = nullptr) {
  const int probes = std::min(static_cast<int>(index.centroids.size()), nprobe);
  // A heap that holds nothing admits nothing; so do an empty store and no probed cluster.
  const bool nothing = k <= 0 || (index.is_trained ? probes <= 0 : index.num_vectors == 0);
  if (nothing) {
    for (size_t r = 0; r < m; ++r) emit(r, Answer{});
    return;
  }
  distance_impl::visit_kind(kind, [&](auto tag) {
    constexpr DistanceKind kd = decltype(tag)::value;
    if (index.is_trained)
      engine_block<FloatLists<kd>, kd>(index, qs, m, k, probes, row_probes, emit);
    else
      exhaustive_block<kd>(index, qs, m, k, emit);
  });
}

}  // namespace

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

std::vector<unsigned char> find_runs(const std::vector<std::vector<int>>& lists) {
  std::vector<unsigned char> runs(lists.size());
  for (size_t c = 0; c < lists.size(); ++c)
    runs[c] = std::adjacent_find(lists[c].begin(), lists[c].end(),
                                 [](int a, int b) { return b != a + 1; }) == lists[c].end();
  return runs;
}

Answer search_one(const VectorIndex& index, const float* q, int k, int nprobe,
                  const std::string& metric) {
  Answer out;
  const float* qs[1] = {q};
  answer_block(index, qs, 1, k, nprobe, distance_impl::select_distance_kind(metric, index.use_simd),
               [&](size_t, Answer&& a) { out = std::move(a); });
  return out;
}

namespace {

void search_rows(VectorIndex& index, const float* queries, size_t n, size_t cols, int k, int nprobe,
                 const int32_t* row_probes, const std::string& metric, int threads, int width,
                 int64_t* ids, float* dists, const std::function<void()>& check) {
  pool::check_threads(threads);
  bool trained;  // sizes the blocks; each block reads the state afresh
  {
    std::shared_lock<std::shared_mutex> lock(index.rw_mutex);
    search_impl::check_query_dim(cols, index.dim);
    trained = index.is_trained;
  }
  if (n == 0) return;
  const size_t w = static_cast<size_t>(width);
  pool::run_blocks(
      threads, n, trained ? probing_queries : exhaustive_queries,
      [&](size_t first, size_t m) {
        std::vector<const float*> qs(m);
        for (size_t r = 0; r < m; ++r) qs[r] = queries + (first + r) * cols;
        std::shared_lock<std::shared_mutex> lock(index.rw_mutex);
        search_impl::check_query_dim(cols, index.dim);
        answer_block(
            index, qs.data(), m, k, nprobe,
            distance_impl::select_distance_kind(metric, index.use_simd),
            [&](size_t r, Answer&& a) {
              write_row(a, width, ids + (first + r) * w, dists + (first + r) * w);
            },
            row_probes ? row_probes + first : nullptr);
      },
      check);
}

}  // namespace

void search_many(VectorIndex& index, const float* queries, size_t n, size_t cols, int k, int nprobe,
                 const std::string& metric, int threads, int width, int64_t* ids, float* dists,
                 const std::function<void()>& check) {
  search_rows(index, queries, n, cols, k, nprobe, nullptr, metric, threads, width, ids, dists,
              check);
}

void search_many_probes(VectorIndex& index, const float* queries, size_t n, size_t cols, int k,
                        const int32_t* row_probes, const std::string& metric, int threads,
                        int width, int64_t* ids, float* dists, const std::function<void()>& check) {
  search_rows(index, queries, n, cols, k, INT_MAX, row_probes, metric, threads, width, ids, dists,
              check);
}

}  // namespace engine

std::vector<std::pair<int, float>> VectorIndex::search(const std::vector<float>& query, int k,
                                                       int nprobe, const std::string& metric) {
  std::shared_lock<std::shared_mutex> lock(rw_mutex);
  search_impl::check_query_dim(query.size(), dim);
  return engine::search_one(*this, query.data(), k, nprobe, metric);
}
