// What several native tests share: the four kernels as a table, bit comparison, temporary files,
// and allocation failure on demand.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "kernels/distance_impl.h"

// One kernel, with the metric name and SIMD choice that select it.
struct KernelCase {
  const char* name;
  const char* metric;
  bool simd;
  DistanceFn fn;
  bool cosine;
  distance_impl::DistanceKind kind() const {
    return distance_impl::select_distance_kind(metric, simd);
  }
};

inline constexpr KernelCase kernel_cases[] = {
    {"euclidean_dist", "eucl", false, euclidean_dist, false},
    {"euclidean_dist_simd", "eucl", true, euclidean_dist_simd, false},
    {"cosine_dist", "cos", false, cosine_dist, true},
    {"cosine_dist_simd", "cos", true, cosine_dist_simd, true},
};

inline uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// A path under the test temp directory, unique to this process.
std::string temp_file(const std::string& name);
// Writes exactly these bytes to path, replacing the file; fails the test on a write error.
void write_bytes(const std::string& path, const void* data, size_t size);

// While armed, each allocation made by this thread counts down, and the n-th from now fails:
// operator new throws std::bad_alloc and the nothrow forms return null, aligned or not. It reaches
// the library too, since the global operators are replaced in the test executable. Disarms on
// destruction.
class AllocationFailure {
 public:
  explicit AllocationFailure(long n);
  ~AllocationFailure();
  AllocationFailure(const AllocationFailure&) = delete;
  AllocationFailure& operator=(const AllocationFailure&) = delete;
};

// Runs call() with its n-th allocation failing, for n = 1, 2, ... until it returns, and
// check(n) after each std::bad_alloc; stops at the first fatal failure. Returns how many calls
// failed.
template <class Call, class Check>
int fail_each_allocation(Call call, Check check) {
  int failures = 0;
  for (long n = 1; n <= 100000; ++n) {
    try {
      AllocationFailure fail(n);
      call();
      return failures;
    } catch (const std::bad_alloc&) {
      ++failures;
      check(n);
      if (::testing::Test::HasFatalFailure()) return failures;
    }
  }
  ADD_FAILURE() << "still failing after 100000 allocations";
  return failures;
}
