// The batch module's Python entry points: each converts its arguments (batch/arrays.h), releases
// the interpreter lock for the native call (batch/batch.h) and returns NumPy arrays.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iostream>
#include <memory>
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

// What a search returns: ids (int64) and distances (float32) of one shape, rows x width, or width
// alone for one query given as a 1-D array. The pointers are taken while the interpreter lock is
// held; the native call writes through them without it.
struct AnswerArrays {
  py::array_t<int64_t> ids;
  py::array_t<float> dists;
  int64_t* id_out;
  float* dist_out;
  AnswerArrays(size_t rows, size_t width, bool one_row = false) {
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(width)};
    if (!one_row) shape.insert(shape.begin(), static_cast<py::ssize_t>(rows));
    ids = new_array<int64_t>(shape);
    dists = new_array<float>(shape);
    id_out = ids.mutable_data();
    dist_out = dists.mutable_data();
  }
};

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
  AnswerArrays out(rows.rows, static_cast<size_t>(width));
  {
    py::gil_scoped_release release;
    engine::search_many(index, rows.data(), rows.rows, rows.cols, k, nprobe, metric, workers, width,
                        out.id_out, out.dist_out, raise_pending_signals);
  }
  return {out.ids, out.dists};
}

// One probe count per query row, from a 1-D integer array; counts beyond int32 probe every
// cluster, as the largest int32 does.
inline std::vector<int32_t> row_probes(const py::array& nprobes, size_t rows) {
  const char kind = nprobes.dtype().kind();
  if (nprobes.ndim() != 1 || (kind != 'i' && kind != 'u'))
    throw py::type_error("nprobes must be a 1-D array of integers, not " +
                         std::to_string(nprobes.ndim()) + "-D " +
                         py::str(nprobes.dtype()).cast<std::string>());
  if (static_cast<size_t>(nprobes.shape(0)) != rows)
    throw py::value_error("nprobes holds " + std::to_string(nprobes.shape(0)) + " entries for " +
                          std::to_string(rows) + " query rows");
  std::vector<int32_t> probes(rows);
  if (kind == 'u') {
    const auto wide =
        py::array_t<uint64_t, py::array::c_style | py::array::forcecast>::ensure(nprobes);
    for (size_t r = 0; r < rows; ++r)
      probes[r] = static_cast<int32_t>(std::min<uint64_t>(wide.data()[r], INT32_MAX));
  } else {
    const auto wide =
        py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(nprobes);
    for (size_t r = 0; r < rows; ++r)
      probes[r] = static_cast<int32_t>(
          std::clamp<int64_t>(wide.data()[r], int64_t{INT32_MIN}, int64_t{INT32_MAX}));
  }
  return probes;
}

// Query r of a 2-D array probing nprobes[r] of its nearest clusters, all rows in one pass.
inline std::tuple<py::array_t<int64_t>, py::array_t<float>> search_probed(
    VectorIndex& index, const ArrayLike& queries, const py::array& nprobes, int k,
    const std::string& metric, std::optional<int> threads) {
  check_metric(metric);
  const int workers = worker_count(threads);
  const FloatRows rows = float_rows(queries.obj, "queries");
  const std::vector<int32_t> probes = row_probes(nprobes, rows.rows);
  const int width = batch::answer_width(index, k);
  AnswerArrays out(rows.rows, static_cast<size_t>(width));
  {
    py::gil_scoped_release release;
    engine::search_many_probes(index, rows.data(), rows.rows, rows.cols, k, probes.data(), metric,
                               workers, width, out.id_out, out.dist_out, raise_pending_signals);
  }
  return {out.ids, out.dists};
}

inline void add(VectorIndex& index, const ArrayLike& vectors) {
  const FloatRows rows = float_rows(vectors.obj, "vectors");
  std::vector<float> quieted;
  const float* stored = batch_arrays::as_stored(rows, quieted);
  // Declared last, so it is destroyed first: the interpreter lock is held again before the array
  // inside rows drops its reference. quieted must also outlive the call, as stored may point into
  // it.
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

// The start's centroids, when given, are copied first; num_clusters is then their count (a
// different num_clusters is refused).
inline py::list train(VectorIndex& index, std::optional<int> num_clusters, int epochs,
                      const std::string& metric, std::optional<uint32_t> seed,
                      const std::optional<ArrayLike>& centroids, std::optional<int> threads,
                      const std::optional<py::function>& progress) {
  check_metric(metric);
  const int workers = worker_count(threads);
  batch::TrainStart start;
  start.seed = seed;
  FloatRows rows;
  if (centroids) {
    if (seed) throw py::value_error("Pass seed or centroids, not both.");
    rows = float_rows(centroids->obj, "centroids");
    if (num_clusters && static_cast<size_t>(*num_clusters) != rows.rows)
      throw py::value_error("num_clusters=" + std::to_string(*num_clusters) + " but " +
                            std::to_string(rows.rows) + " centroids were given.");
    start.centroids = rows.data();
    start.count = rows.rows;
    start.cols = rows.cols;
  } else if (!num_clusters) {
    throw py::value_error("Pass num_clusters or centroids.");
  }
  std::function<void(int, int)> report;
  if (progress) {
    const py::function& f = *progress;
    report = [&f](int epoch, int epochs) {
      py::gil_scoped_acquire hold;
      f(epoch, epochs);
    };
  }
  std::vector<EpochDistances> distances;
  {
    py::gil_scoped_release release;
    distances = batch::train(index, num_clusters.value_or(0), epochs, metric, start, workers,
                             report, raise_pending_signals);
  }
  py::list out;
  for (const EpochDistances& e : distances) {
    py::dict row;
    row["computed"] = e.computed;
    row["skipped"] = e.skipped;
    row["bracketed"] = e.bracketed;
    out.append(row);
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
  // The call also sets count and dim. With dim = 3, flat[3] lands at row 1, column 0.
  const std::vector<float> flat = batch::centroids(index, count, dim);
  py::array_t<float> out =
      new_array<float>({static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(dim)});
  std::copy(flat.begin(), flat.end(), out.mutable_data());
  return out;
}

inline std::vector<py::array_t<int32_t>> lists(VectorIndex& index) {
  // One copy under one lock hold, so the lists agree with each other. An empty list still yields
  // an array of length 0, which keeps position c equal to cluster c.
  const std::vector<std::vector<int>> all = batch::lists(index);
  std::vector<py::array_t<int32_t>> out;
  for (const std::vector<int>& list : all) {
    py::array_t<int32_t> ids = new_array<int32_t>({static_cast<py::ssize_t>(list.size())});
    std::copy(list.begin(), list.end(), ids.mutable_data());
    out.push_back(ids);
  }
  return out;
}

// quorant_batch.Codes: the codes of one trained index, encoded or loaded, shared by every call.
struct Codes {
  std::shared_ptr<const codes::CodeLists> lists;

  std::string family() const { return lists->family() == codes::Family::pq4 ? "pq4" : "rabitq"; }
  std::string metric() const { return lists->cosine() ? "cos" : "eucl"; }
  int dim() const { return lists->dim(); }
  int sub_dim() const { return lists->sub_dim(); }
  uint64_t seed() const { return lists->seed(); }
  int num_lists() const { return lists->num_lists(); }
  uint64_t num_vectors() const { return lists->num_vectors(); }
  size_t nbytes() const { return lists->block_bytes_total(); }
  size_t table_nbytes() const { return lists->table_bytes_total(); }
  void save(const std::string& path) const {
    py::gil_scoped_release release;
    lists->save(path);
  }
  bool verify() const {
    py::gil_scoped_release release;
    return lists->verify();
  }
};

inline codes::Family family_named(const std::string& name) {
  if (name == "pq4") return codes::Family::pq4;
  if (name == "rabitq") return codes::Family::rabitq;
  throw py::value_error("family must be 'pq4' or 'rabitq', not '" + name + "'");
}

inline Codes encode(VectorIndex& index, const std::string& family, const std::string& metric,
                    int sub_dim, uint64_t seed, std::optional<int> threads) {
  const int workers = worker_count(threads);
  check_metric(metric);
  codes::EncodeOptions options{family_named(family), metric, sub_dim, seed};
  py::gil_scoped_release release;
  return {batch::encode(index, options, workers)};
}

inline Codes load_codes(const std::string& path) {
  py::gil_scoped_release release;
  return {codes::CodeLists::load(path)};
}

// A filter as bytes, one per stored vector: a 1-D boolean array used where it lies, or any
// iterable of ids made into one (an id outside [0, num_vectors) raises IndexError).
struct FilterBytes {
  py::array_t<uint8_t, py::array::c_style> mask;
  codes::Filter filter;
};

inline FilterBytes filter_bytes(VectorIndex& index, const py::object& given) {
  FilterBytes out;
  if (given.is_none()) return out;
  const size_t n = static_cast<size_t>(batch::answer_width(index, INT_MAX));
  py::module_ numpy = py::module_::import("numpy");
  if (py::isinstance<py::array>(given) &&
      given.attr("dtype").attr("kind").cast<std::string>() == "b") {
    py::array a = given;
    if (a.ndim() != 1) throw py::value_error("a boolean filter must be 1-D");
    out.mask = py::array_t<uint8_t, py::array::c_style>::ensure(
        numpy.attr("ascontiguousarray")(a).attr("view")(numpy.attr("uint8")));
    out.filter = {out.mask.data(), static_cast<size_t>(a.shape(0))};
    return out;
  }
  auto ids = py::array_t<int64_t, py::array::c_style>::ensure(
      numpy.attr("fromiter")(given, numpy.attr("int64")));
  if (!ids) throw py::error_already_set();
  out.mask = new_array<uint8_t>({static_cast<py::ssize_t>(n)});
  uint8_t* m = out.mask.mutable_data();
  std::fill(m, m + n, uint8_t{0});
  const int64_t* p = ids.data();
  for (py::ssize_t i = 0; i < ids.shape(0); ++i) {
    if (p[i] < 0 || static_cast<uint64_t>(p[i]) >= n)
      throw py::index_error("filter id " + std::to_string(p[i]) + " is outside [0, " +
                            std::to_string(n) + ")");
    m[p[i]] = 1;
  }
  out.filter = {m, n};
  return out;
}

// One query (1-D) gives a list of (id, distance) pairs as VectorIndex.search does; a 2-D array
// gives (ids, distances) arrays as search does.
// search_codes of a 2-D array, row r probing nprobes[r] clusters, all rows in one pass.
inline std::tuple<py::array_t<int64_t>, py::array_t<float>> search_codes_probed(
    VectorIndex& index, const Codes& codes, const ArrayLike& queries, const py::array& nprobes,
    int k, std::optional<int> rerank, const py::object& filter, std::optional<int> threads) {
  if (rerank && *rerank < 0) throw py::value_error("rerank must be at least 0");
  const int depth = rerank ? *rerank : -1;
  const FilterBytes keep = filter_bytes(index, filter);
  const int workers = worker_count(threads);
  const FloatRows rows = float_rows(queries.obj, "queries");
  const std::vector<int32_t> probes = row_probes(nprobes, rows.rows);
  const int width = batch::answer_width(index, k);
  AnswerArrays out(rows.rows, static_cast<size_t>(width));
  {
    py::gil_scoped_release release;
    batch::search_codes_probes(index, *codes.lists, rows.data(), rows.rows, rows.cols, k,
                               probes.data(), depth, keep.filter, workers, width, out.id_out,
                               out.dist_out, raise_pending_signals);
  }
  return {out.ids, out.dists};
}

inline py::object search_codes(VectorIndex& index, const Codes& codes, const ArrayLike& queries,
                               int k, int nprobe, std::optional<int> rerank,
                               const py::object& filter, std::optional<int> threads) {
  if (rerank && *rerank < 0) throw py::value_error("rerank must be at least 0");
  const int depth = rerank ? *rerank : -1;
  const FilterBytes keep = filter_bytes(index, filter);
  py::module_ numpy = py::module_::import("numpy");
  py::array given = numpy.attr("asarray")(queries.obj);
  if (given.ndim() == 1) {
    const FloatRows row = float_rows(given.attr("reshape")(1, -1), "queries");
    std::vector<std::pair<int, float>> answer;
    {
      py::gil_scoped_release release;
      answer = batch::search_codes_one(index, *codes.lists, row.data(), row.cols, k, nprobe, depth,
                                       keep.filter);
    }
    return py::cast(answer);
  }
  const int workers = worker_count(threads);
  const FloatRows rows = float_rows(given, "queries");
  const int width = batch::answer_width(index, k);
  AnswerArrays out(rows.rows, static_cast<size_t>(width));
  {
    py::gil_scoped_release release;
    batch::search_codes(index, *codes.lists, rows.data(), rows.rows, rows.cols, k, nprobe, depth,
                        keep.filter, workers, width, out.id_out, out.dist_out,
                        raise_pending_signals);
  }
  return py::make_tuple(out.ids, out.dists);
}

// K-Means as build_index trains, over an array instead of an index's vectors, outside the
// interpreter lock, on `threads` threads with the one-thread result, from build_index's pick
// with the generator seeded by seed (drawn from the random device when None). progress(epoch)
// runs after each epoch with the lock taken back, and pending signals are checked there and
// between blocks: what either raises stops the training and is raised.
inline std::tuple<py::array_t<float>, std::vector<py::array_t<int32_t>>> kmeans(
    const ArrayLike& vectors, int num_clusters, int epochs, const std::string& metric, bool simd,
    const std::optional<py::function>& progress, std::optional<int> threads,
    std::optional<uint32_t> seed) {
  check_metric(metric);
  const int workers = worker_count(threads);
  const FloatRows rows = float_rows(vectors.obj, "vectors");
  check_cluster_count(rows.rows, num_clusters);
  KMeansOptions options;
  options.epochs = epochs;
  options.kind = distance_impl::select_distance_kind(metric, simd);
  options.parallel = Parallel{workers, raise_pending_signals};
  options.after_epoch = [&progress](int e, const std::vector<int>&) {
    raise_pending_signals();
    if (!progress) return;
    py::gil_scoped_acquire hold;
    (*progress)(e);
  };
  IvfTraining trained;
  {
    py::gil_scoped_release release;
    trained = train_ivf(rows.data(), rows.rows, rows.cols, num_clusters, options, {seed, nullptr});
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
