// The four exported kernels: each is its kind's arithmetic from distance_impl.h, one pair at a
// time.
#include "kernels/distance_impl.h"

using distance_impl::distance;
using distance_impl::DistanceKind;

float euclidean_dist(const float* a, const float* b, int n) {
  return distance<DistanceKind::euclidean>(a, b, n);
}

float euclidean_dist_simd(const float* a, const float* b, int n) {
  return distance<DistanceKind::euclidean_simd>(a, b, n);
}

float cosine_dist(const float* a, const float* b, int n) {
  return distance<DistanceKind::cosine>(a, b, n);
}

float cosine_dist_simd(const float* a, const float* b, int n) {
  return distance<DistanceKind::cosine_simd>(a, b, n);
}
