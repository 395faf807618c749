// k-nearest-neighbour search: exhaustive while untrained, probing the nearest clusters once
// trained. The scan is the hot loop of the whole library: it inlines the kernel's arithmetic,
// scores several vectors per step and touches the heap only for candidates that can enter it.
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/vector_index.h"

namespace {

// Vectors scored together: their sums interleave, which hides the latency of the additions.
constexpr int block = 4;
// How many candidates ahead of the one being scored the probing scan prefetches. Listed ids are
// scattered over the store, so without it every vector costs a full trip to memory. Measured at
// dimension 128 over 1M mapped vectors, 16 probed lists of random ids: about 145 ns a candidate
// without prefetch, 110 ns with whole vectors 8 ahead into L1, 90-100 ns 32 ahead into L2 (more
// misses can be in flight to L2 than to L1).
constexpr int probe_ahead = 32;
// How many vectors ahead of the block being scored the exhaustive scan prefetches. Measured at
// dimension 128 over 512 MB: two vectors ahead read about a third faster than no prefetch, in
// memory and mapped; a page or more ahead was slower than none, the prefetches then holding the
// fill buffers that the loads of the current block need.
constexpr int scan_ahead = 2;
constexpr size_t cache_line = 64;

// NaN orders after every number, so a NaN never displaces a held entry and sorts last; this keeps
// the heap's ordering a strict weak order whatever the input holds.
inline bool dist_less(float a, float b) { return !std::isnan(a) && (std::isnan(b) || a < b); }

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

  // Nearest first, equal distances by ascending id.
  std::vector<std::pair<int, float>> sorted() {
    std::sort_heap(heap_.begin(), heap_.end(), entry_before);
    std::vector<std::pair<int, float>> result;
    result.reserve(heap_.size());
    for (const Entry& e : heap_) result.emplace_back(e.id, e.dist);
    return result;
  }

 private:
  __attribute__((noinline)) void admit(float dist, int id) {
    if (heap_.size() < k_) {
      heap_.push_back({dist, id});
      std::push_heap(heap_.begin(), heap_.end(), entry_before);
    } else if (dist_less(dist, heap_.front().dist)) {
      std::pop_heap(heap_.begin(), heap_.end(), entry_before);
      heap_.back() = {dist, id};
      std::push_heap(heap_.begin(), heap_.end(), entry_before);
    } else {
      return;
    }
    if (heap_.size() == k_) bound_ = heap_.front().dist;
  }

  size_t k_;
  std::vector<Entry> heap_;
  float bound_ = NAN;
};

// Scorers: one query prepared for one kernel. score<B>(xs, out) writes to out[j] exactly what the
// kernel returns for (xs[j], query, dim).
struct EuclideanScan {
  const float* q;
  int n;
  template <int B>
  void score(const float* const* xs, float* out) const {
    distance_impl::euclidean_block<B>(xs, q, n, out);
  }
};

struct EuclideanSimdScan {
  const float* q;
  int n;
  template <int B>
  void score(const float* const* xs, float* out) const {
    distance_impl::euclidean_simd_block<B>(xs, q, n, out);
  }
};

struct CosineScan {
  const float* q;
  int n;
  float nq = distance_impl::cosine_norm(q, n);
  template <int B>
  void score(const float* const* xs, float* out) const {
    distance_impl::cosine_block<B>(xs, q, nq, n, out);
  }
};

struct CosineSimdScan {
  const float* q;
  int n;
  float nq = distance_impl::cosine_norm_simd(q, n);
  template <int B>
  void score(const float* const* xs, float* out) const {
    distance_impl::cosine_simd_block<B>(xs, q, nq, n, out);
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

Store store_of(const VectorIndex& index) {
  const size_t dim = static_cast<size_t>(index.dim);
  if (index.use_mmap) return {index.mmap_ptr + 1, dim + 1, dim * sizeof(float)};
  return {index.data.data(), dim, dim * sizeof(float)};
}

// Scores ids 0 .. count-1 in ascending order. The kernel's loads alternate between the block's
// vectors; prefetching the lines just ahead in address order keeps memory streaming, also across
// the 4 KiB page boundaries where the hardware prefetcher stops.
template <class Scan>
void scan_all(const Scan& scan, const Store& store, int count, TopK& top) {
  const size_t block_bytes = store.stride * block * sizeof(float);
  int id = 0;
  for (; id + block <= count; id += block) {
    if (id + scan_ahead + block <= count)
      prefetch_bytes<CacheLevel::l1>(store.at(id + scan_ahead), block_bytes);
    const float* xs[block];
    for (int j = 0; j < block; ++j) xs[j] = store.at(id + j);
    float d[block];
    scan.template score<block>(xs, d);
    for (int j = 0; j < block; ++j) top.offer(d[j], id + j);
  }
  for (; id < count; ++id) {
    const float* x = store.at(id);
    float d;
    scan.template score<1>(&x, &d);
    top.offer(d, id);
  }
}

// Walks the ids of the probed lists in candidate order: the nearest cluster's list first, each
// list in stored order.
class ProbeCursor {
 public:
  ProbeCursor(const std::vector<std::vector<int>>& lists, const std::vector<Entry>& ranking,
              int probes)
      : lists_(lists), ranking_(ranking), probes_(probes) {}

  bool next(int& id) {
    while (list_ == nullptr || pos_ == list_->size()) {
      if (probe_ == probes_) return false;
      list_ = &lists_[ranking_[probe_++].id];
      pos_ = 0;
    }
    id = (*list_)[pos_++];
    return true;
  }

 private:
  const std::vector<std::vector<int>>& lists_;
  const std::vector<Entry>& ranking_;
  int probes_;
  int probe_ = 0;
  const std::vector<int>* list_ = nullptr;
  size_t pos_ = 0;
};

// Scores the candidates of the probed lists in candidate order, prefetching the vectors of the
// candidates probe_ahead places later while the current ones are scored.
template <class Scan>
void scan_lists(const Scan& scan, const Store& store, ProbeCursor cursor, TopK& top) {
  ProbeCursor ahead = cursor;
  int id;
  for (int i = 0; i < probe_ahead && ahead.next(id); ++i)
    prefetch_bytes<CacheLevel::l2>(store.at(id), store.bytes);
  for (;;) {
    int ids[block];
    int got = 0;
    while (got < block && cursor.next(ids[got])) {
      if (ahead.next(id)) prefetch_bytes<CacheLevel::l2>(store.at(id), store.bytes);
      ++got;
    }
    float d[block];
    if (got == block) {
      const float* xs[block];
      for (int j = 0; j < block; ++j) xs[j] = store.at(ids[j]);
      scan.template score<block>(xs, d);
    } else {
      for (int j = 0; j < got; ++j) {
        const float* x = store.at(ids[j]);
        scan.template score<1>(&x, &d[j]);
      }
    }
    for (int j = 0; j < got; ++j) top.offer(d[j], ids[j]);
    if (got < block) return;
  }
}

template <class Scan>
std::vector<std::pair<int, float>> run_search(const VectorIndex& index, const Scan& scan, int k,
                                              int nprobe) {
  if (!index.is_trained) {
    if (index.num_vectors == 0) return {};
    const Store store = store_of(index);
    TopK top(k, static_cast<size_t>(index.num_vectors));
    scan_all(scan, store, index.num_vectors, top);
    return top.sorted();
  }

  const int num_clusters = static_cast<int>(index.centroids.size());
  const int probes = std::min(num_clusters, nprobe);
  if (probes <= 0) return {};
  std::vector<Entry> ranking;
  ranking.reserve(index.centroids.size());
  for (int c = 0; c < num_clusters; ++c) {
    const float* x = index.centroids[c].data();
    float d;
    scan.template score<1>(&x, &d);
    ranking.push_back({d, c});
  }
  // Heap selection of the nearest clusters: only the first `probes` entries are put in order.
  std::partial_sort(ranking.begin(), ranking.begin() + probes, ranking.end(), entry_before);
  TopK top(k, static_cast<size_t>(index.num_vectors));
  scan_lists(scan, store_of(index), ProbeCursor(index.inverted_lists, ranking, probes), top);
  return top.sorted();
}

}  // namespace

std::vector<std::pair<int, float>> VectorIndex::search(const std::vector<float>& query, int k,
                                                       int nprobe, const std::string& metric) {
  std::shared_lock<std::shared_mutex> lock(rw_mutex);
  if (query.size() != static_cast<size_t>(dim))
    throw std::runtime_error("Query dim=" + std::to_string(query.size()) +
                             " != index dim=" + std::to_string(dim));
  // A heap that holds nothing admits nothing: no candidate needs scoring.
  if (k <= 0) return {};
  const float* q = query.data();
  switch (select_distance_kind(metric, use_simd)) {
    case DistanceKind::euclidean:
      return run_search(*this, EuclideanScan{q, dim}, k, nprobe);
    case DistanceKind::euclidean_simd:
      return run_search(*this, EuclideanSimdScan{q, dim}, k, nprobe);
    case DistanceKind::cosine:
      return run_search(*this, CosineScan{q, dim}, k, nprobe);
    case DistanceKind::cosine_simd:
      return run_search(*this, CosineSimdScan{q, dim}, k, nprobe);
  }
  return {};  // unreachable: every kind is listed above
}
