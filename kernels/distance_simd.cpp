// AVX2/FMA distance kernels: eight lane accumulators, lanes reduced in order, tail in index order.
#include "kernels/distance.h"

float euclidean_dist_simd(const float* a, const float* b, int n) {
  float s;
  distance_impl::euclidean_simd_block<1>(&a, b, n, &s);
  return s;
}

float cosine_dist_simd(const float* a, const float* b, int n) {
  float s;
  distance_impl::cosine_simd_block<1>(&a, b, distance_impl::cosine_norm_simd(b, n), n, &s);
  return s;
}
