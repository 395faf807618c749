// Codes lists: the two encoders and the codes file (the search over them: core/engine.cpp).
//
// Codes file layout, little-endian, no padding between fields (the header is 96 bytes):
//   char[4] magic "QRNC" | uint16 version (1; 2 for the Walsh-Hadamard rotation; 3 for rabitq's
//   packed factors) | uint16 family (1 pq4, 2 rabitq) | uint16 metric (0 Euclidean, 1 cosine)
//   uint16 sub_dim | int32 dim | int32 sub_vectors | int32 lists | uint64 vectors | uint64 seed
//   uint64 blocks | uint64 block_bytes | uint64 table_checksum | uint64 block_checksum
//   version 1: 24 zero bytes; versions 2 and 3: uint16 rotation (0 dense, version 3 only;
//   1 Walsh-Hadamard) | uint16 rounds (0 for dense) | 20 zero bytes
//   lists x uint32 counts | lists x dim float32 references | version 3: lists x 6 float32 factor
//   ranges | the family's tables (pq4: sub_vectors x sub_dim x 16 float32 centres; rabitq: dim x
//   dim float32 rotation, or rounds x dim float32 signs) | zero bytes to a multiple of 64 |
//   blocks x block_bytes: every list's blocks, list 0 first.
// table_checksum covers the header's first 56 bytes, its bytes from 72 on (versions 2 and 3), and
// everything up to the blocks, and is checked on every load; block_checksum covers the blocks
// and is checked by verify().
// docs/file-formats.md describes it for users.
#include "core/codes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <shared_mutex>
#include <stdexcept>

#include "core/codes_impl.h"
#include "core/file_io.h"
#include "core/pool.h"
#include "core/search_impl.h"
#include "kernels/fastscan_impl.h"

namespace codes {
namespace {

constexpr char codes_magic[4] = {'Q', 'R', 'N', 'C'};
// Version 1 files have the dense rotation (or none); version 2 adds the rotation fields.
constexpr uint16_t codes_version = 1;
constexpr uint16_t rotation_version = 2;
// Version 3: rabitq's packed factors and their ranges, with either rotation.
constexpr uint16_t packed_version = 3;
constexpr size_t rotation_at = 72;
constexpr size_t header_bytes = 96;
constexpr size_t checked_header_bytes = 56;  // the header up to the two checksums
constexpr size_t blocks_alignment = 64;
constexpr int max_dim = 65536;
constexpr size_t write_buffer_bytes = size_t{1} << 20;
constexpr int default_sub_dim = 2;
// Rounds of the Walsh-Hadamard rotation: enough for its error bounds to hold as the dense
// rotation's do, at a fraction of its cost; files may hold 1 to max_rounds.
constexpr int hadamard_rounds = 4;
constexpr int max_rounds = 16;
// Residuals that train pq4's centres, and the Lloyd iterations over them.
constexpr size_t train_sample = 16384;
constexpr int train_iterations = 20;
// Blocks encoded, and sampled residuals made, per unit of the pool at most.
constexpr size_t blocks_per_unit = 16;
constexpr size_t sample_unit = 256;
using codes_impl::block_factor_bytes;
using codes_impl::factor_bytes;
using codes_impl::prepare;
using codes_impl::rabitq_dims_per_code;
using fastscan_impl::block_vectors;
using fastscan_impl::table_entries;

// splitmix64: a seeded stream with the same values on every platform.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  double gaussian() {  // Box-Muller
    const double u = 1.0 - uniform(), v = uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
  }
};

uint64_t mix_checksum(uint64_t h, const void* data, size_t bytes) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  constexpr uint64_t k1 = 0x9E3779B185EBCA87ull, k2 = 0xC2B2AE3D27D4EB4Full;
  size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = ((h ^ (w * k1)) << 31 | (h ^ (w * k1)) >> 33) * k2;
  }
  for (; i < bytes; ++i) h = (h ^ p[i]) * k1;
  return h ^ (h >> 29);
}

// rabitq's rotation of the dim floats at x into out (`padded` floats, zeros past dim).
void rotate(const CodeLists& c, const float* x, float* out, int padded) {
  codes_impl::rotate_vectors(c.rotation(), c.tables(), c.dim(), x, 1, out, padded);
}

// pq4's table for a residual r (sub_vectors x sub_dim floats): entry (g, e) is the squared distance
// from r's sub-vector g to centre e of sub-vector g.
void pq_table(const float* r, const float* centres, int sub_vectors, int sub_dim, float* out) {
  for (int g = 0; g < sub_vectors; ++g) {
    __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
    for (int d = 0; d < sub_dim; ++d) {
      const size_t at = static_cast<size_t>(g) * sub_dim + d;
      const __m256 x = _mm256_set1_ps(r[at]);
      const __m256 da = _mm256_sub_ps(x, _mm256_loadu_ps(centres + at * table_entries));
      const __m256 db = _mm256_sub_ps(x, _mm256_loadu_ps(centres + at * table_entries + 8));
      a = _mm256_fmadd_ps(da, da, a);
      b = _mm256_fmadd_ps(db, db, b);
    }
    _mm256_storeu_ps(out + g * table_entries, a);
    _mm256_storeu_ps(out + g * table_entries + 8, b);
  }
}

// Lloyd's K-Means with 16 centres over n points of sub_dim floats (stride apart), for one
// sub-vector; writes the centres as centres[d * 16 + e].
void train_sub_vector(const float* points, size_t n, size_t stride, int sub_dim, uint64_t seed,
                      float* centres) {
  if (n == 0) {
    std::fill(centres, centres + sub_dim * table_entries, 0.0f);
    return;
  }
  Random random{seed};
  std::vector<float> c(static_cast<size_t>(table_entries) * sub_dim);
  for (int e = 0; e < table_entries; ++e) {
    const float* p = points + random.below(n) * stride;
    std::copy(p, p + sub_dim, c.begin() + e * sub_dim);
  }
  std::vector<int> owner(n);
  std::vector<double> sums(c.size());
  std::vector<size_t> sizes(table_entries);
  for (int it = 0; it < train_iterations; ++it) {
    for (size_t i = 0; i < n; ++i) {
      const float* p = points + i * stride;
      float best = INFINITY;
      int pick = 0;
      for (int e = 0; e < table_entries; ++e) {
        float s = 0.0f;
        for (int d = 0; d < sub_dim; ++d) {
          const float t = p[d] - c[e * sub_dim + d];
          s += t * t;
        }
        if (s < best) best = s, pick = e;
      }
      owner[i] = pick;
    }
    std::fill(sums.begin(), sums.end(), 0.0);
    std::fill(sizes.begin(), sizes.end(), 0);
    for (size_t i = 0; i < n; ++i) {
      ++sizes[owner[i]];
      for (int d = 0; d < sub_dim; ++d) sums[owner[i] * sub_dim + d] += points[i * stride + d];
    }
    for (int e = 0; e < table_entries; ++e) {
      if (sizes[e] == 0) {  // an empty centre restarts at a random point
        const float* p = points + random.below(n) * stride;
        std::copy(p, p + sub_dim, c.begin() + e * sub_dim);
        continue;
      }
      for (int d = 0; d < sub_dim; ++d)
        c[e * sub_dim + d] = static_cast<float>(sums[e * sub_dim + d] / sizes[e]);
    }
  }
  for (int e = 0; e < table_entries; ++e)
    for (int d = 0; d < sub_dim; ++d) centres[d * table_entries + e] = c[e * sub_dim + d];
}

// One vector's rabitq factors as encoded, before a layout stores them: |r|^2, the scale k, the
// constant <bits, c'> that f = |r|^2 - k <bits, c'> takes, and the error factor e.
struct RawFactors {
  float norm2, k, on_ref, e;
};

bool finite(const RawFactors& r) {
  return std::isfinite(r.norm2) && std::isfinite(r.k) && std::isfinite(r.on_ref) &&
         std::isfinite(r.e);
}

// (lo, step) for fields 0 .. top over the finite values: their least, and their span over top.
std::pair<float, float> field_range(const std::vector<float>& values, uint32_t top) {
  float lo = INFINITY, hi = -INFINITY;
  for (float v : values)
    if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
  if (!(lo <= hi)) return {0.0f, 0.0f};
  const float step = static_cast<float>((static_cast<double>(hi) - lo) / top);
  return {lo, std::isfinite(step) ? step : 0.0f};
}

// v's field against (lo, step): the nearest of lo + step q for q in [0, top], or with `up` the
// least whose value, as the scan computes it, is at least v (top when none is).
uint32_t to_field(float v, float lo, float step, uint32_t top, bool up) {
  if (!(step > 0.0f)) return 0;
  const double t = (static_cast<double>(v) - lo) / step;
  if (!(t > 0.0)) return 0;
  if (!up) return static_cast<uint32_t>(std::min<double>(top, std::nearbyint(t)));
  uint32_t q = static_cast<uint32_t>(std::min<double>(top, std::ceil(t)));
  while (q < top && std::fma(static_cast<float>(q), step, lo) < v) ++q;
  return q;
}

// Writes the rabitq factors of a list's n vectors from raw into its blocks in the layout; packed,
// with the list's ranges, k's taken first so that f is made with the scale the scan will read.
void write_factors(Factors layout, size_t n, const RawFactors* raw, uint8_t* blocks,
                   size_t block_bytes, size_t code_bytes, float* ranges) {
  auto factors_of = [&](size_t i) {
    return reinterpret_cast<float*>(blocks + i / block_vectors * block_bytes + code_bytes);
  };
  if (layout == Factors::wide) {
    for (size_t i = 0; i < n; ++i) {
      const RawFactors& r = raw[i];
      float* out = factors_of(i);
      const size_t v = i % block_vectors;
      out[v] = r.norm2 - r.k * r.on_ref;
      out[block_vectors + v] = r.k;
      reinterpret_cast<uint8_t*>(out + 2 * block_vectors)[v] =
          static_cast<uint8_t>(std::min(255.0, std::ceil(static_cast<double>(r.e) * 255.0)));
    }
    return;
  }
  using codes_impl::const_bits, codes_impl::scale_bits;
  std::vector<float> ks(n), fs(n), es(n);
  for (size_t i = 0; i < n; ++i) ks[i] = raw[i].k, es[i] = raw[i].e;
  std::tie(ranges[2], ranges[3]) = field_range(ks, codes_impl::scale_top);
  std::tie(ranges[4], ranges[5]) = field_range(es, codes_impl::error_top);
  std::vector<uint32_t> kq(n);
  for (size_t i = 0; i < n; ++i) {
    const RawFactors& r = raw[i];
    kq[i] = to_field(r.k, ranges[2], ranges[3], codes_impl::scale_top, false);
    fs[i] = r.norm2 - std::fma(static_cast<float>(kq[i]), ranges[3], ranges[2]) * r.on_ref;
  }
  std::tie(ranges[0], ranges[1]) = field_range(fs, codes_impl::const_top);
  for (size_t i = 0; i < n; ++i) {
    const RawFactors& r = raw[i];
    const bool ok = finite(r) && std::isfinite(fs[i]);
    const uint32_t fq = ok ? to_field(fs[i], ranges[0], ranges[1], codes_impl::const_top, false)
                           : codes_impl::const_nan;
    const uint32_t eq = ok ? to_field(r.e, ranges[4], ranges[5], codes_impl::error_top, true)
                           : codes_impl::error_top;
    const uint32_t word = fq | (ok ? kq[i] : 0u) << const_bits | eq << (const_bits + scale_bits);
    std::memcpy(factors_of(i) + i % block_vectors, &word, sizeof word);
  }
}

// The table checksum of a file whose header is at header and whose tables (up to the blocks) are
// at tables: versions 2 and 3's rotation fields are covered, version 1's zero bytes are not.
uint64_t table_checksum(const uint8_t* header, const uint8_t* tables, size_t bytes) {
  uint16_t version;
  std::memcpy(&version, header + 4, sizeof version);
  uint64_t sum = mix_checksum(0, header, checked_header_bytes);
  if (version >= rotation_version)
    sum = mix_checksum(sum, header + rotation_at, header_bytes - rotation_at);
  return mix_checksum(sum, tables, bytes);
}

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
  throw std::runtime_error("Cannot load codes file " + path + ": " + why);
}

}  // namespace

int default_pool(Family family, int k, size_t candidates) {
  if (family == Family::rabitq) return 0;
  const uint64_t depth = 5 * static_cast<uint64_t>(std::max(k, 0)) + 50 + candidates / 2000;
  return static_cast<int>(std::min<uint64_t>(depth, INT_MAX));
}

// A read-only mapping of a whole codes file, unmapped on every exit.
struct CodeLists::Mapping {
  void* addr = MAP_FAILED;
  size_t size = 0;
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (addr != MAP_FAILED) ::munmap(addr, size);
  }
};

CodeLists::~CodeLists() = default;

void CodeLists::set_first_blocks() {
  first_block_.assign(counts_.size() + 1, 0);
  for (size_t l = 0; l < counts_.size(); ++l)
    first_block_[l + 1] = first_block_[l] + (counts_[l] + block_vectors - 1) / block_vectors;
  total_blocks_ = first_block_.back();
}

size_t CodeLists::table_bytes_total() const {
  return (counts_.size() + references_.size() + ranges_.size() + tables_.size()) * 4;
}

std::vector<float> random_rotation(int dim, uint64_t seed) {
  const size_t n = static_cast<size_t>(dim);
  Random random{seed};
  std::vector<double> q(n * n);
  for (double& v : q) v = random.gaussian();
  // Gram-Schmidt twice over each row keeps the rows orthogonal to rounding.
  for (size_t i = 0; i < n; ++i) {
    double* row = q.data() + i * n;
    for (int pass = 0; pass < 2; ++pass)
      for (size_t j = 0; j < i; ++j) {
        const double* prev = q.data() + j * n;
        double d = 0.0;
        for (size_t t = 0; t < n; ++t) d += row[t] * prev[t];
        for (size_t t = 0; t < n; ++t) row[t] -= d * prev[t];
      }
    double norm = 0.0;
    for (size_t t = 0; t < n; ++t) norm += row[t] * row[t];
    norm = std::sqrt(norm);
    for (size_t t = 0; t < n; ++t) row[t] /= norm;
  }
  return std::vector<float>(q.begin(), q.end());
}

std::vector<float> hadamard_signs(int dim, int rounds, uint64_t seed) {
  Random random{seed};
  std::vector<float> signs(static_cast<size_t>(dim) * static_cast<size_t>(rounds));
  for (float& s : signs) s = random.next() >> 63 ? -1.0f : 1.0f;
  return signs;
}

std::shared_ptr<const CodeLists> CodeLists::encode(VectorIndex& index, const EncodeOptions& options,
                                                   int threads) {
  if (threads < 1) throw std::invalid_argument("threads must be at least 1");
  std::shared_lock<std::shared_mutex> lock(index.rw_mutex);
  if (!index.is_trained) throw std::runtime_error("The index is not trained.");
  if (options.family != Family::pq4 && options.family != Family::rabitq)
    throw std::invalid_argument("Unknown code family.");
  if (options.sub_dim < 0 || options.sub_dim > 64)
    throw std::invalid_argument("sub_dim must be in [1, 64]");
  if (options.rotation != Rotation::dense && options.rotation != Rotation::hadamard)
    throw std::invalid_argument("Unknown rotation.");
  std::shared_ptr<CodeLists> c(new CodeLists());
  c->family_ = options.family;
  c->cosine_ = distance_impl::select_distance_kind(options.metric, false) ==
               distance_impl::DistanceKind::cosine;
  c->dim_ = index.dim;
  c->seed_ = options.seed;
  const bool rabitq = c->family_ == Family::rabitq;
  c->sub_dim_ = rabitq ? rabitq_dims_per_code : options.sub_dim ? options.sub_dim : default_sub_dim;
  const int dim = c->dim_, sub_dim = c->sub_dim_;
  c->sub_vectors_ = fastscan_impl::padded_sub_vectors((dim + sub_dim - 1) / sub_dim);
  const int sub_vectors = c->sub_vectors_, padded = sub_vectors * sub_dim;
  if (rabitq) {
    if (options.factors != Factors::wide && options.factors != Factors::packed)
      throw std::invalid_argument("Unknown factor layout.");
    c->factors_ = options.factors;
  }
  c->block_bytes_ =
      fastscan_impl::block_code_bytes(sub_vectors) + block_factor_bytes(c->family_, c->factors_);
  const size_t num_lists = index.inverted_lists.size();
  for (const std::vector<int>& list : index.inverted_lists) {
    c->counts_.push_back(static_cast<uint32_t>(list.size()));
    c->num_vectors_ += list.size();
  }
  c->set_first_blocks();

  c->references_.resize(num_lists * dim);
  for (size_t l = 0; l < num_lists; ++l)
    prepare(index.centroids[l].data(), dim, c->cosine_, c->references_.data() + l * dim);
  if (rabitq) {
    c->rotation_ = options.rotation;
    c->tables_ = c->rotation_ == Rotation::dense ? random_rotation(dim, c->seed_)
                                                 : hadamard_signs(dim, hadamard_rounds, c->seed_);
    std::vector<float> rotated(c->references_.size());
    pool::run(threads, num_lists, [&](size_t l) {
      std::vector<float> out(padded);
      rotate(*c, c->references_.data() + l * dim, out.data(), padded);
      std::copy(out.begin(), out.begin() + dim, rotated.begin() + l * dim);
    });
    c->references_.swap(rotated);
  }

  const search_impl::Store store = search_impl::store_of(index);
  // The residual of list l's vector at position i, as `padded` floats.
  auto residual = [&](size_t l, size_t i, float* x, float* out) {
    const float* ref = c->references_.data() + l * dim;
    prepare(store.at(index.inverted_lists[l][i]), dim, c->cosine_, x);
    if (rabitq) {
      rotate(*c, x, out, padded);
      for (int d = 0; d < dim; ++d) out[d] -= ref[d];
    } else {
      for (int d = 0; d < dim; ++d) out[d] = x[d] - ref[d];
      std::fill(out + dim, out + padded, 0.0f);
    }
  };

  if (!rabitq) {
    // Centres per sub-vector from a seeded sample of the residuals.
    const size_t n = static_cast<size_t>(c->num_vectors_);
    const size_t m = std::min(n, train_sample);
    Random random{c->seed_};
    std::vector<size_t> picks(n);
    for (size_t i = 0; i < n; ++i) picks[i] = i;
    for (size_t i = 0; i < m; ++i) std::swap(picks[i], picks[i + random.below(n - i)]);
    picks.resize(m);
    std::sort(picks.begin(), picks.end());
    std::vector<size_t> first(num_lists + 1, 0);
    for (size_t l = 0; l < num_lists; ++l) first[l + 1] = first[l] + c->counts_[l];
    std::vector<float> sample(m * padded);
    pool::run_blocks(threads, m, sample_unit, [&](size_t first_pick, size_t count) {
      std::vector<float> x(dim);
      for (size_t s = first_pick; s < first_pick + count; ++s) {
        const size_t l = static_cast<size_t>(
            std::upper_bound(first.begin(), first.end(), picks[s]) - first.begin() - 1);
        residual(l, picks[s] - first[l], x.data(), sample.data() + s * padded);
      }
    });
    c->tables_.resize(static_cast<size_t>(padded) * table_entries);
    pool::run(threads, static_cast<size_t>(sub_vectors), [&](size_t g) {
      train_sub_vector(sample.data() + g * sub_dim, m, padded, sub_dim, c->seed_ + 1 + g,
                       c->tables_.data() + g * sub_dim * table_entries);
    });
  }

  c->owned_blocks_.assign(c->total_blocks_ * c->block_bytes_, 0);
  // rabitq's factors of every slot of every block, written once each list's are all known.
  std::vector<RawFactors> raw(rabitq ? c->total_blocks_ * block_vectors : 0);
  pool::run_blocks(threads, c->total_blocks_, blocks_per_unit, [&](size_t first, size_t count) {
    std::vector<float> x(dim), r(padded), table(static_cast<size_t>(sub_vectors) * table_entries);
    std::vector<uint8_t> row_codes(static_cast<size_t>(block_vectors) * sub_vectors);
    for (size_t b = first; b < first + count; ++b) {
      const size_t l =
          static_cast<size_t>(std::upper_bound(c->first_block_.begin(), c->first_block_.end(), b) -
                              c->first_block_.begin() - 1);
      const size_t start = (b - c->first_block_[l]) * block_vectors;
      const size_t held = std::min<size_t>(block_vectors, c->counts_[l] - start);
      uint8_t* out = c->owned_blocks_.data() + b * c->block_bytes_;
      float factors[block_vectors] = {};
      std::fill(row_codes.begin(), row_codes.end(), uint8_t{0});
      const float* ref = c->references_.data() + l * dim;
      for (size_t v = 0; v < held; ++v) {
        residual(l, start + v, x.data(), r.data());
        uint8_t* codes_of = row_codes.data() + v * sub_vectors;
        if (rabitq) {
          // The estimate of |q - x|^2 is f + |q' - c'|^2 + k (<bits, q'> - sum(q' - c') / 2),
          // where f = |r|^2 - k <bits, c'> and k = -4 |r|^2 / sum |r_i| (see QueryCodes).
          float norm2 = 0.0f, abs_sum = 0.0f, on_ref = 0.0f;
          for (int g = 0; g < sub_vectors; ++g) {
            int code = 0;
            for (int bit = 0; bit < rabitq_dims_per_code; ++bit) {
              const int i = g * rabitq_dims_per_code + bit;
              const float t = r[i];
              code |= (t > 0.0f) << bit;
              norm2 += t * t;
              abs_sum += std::fabs(t);
              if (t > 0.0f && i < dim) on_ref += ref[i];
            }
            codes_of[g] = static_cast<uint8_t>(code);
          }
          const double a =
              norm2 > 0.0f ? abs_sum / std::sqrt(static_cast<double>(norm2) * dim) : 1.0;
          raw[b * block_vectors + v] = {norm2, abs_sum > 0.0f ? -4.0f * norm2 / abs_sum : 0.0f,
                                        on_ref,
                                        static_cast<float>(std::sqrt(std::max(0.0, 1.0 - a * a)))};
        } else {
          // |q - c - r|^2 = |q - c|^2 + (|r|^2 + 2 <c, r>) - 2 <q, r>, r the decoded residual.
          pq_table(r.data(), c->tables_.data(), sub_vectors, sub_dim, table.data());
          float f = 0.0f;
          for (int g = 0; g < sub_vectors; ++g) {
            const float* row = table.data() + g * table_entries;
            const int e = static_cast<int>(std::min_element(row, row + table_entries) - row);
            codes_of[g] = static_cast<uint8_t>(e);
            for (int d = 0; d < sub_dim; ++d) {
              const int i = g * sub_dim + d;
              const float centre = c->tables_[static_cast<size_t>(i) * table_entries + e];
              f += centre * centre + 2.0f * (i < dim ? ref[i] : 0.0f) * centre;
            }
          }
          factors[v] = f;
        }
      }
      fastscan_impl::pack_block(row_codes.data(), static_cast<int>(held), sub_vectors, out);
      if (!rabitq)
        std::memcpy(out + fastscan_impl::block_code_bytes(sub_vectors), factors, factor_bytes);
    }
  });
  if (rabitq) {
    if (c->factors_ == Factors::packed)
      c->ranges_.assign(num_lists * codes_impl::ranges_per_list, 0.0f);
    pool::run(threads, num_lists, [&](size_t l) {
      const size_t b = c->first_block_[l];
      write_factors(
          c->factors_, c->counts_[l], raw.data() + b * block_vectors,
          c->owned_blocks_.data() + b * c->block_bytes_, c->block_bytes_,
          fastscan_impl::block_code_bytes(sub_vectors),
          c->ranges_.empty() ? nullptr : c->ranges_.data() + l * codes_impl::ranges_per_list);
    });
  }
  c->blocks_ = c->owned_blocks_.data();
  c->block_checksum_ = mix_checksum(0, c->blocks_, c->block_bytes_total());
  return c;
}

void CodeLists::check_matches(const VectorIndex& index) const {
  bool same =
      index.is_trained && index.dim == dim_ && index.inverted_lists.size() == counts_.size();
  for (size_t l = 0; same && l < counts_.size(); ++l)
    same = index.inverted_lists[l].size() == counts_[l];
  if (!same) throw std::runtime_error("The codes were not made for this index's lists.");
}

void CodeLists::save(const std::string& path) const {
  check_path(path);
  ReplacingFile out(path, write_buffer_bytes);
  uint8_t header[header_bytes] = {};
  auto put = [&](size_t at, const auto& v) { std::memcpy(header + at, &v, sizeof v); };
  std::memcpy(header, codes_magic, 4);
  const bool packed = factors_ == Factors::packed, rotated = packed || rotation_ != Rotation::dense;
  put(4, packed ? packed_version : rotated ? rotation_version : codes_version);
  put(6, static_cast<uint16_t>(family_));
  put(8, static_cast<uint16_t>(cosine_ ? 1 : 0));
  put(10, static_cast<uint16_t>(sub_dim_));
  put(12, static_cast<int32_t>(dim_));
  put(16, static_cast<int32_t>(sub_vectors_));
  put(20, static_cast<int32_t>(counts_.size()));
  put(24, num_vectors_);
  put(32, seed_);
  put(40, static_cast<uint64_t>(total_blocks_));
  put(48, static_cast<uint64_t>(block_bytes_));
  if (rotated) {
    put(rotation_at, static_cast<uint16_t>(rotation_));
    put(rotation_at + 2, static_cast<uint16_t>(rotation_ == Rotation::hadamard
                                                   ? tables_.size() / static_cast<size_t>(dim_)
                                                   : 0));
  }
  // Everything between the header and the blocks, zero-padded to the blocks' alignment.
  std::vector<uint8_t> tables(table_bytes_total());
  std::memcpy(tables.data(), counts_.data(), counts_.size() * 4);
  std::memcpy(tables.data() + counts_.size() * 4, references_.data(), references_.size() * 4);
  uint8_t* at = tables.data() + (counts_.size() + references_.size()) * 4;
  if (!ranges_.empty()) std::memcpy(at, ranges_.data(), ranges_.size() * 4);
  std::memcpy(at + ranges_.size() * 4, tables_.data(), tables_.size() * 4);
  tables.resize((header_bytes + tables.size() + blocks_alignment - 1) / blocks_alignment *
                    blocks_alignment -
                header_bytes);
  put(56, table_checksum(header, tables.data(), tables.size()));
  put(64, block_checksum_);
  out.write(header, header_bytes);
  out.write(tables.data(), tables.size());
  out.write(blocks_, block_bytes_total());
  out.commit();
}

bool CodeLists::verify() const {
  return mix_checksum(0, blocks_, block_bytes_total()) == block_checksum_;
}

std::shared_ptr<const CodeLists> CodeLists::load(const std::string& path) {
  check_path(path);
  ScopedFd file = open_for_reading(path);
  if (file.fd < 0) refuse(path, std::strerror(errno));
  struct stat st;
  if (::fstat(file.fd, &st) != 0) refuse(path, std::strerror(errno));
  require_regular_file(st, path);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < header_bytes) refuse(path, "shorter than its header");
  std::unique_ptr<Mapping> map(new Mapping());
  map->size = static_cast<size_t>(size);
  map->addr = ::mmap(/*addr=*/nullptr, map->size, PROT_READ, MAP_PRIVATE, file.fd, /*offset=*/0);
  if (map->addr == MAP_FAILED) refuse(path, "mmap failed");
  const uint8_t* bytes = static_cast<const uint8_t*>(map->addr);
  auto get = [&](size_t at, auto& v) { std::memcpy(&v, bytes + at, sizeof v); };
  uint16_t version, family, metric, sub_dim;
  int32_t dim, sub_vectors, lists;
  uint64_t vectors, seed, blocks, block_bytes, table_sum, block_sum;
  get(4, version), get(6, family), get(8, metric), get(10, sub_dim), get(12, dim);
  get(16, sub_vectors), get(20, lists), get(24, vectors), get(32, seed), get(40, blocks);
  get(48, block_bytes), get(56, table_sum), get(64, block_sum);
  if (std::memcmp(bytes, codes_magic, 4) != 0) refuse(path, "not a codes file");
  if (version != codes_version && version != rotation_version && version != packed_version)
    refuse(path, "unsupported version " + std::to_string(version));
  if (family != static_cast<uint16_t>(Family::pq4) &&
      family != static_cast<uint16_t>(Family::rabitq))
    refuse(path, "unknown code family " + std::to_string(family));
  const bool rabitq = family == static_cast<uint16_t>(Family::rabitq);
  if (metric > 1) refuse(path, "unknown metric " + std::to_string(metric));
  if (dim < 1 || dim > max_dim) refuse(path, "dimension out of range");
  if (rabitq ? sub_dim != rabitq_dims_per_code : sub_dim < 1 || sub_dim > 64)
    refuse(path, "sub_dim out of range");
  if (sub_vectors != fastscan_impl::padded_sub_vectors((dim + sub_dim - 1) / sub_dim))
    refuse(path, "code positions do not match the dimension");
  if (lists < 1) refuse(path, "no lists");
  const Factors factors = version == packed_version ? Factors::packed : Factors::wide;
  if (factors == Factors::packed && !rabitq) refuse(path, "packed factors are rabitq's");
  if (block_bytes != fastscan_impl::block_code_bytes(sub_vectors) +
                         block_factor_bytes(static_cast<Family>(family), factors))
    refuse(path, "block size does not match the code positions");
  uint16_t rotation = 0, rounds = 0;
  const bool rotation_fields = version >= rotation_version;
  if (rotation_fields) {
    get(rotation_at, rotation), get(rotation_at + 2, rounds);
    const bool hadamard = rotation == static_cast<uint16_t>(Rotation::hadamard);
    if (!rabitq || !(hadamard || (version == packed_version &&
                                  rotation == static_cast<uint16_t>(Rotation::dense))))
      refuse(path, "unknown rotation " + std::to_string(rotation));
    if (hadamard ? rounds < 1 || rounds > max_rounds : rounds != 0)
      refuse(path, "rotation rounds out of range");
  }
  for (size_t at = rotation_fields ? rotation_at + 4 : rotation_at; at < header_bytes; ++at)
    if (bytes[at] != 0) refuse(path, "reserved header bytes are not zero");
  // Every section's size from the header, checked against the file before it is read. The
  // bounds above keep these products far below 2^64.
  const uint64_t n_lists = static_cast<uint64_t>(lists), d = static_cast<uint64_t>(dim);
  const uint64_t table_floats = !rabitq         ? static_cast<uint64_t>(sub_vectors) * sub_dim * 16
                                : rotation != 0 ? rounds * d
                                                : d * d;
  const uint64_t range_floats =
      factors == Factors::packed ? n_lists * codes_impl::ranges_per_list : 0;
  const uint64_t tables_end =
      header_bytes + 4 * (n_lists + n_lists * d + range_floats + table_floats);
  const uint64_t blocks_at =
      (tables_end + blocks_alignment - 1) / blocks_alignment * blocks_alignment;
  if (blocks_at > size) refuse(path, "truncated");
  if (blocks > (size - blocks_at) / block_bytes || blocks * block_bytes != size - blocks_at)
    refuse(path, "size does not match its block count");
  for (uint64_t at = tables_end; at < blocks_at; ++at)
    if (bytes[at] != 0) refuse(path, "padding before the blocks is not zero");
  const uint64_t sum = table_checksum(bytes, bytes + header_bytes, blocks_at - header_bytes);
#ifndef QUORANT_FUZZING_SKIPS_CHECKSUMS
  if (sum != table_sum) refuse(path, "table checksum mismatch");
#else
  (void)sum, (void)table_sum;
#endif

  std::shared_ptr<CodeLists> c(new CodeLists());
  c->family_ = static_cast<Family>(family);
  c->cosine_ = metric == 1;
  c->dim_ = dim;
  c->sub_dim_ = sub_dim;
  c->sub_vectors_ = sub_vectors;
  c->seed_ = seed;
  c->block_bytes_ = block_bytes;
  c->block_checksum_ = block_sum;
  c->counts_.resize(n_lists);
  std::memcpy(c->counts_.data(), bytes + header_bytes, 4 * n_lists);
  uint64_t listed = 0;
  for (uint32_t n : c->counts_) {
    if (n > static_cast<uint32_t>(INT_MAX)) refuse(path, "list longer than 2^31-1");
    listed += n;
  }
  if (listed != vectors) refuse(path, "list counts do not add up to its vector count");
  c->num_vectors_ = vectors;
  c->set_first_blocks();
  if (c->total_blocks_ != blocks) refuse(path, "block count does not match its lists");
  const uint8_t* at = bytes + header_bytes + 4 * n_lists;
  c->references_.resize(n_lists * d);
  std::memcpy(c->references_.data(), at, 4 * n_lists * d);
  at += 4 * n_lists * d;
  c->factors_ = factors;
  c->ranges_.resize(range_floats);
  if (range_floats) std::memcpy(c->ranges_.data(), at, 4 * range_floats);
  at += 4 * range_floats;
  c->tables_.resize(table_floats);
  std::memcpy(c->tables_.data(), at, 4 * table_floats);
  c->rotation_ = static_cast<Rotation>(rotation);
  if (c->rotation_ == Rotation::hadamard)
    for (float s : c->tables_)
      if (s != 1.0f && s != -1.0f) refuse(path, "rotation signs are not 1 or -1");
  c->blocks_ = bytes + blocks_at;
  c->mapping_ = std::move(map);
  return c;
}

}  // namespace codes
