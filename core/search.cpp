// k-nearest-neighbour search: exhaustive while untrained, probing the nearest clusters once
// trained.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/vector_index.h"

namespace {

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

// Bounded max-heap of the k nearest entries seen so far. A candidate enters a full heap only when
// its distance is strictly less than the top's; equal distances keep whoever came first.
class TopK {
 public:
  explicit TopK(int k) : k_(k > 0 ? static_cast<size_t>(k) : 0) {}

  void offer(float dist, int id) {
    if (heap_.size() < k_) {
      heap_.push_back({dist, id});
      std::push_heap(heap_.begin(), heap_.end(), entry_before);
    } else if (k_ > 0 && dist_less(dist, heap_.front().dist)) {
      std::pop_heap(heap_.begin(), heap_.end(), entry_before);
      heap_.back() = {dist, id};
      std::push_heap(heap_.begin(), heap_.end(), entry_before);
    }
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
  size_t k_;
  std::vector<Entry> heap_;
};

}  // namespace

std::vector<std::pair<int, float>> VectorIndex::search(const std::vector<float>& query, int k,
                                                       int nprobe, const std::string& metric) {
  std::shared_lock<std::shared_mutex> lock(rw_mutex);
  if (query.size() != static_cast<size_t>(dim))
    throw std::runtime_error("Query dim=" + std::to_string(query.size()) +
                             " != index dim=" + std::to_string(dim));
  const DistanceFn dist = select_distance(metric, use_simd);
  const float* q = query.data();
  TopK top(k);

  if (!is_trained) {
    for (int id = 0; id < num_vectors; ++id) top.offer(dist(raw_vec_ptr(id), q, dim), id);
    return top.sorted();
  }

  const int num_clusters = static_cast<int>(centroids.size());
  const int probes = std::min(num_clusters, nprobe);
  if (probes <= 0) return {};
  std::vector<Entry> ranking;
  ranking.reserve(centroids.size());
  for (int c = 0; c < num_clusters; ++c) ranking.push_back({dist(centroids[c].data(), q, dim), c});
  std::partial_sort(ranking.begin(), ranking.begin() + probes, ranking.end(), entry_before);
  for (int p = 0; p < probes; ++p)
    for (int id : inverted_lists[ranking[p].id]) top.offer(dist(raw_vec_ptr(id), q, dim), id);
  return top.sorted();
}
