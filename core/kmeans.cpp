// Lloyd's K-Means with exact assignments. Each vector carries bounds across epochs, on the
// Euclidean distance or on the chord between directions (cosine), and most distances are skipped
// or bracketed cheaply; every skip is proven against the float32 rounding of the kernel
// (docs/kmeans-bounds.md), so no assignment ever differs from a full pass.
#include "core/kmeans.h"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "kernels/panel.h"

namespace {

using distance_impl::DistanceKind;
using distance_impl::Kernel;

constexpr double infinity = std::numeric_limits<double>::infinity();

// The rounding margins of every bound comparison. Numbers in parentheses are the inequalities of
// docs/kmeans-bounds.md, which derives each one. For Euclidean, eps and alpha of (4); for
// cosine, eps = 0 and alpha_c of (5); s of (1) relates the bounded metric r to D = r^2 / s.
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
  // False for dimensions so large that the float error bound itself fails (15).
  bool usable() const { return usable_; }
  // At least r for a pair whose computed distance is f < FLT_MAX: (6), widened by (11).
  double upper(double f) const {
    return std::sqrt(square_ * (f + abs_) / (1.0 - eps_)) * (1.0 + out_);
  }
  // At most r for a pair whose computed distance is at least f, as a float: (6), (11), (12).
  float lower(double f) const {
    const double t = square_ * (std::min(f, static_cast<double>(FLT_MAX)) - abs_) / (1.0 + eps_);
    return round_down(t > 0.0 ? std::sqrt(t) * (1.0 - out_) : 0.0);
  }
  // At least r for a pair whose D is at most hi (a Euclidean bracket's upper end): (13), (11).
  double upper_from_bracket(float hi) const {
    return std::sqrt(static_cast<double>(hi)) * (1.0 + out_);
  }
  // At least the computed distance of a pair with r <= u: (7), (11).
  double computed_at_most(double u) const {
    return u * u / square_ * (1.0 + eps_) * (1.0 + out_) + abs_;
  }
  // An upper bound after its centroid moved: (9), (11).
  double grown(double u, double move) const { return (u + move) * (1.0 + step_); }
  // A float lower bound after its group drifted, drift rounded up: (9), (12) (a result <= 0
  // bounds nothing).
  float shrunk(float l, float drift) const { return (l - drift) * shrink_; }
  float shrink_factor() const { return shrink_; }
  // r^2 / D: 1 for Euclidean, 2 for cosine (a power of two, so multiplying by it is exact).
  float square() const { return static_cast<float>(square_); }
  // At least |f - D| for a cosine pair: alpha_c of (5).
  double computed_error() const { return abs_; }
  // The brackets' error coefficient kappa and floor phi of (13).
  float kappa() const { return kappa_; }
  float floor() const { return floor_; }
  // At least how far the centroid's point moved from o to c: the centroid itself (Euclidean) or
  // its direction on the unit sphere (cosine), (2) and (10).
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
constexpr size_t group_size = DistancePanel::block_stripes * distance_impl::simd_lanes;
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

float horizontal_min(__m256 v) {
  __m128 m = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_min_ps(m, _mm_movehl_ps(m, m));
  m = _mm_min_ss(m, _mm_shuffle_ps(m, m, 1));
  return _mm_cvtss_f32(m);
}

// The smallest of a group's sixteen values, leaving out position skip (when below sixteen).
float least_but(const float* v, size_t skip) {
  alignas(32) float copy[group_size];
  const float* src = v;
  if (skip < group_size) {
    std::copy_n(v, group_size, copy);
    copy[skip] = INFINITY;
    src = copy;
  }
  return horizontal_min(_mm256_min_ps(_mm256_loadu_ps(src), _mm256_loadu_ps(src + 8)));
}

// How far each centroid moved in the last update, and per group the largest and second largest
// move: what every vector's bounds are moved by (9).
class CentroidMoves {
 public:
  // Measures the moves from previous (flat, by id) to centroids; group_of maps ids to groups.
  void measure(const Margin& margin, const float* previous,
               const std::vector<std::vector<float>>& centroids,
               const std::vector<size_t>& group_of, size_t groups) {
    const size_t c_count = centroids.size();
    const size_t dim = c_count > 0 ? centroids[0].size() : 0;
    move_.resize(c_count);
    std::vector<double> group_move(groups, 0.0), runner_up_move(groups, 0.0);
    fastest_.assign(groups, c_count);
    for (size_t c = 0; c < c_count; ++c) {
      const double m = margin.movement(previous + c * dim, centroids[c].data(), dim);
      move_[c] = m;
      const size_t g = group_of[c];
      if (fastest_[g] == c_count || m > group_move[g]) {
        runner_up_move[g] = group_move[g];
        group_move[g] = m;
        fastest_[g] = c;
      } else {
        runner_up_move[g] = std::max(runner_up_move[g], m);
      }
    }
    drift_.resize(groups);
    runner_up_drift_.resize(groups);
    for (size_t g = 0; g < groups; ++g) {  // (12): drifts rounded upwards
      drift_[g] = Margin::round_up(group_move[g]);
      runner_up_drift_[g] = Margin::round_up(runner_up_move[g]);
    }
  }

  double move(size_t c) const { return move_[c]; }
  // Per group, the largest move: how far a lower bound to the group can fall.
  const float* drifts() const { return drift_.data(); }
  // How far the lower bound of group g can fall for a vector whose centroid c is in g: the
  // largest move of the others (9), the runner-up's when c moved the most.
  float drift_beside(size_t g, size_t c) const {
    return c == fastest_[g] ? runner_up_drift_[g] : drift_[g];
  }

 private:
  std::vector<double> move_;
  std::vector<float> drift_, runner_up_drift_;
  std::vector<size_t> fastest_;
};

// The bounds each vector carries from epoch to epoch: an upper bound on r (1) to its centroid
// (+inf: none, the vector is assigned in full) and per group a lower bound on r to every member
// but its centroid; and its squared norm and norm bound, which decide whether bounds hold (15)
// and feed the brackets.
class VectorBounds {
 public:
  VectorBounds(const float* x, size_t n, size_t dim, size_t groups)
      : groups_(groups), upper_(n, infinity), lower_(n * groups), sq_(n), root_(n) {
    for (size_t i = 0; i < n; ++i) norm_bound(x + i * dim, dim, sq_[i], root_[i]);
  }

  double& upper(size_t i) { return upper_[i]; }
  float* lower(size_t i) { return lower_.data() + i * groups_; }
  float sq(size_t i) const { return sq_[i]; }
  float root(size_t i) const { return root_[i]; }
  void forget_all() { std::fill(upper_.begin(), upper_.end(), infinity); }

  // Moves vector i's bounds by the centroids' moves (9), its centroid being a in group ga, with
  // (11) and (12); returns the smallest lower bound.
  float move(size_t i, size_t a, size_t ga, const CentroidMoves& moves, const Margin& margin) {
    upper_[i] = margin.grown(upper_[i], moves.move(a));
    float* lb = lower(i);
    const float lb_own = margin.shrunk(lb[ga], moves.drift_beside(ga, a));
    lb[ga] = lb_own + moves.drifts()[ga];  // shrinks by its own drift below
    float lb_min = shrink_all(lb, moves.drifts(), margin);
    lb[ga] = lb_own;
    return std::min(lb_min, lb_own);
  }

  // lb[g] = a lower bound on r from least[g], a lower bound on D, wherever that is not NaN:
  // r = sqrt(s D) (1), the float root correctly rounded, then lowered past its rounding (12).
  void renew(size_t i, const float* least, const Margin& margin) {
    float* lb = lower(i);
    const __m256 factor = _mm256_set1_ps(margin.shrink_factor());
    const __m256 zero = _mm256_setzero_ps();
    const __m256 square = _mm256_set1_ps(margin.square());
    size_t g = 0;
    for (; g + distance_impl::simd_lanes <= groups_; g += distance_impl::simd_lanes) {
      const __m256 v = _mm256_loadu_ps(least + g);
      const __m256 root =
          _mm256_mul_ps(_mm256_sqrt_ps(_mm256_mul_ps(_mm256_max_ps(v, zero), square)), factor);
      _mm256_storeu_ps(
          lb + g, _mm256_blendv_ps(_mm256_loadu_ps(lb + g), root, _mm256_cmp_ps(v, v, _CMP_ORD_Q)));
    }
    for (; g < groups_; ++g)
      if (!std::isnan(least[g]))
        lb[g] = std::sqrt(std::max(least[g], 0.0f) * margin.square()) * margin.shrink_factor();
  }

 private:
  // Shrinks one vector's group bounds by their groups' drift (9), (12); returns the smallest.
  float shrink_all(float* lb, const float* drift, const Margin& margin) const {
    const __m256 factor = _mm256_set1_ps(margin.shrink_factor());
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
      lb[g] = margin.shrunk(lb[g], drift[g]);
      out = std::min(out, lb[g]);
    }
    return out;
  }

  size_t groups_;
  std::vector<double> upper_;
  std::vector<float> lower_;
  std::vector<float> sq_, root_;
};

// The working state of one chunk of vectors whose bounds failed: which groups each needs, and
// per vector and centroid slot the bracket's lower end (Euclidean) or the exact distance
// (cosine). Reused from chunk to chunk.
class ChunkScratch {
 public:
  struct Slot {
    size_t row;
    float own;          // computed distance to its previous centroid below FLT_MAX, or FLT_MAX
    int own_id;         // that centroid
    bool own_computed;  // whether that distance was computed (and counted) already
    float best;
    int best_id;
  };

  void reset(size_t groups) {
    groups_ = groups;
    need_.resize(chunk_rows * groups);
    lo_.resize(chunk_rows * groups * group_size);
    hi_.resize(chunk_rows);
    least_.resize(groups);
    slots_.clear();
  }

  // Adds a vector that needs the groups for which needs(g) is true. One that needs nearly all
  // is given all: a sweep of the whole panel costs less than one call per group, and bracketing
  // a group it could skip only renews that group's bound.
  template <class Needs>
  void add(const Slot& s, Needs needs) {
    const size_t slot = slots_.size();
    slots_.push_back(s);
    size_t count = 0;
    for (size_t g = 0; g < groups_; ++g) {
      need_[slot * groups_ + g] = needs(g);
      count += need_[slot * groups_ + g];
    }
    const bool all = 4 * count >= 3 * groups_;
    if (all) std::fill_n(need_.begin() + slot * groups_, groups_, 1);
    all_.resize(slot + 1);
    all_[slot] = all;
  }
  bool full() const { return slots_.size() == chunk_rows; }
  size_t size() const { return slots_.size(); }
  void clear() { slots_.clear(); }
  // Whether vector k needs every group (always in the first epoch, or after a restart).
  bool needs_all(size_t k) const { return all_[k] != 0; }

  Slot& slot(size_t k) { return slots_[k]; }
  bool needs(size_t k, size_t g) const { return need_[k * groups_ + g] != 0; }
  // The values of vector k at the centroid slots: group g's sixteen from lo(k) + g * 16.
  float* lo(size_t k) { return lo_.data() + k * groups_ * group_size; }
  float& hi(size_t k) { return hi_[k]; }
  float* least() { return least_.data(); }
  std::vector<size_t>& shortlist() { return shortlist_; }
  std::vector<DistancePanel::BracketRow>& rows() { return rows_; }

 private:
  size_t groups_ = 0;
  std::vector<char> all_;
  std::vector<Slot> slots_;
  std::vector<char> need_;
  std::vector<float> lo_, hi_, least_;
  std::vector<size_t> shortlist_;
  std::vector<DistancePanel::BracketRow> rows_;
};

// Assigns vectors with the bounds (Yinyang K-Means with the groups' bounds only). A vector whose
// smallest group bound passes (8) keeps its centroid. Otherwise the groups that fail (8) are
// bracketed (Euclidean, (13)-(14)) or computed exactly (cosine) a chunk of vectors at a time,
// the first centroid at the smallest distance wins, and the bounds are renewed.
class PrunedPass {
 public:
  PrunedPass(const float* x, size_t n, size_t dim, const std::vector<std::vector<float>>& start,
             double margin_scale, bool cosine)
      : margin_(dim, margin_scale, cosine),
        cosine_(cosine),
        dim_(dim),
        order_(spatial_order(cosine ? directions(start) : start, dim)),
        groups_((start.size() + group_size - 1) / group_size),
        group_of_(start.size()),
        position_(start.size()),
        bounds_(x, n, dim, groups_) {
    for (size_t p = 0; p < order_.size(); ++p) {
      group_of_[order_[p]] = p / group_size;
      position_[order_[p]] = p;
    }
  }

  // The bounds that do not hold for the centroids of the assignment just made, each vector's
  // r (1) to them computed in double and given a relative slack far below any margin.
  uint64_t broken_bounds(const float* x, size_t n, const std::vector<std::vector<float>>& centroids,
                         const int* assignment) {
    const size_t c_count = centroids.size();
    std::vector<std::vector<double>> points(c_count, std::vector<double>(dim_));
    for (size_t c = 0; c < c_count; ++c) unit_or_same(centroids[c].data(), points[c].data());
    std::vector<double> v(dim_);
    uint64_t broken = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!(bounds_.upper(i) < infinity)) continue;
      unit_or_same(x + i * dim_, v.data());
      const size_t a = static_cast<size_t>(assignment[i]);
      const float* lb = bounds_.lower(i);
      for (size_t c = 0; c < c_count; ++c) {
        double s = 0.0;
        for (size_t j = 0; j < dim_; ++j) s += (v[j] - points[c][j]) * (v[j] - points[c][j]);
        const double r = std::sqrt(s);
        if (c == a ? bounds_.upper(i) < r * (1.0 - 1e-9)
                   : static_cast<double>(lb[group_of_[c]]) > r * (1.0 + 1e-9))
          ++broken;
      }
    }
    return broken;
  }

  // The centroids in the panel's order: group g is slots g * group_size onwards.
  void arrange(const std::vector<std::vector<float>>& centroids,
               std::vector<std::vector<float>>& out) const {
    out.resize(order_.size());
    for (size_t p = 0; p < order_.size(); ++p) out[p] = centroids[order_[p]];
  }

  // Assigns every vector to the centroids in the panel (arranged), given the centroids of the
  // previous epoch (flat, by id) or null when no bound carries over. Returns false, assigning
  // nothing, when some centroid is out of the bounds' range (15); the caller then takes the
  // full pass.
  template <DistanceKind kind>
  bool assign(const DistancePanel& panel, const float* x, size_t n, const float* previous,
              const std::vector<std::vector<float>>& centroids, int* assignment,
              EpochDistances& counts) {
    const size_t c_count = centroids.size();
    for (size_t p = 0; p < c_count; ++p)
      if (!boundable(panel.sq_norms()[p])) {
        bounds_.forget_all();
        return false;
      }
    if (previous != nullptr) moves_.measure(margin_, previous, centroids, group_of_, groups_);
    chunk_.reset(groups_);
    for (size_t i = 0; i < n; ++i) {
      double threshold = infinity;
      float own = FLT_MAX;
      bool own_computed = false;
      const float* v = x + i * dim_;
      if (previous != nullptr && bounds_.upper(i) < infinity) {
        const size_t a = static_cast<size_t>(assignment[i]);
        const float lb_min = bounds_.move(i, a, group_of_[a], moves_, margin_);
        const double f_bound = margin_.computed_at_most(bounds_.upper(i));   // (7)
        if (f_bound < FLT_MAX && lb_min > margin_.upper(f_bound)) continue;  // (8)
        // The loose upper bound failed: the exact distance to its own centroid may still do.
        own = distance_impl::distance<kind>(v, centroids[a].data(), static_cast<int>(dim_));
        ++counts.computed;
        own_computed = true;
        if (own < FLT_MAX) {
          threshold = margin_.upper(own);  // (6), (8)
          bounds_.upper(i) = threshold;
          if (lb_min > threshold) continue;
        } else {
          own = FLT_MAX;
        }
      }
      if (!boundable(bounds_.sq(i))) {
        exact_all<kind>(v, centroids, assignment[i], counts);
        bounds_.upper(i) = infinity;          // never bounded: it takes this path every epoch
        if (own_computed) --counts.computed;  // its own distance again: no new pair
        continue;
      }
      const float* lb = bounds_.lower(i);
      chunk_.add({i, own, assignment[i], own_computed, FLT_MAX, -1},
                 [&](size_t g) { return threshold == infinity || !(lb[g] > threshold); });
      if (chunk_.full()) flush<kind>(panel, x, centroids, assignment, counts);
    }
    flush<kind>(panel, x, centroids, assignment, counts);
    counts.skipped = n * c_count - counts.computed;
    return true;
  }

 private:
  using Slot = ChunkScratch::Slot;

  // Whether the bounds hold for a vector or centroid of this squared norm (from norm_bound), (15):
  // for Euclidean the cheaper form's, finite and far from overflowing anywhere in it; for cosine
  // the kernel's, far from both overflow and underflow, so never at the zero-norm rule.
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

  // The point whose distances r (1) measures: the vector itself, or its direction for cosine.
  void unit_or_same(const float* v, double* out) const {
    const double scale = cosine_ ? 1.0 / std::sqrt(Margin::sum_of_squares(v, dim_)) : 1.0;
    for (size_t j = 0; j < dim_; ++j) out[j] = v[j] * scale;
  }

  // A vector out of the bounds' range: every distance exact, in centroid order.
  template <DistanceKind kind>
  void exact_all(const float* v, const std::vector<std::vector<float>>& centroids, int& best,
                 EpochDistances& counts) const {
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
  }

  // Brackets (Euclidean) or computes exactly (cosine) the needed groups of the chunk's vectors,
  // then picks each vector's winner and renews its bounds.
  template <DistanceKind kind>
  void flush(const DistancePanel& panel, const float* x,
             const std::vector<std::vector<float>>& centroids, int* assignment,
             EpochDistances& counts) {
    const size_t m = chunk_.size();
    if (m == 0) return;
    const size_t c_count = centroids.size();
    for (size_t k = 0; k < m; ++k) {
      Slot& s = chunk_.slot(k);
      s.best = s.own;
      s.best_id = s.own < FLT_MAX ? s.own_id : -1;
      chunk_.hi(k) = s.own;
    }
    // A last group of at most eight centroids has one panel group: its other half never counts.
    if (c_count % group_size != 0 && c_count % group_size <= distance_impl::simd_lanes)
      for (size_t k = 0; k < m; ++k)
        std::fill_n(chunk_.lo(k) + (groups_ - 1) * group_size + distance_impl::simd_lanes,
                    distance_impl::simd_lanes, INFINITY);
    std::vector<DistancePanel::BracketRow>& rows = chunk_.rows();
    rows.resize(m);
    auto sweep = [&](size_t count, size_t g_begin, size_t g_end) {
      const size_t p_begin = g_begin * DistancePanel::block_stripes,
                   p_end = std::min(g_end * DistancePanel::block_stripes, panel.num_stripes());
      const size_t members = std::min(g_end * group_size, c_count) - g_begin * group_size;
      if (cosine_) {
        // The exact kernel costs no more than a bracket here: the norms are known already.
        panel.distances(rows.data(), count, p_begin, p_end);
        counts.computed += count * members;
      } else {
        panel.bracket(rows.data(), count, p_begin, p_end, margin_.kappa(), margin_.floor());
        counts.bracketed += count * members;
      }
    };
    auto row_of = [&](size_t k, size_t g) {
      const size_t i = chunk_.slot(k).row;
      return DistancePanel::BracketRow{x + i * dim_, bounds_.sq(i), bounds_.root(i),
                                       chunk_.lo(k) + g * group_size, &chunk_.hi(k)};
    };
    // The vectors that need every group in one sweep of the whole panel, the others group by
    // group.
    size_t count = 0;
    for (size_t k = 0; k < m; ++k)
      if (chunk_.needs_all(k)) rows[count++] = row_of(k, 0);
    if (count > 0) sweep(count, 0, groups_);
    if (count < m)
      for (size_t g = 0; g < groups_; ++g) {
        count = 0;
        for (size_t k = 0; k < m; ++k)
          if (!chunk_.needs_all(k) && chunk_.needs(k, g)) rows[count++] = row_of(k, g);
        if (count > 0) sweep(count, g, g + 1);
      }
    if (cosine_) {
      for (size_t k = 0; k < m; ++k) pick_exact(k, assignment, counts);
    } else {
      for (size_t k = 0; k < m; ++k) pick_bracketed<kind>(k, x, centroids, assignment, counts);
    }
    chunk_.clear();
  }

  // Euclidean (14): the centroids whose bracket reaches below the smallest upper end are the
  // candidates; a lone one wins outright, several are computed by the exact kernel.
  template <DistanceKind kind>
  void pick_bracketed(size_t k, const float* x, const std::vector<std::vector<float>>& centroids,
                      int* assignment, EpochDistances& counts) {
    Slot& s = chunk_.slot(k);
    const __m256 reach = _mm256_set1_ps(chunk_.hi(k));
    const float* lo = chunk_.lo(k);
    std::vector<size_t>& shortlist = chunk_.shortlist();
    shortlist.clear();
    for (size_t g = 0; g < groups_; ++g) {
      if (!chunk_.needs(k, g)) continue;
      for (size_t half = 0; half < 2; ++half) {
        const size_t p0 = g * group_size + half * distance_impl::simd_lanes;
        unsigned mask = static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(lo + p0), reach, _CMP_LE_OQ)));
        for (; mask != 0; mask &= mask - 1) {
          const size_t p = p0 + static_cast<size_t>(__builtin_ctz(mask));
          if (!(s.own_computed && static_cast<int>(order_[p]) == s.own_id))  // known already
            shortlist.push_back(p);
        }
      }
    }
    double upper;
    if (shortlist.size() == 1 && s.best_id < 0) {
      // The only centroid that can be nearest: no exact distance needed, and the bracket's
      // upper end, the smallest of all, bounds its distance (13).
      s.best_id = static_cast<int>(order_[shortlist[0]]);
      upper = margin_.upper_from_bracket(chunk_.hi(k));
    } else {
      for (const size_t p : shortlist) {
        const int id = static_cast<int>(order_[p]);
        const float d = distance_impl::distance<kind>(x + s.row * dim_, centroids[order_[p]].data(),
                                                      static_cast<int>(dim_));
        ++counts.computed;
        if (d < s.best || (d == s.best && s.best_id >= 0 && id < s.best_id)) {
          s.best = d;
          s.best_id = id;
        }
      }
      upper = s.best_id >= 0 ? margin_.upper(s.best) : infinity;  // (6)
    }
    settle(k, upper, /*below=*/0.0f, assignment);
  }

  // Cosine: exact distances to every centroid of the needed groups; the first centroid at the
  // smallest distance wins, as in the full pass, and the distances renew the bounds by (5), (6).
  void pick_exact(size_t k, int* assignment, EpochDistances& counts) {
    Slot& s = chunk_.slot(k);
    const float* f = chunk_.lo(k);
    if (s.own_computed && chunk_.needs(k, group_of_[static_cast<size_t>(s.own_id)]))
      --counts.computed;  // its own distance again: no new pair
    // The smallest value first (padding slots hold +inf, NaN never counts), then the lowest id
    // among the slots that hold it: slots are in panel order, not id order.
    __m256 least = _mm256_set1_ps(s.best);
    for (size_t g = 0; g < groups_; ++g) {
      if (!chunk_.needs(k, g)) continue;
      const float* v = f + g * group_size;
      least = _mm256_min_ps(_mm256_loadu_ps(v), least);  // a NaN in v: least stays
      least = _mm256_min_ps(_mm256_loadu_ps(v + distance_impl::simd_lanes), least);
    }
    const float best = horizontal_min(least);
    if (best < s.best) s.best_id = -1;  // a new smallest value: the own centroid no longer ties
    if (best < s.best || s.best_id >= 0) {
      const __m256 target = _mm256_set1_ps(best);
      for (size_t g = 0; g < groups_; ++g) {
        if (!chunk_.needs(k, g)) continue;
        for (size_t half = 0; half < 2; ++half) {
          const size_t p0 = g * group_size + half * distance_impl::simd_lanes;
          unsigned mask = static_cast<unsigned>(
              _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(f + p0), target, _CMP_EQ_OQ)));
          for (; mask != 0; mask &= mask - 1) {
            const int id = static_cast<int>(order_[p0 + static_cast<size_t>(__builtin_ctz(mask))]);
            if (s.best_id < 0 || id < s.best_id) s.best_id = id;
          }
        }
      }
      s.best = best;
    }
    settle(k, s.best_id >= 0 ? margin_.upper(s.best) : infinity,
           Margin::round_up(margin_.computed_error()), assignment);
  }

  // Files vector k of the chunk under its winner, with upper bound upper, and renews the lower
  // bounds of its needed groups from its values at each centroid: lower ends of D (brackets) or
  // computed distances, which exceed D by at most `below` (5).
  void settle(size_t k, double upper, float below, int* assignment) {
    Slot& s = chunk_.slot(k);
    assignment[s.row] = s.best_id;
    if (s.best_id < 0) {
      bounds_.upper(s.row) = infinity;  // no usable distance: assigned in full every epoch
      return;
    }
    bounds_.upper(s.row) = upper;
    const float* lo = chunk_.lo(k);
    float* least = chunk_.least();
    const size_t best_pos = position_[static_cast<size_t>(s.best_id)];
    // Needed groups: the least value but the winner's, lowered to a bound on D; NaN marks the
    // others, whose bounds stay.
    for (size_t g = 0; g < groups_; ++g)
      least[g] = chunk_.needs(k, g)
                     ? least_but(lo + g * group_size, best_pos - g * group_size) - below
                     : NAN;
    bounds_.renew(s.row, least, margin_);
    if (s.own < FLT_MAX && s.own_id != s.best_id) {
      // Its old centroid is now one of the others, maybe in a group that was not needed.
      const size_t g = group_of_[static_cast<size_t>(s.own_id)];
      float* lb = bounds_.lower(s.row);
      if (!chunk_.needs(k, g)) lb[g] = std::min(lb[g], margin_.lower(s.own));
    }
  }

  Margin margin_;
  bool cosine_;
  size_t dim_;
  std::vector<size_t> order_;  // centroid ids in panel order
  size_t groups_;
  std::vector<size_t> group_of_;  // by centroid id
  std::vector<size_t> position_;  // by centroid id: its panel slot
  VectorBounds bounds_;
  CentroidMoves moves_;
  ChunkScratch chunk_;
};

}  // namespace

void nearest_centroids(const float* x, size_t n, size_t dim,
                       const std::vector<std::vector<float>>& centroids, DistanceKind kind,
                       int* best) {
  const bool cosine =
      distance_impl::visit_kind(kind, [](auto k) { return Kernel<decltype(k)::value>::cosine; });
  DistancePanel panel(kind, static_cast<int>(dim));
  if (!centroids.empty() && n > 0 && Margin(dim, 1.0, cosine).usable()) {
    PrunedPass bounds(x, n, dim, centroids, 1.0, cosine);
    std::vector<std::vector<float>> arranged;
    bounds.arrange(centroids, arranged);
    panel.set_vectors(arranged);
    EpochDistances counts;
    const bool assigned = distance_impl::visit_kind(kind, [&](auto k) {
      return bounds.assign<decltype(k)::value>(panel, x, n, nullptr, centroids, best, counts);
    });
    if (assigned) return;
  }
  panel.set_vectors(centroids);
  std::vector<float> best_dist(n);
  panel.nearest(x, n, best, best_dist.data());
}

std::vector<int> lloyd_kmeans(const float* x, size_t n, size_t dim,
                              std::vector<std::vector<float>>& centroids,
                              const KMeansOptions& options) {
  const size_t c_count = centroids.size();
  const bool cosine = distance_impl::visit_kind(
      options.kind, [](auto k) { return Kernel<decltype(k)::value>::cosine; });
  std::unique_ptr<PrunedPass> bounds;
  if (options.prune && c_count > 0 && options.epochs > 0 &&
      Margin(dim, options.margin_scale, cosine).usable())
    bounds = std::make_unique<PrunedPass>(x, n, dim, centroids, options.margin_scale, cosine);

  DistancePanel panel(options.kind, static_cast<int>(dim));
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
      panel.set_vectors(arranged);
      assigned = distance_impl::visit_kind(options.kind, [&](auto kind) {
        return bounds->assign<decltype(kind)::value>(panel, x, n,
                                                     carried ? previous.data() : nullptr, centroids,
                                                     assignment.data(), distances);
      });
      carried = assigned;
      if (assigned && options.check_bounds)
        distances.broken_bounds = bounds->broken_bounds(x, n, centroids, assignment.data());
      previous.resize(c_count * dim);
      for (size_t c = 0; c < c_count; ++c)
        std::copy_n(centroids[c].data(), dim, previous.begin() + c * dim);
    }
    if (!assigned) {
      panel.set_vectors(centroids);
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

void check_cluster_count(size_t n, int num_clusters) {
  if (num_clusters > 0 && n < static_cast<size_t>(num_clusters))
    throw std::runtime_error("Not enough vectors to fill " + std::to_string(num_clusters) +
                             " clusters.");
  if (num_clusters == 0 && n > 0)
    throw std::runtime_error("Cannot index " + std::to_string(n) + " vectors in 0 clusters.");
}

IvfTraining train_ivf(const float* x, size_t n, size_t dim, int num_clusters,
                      const KMeansOptions& options) {
  IvfTraining out;
  out.centroids.resize(static_cast<size_t>(num_clusters));  // negative: std::length_error
  const size_t c_count = out.centroids.size();

  std::vector<int> perm(n);
  std::iota(perm.begin(), perm.end(), 0);
  unsigned seed;
  {
    std::random_device device;
    seed = device();
  }
  std::mt19937 gen(seed);
  std::shuffle(perm.begin(), perm.end(), gen);
  for (size_t c = 0; c < c_count; ++c) {
    const float* v = x + static_cast<size_t>(perm[c]) * dim;
    out.centroids[c].assign(v, v + dim);
  }

  // Every assignment is the selected kernel's nearest centroid, bit for bit; pruning only skips
  // distances that provably cannot change it.
  const std::vector<int> assignment = lloyd_kmeans(x, n, dim, out.centroids, options);
  out.lists.resize(c_count);
  for (size_t i = 0; i < n; ++i) out.lists[assignment[i]].push_back(static_cast<int>(i));
  return out;
}
