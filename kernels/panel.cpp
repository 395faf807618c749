// Blocked many-by-many distances and nearest panel vectors. Each 256-bit register lane carries
// one row-vector pair through exactly the kernel's operations for that pair, so the blocking
// changes the speed and never a bit.
#include "kernels/panel.h"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#define QUORANT_ALWAYS_INLINE inline __attribute__((always_inline))

namespace {

using distance_impl::apply;
using distance_impl::DistanceKind;
using distance_impl::Kernel;
using distance_impl::simd_lanes;
using distance_impl::Step;

// For t = 0..len-1: acc[r][g] = step(acc[r][g], x[r][t * stride] in every lane, position t of
// stripe g). R vectors times G stripes give R*G independent chains, enough to hide the add
// latency, and every centroid register loaded serves R vectors.
template <Step step, int R, int G>
QUORANT_ALWAYS_INLINE void run_chains(__m256 (&acc)[R][G], const float* const (&x)[R],
                                      size_t stride, const float* const (&stripes)[G], size_t len) {
  for (size_t t = 0; t < len; ++t) {
    __m256 c[G];
    for (int g = 0; g < G; ++g) c[g] = _mm256_load_ps(stripes[g] + t * simd_lanes);
    for (int r = 0; r < R; ++r) {
      const __m256 a = _mm256_broadcast_ss(x[r] + t * stride);
      for (int g = 0; g < G; ++g) acc[r][g] = apply<step>(acc[r][g], a, c[g]);
    }
  }
}

// Register block shape per kernel: R vectors against G stripes of eight centroids, R*G
// independent chains in 16 ymm registers. The Euclidean step (sub, mul, add) saturates the
// vector ports at 4 x 2 already; the cosine step is one fused op (or mul and add) whose latency
// needs more chains in flight, so it takes 6 x 2.
template <DistanceKind kind>
struct Shape {
  static constexpr int rows = Kernel<kind>::cosine ? 6 : 4;
  static constexpr int stripes = static_cast<int>(DistancePanel::block_stripes);
};

// s[r][g] = the kernel's sum for vector r against the eight centroids of stripe g0 + g: the
// squared distance (Euclidean) or the dot product (cosine), before any norm is applied.
template <DistanceKind kind, bool raw, int R, int G>
QUORANT_ALWAYS_INLINE void block_sums(const DistancePanel& panel, const float* const (&x)[R],
                                      size_t g0, __m256 (&s)[R][G]) {
  using K = Kernel<kind>;
  const float* stripes[G];
  for (int g = 0; g < G; ++g) stripes[g] = panel.stripe(g0 + static_cast<size_t>(g));
  for (int r = 0; r < R; ++r)
    for (int g = 0; g < G; ++g) s[r][g] = _mm256_setzero_ps();

  if constexpr (!K::simd) {
    run_chains<K::tail>(s, x, 1, stripes, panel.dim());  // strict index order
  } else {
    // Partial sum k of the kernel: elements k, k+8, ... in order, then added to s in lane
    // order k = 0..7 starting from 0, then the tail in index order.
    const size_t blocks = panel.blocks();
    if constexpr (raw) {
      // Sums for brackets, whose bounds hold for any order of the products: one chain per pair
      // through the panel's layout, lanes' partial sums not kept apart.
      __m256 acc[R][G];
      for (int r = 0; r < R; ++r)
        for (int g = 0; g < G; ++g) acc[r][g] = _mm256_setzero_ps();
      for (int k = 0; k < simd_lanes && blocks > 0; ++k) {
        const float* xk[R];
        for (int r = 0; r < R; ++r) xk[r] = x[r] + k;
        const float* gk[G];
        for (int g = 0; g < G; ++g) gk[g] = stripes[g] + static_cast<size_t>(k) * blocks * 8;
        run_chains<K::body>(acc, xk, simd_lanes, gk, blocks);
      }
      for (int r = 0; r < R; ++r)
        for (int g = 0; g < G; ++g) s[r][g] = acc[r][g];
    } else {
      for (int k = 0; k < simd_lanes; ++k) {
        __m256 acc[R][G];
        for (int r = 0; r < R; ++r)
          for (int g = 0; g < G; ++g) acc[r][g] = _mm256_setzero_ps();
        if (blocks > 0) {
          const float* xk[R];
          for (int r = 0; r < R; ++r) xk[r] = x[r] + k;
          const float* gk[G];
          for (int g = 0; g < G; ++g) gk[g] = stripes[g] + static_cast<size_t>(k) * blocks * 8;
          run_chains<K::body>(acc, xk, simd_lanes, gk, blocks);
        }
        for (int r = 0; r < R; ++r)
          for (int g = 0; g < G; ++g) s[r][g] = _mm256_add_ps(s[r][g], acc[r][g]);
      }
    }
    if (panel.tail() > 0) {
      const float* xt[R];
      for (int r = 0; r < R; ++r) xt[r] = x[r] + blocks * simd_lanes;
      const float* gt[G];
      for (int g = 0; g < G; ++g) gt[g] = stripes[g] + blocks * simd_lanes * 8;
      run_chains<K::tail>(s, xt, 1, gt, panel.tail());
    }
  }
}

// One block: R vectors against G stripes starting at g0, finished into distances for the sink.
template <DistanceKind kind, bool raw, int R, int G, class Sink>
QUORANT_ALWAYS_INLINE void sweep_block(const DistancePanel& panel, const float* const (&rows)[R],
                                       const float (&na)[R], const float (&na_root)[R], size_t g0,
                                       Sink& sink) {
  __m256 s[R][G];
  block_sums<kind, raw, R, G>(panel, rows, g0, s);
  if constexpr (Kernel<kind>::cosine && !raw) {
    for (int g = 0; g < G; ++g) {
      const size_t slot = (g0 + static_cast<size_t>(g)) * simd_lanes;
      const __m256 nb = _mm256_load_ps(panel.norms() + slot);
      const __m256 nb_root = _mm256_load_ps(panel.norm_roots() + slot);
      for (int r = 0; r < R; ++r)
        s[r][g] = distance_impl::cosine_from_sums(s[r][g], na[r], na_root[r], nb, nb_root);
    }
  }
  if constexpr (!raw) {
    for (int r = 0; r < R; ++r)
      for (int g = 0; g < G; ++g) s[r][g] = distance_impl::canonical_nan(s[r][g]);
  }
  sink.template take<R, G>(g0, s);
}

// Runs the R vectors at rows against stripes [g_begin, g_end) and hands each block's distances
// (with raw, the kernel's sums unfinished) to the sink, which knows them as rows row0 .. row0 +
// R - 1.
template <DistanceKind kind, bool raw, int R, int G, class Sink>
void sweep_rows(const DistancePanel& panel, const float* const (&rows)[R], size_t row0,
                size_t g_begin, size_t g_end, Sink& sink) {
  const size_t dim = panel.dim();
  float na[R] = {}, na_root[R] = {};
  if constexpr (Kernel<kind>::cosine && !raw) {
    for (int r = 0; r < R; ++r) {
      na[r] = distance_impl::norm_sum<kind>(rows[r], static_cast<int>(dim));
      na_root[r] = std::sqrt(na[r]);
    }
  }
  sink.template begin<R>(row0);
  size_t g = g_begin;
  for (; g + G <= g_end; g += G) sweep_block<kind, raw, R, G>(panel, rows, na, na_root, g, sink);
  for (; g < g_end; ++g) sweep_block<kind, raw, R, 1>(panel, rows, na, na_root, g, sink);
  sink.template end<R>();
}

// Row i of the sweep is at row(i), a pointer to dim floats.
template <DistanceKind kind, bool raw, class RowAt, class Sink>
void sweep_slab(const DistancePanel& panel, RowAt row, size_t count, size_t g_begin, size_t g_end,
                Sink& sink) {
  constexpr int R = Shape<kind>::rows, G = Shape<kind>::stripes;
  size_t i = 0;
  for (; i + R <= count; i += R) {
    const float* rows[R];
    for (int r = 0; r < R; ++r) rows[r] = row(i + static_cast<size_t>(r));
    sweep_rows<kind, raw, R, G>(panel, rows, i, g_begin, g_end, sink);
  }
  // A remainder that the smaller blocks below would take in more passes than one: a whole block
  // over the last R rows instead. Its rows already swept get the same values again, which every
  // sink stores or takes the least of unchanged.
  const size_t left = count - i;
  if (count >= static_cast<size_t>(R) && left != 0 && left != 1 && left != 3) {
    const float* rows[R];
    for (int r = 0; r < R; ++r) rows[r] = row(count - R + static_cast<size_t>(r));
    sweep_rows<kind, raw, R, G>(panel, rows, count - R, g_begin, g_end, sink);
    i = count;
  }
  // A remainder of three or more rows still shares the centroid loads.
  if (R > 3 && i + 3 <= count) {
    const float* rows[3] = {row(i), row(i + 1), row(i + 2)};
    sweep_rows<kind, raw, 3, G>(panel, rows, i, g_begin, g_end, sink);
    i += 3;
  }
  for (; i < count; ++i) {
    const float* rows[1] = {row(i)};
    sweep_rows<kind, raw, 1, G>(panel, rows, i, g_begin, g_end, sink);
  }
}

// The bytes of panel stripes that stay in a core's own cache while every row passes over them.
constexpr size_t slab_bytes = size_t{128} << 10;

// Sweeps the rows over the stripes a slab at a time, so that each slab is read from memory once
// per call instead of once per register block of rows. A sink that keeps a row's state from
// begin to end (nearest) takes the stripes in one slab.
template <DistanceKind kind, bool raw, class RowAt, class Sink>
void sweep(const DistancePanel& panel, RowAt row, size_t count, size_t g_begin, size_t g_end,
           Sink& sink) {
  if constexpr (!Sink::slabs) {
    sweep_slab<kind, raw>(panel, row, count, g_begin, g_end, sink);
  } else {
    const size_t per_stripe = std::max<size_t>(panel.dim(), 1) * simd_lanes * sizeof(float);
    const size_t slab =
        std::max<size_t>(slab_bytes / per_stripe / DistancePanel::block_stripes, 1) *
        DistancePanel::block_stripes;
    for (size_t g = g_begin; g < g_end; g += slab)
      sweep_slab<kind, raw>(panel, row, count, g, std::min(g + slab, g_end), sink);
  }
}

template <class RowAt, class Sink>
void sweep_kind(const DistancePanel& panel, RowAt row, size_t count, size_t g_begin, size_t g_end,
                Sink& sink) {
  distance_impl::visit_kind(panel.kind(), [&](auto kind) {
    sweep<decltype(kind)::value, false>(panel, row, count, g_begin, g_end, sink);
  });
}

constexpr int max_rows = 8;

// All ones in the lanes of the stripe starting at slot c0 that hold a centroid, zero in the
// padding lanes past the last one.
QUORANT_ALWAYS_INLINE __m256 live_lanes(size_t c0, size_t num_centroids) {
  if (c0 + simd_lanes <= num_centroids) return _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  const __m256i lane_ids = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_castsi256_ps(
      _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(num_centroids - c0)), lane_ids));
}

// Sweeps the dot products of rows and centroids instead: the cosine kernel's unfinished sums,
// which read the panel in the same layout as the Euclidean kernel of the same kind.
template <class RowAt, class Sink>
void sweep_dots(const DistancePanel& panel, RowAt row, size_t count, size_t g_begin, size_t g_end,
                Sink& sink) {
  distance_impl::visit_kind(panel.kind(), [&](auto kind) {
    constexpr DistanceKind dots =
        Kernel<decltype(kind)::value>::simd ? DistanceKind::cosine_simd : DistanceKind::cosine;
    sweep<dots, true>(panel, row, count, g_begin, g_end, sink);
  });
}

// From the dot products s, for each centroid c: d = |x|^2 + |c|^2 - 2 s and e = kappa (|x|' +
// |c|')^2 + floor, with the norm bounds |x|' and |c|'. Stores d - e per slot, keeps the smallest
// d + e per row; slots past the last centroid give +inf to both.
struct BracketSink {
  static constexpr bool slabs = true;
  const DistancePanel& panel;
  const DistancePanel::BracketRow* rows;
  __m256 kappa, floor;
  size_t g_begin;
  size_t row0 = 0;
  __m256 hi_min[max_rows] = {};

  template <int R>
  void begin(size_t first_row) {
    static_assert(R <= max_rows, "block taller than the sink");
    row0 = first_row;
    for (int r = 0; r < R; ++r) hi_min[r] = _mm256_set1_ps(INFINITY);
  }
  template <int R, int G>
  void take(size_t g0, const __m256 (&s)[R][G]) {
    const __m256 inf = _mm256_set1_ps(INFINITY);
    for (int g = 0; g < G; ++g) {
      const size_t c0 = (g0 + static_cast<size_t>(g)) * simd_lanes;
      const __m256 c_sq = _mm256_load_ps(panel.sq_norms() + c0);
      const __m256 c_root = _mm256_load_ps(panel.norm_bounds() + c0);
      const bool full = c0 + simd_lanes <= panel.size();
      const __m256 valid = live_lanes(c0, panel.size());
      for (int r = 0; r < R; ++r) {
        const DistancePanel::BracketRow& row = rows[row0 + static_cast<size_t>(r)];
        const __m256 d = _mm256_sub_ps(_mm256_add_ps(_mm256_set1_ps(row.sq), c_sq),
                                       _mm256_add_ps(s[r][g], s[r][g]));
        const __m256 reach = _mm256_add_ps(_mm256_set1_ps(row.root), c_root);
        const __m256 e = _mm256_add_ps(_mm256_mul_ps(kappa, _mm256_mul_ps(reach, reach)), floor);
        __m256 lo = _mm256_sub_ps(d, e), hi = _mm256_add_ps(d, e);
        if (!full) {
          lo = _mm256_blendv_ps(inf, lo, valid);
          hi = _mm256_blendv_ps(inf, hi, valid);
        }
        _mm256_storeu_ps(row.lo + (c0 - g_begin * simd_lanes), lo);
        hi_min[r] = _mm256_min_ps(hi_min[r], hi);
      }
    }
  }
  template <int R>
  void end() {
    for (int r = 0; r < R; ++r) {
      alignas(32) float lanes[simd_lanes];
      _mm256_store_ps(lanes, hi_min[r]);
      float& h = *rows[row0 + static_cast<size_t>(r)].hi;
      for (int l = 0; l < simd_lanes; ++l) h = std::min(h, lanes[l]);
    }
  }
};

// Stores the finished distances of each row, eight slots at a time: slot c of row i at
// base(i) + c - slot0. Padding slots get +inf.
template <class Base>
struct DistanceSink {
  static constexpr bool slabs = true;
  const DistancePanel& panel;
  Base base;
  size_t slot0;
  size_t row0 = 0;

  template <int R>
  void begin(size_t first_row) {
    row0 = first_row;
  }
  template <int R, int G>
  void take(size_t g0, const __m256 (&s)[R][G]) {
    const __m256 inf = _mm256_set1_ps(INFINITY);
    for (int g = 0; g < G; ++g) {
      const size_t c0 = (g0 + static_cast<size_t>(g)) * simd_lanes;
      const __m256 valid = live_lanes(c0, panel.size());
      for (int r = 0; r < R; ++r)
        _mm256_storeu_ps(base(row0 + static_cast<size_t>(r)) + (c0 - slot0),
                         _mm256_blendv_ps(inf, s[r][g], valid));
    }
  }
  template <int R>
  void end() {}
};

// Keeps, per vector and lane, the first centroid at that lane's smallest distance below FLT_MAX;
// lanes see their centroids in ascending order, so a strict < keeps the lowest index of a tie.
struct NearestSink {
  static constexpr bool slabs = false;
  NearestSink(int* best_, float* best_dist_out_, size_t size_)
      : best(best_), best_dist_out(best_dist_out_), num_centroids(size_) {}

  int* best;
  float* best_dist_out;
  size_t num_centroids;
  size_t row0 = 0;
  __m256 best_dist[max_rows] = {};
  __m256i best_id[max_rows] = {};

  template <int R>
  void begin(size_t first_row) {
    static_assert(R <= max_rows, "block taller than the sink");
    row0 = first_row;
    for (int r = 0; r < R; ++r) {
      best_dist[r] = _mm256_set1_ps(FLT_MAX);
      best_id[r] = _mm256_set1_epi32(-1);
    }
  }
  template <int R, int G>
  void take(size_t g0, const __m256 (&s)[R][G]) {
    const __m256i lane_ids = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (int g = 0; g < G; ++g) {
      const size_t c0 = (g0 + static_cast<size_t>(g)) * simd_lanes;
      const __m256i ids = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(c0)), lane_ids);
      // Padding lanes past the last centroid read FLT_MAX, which never wins.
      const __m256 valid = live_lanes(c0, num_centroids);
      for (int r = 0; r < R; ++r) {
        const __m256 d = _mm256_blendv_ps(_mm256_set1_ps(FLT_MAX), s[r][g], valid);
        const __m256 less = _mm256_cmp_ps(d, best_dist[r], _CMP_LT_OQ);  // NaN: false
        best_dist[r] = _mm256_blendv_ps(best_dist[r], d, less);
        best_id[r] = _mm256_castps_si256(
            _mm256_blendv_ps(_mm256_castsi256_ps(best_id[r]), _mm256_castsi256_ps(ids), less));
      }
    }
  }
  template <int R>
  void end() {
    for (int r = 0; r < R; ++r) {
      alignas(32) float dist[simd_lanes];
      alignas(32) int id[simd_lanes];
      _mm256_store_ps(dist, best_dist[r]);
      _mm256_store_si256(reinterpret_cast<__m256i*>(id), best_id[r]);
      int b = -1;
      float b_dist = FLT_MAX;
      for (int l = 0; l < simd_lanes; ++l) {
        if (id[l] < 0) continue;
        if (b < 0 || dist[l] < b_dist || (dist[l] == b_dist && id[l] < b)) {
          b = id[l];
          b_dist = dist[l];
        }
      }
      best[row0 + static_cast<size_t>(r)] = b;
      best_dist_out[row0 + static_cast<size_t>(r)] = b_dist;
    }
  }
};

}  // namespace

void norm_bound(const float* v, size_t dim, float& sq, float& root) {
  // In double, four elements at a time: any order will do, the bound below covers it.
  __m256d acc = _mm256_setzero_pd();
  size_t j = 0;
  for (; j + 4 <= dim; j += 4) {
    const __m256d d = _mm256_cvtps_pd(_mm_loadu_ps(v + j));
    acc = _mm256_fmadd_pd(d, d, acc);
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, acc);
  double s = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  for (; j < dim; ++j) s += static_cast<double>(v[j]) * v[j];
  sq = static_cast<float>(s);
  // Rounded up past every rounding of the double sum, its root and the conversion.
  root = static_cast<float>(std::sqrt(s)) * (1.0f + 0x1p-20f);
}

DistancePanel::DistancePanel(DistanceKind kind, int dim)
    : kind_(kind), dim_(dim > 0 ? static_cast<size_t>(dim) : 0) {
  const bool simd =
      distance_impl::visit_kind(kind, [](auto k) { return Kernel<decltype(k)::value>::simd; });
  if (simd) {
    blocks_ = dim_ / simd_lanes;
    tail_ = dim_ % simd_lanes;
  }
}

void DistancePanel::set_vectors(const std::vector<std::vector<float>>& vectors) {
  std::vector<const float*> rows(vectors.size());
  for (size_t c = 0; c < vectors.size(); ++c) rows[c] = vectors[c].data();
  set_vectors(rows.data(), rows.size());
}

void DistancePanel::set_vectors(const float* const* centroids, size_t count) {
  // Sized first and counted last, so that a failed allocation leaves an empty panel, never
  // counts that run past its arrays.
  size_ = num_stripes_ = 0;
  const size_t stripes = (count + simd_lanes - 1) / simd_lanes;
  panel_.assign(stripes * simd_lanes * dim_, 0.0f);
  norms_.assign(stripes * simd_lanes, 0.0f);
  norm_roots_.assign(stripes * simd_lanes, 0.0f);
  sq_norms_.assign(stripes * simd_lanes, 0.0f);
  norm_bounds_.assign(stripes * simd_lanes, 0.0f);
  size_ = count;
  num_stripes_ = stripes;
  distance_impl::visit_kind(kind_, [&](auto kind) {
    using K = Kernel<decltype(kind)::value>;
    for (size_t c = 0; c < size_; ++c) {
      const float* src = centroids[c];
      float* dst = panel_.data() + (c / simd_lanes) * dim_ * simd_lanes + c % simd_lanes;
      if constexpr (K::simd) {
        // Lane-residue order: elements k, k+8, ... for k = 0..7, then the tail.
        size_t p = 0;
        for (size_t k = 0; k < simd_lanes && blocks_ > 0; ++k)
          for (size_t t = 0; t < blocks_; ++t) dst[(p++) * simd_lanes] = src[t * simd_lanes + k];
        for (size_t t = 0; t < tail_; ++t) dst[(p++) * simd_lanes] = src[blocks_ * simd_lanes + t];
      } else {
        for (size_t p = 0; p < dim_; ++p) dst[p * simd_lanes] = src[p];
      }
      if constexpr (K::cosine) {
        norms_[c] = distance_impl::norm_sum<decltype(kind)::value>(src, static_cast<int>(dim_));
        norm_roots_[c] = std::sqrt(norms_[c]);
      }
      norm_bound(src, dim_, sq_norms_[c], norm_bounds_[c]);
    }
  });
}

void DistancePanel::nearest(const float* x, size_t count, int* best, float* best_dist) const {
  const size_t dim = dim_;
  NearestSink sink(best, best_dist, size_);
  sweep_kind(
      *this, [x, dim](size_t i) { return x + i * dim; }, count, 0, num_stripes_, sink);
}

void DistancePanel::distances(const float* const* rows, size_t count, float* out,
                              size_t stride) const {
  const auto base = [out, stride](size_t i) { return out + i * stride; };
  DistanceSink<decltype(base)> sink{*this, base, 0};
  sweep_kind(
      *this, [rows](size_t i) { return rows[i]; }, count, 0, num_stripes_, sink);
}

void DistancePanel::bracket(const BracketRow* rows, size_t count, size_t stripe_begin,
                            size_t stripe_end, float kappa, float floor) const {
  BracketSink sink{*this, rows, _mm256_set1_ps(kappa), _mm256_set1_ps(floor), stripe_begin};
  sweep_dots(
      *this, [rows](size_t i) { return rows[i].x; }, count, stripe_begin, stripe_end, sink);
}

void DistancePanel::distances(const BracketRow* rows, size_t count, size_t stripe_begin,
                              size_t stripe_end) const {
  const auto base = [rows](size_t i) { return rows[i].lo; };
  DistanceSink<decltype(base)> sink{*this, base, stripe_begin * simd_lanes};
  sweep_kind(
      *this, [rows](size_t i) { return rows[i].x; }, count, stripe_begin, stripe_end, sink);
}
