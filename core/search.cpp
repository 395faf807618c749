// k-nearest-neighbour search: exhaustive while untrained, probing the nearest clusters once
// trained. The scans themselves live in core/search_impl.h, shared with the batch module.
#include <mutex>
#include <string>

#include "core/search_impl.h"
#include "core/vector_index.h"

std::vector<std::pair<int, float>> VectorIndex::search(const std::vector<float>& query, int k,
                                                       int nprobe, const std::string& metric) {
  std::shared_lock<std::shared_mutex> lock(rw_mutex);
  search_impl::check_query_dim(query.size(), dim);
  return search_impl::search_nolock(*this, query.data(), k, nprobe,
                                    distance_impl::select_distance_kind(metric, use_simd));
}
