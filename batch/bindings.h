// The batch module's Python entry points: each converts its arguments (batch/arrays.h), releases
// the interpreter lock for the native call (batch/batch.h) and returns NumPy arrays.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <optional>
#include <streambuf>
#include <string>
#include <tuple>
#include <vector>

#include "batch/arrays.h"
#include "batch/batch.h"
#include "bindings/record_caster.h"  // before anything loads a VectorIndex
#include "core/engine.h"
#include "core/kmeans.h"
#include "core/pool.h"

namespace batch_bindings {

namespace py = pybind11;
using batch_arrays::ArrayLike;
using batch_arrays::float_rows;
using batch_arrays::FloatRows;
using batch_arrays::IndexOrArray;

// A new C-contiguous array of the given shape. Its strides come from sizeof(T): pybind11's
// untyped constructors read the item size from NumPy 1's descriptor layout, which NumPy 2 moved.
template <class T>
py::array_t<T> new_array(std::vector<py::ssize_t> shape) {
  return py::array_t<T>(py::array::ShapeContainer(std::move(shape)));
}

inline int worker_count(const std::optional<int>& threads) {
  if (!threads) return pool::cpu_count();
  pool::check_threads(*threads);
  return *threads;
}

// The batch functions name their metric exactly; VectorIndex's own methods keep reading every
// string but "cos" as Euclidean.
inline void check_metric(const std::string& metric) {
  if (metric != "eucl" && metric != "cos")
    throw py::value_error("metric must be 'eucl' or 'cos', not " +
                          py::repr(py::str(metric)).cast<std::string>());
}

// Run between blocks by the calling thread, which takes the interpreter lock only to ask: a
// pending KeyboardInterrupt (or whatever a signal handler raised) stops the batch at once.
inline void raise_pending_signals() {
  py::gil_scoped_acquire hold;
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

inline std::tuple<py::array_t<int64_t>, py::array_t<float>> search(VectorIndex& index,
                                                                   const ArrayLike& queries, int k,
                                                                   int nprobe,
                                                                   const std::string& metric,
                                                                   std::optional<int> threads) {
  check_metric(metric);
  const int workers = worker_count(threads);
  const FloatRows rows = float_rows(queries.obj, "queries");
  const int width = batch::answer_width(index, k);
  const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(rows.rows), width};
  py::array_t<int64_t> ids = new_array<int64_t>(shape);
  py::array_t<float> dists = new_array<float>(shape);
  int64_t* id_out = ids.mutable_data();
  float* dist_out = dists.mutable_data();
  {
    py::gil_scoped_release release;
    engine::search_many(index, rows.data(), rows.rows, rows.cols, k, nprobe, metric, workers, width,
                        id_out, dist_out, raise_pending_signals);
  }
  return {ids, dists};
}

inline void add(VectorIndex& index, const ArrayLike& vectors) {
  const FloatRows rows = float_rows(vectors.obj, "vectors");
  std::vector<float> quieted;
  const float* stored = batch_arrays::as_stored(rows, quieted);
  py::gil_scoped_release release;
  batch::add(index, stored, rows.rows, rows.cols);
}

inline py::array_t<int32_t> assign(const IndexOrArray& index_or_centroids, const ArrayLike& vectors,
                                   const std::string& metric, std::optional<int> threads) {
  check_metric(metric);
  const int workers = worker_count(threads);
  const FloatRows rows = float_rows(vectors.obj, "vectors");
  batch::CentroidSet centroids;
  if (py::isinstance<VectorIndex>(index_or_centroids.obj)) {
    VectorIndex& index = index_or_centroids.obj.cast<VectorIndex&>();
    py::gil_scoped_release release;
    centroids = batch::index_centroids(index, metric);
  } else {
    const FloatRows c = float_rows(index_or_centroids.obj, "centroids");
    centroids = batch::array_centroids(c.data(), c.rows, c.cols, metric, /*use_simd=*/true);
  }
  py::array_t<int32_t> out = new_array<int32_t>({static_cast<py::ssize_t>(rows.rows)});
  int32_t* dst = out.mutable_data();
  {
    py::gil_scoped_release release;
    batch::assign(centroids, rows.data(), rows.rows, rows.cols, workers, dst,
                  raise_pending_signals);
  }
  return out;
}

// Swallows whatever is written to it.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// While at least one is active, std::cout writes into a NullBuffer: the status lines of the
// native library are dropped and nothing else is touched (file descriptor 1, Python's
// sys.stdout, C's stdout). Blocks may nest and overlap across threads; the first in saves the
// buffer, the last out restores it. Every status line is written with the interpreter lock held,
// as __enter__ and __exit__ run, so none is written while the buffer is swapped.
class StatusSilencer {
 public:
  StatusSilencer& enter() {
    if (!active_) {
      if (depth_++ == 0) {
        std::cout.flush();
        saved_ = std::cout.rdbuf(&null_);
      }
      active_ = true;
    }
    return *this;
  }
  void exit() {
    if (!active_) return;
    active_ = false;
    if (--depth_ == 0) std::cout.rdbuf(saved_);
  }

 private:
  bool active_ = false;
  // Guarded by the interpreter lock.
  static inline int depth_ = 0;
  static inline std::streambuf* saved_ = nullptr;
  static inline NullBuffer null_;
};

inline py::array_t<float> centroids(VectorIndex& index) {
  size_t count = 0, dim = 0;
  const std::vector<float> flat = batch::centroids(index, count, dim);
  py::array_t<float> out =
      new_array<float>({static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(dim)});
  std::copy(flat.begin(), flat.end(), out.mutable_data());
  return out;
}

inline std::vector<py::array_t<int32_t>> lists(VectorIndex& index) {
  const std::vector<std::vector<int>> all = batch::lists(index);
  std::vector<py::array_t<int32_t>> out;
  for (const std::vector<int>& list : all) {
    py::array_t<int32_t> ids = new_array<int32_t>({static_cast<py::ssize_t>(list.size())});
    std::copy(list.begin(), list.end(), ids.mutable_data());
    out.push_back(ids);
  }
  return out;
}

// K-Means as build_index trains, over an array instead of an index's vectors, outside the
// interpreter lock. progress(epoch) runs after each epoch with the lock taken back, and pending
// signals are checked there: what either raises stops the training and is raised.
inline std::tuple<py::array_t<float>, std::vector<py::array_t<int32_t>>> kmeans(
    const ArrayLike& vectors, int num_clusters, int epochs, const std::string& metric, bool simd,
    const std::optional<py::function>& progress) {
  check_metric(metric);
  const FloatRows rows = float_rows(vectors.obj, "vectors");
  check_cluster_count(rows.rows, num_clusters);
  KMeansOptions options;
  options.epochs = epochs;
  options.kind = distance_impl::select_distance_kind(metric, simd);
  options.after_epoch = [&progress](int e, const std::vector<int>&) {
    raise_pending_signals();
    if (!progress) return;
    py::gil_scoped_acquire hold;
    (*progress)(e);
  };
  IvfTraining trained;
  {
    py::gil_scoped_release release;
    trained = train_ivf(rows.data(), rows.rows, rows.cols, num_clusters, options);
  }
  py::array_t<float> centroids = new_array<float>(
      {static_cast<py::ssize_t>(trained.centroids.size()), static_cast<py::ssize_t>(rows.cols)});
  float* dst = centroids.mutable_data();
  for (const std::vector<float>& c : trained.centroids) dst = std::copy(c.begin(), c.end(), dst);
  std::vector<py::array_t<int32_t>> lists;
  for (const std::vector<int>& list : trained.lists) {
    py::array_t<int32_t> ids = new_array<int32_t>({static_cast<py::ssize_t>(list.size())});
    std::copy(list.begin(), list.end(), ids.mutable_data());
    lists.push_back(ids);
  }
  return {centroids, lists};
}

}  // namespace batch_bindings
