// Plain (scalar) distance kernels: strict index order, products rounded before they are added.
#include "kernels/distance.h"

#include <cmath>

float euclidean_dist(const float* a, const float* b, int n) {
  float s = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

float cosine_dist(const float* a, const float* b, int n) {
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (int i = 0; i < n; ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (na == 0.0f || nb == 0.0f) return 1.0f;
  return 1.0f - dot / (std::sqrt(na) * std::sqrt(nb));
}
