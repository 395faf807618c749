// The four distance kernels a native caller may use: squared Euclidean and cosine, plain and
// AVX2/FMA. Declarations only; their arithmetic lives in kernels/distance_impl.h.
#pragma once

#include "kernels/export.h"

// Each kernel reads exactly n floats from a and from b (no alignment needed), allocates nothing
// and checks nothing else. n <= 0 gives 0 (Euclidean) or 1 (cosine). Swapping a and b never
// changes a bit.
//
// Plain forms add strictly in index order. The _simd forms keep eight lane accumulators, add
// lanes 0..7 in order starting from 0, then the tail in index order, so for n < 8 they return
// the same bits as the plain forms. Euclidean multiplies and adds separately; cosine fuses them
// in the 8-wide body. Products in plain loops and tails are rounded before they are added.
QUORANT_API float euclidean_dist(const float* a, const float* b, int n);
QUORANT_API float euclidean_dist_simd(const float* a, const float* b, int n);
// A NaN result is always the quiet NaN 0x7fc00000, whatever NaNs the inputs held.
// One minus the cosine similarity; exactly 1 when either vector has a zero norm. Not clamped.
QUORANT_API float cosine_dist(const float* a, const float* b, int n);
QUORANT_API float cosine_dist_simd(const float* a, const float* b, int n);

using DistanceFn = float (*)(const float*, const float*, int);
