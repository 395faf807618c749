// Float conversions both Python bindings make the same way (python/ and batch/).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace float_buffer {

// The bits that float -> double -> float gives on x86-64: a signalling NaN comes back quiet, as
// it does when each item is converted through a Python float. Every other value is unchanged.
inline float as_if_through_double(float x) {
  if (!std::isnan(x)) return x;
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  bits |= 0x00400000u;  // the quiet bit
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

}  // namespace float_buffer
