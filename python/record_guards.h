// Keeps Python away from a VectorIndex record that was never constructed: methods of an instance
// whose __init__ never ran are refused, and pickling and copying, which would make such an
// instance, raise TypeError.
//
// The caster specialisation must be seen before any binding of a VectorIndex method; only
// python/module.cpp binds them and includes this header first.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <string>

#include "core/vector_index.h"

namespace pybind11 {
namespace detail {

// Loads `self` for every method. pybind11 gives an instance made by VectorIndex.__new__ alone a
// null value pointer and no holder; loading it would allocate raw memory and call the method on
// it as if it were a record. The holder exists exactly when __init__ has constructed the record.
template <>
class type_caster<VectorIndex> : public type_caster_base<VectorIndex> {
 public:
  bool load(handle src, bool convert) { return load_impl<type_caster<VectorIndex>>(src, convert); }

 protected:
  friend class type_caster_generic;
  void load_value(value_and_holder&& v_h) {
    if (!v_h.holder_constructed())
      throw type_error("quorant.VectorIndex.__init__() was never called on this object");
    value = v_h.value_ptr();
  }
};

}  // namespace detail
}  // namespace pybind11

namespace record_guards {

inline std::string cannot_pickle(pybind11::handle obj) {
  return std::string("cannot pickle '") + Py_TYPE(obj.ptr())->tp_name + "' object";
}

// Protocols 2 to 5 already refuse, since the instance has C++ state and no __getstate__. The
// copyreg dispatch table, which pickle and copy consult first, makes every protocol and copy say
// the same. A direct obj.__reduce_ex__(0 or 1) skips that table and calls copyreg._reduce_ex,
// which would build a bare pybind11 base instance and abort the process, so that function is
// wrapped to refuse VectorIndex instances (subclasses included) and pass everything else on.
inline void refuse_pickling(pybind11::handle cls) {
  namespace py = pybind11;
  py::module_ copyreg = py::module_::import("copyreg");
  py::object type = py::reinterpret_borrow<py::object>(cls);
  copyreg.attr("pickle")(type, py::cpp_function([](py::handle obj) -> py::object {
                           throw py::type_error(cannot_pickle(obj));
                         }));
  py::object reduce_ex = copyreg.attr("_reduce_ex");
  copyreg.attr("_reduce_ex") =
      py::cpp_function([type, reduce_ex](py::handle obj, py::handle protocol) -> py::object {
        if (py::isinstance(obj, type)) throw py::type_error(cannot_pickle(obj));
        return reduce_ex(obj, protocol);
      });
}

}  // namespace record_guards
