// A proximity graph over a VectorIndex's stored vectors: one block per node holding the node's
// 8-bit code beside its neighbour list. The walk reads only codes; the last candidates are
// rescored with the index's own kernel on the stored floats, so every distance is search's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/vector_index.h"

namespace graph {

struct BuildParams {
  int degree = 32;  // most neighbours a node keeps; a new node links to degree / 2 of them
  int ef_construction = 200;
  uint64_t seed = 0;  // the order of insertion
  int threads = 1;
  int bits = 4;  // per dimension of the walk's codes: 4 or 8
};

// Which ids an answer may hold: id i passes when i < length and allowed[i] != 0. The walk still
// routes through ids that fail.
struct Filter {
  const uint8_t* allowed = nullptr;
  size_t length = 0;
  size_t passing = 0;  // how many ids below the graph's size pass
  bool passes(uint32_t id) const { return id < length && allowed[id] != 0; }
};

struct SearchParams {
  int k = 10;
  int ef = 64;     // beam width: candidates the walk keeps
  int rerank = 0;  // candidates rescored on floats; below k means k
  const Filter* filter = nullptr;
};

class Graph {
 public:
  Graph();
  ~Graph();
  Graph(Graph&&) noexcept;
  Graph& operator=(Graph&&) noexcept;

  // Caller holds index.rw_mutex (shared). A graph over all of index's vectors for the metric
  // ("cos" or anything else for Euclidean, as search reads it). Throws std::invalid_argument for
  // degree outside [2, 1024], ef_construction < 1, threads < 1 or bits not 4 or 8,
  // std::runtime_error for an empty index. With one thread, the same seed gives the same graph.
  static Graph build_nolock(const VectorIndex& index, const std::string& metric,
                            const BuildParams& params);
  // Caller holds index.rw_mutex (shared). Inserts the index's vectors from id size() on, codes
  // quantized as the build's. Returns how many were inserted. Refuses like check_index_nolock.
  size_t add_nolock(const VectorIndex& index, int threads);

  // Caller holds index.rw_mutex (shared). Throws std::runtime_error when the index does not
  // hold this graph's vectors (its dim differs, or it holds fewer vectors).
  void check_index_nolock(const VectorIndex& index) const;
  // Caller holds index.rw_mutex (shared) and has called check_index_nolock; q holds dim()
  // floats. Up to k (id, distance) pairs, nearest first, equal distances by ascending id, each
  // distance what index.search reports for that id with this graph's metric. Fewer than k only
  // when fewer than k ids pass the filter.
  std::vector<std::pair<int, float>> search_nolock(const VectorIndex& index, const float* q,
                                                   const SearchParams& params) const;
  // As search_nolock for the n queries of dim() floats at queries (row-major), on `threads`
  // workers: row r of ids and dists (width entries each) holds query r's answer, padded with id
  // -1 at distance +inf. Throws std::invalid_argument for threads < 1. `check` runs on the
  // calling thread between units (pool::run); what it throws ends the call.
  void search_many_nolock(const VectorIndex& index, const float* queries, size_t n,
                          const SearchParams& params, int threads, size_t width, int64_t* ids,
                          float* dists, const std::function<void()>& check = {}) const;

  // Replaces the file at path whole, by rename, or leaves it as it was.
  void save(const std::string& path) const;
  // Maps a graph file read-only in time independent of its size. Throws std::runtime_error with
  // one line for a file that cannot be opened or trusted.
  static Graph load(const std::string& path);

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  int dim() const { return dim_; }
  int degree() const { return degree_; }
  bool cosine() const { return cosine_; }
  int bits() const { return bits_; }
  // Bytes of node blocks (codes and neighbour lists) held for the graph.
  size_t bytes() const { return count_ * stride_; }
  // The neighbour ids of node id as stored (unchecked), for tests.
  std::vector<uint32_t> neighbours(size_t id) const;

  struct Mapping;

 private:
  struct Builder;
  friend struct Builder;
  struct Estimator;
  friend struct Estimator;

  uint8_t* node(size_t id) { return blocks_ + id * stride_; }
  const uint8_t* node(size_t id) const { return blocks_ + id * stride_; }
  // Sizes the blocks for `count` nodes, copying a mapped file's into memory first.
  void reserve_nodes(size_t count);
  void encode(const float* x, uint8_t* block) const;

  int dim_ = 0;
  bool cosine_ = false;
  int degree_ = 0;
  int ef_construction_ = 0;
  int bits_ = 8;
  size_t code_bytes_ = 0;
  size_t stride_ = 0;
  size_t count_ = 0;
  std::vector<uint32_t> entries_;  // where every walk starts
  std::vector<float> low_, step_;  // per dimension: code c stands for low + step * c
  std::vector<uint8_t> owned_;     // node blocks in memory, with room for 63 bytes of alignment
  std::unique_ptr<Mapping> mapping_;
  uint8_t* blocks_ = nullptr;  // 64-byte aligned, in owned_ or the mapping
};

}  // namespace graph
