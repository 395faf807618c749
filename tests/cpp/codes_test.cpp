// The fast-scan kernel against its plain reference, and search over codes against the kernels and
// the index's own search: every distance the kernel's, every answer IVF-Flat's once the pool holds
// every candidate; the codes file round trip and its refusals.
#include "core/codes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "batch/batch.h"
#include "core/codes_impl.h"
#include "kernels/fastscan_impl.h"
#include "tests/cpp/test_util.h"

namespace {

using codes::CodeLists;
using codes::Factors;
using codes::Family;
using codes::Rotation;

// Random codes are packed into blocks of 32 vectors, read back one by one, then summed by both the
// fast scan and the plain scan over the same table. The plain scan is the reference, so the 16-bit
// sums must be equal, not merely close.
TEST(FastScan, BlockSumsMatchThePlainLookups) {
  std::mt19937 gen(7);
  for (int sub_vectors : {2, 10, 96, 384, 768}) {
    std::vector<uint8_t> codes(32 * sub_vectors),
        block(fastscan_impl::block_code_bytes(sub_vectors));
    std::vector<uint8_t> table(fastscan_impl::table_bytes(sub_vectors)), other(table.size());
    // Table entries stay at or below entry_limit because the sums are 16-bit: 768 entries of 255
    // would reach 195,840, past the 65,535 a uint16_t holds.
    const int limit = fastscan_impl::entry_limit(sub_vectors);
    for (uint8_t& c : codes) c = static_cast<uint8_t>(gen() % 16);
    for (uint8_t& t : table) t = static_cast<uint8_t>(gen() % (limit + 1));
    for (uint8_t& t : other) t = static_cast<uint8_t>(gen() % (limit + 1));
    // A full block, one cut inside its second half, and one with a single vector. The sums are
    // still compared over all 32 slots, so both scans must agree on the unused ones as well.
    for (int n : {32, 17, 1}) {
      fastscan_impl::pack_block(codes.data(), n, sub_vectors, block.data());
      for (int v = 0; v < n; ++v)
        for (int g = 0; g < sub_vectors; ++g)
          ASSERT_EQ(fastscan_impl::code_at(block.data(), v, g), codes[v * sub_vectors + g]);
      uint16_t fast[32], plain[32];
      fastscan_impl::scan_block(block.data(), table.data(), sub_vectors, fast);
      fastscan_impl::scan_block_plain(block.data(), table.data(), sub_vectors, plain);
      ASSERT_TRUE(std::equal(fast, fast + 32, plain))
          << "sub_vectors " << sub_vectors << " n " << n;
      // Two tables over one read of the block: each the sums of its own scan.
      uint16_t first[32], second[32], other_plain[32];
      fastscan_impl::scan_block2(block.data(), table.data(), other.data(), sub_vectors, first,
                                 second);
      fastscan_impl::scan_block_plain(block.data(), other.data(), sub_vectors, other_plain);
      ASSERT_TRUE(std::equal(first, first + 32, plain));
      ASSERT_TRUE(std::equal(second, second + 32, other_plain));
      // The cut is one of the sums themselves, so the equality case is sure to occur: bit 5 of the
      // mask must be set, and a strict comparison in at_most would fail here.
      const uint16_t cut = plain[5];
      const uint32_t mask = fastscan_impl::at_most(fast, cut);
      for (int v = 0; v < 32; ++v) ASSERT_EQ((mask >> v) & 1, plain[v] <= cut ? 1u : 0u);
    }
  }
}

// Each row of 16 floats is stored as bytes counted up from that row's own minimum, with one scale
// shared by the whole table. Undoing this must land within half a step of the original.
TEST(FastScan, QuantizedTableStaysWithinHalfAStepPerEntry) {
  const int sub_vectors = 6;
  std::vector<float> table(sub_vectors * 16);
  for (size_t i = 0; i < table.size(); ++i) table[i] = std::sin(static_cast<float>(i)) * 3.0f;
  std::vector<uint8_t> bytes(fastscan_impl::table_bytes(sub_vectors));
  const fastscan_impl::Quantized q =
      fastscan_impl::quantize_table(table.data(), sub_vectors, bytes.data());
  for (int g = 0; g < sub_vectors; ++g) {
    const float* row = table.data() + g * 16;
    const float low = *std::min_element(row, row + 16);
    for (int e = 0; e < 16; ++e) {
      // The table is laid out in 32-byte groups, two sub-vectors to a group with 16 bytes each.
      // For g = 3 and e = 5 that is 32 + 16 + 5 = 53.
      const int byte = bytes[(g / 2) * 32 + (g % 2) * 16 + e];
      // One byte step is 1 / scale, so rounding to the nearest step is off by at most half of it.
      // With a scale of 10 that allows 0.05; the extra 1e-5 covers float rounding.
      EXPECT_NEAR(low + byte / q.scale, row[e], 0.5f / q.scale + 1e-5f);
    }
  }
  // Non-finite entries give some byte in range, never an undefined conversion.
  table[3] = NAN, table[20] = INFINITY, table[40] = -INFINITY;
  // With 16 entries a row, the NaN falls in row 0, the positive infinity in row 1 and the negative
  // one in row 2, so each case spoils a different row's minimum or range.
  fastscan_impl::quantize_table(table.data(), sub_vectors, bytes.data());
  for (uint8_t b : bytes) EXPECT_LE(b, fastscan_impl::entry_limit(sub_vectors));
}

constexpr int dim = 21;  // two 8-wide blocks, a tail, and a partial code position

// A trained index over n random vectors, with 20 queries stored row after row. All values come
// from one seeded generator and are drawn before training, so two fixtures with the same n and
// seed hold the same vectors and queries even when their cluster counts differ.
struct Fixture {
  VectorIndex idx;
  std::vector<float> queries;
  Fixture(size_t n, int clusters, int seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> value(-3, 3);  // small integers: many exact ties
    std::vector<float> v(dim);
    for (size_t i = 0; i < n; ++i) {
      for (float& x : v) x = static_cast<float>(value(gen));
      if (i == 3) std::fill(v.begin(), v.end(), 0.0f);  // a zero vector for cosine
      idx.add_vector(v);
    }
    queries.resize(20 * dim);
    // Multiples of 0.75 against integers keep Euclidean sums exact: a difference is at most 5.25,
    // so 21 squares add up to at most 578.8125, a multiple of 1/16 that fits a float. Ties
    // therefore survive whatever order a kernel adds in.
    for (float& x : queries) x = static_cast<float>(value(gen)) * 0.75f;
    // Training output is captured and dropped to keep it out of the test log.
    testing::internal::CaptureStdout();
    idx.build_index(clusters, 4);
    testing::internal::GetCapturedStdout();
  }
};

// One way of encoding the index, crossed with every kernel in the main search test. The name only
// labels failures.
struct CodesCase {
  Family family;
  int sub_dim;
  Rotation rotation;
  Factors factors;
  const char* name;
};
constexpr CodesCase codes_cases[] = {
    {Family::pq4, 0, Rotation::dense, Factors::wide, "pq4"},
    {Family::pq4, 1, Rotation::dense, Factors::wide, "pq4_1"},
    {Family::pq4, 4, Rotation::dense, Factors::wide, "pq4_4"},
    {Family::rabitq, 0, Rotation::hadamard, Factors::packed, "rabitq"},
    {Family::rabitq, 0, Rotation::dense, Factors::packed, "rabitq_dense"},
    {Family::rabitq, 0, Rotation::hadamard, Factors::wide, "rabitq_wide"}};

// First a single step is checked entry by entry against the matrix, then the whole rotation is
// checked by what an orthogonal map must preserve: lengths and inner products.
TEST(Codes, HadamardRotationIsOrthogonal) {
  // Each step is the Walsh-Hadamard matrix: entry (i, j) is (-1)^popcount(i & j) / sqrt(n).
  for (int n : {1, 2, 4, 8, 16, 64, 256}) {
    // Transforming the unit vector j yields column j of the matrix, so running over every j checks
    // all entries. For n = 4, i = 3, j = 1 the shared bits number one, giving -0.5; for j = 3 they
    // number two, giving +0.5.
    for (int j = 0; j < n; ++j) {
      std::vector<float> x(n, 0.0f);
      x[j] = 1.0f;
      codes_impl::hadamard(x.data(), n);
      for (int i = 0; i < n; ++i)
        ASSERT_NEAR(x[i], (__builtin_popcount(i & j) % 2 ? -1.0f : 1.0f) / std::sqrt(float(n)),
                    1e-6f)
            << n << " " << i << " " << j;
    }
  }
  // Powers of two, dims the two overlapping steps cover, and dims of one or two.
  for (int d : {1, 2, 21, 128, 384, 768}) {
    SCOPED_TRACE(d);
    // Both vectors are rotated with this one set of signs, since an inner product survives only
    // when both sides go through the same map. The 4 here has to match the 4 handed to
    // hadamard_rotate.
    const std::vector<float> signs = codes::hadamard_signs(d, 4, 7);
    std::mt19937 gen(d);
    std::normal_distribution<float> normal;
    std::vector<float> a(d), b(d);
    for (int i = 0; i < d; ++i) a[i] = normal(gen), b[i] = normal(gen);
    // The rotation overwrites a and b in place, so the reference values have to be taken before it
    // runs.
    double aa = 0, ab = 0;
    for (int i = 0; i < d; ++i) aa += a[i] * a[i], ab += a[i] * b[i];
    codes_impl::hadamard_rotate(signs.data(), 4, d, a.data());
    codes_impl::hadamard_rotate(signs.data(), 4, d, b.data());
    double ra = 0, rb = 0;
    for (int i = 0; i < d; ++i) ra += a[i] * a[i], rb += a[i] * b[i];
    EXPECT_NEAR(ra, aa, 1e-4 * aa);
    // The tolerance is scaled by the squared length, not by the inner product, which for random
    // vectors can lie near zero and would leave almost no room for rounding.
    EXPECT_NEAR(rb, ab, 1e-4 * aa);
  }
}

// Codes only choose which candidates get rescored; the distances returned must come from the exact
// kernel. Every encoding is crossed with every kernel, and the index's own search supplies the
// expected answer.
TEST(Codes, EveryDistanceIsTheKernelsAndAFullPoolIsIvfFlat) {
  Fixture f(700, 9, 1);
  const int n = f.idx.num_vectors;
  for (const CodesCase& cc : codes_cases)
    for (const KernelCase& kc : kernel_cases) {
      SCOPED_TRACE(std::string(cc.name) + " " + kc.name);
      testing::internal::CaptureStdout();
      // The setting lives in the index, so it has to be switched before encoding and searching for
      // the results to match kc.fn bit for bit.
      f.idx.set_simd(kc.simd);
      testing::internal::GetCapturedStdout();
      const auto codes =
          batch::encode(f.idx, {cc.family, kc.metric, cc.sub_dim, 5, cc.rotation, cc.factors}, 3);
      for (size_t r = 0; r < f.queries.size() / dim; ++r) {
        const float* q = f.queries.data() + r * dim;
        const std::vector<float> query(q, q + dim);
        // One list, some of them, and all 9.
        for (int nprobe : {1, 3, 9}) {
          const auto flat = f.idx.search(query, 10, nprobe, kc.metric);
          // A pool of 12 for 10 results leaves little room for estimate errors, so this answer is
          // checked for its distances and order but not against the exact neighbours. The next
          // call's pool of n can drop no candidate.
          const auto few = batch::search_codes_one(f.idx, *codes, q, dim, 10, nprobe, 12, {});
          const auto all = batch::search_codes_one(f.idx, *codes, q, dim, 10, nprobe, n, {});
          // rerank 0: the candidates rabitq's error bounds cannot rule out.
          const auto bounded =
              cc.family == Family::rabitq
                  ? batch::search_codes_one(f.idx, *codes, q, dim, 10, nprobe, 0, {})
                  : all;
          EXPECT_EQ(bounded.size(), all.size());
          for (const auto& answer : {few, all, bounded}) {
            ASSERT_LE(answer.size(), 10u);
            for (size_t i = 0; i < answer.size(); ++i) {
              // Comparing bits rather than values catches an estimate returned in place of a
              // rescored distance, or a kernel of the other form, even where the two differ by a
              // single rounding.
              EXPECT_EQ(bits(answer[i].second),
                        bits(kc.fn(f.idx.raw_vec_ptr(answer[i].first), q, dim)));
              if (i > 0) {
                const auto& a = answer[i - 1];
                const auto& b = answer[i];
                // The order is by distance, then by id. It is strict, so an id returned twice in a
                // row would fail as well.
                EXPECT_TRUE(a.second < b.second || (a.second == b.second && a.first < b.first));
              }
            }
          }
          // A pool of every candidate, rescored and offered in candidate order, is IVF-Flat's
          // answer, ties at the last distance included.
          ASSERT_EQ(all.size(), flat.size());
          for (size_t i = 0; i < all.size(); ++i) {
            EXPECT_EQ(all[i].first, flat[i].first);
            EXPECT_EQ(bits(all[i].second), bits(flat[i].second));
          }
        }
      }
    }
}

// Both encodings share the metric, seed and rotation and differ in how factors are stored, so
// their estimates can be compared vector by vector. Packing may move an estimate by no more than
// the slack it declares.
TEST(Codes, PackedFactorsEstimateAsWideOnesWithinTheirSlack) {
  Fixture f(500, 4, 8);
  for (const char* metric : {"eucl", "cos"}) {
    SCOPED_TRACE(metric);
    const auto wide =
        batch::encode(f.idx, {Family::rabitq, metric, 0, 5, Rotation::hadamard, Factors::wide}, 2);
    // The omitted fields take their defaults. The comparison needs these to be packed factors,
    // asserted next, and the same rotation as the wide encoding.
    const auto packed = batch::encode(f.idx, {Family::rabitq, metric, 0, 5}, 2);
    ASSERT_EQ(packed->factors(), Factors::packed);
    // 4 bytes of factors a vector where wide ones take 9.
    EXPECT_EQ(wide->block_bytes() - packed->block_bytes(), 5u * 32);
    const size_t m = f.queries.size() / dim;
    std::vector<const float*> qs(m);
    for (size_t r = 0; r < m; ++r) qs[r] = f.queries.data() + r * dim;
    const std::vector<float> views_w = codes_impl::query_views(*wide, qs.data(), m);
    const std::vector<float> views_p = codes_impl::query_views(*packed, qs.data(), m);
    // The length of one query's row in the views. It is taken from the packed codes but used to
    // step through both arrays, which works because the two encodings split the dimension alike.
    const size_t padded = static_cast<size_t>(packed->sub_vectors()) * packed->sub_dim();
    alignas(32) float est_w[32], err_w[32], est_p[32], err_p[32];
    for (size_t r = 0; r < m; ++r) {
      const codes_impl::QueryCodes qw(*wide, views_w.data() + r * padded);
      const codes_impl::QueryCodes qp(*packed, views_p.data() + r * padded);
      for (int l = 0; l < packed->num_lists(); ++l) {
        const codes_impl::ListTerms tw = qw.terms(l), tp = qp.terms(l);
        // Reads the lowest of the eight lanes. It serves as the bound for every vector in the
        // list, so the slack has to be one value per list.
        const float slack = _mm256_cvtss_f32(tp.slack);
        for (size_t b = 0; b < packed->blocks(l); ++b) {
          qw.estimate<true>(wide->block(l, b), tw, est_w, err_w);
          qp.estimate<true>(packed->block(l, b), tp, est_p, err_p);
          // The last block of a list may be partly filled: with 70 vectors, block 2 holds 70 - 64
          // = 6, and the slots after them belong to no vector.
          const size_t held = std::min<size_t>(32, packed->count(l) - b * 32);
          for (size_t v = 0; v < held; ++v) {
            ASSERT_TRUE(std::isfinite(est_p[v]));
            EXPECT_NEAR(est_p[v], est_w[v], slack + 1e-4f * (1.0f + std::fabs(est_w[v])));
            // The error bound must take in the packing slack, or the search could rule out a
            // candidate whose estimate was shifted by the packing alone.
            EXPECT_GE(err_p[v], slack);
          }
        }
      }
    }
  }
}

TEST(Codes, FilterKeepsOnlyPassingIdsAndStillFindsK) {
  Fixture f(600, 6, 2);
  const int n = f.idx.num_vectors;
  std::vector<uint8_t> mask(n, 0);
  // Ids 0, 7, ..., 595 pass, 86 in all, which leaves plenty for k = 10.
  for (int i = 0; i < n; i += 7) mask[i] = 1;
  // The filter holds a pointer into mask, so mask has to outlive every search that uses it.
  const codes::Filter filter{mask.data(), mask.size()};
  for (Family family : {Family::pq4, Family::rabitq}) {
    const auto codes = batch::encode(f.idx, {family, "eucl", 0, 1}, 2);
    const float* q = f.queries.data();
    // Every list probed: the filtered answer is the exact nearest of the passing ids.
    const auto answer = batch::search_codes_one(f.idx, *codes, q, dim, 10, 6, n, filter);
    // Distance comes first so that sorting orders by distance, then id, as the search does.
    // Answers are the other way round, id first, hence second compared with first below.
    std::vector<std::pair<float, int>> truth;
    for (int i = 0; i < n; i += 7)
      truth.push_back({euclidean_dist(f.idx.raw_vec_ptr(i), q, dim), i});
    std::sort(truth.begin(), truth.end());
    ASSERT_EQ(answer.size(), 10u);
    // Distances are compared instead of ids. The plain kernel can stand in for whichever form the
    // index uses, because these inputs sum exactly.
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(answer[i].second, truth[i].first);
    for (const auto& [id, d] : answer) EXPECT_EQ(id % 7, 0);
    // With the default pool, still k whenever k pass.
    EXPECT_EQ(batch::search_codes_one(f.idx, *codes, q, dim, 10, 6, -1, filter).size(), 10u);
  }
}

TEST(Codes, DefaultPoolGrowsWithTheCandidates) {
  EXPECT_EQ(codes::default_pool(Family::pq4, 10, 0), 100);
  // The values here fit 5k + 50 plus one for each full 2,000 candidates: 1,999 add nothing to 100,
  // while 100,000 add 50.
  EXPECT_EQ(codes::default_pool(Family::pq4, 10, 1999), 100);
  EXPECT_EQ(codes::default_pool(Family::pq4, 10, 100000), 150);
  // Huge inputs must saturate at INT_MAX, not wrap around.
  EXPECT_EQ(codes::default_pool(Family::pq4, INT_MAX, SIZE_MAX), INT_MAX);
  // For rabitq the default is 0, which leaves the choice of candidates to the error bounds
  // whatever their number.
  EXPECT_EQ(codes::default_pool(Family::rabitq, 10, 1000000), 0);
  // Every list probed: 12,000 candidates, so the default is the pool of 5k + 50 + 6, in both
  // call shapes.
  Fixture f(12000, 4, 7);
  const auto codes = batch::encode(f.idx, {Family::pq4, "eucl", 0, 3}, 2);
  const size_t m = f.queries.size() / dim;
  const int depth = codes::default_pool(Family::pq4, 3, 12000);
  ASSERT_EQ(depth, 71);
  std::vector<int64_t> ids(m * 3), want_ids(m * 3);
  std::vector<float> dists(m * 3), want_dists(m * 3);
  batch::search_codes(f.idx, *codes, f.queries.data(), m, dim, 3, 4, -1, {}, 2, 3, ids.data(),
                      dists.data());
  batch::search_codes(f.idx, *codes, f.queries.data(), m, dim, 3, 4, depth, {}, 2, 3,
                      want_ids.data(), want_dists.data());
  EXPECT_EQ(ids, want_ids);
  for (size_t r = 0; r < m; ++r) {
    const float* q = f.queries.data() + r * dim;
    // Asking for 100 lists when there are 4 must act like asking for all 4, in the default pool's
    // size too.
    EXPECT_EQ(batch::search_codes_one(f.idx, *codes, q, dim, 3, 100, -1, {}),
              batch::search_codes_one(f.idx, *codes, q, dim, 3, 4, depth, {}));
  }
}

TEST(Codes, BatchRowsAreOneQueryAnswers) {
  Fixture f(500, 5, 3);
  // 70 queries: on one thread, two sets of 32 that rank the clusters through a panel and a
  // remainder that does not; on three, blocks of 24 that share the lists' reads.
  std::vector<float> queries;
  for (int rep = 0; rep < 4; ++rep)
    queries.insert(queries.end(), f.queries.begin(), f.queries.end());
  for (size_t i = 0; i < queries.size(); ++i) queries[i] += 0.25f * static_cast<float>(i % 7);
  // The four copies make 80 rows, cut to 70 = 2 * 32 + 6 so that a remainder exists. In blocks of
  // 24 they split into 24, 24 and 22.
  queries.resize(70 * dim);
  const size_t m = 70;
  std::vector<uint8_t> mask(500, 0);
  for (int i = 0; i < 500; i += 3) mask[i] = 1;
  for (const KernelCase& kc : kernel_cases)
    for (Family family : {Family::pq4, Family::rabitq})
      for (const codes::Filter& filter : {codes::Filter{}, codes::Filter{mask.data(), 500}})
        for (int threads : {1, 3}) {
          SCOPED_TRACE(std::string(kc.name) + (family == Family::pq4 ? " pq4" : " rabitq") +
                       (filter.mask ? " filtered" : "") + " threads " + std::to_string(threads));
          testing::internal::CaptureStdout();
          f.idx.set_simd(kc.simd);
          testing::internal::GetCapturedStdout();
          const auto codes = batch::encode(f.idx, {family, kc.metric, 0, 2}, 4);
          std::vector<int64_t> ids(m * 7);
          std::vector<float> dists(m * 7);
          batch::search_codes(f.idx, *codes, queries.data(), m, dim, 7, 2, -1, filter, threads, 7,
                              ids.data(), dists.data());
          for (size_t r = 0; r < m; ++r) {
            const auto one = batch::search_codes_one(f.idx, *codes, queries.data() + r * dim, dim,
                                                     7, 2, -1, filter);
            for (size_t i = 0; i < 7; ++i) {
              // Two probed lists, more so with a filter, may hold fewer than 7 passing vectors.
              // The batch call fills such a row up with id -1, where the one-query call returns a
              // shorter answer.
              EXPECT_EQ(ids[r * 7 + i], i < one.size() ? one[i].first : -1);
              if (i < one.size()) {
                EXPECT_EQ(bits(dists[r * 7 + i]), bits(one[i].second));
              }
            }
          }
        }
}

TEST(Codes, EncodingIsReproducibleAndRefusesAnotherIndex) {
  Fixture f(400, 4, 4);
  for (Family family : {Family::pq4, Family::rabitq}) {
    const std::string a = temp_file("a.codes"), b = temp_file("b.codes");
    batch::encode(f.idx, {family, "eucl", 0, 9}, 1)->save(a);
    // Same seed, different last argument: the result may not depend on it, down to the bytes of
    // the saved file.
    batch::encode(f.idx, {family, "eucl", 0, 9}, 4)->save(b);
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    EXPECT_TRUE(
        std::equal(std::istreambuf_iterator<char>(fa), {}, std::istreambuf_iterator<char>(fb)));
  }
  const auto codes = batch::encode(f.idx, {Family::pq4, "eucl", 0, 9}, 1);
  // The same vectors and queries as f, clustered into 5 lists instead of 4. Vector count and
  // dimension match, so the refusal must come from the clustering.
  Fixture other(400, 5, 4);
  EXPECT_THROW(batch::search_codes_one(other.idx, *codes, other.queries.data(), dim, 3, 1, -1, {}),
               std::runtime_error);
  EXPECT_THROW(batch::search_codes_one(f.idx, *codes, f.queries.data(), dim - 1, 3, 1, -1, {}),
               std::runtime_error);
  EXPECT_THROW(batch::search_codes_one(f.idx, *codes, f.queries.data(), dim, 3, 1, 0, {}),
               std::invalid_argument);  // pq4 has no error bound
  VectorIndex untrained;
  // One vector makes the index non-empty, so what encode refuses is the lack of training.
  untrained.add_vector(std::vector<float>(dim, 1.0f));
  EXPECT_THROW(batch::encode(untrained, {}, 1), std::runtime_error);
}

// Reads a whole file; the empty braces are the end-of-stream iterator. A file that cannot be
// opened gives an empty vector, not an error.
std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(CodesFile, RoundTripMapsTheSameAnswers) {
  Fixture f(300, 3, 5);
  for (const auto& [family, rotation, factors, version] :
       {std::tuple{Family::pq4, Rotation::dense, Factors::wide, 1},
        std::tuple{Family::rabitq, Rotation::dense, Factors::wide, 1},
        std::tuple{Family::rabitq, Rotation::hadamard, Factors::wide, 2},
        std::tuple{Family::rabitq, Rotation::dense, Factors::packed, 3},
        std::tuple{Family::rabitq, Rotation::hadamard, Factors::packed, 3}}) {
    SCOPED_TRACE(version);
    const auto codes = CodeLists::encode(f.idx, {family, "cos", 0, 3, rotation, factors}, 1);
    const std::string path = temp_file("round.codes");
    codes->save(path);
    // Wide factors with the dense rotation, or none, write version 1 files, which earlier readers
    // load; wide ones with the Walsh-Hadamard rotation version 2.
    EXPECT_EQ(file_bytes(path)[4], version);
    const auto loaded = CodeLists::load(path);
    // Loading alone does not vouch for the code blocks, as the damaged-block case below shows;
    // verify() is what checks them.
    EXPECT_TRUE(loaded->verify());
    EXPECT_EQ(loaded->family(), family);
    // Rotation and factors are choices of rabitq; pq4 codes report dense and wide.
    EXPECT_EQ(loaded->rotation(), family == Family::rabitq ? rotation : Rotation::dense);
    EXPECT_EQ(loaded->factors(), family == Family::rabitq ? factors : Factors::wide);
    EXPECT_TRUE(loaded->cosine());
    EXPECT_EQ(loaded->seed(), 3u);
    EXPECT_EQ(loaded->num_vectors(), 300u);
    for (size_t r = 0; r < 5; ++r) {
      const float* q = f.queries.data() + r * dim;
      const auto a = batch::search_codes_one(f.idx, *codes, q, dim, 5, 2, -1, {});
      const auto b = batch::search_codes_one(f.idx, *loaded, q, dim, 5, 2, -1, {});
      ASSERT_EQ(a.size(), b.size());
      for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].first, b[i].first);
    }
    // Saving the mapped codes writes the same bytes again.
    const std::string again = temp_file("again.codes");
    loaded->save(again);
    EXPECT_EQ(file_bytes(path), file_bytes(again));
  }
}

TEST(CodesFile, DamagedFilesAreRefusedInOneLine) {
  Fixture f(200, 3, 6);
  const std::string path = temp_file("good.codes");
  for (const auto& [rotation, factors] :
       {std::pair{Rotation::hadamard, Factors::packed}, std::pair{Rotation::dense, Factors::packed},
        std::pair{Rotation::hadamard, Factors::wide}, std::pair{Rotation::dense, Factors::wide}}) {
    SCOPED_TRACE(static_cast<int>(rotation) * 2 + static_cast<int>(factors));
    CodeLists::encode(f.idx, {Family::rabitq, "eucl", 0, 3, rotation, factors}, 1)->save(path);
    const std::vector<uint8_t> good = file_bytes(path);
    // The family's table (the rotation) follows the header, the 3 counts, 3 references and, for
    // packed factors, 3 lists' ranges.
    const size_t tables_at = 96 + 4 * 3 * (1 + dim + (factors == Factors::packed ? 6 : 0));
    const std::string bad = temp_file("bad.codes");
    // True only when load throws a runtime_error whose message has no line break. A load that
    // succeeds gives false, and an exception of another type escapes and fails the test.
    auto refused = [&](std::vector<uint8_t> bytes) {
      write_bytes(bad, bytes.data(), bytes.size());
      try {
        CodeLists::load(bad);
      } catch (const std::runtime_error& e) {
        return std::string(e.what()).find('\n') == std::string::npos;
      }
      return false;
    };
    EXPECT_TRUE(refused({}));
    // One byte short of the 96-byte header.
    EXPECT_TRUE(refused(std::vector<uint8_t>(good.begin(), good.begin() + 95)));
    EXPECT_TRUE(refused(std::vector<uint8_t>(good.begin(), good.end() - 1)));
    std::vector<uint8_t> longer = good;
    // A single extra byte must be refused too: the length has to match exactly, not just suffice.
    longer.push_back(0);
    EXPECT_TRUE(refused(longer));
    // Most offsets lie in the header; 100 is in the second list's count, and the last is inside
    // the first entry of the rotation's table. That table starts at 96 + 12 * 28 = 432 with packed
    // factors and at 96 + 12 * 22 = 360 with wide ones.
    for (size_t at : {size_t{0}, size_t{4}, size_t{6}, size_t{8}, size_t{12}, size_t{16},
                      size_t{20}, size_t{24}, size_t{40}, size_t{48}, size_t{56}, size_t{72},
                      size_t{74}, size_t{80}, size_t{100}, tables_at + 2}) {
      // Each round starts from a fresh copy, so exactly one bit is wrong at a time and no refusal
      // can be owed to an earlier flip.
      std::vector<uint8_t> bytes = good;
      bytes[at] ^= 0x40;
      EXPECT_TRUE(refused(bytes)) << "byte " << at;
    }
    // A damaged block loads (the tables are whole) and fails verify().
    std::vector<uint8_t> bytes = good;
    bytes[bytes.size() - 7] ^= 1;
    write_bytes(bad, bytes.data(), bytes.size());
    EXPECT_FALSE(CodeLists::load(bad)->verify());
  }
  EXPECT_THROW(CodeLists::load(temp_file("missing.codes")), std::runtime_error);
}

}  // namespace
