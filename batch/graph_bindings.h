// quorant_batch.Graph: a proximity graph over a quorant.VectorIndex's vectors (core/graph.h),
// holding the index it was made for. Its lock guards the graph; each call takes it, then the
// index's lock, and releases the interpreter lock for the native work.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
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
using batch_bindings::AnswerArrays;
// Rows a worker answers per hold of the index's lock.
constexpr size_t batch_rows = 256;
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
    using Floats = py::array_t<float, py::array::c_style>;
    batch_arrays::FloatRows rows;
    bool one = false;
    if (Floats::check_(queries.obj) &&
        (py::array(queries.obj).ndim() == 1 || py::array(queries.obj).ndim() == 2)) {
      // Native float32 in C order, the common case, read where it lies without a call into
      // Python: a one-query call then costs little more than the walk.
      rows.array = py::reinterpret_borrow<Floats>(queries.obj);
      one = rows.array.ndim() == 1;
      rows.rows = one ? 1 : static_cast<size_t>(rows.array.shape(0));
      rows.cols = static_cast<size_t>(rows.array.shape(one ? 0 : 1));
    } else {
      py::array given = py::module_::import("numpy").attr("asarray")(queries.obj);
      one = given.ndim() == 1;
      if (one) given = given.attr("reshape")(1, -1);
      rows = batch_arrays::float_rows(given, "queries");
    }
    const int n_workers = threads ? worker_count(threads) : (one ? 1 : pool::cpu_count());
    graph::SearchParams params;
    params.k = k;
    params.ef = ef;
    params.rerank = rerank ? *rerank : std::max(ef, k);  // every candidate the walk kept
    std::vector<uint8_t> mask;
    graph::Filter f;
    if (!filter.is_none()) {
      const auto [size, stored] = shared([&] {
        std::shared_lock<std::shared_mutex> index_lock(index_->rw_mutex);
        return std::pair<size_t, size_t>(graph_.size(), static_cast<size_t>(index_->num_vectors));
      });
      f = read_filter(filter, size, stored, mask);
      params.filter = &f;
    }
    std::vector<int64_t> ids;
    std::vector<float> dists;
    size_t width = 0;
    {
      py::gil_scoped_release release;
      std::shared_lock<std::shared_mutex> lock(mutex_);
      if (rows.cols != static_cast<size_t>(graph_.dim()) && !graph_.empty())
        throw std::runtime_error("Query dim=" + std::to_string(rows.cols) +
                                 " != index dim=" + std::to_string(graph_.dim()));
      if (params.filter) {
        const size_t n = std::min(f.length, graph_.size());
        for (size_t i = 0; i < n; ++i) f.passing += mask[i];
      }
      width = std::min(static_cast<size_t>(std::max(k, 0)), graph_.size());
      ids.resize(rows.rows * width);
      dists.resize(rows.rows * width);
      // Blocks of rows, each under one hold of the index's lock, so that a writer waiting for
      // the index gets in between two blocks, as in quorant_batch.search.
      const size_t block = batch_rows * static_cast<size_t>(n_workers);
      // One query never stops for a signal: asking takes the interpreter lock.
      const std::function<void()> interruptible =
          rows.rows > 1 ? std::function<void()>(batch_bindings::raise_pending_signals) : nullptr;
      for (size_t start = 0; start < std::max<size_t>(rows.rows, 1); start += block) {
        if (start > 0) batch_bindings::raise_pending_signals();
        const size_t count = std::min(block, rows.rows - std::min(rows.rows, start));
        std::shared_lock<std::shared_mutex> index_lock(index_->rw_mutex);
        graph_.check_index_nolock(*index_);
        graph_.search_many_nolock(*index_, rows.data() + start * rows.cols, count, params,
                                  n_workers, width, ids.data() + start * width,
                                  dists.data() + start * width, interruptible);
      }
    }
    AnswerArrays out(rows.rows, width, one);
    std::copy(ids.begin(), ids.end(), out.id_out);
    std::copy(dists.begin(), dists.end(), out.dist_out);
    return {out.ids, out.dists};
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
  // The codes search's filter: a 1-D boolean array (id i passes when filter[i] is true; ids past
  // its end do not) or any iterable of ids, each inside the index's store. Ids at or past the
  // graph's size never pass. Counts no passing ids: the caller does, under the lock.
  static graph::Filter read_filter(const py::object& filter, size_t size, size_t stored,
                                   std::vector<uint8_t>& mask) {
    py::module_ numpy = py::module_::import("numpy");
    mask.assign(size, 0);
    const bool is_array = py::isinstance<py::array>(filter);
    if (is_array && py::array(filter).attr("dtype").attr("kind").cast<std::string>() == "b") {
      py::array a = py::reinterpret_borrow<py::array>(filter);
      if (a.ndim() != 1) throw py::value_error("filter must be a 1-D array");
      auto bools = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(a);
      const size_t n = std::min(size, static_cast<size_t>(bools.size()));
      const bool* p = bools.data();
      for (size_t i = 0; i < n; ++i) mask[i] = p[i] ? 1 : 0;
    } else {
      py::object given = is_array ? py::reinterpret_borrow<py::object>(filter)
                                  : numpy.attr("fromiter")(filter, numpy.attr("int64"));
      auto ids = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(given);
      if (!ids) throw py::error_already_set();
      if (ids.ndim() != 1) throw py::value_error("filter must be a 1-D array");
      const int64_t* p = ids.data();
      for (py::ssize_t i = 0; i < ids.size(); ++i) {
        if (p[i] < 0 || static_cast<uint64_t>(p[i]) >= stored)
          throw py::index_error("filter id " + std::to_string(p[i]) + " is outside [0, " +
                                std::to_string(stored) + ")");
        if (static_cast<uint64_t>(p[i]) < size) mask[static_cast<size_t>(p[i])] = 1;
      }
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
