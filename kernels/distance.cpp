// Plain (scalar) distance kernels: strict index order, products rounded before they are added.
#include "kernels/distance.h"

float euclidean_dist(const float* a, const float* b, int n) {
  float s;
  distance_impl::euclidean_block<1>(&a, b, n, &s);
  return s;
}

float cosine_dist(const float* a, const float* b, int n) {
  float s;
  distance_impl::cosine_block<1>(&a, b, distance_impl::cosine_norm(b, n), n, &s);
  return s;
}
