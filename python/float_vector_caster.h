// How a List[float] argument becomes a std::vector<float>: copied straight from the memory of a
// one-dimensional float32 or float64 array, or item by item like any other sequence.
//
// This specialisation must be seen before any binding that takes std::vector<float>; only
// python/module.cpp binds it and includes this header first.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bindings/float_bits.h"  // float_buffer::as_if_through_double

namespace float_buffer {

// Owns a view from PyObject_GetBuffer: released on every exit, a throw from an allocation too.
struct ScopedBuffer {
  Py_buffer view{};
  bool held = false;
  ScopedBuffer() = default;
  ScopedBuffer(const ScopedBuffer&) = delete;
  ScopedBuffer& operator=(const ScopedBuffer&) = delete;
  ~ScopedBuffer() {
    if (held) PyBuffer_Release(&view);
  }
};

// The type `name` of module `module` if that module has been imported, else nullptr; never
// imports anything. Once found, the type is kept (with a reference that is never dropped, as the
// interpreter may be gone by the time static destructors run).
inline PyTypeObject* imported_type(const char* module, const char* name) {
  PyObject* mod = PyDict_GetItemString(PyImport_GetModuleDict(), module);  // borrowed
  if (mod == nullptr) return nullptr;
  PyObject* type = PyObject_GetAttrString(mod, name);
  if (type == nullptr || !PyType_Check(type)) {
    PyErr_Clear();
    Py_XDECREF(type);
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

// Whether `type` is `base` or a subclass that finds __len__ and __getitem__ where `base` does. The
// item path takes len() and then each item by index; a subclass that redefines either can give
// other items than its buffer's values. (Slot pointers cannot tell: a Python subclass of a native
// type gets a generic __getitem__ slot even when it redefines nothing.)
inline bool keeps_item_access(PyTypeObject* type, PyTypeObject* base) {
  if (type == base) return true;
  if (base == nullptr || !PyType_IsSubtype(type, base)) return false;
  for (const char* name : {"__len__", "__getitem__"}) {
    PyObject* found = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), name);
    PyObject* expected = PyObject_GetAttrString(reinterpret_cast<PyObject*>(base), name);
    const bool same = found != nullptr && found == expected;
    Py_XDECREF(found);
    Py_XDECREF(expected);
    if (!same) {
      PyErr_Clear();
      return false;
    }
  }
  return true;
}

// Whether the items of an object of this type are exactly the values in its buffer, so that
// copying the buffer gives what item-by-item conversion would: memoryview, array.array and
// numpy.ndarray, and subclasses that keep their item access. Other exporters are not trusted:
// numpy's masked arrays read masked items as NaN, np.memmap redefines __getitem__, and a
// PickleBuffer is no sequence at all.
inline bool items_are_buffer_values(PyTypeObject* type) {
  static PyTypeObject* ndarray_type = nullptr;  // guarded by the GIL
  static PyTypeObject* array_type = nullptr;    // guarded by the GIL
  if (ndarray_type == nullptr) ndarray_type = imported_type("numpy", "ndarray");
  if (keeps_item_access(type, ndarray_type)) return true;
  if (keeps_item_access(type, &PyMemoryView_Type)) return true;
  if (array_type == nullptr) array_type = imported_type("array", "array");
  return keeps_item_access(type, array_type);
}

}  // namespace float_buffer

namespace pybind11::detail {

template <>
struct type_caster<std::vector<float>> : list_caster<std::vector<float>, float> {
  // Same values as the item-by-item path for every input, only faster for float arrays. Without
  // `convert` the item path accepts only Python floats, so it is left to decide alone.
  bool load(handle src, bool convert) {
    if (convert && load_float_buffer(src)) return true;
    return list_caster::load(src, convert);
  }

 private:
  // Fills `value` from a one-dimensional C-contiguous buffer of format "f" (float32, copied) or
  // "d" (float64, each rounded to the nearest float as the item path does: beyond float range
  // becomes infinite, NaN stays NaN). Returns false, with no Python error set and `value`
  // untouched, for anything else: other formats ("<f", "e", "i", "B"), other shapes, strided
  // views, str and bytes, and exporters whose items are not their buffer's values.
  bool load_float_buffer(handle src) {
    PyObject* obj = src.ptr();
    if (!PyObject_CheckBuffer(obj) || PyUnicode_Check(obj) || PyBytes_Check(obj)) return false;
    if (!PySequence_Check(obj) || !float_buffer::items_are_buffer_values(Py_TYPE(obj)))
      return false;
    float_buffer::ScopedBuffer buf;
    // Some exporters refuse a contiguous view of a strided array; those go item by item.
    if (PyObject_GetBuffer(obj, &buf.view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
      PyErr_Clear();
      return false;
    }
    buf.held = true;
    const Py_buffer& view = buf.view;
    if (view.ndim != 1 || view.format == nullptr || !PyBuffer_IsContiguous(&view, 'C'))
      return false;
    const size_t n = static_cast<size_t>(view.shape[0]);
    if (std::strcmp(view.format, "f") == 0 && view.itemsize == sizeof(float)) {
      const float* in = static_cast<const float*>(view.buf);
      value.assign(in, in + n);
      for (float& x : value) x = float_buffer::as_if_through_double(x);
      return true;
    }
    if (std::strcmp(view.format, "d") == 0 && view.itemsize == sizeof(double)) {
      const double* in = static_cast<const double*>(view.buf);
      value.resize(n);
      for (size_t i = 0; i < n; ++i) value[i] = static_cast<float>(in[i]);
      return true;
    }
    return false;
  }
};

}  // namespace pybind11::detail
