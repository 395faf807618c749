// The one search engine: n queries against one index, in two stages, VectorIndex::search being
// its n = 1 call and quorant_batch.search a binding of search_many.
//
//   stage 1, rank:  every query of a block ranks the clusters (nearest_clusters) and keeps its
//                   nprobe nearest, nearest first.
//   stage 2, scan:  the probed lists are read through a list scanner; each query's candidates
//                   are offered to its own top-k in its own candidate order (below).
//
// The candidate order, the rule that decides ties at the k-th distance, is written once, in
// for_each_probed_list: a query's clusters in rank order, each list in stored order; its top-k
// (search_impl::TopK) keeps the earlier of equal distances and answers them by ascending id.
// An exhaustive block (an untrained index) offers the ids in ascending order.
//
// A list format plugs in at one place, the list scanner that stage 2 calls. Today's format is
// FloatLists (lists of ids into the float store); a scanner is a class with these members, for
// one block of queries qs[0 .. m) (the engine holds the index's shared lock throughout):
//
//   Scanner(const VectorIndex& index, const float* const* qs)
//   void stream(size_t r, const std::vector<int>& ranked, TopK& top)
//       a query alone (n = 1, or a block of one): offer its candidates in its candidate order
//       straight into its top-k, without buffering.
//   size_t slots(int cluster) const
//       the distances score() writes for one query and one list (FloatLists: the list's length);
//       the engine sizes each round's buffer from them.
//   void score(int cluster, const ListProbe* probes, size_t count, float* dist)
//       the probes of one round that name this cluster (count >= 1, ascending query slot):
//       write probe e's slots(cluster) values from dist + probes[e].at. The one read of the list
//       for all of them: FloatLists scores a list probed by several queries with a DistancePanel
//       of those queries (kernels/panel.h), one probed by few with each query's kernel.
//   void offer(size_t r, const std::vector<int>& ranked, const float* dist, TopK& top)
//       query r's values, its lists in rank order (dist holds them in that order, each list's
//       slots(cluster) values back to back): offer its candidates to its top-k in its candidate
//       order (FloatLists: every value, with its listed id).
//
// A compact-code format ("scan the codes, keep a pool, rerank with exact floats") fits as such
// a scanner: score() writes approximate code distances; offer() pushes them in candidate order
// into a pool (a TopK of the pool's size, ids as positions in the query's candidate order), then
// scores the pool's members with the exact kernel and offers those exact distances to `top` in
// candidate order; stream() does the same for a query alone. The engine, its blocks, rounds,
// locking and the tie rule stay as they are; engine_block<Scanner> is the one function that
// drives a scanner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/vector_index.h"

namespace engine {

// Queries per probing block, the unit a worker answers under one hold of the shared lock: the
// more queries, the more of them share each read of a list, and the longer a waiting writer waits.
constexpr size_t probing_queries = 1024;

// Writes an answer as one row of `width` entries, padded with id -1 at distance +inf.
QUORANT_API void write_row(const std::vector<std::pair<int, float>>& answer, int width,
                           int64_t* ids, float* dists);

// Where one query's values for one probed list go in a round: the query's slot in the block and
// the offset of those values in the round's buffer.
struct ListProbe {
  int cluster;
  uint32_t query;
  size_t at;
};

// Shared lock held by each block. Answers the n queries of `cols` floats at `queries`
// (row-major) into ids and dists, n rows of `width` entries: row r holds what
// index.search(query r, k, nprobe, metric) returns, cut to width and padded with id -1 at
// distance +inf. `threads` workers of the worker pool (core/pool.h; the calling thread is one of
// them) take blocks of queries in turn, each block answered under one hold of the shared lock,
// so a writer gets the lock between blocks and every row is the answer of one state of the
// index. Throws search's error when cols is not the index's dim (checked per block),
// std::invalid_argument "threads must be at least 1" for threads < 1, and whatever `check`
// throws (run on the calling thread between blocks); rows of blocks not yet answered are then
// left as they were.
QUORANT_API void search_many(VectorIndex& index, const float* queries, size_t n, size_t cols, int k,
                             int nprobe, const std::string& metric, int threads, int width,
                             int64_t* ids, float* dists, const std::function<void()>& check = {});

// search_many with row r probing row_probes[r] clusters (none for 0 or less, every one for as
// many or more): row r holds what index.search(query r, k, row_probes[r], metric) returns. A
// batch whose rows probe different numbers of lists is answered in one pass, each list read once
// per block for every row that probes it.
QUORANT_API void search_many_probes(VectorIndex& index, const float* queries, size_t n, size_t cols,
                                    int k, const int32_t* row_probes, const std::string& metric,
                                    int threads, int width, int64_t* ids, float* dists,
                                    const std::function<void()>& check = {});

// Caller holds the lock. What VectorIndex::search answers for the dim floats at q, once the
// query's length has been checked.
std::vector<std::pair<int, float>> search_one(const VectorIndex& index, const float* q, int k,
                                              int nprobe, const std::string& metric);

// Per list, whether it holds consecutive ascending ids (a run, scanned as a range of the store);
// computed when lists are installed (build_index, load_index), into VectorIndex::list_is_run.
std::vector<unsigned char> find_runs(const std::vector<std::vector<int>>& lists);

}  // namespace engine
