// Lloyd's K-Means with exact assignments. Under squared Euclidean distance each vector carries
// bounds across epochs and most distances are skipped or bracketed cheaply; every skip is proven
// against the float32 rounding of the kernel, so no assignment ever differs from a full pass.
#include "core/kmeans.h"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <utility>

#include "core/assign.h"

namespace {

using distance_impl::DistanceKind;
using distance_impl::Kernel;

constexpr double infinity = std::numeric_limits<double>::infinity();

// When a distance may be skipped. Let D be the exact squared distance of a vector-centroid pair
// and f the float32 value the selected Euclidean kernel computes for it, with u = 2^-24.
// - Each difference x_j - c_j is rounded once (exact when the result is subnormal) and each
//   square once; a square that underflows is off by at most 2^-150 absolutely. So each term is
//   t_j (1 + a_j) + b_j with |a_j| <= (1 + u)^3 - 1 and |b_j| <= 2^-150.
// - The terms are non-negative and every one of them passes through at most dim + 16 rounded
//   additions: in order for the plain kernel; for the 8-lane kernel at most dim/8 - 1 in its
//   lane, 7 in the lane reduction and 7 in the tail. A sum of non-negative terms in which each
//   term meets at most h roundings is within a factor 1 +- gamma_h of the exact sum, with
//   gamma_h = h u / (1 - h u).
// - Together: |f - D| <= eps D + abs with eps = gamma_(dim+19) and abs = dim 2^-149, whenever f
//   is finite (an overflow anywhere makes f infinite, which never wins).
// Bounds are on sqrt(D): up_i >= sqrt(D) to the vector's centroid a, lb_ig <= sqrt(D) to every
// other centroid of group g. Then every such f_c >= lb_ig^2 (1 - eps) - abs, so no centroid of
// g can win or tie against a whenever lb_ig^2 (1 - eps) - abs > f_a, that is
// lb_ig > sqrt((f_a + abs) / (1 - eps)), with f_a either computed or at most
// up_i^2 (1 + eps) + abs. A computed f gives sqrt(D) <= sqrt((f + abs) / (1 - eps)) and
// sqrt(D) >= sqrt((min(f, FLT_MAX) - abs) / (1 + eps)). Each such double expression takes a few
// roundings of 2^-53, covered by widening it by 2^-40 outward; each epoch's growth of an upper
// bound by its centroid's move (a double sum of dim squares widened by (dim + 8) 2^-52) is
// widened by 2^-51. Lower bounds are floats: converted downwards, and each subtraction of a
// group's drift (rounded up) or square root (correctly rounded) is followed by a factor
// 1 - 2^-22, more than its own rounding. The margin is thus about 2 eps relative on squared
// distances (1.8e-5 at dim 128) plus the negligible abs.
//
// Brackets (CentroidPanel::bracket): d = |x|^2 + |c|^2 - 2 x.c with the dot product by fused
// multiply-adds, each term rounded at most dim + 16 times, so |x.c - dot| <= gamma_(dim+19)
// |x||c|; the norms are double sums rounded to float (u each), and the two float operations
// forming d add at most 3u (|x| + |c|)^2. So |d - D| <= (gamma_(dim+19) + 6u) (|x| + |c|)^2,
// and f lies within that plus eps D <= eps (|x| + |c|)^2 plus abs of d. The half-width
// kappa (|x|' + |c|')^2 + floor, with norm bounds |x|' >= |x|, kappa = 4 gamma_(dim+19) + 2^-18
// and floor = (dim + 16) 2^-144 (twice the underflow of every product and square), is at least
// twice that, which also covers the float rounding of the
// half-width and of d -+ it. So both D and f lie in [d - e, d + e]: a centroid whose d - e
// exceeds the smallest d + e (or the computed f of the vector's own centroid) cannot win or tie,
// and d - e bounds D from below for the group bounds.
class Margin {
 public:
  Margin(size_t dim, double scale, bool cosine) : cosine_(cosine) {
    constexpr double unit = 0x1p-24;
    const double h = static_cast<double>(dim) + 19.0;
    const double gamma = h * unit / (1.0 - h * unit);
    const double d = static_cast<double>(dim);
    if (cosine) {
      usable_ = h * unit < 0x1p-10;
      square_ = 2.0;
      eps_ = 0.0;
      abs_ = scale * (4.0 * (gamma + d * 0x1p-110) + 16.0 * unit);
      move_abs_ = scale * (d + 8.0) * 0x1p-50;
    } else {
      usable_ = h * unit < 0.25;
      square_ = 1.0;
      eps_ = scale * gamma;
      abs_ = scale * d * 0x1p-149;
      move_abs_ = 0.0;
    }
    out_ = scale * 0x1p-40;
    step_ = scale * 0x1p-51;
    shrink_ = static_cast<float>(1.0 - scale * 0x1p-22);
    move_ = scale * (d + 8.0) * 0x1p-52;
    kappa_ = static_cast<float>(scale * (4.0 * gamma + 0x1p-18));
    floor_ = static_cast<float>(scale * (d + 16.0) * 0x1p-144);
  }
  // False for dimensions so large that the float error bound itself fails.
  bool usable() const { return usable_; }
  // At least r for a pair whose computed distance is f < FLT_MAX.
  double upper(double f) const {
    return std::sqrt(square_ * (f + abs_) / (1.0 - eps_)) * (1.0 + out_);
  }
  // At most r for a pair whose computed distance is at least f, as a float.
  float lower(double f) const {
    const double t = square_ * (std::min(f, static_cast<double>(FLT_MAX)) - abs_) / (1.0 + eps_);
    return round_down(t > 0.0 ? std::sqrt(t) * (1.0 - out_) : 0.0);
  }
  // At least r for a pair whose D is at most hi (a Euclidean bracket's upper end).
  double upper_from_bracket(float hi) const {
    return std::sqrt(static_cast<double>(hi)) * (1.0 + out_);
  }
  // At least the computed distance of a pair with r <= u.
  double computed_at_most(double u) const {
    return u * u / square_ * (1.0 + eps_) * (1.0 + out_) + abs_;
  }
  // The bounds after the centroids moved: a centroid's distance changes by at most its move.
  double grown(double u, double move) const { return (u + move) * (1.0 + step_); }
  // Float lower bounds, with drift rounded up: the subtraction and the product each round by
  // at most 2^-24 relative, which the factor 1 - 2^-22 covers (a result <= 0 bounds nothing).
  float shrunk(float l, float drift) const { return (l - drift) * shrink_; }
  float shrink_factor() const { return shrink_; }
  // r^2 / D: 1 for Euclidean, 2 for cosine (a power of two, so multiplying by it is exact).
  float square() const { return static_cast<float>(square_); }
  // At least |f - D| for a cosine pair.
  double computed_error() const { return abs_; }
  // The brackets' error coefficient and floor (see CentroidPanel::bracket).
  float kappa() const { return kappa_; }
  float floor() const { return floor_; }
  // At least how far the centroid's point moved from o to c: the centroid itself (Euclidean) or
  // its direction on the unit sphere (cosine).
  double movement(const float* o, const float* c, size_t dim) const {
    if (std::memcmp(o, c, dim * sizeof(float)) == 0) return 0.0;
    double so = 1.0, sc = 1.0;
    if (cosine_) {
      so = 1.0 / std::sqrt(sum_of_squares(o, dim));
      sc = 1.0 / std::sqrt(sum_of_squares(c, dim));
    }
    double s = 0.0;
    for (size_t j = 0; j < dim; ++j) {
      // A centroid that is or was non-finite bounds nothing: every bound it touches resets.
      if (!std::isfinite(o[j]) || !std::isfinite(c[j])) return infinity;
      const double d = static_cast<double>(o[j]) * so - static_cast<double>(c[j]) * sc;
      s += d * d;
    }
    // A zero centroid has no direction (the scales are infinite, s NaN): it bounds nothing.
    if (!std::isfinite(s)) return infinity;
    return std::sqrt(s) * (1.0 + move_) + move_abs_;
  }
  static double sum_of_squares(const float* v, size_t dim) {
    double s = 0.0;
    for (size_t j = 0; j < dim; ++j) s += static_cast<double>(v[j]) * v[j];
    return s;
  }
  // The largest float at most v, and the smallest at least v.
  static float round_down(double v) {
    float f = static_cast<float>(v);
    if (static_cast<double>(f) > v) f = std::nextafter(f, -INFINITY);
    return f;
  }
  static float round_up(double v) {
    float f = static_cast<float>(v);
    if (static_cast<double>(f) < v) f = std::nextafter(f, INFINITY);
    return f;
  }

 private:
  bool cosine_;
  bool usable_;
  double square_, eps_, abs_, out_, step_, move_, move_abs_;
  float shrink_, kappa_, floor_;
};

// Centroids are grouped sixteen at a time, the width of one register block of the panel, so
// that a group is either skipped or computed whole at full speed.
constexpr size_t group_size = 2 * distance_impl::simd_lanes;
// Vectors assigned together: their rows and their brackets by every group stay in cache.
constexpr size_t chunk_rows = 96;

// The centroid ids in an order whose consecutive runs of group_size are close in space: halves
// split along the coordinate of widest spread, each a whole number of groups but the last.
std::vector<size_t> spatial_order(const std::vector<std::vector<float>>& centroids, size_t dim) {
  std::vector<size_t> order(centroids.size());
  std::iota(order.begin(), order.end(), 0);
  auto key = [&](size_t c, size_t j) {
    const float v = centroids[c][j];
    return std::isfinite(v) ? v : 0.0f;  // a total order, whatever the values
  };
  std::vector<std::pair<size_t, size_t>> todo = {{0, order.size()}};
  while (!todo.empty()) {
    const auto [begin, end] = todo.back();
    todo.pop_back();
    const size_t size = end - begin;
    if (size <= group_size) continue;
    size_t widest = 0;
    float widest_spread = -1.0f;
    for (size_t j = 0; j < dim; ++j) {
      float lo = FLT_MAX, hi = -FLT_MAX;
      for (size_t p = begin; p < end; ++p) {
        lo = std::min(lo, key(order[p], j));
        hi = std::max(hi, key(order[p], j));
      }
      if (hi - lo > widest_spread) {
        widest_spread = hi - lo;
        widest = j;
      }
    }
    const size_t half = (size + group_size - 1) / group_size / 2 * group_size;
    std::nth_element(order.begin() + begin, order.begin() + begin + half, order.begin() + end,
                     [&](size_t a, size_t b) { return key(a, widest) < key(b, widest); });
    todo.push_back({begin, begin + half});
    todo.push_back({begin + half, end});
  }
  return order;
}

// Per vector an upper bound on the distance to its centroid and, per group of centroids, a lower
// bound on the distance to every member but the vector's own centroid (Yinyang K-Means with the
// groups' bounds only). A vector whose smallest group bound exceeds its upper bound keeps its
// centroid. Otherwise the groups whose bound does not are bracketed by the cheaper form, and
// only the centroids whose bracket reaches below the smallest upper end get the exact kernel.
class GroupBounds {
 public:
  GroupBounds(const float* x, size_t n, size_t dim, const std::vector<std::vector<float>>& start,
              double margin_scale, bool cosine)
      : margin_(dim, margin_scale, cosine),
        cosine_(cosine),
        dim_(dim),
        order_(spatial_order(cosine ? directions(start) : start, dim)),
        groups_((start.size() + group_size - 1) / group_size),
        group_of_(start.size()),
        upper_(n, infinity),
        lower_(n * groups_),
        sq_(n),
        root_(n) {
    position_.resize(order_.size());
    for (size_t p = 0; p < order_.size(); ++p) {
      group_of_[order_[p]] = p / group_size;
      position_[order_[p]] = p;
    }
    for (size_t i = 0; i < n; ++i) norm_bound(x + i * dim, dim, sq_[i], root_[i]);
  }

  bool usable() const { return margin_.usable(); }

  // The centroids in the panel's order: group g is slots g * group_size onwards.
  void arrange(const std::vector<std::vector<float>>& centroids,
               std::vector<std::vector<float>>& out) const {
    out.resize(order_.size());
    for (size_t p = 0; p < order_.size(); ++p) out[p] = centroids[order_[p]];
  }

  // Whether the bounds hold for a vector or centroid of this squared norm (from norm_bound): for
  // Euclidean the cheaper form's, finite and far from overflowing anywhere in it; for cosine the
  // kernel's, far from both overflow and underflow, so never at the zero-norm rule.
  bool boundable(float sq) const { return cosine_ ? sq >= 0x1p-38f && sq <= 0x1p98f : sq <= 1e30f; }

  // Cosine distances depend on directions alone: the centroids scaled to unit length.
  static std::vector<std::vector<float>> directions(const std::vector<std::vector<float>>& cs) {
    std::vector<std::vector<float>> out = cs;
    for (std::vector<float>& c : out) {
      const double norm = std::sqrt(Margin::sum_of_squares(c.data(), c.size()));
      if (norm > 0.0 && std::isfinite(norm))
        for (float& v : c) v = static_cast<float>(v / norm);
    }
    return out;
  }

  // Assigns every vector to the centroids in the panel (arranged), given the centroids of the
  // previous epoch (flat, by id) or null when no bound carries over. Returns false, assigning
  // nothing, when some centroid cannot be bracketed; the caller then takes the full pass.
  template <DistanceKind kind>
  bool assign(const CentroidPanel& panel, const float* x, size_t n, const float* previous,
              const std::vector<std::vector<float>>& centroids, int* assignment,
              EpochDistances& counts) {
    const size_t c_count = centroids.size();
    for (size_t p = 0; p < c_count; ++p)
      if (!boundable(panel.sq_norms()[p])) {
        std::fill(upper_.begin(), upper_.end(), infinity);
        return false;
      }
    if (previous != nullptr) moves(previous, centroids);
    need_.resize(chunk_rows * groups_);
    lo_.resize(chunk_rows * groups_ * group_size);
    hi_.resize(chunk_rows);
    least_.resize(groups_);
    slots_.clear();
    for (size_t i = 0; i < n; ++i) {
      double threshold = infinity;
      float own = FLT_MAX;
      bool own_computed = false;
      const float* v = x + i * dim_;
      if (previous != nullptr && upper_[i] < infinity) {
        const size_t a = static_cast<size_t>(assignment[i]);
        const double u = margin_.grown(upper_[i], move_[a]);
        upper_[i] = u;
        float* lb = lower_.data() + i * groups_;
        const size_t ga = group_of_[a];
        const float lb_own =
            margin_.shrunk(lb[ga], a == fastest_[ga] ? runner_up_drift_[ga] : group_drift_[ga]);
        lb[ga] = lb_own + group_drift_[ga];  // shrinks by its own drift below
        float lb_min = shrink_all(lb);
        lb[ga] = lb_own;
        lb_min = std::min(lb_min, lb_own);
        const double f_bound = margin_.computed_at_most(u);
        if (f_bound < FLT_MAX && lb_min > margin_.upper(f_bound)) continue;
        // The loose upper bound failed: the exact distance to its own centroid may still do.
        own = distance_impl::distance<kind>(v, centroids[a].data(), static_cast<int>(dim_));
        ++counts.computed;
        own_computed = true;
        if (own < FLT_MAX) {
          threshold = margin_.upper(own);
          upper_[i] = threshold;
          if (lb_min > threshold) continue;
        } else {
          own = FLT_MAX;
        }
      }
      if (!boundable(sq_[i])) {
        exact_all<kind>(v, centroids, assignment[i], upper_[i], counts);
        if (own_computed) --counts.computed;  // its own distance again: no new pair
        continue;
      }
      const size_t slot = slots_.size();
      slots_.push_back({i, own, assignment[i], own_computed, FLT_MAX, -1});
      const float* lb = lower_.data() + i * groups_;
      for (size_t g = 0; g < groups_; ++g)
        need_[slot * groups_ + g] = threshold == infinity || !(lb[g] > threshold);
      if (slots_.size() == chunk_rows) flush<kind>(panel, x, centroids, assignment, counts);
    }
    flush<kind>(panel, x, centroids, assignment, counts);
    counts.skipped = n * c_count - counts.computed;
    return true;
  }

 private:
  struct Slot {
    size_t row;
    float own;          // computed distance to its previous centroid below FLT_MAX, or FLT_MAX
    int own_id;         // that centroid
    bool own_computed;  // whether that distance was computed (and counted) already
    float best;
    int best_id;
  };

  void moves(const float* previous, const std::vector<std::vector<float>>& centroids) {
    const size_t c_count = centroids.size();
    move_.resize(c_count);
    std::vector<double> group_move(groups_, 0.0), runner_up_move(groups_, 0.0);
    fastest_.assign(groups_, c_count);
    for (size_t c = 0; c < c_count; ++c) {
      const double m = margin_.movement(previous + c * dim_, centroids[c].data(), dim_);
      move_[c] = m;
      const size_t g = group_of_[c];
      if (fastest_[g] == c_count || m > group_move[g]) {
        runner_up_move[g] = group_move[g];
        group_move[g] = m;
        fastest_[g] = c;
      } else {
        runner_up_move[g] = std::max(runner_up_move[g], m);
      }
    }
    group_drift_.resize(groups_);
    runner_up_drift_.resize(groups_);
    for (size_t g = 0; g < groups_; ++g) {
      group_drift_[g] = Margin::round_up(group_move[g]);
      runner_up_drift_[g] = Margin::round_up(runner_up_move[g]);
    }
  }

  // A vector the cheaper form cannot bound: every distance exact, in centroid order.
  template <DistanceKind kind>
  void exact_all(const float* v, const std::vector<std::vector<float>>& centroids, int& best,
                 double& upper, EpochDistances& counts) {
    best = -1;
    float best_dist = FLT_MAX;
    for (size_t c = 0; c < centroids.size(); ++c) {
      const float d = distance_impl::distance<kind>(v, centroids[c].data(), static_cast<int>(dim_));
      if (d < best_dist) {
        best_dist = d;
        best = static_cast<int>(c);
      }
    }
    counts.computed += centroids.size();
    upper = infinity;  // never bounded: it takes this path every epoch
  }

  // Brackets the needed groups of the gathered vectors, group by group; then computes exactly
  // the centroids whose bracket reaches below the smallest upper end (and the vector's own),
  // takes the first at the smallest distance, and renews the bounds.
  template <DistanceKind kind>
  void flush(const CentroidPanel& panel, const float* x,
             const std::vector<std::vector<float>>& centroids, int* assignment,
             EpochDistances& counts) {
    const size_t m = slots_.size();
    if (m == 0) return;
    const size_t c_count = centroids.size();
    const size_t stride = groups_ * group_size;
    for (size_t slot = 0; slot < m; ++slot) {
      Slot& s = slots_[slot];
      s.best = s.own;
      s.best_id = s.own < FLT_MAX ? s.own_id : -1;
      hi_[slot] = s.own;
    }
    // A last group of at most eight centroids has one panel group: its other half never counts.
    if (c_count % group_size != 0 && c_count % group_size <= distance_impl::simd_lanes)
      for (size_t slot = 0; slot < m; ++slot)
        std::fill_n(
            lo_.begin() + slot * stride + (groups_ - 1) * group_size + distance_impl::simd_lanes,
            distance_impl::simd_lanes, INFINITY);
    rows_.resize(m);
    for (size_t g = 0; g < groups_; ++g) {
      size_t k = 0;
      for (size_t slot = 0; slot < m; ++slot)
        if (need_[slot * groups_ + g]) {
          const size_t i = slots_[slot].row;
          rows_[k++] = {x + i * dim_, sq_[i], root_[i], lo_.data() + slot * stride + g * group_size,
                        hi_.data() + slot};
        }
      if (k == 0) continue;
      const size_t p_begin = g * 2, p_end = std::min(p_begin + 2, panel.num_groups());
      const size_t members = std::min(group_size, c_count - g * group_size);
      if (cosine_) {
        // The exact kernel costs no more than a bracket here: the norms are known already.
        panel.distances(rows_.data(), k, p_begin, p_end);
        counts.computed += k * members;
      } else {
        panel.bracket(rows_.data(), k, p_begin, p_end, margin_.kappa(), margin_.floor());
        counts.bracketed += k * members;
      }
    }
    if (cosine_) {
      finish_exact(assignment, counts);
      slots_.clear();
      return;
    }
    for (size_t slot = 0; slot < m; ++slot) {
      Slot& s = slots_[slot];
      const __m256 reach = _mm256_set1_ps(hi_[slot]);
      const float* lo = lo_.data() + slot * stride;
      shortlist_.clear();
      for (size_t g = 0; g < groups_; ++g) {
        if (!need_[slot * groups_ + g]) continue;
        for (size_t half = 0; half < 2; ++half) {
          const size_t p0 = g * group_size + half * distance_impl::simd_lanes;
          unsigned mask = static_cast<unsigned>(
              _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(lo + p0), reach, _CMP_LE_OQ)));
          for (; mask != 0; mask &= mask - 1) {
            const size_t p = p0 + static_cast<size_t>(__builtin_ctz(mask));
            if (!(s.own_computed && static_cast<int>(order_[p]) == s.own_id))  // known already
              shortlist_.push_back(p);
          }
        }
      }
      double upper;
      if (shortlist_.size() == 1 && s.best_id < 0) {
        // The only centroid that can be nearest: no exact distance needed, and the bracket's
        // upper end, the smallest of all, bounds its distance.
        s.best_id = static_cast<int>(order_[shortlist_[0]]);
        upper = margin_.upper_from_bracket(hi_[slot]);
      } else {
        for (const size_t p : shortlist_) {
          const int id = static_cast<int>(order_[p]);
          const float d = distance_impl::distance<kind>(
              x + s.row * dim_, centroids[order_[p]].data(), static_cast<int>(dim_));
          ++counts.computed;
          if (d < s.best || (d == s.best && s.best_id >= 0 && id < s.best_id)) {
            s.best = d;
            s.best_id = id;
          }
        }
        upper = s.best_id >= 0 ? margin_.upper(s.best) : infinity;
      }
      settle(slot, upper, lo, /*below=*/0.0f, assignment);
    }
    slots_.clear();
  }

  // After exact distances to every centroid of the needed groups (cosine): the first centroid at
  // the smallest distance wins, as in the full pass, and the distances renew the bounds.
  void finish_exact(int* assignment, EpochDistances& counts) {
    const size_t c_count = order_.size();
    const size_t stride = groups_ * group_size;
    for (size_t slot = 0; slot < slots_.size(); ++slot) {
      Slot& s = slots_[slot];
      const float* f = lo_.data() + slot * stride;
      const char* need = need_.data() + slot * groups_;
      if (s.own_computed && need[group_of_[static_cast<size_t>(s.own_id)]])
        --counts.computed;  // its own distance again: no new pair
      for (size_t g = 0; g < groups_; ++g) {
        if (!need[g]) continue;
        const size_t end = std::min((g + 1) * group_size, c_count);
        for (size_t p = g * group_size; p < end; ++p) {
          const int id = static_cast<int>(order_[p]);
          if (f[p] < s.best || (f[p] == s.best && s.best_id >= 0 && id < s.best_id)) {
            s.best = f[p];
            s.best_id = id;
          }
        }
      }
      settle(slot, s.best_id >= 0 ? margin_.upper(s.best) : infinity, f,
             Margin::round_up(margin_.computed_error()), assignment);
    }
  }

  // Files the slot's vector under its winner, with upper bound upper, and renews the bounds of
  // the needed groups from lo, the slot's values at each centroid: lower ends of D (brackets) or
  // computed distances, which exceed D by at most `below` (exact distances).
  void settle(size_t slot, double upper, const float* lo, float below, int* assignment) {
    Slot& s = slots_[slot];
    assignment[s.row] = s.best_id;
    if (s.best_id < 0) {
      upper_[s.row] = infinity;  // no usable distance: assigned in full every epoch
      return;
    }
    upper_[s.row] = upper;
    float* lb = lower_.data() + s.row * groups_;
    const size_t best_pos = pos_of(static_cast<size_t>(s.best_id));
    // Needed groups: the least value but the winner's, lowered to a bound on D; NaN marks the
    // others.
    for (size_t g = 0; g < groups_; ++g)
      least_[g] = need_[slot * groups_ + g]
                      ? least_but(lo + g * group_size, best_pos - g * group_size) - below
                      : NAN;
    renew(lb);
    if (s.own < FLT_MAX && s.own_id != s.best_id) {
      // Its old centroid is now one of the others, maybe in a group that was not needed.
      const size_t g = group_of_[static_cast<size_t>(s.own_id)];
      if (!need_[slot * groups_ + g]) lb[g] = std::min(lb[g], margin_.lower(s.own));
    }
  }

  size_t pos_of(size_t id) const { return position_[id]; }

  // Shrinks one vector's group bounds by their groups' drift; returns the smallest.
  float shrink_all(float* lb) const {
    const float* drift = group_drift_.data();
    const __m256 factor = _mm256_set1_ps(margin_.shrink_factor());
    __m256 least = _mm256_set1_ps(INFINITY);
    size_t g = 0;
    for (; g + distance_impl::simd_lanes <= groups_; g += distance_impl::simd_lanes) {
      const __m256 v =
          _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(lb + g), _mm256_loadu_ps(drift + g)), factor);
      _mm256_storeu_ps(lb + g, v);
      least = _mm256_min_ps(least, v);
    }
    float out = horizontal_min(least);
    for (; g < groups_; ++g) {
      lb[g] = margin_.shrunk(lb[g], drift[g]);
      out = std::min(out, lb[g]);
    }
    return out;
  }

  // lb[g] = a lower bound on the distance from least_[g], a lower bound on the squared distance,
  // where that is not NaN: the float root, correctly rounded, then lowered past its rounding.
  void renew(float* lb) const {
    const __m256 factor = _mm256_set1_ps(margin_.shrink_factor());
    const __m256 zero = _mm256_setzero_ps();
    const __m256 square = _mm256_set1_ps(margin_.square());
    size_t g = 0;
    for (; g + distance_impl::simd_lanes <= groups_; g += distance_impl::simd_lanes) {
      const __m256 v = _mm256_loadu_ps(least_.data() + g);
      const __m256 root =
          _mm256_mul_ps(_mm256_sqrt_ps(_mm256_mul_ps(_mm256_max_ps(v, zero), square)), factor);
      _mm256_storeu_ps(
          lb + g, _mm256_blendv_ps(_mm256_loadu_ps(lb + g), root, _mm256_cmp_ps(v, v, _CMP_ORD_Q)));
    }
    for (; g < groups_; ++g)
      if (!std::isnan(least_[g]))
        lb[g] = std::sqrt(std::max(least_[g], 0.0f) * margin_.square()) * margin_.shrink_factor();
  }

  // The smallest of a group's sixteen values, leaving out position skip (when below sixteen).
  static float least_but(const float* v, size_t skip) {
    alignas(32) float copy[group_size];
    const float* src = v;
    if (skip < group_size) {
      std::copy_n(v, group_size, copy);
      copy[skip] = INFINITY;
      src = copy;
    }
    return horizontal_min(_mm256_min_ps(_mm256_loadu_ps(src), _mm256_loadu_ps(src + 8)));
  }

  static float horizontal_min(__m256 v) {
    __m128 m = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_min_ps(m, _mm_movehl_ps(m, m));
    m = _mm_min_ss(m, _mm_shuffle_ps(m, m, 1));
    return _mm_cvtss_f32(m);
  }

  Margin margin_;
  bool cosine_;
  size_t dim_;
  std::vector<size_t> order_;
  size_t groups_;
  std::vector<size_t> group_of_;
  std::vector<double> upper_;
  std::vector<float> lower_;
  std::vector<float> sq_, root_;
  std::vector<double> move_;
  std::vector<float> group_drift_, runner_up_drift_;
  std::vector<size_t> fastest_;
  std::vector<size_t> position_;
  std::vector<Slot> slots_;
  std::vector<char> need_;
  std::vector<float> lo_, hi_, least_;
  std::vector<size_t> shortlist_;
  std::vector<CentroidPanel::BracketRow> rows_;
};

}  // namespace

std::vector<int> lloyd_kmeans(const float* x, size_t n, size_t dim,
                              std::vector<std::vector<float>>& centroids,
                              const KMeansOptions& options) {
  const size_t c_count = centroids.size();
  const bool cosine = distance_impl::visit_kind(
      options.kind, [](auto k) { return Kernel<decltype(k)::value>::cosine; });
  std::unique_ptr<GroupBounds> bounds;
  if (options.prune && c_count > 0 && options.epochs > 0 &&
      Margin(dim, options.margin_scale, cosine).usable())
    bounds = std::make_unique<GroupBounds>(x, n, dim, centroids, options.margin_scale, cosine);

  CentroidPanel panel(options.kind, static_cast<int>(dim));
  std::vector<int> assignment(n, 0);
  std::vector<float> assigned_dist(n);
  std::vector<float> sums(c_count * dim);
  std::vector<int> counts(c_count);
  std::vector<float> previous;
  bool carried = false;  // whether the bounds describe the previous epoch's centroids
  std::vector<std::vector<float>> arranged;
  for (int e = 1; e <= options.epochs; ++e) {
    EpochDistances distances;
    bool assigned = false;
    if (bounds) {
      bounds->arrange(centroids, arranged);
      panel.set_centroids(arranged);
      assigned = distance_impl::visit_kind(options.kind, [&](auto kind) {
        return bounds->assign<decltype(kind)::value>(panel, x, n,
                                                     carried ? previous.data() : nullptr, centroids,
                                                     assignment.data(), distances);
      });
      carried = assigned;
      previous.resize(c_count * dim);
      for (size_t c = 0; c < c_count; ++c)
        std::copy_n(centroids[c].data(), dim, previous.begin() + c * dim);
    }
    if (!assigned) {
      panel.set_centroids(centroids);
      panel.nearest(x, n, assignment.data(), assigned_dist.data());
      distances = EpochDistances{};
      distances.computed = n * c_count;
    }

    std::fill(sums.begin(), sums.end(), 0.0f);
    std::fill(counts.begin(), counts.end(), 0);
    for (size_t i = 0; i < n; ++i) {
      // A vector with no finite distance to any centroid is filed under cluster 0 but left out
      // of the means, so one bad vector cannot turn a centroid into NaN or infinity.
      const int best = assignment[i];
      if (best < 0) {
        assignment[i] = 0;
        continue;
      }
      const float* v = x + i * dim;
      float* row = sums.data() + static_cast<size_t>(best) * dim;
      for (size_t j = 0; j < dim; ++j) row[j] += v[j];
      ++counts[best];
    }
    for (size_t c = 0; c < c_count; ++c) {
      if (counts[c] == 0) continue;
      const float r = 1.0f / static_cast<float>(counts[c]);
      const float* row = sums.data() + c * dim;
      for (size_t j = 0; j < dim; ++j) centroids[c][j] = r * row[j];
    }
    if (options.distances) options.distances->push_back(distances);
    if (options.after_epoch) options.after_epoch(e, assignment);
  }
  return assignment;
}
