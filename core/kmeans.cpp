// Lloyd's K-Means with exact assignments. Under squared Euclidean distance each vector carries
// Hamerly's two bounds across epochs, so most vectors skip most distances; every skip is proven
// against the float32 rounding of the kernel, so no assignment ever differs from a full pass.
#include "core/kmeans.h"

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
// Bounds are on sqrt(D), in double: u_i >= sqrt(D) to the vector's centroid a, l_i <= sqrt(D)
// to every other centroid. Then every other f_c >= l_i^2 (1 - eps) - abs, so the centroid a
// keeps the vector, without a tie and without any other centroid computed, whenever
// l_i^2 (1 - eps) - abs > f_a, i.e. l_i > sqrt((f_a + abs) / (1 - eps)), with f_a either
// computed or bounded by u_i^2 (1 + eps) + abs. A computed f_c gives sqrt(D) in
// [sqrt((min(f_c, FLT_MAX) - abs) / (1 + eps)), sqrt((f_c + abs) / (1 - eps))]. Each such double
// expression takes a few roundings of 2^-53, covered by widening it by 2^-40 outward; each
// epoch's update of a bound (adding a centroid's movement, itself a double sum of dim squares
// widened by (dim + 8) 2^-52) is widened by 2^-51. The margin is thus a relative
// 2 gamma_(dim+19) + 2^-39 (about 1.6e-5 at dim 128) plus the negligible abs.
class Margin {
 public:
  Margin(size_t dim, double scale) {
    constexpr double unit = 0x1p-24;
    const double h = static_cast<double>(dim) + 19.0;
    usable_ = h * unit < 0.25;
    eps_ = scale * h * unit / (1.0 - h * unit);
    abs_ = scale * static_cast<double>(dim) * 0x1p-149;
    out_ = scale * 0x1p-40;
    step_ = scale * 0x1p-51;
    move_ = scale * (static_cast<double>(dim) + 8.0) * 0x1p-52;
  }
  // False for dimensions so large that the float error bound itself fails.
  bool usable() const { return usable_; }
  // At least sqrt(D) for a pair whose computed distance is f < FLT_MAX.
  double upper(double f) const { return std::sqrt((f + abs_) / (1.0 - eps_)) * (1.0 + out_); }
  // At most sqrt(D) for a pair whose computed distance is at least f.
  double lower(double f) const {
    const double t = (std::min(f, static_cast<double>(FLT_MAX)) - abs_) / (1.0 + eps_);
    return t > 0.0 ? std::sqrt(t) * (1.0 - out_) : 0.0;
  }
  // At least the computed distance of a pair with sqrt(D) <= u.
  double computed_at_most(double u) const { return u * u * (1.0 + eps_) * (1.0 + out_) + abs_; }
  // The bounds after the centroids moved: a centroid's distance changes by at most its move.
  double grown(double u, double move) const { return (u + move) * (1.0 + step_); }
  double shrunk(double l, double move) const { return (l - move) * (1.0 - step_); }
  // At least the exact distance between the centroid's old position o and its new one c.
  double movement(const float* o, const float* c, size_t dim) const {
    if (std::memcmp(o, c, dim * sizeof(float)) == 0) return 0.0;
    double s = 0.0;
    for (size_t j = 0; j < dim; ++j) {
      // A centroid that is or was non-finite bounds nothing: every bound it touches resets.
      if (!std::isfinite(o[j]) || !std::isfinite(c[j])) return infinity;
      const double d = static_cast<double>(o[j]) - static_cast<double>(c[j]);
      s += d * d;
    }
    return std::sqrt(s) * (1.0 + move_);
  }

 private:
  bool usable_;
  double eps_, abs_, out_, step_, move_;
};

// Centroids are grouped sixteen at a time, the width of one register block of the panel, so
// that a group is either skipped or computed whole at full speed.
constexpr size_t group_size = 2 * distance_impl::simd_lanes;
constexpr size_t chunk_rows = 256;  // vectors assigned together; their rows stay in cache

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
// centroid; otherwise only the groups whose bound does not are computed.
class GroupBounds {
 public:
  GroupBounds(const std::vector<std::vector<float>>& start, size_t n, size_t dim,
              double margin_scale)
      : margin_(dim, margin_scale),
        dim_(dim),
        order_(spatial_order(start, dim)),
        groups_((start.size() + group_size - 1) / group_size),
        group_of_(start.size()),
        upper_(n, infinity),
        lower_(n * groups_) {
    for (size_t p = 0; p < order_.size(); ++p) group_of_[order_[p]] = p / group_size;
  }

  bool usable() const { return margin_.usable(); }

  // The centroids in the panel's order: group g is slots g * group_size onwards.
  void arrange(const std::vector<std::vector<float>>& centroids,
               std::vector<std::vector<float>>& out) const {
    out.resize(order_.size());
    for (size_t p = 0; p < order_.size(); ++p) out[p] = centroids[order_[p]];
  }

  // Assigns every vector to the centroids in the panel (arranged), given the centroids of the
  // previous epoch (flat, by id) or null on the first epoch, when every distance is computed.
  template <DistanceKind kind>
  void assign(const CentroidPanel& panel, const float* x, size_t n, const float* previous,
              const std::vector<std::vector<float>>& centroids, int* assignment,
              EpochDistances& counts) {
    const size_t c_count = centroids.size();
    if (previous != nullptr) moves(previous, centroids);
    need_.resize(chunk_rows * groups_);
    slots_.clear();
    for (size_t i = 0; i < n; ++i) {
      double threshold = infinity;
      float own = FLT_MAX;
      bool own_computed = false;
      if (previous != nullptr && upper_[i] < infinity) {
        const size_t a = static_cast<size_t>(assignment[i]);
        const double u = margin_.grown(upper_[i], move_[a]);
        upper_[i] = u;
        float* lb = lower_.data() + i * groups_;
        double lb_min = infinity;
        for (size_t g = 0; g < groups_; ++g) {
          const double drift =
              g == group_of_[a] && a == fastest_[g] ? runner_up_move_[g] : group_move_[g];
          lb[g] = round_down(margin_.shrunk(lb[g], drift));
          lb_min = std::min(lb_min, static_cast<double>(lb[g]));
        }
        const double f_bound = margin_.computed_at_most(u);
        if (f_bound < FLT_MAX && lb_min > margin_.upper(f_bound)) {
          continue;
        }
        // The loose upper bound failed: the exact distance to its own centroid may still do.
        own = distance_impl::distance<kind>(x + i * dim_, centroids[a].data(),
                                            static_cast<int>(dim_));
        ++counts.computed;
        own_computed = true;
        if (own < FLT_MAX) {
          threshold = margin_.upper(own);
          upper_[i] = threshold;
          if (lb_min > threshold) {
            continue;
          }
        }
      }
      const size_t slot = slots_.size();
      slots_.push_back(
          {i, own < FLT_MAX ? own : FLT_MAX, assignment[i], own_computed, FLT_MAX, -1});
      const float* lb = lower_.data() + i * groups_;
      for (size_t g = 0; g < groups_; ++g)
        need_[slot * groups_ + g] = threshold == infinity || !(lb[g] > threshold);
      if (slots_.size() == chunk_rows) flush(panel, x, c_count, assignment, counts);
    }
    flush(panel, x, c_count, assignment, counts);
    counts.skipped = n * c_count - counts.computed;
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

  // Largest float at most v.
  static float round_down(double v) {
    float f = static_cast<float>(v);
    if (static_cast<double>(f) > v) f = std::nextafter(f, -INFINITY);
    return f;
  }

  void moves(const float* previous, const std::vector<std::vector<float>>& centroids) {
    const size_t c_count = centroids.size();
    move_.resize(c_count);
    group_move_.assign(groups_, 0.0);
    runner_up_move_.assign(groups_, 0.0);
    fastest_.assign(groups_, c_count);
    for (size_t c = 0; c < c_count; ++c) {
      const double m = margin_.movement(previous + c * dim_, centroids[c].data(), dim_);
      move_[c] = m;
      const size_t g = group_of_[c];
      if (fastest_[g] == c_count || m > group_move_[g]) {
        runner_up_move_[g] = group_move_[g];
        group_move_[g] = m;
        fastest_[g] = c;
      } else {
        runner_up_move_[g] = std::max(runner_up_move_[g], m);
      }
    }
  }

  // Computes the needed groups of the gathered vectors, group by group, then takes each vector's
  // first centroid at the smallest distance among them and its own, and renews its bounds.
  void flush(const CentroidPanel& panel, const float* x, size_t c_count, int* assignment,
             EpochDistances& counts) {
    const size_t m = slots_.size();
    if (m == 0) return;
    for (Slot& s : slots_) {
      s.best = s.own;
      s.best_id = s.own < FLT_MAX ? s.own_id : -1;
    }
    group_min_.resize(m * groups_);
    rows_.resize(m);
    listed_.resize(m);
    for (size_t g = 0; g < groups_; ++g) {
      size_t k = 0;
      for (size_t slot = 0; slot < m; ++slot)
        if (need_[slot * groups_ + g]) {
          rows_[k] = x + slots_[slot].row * dim_;
          listed_[k++] = slot;
        }
      if (k == 0) continue;
      const size_t p_begin = g * 2, p_end = std::min(p_begin + 2, panel.num_groups());
      const size_t width = (p_end - p_begin) * distance_impl::simd_lanes;
      const size_t members = std::min(group_size, c_count - g * group_size);
      dist_.resize(k * width);
      panel.distances(rows_.data(), k, p_begin, p_end, dist_.data());
      counts.computed += k * members;
      for (size_t t = 0; t < k; ++t) {
        Slot& s = slots_[listed_[t]];
        const float* d = dist_.data() + t * width;
        GroupMin gm;
        for (size_t q = 0; q < members; ++q) {
          const int id = static_cast<int>(order_[g * group_size + q]);
          if (d[q] < s.best || (d[q] == s.best && s.best_id >= 0 && id < s.best_id)) {
            s.best = d[q];
            s.best_id = id;
          }
          if (d[q] < gm.first) {
            gm.second = gm.first;
            gm.first = d[q];
            gm.first_id = id;
          } else if (d[q] < gm.second) {
            gm.second = d[q];
          }
        }
        group_min_[listed_[t] * groups_ + g] = gm;
      }
    }
    for (size_t slot = 0; slot < m; ++slot) {
      const Slot& s = slots_[slot];
      if (s.own_computed && need_[slot * groups_ + group_of_[static_cast<size_t>(s.own_id)]])
        --counts.computed;  // its own distance again: no new pair
      assignment[s.row] = s.best_id;
      if (s.best_id < 0) {
        upper_[s.row] = infinity;  // no usable distance: assigned in full every epoch
        continue;
      }
      upper_[s.row] = margin_.upper(s.best);
      float* lb = lower_.data() + s.row * groups_;
      for (size_t g = 0; g < groups_; ++g) {
        if (need_[slot * groups_ + g]) {
          const GroupMin& gm = group_min_[slot * groups_ + g];
          lb[g] = round_down(margin_.lower(gm.first_id == s.best_id ? gm.second : gm.first));
        } else if (s.own < FLT_MAX && s.own_id != s.best_id &&
                   group_of_[static_cast<size_t>(s.own_id)] == g) {
          // Its old centroid is now one of the others in a group that was not computed.
          lb[g] = std::min(lb[g], round_down(margin_.lower(s.own)));
        }
      }
    }
    slots_.clear();
  }

  // The two smallest distances within one group (capped at FLT_MAX) and the first's centroid.
  struct GroupMin {
    float first = FLT_MAX, second = FLT_MAX;
    int first_id = -1;
  };

  Margin margin_;
  size_t dim_;
  std::vector<size_t> order_;
  size_t groups_;
  std::vector<size_t> group_of_;
  std::vector<double> upper_;
  std::vector<float> lower_;
  std::vector<double> move_, group_move_, runner_up_move_;
  std::vector<size_t> fastest_;
  std::vector<Slot> slots_;
  std::vector<char> need_;
  std::vector<GroupMin> group_min_;
  std::vector<const float*> rows_;
  std::vector<size_t> listed_;
  std::vector<float> dist_;
};

}  // namespace

std::vector<int> lloyd_kmeans(const float* x, size_t n, size_t dim,
                              std::vector<std::vector<float>>& centroids,
                              const KMeansOptions& options) {
  const size_t c_count = centroids.size();
  const bool cosine = distance_impl::visit_kind(
      options.kind, [](auto k) { return Kernel<decltype(k)::value>::cosine; });
  // Cosine distances have no bound derived here: they are always computed in full.
  std::unique_ptr<GroupBounds> bounds;
  if (options.prune && !cosine && c_count > 0 && options.epochs > 0 &&
      Margin(dim, options.margin_scale).usable())
    bounds = std::make_unique<GroupBounds>(centroids, n, dim, options.margin_scale);

  CentroidPanel panel(options.kind, static_cast<int>(dim));
  std::vector<int> assignment(n, 0);
  std::vector<float> assigned_dist(n);
  std::vector<float> sums(c_count * dim);
  std::vector<int> counts(c_count);
  std::vector<float> previous;
  std::vector<std::vector<float>> arranged;
  for (int e = 1; e <= options.epochs; ++e) {
    EpochDistances distances;
    if (!bounds) {
      panel.set_centroids(centroids);
      panel.nearest(x, n, assignment.data(), assigned_dist.data());
      distances.computed = n * c_count;
    } else {
      bounds->arrange(centroids, arranged);
      panel.set_centroids(arranged);
      distance_impl::visit_kind(options.kind, [&](auto kind) {
        bounds->assign<decltype(kind)::value>(panel, x, n, e == 1 ? nullptr : previous.data(),
                                              centroids, assignment.data(), distances);
      });
      previous.resize(c_count * dim);
      for (size_t c = 0; c < c_count; ++c)
        std::copy_n(centroids[c].data(), dim, previous.begin() + c * dim);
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
