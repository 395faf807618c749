// The one search engine: n queries against one index, in two stages, VectorIndex::search being
// its n = 1 call and quorant_batch.search a binding of search_many.
//
//   stage 1, rank:  every query of a block ranks the clusters as nearest_clusters does (whole
//                   sets of 32 queries through one distance panel, the kernel's bits) and keeps
//                   its nprobe nearest, nearest first.
//   stage 2, scan:  the probed lists are read through a list scanner; each query's candidates
//                   are offered to its own top-k in its own candidate order (below).
//
// The candidate order, the rule that decides ties at the k-th distance, is written once, in
// for_each_probed_list: a query's clusters in rank order, each list in stored order; its top-k
// (search_impl::TopK) keeps the earlier of equal distances and answers them by ascending id.
// An exhaustive block (an untrained index) offers the ids in ascending order.
//
// A list format plugs in at one place, the list scanner that stage 2 calls. Two formats exist:
// FloatLists (lists of ids into the float store, scored with the exact kernels) and CodeScanner
// (the lists' compact codes, core/codes.h: estimates into a pool, the pool rescored exactly). A
// scanner is a class with these members, made for one block of queries qs[0 .. m) (the engine
// holds the index's shared lock throughout):
//
//   static constexpr size_t round_budget
//       the most values one round of stage 2 buffers (the engine fits its queries to it).
//   static constexpr size_t near_lists
//       how many of each query's nearest lists a round scores first, in a pass of their own
//       (0: one pass, every list read once per round).
//   void begin(const std::vector<std::vector<int>>& ranked)
//       stage 1's answer, every query's probed clusters in rank order, before stage 2 starts.
//   void stream(size_t r, const std::vector<int>& ranked, TopK& top)
//       a query alone (n = 1, or a block of one): offer its candidates in its candidate order
//       straight into its top-k, without buffering.
//   size_t slots(int cluster) const
//       the values score() writes for one query and one list (FloatLists: the list's length);
//       the engine sizes each round's buffer from them.
//   void score(int cluster, const ListProbe* probes, size_t count, float* dist)
//       the probes of one round that name this cluster (count >= 1, ascending query slot):
//       write probe e's slots(cluster) values from dist + probes[e].at. The one read of the list
//       for all of them: FloatLists scores a list probed by several queries with a DistancePanel
//       of those queries (kernels/panel.h), one probed by few with each query's kernel;
//       CodeScanner reads each block of codes once for the tables of all of them.
//   void offer(size_t r, const std::vector<int>& ranked, const float* dist, TopK& top)
//       query r's values, its lists in rank order (dist holds them in that order, each list's
//       slots(cluster) values back to back): offer its candidates to its top-k in its candidate
//       order (FloatLists: every value, with its listed id).
//
// CodeScanner buffers nothing (its slots are 0, so a block is one round): score() offers each
// code's estimate straight to the pool of every query probing the list (core/codes_impl.h: the
// smallest estimates, ties by candidate position, a set that does not depend on the order of the
// offers), reading each tile of code blocks once for all of them; offer() and stream() (which
// pools a query's lists in rank order) score the pool's members with the exact kernel on the
// stored floats and offer those exact distances to `top` in candidate order. So a pool that
// holds every candidate answers exactly what the float lists answer. The engine, its blocks,
// rounds, locking and the tie rule are the same for both; engine_block is the one function that
// drives a scanner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/codes.h"
#include "core/vector_index.h"

namespace engine {

// Queries per probing block, the unit a worker answers under one hold of the shared lock: the
// more queries, the more of them share each read of a list, and the longer a waiting writer waits.
constexpr size_t probing_queries = 1024;

// Writes an answer as one row of `width` entries, padded with id -1 at distance +inf.
QUORANT_API void write_row(const std::vector<std::pair<int, float>>& answer, int width,
                           int64_t* ids, float* dists);

// Where one query's values for one probed list go in a round: the query's slot in the block, the
// offset of those values in the round's buffer, and the position of the list's first vector in
// the query's candidate order (the lengths of the lists it ranks before this one).
struct ListProbe {
  int cluster;
  uint32_t query;
  size_t at;
  size_t first;
};

// A search over a codes lists instead of the float lists: the candidates whose codes look
// nearest, `pool` of them (at least k), or with pool 0 (rabitq only) every one whose lower error
// bound lies below the k-th smallest upper bound, are rescored exactly; a pool below 0 takes
// codes::default_pool for each query's own candidates. Only vectors that pass the filter are
// pooled.
struct CodeSearch {
  const codes::CodeLists* codes = nullptr;
  int pool = 0;
  codes::Filter filter;
};

// Shared lock held by each block. Answers the n queries of `cols` floats at `queries`
// (row-major) into ids and dists, n rows of `width` entries: row r holds what
// index.search(query r, k, nprobe, metric) returns, cut to width and padded with id -1 at
// distance +inf. `threads` workers of the worker pool (core/pool.h; the calling thread is one of
// them) take blocks of queries in turn, each block answered under one hold of the shared lock,
// so a writer gets the lock between blocks and every row is the answer of one state of the
// index. With `codes`, the lists are read through them (and every row is the answer search_one
// gives with them). Throws search's error when cols is not the index's dim and check_codes' errors
// (both checked per block), std::invalid_argument "threads must be at least 1" for threads < 1,
// and whatever `check` throws (run on the calling thread between blocks); rows of blocks not yet
// answered are then left as they were.
QUORANT_API void search_many(VectorIndex& index, const float* queries, size_t n, size_t cols, int k,
                             int nprobe, const std::string& metric, int threads, int width,
                             int64_t* ids, float* dists, const std::function<void()>& check = {},
                             const CodeSearch* codes = nullptr);

// search_many with row r probing row_probes[r] clusters (none for 0 or less, every one for as
// many or more): row r holds what index.search(query r, k, row_probes[r], metric) returns (with
// `codes`, search_one's answer through them at that count). A
// batch whose rows probe different numbers of lists is answered in one pass, each list read once
// per block for every row that probes it.
QUORANT_API void search_many_probes(VectorIndex& index, const float* queries, size_t n, size_t cols,
                                    int k, const int32_t* row_probes, const std::string& metric,
                                    int threads, int width, int64_t* ids, float* dists,
                                    const std::function<void()>& check = {},
                                    const CodeSearch* codes = nullptr);

// Caller holds the lock. What VectorIndex::search answers for the dim floats at q, once the
// query's length has been checked; with `codes`, the answer through them: up to k (id, distance)
// pairs, nearest first, equal distances by ascending id, every distance what search reports for
// that id.
QUORANT_API std::vector<std::pair<int, float>> search_one(const VectorIndex& index, const float* q,
                                                          int k, int nprobe,
                                                          const std::string& metric,
                                                          const CodeSearch* codes = nullptr);

// Caller holds the lock. Throws std::runtime_error unless the codes were made for the index's
// lists, std::invalid_argument when pool is 0 and the codes are not rabitq's ("rerank=0 (by the
// error bound) needs rabitq codes") or when metric is not the codes' metric.
QUORANT_API void check_codes(const VectorIndex& index, const CodeSearch& codes,
                             const std::string& metric);

// Per list, whether it holds consecutive ascending ids (a run, scanned as a range of the store);
// computed when lists are installed (build_index, load_index), into VectorIndex::list_is_run.
std::vector<unsigned char> find_runs(const std::vector<std::vector<int>>& lists);

}  // namespace engine
