// The kernels' arithmetic as inline templates that score a block of B vectors against one second
// vector. The exported kernels are the B = 1 case, and search inlines larger blocks, so a distance
// has the same bits whichever way it was computed. Included through kernels/distance.h.
#pragma once

#include <immintrin.h>

#include <cmath>

// Loops over the B vectors of a block are always unrolled, so the accumulators live in registers
// at every optimisation level.
#define QUORANT_UNROLL_BLOCK _Pragma("GCC unroll 16")

namespace distance_impl {

constexpr int simd_lanes = 8;

// Adds the lanes to 0 one at a time, lane 0 first; the order is part of the result's bits.
inline float reduce_lanes(__m256 acc) {
  alignas(32) float lanes[simd_lanes];
  _mm256_store_ps(lanes, acc);
  float s = 0.0f;
  for (int k = 0; k < simd_lanes; ++k) s += lanes[k];  // lane order is deliberate
  return s;
}

// out[j] = reduce_lanes(acc[j]) for j < B. (Transposing four accumulators to add their lanes
// four vectors at a time gives the same bits but measured no faster: the scan waits on memory.)
template <int B>
inline void reduce_block(const __m256* acc, float* out) {
  QUORANT_UNROLL_BLOCK
  for (int j = 0; j < B; ++j) out[j] = reduce_lanes(acc[j]);
}

// Each block function computes, for every j < B, exactly what its kernel returns for
// (xs[j], q, n): each vector keeps its own accumulators and its own order of operations, and the
// vectors only share the loads of q. Interleaving B independent sums hides the latency of the
// additions and reads q once per step instead of B times.

// Adds elements i..n-1 in index order, products rounded before they are added: the whole plain
// kernel when i = 0, and the tail of the vectorised one, so the two agree bit for bit for n < 8.
template <int B>
inline void euclidean_tail(const float* const* xs, const float* q, int i, int n, float* s) {
  for (; i < n; ++i) {
    QUORANT_UNROLL_BLOCK
    for (int j = 0; j < B; ++j) {
      const float d = xs[j][i] - q[i];
      s[j] += d * d;
    }
  }
}

template <int B>
inline void euclidean_block(const float* const* xs, const float* q, int n, float* out) {
  QUORANT_UNROLL_BLOCK
  for (int j = 0; j < B; ++j) out[j] = 0.0f;
  euclidean_tail<B>(xs, q, 0, n, out);
}

template <int B>
inline void euclidean_simd_block(const float* const* xs, const float* q, int n, float* out) {
  __m256 acc[B];
  QUORANT_UNROLL_BLOCK
  for (int j = 0; j < B; ++j) acc[j] = _mm256_setzero_ps();
  int i = 0;
  for (; i + simd_lanes <= n; i += simd_lanes) {
    const __m256 vq = _mm256_loadu_ps(q + i);
    QUORANT_UNROLL_BLOCK
    for (int j = 0; j < B; ++j) {
      const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(xs[j] + i), vq);
      acc[j] = _mm256_add_ps(acc[j], _mm256_mul_ps(d, d));  // two roundings: -ffp-contract=off
    }
  }
  reduce_block<B>(acc, out);
  euclidean_tail<B>(xs, q, i, n, out);
}

// One minus the cosine similarity from the three sums; 1 for a zero norm, NaN stays NaN.
inline float cosine_from_sums(float dot, float na, float nb) {
  if (na == 0.0f || nb == 0.0f) return 1.0f;
  return 1.0f - dot / (std::sqrt(na) * std::sqrt(nb));
}

// The squared norm of q as cosine_dist sums it. It depends on q alone, so a caller scoring many
// vectors against one query computes it once.
inline float cosine_norm(const float* q, int n) {
  float s = 0.0f;
  for (int i = 0; i < n; ++i) s += q[i] * q[i];
  return s;
}

// The squared norm of q as cosine_dist_simd sums it: fused lanes, lanes in order, then the tail.
inline float cosine_norm_simd(const float* q, int n) {
  __m256 acc = _mm256_setzero_ps();
  int i = 0;
  for (; i + simd_lanes <= n; i += simd_lanes) {
    const __m256 v = _mm256_loadu_ps(q + i);
    acc = _mm256_fmadd_ps(v, v, acc);
  }
  float s = reduce_lanes(acc);
  for (; i < n; ++i) s += q[i] * q[i];
  return s;
}

// nq is q's squared norm from cosine_norm.
// The cosine counterpart of euclidean_tail: dot and norm sums of elements i..n-1 in index order.
template <int B>
inline void cosine_tail(const float* const* xs, const float* q, int i, int n, float* dot,
                        float* na) {
  for (; i < n; ++i) {
    QUORANT_UNROLL_BLOCK
    for (int j = 0; j < B; ++j) {
      const float x = xs[j][i];
      dot[j] += x * q[i];
      na[j] += x * x;
    }
  }
}

template <int B>
inline void cosine_block(const float* const* xs, const float* q, float nq, int n, float* out) {
  float dot[B], na[B];
  QUORANT_UNROLL_BLOCK
  for (int j = 0; j < B; ++j) dot[j] = na[j] = 0.0f;
  cosine_tail<B>(xs, q, 0, n, dot, na);
  QUORANT_UNROLL_BLOCK
  for (int j = 0; j < B; ++j) out[j] = cosine_from_sums(dot[j], na[j], nq);
}

// nq is q's squared norm from cosine_norm_simd.
template <int B>
inline void cosine_simd_block(const float* const* xs, const float* q, float nq, int n, float* out) {
  __m256 dot[B], na[B];
  QUORANT_UNROLL_BLOCK
  for (int j = 0; j < B; ++j) dot[j] = na[j] = _mm256_setzero_ps();
  int i = 0;
  for (; i + simd_lanes <= n; i += simd_lanes) {
    const __m256 vq = _mm256_loadu_ps(q + i);
    QUORANT_UNROLL_BLOCK
    for (int j = 0; j < B; ++j) {
      const __m256 vx = _mm256_loadu_ps(xs[j] + i);
      dot[j] = _mm256_fmadd_ps(vx, vq, dot[j]);
      na[j] = _mm256_fmadd_ps(vx, vx, na[j]);
    }
  }
  float sdot[B], sna[B];
  reduce_block<B>(dot, sdot);
  reduce_block<B>(na, sna);
  cosine_tail<B>(xs, q, i, n, sdot, sna);
  QUORANT_UNROLL_BLOCK
  for (int j = 0; j < B; ++j) out[j] = cosine_from_sums(sdot[j], sna[j], nq);
}

}  // namespace distance_impl
