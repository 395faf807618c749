// Distance kernels: squared Euclidean and cosine, plain and AVX2/FMA, plus the rule that picks one.
#pragma once

#include <string>

#include "kernels/distance_impl.h"

// Marks the symbols that the shared object exports to native callers; everything else is hidden.
#define QUORANT_API __attribute__((visibility("default")))

// Each kernel reads exactly n floats from a and from b (no alignment needed), allocates nothing
// and checks nothing else. n <= 0 gives 0 (Euclidean) or 1 (cosine). Swapping a and b never
// changes a bit.
//
// Plain forms add strictly in index order. The _simd forms keep eight lane accumulators, add
// lanes 0..7 in order starting from 0, then the tail in index order, so for n < 8 they return
// the same bits as the plain forms. Euclidean multiplies and adds separately; cosine fuses them
// in the 8-wide body. Products in plain loops and tails are rounded before they are added.
QUORANT_API float euclidean_dist(const float* a, const float* b, int n);
QUORANT_API float euclidean_dist_simd(const float* a, const float* b, int n);
// One minus the cosine similarity; exactly 1 when either vector has a zero norm. Not clamped.
QUORANT_API float cosine_dist(const float* a, const float* b, int n);
QUORANT_API float cosine_dist_simd(const float* a, const float* b, int n);

using DistanceFn = float (*)(const float*, const float*, int);

// The four kernels by name, for callers that inline a kernel's arithmetic (see distance_impl.h)
// rather than call it through a pointer.
enum class DistanceKind { euclidean, euclidean_simd, cosine, cosine_simd };

// Exactly the three bytes "cos" select cosine; every other string selects Euclidean.
inline bool is_cosine_metric(const std::string& metric) { return metric == "cos"; }

// The one place that maps (metric, use_simd) to a kernel; search and training both use it.
inline DistanceKind select_distance_kind(const std::string& metric, bool use_simd) {
  if (is_cosine_metric(metric)) return use_simd ? DistanceKind::cosine_simd : DistanceKind::cosine;
  return use_simd ? DistanceKind::euclidean_simd : DistanceKind::euclidean;
}

inline DistanceFn distance_fn(DistanceKind kind) {
  switch (kind) {
    case DistanceKind::euclidean:
      return euclidean_dist;
    case DistanceKind::euclidean_simd:
      return euclidean_dist_simd;
    case DistanceKind::cosine:
      return cosine_dist;
    case DistanceKind::cosine_simd:
      return cosine_dist_simd;
  }
  return euclidean_dist;  // unreachable: every kind is listed above
}

inline DistanceFn select_distance(const std::string& metric, bool use_simd) {
  return distance_fn(select_distance_kind(metric, use_simd));
}
