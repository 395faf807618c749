// The blocked many-by-many distance shape: many rows, each against every vector of a panel
// (K-Means' centroids, the batch search's block of queries), computed in registers, and every
// distance with the bits the selected kernel gives for that pair. Its unit is the stripe: eight
// panel vectors, one per 256-bit lane. Below, "centroid" names a panel vector, whatever it holds.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "kernels/distance_impl.h"

// Allocates on 64-byte boundaries, so that every 256-bit load of the panel stays in one cache line.
template <class T>
struct CacheLineAllocator {
  using value_type = T;
  CacheLineAllocator() = default;
  template <class U>
  CacheLineAllocator(const CacheLineAllocator<U>&) {}
  T* allocate(size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(64)));
  }
  void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t(64)); }
  template <class U>
  bool operator==(const CacheLineAllocator<U>&) const {
    return true;
  }
  template <class U>
  bool operator!=(const CacheLineAllocator<U>&) const {
    return false;
  }
};

// The panel vectors laid out eight to a stripe with one vector per 256-bit lane, so that a
// register holds the running sums of eight row-vector pairs. Each lane performs exactly the
// operations, in exactly the order, that the kernel performs for its own pair (the row is the
// kernel's first vector): for the SIMD kernels the panel stores each stripe's elements
// lane-residue first (elements k, k+8, ... for k = 0..7, then the tail), so one register chain
// reproduces one of the kernel's eight partial sums. Cosine norm sums do not depend on the other
// vector of the pair, so they are computed once per panel vector here and once per row per pass,
// with the kernel's own order.
class DistancePanel {
 public:
  using DistanceKind = distance_impl::DistanceKind;

  // Stripes scored together by one register block: callers that skip or compute the panel in
  // parts do best with parts of whole blocks.
  static constexpr size_t block_stripes = 2;

  DistancePanel(DistanceKind kind, int dim);

  // Copies the vectors (each dim floats) into the panel. Call again whenever they change.
  void set_vectors(const std::vector<std::vector<float>>& vectors);
  void set_vectors(const float* const* vectors, size_t count);

  // For the count vectors of dim floats each, row-major at x: best[i] = the lowest-numbered
  // centroid at the smallest distance from vector i among those strictly below FLT_MAX (NaN never
  // counts), or -1 when there is none: what a scan of the centroids in order with a strict `<`
  // against a start of FLT_MAX finds. best_dist[i] = the kernel's distance to it, or FLT_MAX.
  void nearest(const float* x, size_t count, int* best, float* best_dist) const;

  // For the count vectors at rows[0 .. count-1] (dim floats each): out[i * stride + c] = the
  // kernel's distance from vector i (first) to centroid c, for every slot c < num_stripes() * 8
  // (padding slots get +inf). stride >= num_stripes() * 8.
  void distances(const float* const* rows, size_t count, float* out, size_t stride) const;

  // One vector of a bracket call: its dim floats, squared norm and a bound root >= its norm, where
  // its lower bounds go and the upper bound it lowers.
  struct BracketRow {
    const float* x;
    float sq;
    float root;
    float* lo;
    float* hi;
  };
  // For row i and the centroid in slot stripe_begin * 8 + k: lo[k] = the kernel's distance, bit for
  // bit. Slots past the last centroid give +inf; hi is not used.
  void distances(const BracketRow* rows, size_t count, size_t stripe_begin,
                 size_t stripe_end) const;
  // Bounds on squared Euclidean distances from the cheaper form |x|^2 + |c|^2 - 2 x.c, the dot
  // product by fused multiply-adds; docs/kmeans-bounds.md (13) derives the half-width. For row i
  // and the centroid in slot stripe_begin * 8 + k: with d that form and e = kappa (root + |c|')^2 +
  // floor, lo[k] = d - e and *hi = min(*hi, d + e). Slots past the last centroid give +inf. A
  // Euclidean panel only.
  void bracket(const BracketRow* rows, size_t count, size_t stripe_begin, size_t stripe_end,
               float kappa, float floor) const;

  DistanceKind kind() const { return kind_; }
  size_t dim() const { return dim_; }
  size_t size() const { return size_; }
  size_t num_stripes() const { return num_stripes_; }
  // Elements per lane chain of the SIMD layout (full 8-float blocks) and the tail after them.
  size_t blocks() const { return blocks_; }
  size_t tail() const { return tail_; }
  // Stripe g's floats: position p, lane l at stripe(g)[p * 8 + l].
  const float* stripe(size_t g) const { return panel_.data() + g * dim_ * 8; }
  // Per centroid slot (stripes x 8): the cosine norm sum and its square root.
  const float* norms() const { return norms_.data(); }
  const float* norm_roots() const { return norm_roots_.data(); }
  // Per centroid slot: the squared norm (a double sum rounded to float) and a float at least the
  // norm.
  const float* sq_norms() const { return sq_norms_.data(); }
  const float* norm_bounds() const { return norm_bounds_.data(); }

 private:
  DistanceKind kind_;
  size_t dim_;
  size_t blocks_ = 0;
  size_t tail_ = 0;
  size_t size_ = 0;
  size_t num_stripes_ = 0;
  std::vector<float, CacheLineAllocator<float>> panel_;
  std::vector<float, CacheLineAllocator<float>> norms_;
  std::vector<float, CacheLineAllocator<float>> norm_roots_;
  std::vector<float, CacheLineAllocator<float>> sq_norms_;
  std::vector<float, CacheLineAllocator<float>> norm_bounds_;
};

// The squared norm of dim floats at v, summed in double and rounded to float, and a float at
// least the exact norm.
void norm_bound(const float* v, size_t dim, float& sq, float& root);
