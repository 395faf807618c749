// How the batch module's array arguments become float32 rows and its answers NumPy arrays. A
// float32 C-contiguous array is used where it lies; anything else numeric is converted as the
// main module converts each item of a List[float]: through a double, rounded to the nearest float.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "bindings/float_bits.h"  // float_buffer::as_if_through_double

namespace batch_arrays {

namespace py = pybind11;

// Arguments taken as anything NumPy can make an array of, and converted by float_rows: held as
// given, and shown in signatures under the name the stubs use.
struct ArrayLike {
  py::object obj;
};
// The first argument of assign: a quorant.VectorIndex or an array-like of centroids.
struct IndexOrArray {
  py::object obj;
};

// A 2-D float32 C-contiguous array and its shape; holding the array keeps its memory alive.
struct FloatRows {
  py::array_t<float, py::array::c_style> array;
  size_t rows = 0;
  size_t cols = 0;
  const float* data() const { return array.data(); }
};

// `what` names the argument in the one-line errors: ValueError for a shape that is not 2-D (or a
// ragged sequence), TypeError for values that are not numbers (str, bytes, objects, complex).
inline FloatRows float_rows(py::handle obj, const char* what) {
  py::module_ numpy = py::module_::import("numpy");
  py::array given = numpy.attr("asarray")(obj);
  if (given.ndim() != 2)
    throw py::value_error(std::string(what) + " must be a 2-D array, not " +
                          std::to_string(given.ndim()) + "-D");
  // Read through Python: pybind11's dtype accessors assume NumPy 1's descriptor layout.
  const py::object type = given.attr("dtype");
  const char kind = type.attr("kind").cast<std::string>().at(0);
  const size_t itemsize = type.attr("itemsize").cast<size_t>();
  if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b')
    throw py::type_error(std::string(what) + " must hold real numbers, not " +
                         py::str(type).cast<std::string>());
  FloatRows out;
  out.rows = static_cast<size_t>(given.shape(0));
  out.cols = static_cast<size_t>(given.shape(1));
  if (kind == 'f' && itemsize == sizeof(float)) {
    // Bits moved, never converted: a NumPy cast would raise on a signalling NaN. No copy when
    // the array is already C-contiguous in native byte order.
    py::array native = given;
    if (type.attr("byteorder").cast<std::string>() == ">")
      native = given.attr("byteswap")().attr("view")(type.attr("newbyteorder")());
    native = numpy.attr("ascontiguousarray")(native);
    out.array = py::reinterpret_borrow<py::array_t<float, py::array::c_style>>(native);
    return out;
  }
  auto wide = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(given);
  if (!wide) throw py::error_already_set();
  out.array = py::array_t<float, py::array::c_style>({given.shape(0), given.shape(1)});
  const double* in = wide.data();
  float* dst = out.array.mutable_data();
  for (size_t i = 0; i < out.rows * out.cols; ++i) dst[i] = static_cast<float>(in[i]);
  return out;
}

// The floats add_vector would store for these rows: its conversion quiets a signalling NaN. A
// copy only when the rows hold a NaN at all.
inline const float* as_stored(const FloatRows& rows, std::vector<float>& copy) {
  const float* p = rows.data();
  const size_t n = rows.rows * rows.cols;
  bool any_nan = false;
  for (size_t i = 0; i < n; ++i) any_nan |= std::isnan(p[i]);
  if (!any_nan) return p;
  copy.assign(p, p + n);
  for (float& x : copy) x = float_buffer::as_if_through_double(x);
  return copy.data();
}

}  // namespace batch_arrays

namespace pybind11::detail {

template <>
struct type_caster<batch_arrays::ArrayLike> {
  PYBIND11_TYPE_CASTER(batch_arrays::ArrayLike, const_name("numpy.typing.ArrayLike"));
  bool load(handle src, bool) {
    value.obj = reinterpret_borrow<object>(src);
    return true;
  }
};

template <>
struct type_caster<batch_arrays::IndexOrArray> {
  PYBIND11_TYPE_CASTER(batch_arrays::IndexOrArray,
                       const_name("Union[quorant.VectorIndex, numpy.typing.ArrayLike]"));
  bool load(handle src, bool) {
    value.obj = reinterpret_borrow<object>(src);
    return true;
  }
};

}  // namespace pybind11::detail
