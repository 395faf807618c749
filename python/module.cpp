// The Python module: one class, one .def per native method, in the order users see them.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/vector_index.h"
#include "python/float_vector_caster.h"  // before any binding that takes a List[float]
#include "python/record_guards.h"        // before any binding of a method

namespace py = pybind11;

// Loaded by another interpreter, the module must get as far as its version check and refuse with
// ImportError there. Python 3.13 no longer exports this function, and an interpreter that binds
// every symbol at load time would otherwise fail first with "undefined symbol". It is only called
// once the check has passed.
#pragma weak _PyThreadState_UncheckedGet

PYBIND11_MODULE(quorant, m) {
  m.doc() = "Quorant: A high-performance vector database written in C++";
  py::class_<VectorIndex>(m, "VectorIndex")
      .def(py::init<>())
      .def("add_vector", &VectorIndex::add_vector, "Add a float vector to the index")
      .def("load_fvecs", &VectorIndex::load_fvecs, "Memory-map a .fvecs file")
      .def("get_vector", &VectorIndex::get_vector, "Retrieve a vector by integer ID")
      .def("build_index", &VectorIndex::build_index, "Build IVF index via K-Means clustering.",
           py::arg("num_clusters"), py::arg("epochs") = 10, py::arg("metric") = "eucl")
      .def("write_fvecs", &VectorIndex::write_fvecs, "Export in-memory vectors to disk")
      .def("save_index", &VectorIndex::save_index, "Save IVF index to .ivf file")
      .def("load_index", &VectorIndex::load_index, "Load IVF index from .ivf file")
      .def("set_simd", &VectorIndex::set_simd)
      .def("search", &VectorIndex::search, py::arg("query"), py::arg("k") = 1,
           py::arg("nprobe") = 1, py::arg("metric") = "eucl");
  record_guards::refuse_pickling(m.attr("VectorIndex"));
}
