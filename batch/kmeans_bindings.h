// The batch module's K-Means in parts: one holder's consecutive ids of a training, assigned where
// they are held and added into per-cluster sums passed from holder to holder in id order, so
// that training across processes or nodes gives the one-process centroids bit for bit.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "batch/bindings.h"
#include "core/kmeans.h"

namespace kmeans_bindings {

namespace py = pybind11;
using batch_arrays::ArrayLike;
using batch_arrays::float_rows;
using batch_arrays::FloatRows;
using batch_bindings::new_array;

// Lets Python run one holder's share of a K-Means training: a handle keeps the caller's vectors
// and a native part that reads them in place. An epoch calls assign with the current centroids,
// then accumulate into sums and counts that travel from holder to holder, and update_centroids
// turns the totals into the next centroids. Centroids arrive as flat row-major arrays and are
// copied into one vector per row, the form the native code takes. The handle's methods release the
// interpreter lock before they wait for its mutex, and build Python results only once they hold
// the interpreter lock again.
inline std::vector<std::vector<float>> rows_of(const FloatRows& rows) {
  std::vector<std::vector<float>> out(rows.rows);
  for (size_t c = 0; c < rows.rows; ++c)
    out[c].assign(rows.data() + c * rows.cols, rows.data() + (c + 1) * rows.cols);
  return out;
}

// The first num_clusters ids of build_index's shuffle of count ids with the seeded generator:
// the start of a training over count vectors, wherever they are held.
inline py::array_t<int64_t> initial_ids(int64_t count, int num_clusters, uint32_t seed) {
  // Checked while still signed: cast to size_t, a count of -1 would turn into a huge one. The
  // upper bound keeps each id within the int the native shuffle returns.
  if (count < 0 || count > INT32_MAX) throw py::value_error("count must be in 0 .. 2147483647");
  check_cluster_count(static_cast<size_t>(count), num_clusters);
  if (num_clusters < 0) throw py::value_error("num_clusters must not be negative");
  // The leading :: picks the global function; without it the name would resolve to this one.
  const std::vector<int> ids =
      ::initial_ids(static_cast<size_t>(count), static_cast<size_t>(num_clusters), seed);
  py::array_t<int64_t> out = new_array<int64_t>({static_cast<py::ssize_t>(ids.size())});
  std::copy(ids.begin(), ids.end(), out.mutable_data());
  return out;
}

class KMeansPartHandle {
 public:
  KMeansPartHandle(const ArrayLike& vectors, const ArrayLike& start, const std::string& metric,
                   bool simd, std::optional<int> threads) {
    batch_bindings::check_metric(metric);
    threads_ = batch_bindings::worker_count(threads);
    vectors_ = float_rows(vectors.obj, "vectors");
    const FloatRows c = float_rows(start.obj, "centroids");
    // A holder with no vectors passes whatever its width, since there is no row to measure against
    // the centroids.
    if (c.cols != vectors_.cols && vectors_.rows > 0)
      throw py::value_error("centroids have dim " + std::to_string(c.cols) + ", vectors " +
                            std::to_string(vectors_.cols));
    clusters_ = c.rows;
    KMeansOptions options;
    options.kind = distance_impl::select_distance_kind(metric, simd);
    // The callback takes the interpreter lock to look for signals, so the work it interrupts must
    // run with that lock released.
    options.parallel = Parallel{threads_, batch_bindings::raise_pending_signals};
    const std::vector<std::vector<float>> rows = rows_of(c);
    // No mutex is needed yet: no other thread can reach the object before its constructor returns.
    py::gil_scoped_release release;
    part_ =
        std::make_unique<KMeansPart>(vectors_.data(), vectors_.rows, vectors_.cols, rows, options);
  }

  py::dict assign(const ArrayLike& centroids) {
    const FloatRows c = float_rows(centroids.obj, "centroids");
    check_centroids(c.rows, c.cols);
    const std::vector<std::vector<float>> rows = rows_of(c);
    EpochDistances e;
    {
      py::gil_scoped_release release;
      // Taken after the interpreter lock is released. A thread waiting here with that lock held
      // would block the running call as soon as its signal check asked for it, and neither would
      // go on.
      std::lock_guard<std::mutex> guard(mutex_);
      e = part_->assign(rows);
    }
    py::dict out;
    out["computed"] = e.computed;
    out["skipped"] = e.skipped;
    out["bracketed"] = e.bracketed;
    return out;
  }

  void accumulate(py::array_t<float, py::array::c_style> sums,
                  py::array_t<int64_t, py::array::c_style> counts) {
    // The native code gets bare pointers, so the shapes must match exactly: 3 clusters of dim 2
    // need sums of (3, 2) and counts of (3,).
    if (sums.ndim() != 2 || static_cast<size_t>(sums.shape(0)) != clusters_ ||
        static_cast<size_t>(sums.shape(1)) != vectors_.cols)
      throw py::value_error("sums must be a float32 array of shape (" + std::to_string(clusters_) +
                            ", " + std::to_string(vectors_.cols) + ")");
    if (counts.ndim() != 1 || static_cast<size_t>(counts.shape(0)) != clusters_)
      throw py::value_error("counts must be an int64 array of " + std::to_string(clusters_) +
                            " entries");
    // mutable_data throws for a read-only array, so it is called while the interpreter lock is
    // still held.
    float* s = sums.mutable_data();
    int64_t* n = counts.mutable_data();
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> guard(mutex_);
    part_->accumulate(s, n);
  }

  py::array_t<int32_t> assignment() {
    std::vector<int> copy;
    {
      py::gil_scoped_release release;
      std::lock_guard<std::mutex> guard(mutex_);
      // Copied under the mutex so that a concurrent assign cannot change it midway; the NumPy
      // array is made afterwards, under the interpreter lock.
      copy = part_->assignment();
    }
    py::array_t<int32_t> out = new_array<int32_t>({static_cast<py::ssize_t>(copy.size())});
    std::copy(copy.begin(), copy.end(), out.mutable_data());
    return out;
  }

 private:
  void check_centroids(size_t count, size_t cols) const {
    if (count != clusters_ || (cols != vectors_.cols && vectors_.rows > 0))
      throw py::value_error("centroids must be " + std::to_string(clusters_) + " rows of " +
                            std::to_string(vectors_.cols));
  }

  // Declared before part_ and so destroyed after it, which keeps the memory alive for as long as
  // the part can read it.
  FloatRows vectors_;  // holds the array that part_ reads
  size_t clusters_ = 0;
  int threads_ = 1;
  std::mutex mutex_;  // one call at a time on the part
  std::unique_ptr<KMeansPart> part_;
};

// The update from the sums and counts of every holder: a new (C, d) array.
inline py::array_t<float> update_centroids(const ArrayLike& centroids,
                                           py::array_t<float, py::array::c_style> sums,
                                           py::array_t<int64_t, py::array::c_style> counts) {
  const FloatRows c = float_rows(centroids.obj, "centroids");
  if (sums.ndim() != 2 || static_cast<size_t>(sums.shape(0)) != c.rows ||
      static_cast<size_t>(sums.shape(1)) != c.cols || counts.ndim() != 1 ||
      static_cast<size_t>(counts.shape(0)) != c.rows)
    throw py::value_error("sums and counts must match the centroids' shape");
  // A copy, updated in place, so the caller's centroids keep their old values.
  std::vector<std::vector<float>> rows = rows_of(c);
  ::update_centroids(sums.data(), counts.data(), rows, Parallel{});
  py::array_t<float> out =
      new_array<float>({static_cast<py::ssize_t>(c.rows), static_cast<py::ssize_t>(c.cols)});
  float* dst = out.mutable_data();
  for (const std::vector<float>& r : rows) dst = std::copy(r.begin(), r.end(), dst);
  return out;
}

}  // namespace kmeans_bindings
