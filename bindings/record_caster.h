// How both Python bindings load a VectorIndex argument: methods of an instance whose __init__
// never ran are refused. Shared by the quorant module (python/) and quorant_batch (batch/).
//
// The caster specialisation must be seen before any binding that takes a VectorIndex; each
// binding includes this header first.
#pragma once

#include <pybind11/pybind11.h>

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
