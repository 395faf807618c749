// Whole batches on every core: the native side of the quorant_batch module beside the engine's
// search (core/engine.h). Each call works on a VectorIndex through its public members and
// answers, row for row, what the index's own methods answer one call at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/codes.h"
#include "core/kmeans.h"
#include "core/vector_index.h"
#include "kernels/distance_impl.h"

namespace batch {

// Shared lock. Columns in a search answer for k: min(k, num_vectors), at least 0.
int answer_width(VectorIndex& index, int k);

// Exclusive lock. Appends the n vectors of `cols` floats at `vectors` (row-major) as a loop of
// add_vector over them would, or refuses the whole batch with the message the first refused
// row would give and changes nothing. n = 0 changes nothing and checks nothing.
void add(VectorIndex& index, const float* vectors, size_t n, size_t cols);

// Centroids to assign vectors to, with the kernel that picks among them.
struct CentroidSet {
  std::vector<std::vector<float>> rows;
  size_t dim = 0;
  distance_impl::DistanceKind kind = distance_impl::DistanceKind::euclidean;
};

// Shared lock while the centroids are copied. The trained centroids with the kernel metric and
// index.use_simd select. Throws std::runtime_error "The index is not trained." before training.
CentroidSet index_centroids(VectorIndex& index, const std::string& metric);

// The `count` centroids of `dim` floats at `centroids` (row-major), with the kernel that metric
// and use_simd select.
CentroidSet array_centroids(const float* centroids, size_t count, size_t dim,
                            const std::string& metric, bool use_simd);

// out[i] = the cluster training's assignment pass gives the vector at row i of the n vectors of
// `cols` floats: the first centroid at the smallest distance below FLT_MAX, or 0 when none has
// one. Throws std::runtime_error when cols is not the centroids' dim, or when there is no
// centroid and n > 0; std::invalid_argument for threads < 1. `check` as for search.
void assign(const CentroidSet& centroids, const float* vectors, size_t n, size_t cols, int threads,
            int32_t* out, const std::function<void()>& check = {});

// How a training starts: from the centroids at `centroids` (count rows of cols floats), else
// from build_index's pick of stored vectors with the generator seeded by seed, else by a value of
// the system's random device as build_index draws it.
struct TrainStart {
  std::optional<uint32_t> seed;
  const float* centroids = nullptr;
  size_t count = 0;
  size_t cols = 0;
};

// Exclusive lock for the whole call. build_index's training on `threads` workers, from `start`,
// with its checks and messages, its epochs, assignments and update, printing nothing;
// progress(e, epochs) runs on the calling thread after epoch e. Leaves centroids, inverted lists
// and is_trained as build_index leaves them from the same start, bit for bit whatever the thread
// count, and returns each epoch's distance counts. A throw (progress's or check's, as for search,
// included) changes nothing.
// Also throws std::runtime_error when the start's centroids are not of the index's dim,
// std::length_error for num_clusters < 0, std::invalid_argument for threads < 1.
std::vector<EpochDistances> train(VectorIndex& index, int num_clusters, int epochs,
                                  const std::string& metric, const TrainStart& start, int threads,
                                  const std::function<void(int, int)>& progress,
                                  const std::function<void()>& check = {});

// Shared lock. Copies of the trained centroids (row-major, count x dim) and inverted lists.
// Throw std::runtime_error "The index is not trained." before training.
std::vector<float> centroids(VectorIndex& index, size_t& count, size_t& dim);
std::vector<std::vector<int>> lists(VectorIndex& index);

// Shared lock for the whole encoding. The codes of every listed vector of the trained index, made
// by `threads` workers; throws what codes::CodeLists::encode throws, and std::invalid_argument for
// threads < 1.
std::shared_ptr<const codes::CodeLists> encode(VectorIndex& index,
                                               const codes::EncodeOptions& options, int threads);

// Answers the n queries of `cols` floats at `queries` over the codes, into n rows of `width`
// entries as search does (padded with id -1 at +inf): engine::search_many over the codes with
// their metric and the index's use_simd, so row r is search_codes_one's answer for query r.
// pool < 0 takes codes::default_pool for each row's candidates. Throws search's error for a cols
// other than dim and engine::check_codes' errors. `check` as for search.
void search_codes(VectorIndex& index, const codes::CodeLists& codes, const float* queries, size_t n,
                  size_t cols, int k, int nprobe, int pool, const codes::Filter& filter,
                  int threads, int width, int64_t* ids, float* dists,
                  const std::function<void()>& check = {});

// search_codes with row r probing row_probes[r] clusters (engine::search_many_probes).
void search_codes_probes(VectorIndex& index, const codes::CodeLists& codes, const float* queries,
                         size_t n, size_t cols, int k, const int32_t* row_probes, int pool,
                         const codes::Filter& filter, int threads, int width, int64_t* ids,
                         float* dists, const std::function<void()>& check = {});

// search_codes for one query of `cols` floats on the calling thread: the answer as a list.
std::vector<std::pair<int, float>> search_codes_one(VectorIndex& index,
                                                    const codes::CodeLists& codes,
                                                    const float* query, size_t cols, int k,
                                                    int nprobe, int pool,
                                                    const codes::Filter& filter);

}  // namespace batch
