// The search engine's parts (core/engine.cpp): the bounded heap, the one-query scans and the
// cluster ranking. Every function expects its caller to hold the index's rw_mutex (shared or
// exclusive).
#pragma once

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/vector_index.h"
#include "kernels/distance_impl.h"

namespace search_impl {

using distance_impl::DistanceKind;
using distance_impl::select_distance_kind;

// Vectors scored together: their sums interleave, which hides the latency of the additions.
constexpr int block = 4;
// How far ahead of the candidate being scored the probing scan prefetches, in two stages. Listed
// ids are scattered over the store, so every vector would otherwise cost a full trip to memory.
// Far ahead only the vector's first line is asked for, which starts the trip early for one fill
// buffer; nearer, the whole vector is asked for into L2, where more misses can be in flight than
// to L1. The distances suit records of a few hundred bytes; bench_search.py measures them.
constexpr int probe_far = 64;
constexpr int probe_near = 32;
// How many vectors ahead of the block being scored the exhaustive scan prefetches: a little ahead
// keeps memory streaming across 4 KiB pages; far ahead, the prefetches hold the fill buffers that
// the current block's loads need.
constexpr int scan_ahead = 2;
constexpr size_t cache_line = 64;

// NaN orders after every number, so a NaN never displaces a held entry and sorts last; this keeps
// the heap's ordering a strict weak order whatever the input holds.
inline bool dist_less(float a, float b) { return !std::isnan(a) && (std::isnan(b) || a < b); }
// A distance's bits as an unsigned integer that orders as dist_less orders the distances (-0 as
// +0, NaN after every number, every NaN alike), for selections on integer keys.
inline uint32_t ordered_bits(float d) {
  const float e = d + 0.0f;  // -0 becomes +0
  uint32_t b;
  std::memcpy(&b, &e, sizeof b);
  return std::isnan(e) ? 0xFFFFFFFFu : (b & 0x80000000u) ? ~b : b | 0x80000000u;
}
// ordered_bits' distance back (every NaN's as a NaN).
inline float from_ordered_bits(uint32_t key) {
  const uint32_t b = (key & 0x80000000u) ? key & 0x7FFFFFFFu : ~key;
  float d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}

// A distance and a tie-breaker as one integer key: ordered_bits above the tie-breaker, so that
// one comparison orders by dist_less, equal distances by ascending tie-breaker.
inline uint64_t ordered_key(float d, uint32_t tie) {
  return (uint64_t{ordered_bits(d)} << 32) | tie;
}

// dist_less as a function object, which the heap algorithms inline.
struct DistLess {
  bool operator()(float a, float b) const { return dist_less(a, b); }
};

struct Entry {
  float dist;
  int id;
};

// Entry order: distance first, then index; the heap's top is the last entry in this order.
inline bool entry_before(const Entry& a, const Entry& b) {
  if (dist_less(a.dist, b.dist)) return true;
  if (dist_less(b.dist, a.dist)) return false;
  return a.id < b.id;
}
// entry_before as a function object: the heap algorithms inline it, where through a function
// pointer they call it at every comparison.
struct EntryBefore {
  bool operator()(const Entry& a, const Entry& b) const { return entry_before(a, b); }
};

// Bounded max-heap of the k nearest entries seen so far, k >= 1. A candidate enters a full heap
// only when its distance is strictly less than the top's; equal distances keep whoever came first.
class TopK {
 public:
  TopK(int k, size_t max_candidates) : k_(static_cast<size_t>(k)) {
    heap_.reserve(std::min(k_, max_candidates));
  }

  // bound_ is the top's distance once the heap is full and NaN before. !(dist >= bound_) holds
  // for a strictly nearer candidate and whenever either side is NaN, so almost every candidate is
  // dropped by this one comparison and admit() decides the rest exactly.
  void offer(float dist, int id) {
    if (__builtin_expect(!(dist >= bound_), 0)) admit(dist, id);
  }

  // The distance a candidate must fall strictly below to enter: the top's once the heap is full,
  // NaN before.
  float bound() const { return bound_; }

  // Nearest first, equal distances by ascending id.
  std::vector<std::pair<int, float>> sorted() {
    std::sort_heap(heap_.begin(), heap_.end(), EntryBefore{});
    std::vector<std::pair<int, float>> result;
    result.reserve(heap_.size());
    for (const Entry& e : heap_) result.emplace_back(e.id, e.dist);
    return result;
  }

 private:
  __attribute__((noinline)) void admit(float dist, int id) {
    if (heap_.size() < k_) {
      heap_.push_back({dist, id});
      std::push_heap(heap_.begin(), heap_.end(), EntryBefore{});
    } else if (dist_less(dist, heap_.front().dist)) {
      std::pop_heap(heap_.begin(), heap_.end(), EntryBefore{});
      heap_.back() = {dist, id};
      std::push_heap(heap_.begin(), heap_.end(), EntryBefore{});
    } else {
      return;
    }
    if (heap_.size() == k_) bound_ = heap_.front().dist;
  }

  size_t k_;
  std::vector<Entry> heap_;
  float bound_ = NAN;
};

// One query prepared for one kernel: score<B>(xs, out) writes to out[j] exactly what the kernel
// returns for (xs[j], query, dim).
template <DistanceKind kind>
struct QueryScan {
  const float* q;
  int n;
  float nq = distance_impl::norm_sum<kind>(q, n);
  template <int B>
  void score(const float* const* xs, float* out) const {
    distance_impl::score_block<kind, B>(xs, q, nq, n, out);
  }
  // Scores only while the gate lets the block go on; false when it stopped the block.
  template <int B, class Gate>
  bool score(const float* const* xs, float* out, const Gate& gate) const {
    return distance_impl::score_block<kind, B>(xs, q, nq, n, out, gate);
  }
};

enum class CacheLevel { l1, l2 };

template <CacheLevel level>
inline void prefetch_line(const char* p) {
  if constexpr (level == CacheLevel::l1)
    _mm_prefetch(p, _MM_HINT_T0);
  else
    _mm_prefetch(p, _MM_HINT_T1);
}

// Asks for every cache line of [p, p + bytes) ahead of its use.
template <CacheLevel level>
inline void prefetch_bytes(const float* p, size_t bytes) {
  const char* c = reinterpret_cast<const char*>(p);
  for (size_t off = 0; off < bytes; off += cache_line) prefetch_line<level>(c + off);
  if (bytes > 0) prefetch_line<level>(c + bytes - 1);  // an unaligned vector's last line
}

// Where the stored vectors lie, as raw_vec_ptr computes it: vector i starts at
// first + stride * i (in memory stride dim; mapped, each record leads with its 4-byte dimension).
struct Store {
  const float* first;
  size_t stride;
  size_t bytes;  // of one vector
  const float* at(int id) const { return first + stride * static_cast<size_t>(id); }
};

inline Store store_of(const VectorIndex& index) {
  const size_t dim = static_cast<size_t>(index.dim);
  if (index.use_mmap) return {index.mmap_ptr + 1, dim + 1, dim * sizeof(float)};
  return {index.data.data(), dim, dim * sizeof(float)};
}

// Scores ids start .. end-1 in ascending order. The kernel's loads alternate between the block's
// vectors; prefetching the lines just ahead in address order keeps memory streaming, also across
// the 4 KiB page boundaries where the hardware prefetcher stops.
template <class Scan>
void scan_run(const Scan& scan, const Store& store, int start, int end, TopK& top) {
  const size_t block_bytes = store.stride * block * sizeof(float);
  int id = start;
  for (; id + block <= end; id += block) {
    if (id + scan_ahead + block <= end)
      prefetch_bytes<CacheLevel::l1>(store.at(id + scan_ahead), block_bytes);
    const float* xs[block];
    for (int j = 0; j < block; ++j) xs[j] = store.at(id + j);
    float d[block];
    scan.template score<block>(xs, d);
    for (int j = 0; j < block; ++j) top.offer(d[j], id + j);
  }
  for (; id < end; ++id) {
    const float* x = store.at(id);
    float d;
    scan.template score<1>(&x, &d);
    top.offer(d, id);
  }
}

// Scores ids 0 .. count-1 in ascending order.
template <class Scan>
void scan_all(const Scan& scan, const Store& store, int count, TopK& top) {
  scan_run(scan, store, 0, count, top);
}

// Scores the count candidates at ids in candidate order, in blocks, with the two prefetch stages
// running probe_far and probe_near places ahead of the block, and hands each distance to
// take(position, distance) in that order. The candidates of all probed lists form one sequence,
// so the prefetches run on into the next list while the current one is finished.
template <class Scan, class Take>
void scan_candidates(const Scan& scan, const Store& store, const int* ids, size_t count,
                     Take&& take) {
  const size_t far = probe_far, near = probe_near;
  for (size_t i = 0; i < std::min(far, count); ++i)
    prefetch_line<CacheLevel::l2>(reinterpret_cast<const char*>(store.at(ids[i])));
  for (size_t i = 0; i < std::min(near, count); ++i)
    prefetch_bytes<CacheLevel::l2>(store.at(ids[i]), store.bytes);
  size_t i = 0;
  for (; i + block <= count; i += block) {
    for (size_t j = i; j < i + block; ++j) {
      if (j + far < count)
        prefetch_line<CacheLevel::l2>(reinterpret_cast<const char*>(store.at(ids[j + far])));
      if (j + near < count) prefetch_bytes<CacheLevel::l2>(store.at(ids[j + near]), store.bytes);
    }
    const float* xs[block];
    for (int j = 0; j < block; ++j) xs[j] = store.at(ids[i + j]);
    float d[block];
    scan.template score<block>(xs, d);
    for (int j = 0; j < block; ++j) take(i + j, d[j]);
  }
  for (; i < count; ++i) {
    const float* x = store.at(ids[i]);
    float d;
    scan.template score<1>(&x, &d);
    take(i, d);
  }
}

// Stops a block of centroids halfway once every one of them is certain to stay out of the
// selection: a centroid enters only strictly below the selection's bound, and its distance is at
// least the halfway sum.
struct SelectionGate {
  const TopK& selection;
  bool armed() const { return !std::isnan(selection.bound()); }
  template <int B>
  bool keep(const float (&low)[B]) const {
    const float bound = selection.bound();
    bool any = false;
    for (int j = 0; j < B; ++j) any |= !(low[j] >= bound);
    return any;
  }
};

// The `probes` nearest clusters in entry order. Centroids are offered by ascending cluster index
// to a bounded heap, which is the heap selection of a full ranking: a later centroid at the same
// distance as the top comes after it. Euclidean blocks that cannot enter stop halfway; a cosine
// distance has no such bound and is always finished.
template <DistanceKind kind>
std::vector<std::pair<int, float>> nearest_clusters(const QueryScan<kind>& scan,
                                                    const VectorIndex& index, int probes) {
  const int num_clusters = static_cast<int>(index.centroids.size());
  TopK selection(probes, index.centroids.size());
  const auto gate = [&] {
    if constexpr (distance_impl::Kernel<kind>::cosine)
      return distance_impl::NoGate();
    else
      return SelectionGate{selection};
  }();
  int c = 0;
  for (; c + block <= num_clusters; c += block) {
    const float* xs[block];
    for (int j = 0; j < block; ++j) xs[j] = index.centroids[c + j].data();
    float d[block];
    if (scan.template score<block>(xs, d, gate))
      for (int j = 0; j < block; ++j) selection.offer(d[j], c + j);
  }
  for (; c < num_clusters; ++c) {
    const float* x = index.centroids[c].data();
    float d;
    scan.template score<1>(&x, &d);
    selection.offer(d, c);
  }
  return selection.sorted();
}

// The one-query search's refusal: a query whose length is not the index's dim.
inline void check_query_dim(size_t length, int dim) {
  if (length != static_cast<size_t>(dim))
    throw std::runtime_error("Query dim=" + std::to_string(length) +
                             " != index dim=" + std::to_string(dim));
}

}  // namespace search_impl
