// quorant_batch.Graph: a proximity graph over a quorant.VectorIndex's vectors (core/graph.h),
// holding the index it was made for. Its lock guards the graph; each call takes it, then the
// index's lock, and releases the interpreter lock for the native work.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "batch/arrays.h"
#include "batch/bindings.h"
#include "core/graph.h"
#include "core/pool.h"

namespace graph_bindings {

namespace py = pybind11;
using batch_arrays::ArrayLike;

using batch_bindings::new_array;
using batch_bindings::worker_count;

class GraphHandle {
 public:
  explicit GraphHandle(py::object index) : index_obj_(std::move(index)) {
    index_ = &index_obj_.cast<VectorIndex&>();
  }

  // f() under the shared side of mutex_, waited for without the interpreter lock: a thread that
  // waits holding it could block a reader that needs it to finish.
  template <class F>
  auto shared(F&& f) {
    py::gil_scoped_release release;
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return f();
  }

  void build(int degree, int ef_construction, const std::string& metric, uint64_t seed, int bits,
             std::optional<int> threads) {
    batch_bindings::check_metric(metric);
    graph::BuildParams params;
    params.degree = degree;
    params.ef_construction = ef_construction;
    params.seed = seed;
    params.bits = bits;
    params.threads = worker_count(threads);
    py::gil_scoped_release release;
    std::unique_lock<std::shared_mutex> lock(mutex_);
    std::shared_lock<std::shared_mutex> index_lock(index_->rw_mutex);
    graph_ = graph::Graph::build_nolock(*index_, metric, params);
  }

  size_t add(std::optional<int> threads) {
    const int n = worker_count(threads);
    py::gil_scoped_release release;
    std::unique_lock<std::shared_mutex> lock(mutex_);
    std::shared_lock<std::shared_mutex> index_lock(index_->rw_mutex);
    return graph_.add_nolock(*index_, n);
  }

  std::tuple<py::array_t<int64_t>, py::array_t<float>> search(const ArrayLike& queries, int k,
                                                              int ef, std::optional<int> rerank,
                                                              const py::object& filter,
                                                              std::optional<int> threads) {
    py::module_ numpy = py::module_::import("numpy");
    py::array given = numpy.attr("asarray")(queries.obj);
    const bool one = given.ndim() == 1;
    if (one) given = given.attr("reshape")(1, -1);
    const batch_arrays::FloatRows rows = batch_arrays::float_rows(given, "queries");
    const int n_workers = threads ? worker_count(threads) : (one ? 1 : pool::cpu_count());
    graph::SearchParams params;
    params.k = k;
    params.ef = ef;
    params.rerank = rerank ? *rerank : std::max(ef, k);  // every candidate the walk kept
    std::vector<uint8_t> mask;
    graph::Filter f;
    if (!filter.is_none()) {
      f = read_filter(filter, shared([&] { return graph_.size(); }), mask);
      params.filter = &f;
    }
    std::vector<int64_t> ids;
    std::vector<float> dists;
    size_t width = 0;
    {
      py::gil_scoped_release release;
      std::shared_lock<std::shared_mutex> lock(mutex_);
      std::shared_lock<std::shared_mutex> index_lock(index_->rw_mutex);
      graph_.check_index_nolock(*index_);
      if (rows.cols != static_cast<size_t>(graph_.dim()))
        throw std::runtime_error("Query dim=" + std::to_string(rows.cols) +
                                 " != index dim=" + std::to_string(graph_.dim()));
      if (params.filter) {
        const size_t n = std::min(f.length, graph_.size());
        for (size_t i = 0; i < n; ++i) f.passing += mask[i];
      }
      width = std::min(static_cast<size_t>(std::max(k, 0)), graph_.size());
      ids.resize(rows.rows * width);
      dists.resize(rows.rows * width);
      graph_.search_many_nolock(*index_, rows.data(), rows.rows, params, n_workers, width,
                                ids.data(), dists.data());
    }
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(width)};
    if (!one) shape.insert(shape.begin(), static_cast<py::ssize_t>(rows.rows));
    py::array_t<int64_t> id_out = new_array<int64_t>(shape);
    py::array_t<float> dist_out = new_array<float>(shape);
    std::copy(ids.begin(), ids.end(), id_out.mutable_data());
    std::copy(dists.begin(), dists.end(), dist_out.mutable_data());
    return {id_out, dist_out};
  }

  void save(const std::string& path) {
    py::gil_scoped_release release;
    std::shared_lock<std::shared_mutex> lock(mutex_);
    graph_.save(path);
  }

  void load(const std::string& path) {
    py::gil_scoped_release release;
    graph::Graph loaded = graph::Graph::load(path);
    std::unique_lock<std::shared_mutex> lock(mutex_);
    std::shared_lock<std::shared_mutex> index_lock(index_->rw_mutex);
    loaded.check_index_nolock(*index_);
    graph_ = std::move(loaded);
  }

  size_t size() {
    return shared([&] { return graph_.size(); });
  }
  std::string metric() {
    return shared([&] { return std::string(graph_.cosine() ? "cos" : "eucl"); });
  }
  int degree() {
    return shared([&] { return graph_.degree(); });
  }
  int bits() {
    return shared([&] { return graph_.bits(); });
  }
  size_t nbytes() {
    return shared([&] { return graph_.bytes(); });
  }
  py::object index() const { return index_obj_; }

 private:
  // A boolean array (id i passes when filter[i] is true) or an integer array of the ids that
  // pass; ids at or past size never pass. Counts no passing ids: the caller does, under the lock.
  static graph::Filter read_filter(const py::object& filter, size_t size,
                                   std::vector<uint8_t>& mask) {
    py::module_ numpy = py::module_::import("numpy");
    py::array a = numpy.attr("asarray")(filter);
    const std::string kind(1, a.attr("dtype").attr("kind").cast<std::string>().at(0));
    if (a.ndim() != 1) throw py::value_error("filter must be a 1-D array");
    mask.assign(size, 0);
    if (kind == "b") {
      auto bools = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(a);
      const size_t n = std::min(size, static_cast<size_t>(bools.size()));
      const bool* p = bools.data();
      for (size_t i = 0; i < n; ++i) mask[i] = p[i] ? 1 : 0;
    } else if (kind == "i" || kind == "u") {
      auto ids = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(a);
      const int64_t* p = ids.data();
      for (py::ssize_t i = 0; i < ids.size(); ++i)
        if (p[i] >= 0 && static_cast<uint64_t>(p[i]) < size) mask[static_cast<size_t>(p[i])] = 1;
    } else if (a.size() != 0) {
      throw py::type_error("filter must be a boolean mask or an array of ids");
    }
    graph::Filter f;
    f.allowed = mask.data();
    f.length = mask.size();
    return f;
  }

  py::object index_obj_;
  VectorIndex* index_;
  std::shared_mutex mutex_;
  graph::Graph graph_;
};

}  // namespace graph_bindings
