// The fast-scan kernel: 4-bit codes of 32 vectors scored in registers against a table of 16
// byte entries per code position, each lookup one byte shuffle. Both code families of the codes
// lists (core/codes.h) score through it; its block layout is written here once.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fastscan_impl {

// Vectors per block: one 256-bit register of 4-bit codes holds two code positions of 32 vectors.
constexpr int block_vectors = 32;
constexpr int table_entries = 16;

// Code positions are scored in pairs, one per 128-bit lane of the shuffle.
inline int padded_sub_vectors(int sub_vectors) { return (sub_vectors + 1) / 2 * 2; }
// Bytes of one block's codes for `sub_vectors` code positions (already even).
inline size_t block_code_bytes(int sub_vectors) { return static_cast<size_t>(sub_vectors) * 16; }
// Bytes of one query's quantized table for `sub_vectors` code positions (already even).
inline size_t table_bytes(int sub_vectors) {
  return static_cast<size_t>(sub_vectors) * table_entries;
}

// Block layout, for each pair p of code positions (2p, 2p + 1), 32 bytes: byte j < 16 holds
// position 2p's code of vector j in its low nibble and of vector j + 16 in its high nibble;
// byte 16 + j holds position 2p + 1's the same way. Codes of vectors past n are 0.
// codes: n rows of `sub_vectors` bytes, each a code 0..15 (row-major).
inline void pack_block(const uint8_t* codes, int n, int sub_vectors, uint8_t* out) {
  std::fill(out, out + block_code_bytes(sub_vectors), uint8_t{0});
  for (int v = 0; v < n; ++v)
    for (int g = 0; g < sub_vectors; ++g) {
      const int pair = g / 2, lane = g % 2;
      uint8_t& byte = out[pair * 32 + lane * 16 + v % 16];
      byte = static_cast<uint8_t>(byte | ((codes[v * sub_vectors + g] & 15) << (v < 16 ? 0 : 4)));
    }
}

// Vector v's code at position g in a packed block.
inline int code_at(const uint8_t* block, int v, int g) {
  const uint8_t byte = block[(g / 2) * 32 + (g % 2) * 16 + v % 16];
  return v < 16 ? byte & 15 : byte >> 4;
}

// A table of floats turned into bytes: entry = round((t - min of its position) * scale), so a
// vector's summed bytes s stand for bias + s / scale, each byte within 0.5 / scale of its float.
struct Quantized {
  float bias;
  float scale;
};

// Largest byte entry: two entries add exactly in a byte (the kernel adds two code positions'
// lookups before widening them), and the sum over `sub_vectors` positions fits its 16-bit sums.
inline int entry_limit(int sub_vectors) { return std::min(127, 65535 / std::max(1, sub_vectors)); }

// table: sub_vectors x 16 floats; out: the byte table in the kernel's layout (pairs of 16-byte
// rows). Non-finite entries give 0 or the limit, never undefined conversions.
inline Quantized quantize_table(const float* table, int sub_vectors, uint8_t* out) {
  // Each position's lowest entry, their sum in position order, and the widest span above one.
  float bias = 0.0f;
  __m256 widest = _mm256_setzero_ps();
  constexpr int max_on_stack = 1024;
  float lows_on_stack[max_on_stack];
  std::vector<float> lows_on_heap(sub_vectors > max_on_stack ? sub_vectors : 0);
  float* lows = sub_vectors > max_on_stack ? lows_on_heap.data() : lows_on_stack;
  for (int g = 0; g < sub_vectors; ++g) {
    const float* row = table + g * table_entries;
    const float low = *std::min_element(row, row + table_entries);
    lows[g] = low;
    bias += low;
    const __m256 l = _mm256_set1_ps(low);
    // A NaN span leaves the widest as it was (max gives its second operand).
    widest = _mm256_max_ps(_mm256_sub_ps(_mm256_loadu_ps(row), l), widest);
    widest = _mm256_max_ps(_mm256_sub_ps(_mm256_loadu_ps(row + 8), l), widest);
  }
  alignas(32) float spans[8];
  _mm256_store_ps(spans, widest);
  const float range = *std::max_element(spans, spans + 8);
  const int limit = entry_limit(sub_vectors);
  const float scale = range > 0.0f && std::isfinite(range) ? limit / range : 1.0f;
  // round((t - low) * scale), clamped to [0, limit]: max and min give their second operand for a
  // NaN, so a NaN entry becomes 0 and +inf the limit.
  const __m256 vscale = _mm256_set1_ps(scale), half = _mm256_set1_ps(0.5f);
  const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(static_cast<float>(limit));
  for (int g = 0; g < sub_vectors; ++g) {
    const float* row = table + g * table_entries;
    const __m256 l = _mm256_set1_ps(lows[g]);
    __m256i words[2];
    for (int h = 0; h < 2; ++h) {
      __m256 v = _mm256_add_ps(
          _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(row + 8 * h), l), vscale), half);
      v = _mm256_min_ps(_mm256_max_ps(v, zero), top);
      words[h] = _mm256_cvttps_epi32(v);
    }
    // 16 int32 in 0..255 to 16 bytes in order: packs interleave 128-bit lanes, permute restores.
    const __m256i packed16 =
        _mm256_permute4x64_epi64(_mm256_packus_epi32(words[0], words[1]), 0xD8);
    const __m128i bytes =
        _mm_packus_epi16(_mm256_castsi256_si128(packed16), _mm256_extracti128_si256(packed16, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (g / 2) * 32 + (g % 2) * 16), bytes);
  }
  return {bias, scale};
}

// The 16 sums of one half of a block from its accumulators: words added each entry as
// low + 256 * high, high added the high bytes apart; lane 0 summed the even code positions, lane 1
// the odd ones.
inline void finish_sums(__m256i words, __m256i high, uint16_t* dst) {
  const __m256i even = _mm256_sub_epi16(words, _mm256_slli_epi16(high, 8));
  const __m128i e = _mm_add_epi16(_mm256_castsi256_si128(even), _mm256_extracti128_si256(even, 1));
  const __m128i o = _mm_add_epi16(_mm256_castsi256_si128(high), _mm256_extracti128_si256(high, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi16(e, o));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8), _mm_unpackhi_epi16(e, o));
}

// One query's running sums over a block: the lookups of the low nibbles (vectors 0-15) and of the
// high ones (vectors 16-31), each as words and as their high bytes. A word adds its two bytes as
// low + 256 * high; the high bytes are summed apart and taken out at the end, which leaves the
// low bytes' sum (all wrap-around cancels).
struct BlockSums {
  __m256i low = _mm256_setzero_si256(), low_high = low, high = low, high_high = low;
  void add(__m256i lo, __m256i hi) {
    low = _mm256_add_epi16(low, lo);
    low_high = _mm256_add_epi16(low_high, _mm256_srli_epi16(lo, 8));
    high = _mm256_add_epi16(high, hi);
    high_high = _mm256_add_epi16(high_high, _mm256_srli_epi16(hi, 8));
  }
  void finish(uint16_t* out) const {
    finish_sums(low, low_high, out);
    finish_sums(high, high_high, out + 16);
  }
};

// A pair of code positions' nibbles, split: the indices of vectors 0-15 and of vectors 16-31.
struct Indices {
  __m256i lo, hi;
};
inline Indices indices_at(const uint8_t* block, int p) {
  const __m256i nibble = _mm256_set1_epi8(15);
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + p * 32));
  return {_mm256_and_si256(c, nibble), _mm256_and_si256(_mm256_srli_epi16(c, 4), nibble)};
}
inline __m256i table_at(const uint8_t* table, int p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table + p * 32));
}

// Adds to sums the lookups of pairs p and p + 1 (two pairs: their bytes are added before they are
// widened, exact under entry_limit) or of pair p alone.
inline void add_pairs(const Indices& a, const Indices& b, const uint8_t* table, int p,
                      BlockSums& sums) {
  const __m256i t = table_at(table, p), u = table_at(table, p + 1);
  sums.add(_mm256_add_epi8(_mm256_shuffle_epi8(t, a.lo), _mm256_shuffle_epi8(u, b.lo)),
           _mm256_add_epi8(_mm256_shuffle_epi8(t, a.hi), _mm256_shuffle_epi8(u, b.hi)));
}
inline void add_pair(const Indices& a, const uint8_t* table, int p, BlockSums& sums) {
  const __m256i t = table_at(table, p);
  sums.add(_mm256_shuffle_epi8(t, a.lo), _mm256_shuffle_epi8(t, a.hi));
}

// out[v] = the sum over positions of table[position][code of vector v], for the 32 vectors of a
// block, exactly (16-bit sums that cannot overflow under entry_limit).
inline void scan_block(const uint8_t* block, const uint8_t* table, int sub_vectors, uint16_t* out) {
  const int pairs = sub_vectors / 2;
  BlockSums sums;
  int p = 0;
  for (; p + 2 <= pairs; p += 2)
    add_pairs(indices_at(block, p), indices_at(block, p + 1), table, p, sums);
  if (p < pairs) add_pair(indices_at(block, p), table, p, sums);
  sums.finish(out);
}

// One table's running sums over one half of a block's vectors (0-15 or 16-31): BlockSums' two
// accumulators of that half.
struct HalfSums {
  __m256i words = _mm256_setzero_si256(), high = words;
  void add(__m256i lookups) {
    words = _mm256_add_epi16(words, lookups);
    high = _mm256_add_epi16(high, _mm256_srli_epi16(lookups, 8));
  }
};

// Pair p's code indices of one half of the vectors: the low nibbles (vectors 0-15) or the high
// ones (vectors 16-31).
template <bool upper>
inline __m256i half_indices_at(const uint8_t* block, int p) {
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + p * 32));
  return _mm256_and_si256(upper ? _mm256_srli_epi16(c, 4) : c, _mm256_set1_epi8(15));
}

// The sums of one half of a block for two tables: 16 vectors' sums into each of out_a and out_b.
template <bool upper>
inline void scan_half2(const uint8_t* block, const uint8_t* table_a, const uint8_t* table_b,
                       int pairs, uint16_t* out_a, uint16_t* out_b) {
  HalfSums a, b;
  int p = 0;
  for (; p + 2 <= pairs; p += 2) {
    const __m256i i = half_indices_at<upper>(block, p), j = half_indices_at<upper>(block, p + 1);
    a.add(_mm256_add_epi8(_mm256_shuffle_epi8(table_at(table_a, p), i),
                          _mm256_shuffle_epi8(table_at(table_a, p + 1), j)));
    b.add(_mm256_add_epi8(_mm256_shuffle_epi8(table_at(table_b, p), i),
                          _mm256_shuffle_epi8(table_at(table_b, p + 1), j)));
  }
  if (p < pairs) {
    const __m256i i = half_indices_at<upper>(block, p);
    a.add(_mm256_shuffle_epi8(table_at(table_a, p), i));
    b.add(_mm256_shuffle_epi8(table_at(table_b, p), i));
  }
  finish_sums(a.words, a.high, out_a);
  finish_sums(b.words, b.high, out_b);
}

// scan_block for two tables at once, the block's codes read once for two queries: one half of
// the vectors at a time, so that both tables' sums stay in registers (both halves at once would
// need more than the 16 that AVX2 has). The same sums as two scan_block calls.
inline void scan_block2(const uint8_t* block, const uint8_t* table_a, const uint8_t* table_b,
                        int sub_vectors, uint16_t* out_a, uint16_t* out_b) {
  const int pairs = sub_vectors / 2;
  scan_half2<false>(block, table_a, table_b, pairs, out_a, out_b);
  scan_half2<true>(block, table_a, table_b, pairs, out_a + 16, out_b + 16);
}

// scan_block one lookup at a time: the reference the tests hold the kernel to.
inline void scan_block_plain(const uint8_t* block, const uint8_t* table, int sub_vectors,
                             uint16_t* out) {
  for (int v = 0; v < block_vectors; ++v) {
    unsigned s = 0;
    for (int g = 0; g < sub_vectors; ++g)
      s += table[(g / 2) * 32 + (g % 2) * 16 + code_at(block, v, g)];
    out[v] = static_cast<uint16_t>(s);
  }
}

// Bit v of the result is set when sums[v] <= limit (unsigned 16-bit), for the 32 sums of a block.
inline uint32_t at_most(const uint16_t* sums, uint16_t limit) {
  const __m256i l = _mm256_set1_epi16(static_cast<short>(limit));
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + 16));
  const __m256i ma = _mm256_cmpeq_epi16(_mm256_min_epu16(a, l), a);
  const __m256i mb = _mm256_cmpeq_epi16(_mm256_min_epu16(b, l), b);
  // packs_epi16 interleaves 128-bit lanes; permute restores vector order before the byte mask.
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(ma, mb), 0xD8);
  return static_cast<uint32_t>(_mm256_movemask_epi8(packed));
}

}  // namespace fastscan_impl
