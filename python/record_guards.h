// Keeps Python away from a VectorIndex record that was never constructed: methods of an instance
// whose __init__ never ran are refused (bindings/record_caster.h), and pickling and copying,
// which would make such an instance, raise TypeError.
//
// Seen before any binding of a VectorIndex method; python/module.cpp includes it first.
#pragma once

#include <Python.h>
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <string>

#include "bindings/record_caster.h"  // the VectorIndex caster, before any binding
#include "core/vector_index.h"

namespace record_guards {

inline std::string cannot_pickle(pybind11::handle obj) {
  return std::string("cannot pickle '") + Py_TYPE(obj.ptr())->tp_name + "' object";
}

// Python code, so that the wrapper of copyreg._reduce_ex is a real function: functools.wraps gives
// it the name, signature and docstring of the function it wraps, it takes keyword arguments, and
// it pickles by reference as copyreg._reduce_ex like the original.
//
// importlib.reload(copyreg) runs the module's source again in the same namespace and would put
// the unguarded function back. So copyreg's module object gets a subclass of its type with a
// _reduce_ex property: an attribute of the type comes before the namespace, so whatever the
// namespace holds (the original after a reload, or something assigned later) is found wrapped.
inline constexpr const char* reduce_ex_guard_source = R"PY(
import copyreg, functools

def install(cls, refusal):
    def refuses(f):
        return getattr(f, "__refuses__", None) is cls

    def guarded(reduce_ex):
        @functools.wraps(reduce_ex)
        def _reduce_ex(self, *args, **kwargs):
            if isinstance(self, cls):
                raise TypeError(refusal(self))
            return reduce_ex(self, *args, **kwargs)
        _reduce_ex.__refuses__ = cls
        return _reduce_ex

    last = [None, None]  # the function last wrapped, and its wrapper: one identity per function

    def get(module):
        current = module.__dict__["_reduce_ex"]
        if refuses(current):
            return current
        if last[0] is not current:
            last[:] = [current, guarded(current)]
        return last[1]

    def set_(module, value):
        module.__dict__["_reduce_ex"] = value

    def delete(module):
        del module.__dict__["_reduce_ex"]

    module_type = type(copyreg)
    if not isinstance(module_type.__dict__.get("_reduce_ex"), property):
        copyreg.__class__ = type(module_type.__name__, (module_type,), {
            "__module__": module_type.__module__,
            "_reduce_ex": property(get, set_, delete)})
)PY";

// Protocols 2 to 5 already refuse, since the instance has C++ state and no __getstate__. The
// copyreg dispatch table, which pickle and copy consult first, makes every protocol and copy say
// the same. A direct obj.__reduce_ex__(0 or 1) skips that table and calls copyreg._reduce_ex,
// which would build a bare pybind11 base instance and abort the process, so that function is
// wrapped to refuse VectorIndex instances (subclasses included) and pass everything else on.
inline void refuse_pickling(pybind11::handle cls) {
  namespace py = pybind11;
  py::module_ copyreg = py::module_::import("copyreg");
  py::object type = py::reinterpret_borrow<py::object>(cls);
  py::cpp_function refusal([](py::handle obj) { return cannot_pickle(obj); });
  copyreg.attr("pickle")(type, py::cpp_function([](py::handle obj) -> py::object {
                           throw py::type_error(cannot_pickle(obj));
                         }));
  py::dict scope;
  scope["__builtins__"] = py::module_::import("builtins");
  py::exec(reduce_ex_guard_source, scope);
  scope["install"](type, refusal);
}

}  // namespace record_guards
