// The kernels' arithmetic, written once: the step each kind applies per element, the order in
// which it adds, and the one rule that turns a metric name into a kind. The exported kernels,
// the search scan and the training pass all compute through these definitions, so a distance
// has the same bits whichever of them computed it. Internal to the library and its tests.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <string>
#include <type_traits>

#include "kernels/distance.h"

// Loops over the vectors of a block are always unrolled, so the accumulators live in registers
// at every optimisation level.
#define QUORANT_UNROLL_BLOCK _Pragma("GCC unroll 16")

namespace distance_impl {

constexpr int simd_lanes = 8;

enum class DistanceKind { euclidean, euclidean_simd, cosine, cosine_simd };

// Exactly the three bytes "cos" select cosine; every other string selects Euclidean.
inline DistanceKind select_distance_kind(const std::string& metric, bool use_simd) {
  if (metric == "cos") return use_simd ? DistanceKind::cosine_simd : DistanceKind::cosine;
  return use_simd ? DistanceKind::euclidean_simd : DistanceKind::euclidean;
}

template <DistanceKind kind>
using KindTag = std::integral_constant<DistanceKind, kind>;

// The one dispatch from a kind to code specialised for it: calls f(KindTag<kind>{}).
template <class F>
decltype(auto) visit_kind(DistanceKind kind, F&& f) {
  switch (kind) {
    case DistanceKind::euclidean_simd:
      return f(KindTag<DistanceKind::euclidean_simd>{});
    case DistanceKind::cosine:
      return f(KindTag<DistanceKind::cosine>{});
    case DistanceKind::cosine_simd:
      return f(KindTag<DistanceKind::cosine_simd>{});
    case DistanceKind::euclidean:
      break;
  }
  return f(KindTag<DistanceKind::euclidean>{});
}

// What one element does to a running sum s, given a and b.
enum class Step {
  squared_difference,  // d = a - b; s = s + d*d (product rounded, then added)
  product,             // s = s + a*b (product rounded, then added)
  fused_product,       // s = fma(a, b, s)
};

template <Step step>
inline __attribute__((always_inline)) float apply(float s, float a, float b) {
  static_assert(step != Step::fused_product, "scalar loops never fuse");
  if constexpr (step == Step::squared_difference) {
    const float d = a - b;
    return s + d * d;
  } else {
    return s + a * b;
  }
}

template <Step step>
inline __attribute__((always_inline)) __m256 apply(__m256 s, __m256 a, __m256 b) {
  if constexpr (step == Step::squared_difference) {
    const __m256 d = _mm256_sub_ps(a, b);
    return _mm256_add_ps(s, _mm256_mul_ps(d, d));  // two roundings: -ffp-contract=off
  } else if constexpr (step == Step::product) {
    return _mm256_add_ps(s, _mm256_mul_ps(a, b));
  } else {
    return _mm256_fmadd_ps(a, b, s);
  }
}

// Each kind's order. A simd kind runs `body` on eight lane sums over whole blocks of eight
// elements, adds the lanes 0..7 to 0 in order, then runs `tail` over the rest in index order; a
// plain kind runs `tail` over every element. Cosine sums a.b, |a|^2 and |b|^2 this way, each in
// its own sums, and finishes them with cosine_from_sums.
template <DistanceKind kind>
struct Kernel {
  static constexpr bool cosine = kind == DistanceKind::cosine || kind == DistanceKind::cosine_simd;
  static constexpr bool simd =
      kind == DistanceKind::euclidean_simd || kind == DistanceKind::cosine_simd;
  static constexpr Step tail = cosine ? Step::product : Step::squared_difference;
  static constexpr Step body = cosine ? Step::fused_product : Step::squared_difference;
};

// Adds the lanes to 0 one at a time, lane 0 first; the order is part of the result's bits.
inline float reduce_lanes(__m256 acc) {
  alignas(32) float lanes[simd_lanes];
  _mm256_store_ps(lanes, acc);
  float s = 0.0f;
  for (int k = 0; k < simd_lanes; ++k) s += lanes[k];  // lane order is deliberate
  return s;
}

// One minus the cosine similarity from the three sums; 1 for a zero norm, NaN stays NaN.
inline float cosine_from_sums(float dot, float na, float nb) {
  if (na == 0.0f || nb == 0.0f) return 1.0f;
  return 1.0f - dot / (std::sqrt(na) * std::sqrt(nb));
}

// cosine_from_sums for eight second vectors at once, given na's root and the eight nb and their
// roots: the same operations lane by lane, so the same bits.
inline __m256 cosine_from_sums(__m256 dot, float na, float na_root, __m256 nb, __m256 nb_root) {
  const __m256 one = _mm256_set1_ps(1.0f);
  if (na == 0.0f) return one;
  const __m256 q = _mm256_div_ps(dot, _mm256_mul_ps(_mm256_set1_ps(na_root), nb_root));
  const __m256 d = _mm256_sub_ps(one, q);
  return _mm256_blendv_ps(d, one, _mm256_cmp_ps(nb, _mm256_setzero_ps(), _CMP_EQ_OQ));
}

// Every NaN distance is this one (0x7fc00000). Which NaN an operation on two NaNs gives depends
// on which operand the compiler happened to put first, so the kernels' NaNs would otherwise
// differ in sign between code paths; the one finished distance is made canonical instead, which
// leaves the hot loops as the compiler vectorises them.
inline float canonical_nan(float d) { return d != d ? __builtin_nanf("") : d; }
inline __m256 canonical_nan(__m256 d) {
  return _mm256_blendv_ps(d, _mm256_set1_ps(__builtin_nanf("")), _mm256_cmp_ps(d, d, _CMP_UNORD_Q));
}

// A gate that never stops a block: score_block's ungated form.
struct NoGate {
  bool armed() const { return false; }
  template <int B>
  bool keep(const float (&)[B]) const {
    return true;
  }
};

// For every j < B, out[j] gets exactly what the kind's kernel returns for (xs[j], q, n); nq is
// q's squared norm from norm_sum<kind> (unused by Euclidean). The B vectors keep their own sums
// and share only the loads of q: interleaving B independent sums hides the additions' latency.
//
// With an armed gate (Euclidean kinds only), halfway through the elements the block hands the
// gate a lower bound of every distance and stops, returning false with out unwritten, unless
// gate.keep(bounds) says to go on. The bound is the sum of the terms added so far, in the
// kernel's order: every term is a square, and rounded addition of non-negative numbers never
// decreases, so the finished distance can only be as large or larger.
template <DistanceKind kind, int B, class Gate = NoGate>
inline bool score_block(const float* const* xs, const float* q, float nq, int n, float* out,
                        const Gate& gate = Gate()) {
  using K = Kernel<kind>;
  static_assert(std::is_same_v<Gate, NoGate> || !K::cosine, "cosine sums have no bound");
  float s[B], na[B];  // s: the squared distance, or the dot product for cosine
  int i = 0;
  if constexpr (K::simd) {
    __m256 acc[B], nacc[B];
    QUORANT_UNROLL_BLOCK
    for (int j = 0; j < B; ++j) acc[j] = nacc[j] = _mm256_setzero_ps();
    auto body = [&](int end) {
      for (; i + simd_lanes <= end; i += simd_lanes) {
        const __m256 vq = _mm256_loadu_ps(q + i);
        QUORANT_UNROLL_BLOCK
        for (int j = 0; j < B; ++j) {
          const __m256 vx = _mm256_loadu_ps(xs[j] + i);
          acc[j] = apply<K::body>(acc[j], vx, vq);
          if constexpr (K::cosine) nacc[j] = apply<K::body>(nacc[j], vx, vx);
        }
      }
    };
    if (gate.armed()) {
      body(n / (2 * simd_lanes) * simd_lanes);
      float low[B];
      QUORANT_UNROLL_BLOCK
      for (int j = 0; j < B; ++j) low[j] = reduce_lanes(acc[j]);
      if (!gate.keep(low)) return false;
    }
    body(n);
    QUORANT_UNROLL_BLOCK
    for (int j = 0; j < B; ++j) {
      s[j] = reduce_lanes(acc[j]);
      if constexpr (K::cosine) na[j] = reduce_lanes(nacc[j]);
    }
  } else {
    QUORANT_UNROLL_BLOCK
    for (int j = 0; j < B; ++j) s[j] = na[j] = 0.0f;
  }
  auto tail = [&](int end) {
    for (; i < end; ++i) {
      QUORANT_UNROLL_BLOCK
      for (int j = 0; j < B; ++j) {
        const float x = xs[j][i];
        s[j] = apply<K::tail>(s[j], x, q[i]);
        if constexpr (K::cosine) na[j] = apply<K::tail>(na[j], x, x);
      }
    }
  };
  if constexpr (!K::simd) {
    if (gate.armed()) {
      tail(n / 2);
      if (!gate.keep(s)) return false;
    }
  }
  tail(n);
  QUORANT_UNROLL_BLOCK
  for (int j = 0; j < B; ++j)
    out[j] = canonical_nan(K::cosine ? cosine_from_sums(s[j], na[j], nq) : s[j]);
  return true;
}

// The squared norm of a as the kind's cosine kernel sums it. It depends on a alone, so a caller
// scoring many vectors against one vector computes it once. 0 for Euclidean kinds, which need none.
template <DistanceKind kind>
inline float norm_sum(const float* a, int n) {
  using K = Kernel<kind>;
  if constexpr (!K::cosine) {
    return 0.0f;
  } else {
    float s = 0.0f;
    int i = 0;
    if constexpr (K::simd) {
      __m256 acc = _mm256_setzero_ps();
      for (; i + simd_lanes <= n; i += simd_lanes) {
        const __m256 v = _mm256_loadu_ps(a + i);
        acc = apply<K::body>(acc, v, v);
      }
      s = reduce_lanes(acc);
    }
    for (; i < n; ++i) s = apply<K::tail>(s, a[i], a[i]);
    return s;
  }
}

// The kernel itself: one vector against one.
template <DistanceKind kind>
inline float distance(const float* a, const float* b, int n) {
  float s;
  score_block<kind, 1>(&a, b, norm_sum<kind>(b, n), n, &s);
  return s;
}

}  // namespace distance_impl
