// The four kernels: named values, plain/SIMD agreement on exact sums, swap symmetry.
#include "kernels/distance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/cpp/test_util.h"

namespace {

using Kernel = KernelCase;
const auto& kernels = kernel_cases;

// The documented order of every kernel, written out one float at a time: plain forms in index
// order; _simd forms in eight lanes (Euclidean rounding the product, cosine fused), lanes added to
// 0 in order, then the tail in index order.
float reference(const Kernel& k, const float* a, const float* b, int n, bool lanes) {
  constexpr int width = 8;
  float dot[width] = {}, na[width] = {}, nb[width] = {};
  int i = 0;
  for (; lanes && i + width <= n; i += width)
    for (int l = 0; l < width; ++l) {
      const float x = a[i + l], y = b[i + l];
      if (k.cosine) {
        dot[l] = std::fma(x, y, dot[l]);
        na[l] = std::fma(x, x, na[l]);
        nb[l] = std::fma(y, y, nb[l]);
      } else {
        const float d = x - y;
        const float sq = d * d;
        dot[l] = dot[l] + sq;
      }
    }
  float sdot = 0.0f, sna = 0.0f, snb = 0.0f;
  for (int l = 0; l < width; ++l) sdot += dot[l], sna += na[l], snb += nb[l];
  for (; i < n; ++i) {
    if (k.cosine) {
      sdot += a[i] * b[i];
      sna += a[i] * a[i];
      snb += b[i] * b[i];
    } else {
      const float d = a[i] - b[i];
      sdot += d * d;
    }
  }
  if (!k.cosine) return sdot;
  if (sna == 0.0f || snb == 0.0f) return 1.0f;
  return 1.0f - sdot / (std::sqrt(sna) * std::sqrt(snb));
}

struct NamedCase {
  std::vector<float> a, b;
  float eucl, cos;
};

}  // namespace

TEST(Distance, NamedValues) {
  const float minus_ulp = -std::ldexp(1.0f, -23);
  const NamedCase cases[] = {
      {{}, {}, 0.0f, 1.0f},
      {{0, 0, 0}, {0, 0, 0}, 0.0f, 1.0f},
      {{0, 0, 0}, {1, 2, 3}, 14.0f, 1.0f},
      {{1, 1}, {1, 1}, 0.0f, minus_ulp},
      {{1, 0}, {0, 1}, 2.0f, 1.0f},
      {{1, 1}, {-1, -1}, 8.0f, 2.0f},
  };
  for (const Kernel& k : kernels)
    for (const NamedCase& c : cases) {
      const float got = k.fn(c.a.data(), c.b.data(), static_cast<int>(c.a.size()));
      EXPECT_EQ(got, k.cosine ? c.cos : c.eucl) << k.name << " n=" << c.a.size();
    }
}

TEST(Distance, NonPositiveLengthReadsNothing) {
  for (const Kernel& k : kernels)
    for (int n : {0, -1, -100})
      EXPECT_EQ(k.fn(nullptr, nullptr, n), k.cosine ? 1.0f : 0.0f) << k.name << " n=" << n;
}

TEST(Distance, ParallelVectors) {
  const float a[] = {1, 2, 3}, b[] = {2, 4, 6};
  for (const Kernel& k : kernels) {
    if (k.cosine)
      EXPECT_NEAR(k.fn(a, b, 3), 0.0f, 1e-6f) << k.name;
    else
      EXPECT_EQ(k.fn(a, b, 3), 14.0f) << k.name;
  }
}

// Integer-valued inputs keep every partial sum exact, so both orders of summation agree bit for
// bit, and only the elements below n may be read.
TEST(Distance, SimdMatchesPlainOnIntegerInputs) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> value(-8, 8);
  for (int n : {0, 1, 7, 8, 9, 15, 16, 17, 128}) {
    std::vector<float> a(n + 8), b(n + 8);
    for (int i = 0; i < n; ++i)
      a[i] = static_cast<float>(value(gen)), b[i] = static_cast<float>(value(gen));
    for (int i = n; i < n + 8; ++i) a[i] = b[i] = NAN;  // poison past the end
    EXPECT_EQ(euclidean_dist_simd(a.data(), b.data(), n), euclidean_dist(a.data(), b.data(), n))
        << n;
    EXPECT_EQ(cosine_dist_simd(a.data(), b.data(), n), cosine_dist(a.data(), b.data(), n)) << n;
  }
}

// Below eight elements both forms add the same terms in the same order, whatever the values.
TEST(Distance, ShortVectorsGiveIdenticalBits) {
  std::mt19937 gen(11);
  std::normal_distribution<float> value(0.0f, 3.0f);
  for (int n = 1; n < 8; ++n)
    for (int trial = 0; trial < 50; ++trial) {
      std::vector<float> a(n), b(n);
      for (int i = 0; i < n; ++i) a[i] = value(gen), b[i] = value(gen);
      EXPECT_EQ(euclidean_dist_simd(a.data(), b.data(), n), euclidean_dist(a.data(), b.data(), n));
      EXPECT_EQ(cosine_dist_simd(a.data(), b.data(), n), cosine_dist(a.data(), b.data(), n));
    }
}

// Non-integer inputs make every rounding visible, so only the documented order gives these bits.
TEST(Distance, FollowsTheDocumentedOrderBitForBit) {
  std::mt19937 gen(13);
  std::normal_distribution<float> value(0.0f, 5.0f);
  for (int n : {1, 7, 8, 9, 15, 16, 17, 100, 128})
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<float> a(n), b(n);
      for (int i = 0; i < n; ++i) a[i] = value(gen), b[i] = value(gen);
      for (const Kernel& k : kernels) {
        const float want = reference(k, a.data(), b.data(), n, k.simd);
        const float got = k.fn(a.data(), b.data(), n);
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0)
            << k.name << " n=" << n << " got " << got << " want " << want;
      }
    }
}

TEST(Distance, SwappingArgumentsKeepsEveryBit) {
  std::mt19937 gen(3);
  std::normal_distribution<float> value(0.0f, 1.0f);
  for (int n : {1, 7, 8, 9, 17, 100}) {
    std::vector<float> a(n), b(n);
    for (int i = 0; i < n; ++i) a[i] = value(gen), b[i] = value(gen);
    for (const Kernel& k : kernels)
      EXPECT_EQ(k.fn(a.data(), b.data(), n), k.fn(b.data(), a.data(), n)) << k.name << " n=" << n;
  }
}

TEST(Distance, NanInputGivesNan) {
  const float a[] = {1, NAN, 3}, b[] = {1, 2, 3};
  for (const Kernel& k : kernels) EXPECT_TRUE(std::isnan(k.fn(a, b, 3))) << k.name;
}

TEST(Distance, SelectionRule) {
  using distance_impl::DistanceKind;
  using distance_impl::select_distance_kind;
  EXPECT_EQ(select_distance_kind("cos", false), DistanceKind::cosine);
  EXPECT_EQ(select_distance_kind("cos", true), DistanceKind::cosine_simd);
  for (const char* other : {"eucl", "", "COS", "cosine", "cos ", "Cos", "co"}) {
    EXPECT_EQ(select_distance_kind(other, false), DistanceKind::euclidean) << other;
    EXPECT_EQ(select_distance_kind(other, true), DistanceKind::euclidean_simd) << other;
  }
}
