// The quorant_batch module: whole NumPy batches over a quorant.VectorIndex, outside the
// interpreter lock. One .def per function, in the order users see them.
#include <pybind11/pybind11.h>

#include "batch/bindings.h"

namespace py = pybind11;

#pragma weak _PyThreadState_UncheckedGet  // as in the main module: the version check comes first

PYBIND11_MODULE(quorant_batch, m) {
  // VectorIndex is registered by the main module; its type must exist before any call casts it.
  py::module_::import("quorant");
  // pybind11 looks NumPy's C API up once, in a function-local static whose initialiser imports
  // NumPy and so needs the interpreter lock: done on first use, a second thread holding the lock
  // would wait on the static's guard for ever. Done here, under the import lock, it is never first
  // done by a batch call.
  py::detail::npy_api::get();
  m.doc() = "Whole NumPy batches over a quorant.VectorIndex on every core";
  m.def("search", &batch_bindings::search,
        "Search every row of a 2-D array of queries on every core; returns (ids, distances)",
        py::arg("index"), py::arg("queries"), py::arg("k") = 1, py::arg("nprobe") = 1,
        py::arg("metric") = "eucl", py::arg("threads") = py::none());
  m.def("add", &batch_bindings::add,
        "Add every row of a 2-D array as add_vector would, under one lock: all rows or none",
        py::arg("index"), py::arg("vectors"));
  m.def("assign", &batch_bindings::assign,
        "Each row's cluster (int32) as training's assignment pass picks it",
        py::arg("index_or_centroids"), py::arg("vectors"), py::arg("metric") = "eucl",
        py::arg("threads") = py::none());
  m.def("cpu_count", &pool::cpu_count,
        "The CPUs this process may run on (its affinity mask): the default number of threads");
  py::class_<batch_bindings::StatusSilencer>(
      m, "status_silenced",
      "A context manager: while it is active, the native status lines (std::cout) are dropped")
      .def(py::init<>())
      .def("__enter__", &batch_bindings::StatusSilencer::enter, py::return_value_policy::reference)
      .def("__exit__", [](batch_bindings::StatusSilencer& s, py::args) { s.exit(); });
  m.def("centroids", &batch_bindings::centroids,
        "A copy of the trained centroids as a (C, d) float32 array", py::arg("index"));
  m.def("lists", &batch_bindings::lists,
        "Copies of the trained inverted lists, one int32 array per cluster", py::arg("index"));
}
