// The quorant_batch module: whole NumPy batches over a quorant.VectorIndex, outside the
// interpreter lock. One .def per function, in the order users see them.
#include <pybind11/pybind11.h>

#include "batch/bindings.h"
#include "batch/graph_bindings.h"
#include "batch/kmeans_bindings.h"

namespace py = pybind11;

#pragma weak _PyThreadState_UncheckedGet  // as in the main module: the version check comes first

// Fills the Python module at import: two setup steps come first, then each native function and
// class is bound to a Python name with its argument names, defaults and docstring. Nothing is
// computed here; a call goes through pybind11's conversions straight to the bound function, and
// those in the batch headers do the checking and locking. The argument names and their order are
// the Python interface, so renaming or moving a py::arg breaks callers even when the C++ still
// compiles. Each list of py::arg must follow the order of the C++ parameters, because pybind11
// matches them by position.
PYBIND11_MODULE(quorant_batch, m) {
  // VectorIndex is registered by the main module; its type must exist before any call casts it.
  py::module_::import("quorant");
  // pybind11 looks NumPy's C API up once, in a function-local static whose initialiser imports
  // NumPy and so needs the interpreter lock: done on first use, a second thread holding the lock
  // would wait on the static's guard for ever. Done here, under the import lock, it is never first
  // done by a batch call.
  py::detail::npy_api::get();
  m.doc() = "Whole NumPy batches over a quorant.VectorIndex on every core";
  // The defaults ask for one neighbour from one probed list, so callers who want better recall
  // must raise nprobe themselves.
  m.def("search", &batch_bindings::search,
        "Search every row of a 2-D array of queries on every core; returns (ids, distances)",
        py::arg("index"), py::arg("queries"), py::arg("k") = 1, py::arg("nprobe") = 1,
        py::arg("metric") = "eucl", py::arg("threads") = py::none());
  // nprobes has no default and stands where search has k: a third positional argument of 5 means k
  // to search but nprobes here.
  m.def("search_probed", &batch_bindings::search_probed,
        "Search each row of a 2-D array, row r probing nprobes[r] lists; returns (ids, "
        "distances)",
        py::arg("index"), py::arg("queries"), py::arg("nprobes"), py::arg("k") = 1,
        py::arg("metric") = "eucl", py::arg("threads") = py::none());
  // Takes no threads argument, unlike the searches and the training calls.
  m.def("add", &batch_bindings::add,
        "Add every row of a 2-D array as add_vector would, under one lock: all rows or none",
        py::arg("index"), py::arg("vectors"));
  // The metric is not read from the first argument, which may be bare centroids; pass the one used
  // in training to get the same clusters.
  m.def("assign", &batch_bindings::assign,
        "Each row's cluster (int32) as training's assignment pass picks it",
        py::arg("index_or_centroids"), py::arg("vectors"), py::arg("metric") = "eucl",
        py::arg("threads") = py::none());
  // None marks an option as not given, which keeps it distinct from a real value such as seed 0.
  m.def("train", &batch_bindings::train,
        "Train as build_index does on every core, bit for bit the one-thread result",
        py::arg("index"), py::arg("num_clusters") = py::none(), py::arg("epochs") = 10,
        py::arg("metric") = "eucl", py::arg("seed") = py::none(), py::arg("centroids") = py::none(),
        py::arg("threads") = py::none(), py::arg("progress") = py::none());
  // Bound straight to the pool's function. Graph.search uses the same number for 2-D queries when
  // threads is None, but one thread for a 1-D query.
  m.def("cpu_count", &pool::cpu_count,
        "The CPUs this process may run on (its affinity mask): the default number of threads");
  // Works on an array without an index, so the choice of SIMD is an argument here.
  m.def("kmeans", &batch_bindings::kmeans,
        "K-Means over the rows of a 2-D array as build_index trains; returns (centroids, lists)",
        py::arg("vectors"), py::arg("num_clusters"), py::arg("epochs") = 10,
        py::arg("metric") = "eucl", py::arg("simd") = true, py::arg("progress") = py::none(),
        py::arg("threads") = py::none(), py::arg("seed") = py::none());
  // seed is required, so that holders who pass the same count, num_clusters and seed agree on the
  // start without exchanging it. It converts to uint32_t, so a negative seed raises TypeError.
  m.def("initial_ids", &kmeans_bindings::initial_ids,
        "The first num_clusters ids of build_index's seeded shuffle of count ids: a start",
        py::arg("count"), py::arg("num_clusters"), py::arg("seed"));
  // noconvert makes pybind11 refuse arrays of another dtype or layout: float64 sums raise
  // TypeError instead of being rounded to float32 unnoticed.
  m.def("update_centroids", &kmeans_bindings::update_centroids,
        "K-Means's update from per-cluster sums and counts: a new (C, d) float32 array",
        py::arg("centroids"), py::arg("sums").noconvert(), py::arg("counts").noconvert());
  m.def("centroids", &batch_bindings::centroids,
        "A copy of the trained centroids as a (C, d) float32 array", py::arg("index"));
  // One array per cluster rather than a single 2-D array, because the lists differ in length.
  m.def("lists", &batch_bindings::lists,
        "Copies of the trained inverted lists, one int32 array per cluster", py::arg("index"));
  // No constructor is bound, so Codes() raises TypeError in Python; objects come from functions
  // such as encode and load_codes.
  py::class_<batch_bindings::Codes>(m, "Codes", "Compact codes of a trained index's lists")
      .def_property_readonly("family", &batch_bindings::Codes::family)
      .def_property_readonly("metric", &batch_bindings::Codes::metric)
      .def_property_readonly("dim", &batch_bindings::Codes::dim)
      .def_property_readonly("sub_dim", &batch_bindings::Codes::sub_dim)
      .def_property_readonly("seed", &batch_bindings::Codes::seed)
      .def_property_readonly("num_lists", &batch_bindings::Codes::num_lists)
      .def_property_readonly("num_vectors", &batch_bindings::Codes::num_vectors)
      .def_property_readonly("nbytes", &batch_bindings::Codes::nbytes)
      .def_property_readonly("table_nbytes", &batch_bindings::Codes::table_nbytes)
      .def("save", &batch_bindings::Codes::save,
           "Write the codes file at path, replacing it whole or not at all", py::arg("path"))
      .def("verify", &batch_bindings::Codes::verify,
           "Whether every block still matches the checksum it was written with");
  // The metric is chosen here for good: search_codes takes none. The seed defaults to a fixed 0,
  // so repeated default calls start from the same one.
  m.def("encode", &batch_bindings::encode,
        "Encode every listed vector of a trained index as compact codes on every core",
        py::arg("index"), py::arg("family") = "pq4", py::arg("metric") = "eucl",
        py::arg("sub_dim") = 0, py::arg("seed") = 0, py::arg("threads") = py::none());
  // Takes no index; the codes and an index are first brought together when a search is given both.
  m.def("load_codes", &batch_bindings::load_codes, "Map a codes file written by Codes.save",
        py::arg("path"));
  // The result's form follows the query's: a 1-D query gives a list of pairs, while the same query
  // as a one-row 2-D array gives two arrays. Graph.search returns two arrays in both cases.
  m.def("search_codes", &batch_bindings::search_codes,
        "Search over codes, rescored exactly: [(id, dist)] for a 1-D query, (ids, dists) for 2-D",
        py::arg("index"), py::arg("codes"), py::arg("queries"), py::arg("k") = 1,
        py::arg("nprobe") = 1, py::arg("rerank") = py::none(), py::arg("filter") = py::none(),
        py::arg("threads") = py::none());
  // nprobes needs one entry per row: with [1, 8], row 0 probes one list and row 1 eight. It comes
  // before k in the positional order, unlike in search_codes.
  m.def("search_codes_probed", &batch_bindings::search_codes_probed,
        "search_codes of a 2-D array, row r probing nprobes[r] lists; returns (ids, distances)",
        py::arg("index"), py::arg("codes"), py::arg("queries"), py::arg("nprobes"),
        py::arg("k") = 1, py::arg("rerank") = py::none(), py::arg("filter") = py::none(),
        py::arg("threads") = py::none());
  using graph_bindings::GraphHandle;
  // A new Graph holds no graph until build or load fills it. With rerank left as None, search
  // rescores max(ef, k) candidates: the defaults k=10 and ef=64 give 64, and k=100 with the same
  // ef gives 100.
  py::class_<GraphHandle>(m, "Graph",
                          "A proximity graph over an index's vectors: walked on codes, answered "
                          "with exact distances")
      .def(py::init<py::object>(), py::arg("index"))
      .def("build", &GraphHandle::build,
           "Build the graph over every vector of the index on every core", py::arg("degree") = 32,
           py::arg("ef_construction") = 200, py::arg("metric") = "eucl", py::arg("seed") = 0,
           py::arg("bits") = 4, py::arg("threads") = py::none())
      .def("search", &GraphHandle::search,
           "Nearest neighbours of one query (1-D) or of each row (2-D); returns (ids, distances)",
           py::arg("queries"), py::arg("k") = 10, py::arg("ef") = 64,
           py::arg("rerank") = py::none(), py::arg("filter") = py::none(),
           py::arg("threads") = py::none())
      .def("add", &GraphHandle::add,
           "Insert the vectors the index gained since the graph last saw it; returns how many",
           py::arg("threads") = py::none())
      .def("save", &GraphHandle::save, "Write the graph to a file", py::arg("path"))
      .def("load", &GraphHandle::load, "Map a graph file made for this index", py::arg("path"))
      .def_property_readonly("index", &GraphHandle::index)
      .def_property_readonly("size", &GraphHandle::size)
      .def_property_readonly("metric", &GraphHandle::metric)
      .def_property_readonly("degree", &GraphHandle::degree)
      .def_property_readonly("bits", &GraphHandle::bits)
      .def_property_readonly("nbytes", &GraphHandle::nbytes);
  using kmeans_bindings::KMeansPartHandle;
  // py::init must spell out the constructor's parameter types, so a change to the constructor has
  // to be made here too. noconvert matters more for accumulate than for update_centroids:
  // accumulate writes into its arguments, and a converted copy would take the sums and be dropped,
  // leaving the caller's arrays unchanged. Each read of assignment makes a fresh copy, so keep it
  // in a variable when looping.
  py::class_<KMeansPartHandle>(m, "KMeansPart",
                               "One holder's consecutive ids of a K-Means training, epoch by epoch")
      .def(py::init<const batch_arrays::ArrayLike&, const batch_arrays::ArrayLike&,
                    const std::string&, bool, std::optional<int>>(),
           py::arg("vectors"), py::arg("centroids"), py::arg("metric") = "eucl",
           py::arg("simd") = true, py::arg("threads") = py::none())
      .def("assign", &KMeansPartHandle::assign,
           "Assign every vector to this epoch's centroids; returns the epoch's distance counts",
           py::arg("centroids"))
      .def("accumulate", &KMeansPartHandle::accumulate,
           "Add each cluster's vectors in id order to sums (float32, C x d) and counts (int64)",
           py::arg("sums").noconvert(), py::arg("counts").noconvert())
      .def_property_readonly("assignment", &KMeansPartHandle::assignment);

  // The reference policy keeps pybind11 from copying or taking ownership of what enter returns, as
  // Python already owns the object. The lambda for __exit__ accepts the three exception arguments
  // and returns None, so an exception raised inside the with block still propagates.
  py::class_<batch_bindings::StatusSilencer>(
      m, "status_silenced",
      "A context manager: while it is active, the native status lines (std::cout) are dropped")
      .def(py::init<>())
      .def("__enter__", &batch_bindings::StatusSilencer::enter, py::return_value_policy::reference)
      .def("__exit__", [](batch_bindings::StatusSilencer& s, py::args) { s.exit(); });
}
