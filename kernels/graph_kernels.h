// The graph's kernels: the walk's inner product of 16-bit query weights with 8-bit codes, and the
// float distances the build ranks neighbours by. None of them is part of an answer's bits.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace graph_kernels {

// Code bytes per vector are a multiple of this, so the walk's kernel has no tail.
constexpr size_t code_align = 32;

inline int32_t hsum_epi32(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

inline float hsum_ps(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// sum w[i] * c[i] over n entries, n a multiple of code_align. Exact in 32 bits while
// n * 255 * max|w| < 2^31, which the caller's choice of weights guarantees.
inline int32_t dot_codes(const int16_t* w, const uint8_t* c, size_t n) {
  __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256();
  for (size_t i = 0; i < n; i += code_align) {
    const __m256i c0 =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i)));
    const __m256i c1 =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i + 16)));
    a0 = _mm256_add_epi32(
        a0, _mm256_madd_epi16(c0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i))));
    a1 = _mm256_add_epi32(
        a1,
        _mm256_madd_epi16(c1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i + 16))));
  }
  return hsum_epi32(_mm256_add_epi32(a0, a1));
}

// sum w[i] * c[i] over n dimensions (a multiple of code_align) of 4-bit codes: byte 16i + j of a
// 32-dimension group holds dimension 32i + j in its low nibble and 32i + 16 + j in its high one.
inline int32_t dot_codes4(const int16_t* w, const uint8_t* c, size_t n) {
  const __m128i low_nibbles = _mm_set1_epi8(0x0F);
  __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256();
  for (size_t i = 0; i < n; i += code_align) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i / 2));
    const __m256i c0 = _mm256_cvtepu8_epi16(_mm_and_si128(b, low_nibbles));
    const __m256i c1 = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(b, 4), low_nibbles));
    a0 = _mm256_add_epi32(
        a0, _mm256_madd_epi16(c0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i))));
    a1 = _mm256_add_epi32(
        a1,
        _mm256_madd_epi16(c1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i + 16))));
  }
  return hsum_epi32(_mm256_add_epi32(a0, a1));
}

// The largest code of a width, and where dimension d's code goes in a zeroed code of that width.
inline int levels(int bits) { return (1 << bits) - 1; }

inline void put(uint8_t* code, int bits, size_t d, uint8_t value) {
  if (bits == 8) {
    code[d] = value;
    return;
  }
  const size_t group = d / code_align, j = d % code_align;
  code[group * 16 + j % 16] |= static_cast<uint8_t>(j < 16 ? value : value << 4);
}

// Float inner product and squared distance with four accumulators, for ranking only.
inline float dot_fast(const float* a, const float* b, int n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  int i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), s3);
  }
  for (; i + 8 <= n; i += 8)
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
  float s = hsum_ps(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

inline float l2_fast(const float* a, const float* b, int n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  auto step = [](__m256 s, const float* x, const float* y) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x), _mm256_loadu_ps(y));
    return _mm256_fmadd_ps(d, d, s);
  };
  int i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = step(s0, a + i, b + i);
    s1 = step(s1, a + i + 8, b + i + 8);
    s2 = step(s2, a + i + 16, b + i + 16);
    s3 = step(s3, a + i + 24, b + i + 24);
  }
  for (; i + 8 <= n; i += 8) s0 = step(s0, a + i, b + i);
  float s = hsum_ps(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  for (; i < n; ++i) {
    const float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

}  // namespace graph_kernels
