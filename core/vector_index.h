// VectorIndex: float vectors held in memory or mapped read-only from an .fvecs file, an IVF index
// over them (centroids and inverted lists), and the reader-writer lock that guards both.
#pragma once

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "kernels/distance.h"  // the four kernels a native caller may use, and QUORANT_API

class QUORANT_API VectorIndex {
 public:
  // Prints "VectorIndex initialised!". Empty, in-memory mode, SIMD off.
  VectorIndex();
  // Unmaps a mapped file. Takes no lock: the owner guarantees no call is in progress.
  ~VectorIndex();
  VectorIndex(const VectorIndex&) = delete;  // owns a lock and maybe a mapping
  VectorIndex& operator=(const VectorIndex&) = delete;

  // Every method below takes rw_mutex once at entry (writers exclusively, readers shared) and
  // throws std::system_error if the lock reports a would-be deadlock. A throw changes nothing.
  // The lock prefers writers: a thread that holds the shared side must not take it again (use
  // the _nolock methods), since a writer waiting in between would block it for good.

  // Exclusive lock. The first vector fixes dim. Throws std::runtime_error in mapped mode, on a
  // dimension mismatch, or when the store would pass 2^31-1 vectors or floats.
  void add_vector(const std::vector<float>& vec);
  // Exclusive lock. Maps an .fvecs file read-only and serves every vector from it from then on.
  // Throws std::runtime_error for a file that cannot be opened, mapped or trusted; the record
  // keeps its earlier vectors and index.
  void load_fvecs(const std::string& path);
  // Shared lock. Returns a copy. Throws std::out_of_range for an id outside [0, num_vectors).
  std::vector<float> get_vector(int id);
  // Exclusive lock. K-Means over every stored vector; replaces centroids and inverted lists only
  // once training has finished, so a failure leaves the earlier index whole.
  void build_index(int num_clusters, int epochs = 10, const std::string& metric = "eucl");
  // Shared lock. Writes the in-memory vectors as an .fvecs file. Both writers replace the file
  // at path whole, by rename, or leave it as it was; the four file methods throw
  // std::invalid_argument for a path holding a NUL byte.
  void write_fvecs(const std::string& path);
  // Shared lock. Writes centroids and inverted lists as an .ivf file.
  void save_index(const std::string& path);
  // Exclusive lock. Reads a whole .ivf file and installs it only if all of it is valid.
  void load_index(const std::string& path);
  // Exclusive lock. Prints "SIMD: enabled" or "SIMD: disabled", also when nothing changes.
  void set_simd(bool enabled);
  // Shared lock. Up to k (id, distance) pairs, nearest first, equal distances by ascending id.
  // Exhaustive while untrained; probes the nprobe nearest clusters once trained.
  std::vector<std::pair<int, float>> search(const std::vector<float>& query, int k = 1,
                                            int nprobe = 1, const std::string& metric = "eucl");

  // Caller holds rw_mutex (shared or exclusive). Throws std::out_of_range like get_vector.
  std::vector<float> get_vector_nolock(int id) const;
  // Caller holds rw_mutex (shared or exclusive). No bounds check. Valid until the next writer.
  const float* raw_vec_ptr(int id) const;
  // Caller holds rw_mutex exclusively. Appends n vectors of cols floats each (row-major), as n
  // calls of add_vector would; throws what the first failing call would throw, and then changes
  // nothing.
  void append_nolock(const float* rows, size_t n, size_t cols);

  // The record. Guarded by rw_mutex: a native caller that touches a field holds the lock, and
  // one that writes keeps the invariants (one list per centroid, dim floats per centroid, every
  // listed id below num_vectors).
  std::vector<float> data;  // in-memory vectors, row-major
  bool use_mmap = false;
  const float* mmap_ptr = nullptr;  // start of the read-only mapping of the .fvecs file
  size_t mmap_size = 0;             // bytes mapped
  int dim = 0;
  int num_vectors = 0;
  bool is_trained = false;
  std::vector<std::vector<float>> centroids;
  std::vector<std::vector<int>> inverted_lists;
  // Per list, whether it holds consecutive ascending ids: set with the lists by build_index and
  // load_index (engine::find_runs). A caller that installs lists itself sets it too or leaves
  // it empty (then no list is taken for a run).
  std::vector<unsigned char> list_is_run;
  bool use_simd = false;
  std::shared_mutex rw_mutex;

 private:
  // Unmaps the current mapping, if any. Called by the destructor and before a mapping is replaced.
  void release_mapping() noexcept;
  // Caller holds rw_mutex exclusively. Makes room for `extra` more floats in data; throws
  // std::length_error past data's limit and leaves data as it was.
  void grow_data_nolock(size_t extra);
};
