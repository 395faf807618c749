// AVX2/FMA distance kernels: eight lane accumulators, lanes reduced in order, tail in index order.
#include <immintrin.h>

#include <cmath>

#include "kernels/distance.h"

namespace {

constexpr int simd_lanes = 8;

// Adds the lanes to 0 one at a time, lane 0 first; the order is part of the result's bits.
inline float reduce_lanes(__m256 acc) {
  alignas(32) float lanes[simd_lanes];
  _mm256_store_ps(lanes, acc);
  float s = 0.0f;
  for (int k = 0; k < simd_lanes; ++k) s += lanes[k];  // lane order is deliberate
  return s;
}

}  // namespace

float euclidean_dist_simd(const float* a, const float* b, int n) {
  __m256 acc = _mm256_setzero_ps();
  int i = 0;
  for (; i + simd_lanes <= n; i += simd_lanes) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(d, d));  // two roundings: -ffp-contract=off
  }
  float s = reduce_lanes(acc);
  for (; i < n; ++i) {
    const float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

float cosine_dist_simd(const float* a, const float* b, int n) {
  __m256 dot = _mm256_setzero_ps(), na = _mm256_setzero_ps(), nb = _mm256_setzero_ps();
  int i = 0;
  for (; i + simd_lanes <= n; i += simd_lanes) {
    const __m256 va = _mm256_loadu_ps(a + i);
    const __m256 vb = _mm256_loadu_ps(b + i);
    dot = _mm256_fmadd_ps(va, vb, dot);
    na = _mm256_fmadd_ps(va, va, na);
    nb = _mm256_fmadd_ps(vb, vb, nb);
  }
  float sdot = reduce_lanes(dot), sna = reduce_lanes(na), snb = reduce_lanes(nb);
  for (; i < n; ++i) {
    sdot += a[i] * b[i];
    sna += a[i] * a[i];
    snb += b[i] * b[i];
  }
  if (sna == 0.0f || snb == 0.0f) return 1.0f;
  return 1.0f - sdot / (std::sqrt(sna) * std::sqrt(snb));
}
