// The query side of the codes lists (core/codes.h), shared by the encoder (core/codes.cpp) and the
// engine's codes scanner (core/engine.cpp): the vector as the codes see it, a query's tables, the
// estimate of one block of codes, and the candidate pools an estimate enters.
//
// Candidates are named by their position in the query's candidate order (its probed lists in rank
// order, each in stored order); a pool breaks equal estimates by that position and hands its
// members back in that order, so the exact rescore offers them to the top-k in candidate order, as
// a scan of the float lists does. What a pool holds at the end does not depend on the order the
// candidates were offered in, so a batch may fill its queries' pools list by list.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/codes.h"
#include "core/search_impl.h"
#include "kernels/distance_impl.h"
#include "kernels/fastscan_impl.h"

namespace codes_impl {

using codes::CodeLists;
using codes::Family;
using fastscan_impl::block_vectors;
using fastscan_impl::table_entries;

// The per-vector factors of a block, 32 of each. pq4: the estimate's constant term (float32).
// rabitq has three: the constant term f, the scale k of the binary inner product and the error
// factor e = sqrt(1 - a^2), a the code's cosine to the residual. Wide, they are float32 f, float32
// k and a byte rounded up from 255 e; packed, one uint32 a vector of fields q, each standing for
// lo + step q with its list's (lo, step): f in bits 0-14, k in 15-25, e in 26-31 (rounded up, so
// the error bounds stay bounds). f's field all ones stands for a vector whose factors are not
// finite, whose estimate is NaN.
constexpr size_t factor_bytes = 32 * sizeof(float);
constexpr int const_bits = 15, scale_bits = 11, error_bits = 6;
constexpr uint32_t const_top = (1u << const_bits) - 2, const_nan = const_top + 1;
constexpr uint32_t scale_top = (1u << scale_bits) - 1, error_top = (1u << error_bits) - 1;
constexpr int ranges_per_list = 6;  // (lo, step) of f, k and e
inline size_t block_factor_bytes(Family family, codes::Factors factors) {
  if (family != Family::rabitq) return factor_bytes;
  return factors == codes::Factors::packed ? factor_bytes : 2 * factor_bytes + 32;
}
// The estimate's error is at most eps0 sqrt(1 - a^2) / a / sqrt(dim - 1) times the product of the
// norms, with high probability for a random rotation; 1.9 is the published choice.
constexpr float error_eps0 = 1.9f;
constexpr int rabitq_dims_per_code = 4;

// The vector as the codes see it: unit length for cosine (a zero vector stays zero).
inline void prepare(const float* x, int dim, bool cosine, float* out) {
  if (!cosine) {
    std::copy(x, x + dim, out);
    return;
  }
  double s = 0.0;
  for (int i = 0; i < dim; ++i) s += static_cast<double>(x[i]) * x[i];
  const float inv = s > 0.0 && std::isfinite(s) ? static_cast<float>(1.0 / std::sqrt(s)) : 0.0f;
  for (int i = 0; i < dim; ++i) out[i] = x[i] * inv;
}

// out[0..4) = the dot products of the four rows at r (stride floats apart) with x, over dim
// floats: four sums in flight sharing the loads of x.
inline void dot4(const float* r, size_t stride, const float* x, int dim, float* out) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  int t = 0;
  for (; t + 8 <= dim; t += 8) {
    const __m256 v = _mm256_loadu_ps(x + t);
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(r + t), v, a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(r + stride + t), v, a1);
    a2 = _mm256_fmadd_ps(_mm256_loadu_ps(r + 2 * stride + t), v, a2);
    a3 = _mm256_fmadd_ps(_mm256_loadu_ps(r + 3 * stride + t), v, a3);
  }
  const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(a0, a1), _mm256_hadd_ps(a2, a3));
  alignas(16) float sums[4];
  _mm_store_ps(sums, _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1)));
  for (; t < dim; ++t)
    for (int j = 0; j < 4; ++j) sums[j] += r[j * stride + t] * x[t];
  std::copy(sums, sums + 4, out);
}

// out[j][i] = <rows[i], x[j]> for the m vectors at x (dim floats each) and the dim rows of dim
// floats, into out (padded floats each, zeros past dim): each block of rows is read once for all
// of them while it stays in L1.
inline void rotate_many(const std::vector<float>& rows, int dim, const float* x, size_t m,
                        float* out, int padded) {
  constexpr int rows_per_block = 16;
  const size_t n = static_cast<size_t>(dim);
  for (int i0 = 0; i0 < dim; i0 += rows_per_block) {
    const int i1 = std::min(dim, i0 + rows_per_block);
    for (size_t j = 0; j < m; ++j) {
      const float* v = x + j * n;
      float* o = out + j * static_cast<size_t>(padded);
      int i = i0;
      for (; i + 4 <= i1; i += 4) dot4(rows.data() + static_cast<size_t>(i) * n, n, v, dim, o + i);
      for (; i < i1; ++i) {
        const float* r = rows.data() + static_cast<size_t>(i) * n;
        float s = 0.0f;
        for (int t = 0; t < dim; ++t) s += r[t] * v[t];
        o[i] = s;
      }
    }
  }
  for (size_t j = 0; j < m; ++j)
    std::fill(out + j * static_cast<size_t>(padded) + dim,
              out + (j + 1) * static_cast<size_t>(padded), 0.0f);
}

// The largest power of two at most dim: the span of each Walsh-Hadamard step of a rotation.
inline int hadamard_span(int dim) {
  int p = 1;
  while (p <= dim / 2) p *= 2;
  return p;
}

// x[0 .. n) times the n x n Walsh-Hadamard matrix over sqrt(n) (orthogonal), n a power of two.
// From n = 8 on, the steps of span 1, 2 and 4 run within each register of 8 floats (lanes swapped,
// then added or subtracted), the longer ones between registers.
inline void hadamard(float* x, int n) {
  if (n < 8) {
    for (int h = 1; h < n; h *= 2)
      for (int i = 0; i < n; i += 2 * h)
        for (int j = i; j < i + h; ++j) {
          const float a = x[j], b = x[j + h];
          x[j] = a + b;
          x[j + h] = a - b;
        }
  } else {
    for (int i = 0; i < n; i += 8) {
      __m256 v = _mm256_loadu_ps(x + i);
      // Each step: the low lane of a pair keeps a + b, the high lane b' - a' (= a - b).
      __m256 s = _mm256_permute_ps(v, 0xB1);
      v = _mm256_blend_ps(_mm256_add_ps(v, s), _mm256_sub_ps(s, v), 0xAA);
      s = _mm256_permute_ps(v, 0x4E);
      v = _mm256_blend_ps(_mm256_add_ps(v, s), _mm256_sub_ps(s, v), 0xCC);
      s = _mm256_permute2f128_ps(v, v, 0x01);
      v = _mm256_blend_ps(_mm256_add_ps(v, s), _mm256_sub_ps(s, v), 0xF0);
      _mm256_storeu_ps(x + i, v);
    }
    for (int h = 8; h < n; h *= 2)
      for (int i = 0; i < n; i += 2 * h)
        for (int j = i; j < i + h; j += 8) {
          const __m256 a = _mm256_loadu_ps(x + j), b = _mm256_loadu_ps(x + j + h);
          _mm256_storeu_ps(x + j, _mm256_add_ps(a, b));
          _mm256_storeu_ps(x + j + h, _mm256_sub_ps(a, b));
        }
  }
  const float scale = 1.0f / std::sqrt(static_cast<float>(n));
  for (int j = 0; j < n; ++j) x[j] *= scale;
}

// The structured rotation in place on dim floats: per round, the round's dim signs, then the
// Walsh-Hadamard step over the first `span` components and, when dim is not a power of two,
// over the last `span` (overlapping the first), each step orthogonal. O(dim log dim) per vector
// where the dense rotation costs dim^2 and its dim^2 floats' reads.
inline void hadamard_rotate(const float* signs, int rounds, int dim, float* x) {
  const int span = hadamard_span(dim);
  for (int r = 0; r < rounds; ++r) {
    const float* s = signs + static_cast<size_t>(r) * dim;
    for (int j = 0; j < dim; ++j) x[j] *= s[j];
    hadamard(x, span);
    if (span < dim) hadamard(x + dim - span, span);
  }
}

// rabitq's rotation of the m vectors at x (dim floats each) into out (padded floats each, zeros
// past dim), by the codes' rotation: the dense rows of dim floats, or the rounds of signs of
// hadamard_rotate.
inline void rotate_vectors(codes::Rotation rotation, const std::vector<float>& tables, int dim,
                           const float* x, size_t m, float* out, int padded) {
  if (rotation == codes::Rotation::dense) {
    rotate_many(tables, dim, x, m, out, padded);
    return;
  }
  const int rounds = static_cast<int>(tables.size() / static_cast<size_t>(dim));
  for (size_t j = 0; j < m; ++j) {
    float* o = out + j * static_cast<size_t>(padded);
    std::copy(x + j * static_cast<size_t>(dim), x + (j + 1) * static_cast<size_t>(dim), o);
    hadamard_rotate(tables.data(), rounds, dim, o);
    std::fill(o + dim, o + padded, 0.0f);
  }
}

// The query side of pq4's estimate: entry (g, e) is -2 <q's sub-vector g, centre e of sub-vector
// g>.
inline void inner_table(const float* q, const float* centres, int sub_vectors, int sub_dim,
                        float* out) {
  const __m256 minus_two = _mm256_set1_ps(-2.0f);
  for (int g = 0; g < sub_vectors; ++g) {
    __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
    for (int d = 0; d < sub_dim; ++d) {
      const size_t at = static_cast<size_t>(g) * sub_dim + d;
      const __m256 x = _mm256_mul_ps(minus_two, _mm256_set1_ps(q[at]));
      a = _mm256_fmadd_ps(x, _mm256_loadu_ps(centres + at * table_entries), a);
      b = _mm256_fmadd_ps(x, _mm256_loadu_ps(centres + at * table_entries + 8), b);
    }
    _mm256_storeu_ps(out + g * table_entries, a);
    _mm256_storeu_ps(out + g * table_entries + 8, b);
  }
}

// rabitq's table for a rotated residual q (sub_vectors x 4 floats): entry (g, e) sums the
// components 4g + b of q for the bits b set in e.
inline void bit_table(const float* q, int sub_vectors, float* out) {
  for (int g = 0; g < sub_vectors; ++g) {
    float* row = out + g * table_entries;
    row[0] = 0.0f;
    for (int e = 1; e < table_entries; ++e) {
      const int low = __builtin_ctz(static_cast<unsigned>(e));
      row[e] = row[e & (e - 1)] + q[4 * g + low];
    }
  }
}

// The squared distance between a and b and the sum of b, over n floats.
inline void gap_and_sum(const float* a, const float* b, int n, float& gap2, float& sum) {
  __m256 g = _mm256_setzero_ps(), s = _mm256_setzero_ps();
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 vb = _mm256_loadu_ps(b + i);
    const __m256 t = _mm256_sub_ps(_mm256_loadu_ps(a + i), vb);
    g = _mm256_fmadd_ps(t, t, g);
    s = _mm256_add_ps(s, vb);
  }
  gap2 = distance_impl::reduce_lanes(g);
  sum = distance_impl::reduce_lanes(s);
  for (; i < n; ++i) {
    const float t = a[i] - b[i];
    gap2 += t * t;
    sum += b[i];
  }
}

// Bits 0 .. n-1 set: the vectors a block holds.
inline uint32_t held_mask(size_t n) { return n >= 32 ? 0xFFFFFFFFu : (uint32_t{1} << n) - 1; }

// A candidate of one query: its estimate (or bound), its position in the candidate order, its id.
struct Candidate {
  float dist;
  int pos;
  int id;
};

// The ids of the candidates, in candidate order.
inline std::vector<int> in_candidate_order(std::vector<Candidate>& cs) {
  std::sort(cs.begin(), cs.end(),
            [](const Candidate& a, const Candidate& b) { return a.pos < b.pos; });
  std::vector<int> out;
  out.reserve(cs.size());
  for (const Candidate& c : cs) out.push_back(c.id);
  return out;
}

// A pool's candidate as one integer: its estimate's ordered bits above its position, so that one
// comparison of keys orders candidates by estimate, then by position (distinct within a query).
inline uint64_t pool_key(float est, int pos) {
  return search_impl::ordered_key(est, static_cast<uint32_t>(pos));
}

// The `depth` candidates first in pool_key's order (the smallest estimates, equal ones by
// position): a buffer of up to twice that, cut back to the first `depth` whenever it fills, so the
// bound only falls and most candidates cost one comparison. Cheaper than a heap, which orders
// every admitted candidate; the cut selects on integer keys.
class Pool {
 public:
  explicit Pool(size_t depth) : depth_(std::max<size_t>(depth, 1)) { entries_.reserve(2 * depth_); }
  static constexpr bool bounded = false;
  // The estimate of the last member kept by the latest cut (NaN before): a candidate above it
  // cannot enter.
  float bound() const { return bound_; }
  void offer(float est, int pos, int id) {
    const uint64_t key = pool_key(est, pos);
    if (key < bound_key_) {
      entries_.push_back({key, id});
      if (entries_.size() == 2 * depth_) cut();
    }
  }
  // The ids of the nearest `depth` candidates, in candidate order.
  std::vector<int> ids() {
    if (entries_.size() > depth_) cut();
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      return static_cast<uint32_t>(a.key) < static_cast<uint32_t>(b.key);
    });
    std::vector<int> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(e.id);
    return out;
  }

 private:
  struct Entry {
    uint64_t key;
    int id;
  };
  void cut() {
    std::nth_element(entries_.begin(), entries_.begin() + (depth_ - 1), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.key < b.key; });
    bound_key_ = entries_[depth_ - 1].key;
    bound_ = search_impl::from_ordered_bits(static_cast<uint32_t>(bound_key_ >> 32));
    entries_.resize(depth_);
  }

  size_t depth_;
  std::vector<Entry> entries_;
  // Before the first cut, above every key (NaN estimates included).
  uint64_t bound_key_ = UINT64_MAX;
  float bound_ = NAN;
};

// The k-th smallest value offered so far (NaN ordered after every number, as the top-k orders
// it); NaN until k are seen. The top-k's selection without its ids, so each admission costs a
// float comparison per heap level.
class KthSmallest {
 public:
  // Room for `most` values (the candidates there are), however large k is.
  KthSmallest(int k, size_t most) : k_(static_cast<size_t>(std::max(k, 1))) {
    heap_.reserve(std::min(k_, most));
  }
  float bound() const { return bound_; }
  void offer(float v) {
    if (__builtin_expect(!(v >= bound_), 0)) admit(v);
  }

 private:
  void admit(float v) {
    if (heap_.size() < k_) {
      heap_.push_back(v);
      std::push_heap(heap_.begin(), heap_.end(), search_impl::DistLess{});
    } else if (search_impl::dist_less(v, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), search_impl::DistLess{});
      heap_.back() = v;
      std::push_heap(heap_.begin(), heap_.end(), search_impl::DistLess{});
    } else {
      return;
    }
    if (heap_.size() == k_) bound_ = heap_.front();
  }

  size_t k_;
  std::vector<float> heap_;
  float bound_ = NAN;
};

// rabitq's candidates by their error bounds: every candidate whose lower bound is below the k-th
// smallest upper bound seen, the ones the bounds cannot rule out of the k nearest.
class Bounds {
 public:
  // k: the answer's length; most: the candidates there are.
  Bounds(int k, size_t most) : upper_(k, most) {}
  static constexpr bool bounded = true;
  // The k-th smallest upper bound so far; NaN until k are seen.
  float bound() const { return upper_.bound(); }
  void offer(float est, float err, int pos, int id) {
    upper_.offer(est + err);
    if (!(est - err >= upper_.bound())) candidates_.push_back({est - err, pos, id});
  }
  // The ids whose lower bound is below the final k-th upper bound, in candidate order.
  std::vector<int> ids() {
    const float cut = upper_.bound();
    candidates_.erase(std::remove_if(candidates_.begin(), candidates_.end(),
                                     [cut](const Candidate& c) { return c.dist >= cut; }),
                      candidates_.end());
    return in_candidate_order(candidates_);
  }

 private:
  KthSmallest upper_;
  std::vector<Candidate> candidates_;
};

// The views of m queries, sub_vectors x sub_dim floats each: normalised for cosine, and rotated
// for rabitq, all of them at once, so the rotation's rows are read once for the block.
inline std::vector<float> query_views(const CodeLists& codes, const float* const* qs, size_t m) {
  const int dim = codes.dim(), padded = codes.sub_vectors() * codes.sub_dim();
  std::vector<float> x(m * dim), out(m * padded, 0.0f);
  for (size_t j = 0; j < m; ++j) prepare(qs[j], dim, codes.cosine(), x.data() + j * dim);
  if (codes.family() == Family::rabitq) {
    rotate_vectors(codes.rotation(), codes.tables(), dim, x.data(), m, out.data(), padded);
  } else {
    for (size_t j = 0; j < m; ++j)
      std::copy(x.begin() + j * dim, x.begin() + (j + 1) * dim, out.begin() + j * padded);
  }
  return out;
}

// What one query's estimates over one list share: the list's reference enters as scalars.
struct ListTerms {
  __m256 gap2;   // |q - c|^2 (rotated for rabitq)
  __m256 shift;  // the table's bias, less sum(q' - c') / 2 for rabitq
  __m256 c1;     // rabitq's error per unit of e and of |k|
  // rabitq's packed factors: the list's (lo, step) of f, k and e, and the estimate's error from
  // their rounding. Wide: e's step is 1/255, the rest zero.
  __m256 lo[3], step[3];
  __m256 slack;
};

// One query against one set of codes lists: the query as the codes see it and its quantized
// table, made once for all lists, and the estimates of a block of codes.
class QueryCodes {
 public:
  // view: the query's entry of query_views(), which must outlive this.
  QueryCodes(const CodeLists& codes, const float* view)
      : c_(&codes), view_(view), bytes_(fastscan_impl::table_bytes(codes.sub_vectors())) {
    const int sub_vectors = codes.sub_vectors();
    std::vector<float> table(static_cast<size_t>(sub_vectors) * table_entries);
    if (codes.family() == Family::rabitq) {
      bit_table(view_, sub_vectors, table.data());
      for (int d = 0; d < codes.dim(); ++d) view_sum_ += view_[d];
    } else {
      inner_table(view_, codes.tables().data(), sub_vectors, codes.sub_dim(), table.data());
    }
    quantized_ = fastscan_impl::quantize_table(table.data(), sub_vectors, bytes_.data());
    // The error of one estimate: |k| (c1 e + c2), with e its error byte; c2 covers the table's
    // rounding (half a step per code position).
    rounding_ = _mm256_set1_ps(0.5f * static_cast<float>(sub_vectors) / quantized_.scale);
  }

  ListTerms terms(int list) const {
    const int dim = c_->dim();
    float gap2, ref_sum;
    gap_and_sum(view_, c_->reference(list), dim, gap2, ref_sum);
    const bool rabitq = c_->family() == Family::rabitq;
    const float shift = quantized_.bias - (rabitq ? 0.5f * (view_sum_ - ref_sum) : 0.0f);
    const float dims = static_cast<float>(dim), gap = std::sqrt(gap2);
    const float c1 = 0.5f * error_eps0 * gap * std::sqrt(dims / std::max(1.0f, dims - 1.0f));
    ListTerms t{_mm256_set1_ps(gap2), _mm256_set1_ps(shift), _mm256_set1_ps(c1), {}, {}, {}};
    float lo[3] = {0.0f, 0.0f, 0.0f}, step[3] = {0.0f, 0.0f, 1.0f / 255.0f}, slack = 0.0f;
    if (rabitq && c_->factors() == codes::Factors::packed) {
      const float* r = c_->ranges(list);
      for (int i = 0; i < 3; ++i) lo[i] = r[2 * i], step[i] = r[2 * i + 1];
      // f is within half its step; k too, and it multiplies <2 bits - 1, q' - c'> / 2, at most
      // sqrt(dim) |q - c| / 2, and the error's own |k| (e at most 1).
      slack = 0.5f * step[0] +
              0.5f * step[1] * (0.5f * std::sqrt(dims) * gap + c1 + _mm256_cvtss_f32(rounding_));
    }
    for (int i = 0; i < 3; ++i)
      t.lo[i] = _mm256_set1_ps(lo[i]), t.step[i] = _mm256_set1_ps(step[i]);
    t.slack = _mm256_set1_ps(slack);
    return t;
  }

  // est[v] = the estimate of the block's vector v, and with `bounded` (rabitq) err[v] = its error
  // bound, for all 32 vectors of the block (past the list's end: values of zero codes).
  template <bool bounded>
  void estimate(const uint8_t* block, const ListTerms& t, float* est, float* err) const {
    alignas(32) uint16_t sums[block_vectors];
    fastscan_impl::scan_block(block, bytes_.data(), c_->sub_vectors(), sums);
    estimate_sums<bounded>(sums, block, t, est, err);
  }

  // The quantized table the fast-scan kernel reads.
  const uint8_t* table() const { return bytes_.data(); }

  // estimate() from the block's table sums, which the caller has scanned.
  template <bool bounded>
  void estimate_sums(const uint16_t* sums, const uint8_t* block, const ListTerms& t, float* est,
                     float* err) const {
    const int sub_vectors = c_->sub_vectors();
    const uint8_t* after_codes = block + fastscan_impl::block_code_bytes(sub_vectors);
    const float* factors = reinterpret_cast<const float*>(after_codes);
    const bool rabitq = c_->family() == Family::rabitq;
    const bool packed = rabitq && c_->factors() == codes::Factors::packed;
    const __m256 vinv = _mm256_set1_ps(1.0f / quantized_.scale), one = _mm256_set1_ps(1.0f);
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    for (int j = 0; j < block_vectors; j += 8) {
      const __m128i w = _mm_load_si128(reinterpret_cast<const __m128i*>(sums + j));
      const __m256 ip =
          _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(w)), vinv), t.shift);
      __m256 f, scale, e = _mm256_setzero_ps();
      if (packed) {
        const __m256i word = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(factors + j));
        const __m256i fq = _mm256_and_si256(word, _mm256_set1_epi32((1 << const_bits) - 1));
        const __m256i kq =
            _mm256_and_si256(_mm256_srli_epi32(word, const_bits), _mm256_set1_epi32(scale_top));
        const __m256i eq = _mm256_srli_epi32(word, const_bits + scale_bits);
        f = _mm256_fmadd_ps(_mm256_cvtepi32_ps(fq), t.step[0], t.lo[0]);
        f = _mm256_blendv_ps(
            f, _mm256_set1_ps(NAN),
            _mm256_castsi256_ps(_mm256_cmpeq_epi32(fq, _mm256_set1_epi32(const_nan))));
        scale = _mm256_fmadd_ps(_mm256_cvtepi32_ps(kq), t.step[1], t.lo[1]);
        e = _mm256_fmadd_ps(_mm256_cvtepi32_ps(eq), t.step[2], t.lo[2]);
      } else {
        f = _mm256_loadu_ps(factors + j);
        scale = rabitq ? _mm256_loadu_ps(factors + 32 + j) : one;
        if constexpr (bounded) {
          const __m128i bytes =
              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(after_codes + 2 * factor_bytes + j));
          e = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)), t.step[2]);
        }
      }
      _mm256_storeu_ps(est + j, _mm256_add_ps(_mm256_add_ps(f, t.gap2), _mm256_mul_ps(scale, ip)));
      if constexpr (bounded) {
        const __m256 k = _mm256_and_ps(scale, abs_mask);
        _mm256_storeu_ps(err + j, _mm256_fmadd_ps(k, _mm256_fmadd_ps(t.c1, e, rounding_), t.slack));
      }
    }
  }

 private:
  const CodeLists* c_;
  const float* view_;  // the query, normalised for cosine, rotated for rabitq
  float view_sum_ = 0.0f;
  std::vector<uint8_t> bytes_;
  fastscan_impl::Quantized quantized_{};
  __m256 rounding_;
};

// Offers to sink the first `held` vectors of a block (ids[v], at position pos + v of the candidate
// order) that pass the filter and whose estimate (rabitq with bounds: lower bound) could enter:
// one comparison per 8 vectors against the sink's bound (an estimate equal to a pool's bound may
// still enter by its position), then each survivor on its own. Inlined into the scan loops, where
// most blocks end at the first comparison.
template <class Sink>
__attribute__((always_inline)) inline void offer_block(const float* est, const float* err,
                                                       size_t held, const int* ids, int pos,
                                                       const codes::Filter& filter, Sink& sink) {
  const __m256 bound = _mm256_set1_ps(sink.bound());
  uint32_t pass = 0;
  for (int j = 0; j < block_vectors; j += 8) {
    __m256 low = _mm256_loadu_ps(est + j);
    if constexpr (Sink::bounded) low = _mm256_sub_ps(low, _mm256_loadu_ps(err + j));
    // Unordered (a NaN estimate or bound) lets the vector through, as the sinks' offers do.
    pass |= static_cast<uint32_t>(_mm256_movemask_ps(
                _mm256_cmp_ps(low, bound, Sink::bounded ? _CMP_NGE_UQ : _CMP_NGT_UQ)))
            << j;
  }
  pass &= held_mask(held);
  for (uint32_t m = pass; m; m &= m - 1) {
    const int v = __builtin_ctz(m);
    if (!filter.passes(ids[v])) continue;
    if constexpr (Sink::bounded)
      sink.offer(est[v], err[v], pos + v, ids[v]);
    else
      sink.offer(est[v], pos + v, ids[v]);
  }
}

}  // namespace codes_impl
