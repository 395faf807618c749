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
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/pool.h"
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

// Vectors per unit of parallel work: a few chunks, enough to amortise a unit's start, few enough
// that the last units of a pass leave no worker idle for long.
constexpr size_t block_rows = 4 * chunk_rows;

// Runs work(begin, end) over consecutive blocks of at most block_rows of [0, n) on the pool.
template <class Work>
void for_blocks(const Parallel& parallel, size_t n, const Work& work) {
  pool::run_blocks(
      parallel.threads, n, block_rows,
      [&](size_t first, size_t count) { work(first, first + count); }, parallel.check);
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
  VectorBounds(const float* x, size_t n, size_t dim, size_t groups, const Parallel& parallel)
      : groups_(groups), upper_(n, infinity), lower_(n * groups), sq_(n), root_(n) {
    for_blocks(parallel, n, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) norm_bound(x + i * dim, dim, sq_[i], root_[i]);
    });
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

// What the driver and the picks of a pruned pass share: the margins, the panel's order of the
// centroids and their groups, and every vector's bounds.
struct PassState {
  PassState(const float* x, size_t n, size_t dim, const std::vector<std::vector<float>>& start,
            double margin_scale, bool cosine, const Parallel& parallel)
      : margin(dim, margin_scale, cosine),
        dim(dim),
        order(spatial_order(cosine ? directions(start) : start, dim)),
        groups((start.size() + group_size - 1) / group_size),
        group_of(start.size()),
        position(start.size()),
        bounds(x, n, dim, groups, parallel) {
    for (size_t p = 0; p < order.size(); ++p) {
      group_of[order[p]] = p / group_size;
      position[order[p]] = p;
    }
  }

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

  // Files vector k of the chunk under its winner, with upper bound upper, and renews the lower
  // bounds of its needed groups from its values at each centroid: lower ends of D (brackets) or
  // computed distances, which exceed D by at most `below` (5).
  void settle(ChunkScratch& chunk, size_t k, double upper, float below, int* assignment) {
    ChunkScratch::Slot& s = chunk.slot(k);
    assignment[s.row] = s.best_id;
    if (s.best_id < 0) {
      bounds.upper(s.row) = infinity;  // no usable distance: assigned in full every epoch
      return;
    }
    bounds.upper(s.row) = upper;
    const float* lo = chunk.lo(k);
    float* least = chunk.least();
    const size_t best_pos = position[static_cast<size_t>(s.best_id)];
    // Needed groups: the least value but the winner's, lowered to a bound on D; NaN marks the
    // others, whose bounds stay.
    for (size_t g = 0; g < groups; ++g)
      least[g] = chunk.needs(k, g)
                     ? least_but(lo + g * group_size, best_pos - g * group_size) - below
                     : NAN;
    bounds.renew(s.row, least, margin);
    if (s.own < FLT_MAX && s.own_id != s.best_id) {
      // Its old centroid is now one of the others, maybe in a group that was not needed.
      const size_t g = group_of[static_cast<size_t>(s.own_id)];
      float* lb = bounds.lower(s.row);
      if (!chunk.needs(k, g)) lb[g] = std::min(lb[g], margin.lower(s.own));
    }
  }

  Margin margin;
  size_t dim;
  std::vector<size_t> order;  // centroid ids in panel order
  size_t groups;
  std::vector<size_t> group_of;  // by centroid id
  std::vector<size_t> position;  // by centroid id: its panel slot
  VectorBounds bounds;
};

// The Euclidean pick (13)-(14): the needed groups are bracketed by the cheaper form; the
// centroids whose bracket reaches below the smallest upper end are the candidates, a lone one
// wins outright, several are computed by the exact kernel.
struct EuclideanPick {
  static constexpr bool cosine = false;

  // Whether the bounds hold for a vector or centroid of this squared norm (from norm_bound), (15):
  // the cheaper form's, finite and far from overflowing anywhere in it.
  static bool boundable(float sq) { return sq <= 1e30f; }

  static void sweep(const PassState& state, const DistancePanel& panel,
                    const DistancePanel::BracketRow* rows, size_t count, size_t p_begin,
                    size_t p_end, size_t members, EpochDistances& counts) {
    panel.bracket(rows, count, p_begin, p_end, state.margin.kappa(), state.margin.floor());
    counts.bracketed += count * members;
  }

  template <DistanceKind kind>
  static void pick(PassState& state, ChunkScratch& chunk, size_t k, const float* x,
                   const std::vector<std::vector<float>>& centroids, int* assignment,
                   EpochDistances& counts) {
    ChunkScratch::Slot& s = chunk.slot(k);
    const __m256 reach = _mm256_set1_ps(chunk.hi(k));
    const float* lo = chunk.lo(k);
    std::vector<size_t>& shortlist = chunk.shortlist();
    shortlist.clear();
    for (size_t g = 0; g < state.groups; ++g) {
      if (!chunk.needs(k, g)) continue;
      for (size_t half = 0; half < 2; ++half) {
        const size_t p0 = g * group_size + half * distance_impl::simd_lanes;
        unsigned mask = static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(lo + p0), reach, _CMP_LE_OQ)));
        for (; mask != 0; mask &= mask - 1) {
          const size_t p = p0 + static_cast<size_t>(__builtin_ctz(mask));
          if (!(s.own_computed && static_cast<int>(state.order[p]) == s.own_id))  // known already
            shortlist.push_back(p);
        }
      }
    }
    double upper;
    if (shortlist.size() == 1 && s.best_id < 0) {
      // The only centroid that can be nearest: no exact distance needed, and the bracket's
      // upper end, the smallest of all, bounds its distance (13).
      s.best_id = static_cast<int>(state.order[shortlist[0]]);
      upper = state.margin.upper_from_bracket(chunk.hi(k));
    } else {
      for (const size_t p : shortlist) {
        const int id = static_cast<int>(state.order[p]);
        const float d = distance_impl::distance<kind>(
            x + s.row * state.dim, centroids[state.order[p]].data(), static_cast<int>(state.dim));
        ++counts.computed;
        if (d < s.best || (d == s.best && s.best_id >= 0 && id < s.best_id)) {
          s.best = d;
          s.best_id = id;
        }
      }
      upper = s.best_id >= 0 ? state.margin.upper(s.best) : infinity;  // (6)
    }
    state.settle(chunk, k, upper, /*below=*/0.0f, assignment);
  }
};

// The cosine pick (5)-(6): exact distances to every centroid of the needed groups (the exact
// kernel costs no more than a bracket there: the norms are known already); the first centroid
// at the smallest distance wins, as in the full pass, and the distances renew the bounds.
struct CosinePick {
  static constexpr bool cosine = true;

  // The kernel's bounds hold far from both overflow and underflow, so never at the zero-norm
  // rule (15).
  static bool boundable(float sq) { return sq >= 0x1p-38f && sq <= 0x1p98f; }

  static void sweep(const PassState&, const DistancePanel& panel,
                    const DistancePanel::BracketRow* rows, size_t count, size_t p_begin,
                    size_t p_end, size_t members, EpochDistances& counts) {
    panel.distances(rows, count, p_begin, p_end);
    counts.computed += count * members;
  }

  template <DistanceKind>
  static void pick(PassState& state, ChunkScratch& chunk, size_t k, const float*,
                   const std::vector<std::vector<float>>&, int* assignment,
                   EpochDistances& counts) {
    ChunkScratch::Slot& s = chunk.slot(k);
    const float* f = chunk.lo(k);
    if (s.own_computed && chunk.needs(k, state.group_of[static_cast<size_t>(s.own_id)]))
      --counts.computed;  // its own distance again: no new pair
    // The smallest value first (padding slots hold +inf, NaN never counts), then the lowest id
    // among the slots that hold it: slots are in panel order, not id order.
    __m256 least = _mm256_set1_ps(s.best);
    for (size_t g = 0; g < state.groups; ++g) {
      if (!chunk.needs(k, g)) continue;
      const float* v = f + g * group_size;
      least = _mm256_min_ps(_mm256_loadu_ps(v), least);  // a NaN in v: least stays
      least = _mm256_min_ps(_mm256_loadu_ps(v + distance_impl::simd_lanes), least);
    }
    const float best = horizontal_min(least);
    if (best < s.best) s.best_id = -1;  // a new smallest value: the own centroid no longer ties
    if (best < s.best || s.best_id >= 0) {
      const __m256 target = _mm256_set1_ps(best);
      for (size_t g = 0; g < state.groups; ++g) {
        if (!chunk.needs(k, g)) continue;
        for (size_t half = 0; half < 2; ++half) {
          const size_t p0 = g * group_size + half * distance_impl::simd_lanes;
          unsigned mask = static_cast<unsigned>(
              _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(f + p0), target, _CMP_EQ_OQ)));
          for (; mask != 0; mask &= mask - 1) {
            const int id =
                static_cast<int>(state.order[p0 + static_cast<size_t>(__builtin_ctz(mask))]);
            if (s.best_id < 0 || id < s.best_id) s.best_id = id;
          }
        }
      }
      s.best = best;
    }
    state.settle(chunk, k, s.best_id >= 0 ? state.margin.upper(s.best) : infinity,
                 Margin::round_up(state.margin.computed_error()), assignment);
  }
};

// An assignment pass with bounds, whichever metric it bounds.
class BoundedPass {
 public:
  virtual ~BoundedPass() = default;
  // The centroids in the panel's order: group g is slots g * group_size onwards.
  virtual void arrange(const std::vector<std::vector<float>>& centroids,
                       std::vector<std::vector<float>>& out) const = 0;
  // Assigns every vector to the centroids in the panel (arranged), given the centroids of the
  // previous epoch (flat, by id) or null when no bound carries over. Returns false, assigning
  // nothing, when some centroid is out of the bounds' range (15); the caller then takes the
  // full pass.
  virtual bool assign(DistanceKind kind, const DistancePanel& panel, const float* x, size_t n,
                      const float* previous, const std::vector<std::vector<float>>& centroids,
                      int* assignment, EpochDistances& counts, const Parallel& parallel) = 0;
  // The bounds that do not hold for the centroids of the assignment just made.
  virtual uint64_t broken_bounds(const float* x, size_t n,
                                 const std::vector<std::vector<float>>& centroids,
                                 const int* assignment) = 0;
};

// The driver (Yinyang K-Means with the groups' bounds only). A vector whose smallest group
// bound passes (8) keeps its centroid. Otherwise the groups that fail (8) go through the metric's
// pick a chunk of vectors at a time: its sweep over the panel, then its choice of the winner,
// which renews the bounds. Blocks of vectors run on the workers, each with its own scratch; a
// vector's result depends on its own bounds alone, so the blocking changes no bit.
template <class Pick>
class PrunedPass final : public BoundedPass {
 public:
  PrunedPass(const float* x, size_t n, size_t dim, const std::vector<std::vector<float>>& start,
             double margin_scale, const Parallel& parallel)
      : state_(x, n, dim, start, margin_scale, Pick::cosine, parallel) {}

  void arrange(const std::vector<std::vector<float>>& centroids,
               std::vector<std::vector<float>>& out) const override {
    out.resize(state_.order.size());
    for (size_t p = 0; p < state_.order.size(); ++p) out[p] = centroids[state_.order[p]];
  }

  // Each vector's r (1) to the centroids computed in double and given a relative slack far below
  // any margin.
  uint64_t broken_bounds(const float* x, size_t n, const std::vector<std::vector<float>>& centroids,
                         const int* assignment) override {
    const size_t c_count = centroids.size();
    const size_t dim = state_.dim;
    std::vector<std::vector<double>> points(c_count, std::vector<double>(dim));
    for (size_t c = 0; c < c_count; ++c) unit_or_same(centroids[c].data(), points[c].data());
    std::vector<double> v(dim);
    uint64_t broken = 0;
    VectorBounds& bounds = state_.bounds;
    for (size_t i = 0; i < n; ++i) {
      if (!(bounds.upper(i) < infinity)) continue;
      unit_or_same(x + i * dim, v.data());
      const size_t a = static_cast<size_t>(assignment[i]);
      const float* lb = bounds.lower(i);
      for (size_t c = 0; c < c_count; ++c) {
        double s = 0.0;
        for (size_t j = 0; j < dim; ++j) s += (v[j] - points[c][j]) * (v[j] - points[c][j]);
        const double r = std::sqrt(s);
        if (c == a ? bounds.upper(i) < r * (1.0 - 1e-9)
                   : static_cast<double>(lb[state_.group_of[c]]) > r * (1.0 + 1e-9))
          ++broken;
      }
    }
    return broken;
  }

  bool assign(DistanceKind kind, const DistancePanel& panel, const float* x, size_t n,
              const float* previous, const std::vector<std::vector<float>>& centroids,
              int* assignment, EpochDistances& counts, const Parallel& parallel) override {
    const size_t c_count = centroids.size();
    for (size_t p = 0; p < c_count; ++p)
      if (!Pick::boundable(panel.sq_norms()[p])) {
        state_.bounds.forget_all();
        return false;
      }
    if (previous != nullptr)
      moves_.measure(state_.margin, previous, centroids, state_.group_of, state_.groups);
    std::mutex counts_mutex;
    distance_impl::visit_kind(kind, [&](auto k) {
      for_blocks(parallel, n, [&](size_t begin, size_t end) {
        std::unique_ptr<ChunkScratch> chunk = scratch_.take();
        EpochDistances block;
        assign_block<decltype(k)::value>(panel, x, begin, end, previous, centroids, assignment,
                                         block, *chunk);
        scratch_.give(std::move(chunk));
        std::lock_guard<std::mutex> guard(counts_mutex);  // sums of counts: any order will do
        counts.computed += block.computed;
        counts.bracketed += block.bracketed;
      });
    });
    counts.skipped = n * c_count - counts.computed;
    return true;
  }

 private:
  using Slot = ChunkScratch::Slot;

  // The point whose distances r (1) measures: the vector itself, or its direction for cosine.
  void unit_or_same(const float* v, double* out) const {
    const size_t dim = state_.dim;
    const double scale = Pick::cosine ? 1.0 / std::sqrt(Margin::sum_of_squares(v, dim)) : 1.0;
    for (size_t j = 0; j < dim; ++j) out[j] = v[j] * scale;
  }

  // A vector out of the bounds' range: every distance exact, in centroid order.
  template <DistanceKind kind>
  void exact_all(const float* v, const std::vector<std::vector<float>>& centroids, int& best,
                 EpochDistances& counts) const {
    best = -1;
    float best_dist = FLT_MAX;
    for (size_t c = 0; c < centroids.size(); ++c) {
      const float d =
          distance_impl::distance<kind>(v, centroids[c].data(), static_cast<int>(state_.dim));
      if (d < best_dist) {
        best_dist = d;
        best = static_cast<int>(c);
      }
    }
    counts.computed += centroids.size();
  }

  // Vectors begin .. end-1.
  template <DistanceKind kind>
  void assign_block(const DistancePanel& panel, const float* x, size_t begin, size_t end,
                    const float* previous, const std::vector<std::vector<float>>& centroids,
                    int* assignment, EpochDistances& counts, ChunkScratch& chunk) {
    const Margin& margin = state_.margin;
    VectorBounds& bounds = state_.bounds;
    const size_t dim = state_.dim;
    chunk.reset(state_.groups);
    for (size_t i = begin; i < end; ++i) {
      double threshold = infinity;
      float own = FLT_MAX;
      bool own_computed = false;
      const float* v = x + i * dim;
      if (previous != nullptr && bounds.upper(i) < infinity) {
        const size_t a = static_cast<size_t>(assignment[i]);
        const float lb_min = bounds.move(i, a, state_.group_of[a], moves_, margin);
        const double f_bound = margin.computed_at_most(bounds.upper(i));    // (7)
        if (f_bound < FLT_MAX && lb_min > margin.upper(f_bound)) continue;  // (8)
        // The loose upper bound failed: the exact distance to its own centroid may still do.
        own = distance_impl::distance<kind>(v, centroids[a].data(), static_cast<int>(dim));
        ++counts.computed;
        own_computed = true;
        if (own < FLT_MAX) {
          threshold = margin.upper(own);  // (6), (8)
          bounds.upper(i) = threshold;
          if (lb_min > threshold) continue;
        } else {
          own = FLT_MAX;
        }
      }
      if (!Pick::boundable(bounds.sq(i))) {
        exact_all<kind>(v, centroids, assignment[i], counts);
        bounds.upper(i) = infinity;           // never bounded: it takes this path every epoch
        if (own_computed) --counts.computed;  // its own distance again: no new pair
        continue;
      }
      const float* lb = bounds.lower(i);
      chunk.add({i, own, assignment[i], own_computed, FLT_MAX, -1},
                [&](size_t g) { return threshold == infinity || !(lb[g] > threshold); });
      if (chunk.full()) flush<kind>(chunk, panel, x, centroids, assignment, counts);
    }
    flush<kind>(chunk, panel, x, centroids, assignment, counts);
  }

  // Sweeps the needed groups of the chunk's vectors, then picks each vector's winner.
  template <DistanceKind kind>
  void flush(ChunkScratch& chunk, const DistancePanel& panel, const float* x,
             const std::vector<std::vector<float>>& centroids, int* assignment,
             EpochDistances& counts) {
    const size_t m = chunk.size();
    if (m == 0) return;
    const size_t c_count = centroids.size();
    const size_t groups = state_.groups;
    for (size_t k = 0; k < m; ++k) {
      Slot& s = chunk.slot(k);
      s.best = s.own;
      s.best_id = s.own < FLT_MAX ? s.own_id : -1;
      chunk.hi(k) = s.own;
    }
    // A last group of at most eight centroids has one panel group: its other half never counts.
    if (c_count % group_size != 0 && c_count % group_size <= distance_impl::simd_lanes)
      for (size_t k = 0; k < m; ++k)
        std::fill_n(chunk.lo(k) + (groups - 1) * group_size + distance_impl::simd_lanes,
                    distance_impl::simd_lanes, INFINITY);
    std::vector<DistancePanel::BracketRow>& rows = chunk.rows();
    rows.resize(m);
    auto sweep = [&](size_t count, size_t g_begin, size_t g_end) {
      const size_t p_begin = g_begin * DistancePanel::block_stripes,
                   p_end = std::min(g_end * DistancePanel::block_stripes, panel.num_stripes());
      const size_t members = std::min(g_end * group_size, c_count) - g_begin * group_size;
      Pick::sweep(state_, panel, rows.data(), count, p_begin, p_end, members, counts);
    };
    auto row_of = [&](size_t k, size_t g) {
      const size_t i = chunk.slot(k).row;
      return DistancePanel::BracketRow{x + i * state_.dim, state_.bounds.sq(i),
                                       state_.bounds.root(i), chunk.lo(k) + g * group_size,
                                       &chunk.hi(k)};
    };
    // The vectors that need every group in one sweep of the whole panel, the others group by
    // group.
    size_t count = 0;
    for (size_t k = 0; k < m; ++k)
      if (chunk.needs_all(k)) rows[count++] = row_of(k, 0);
    if (count > 0) sweep(count, 0, groups);
    if (count < m)
      for (size_t g = 0; g < groups; ++g) {
        count = 0;
        for (size_t k = 0; k < m; ++k)
          if (!chunk.needs_all(k) && chunk.needs(k, g)) rows[count++] = row_of(k, g);
        if (count > 0) sweep(count, g, g + 1);
      }
    for (size_t k = 0; k < m; ++k)
      Pick::template pick<kind>(state_, chunk, k, x, centroids, assignment, counts);
    chunk.clear();
  }

  // The chunk scratch of the blocks in progress: one per thread at most, kept across epochs.
  class ScratchStack {
   public:
    std::unique_ptr<ChunkScratch> take() {
      std::lock_guard<std::mutex> guard(mutex_);
      if (free_.empty()) return std::make_unique<ChunkScratch>();
      std::unique_ptr<ChunkScratch> out = std::move(free_.back());
      free_.pop_back();
      return out;
    }
    // Not given back after a throw: the block's scratch is then freed with it.
    void give(std::unique_ptr<ChunkScratch> chunk) {
      std::lock_guard<std::mutex> guard(mutex_);
      free_.push_back(std::move(chunk));
    }

   private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<ChunkScratch>> free_;
  };

  PassState state_;
  CentroidMoves moves_;
  ScratchStack scratch_;
};

std::unique_ptr<BoundedPass> pruned_pass(const float* x, size_t n, size_t dim,
                                         const std::vector<std::vector<float>>& start,
                                         double margin_scale, bool cosine,
                                         const Parallel& parallel) {
  if (cosine)
    return std::make_unique<PrunedPass<CosinePick>>(x, n, dim, start, margin_scale, parallel);
  return std::make_unique<PrunedPass<EuclideanPick>>(x, n, dim, start, margin_scale, parallel);
}

bool is_cosine(DistanceKind kind) {
  return distance_impl::visit_kind(kind, [](auto k) { return Kernel<decltype(k)::value>::cosine; });
}

// The full pass over blocks of vectors: every distance by the panel.
void full_pass(const DistancePanel& panel, const float* x, size_t n, size_t dim, int* assignment,
               float* assigned_dist, const Parallel& parallel) {
  for_blocks(parallel, n, [&](size_t begin, size_t end) {
    panel.nearest(x + begin * dim, end - begin, assignment + begin, assigned_dist + begin);
  });
}

// Clusters per unit of the update.
constexpr size_t update_clusters = 8;

}  // namespace

std::vector<int> initial_ids(size_t n, size_t k, uint32_t seed) {
  std::vector<int> perm(n);
  std::iota(perm.begin(), perm.end(), 0);
  std::mt19937 gen(seed);
  std::shuffle(perm.begin(), perm.end(), gen);
  perm.resize(k);
  return perm;
}

std::vector<std::vector<float>> initial_centroids(const float* x, size_t n, size_t dim, size_t k,
                                                  uint32_t seed) {
  const std::vector<int> ids = initial_ids(n, k, seed);
  std::vector<std::vector<float>> out(k);
  for (size_t c = 0; c < k; ++c) {
    const float* v = x + static_cast<size_t>(ids[c]) * dim;
    out[c].assign(v, v + dim);
  }
  return out;
}

void nearest_centroids(const float* x, size_t n, size_t dim,
                       const std::vector<std::vector<float>>& centroids, DistanceKind kind,
                       int* best) {
  const bool cosine = is_cosine(kind);
  DistancePanel panel(kind, static_cast<int>(dim));
  if (!centroids.empty() && n > 0 && Margin(dim, 1.0, cosine).usable()) {
    const Parallel one_thread;
    std::unique_ptr<BoundedPass> bounds =
        pruned_pass(x, n, dim, centroids, 1.0, cosine, one_thread);
    std::vector<std::vector<float>> arranged;
    bounds->arrange(centroids, arranged);
    panel.set_vectors(arranged);
    EpochDistances counts;
    if (bounds->assign(kind, panel, x, n, nullptr, centroids, best, counts, one_thread)) return;
  }
  panel.set_vectors(centroids);
  std::vector<float> best_dist(n);
  panel.nearest(x, n, best, best_dist.data());
}

struct KMeansPart::State {
  const float* x;
  size_t n, dim, clusters;
  KMeansOptions options;
  std::unique_ptr<BoundedPass> bounds;
  DistancePanel panel;
  std::vector<int> assignment;
  std::vector<float> assigned_dist;
  std::vector<float> previous;
  bool carried = false;  // whether the bounds describe the previous epoch's centroids
  std::vector<std::vector<float>> arranged;

  State(const float* x, size_t n, size_t dim, size_t clusters, const KMeansOptions& options)
      : x(x),
        n(n),
        dim(dim),
        clusters(clusters),
        options(options),
        panel(options.kind, static_cast<int>(dim)),
        assignment(n, 0),
        assigned_dist(n) {}
};

KMeansPart::KMeansPart(const float* x, size_t n, size_t dim,
                       const std::vector<std::vector<float>>& start, const KMeansOptions& options)
    : state_(std::make_unique<State>(x, n, dim, start.size(), options)) {
  const bool cosine = is_cosine(options.kind);
  if (options.prune && !start.empty() && Margin(dim, options.margin_scale, cosine).usable())
    state_->bounds = pruned_pass(x, n, dim, start, options.margin_scale, cosine, options.parallel);
}

KMeansPart::~KMeansPart() = default;

const std::vector<int>& KMeansPart::assignment() const { return state_->assignment; }

EpochDistances KMeansPart::assign(const std::vector<std::vector<float>>& centroids) {
  State& s = *state_;
  const size_t c_count = centroids.size();
  EpochDistances distances;
  bool assigned = false;
  if (s.bounds) {
    s.bounds->arrange(centroids, s.arranged);
    s.panel.set_vectors(s.arranged);
    assigned =
        s.bounds->assign(s.options.kind, s.panel, s.x, s.n, s.carried ? s.previous.data() : nullptr,
                         centroids, s.assignment.data(), distances, s.options.parallel);
    s.carried = assigned;
    if (assigned && s.options.check_bounds)
      distances.broken_bounds = s.bounds->broken_bounds(s.x, s.n, centroids, s.assignment.data());
    s.previous.resize(c_count * s.dim);
    for (size_t c = 0; c < c_count; ++c)
      std::copy_n(centroids[c].data(), s.dim, s.previous.begin() + c * s.dim);
  }
  if (!assigned) {
    s.panel.set_vectors(centroids);
    full_pass(s.panel, s.x, s.n, s.dim, s.assignment.data(), s.assigned_dist.data(),
              s.options.parallel);
    distances = EpochDistances{};
    distances.computed = s.n * c_count;
  }
  return distances;
}

void KMeansPart::accumulate(float* sums, int64_t* counts) {
  State& s = *state_;
  std::vector<int>& assignment = s.assignment;
  const size_t clusters = s.clusters;
  // Each cluster's members in id order (a counting sort), then units of consecutive clusters
  // with about the same number of members: a unit reads whole vectors, forwards through memory.
  std::vector<size_t> start(clusters + 1, 0);
  for (const int a : assignment)
    if (a >= 0) ++start[static_cast<size_t>(a) + 1];
  for (size_t c = 0; c < clusters; ++c) start[c + 1] += start[c];
  std::vector<int> members(start[clusters]);
  {
    std::vector<size_t> next(start.begin(), start.end() - 1);
    for (size_t i = 0; i < s.n; ++i) {
      if (assignment[i] < 0) {
        assignment[i] = 0;  // filed under 0, left out of the sums and counts
        continue;
      }
      members[next[static_cast<size_t>(assignment[i])]++] = static_cast<int>(i);
    }
  }
  const size_t threads = static_cast<size_t>(std::max(s.options.parallel.threads, 1));
  const size_t per_unit = std::max<size_t>(members.size() / (8 * threads), 1);
  std::vector<size_t> cuts = {0};
  for (size_t c = 0; c < clusters; ++c)
    if (start[c + 1] - start[cuts.back()] >= per_unit || c + 1 == clusters) cuts.push_back(c + 1);
  const size_t dim = s.dim;
  constexpr size_t lanes = distance_impl::simd_lanes;
  pool::run(
      s.options.parallel.threads, cuts.size() - 1,
      [&](size_t u) {
        for (size_t c = cuts[u]; c < cuts[u + 1]; ++c) {
          float* row = sums + c * dim;
          for (size_t m = start[c]; m < start[c + 1]; ++m) {
            const float* v = s.x + static_cast<size_t>(members[m]) * dim;
            size_t j = 0;
            for (; j + lanes <= dim; j += lanes)
              _mm256_storeu_ps(row + j,
                               _mm256_add_ps(_mm256_loadu_ps(row + j), _mm256_loadu_ps(v + j)));
            for (; j < dim; ++j) row[j] += v[j];
          }
          counts[c] += static_cast<int64_t>(start[c + 1] - start[c]);
        }
      },
      s.options.parallel.check);
}

void update_centroids(const float* sums, const int64_t* counts,
                      std::vector<std::vector<float>>& centroids, const Parallel& parallel) {
  pool::run_blocks(
      parallel.threads, centroids.size(), update_clusters,
      [&](size_t first, size_t count) {
        for (size_t c = first; c < first + count; ++c) {
          if (counts[c] == 0) continue;
          const float r = 1.0f / static_cast<float>(counts[c]);
          const size_t dim = centroids[c].size();
          const float* row = sums + c * dim;
          for (size_t j = 0; j < dim; ++j) centroids[c][j] = r * row[j];
        }
      },
      parallel.check);
}

std::vector<int> lloyd_kmeans(const float* x, size_t n, size_t dim,
                              std::vector<std::vector<float>>& centroids,
                              const KMeansOptions& options) {
  const size_t c_count = centroids.size();
  KMeansOptions part_options = options;
  part_options.prune = options.prune && options.epochs > 0;
  KMeansPart part(x, n, dim, centroids, part_options);
  std::vector<float> sums(c_count * dim);
  std::vector<int64_t> counts(c_count);
  for (int e = 1; e <= options.epochs; ++e) {
    const EpochDistances distances = part.assign(centroids);
    std::fill(sums.begin(), sums.end(), 0.0f);
    std::fill(counts.begin(), counts.end(), 0);
    part.accumulate(sums.data(), counts.data());
    update_centroids(sums.data(), counts.data(), centroids, options.parallel);
    if (options.distances) options.distances->push_back(distances);
    if (options.after_epoch) options.after_epoch(e, part.assignment());
  }
  return part.assignment();
}

void check_cluster_count(size_t n, int num_clusters) {
  if (num_clusters > 0 && n < static_cast<size_t>(num_clusters))
    throw std::runtime_error("Not enough vectors to fill " + std::to_string(num_clusters) +
                             " clusters.");
  if (num_clusters == 0 && n > 0)
    throw std::runtime_error("Cannot index " + std::to_string(n) + " vectors in 0 clusters.");
}

IvfTraining train_ivf(const float* x, size_t n, size_t dim, int num_clusters,
                      const KMeansOptions& options, const KMeansStart& start) {
  IvfTraining out;
  out.centroids.resize(static_cast<size_t>(num_clusters));  // negative: std::length_error
  const size_t c_count = out.centroids.size();
  if (start.centroids != nullptr) {
    for (size_t c = 0; c < c_count; ++c)
      out.centroids[c].assign(start.centroids + c * dim, start.centroids + (c + 1) * dim);
  } else {
    uint32_t seed;
    if (start.seed) {
      seed = *start.seed;
    } else {
      std::random_device device;
      seed = device();
    }
    out.centroids = initial_centroids(x, n, dim, c_count, seed);
  }

  // Every assignment is the selected kernel's nearest centroid, bit for bit; pruning only skips
  // distances that provably cannot change it.
  const std::vector<int> assignment = lloyd_kmeans(x, n, dim, out.centroids, options);
  out.lists.resize(c_count);
  for (size_t i = 0; i < n; ++i) out.lists[assignment[i]].push_back(static_cast<int>(i));
  return out;
}
