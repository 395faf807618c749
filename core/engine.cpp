// The n-query search engine (core/engine.h): blocks of queries on the worker pool, the two
// stages of a block, the two list scanners (float lists and codes), and VectorIndex::search as
// its n = 1 call.
#include "core/engine.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "core/codes_impl.h"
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
// Most candidate distances one probing round of the float lists keeps for its queries' replays
// (16 MiB).
constexpr size_t probing_budget = size_t{4} << 20;
// Scored together by a panel of queries from this many on: below it, a panel's stripe would
// carry mostly empty lanes, and each query's own kernel is faster.
constexpr size_t shared_min = 4;
// Stored vectors scored per panel call: their distances to the block's queries stay in L1.
constexpr size_t table_rows = 64;
// Queries of a block that rank the clusters through one distance panel (a multiple of 8).
constexpr size_t ranking_queries = 32;
// Bytes of code blocks scored per tile for every query that probes a list: the tile stays in L1
// while each query's table runs over it.
constexpr size_t code_tile_bytes = size_t{16} << 10;
// A query alone reads its lists' codes one after another; when they are more than a shared cache
// holds, each block asks for the codes this far ahead (across the end of a list into the next),
// which the hardware's prefetcher, restarting at every list, does not. Below it, the codes stay
// cached and the extra instructions cost more than they save.
constexpr size_t cached_codes_bytes = size_t{32} << 20;
constexpr size_t stream_ahead_bytes = size_t{6} << 10;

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
  FloatLists(const FloatLists&) = delete;
  FloatLists& operator=(const FloatLists&) = delete;

  static constexpr size_t round_budget = probing_budget;
  static constexpr size_t near_lists = 0;
  void begin(const std::vector<std::vector<int>>&) {}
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

// The codes format: estimates from each list's codes into a pool per query, the pool rescored
// with the exact kernel on the stored floats (core/engine.h).
template <DistanceKind kind>
class CodeScanner {
 public:
  CodeScanner(const VectorIndex& index, const CodeSearch& search, const float* const* qs, size_t m,
              int k)
      : index_(index),
        codes_(*search.codes),
        filter_(search.filter),
        qs_(qs),
        k_(k),
        pool_(search.pool),
        by_bounds_((pool_ >= 0 ? pool_ : codes::default_pool(codes_.family(), k, 0)) == 0),
        store_(search_impl::store_of(index)),
        tile_(std::max<size_t>(1, code_tile_bytes / codes_.block_bytes())),
        ahead_(codes_.block_bytes_total() > cached_codes_bytes
                   ? std::max<size_t>(1, stream_ahead_bytes / codes_.block_bytes())
                   : 0),
        views_(codes_impl::query_views(codes_, qs, m)) {
    const size_t padded = static_cast<size_t>(codes_.sub_vectors()) * codes_.sub_dim();
    queries_.reserve(m);
    for (size_t r = 0; r < m; ++r) queries_.emplace_back(codes_, views_.data() + r * padded);
  }
  CodeScanner(const CodeScanner&) = delete;
  CodeScanner& operator=(const CodeScanner&) = delete;

  // Every estimate goes straight into its query's pool: nothing is buffered, so there is no
  // budget, and a block is one round.
  static constexpr size_t round_budget = 0;
  // Each query's nearest lists are scored first, so its pool's bound falls early and later lists
  // admit few candidates (what a pool holds does not depend on the order).
  static constexpr size_t near_lists = 2;
  size_t slots(int) const { return 0; }

  void begin(const std::vector<std::vector<int>>& ranked) {
    candidates_.resize(ranked.size());
    for (size_t r = 0; r < ranked.size(); ++r) {
      size_t n = 0;
      for (int c : ranked[r]) n += codes_.count(c);
      candidates_[r] = n;
    }
  }

  void stream(size_t r, const std::vector<int>& ranked, TopK& top) {
    with_sink(r, [&](auto& sink) {
      size_t first = 0;
      for (size_t i = 0; i < ranked.size(); ++i) {
        const int c = ranked[i];
        if (codes_.count(c) > 0)
          scan_blocks(c, r, first, queries_[r].terms(c), 0, codes_.blocks(c), sink,
                      i + 1 < ranked.size() ? ranked[i + 1] : -1);
        first += codes_.count(c);
      }
      rescore(r, sink.ids(), top);
    });
  }

  void score(int cluster, const ListProbe* probes, size_t count, float*) {
    if (pools_.empty() && bounds_.empty()) {
      for (size_t r = 0; r < queries_.size(); ++r) {
        if (by_bounds_)
          bounds_.emplace_back(k_, candidates_[r]);
        else
          pools_.emplace_back(depth(r));
      }
    }
    const size_t blocks = codes_.blocks(cluster);
    terms_.resize(count);
    for (size_t e = 0; e < count; ++e) terms_[e] = queries_[probes[e].query].terms(cluster);
    for (size_t b0 = 0; b0 < blocks; b0 += tile_) {
      const size_t b1 = std::min(blocks, b0 + tile_);
      // Queries two by two, each block's codes read once for both; an odd one alone.
      size_t e = 0;
      for (; e + 2 <= count; e += 2) {
        if (by_bounds_)
          scan_pair(cluster, probes + e, terms_.data() + e, b0, b1, bounds_);
        else
          scan_pair(cluster, probes + e, terms_.data() + e, b0, b1, pools_);
      }
      if (e < count) {
        const size_t r = probes[e].query;
        if (by_bounds_)
          scan_blocks(cluster, r, probes[e].first, terms_[e], b0, b1, bounds_[r]);
        else
          scan_blocks(cluster, r, probes[e].first, terms_[e], b0, b1, pools_[r]);
      }
    }
  }

  void offer(size_t r, const std::vector<int>&, const float*, TopK& top) {
    // A query whose lists were all empty was never scored, and has no candidate.
    if (pools_.empty() && bounds_.empty()) return;
    rescore(r, by_bounds_ ? bounds_[r].ids() : pools_[r].ids(), top);
  }

 private:
  // Query r's pool depth: the caller's, or the codes' default for its candidates; at least k,
  // and never more than the candidates (a pool of them all is already exact).
  size_t depth(size_t r) const {
    const size_t n = candidates_[r];
    const int p = pool_ >= 0 ? pool_ : codes::default_pool(codes_.family(), k_, n);
    return std::min(static_cast<size_t>(std::max(k_, p)), std::max<size_t>(n, 1));
  }
  // f(sink) with query r's pool: the nearest depth(r) estimates, or rabitq's bounds.
  template <class F>
  void with_sink(size_t r, F&& f) const {
    if (by_bounds_) {
      codes_impl::Bounds sink(k_, candidates_[r]);
      f(sink);
    } else {
      codes_impl::Pool sink(depth(r));
      f(sink);
    }
  }
  // Query r's estimates of list c's blocks [b0, b1) into sink; the list's first vector is at
  // position `first` of the query's candidate order.
  // With next >= 0 (one query streaming its lists) and codes too large for a cache, each block
  // also asks for the one ahead_ blocks on, which past this list's end lies in list `next`.
  template <class Sink>
  void scan_blocks(int c, size_t r, size_t first, const codes_impl::ListTerms& terms, size_t b0,
                   size_t b1, Sink& sink, int next = -1) const {
    const codes_impl::QueryCodes& q = queries_[r];
    const size_t count = codes_.count(c);
    const int* ids = index_.inverted_lists[static_cast<size_t>(c)].data();
    const size_t blocks = codes_.blocks(c), next_blocks = next >= 0 ? codes_.blocks(next) : 0;
    alignas(32) float est[codes_impl::block_vectors], err[codes_impl::block_vectors];
    for (size_t b = b0; b < b1; ++b) {
      if (next >= 0 && ahead_ > 0) {
        const size_t a = b + ahead_;
        const uint8_t* ahead = a < blocks                 ? codes_.block(c, a)
                               : a - blocks < next_blocks ? codes_.block(next, a - blocks)
                                                          : nullptr;
        if (ahead != nullptr)
          for (size_t off = 0; off < codes_.block_bytes(); off += search_impl::cache_line)
            search_impl::prefetch_line<search_impl::CacheLevel::l2>(
                reinterpret_cast<const char*>(ahead) + off);
      }
      const size_t at = b * codes_impl::block_vectors;
      q.template estimate<Sink::bounded>(codes_.block(c, b), terms, est, err);
      codes_impl::offer_block(est, err, std::min<size_t>(codes_impl::block_vectors, count - at),
                              ids + at, static_cast<int>(first + at), filter_, sink);
    }
  }
  // scan_blocks for the two queries of probes[0 .. 2), into their sinks.
  template <class Sink>
  void scan_pair(int c, const ListProbe* probes, const codes_impl::ListTerms* terms, size_t b0,
                 size_t b1, std::vector<Sink>& sinks) const {
    constexpr bool bounded = Sink::bounded;
    const codes_impl::QueryCodes& qa = queries_[probes[0].query];
    const codes_impl::QueryCodes& qb = queries_[probes[1].query];
    Sink& sa = sinks[probes[0].query];
    Sink& sb = sinks[probes[1].query];
    const size_t count = codes_.count(c);
    const int* ids = index_.inverted_lists[static_cast<size_t>(c)].data();
    alignas(32) uint16_t sums_a[codes_impl::block_vectors], sums_b[codes_impl::block_vectors];
    alignas(32) float est[codes_impl::block_vectors], err[codes_impl::block_vectors];
    for (size_t b = b0; b < b1; ++b) {
      const size_t at = b * codes_impl::block_vectors;
      const size_t held = std::min<size_t>(codes_impl::block_vectors, count - at);
      const uint8_t* block = codes_.block(c, b);
      fastscan_impl::scan_block2(block, qa.table(), qb.table(), codes_.sub_vectors(), sums_a,
                                 sums_b);
      qa.template estimate_sums<bounded>(sums_a, block, terms[0], est, err);
      codes_impl::offer_block(est, err, held, ids + at, static_cast<int>(probes[0].first + at),
                              filter_, sa);
      qb.template estimate_sums<bounded>(sums_b, block, terms[1], est, err);
      codes_impl::offer_block(est, err, held, ids + at, static_cast<int>(probes[1].first + at),
                              filter_, sb);
    }
  }
  // The pool's members, in candidate order, scored with the kernel into top.
  void rescore(size_t r, const std::vector<int>& ids, TopK& top) const {
    search_impl::scan_candidates(QueryScan<kind>{qs_[r], index_.dim}, store_, ids.data(),
                                 ids.size(), [&](size_t i, float d) { top.offer(d, ids[i]); });
  }

  const VectorIndex& index_;
  const codes::CodeLists& codes_;
  codes::Filter filter_;
  const float* const* qs_;
  int k_;
  int pool_;        // < 0: the codes' default per query
  bool by_bounds_;  // rabitq's error bounds choose the candidates, not a pool depth
  Store store_;
  size_t tile_;   // blocks per tile
  size_t ahead_;  // blocks a query alone prefetches ahead of its scan (0: none)
  std::vector<float> views_;
  std::vector<codes_impl::QueryCodes> queries_;
  std::vector<codes_impl::ListTerms> terms_;
  std::vector<size_t> candidates_;       // per query of the block: its probed lists' vectors
  std::vector<codes_impl::Pool> pools_;  // per query of the block, once a list is scored
  std::vector<codes_impl::Bounds> bounds_;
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

// Stage 1 for qs[0 .. m): ranked[r] = query r's `probes` nearest clusters (with row_probes, at
// most row_probes[r] of them; none for 0 or less), nearest first, as nearest_clusters ranks
// them. Whole groups of ranking_queries rank through one panel, each centroid read once for all
// of them with the kernel's bits, and each query keeps what nearest_clusters' bounded heap keeps
// of those distances: the first by distance, equal ones by ascending cluster index.
template <DistanceKind kind>
std::vector<std::vector<int>> rank_clusters(const VectorIndex& index, const float* const* qs,
                                            size_t m, int probes, const int32_t* row_probes) {
  std::vector<std::vector<int>> ranked(m);
  const auto probes_of = [&](size_t r) {
    return row_probes ? std::min(probes, static_cast<int>(row_probes[r])) : probes;
  };
  const size_t num_clusters = index.centroids.size();
  std::vector<const float*> centroids;
  std::vector<float> distances;  // a group's centroid distances, centroid-major
  std::vector<uint64_t> keys;    // one query's: distance's ordered bits, then cluster index
  for (size_t r0 = 0; r0 < m; r0 += ranking_queries) {
    const size_t r1 = std::min(m, r0 + ranking_queries);
    if (r1 - r0 < ranking_queries) {
      for (size_t r = r0; r < r1; ++r) {
        if (probes_of(r) <= 0) continue;
        for (const auto& p :
             search_impl::nearest_clusters(QueryScan<kind>{qs[r], index.dim}, index, probes_of(r)))
          ranked[r].push_back(p.first);
      }
      continue;
    }
    if (centroids.empty()) {
      centroids.resize(num_clusters);
      for (size_t c = 0; c < num_clusters; ++c) centroids[c] = index.centroids[c].data();
      distances.resize(num_clusters * ranking_queries);
      keys.resize(num_clusters);
    }
    const DistancePanel panel = query_panel(kind, index.dim, qs + r0, ranking_queries);
    panel.distances(centroids.data(), num_clusters, distances.data(), ranking_queries);
    // Each query's `want` first clusters in (distance, index) order: what a bounded heap that is
    // offered the clusters by ascending index keeps, selected on integer keys.
    for (size_t j = 0; j < ranking_queries; ++j) {
      if (probes_of(r0 + j) <= 0) continue;
      const size_t want = static_cast<size_t>(probes_of(r0 + j));
      for (size_t c = 0; c < num_clusters; ++c)
        keys[c] =
            search_impl::ordered_key(distances[c * ranking_queries + j], static_cast<uint32_t>(c));
      std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(want - 1),
                       keys.end());
      std::sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(want));
      for (size_t i = 0; i < want; ++i) ranked[r0 + j].push_back(static_cast<int>(keys[i]));
    }
  }
  return ranked;
}

// The probing answers of qs[0 .. m) through one list scanner: the engine's two stages.
template <DistanceKind kind, class Scanner, class Emit>
void engine_block(const VectorIndex& index, const float* const* qs, size_t m, int k, int probes,
                  const int32_t* row_probes, Scanner& scanner, Emit& emit) {
  const std::vector<std::vector<int>> ranked =
      rank_clusters<kind>(index, qs, m, probes, row_probes);
  scanner.begin(ranked);
  std::vector<size_t> totals(m, 0);
  for (size_t r = 0; r < m; ++r)
    for (int c : ranked[r]) totals[r] += scanner.slots(c);
  // Stage 2, a query alone: straight into its top-k.
  if (m == 1) {
    TopK top(k, totals[0]);
    scanner.stream(0, ranked[0], top);
    emit(0, top.sorted());
    return;
  }
  // Stage 2, round by round: the next queries whose values fit the budget (at least one); each
  // list probed in the round is scored once for all of its queries, lists in cluster order so
  // that neighbouring rounds' reads stay apart; then each query's values are offered. A scanner
  // with near_lists > 0 first scores each query's near_lists nearest lists (in cluster order),
  // then the rest, each list read once in each pass.
  const size_t num_clusters = index.centroids.size();
  std::vector<float> dist;
  std::vector<ListProbe> list_probes, sorted;
  std::vector<uint32_t> keys;  // per probe: its pass times num_clusters, plus its cluster
  std::vector<size_t> starts(2 * num_clusters + 1);
  for (size_t r0 = 0; r0 < m;) {
    size_t r1 = r0, held = 0;
    do held += totals[r1++];
    while (r1 < m && held + totals[r1] <= Scanner::round_budget);
    dist.resize(held);
    list_probes.clear();
    keys.clear();
    for (size_t r = r0, at = 0; r < r1; ++r) {
      size_t first = 0;
      for (size_t i = 0; i < ranked[r].size(); ++i) {
        const int c = ranked[r][i];
        list_probes.push_back({c, static_cast<uint32_t>(r), at, first});
        keys.push_back(static_cast<uint32_t>((i < Scanner::near_lists ? 0 : num_clusters) +
                                             static_cast<size_t>(c)));
        at += scanner.slots(c);
        first += index.inverted_lists[static_cast<size_t>(c)].size();
      }
    }
    // A counting sort by key, stable: within a list, the probes stay in query order.
    std::fill(starts.begin(), starts.end(), 0);
    for (uint32_t key : keys) ++starts[key + 1];
    for (size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
    sorted.resize(list_probes.size());
    for (size_t e = 0; e < list_probes.size(); ++e) sorted[starts[keys[e]]++] = list_probes[e];
    for (size_t g0 = 0, b = 0; b < 2 * num_clusters; ++b) {
      const size_t g1 = starts[b];  // the end of bucket b, after the scatter
      if (g1 > g0) scanner.score(sorted[g0].cluster, sorted.data() + g0, g1 - g0, dist.data());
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
                  DistanceKind kind, const CodeSearch* codes, Emit&& emit,
                  const int32_t* row_probes = nullptr) {
  const int probes = std::min(static_cast<int>(index.centroids.size()), nprobe);
  // A heap that holds nothing admits nothing; so do an empty store and no probed cluster.
  const bool nothing = k <= 0 || (index.is_trained ? probes <= 0 : index.num_vectors == 0);
  if (nothing) {
    for (size_t r = 0; r < m; ++r) emit(r, Answer{});
    return;
  }
  distance_impl::visit_kind(kind, [&](auto tag) {
    constexpr DistanceKind kd = decltype(tag)::value;
    if (codes != nullptr) {
      CodeScanner<kd> scanner(index, *codes, qs, m, k);
      engine_block<kd>(index, qs, m, k, probes, row_probes, scanner, emit);
    } else if (index.is_trained) {
      FloatLists<kd> scanner(index, qs);
      engine_block<kd>(index, qs, m, k, probes, row_probes, scanner, emit);
    } else {
      exhaustive_block<kd>(index, qs, m, k, emit);
    }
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

void check_codes(const VectorIndex& index, const CodeSearch& codes, const std::string& metric) {
  codes.codes->check_matches(index);
  if (codes.pool == 0 && codes.codes->family() != codes::Family::rabitq)
    throw std::invalid_argument("rerank=0 (by the error bound) needs rabitq codes");
  const bool cosine = distance_impl::select_distance_kind(metric, false) == DistanceKind::cosine;
  if (cosine != codes.codes->cosine())
    throw std::invalid_argument("The codes were made for the other metric.");
}

Answer search_one(const VectorIndex& index, const float* q, int k, int nprobe,
                  const std::string& metric, const CodeSearch* codes) {
  if (codes != nullptr) check_codes(index, *codes, metric);
  Answer out;
  const float* qs[1] = {q};
  answer_block(index, qs, 1, k, nprobe, distance_impl::select_distance_kind(metric, index.use_simd),
               codes, [&](size_t, Answer&& a) { out = std::move(a); });
  return out;
}

namespace {

void search_rows(VectorIndex& index, const float* queries, size_t n, size_t cols, int k, int nprobe,
                 const int32_t* row_probes, const std::string& metric, int threads, int width,
                 int64_t* ids, float* dists, const std::function<void()>& check,
                 const CodeSearch* codes) {
  pool::check_threads(threads);
  bool trained;  // sizes the blocks; each block reads the state afresh
  {
    std::shared_lock<std::shared_mutex> lock(index.rw_mutex);
    search_impl::check_query_dim(cols, index.dim);
    if (codes != nullptr) check_codes(index, *codes, metric);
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
        if (codes != nullptr) check_codes(index, *codes, metric);
        answer_block(
            index, qs.data(), m, k, nprobe,
            distance_impl::select_distance_kind(metric, index.use_simd), codes,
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
                 const std::function<void()>& check, const CodeSearch* codes) {
  search_rows(index, queries, n, cols, k, nprobe, nullptr, metric, threads, width, ids, dists,
              check, codes);
}

void search_many_probes(VectorIndex& index, const float* queries, size_t n, size_t cols, int k,
                        const int32_t* row_probes, const std::string& metric, int threads,
                        int width, int64_t* ids, float* dists, const std::function<void()>& check,
                        const CodeSearch* codes) {
  search_rows(index, queries, n, cols, k, INT_MAX, row_probes, metric, threads, width, ids, dists,
              check, codes);
}

}  // namespace engine

std::vector<std::pair<int, float>> VectorIndex::search(const std::vector<float>& query, int k,
                                                       int nprobe, const std::string& metric) {
  std::shared_lock<std::shared_mutex> lock(rw_mutex);
  search_impl::check_query_dim(query.size(), dim);
  return engine::search_one(*this, query.data(), k, nprobe, metric);
}
