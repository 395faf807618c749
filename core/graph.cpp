// The proximity graph: a flat graph grown by insertion from a fixed set of entry nodes, with each
// node's 4- or 8-bit code beside its neighbour list; the walk, the float rerank, and the graph
// file.
//
// Graph file layout, little-endian:
//   char[8] magic "QRGRAPH1" | uint32 dim | uint32 metric (0 Euclidean, 1 cosine)
//   uint32 degree | uint32 ef_construction | uint64 count | uint32 E | uint32 bits (4 or 8)
//   dim x float32 low | dim x float32 step | E x uint32 entry ids
//   zeros up to the next multiple of 64 bytes
//   count node blocks of `stride` bytes (stride = round_up(code + 8 + 4 * degree, 64)):
//     code[round_up(dim, 32) * bits / 8] | float32 aux | uint32 n | uint32 neighbour[degree]
// A 4-bit code packs dimensions 32i + j and 32i + 16 + j (j < 16) into the low and high nibble
// of byte 16i + j.
// aux is |x|^2 (Euclidean) or 1/|x| (cosine, 0 for a zero vector). The file ends after the last
// block. docs/file-formats.md describes it for users.
#include "core/graph.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>

#include "core/engine.h"
#include "core/file_io.h"
#include "core/pool.h"
#include "core/search_impl.h"
#include "kernels/graph_kernels.h"

namespace graph {

// A thread's buffers for one walk at a time, reused across its calls.
struct Scratch {
  // Bit id set: visited in the current walk. A bit per node keeps the set in the first-level
  // cache for graphs of a few hundred thousand nodes; the walk clears only the words it set.
  std::vector<uint64_t> seen;
  std::vector<uint32_t> touched;  // the words of seen that hold a set bit
  std::vector<int16_t> weights;
  std::vector<std::pair<float, uint32_t>> candidates, best;
  std::vector<uint32_t> fresh;
};

namespace {

constexpr char graph_magic[8] = {'Q', 'R', 'G', 'R', 'A', 'P', 'H', '1'};
constexpr size_t header_fixed_bytes = 40;
constexpr size_t block_align = 64;
constexpr size_t header_align = block_align;  // blocks start on a cache line of the mapping
constexpr int max_degree = 1024;
constexpr int max_dim = 1 << 16;
constexpr size_t write_buffer_bytes = size_t{1} << 20;
// Locks guarding neighbour lists while the build links nodes; a node's lock is id % lock_count.
constexpr size_t lock_count = size_t{1} << 16;
// Walks start from this many nodes (fewer in a smaller graph); a file may hold up to max_entries.
constexpr size_t entry_count = 32;
constexpr uint32_t max_entries = 4096;

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Dimensions padded for the walk's kernel; the code holds bits per padded dimension.
size_t padded_dims(int dim) {
  return round_up(static_cast<size_t>(dim), graph_kernels::code_align);
}

size_t code_bytes_for(int dim, int bits) {
  return padded_dims(dim) * static_cast<size_t>(bits) / 8;
}

size_t stride_for(int dim, int degree, int bits) {
  return round_up(code_bytes_for(dim, bits) + 8 + 4 * static_cast<size_t>(degree), block_align);
}

size_t header_bytes_for(int dim, size_t entries) {
  return round_up(header_fixed_bytes + 8 * static_cast<size_t>(dim) + 4 * entries, header_align);
}

// Where the fields of a block lie.
struct Block {
  uint8_t* base;
  size_t code_bytes;
  float* aux() const { return reinterpret_cast<float*>(base + code_bytes); }
  uint32_t* count() const { return reinterpret_cast<uint32_t*>(base + code_bytes + 4); }
  uint32_t* ids() const { return reinterpret_cast<uint32_t*>(base + code_bytes + 8); }
};

float load_float(const uint8_t* p) {
  float f;
  std::memcpy(&f, p, sizeof f);
  return f;
}

uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The calling thread's scratch: pool threads keep theirs from call to call.
Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

using Pair = std::pair<float, uint32_t>;  // (distance or estimate, id)

struct PairFarther {  // std::*_heap with this keeps the nearest on top
  bool operator()(const Pair& a, const Pair& b) const { return a.first > b.first; }
};
struct PairNearer {  // ... and with this the farthest
  bool operator()(const Pair& a, const Pair& b) const { return a.first < b.first; }
};

void begin_walk(Scratch& s, size_t count) {
  if (s.seen.size() * 64 < count) s.seen.assign((count + 63) / 64, 0), s.touched.clear();
  for (uint32_t w : s.touched) s.seen[w] = 0;
  s.touched.clear();
  s.candidates.clear();
  s.best.clear();
}

// Marks id visited; false when it already was.
inline bool visit(Scratch& s, uint32_t id) {
  uint64_t& word = s.seen[id >> 6];
  const uint64_t bit = uint64_t{1} << (id & 63);
  if (word & bit) return false;
  if (word == 0) s.touched.push_back(id >> 6);
  word |= bit;
  return true;
}

void prefetch(const void* p, size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (size_t off = 0; off < bytes; off += block_align) _mm_prefetch(c + off, _MM_HINT_T0);
}

// Pushes (d, id) into best, the ef nearest held so far, dropping the farthest past ef.
void keep_best(std::vector<Pair>& best, size_t ef, Pair p) {
  best.push_back(p);
  std::push_heap(best.begin(), best.end(), PairNearer());
  if (best.size() > ef) {
    std::pop_heap(best.begin(), best.end(), PairNearer());
    best.pop_back();
  }
}

constexpr size_t fetch_ahead = 4;

// The beam walk both the build and the search run: from every entry, expand the nearest
// candidate not yet expanded until it is farther than the ef-th nearest passing node found.
// dist(id) ranks a node; passes(id) says whether it may be held; expand(id, fresh) appends the
// unvisited in-range neighbours of id to fresh; fetch(id) prefetches what dist(id) reads. Leaves
// s.best a heap of at most ef passing nodes, farthest on top.
template <class Dist, class Passes, class Expand, class Fetch>
void walk(Scratch& s, const std::vector<uint32_t>& entries, size_t count, size_t ef,
          const Dist& dist, const Passes& passes, const Expand& expand, const Fetch& fetch) {
  begin_walk(s, count);
  auto& cand = s.candidates;
  auto& best = s.best;
  for (uint32_t e : entries) {
    if (e >= count || !visit(s, e)) continue;
    const float d = dist(e);
    cand.push_back({d, e});
    std::push_heap(cand.begin(), cand.end(), PairFarther());
    if (passes(e)) keep_best(best, ef, {d, e});
  }
  while (!cand.empty()) {
    std::pop_heap(cand.begin(), cand.end(), PairFarther());
    const Pair c = cand.back();
    cand.pop_back();
    if (best.size() >= ef && c.first > best.front().first) break;
    s.fresh.clear();
    expand(c.second, s.fresh);
    // Each node's lines are asked for a few nodes ahead of its turn: asking for all of them at
    // once would stall on the few misses the core can have in flight.
    const size_t n = s.fresh.size();
    for (size_t i = 0; i < std::min(n, fetch_ahead); ++i) fetch(s.fresh[i]);
    for (size_t i = 0; i < n; ++i) {
      if (i + fetch_ahead < n) fetch(s.fresh[i + fetch_ahead]);
      const uint32_t v = s.fresh[i];
      const float d = dist(v);
      if (best.size() >= ef && !(d < best.front().first)) continue;
      cand.push_back({d, v});
      std::push_heap(cand.begin(), cand.end(), PairFarther());
      if (passes(v)) keep_best(best, ef, {d, v});
    }
  }
}

}  // namespace

struct Graph::Mapping {
  void* addr = MAP_FAILED;
  size_t size = 0;
  ~Mapping() {
    if (addr != MAP_FAILED) ::munmap(addr, size);
  }
};

Graph::Graph() = default;
Graph::~Graph() = default;
Graph::Graph(Graph&&) noexcept = default;
Graph& Graph::operator=(Graph&&) noexcept = default;

std::vector<uint32_t> Graph::neighbours(size_t id) const {
  const Block b{const_cast<uint8_t*>(node(id)), code_bytes_};
  const uint32_t n = std::min<uint32_t>(*b.count(), static_cast<uint32_t>(degree_));
  return std::vector<uint32_t>(b.ids(), b.ids() + n);
}

void Graph::reserve_nodes(size_t count) {
  const size_t bytes = count * stride_;
  if (mapping_ || owned_.size() < bytes + block_align) {
    std::vector<uint8_t> grown(bytes + block_align);
    uint8_t* aligned =
        grown.data() +
        (block_align - reinterpret_cast<uintptr_t>(grown.data()) % block_align) % block_align;
    if (count_ > 0) std::memcpy(aligned, blocks_, count_ * stride_);
    owned_.swap(grown);
    blocks_ = aligned;
    mapping_.reset();
  }
}

void Graph::encode(const float* x, uint8_t* block) const {
  const Block b{block, code_bytes_};
  const float top = static_cast<float>(graph_kernels::levels(bits_));
  float norm = 0.0f;
  std::memset(block, 0, code_bytes_);
  for (int d = 0; d < dim_; ++d) {
    const float c = step_[d] > 0.0f ? std::nearbyint((x[d] - low_[d]) / step_[d]) : 0.0f;
    graph_kernels::put(block, bits_, static_cast<size_t>(d),
                       static_cast<uint8_t>(c >= top ? top : (c >= 0.0f ? c : 0.0f)));
    norm += x[d] * x[d];
  }
  float aux = norm;
  if (cosine_) aux = norm > 0.0f ? 1.0f / std::sqrt(norm) : 0.0f;
  if (!std::isfinite(aux)) aux = 0.0f;
  *b.aux() = aux;
  *b.count() = 0;
}

// A query as 16-bit weights on the codes, q.x ~ base + unit * sum w[d] * code[d], and the
// walk's ranking of a node from its block: |x|^2 - 2 q.x (Euclidean) or -q.x / |x| (cosine),
// each an increasing function of the node's distance to q for this q.
struct Graph::Estimator {
  const Graph& g;
  const int16_t* w = nullptr;
  float base = 0.0f, unit = 0.0f;
  size_t padded;

  Estimator(const Graph& graph, const float* q, std::vector<int16_t>& weights)
      : g(graph), padded(padded_dims(graph.dim_)) {
    weights.assign(padded, 0);
    float top = 0.0f;
    for (int d = 0; d < g.dim_; ++d) {
      top = std::max(top, std::fabs(q[d] * g.step_[d]));
      base += q[d] * g.low_[d];
    }
    // Exact in 32 bits: padded * levels * limit < 2^31.
    const double limit = std::min(
        32767.0, 2147483647.0 / (graph_kernels::levels(g.bits_) * static_cast<double>(padded)));
    if (top > 0.0f && std::isfinite(top)) {
      const float scale = static_cast<float>(limit) / top;
      for (int d = 0; d < g.dim_; ++d)
        weights[d] = static_cast<int16_t>(std::lrint(q[d] * g.step_[d] * scale));
      unit = top / static_cast<float>(limit);
    }
    w = weights.data();
  }

  float operator()(uint32_t id) const {
    const Block b{const_cast<uint8_t*>(g.node(id)), g.code_bytes_};
    const int32_t sum = g.bits_ == 4 ? graph_kernels::dot_codes4(w, b.base, padded)
                                     : graph_kernels::dot_codes(w, b.base, padded);
    const float dot = base + unit * static_cast<float>(sum);
    const float aux = *b.aux();
    const float e = g.cosine_ ? -dot * aux : aux - 2.0f * dot;
    return e == e ? e : INFINITY;  // a NaN would break the heaps' order
  }
};

// The build's state: float distances between stored vectors and a lock per stripe of nodes.
struct Graph::Builder {
  Graph& g;
  search_impl::Store store;
  int ef;
  int links;  // neighbours a new node links to
  std::vector<std::mutex> locks;
  std::vector<float> inv_norm;  // cosine only: 1/|x|, 0 for a zero vector

  Builder(Graph& graph, const VectorIndex& index)
      : g(graph),
        store(search_impl::store_of(index)),
        ef(0),
        links(std::max(1, graph.degree_ / 2)),
        locks(lock_count) {}

  const float* vec(uint32_t id) const { return store.at(static_cast<int>(id)); }

  float dist(const float* x, float x_inv, uint32_t id) const {
    if (g.cosine_) return 1.0f - graph_kernels::dot_fast(x, vec(id), g.dim_) * x_inv * inv_norm[id];
    return graph_kernels::l2_fast(x, vec(id), g.dim_);
  }
  float dist_nodes(uint32_t a, uint32_t b) const { return dist(vec(a), inv(a), b); }
  float inv(uint32_t id) const { return g.cosine_ ? inv_norm[id] : 0.0f; }

  void prepare_norms(size_t from, size_t to, int threads) {
    if (!g.cosine_) return;
    inv_norm.resize(to);
    pool::run(threads, to - from, [&](size_t u) {
      const uint32_t id = static_cast<uint32_t>(from + u);
      const float n = std::sqrt(graph_kernels::dot_fast(vec(id), vec(id), g.dim_));
      inv_norm[id] = n > 0.0f && std::isfinite(n) ? 1.0f / n : 0.0f;
    });
  }

  // The ef nearest nodes to x the graph reaches from the entries, nearest first.
  // The walk ranks by the codes, as a search does; the nodes it keeps are ranked again by
  // their float distances, which the pruning compares with distances between nodes.
  std::vector<Pair> beam(const float* x, float x_inv, Scratch& s, size_t count) {
    std::vector<uint32_t> nb;
    const Estimator estimate(g, x, s.weights);
    walk(
        s, g.entries_, count, static_cast<size_t>(ef), estimate, [](uint32_t) { return true; },
        [&](uint32_t id, std::vector<uint32_t>& fresh) {
          {
            std::lock_guard<std::mutex> guard(locks[id % lock_count]);
            const Block b{g.node(id), g.code_bytes_};
            nb.assign(b.ids(), b.ids() + *b.count());
          }
          for (uint32_t v : nb)
            if (v < count && visit(s, v)) fresh.push_back(v);
        },
        [&](uint32_t v) { prefetch(g.node(v), g.code_bytes_ + 8); });
    std::vector<Pair> out(s.best);
    for (Pair& p : out) p.first = dist(x, x_inv, p.second);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Keeps, nearest first, each candidate that is nearer to the node than to every one kept
  // before it, up to m: long edges survive only where no kept neighbour covers them.
  std::vector<uint32_t> prune(const std::vector<Pair>& sorted, size_t m) const {
    std::vector<uint32_t> kept;
    for (const Pair& c : sorted) {
      if (kept.size() >= m) break;
      bool good = true;
      for (uint32_t s : kept)
        if (dist_nodes(c.second, s) < c.first) {
          good = false;
          break;
        }
      if (good) kept.push_back(c.second);
    }
    return kept;
  }

  void set_neighbours(uint32_t id, const std::vector<uint32_t>& ids) {
    const Block b{g.node(id), g.code_bytes_};
    std::copy(ids.begin(), ids.end(), b.ids());
    *b.count() = static_cast<uint32_t>(ids.size());
  }

  void insert(uint32_t id, Scratch& s, size_t count) {
    const std::vector<Pair> found = beam(vec(id), inv(id), s, count);
    std::vector<Pair> others;
    others.reserve(found.size());
    for (const Pair& p : found)
      if (p.second != id) others.push_back(p);
    const std::vector<uint32_t> chosen = prune(others, static_cast<size_t>(links));
    {
      std::lock_guard<std::mutex> guard(locks[id % lock_count]);
      set_neighbours(id, chosen);
    }
    for (uint32_t n : chosen) {
      std::lock_guard<std::mutex> guard(locks[n % lock_count]);
      const Block b{g.node(n), g.code_bytes_};
      const uint32_t held = *b.count();
      if (std::find(b.ids(), b.ids() + held, id) != b.ids() + held) continue;
      if (held < static_cast<uint32_t>(g.degree_)) {
        b.ids()[held] = id;
        *b.count() = held + 1;
        continue;
      }
      std::vector<Pair> pool;
      pool.reserve(held + 1);
      pool.push_back({dist_nodes(n, id), id});
      for (uint32_t j = 0; j < held; ++j) pool.push_back({dist_nodes(n, b.ids()[j]), b.ids()[j]});
      std::sort(pool.begin(), pool.end());
      set_neighbours(n, prune(pool, static_cast<size_t>(g.degree_)));
    }
  }

  // Inserts the ids in order[from..] (their blocks already encoded), count nodes in all.
  void insert_all(const std::vector<uint32_t>& order, size_t from, int threads, size_t count) {
    pool::run(threads, order.size() - from,
              [&](size_t u) { insert(order[from + u], thread_scratch(), count); });
  }
};

Graph Graph::build_nolock(const VectorIndex& index, const std::string& metric,
                          const BuildParams& params) {
  if (params.degree < 2 || params.degree > max_degree)
    throw std::invalid_argument("degree must be between 2 and 1024");
  if (params.ef_construction < 1) throw std::invalid_argument("ef_construction must be at least 1");
  pool::check_threads(params.threads);
  if (params.bits != 4 && params.bits != 8) throw std::invalid_argument("bits must be 4 or 8");
  if (index.num_vectors == 0) throw std::runtime_error("The index holds no vectors.");
  if (index.dim > max_dim) throw std::runtime_error("The graph takes at most 65536 dimensions.");
  Graph g;
  g.dim_ = index.dim;
  g.cosine_ = metric == "cos";
  g.degree_ = params.degree;
  g.ef_construction_ = params.ef_construction;
  g.bits_ = params.bits;
  g.code_bytes_ = code_bytes_for(g.dim_, g.bits_);
  g.stride_ = stride_for(g.dim_, g.degree_, g.bits_);
  const size_t n = static_cast<size_t>(index.num_vectors);
  const search_impl::Store store = search_impl::store_of(index);
  const size_t dim = static_cast<size_t>(g.dim_);

  // Per-dimension range of the codes, and the mean whose nearest node becomes the entry.
  g.low_.assign(dim, INFINITY);
  std::vector<float> high(dim, -INFINITY);
  std::vector<double> mean(dim, 0.0);
  for (size_t i = 0; i < n; ++i) {
    const float* x = store.at(static_cast<int>(i));
    for (size_t d = 0; d < dim; ++d) {
      if (!std::isfinite(x[d])) continue;
      g.low_[d] = std::min(g.low_[d], x[d]);
      high[d] = std::max(high[d], x[d]);
      mean[d] += x[d];
    }
  }
  g.step_.assign(dim, 0.0f);
  for (size_t d = 0; d < dim; ++d) {
    if (!(high[d] >= g.low_[d])) g.low_[d] = high[d] = 0.0f;
    g.step_[d] = (high[d] - g.low_[d]) / static_cast<float>(graph_kernels::levels(g.bits_));
    if (!std::isfinite(g.step_[d])) g.step_[d] = 0.0f;
  }

  g.reserve_nodes(n);
  pool::run(params.threads, n,
            [&](size_t i) { g.encode(store.at(static_cast<int>(i)), g.node(i)); });
  g.count_ = n;

  Builder b(g, index);
  b.ef = params.ef_construction;
  b.prepare_norms(0, n, params.threads);
  uint32_t medoid = 0;
  {
    std::vector<float> centre(dim);
    for (size_t d = 0; d < dim; ++d)
      centre[d] = static_cast<float>(mean[d] / static_cast<double>(n));
    float inv_centre = 0.0f;
    if (g.cosine_) {
      const float cn = std::sqrt(graph_kernels::dot_fast(centre.data(), centre.data(), g.dim_));
      inv_centre = cn > 0.0f ? 1.0f / cn : 0.0f;
    }
    float nearest = INFINITY;
    for (size_t i = 0; i < n; ++i) {
      const float d = b.dist(centre.data(), inv_centre, static_cast<uint32_t>(i));
      if (d < nearest) nearest = d, medoid = static_cast<uint32_t>(i);
    }
  }
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::mt19937_64 rng(params.seed);
  for (size_t i = n - 1; i > 0; --i) std::swap(order[i], order[rng() % (i + 1)]);
  std::swap(*std::find(order.begin(), order.end(), medoid), order[0]);
  // The medoid and the first nodes of the random order: walks start from all of them, so that
  // every region of the data has an entry near it even where the graph links regions weakly.
  g.entries_.assign(order.begin(), order.begin() + std::min(n, entry_count));
  b.insert_all(order, 1, params.threads, n);
  return g;
}

void Graph::check_index_nolock(const VectorIndex& index) const {
  if (count_ == 0) throw std::runtime_error("The graph is not built.");
  if (index.dim != dim_ || static_cast<size_t>(index.num_vectors) < count_)
    throw std::runtime_error("The graph holds " + std::to_string(count_) + " vectors of dim " +
                             std::to_string(dim_) + "; the index holds " +
                             std::to_string(index.num_vectors) + " of dim " +
                             std::to_string(index.dim));
}

size_t Graph::add_nolock(const VectorIndex& index, int threads) {
  pool::check_threads(threads);
  check_index_nolock(index);
  const size_t from = count_, to = static_cast<size_t>(index.num_vectors);
  if (to == from) return 0;
  const search_impl::Store store = search_impl::store_of(index);
  const bool was_mapped = mapping_ != nullptr;
  reserve_nodes(to);
  // A file's lists were only checked where a walk read them; linking writes into them, so every
  // count and id is made sound first.
  if (was_mapped)
    pool::run(threads, from, [&](size_t i) {
      const Block b{node(i), code_bytes_};
      const uint32_t held = std::min(*b.count(), static_cast<uint32_t>(degree_));
      uint32_t kept = 0;
      for (uint32_t j = 0; j < held; ++j)
        if (b.ids()[j] < from && b.ids()[j] != i) b.ids()[kept++] = b.ids()[j];
      *b.count() = kept;
    });
  pool::run(threads, to - from,
            [&](size_t u) { encode(store.at(static_cast<int>(from + u)), node(from + u)); });
  Builder b(*this, index);
  b.ef = ef_construction_;
  b.prepare_norms(0, to, threads);
  std::vector<uint32_t> order(to);
  std::iota(order.begin(), order.end(), 0u);
  count_ = to;
  b.insert_all(order, from, threads, to);
  return to - from;
}

std::vector<std::pair<int, float>> Graph::search_nolock(const VectorIndex& index, const float* q,
                                                        const SearchParams& params) const {
  using search_impl::Entry;
  Scratch& s = thread_scratch();  // one lookup of the thread's copy, not one per use
  const size_t k = static_cast<size_t>(std::max(params.k, 0));
  if (k == 0) return {};
  const Filter* filter = params.filter;
  const size_t passing = filter ? filter->passing : count_;
  const search_impl::Store store = search_impl::store_of(index);
  const distance_impl::DistanceKind kind =
      distance_impl::select_distance_kind(cosine_ ? "cos" : "eucl", index.use_simd);

  std::vector<Entry> exact;
  // The probing scan's candidate loop: blocks of vectors, prefetched ahead.
  auto score = [&](auto tag, const std::vector<int>& ids) {
    const search_impl::QueryScan<decltype(tag)::value> scan{q, dim_};
    search_impl::scan_candidates(scan, store, ids.data(), ids.size(), [&](size_t i, float d) {
      exact.push_back({d, ids[i]});
    });
  };
  auto finish = [&] {
    const size_t keep = std::min(k, exact.size());
    std::partial_sort(exact.begin(), exact.begin() + keep, exact.end(), search_impl::entry_before);
    std::vector<std::pair<int, float>> out;
    out.reserve(keep);
    for (size_t i = 0; i < keep; ++i) out.emplace_back(exact[i].id, exact[i].dist);
    return out;
  };
  auto exhaustive = [&] {
    std::vector<int> ids;
    for (uint32_t id = 0; id < count_; ++id)
      if (!filter || filter->passes(id)) ids.push_back(static_cast<int>(id));
    exact.clear();
    distance_impl::visit_kind(kind, [&](auto tag) { score(tag, ids); });
    return finish();
  };
  // A filter that passes few ids is answered by scoring them all: a walk would visit far more.
  const size_t ef = std::max(static_cast<size_t>(std::max(params.ef, 1)), k);
  if (filter && passing <= std::max<size_t>(4 * ef, count_ / 64)) return exhaustive();

  const Estimator estimate(*this, q, s.weights);
  const size_t cb = code_bytes_;
  const uint32_t degree = static_cast<uint32_t>(degree_);
  const size_t vector_bytes = cb + 8;
  walk(
      s, entries_, count_, ef, estimate, [&](uint32_t v) { return !filter || filter->passes(v); },
      [&](uint32_t id, std::vector<uint32_t>& fresh) {
        const Block b{const_cast<uint8_t*>(node(id)), cb};
        const uint32_t held = std::min(load_u32(reinterpret_cast<uint8_t*>(b.count())), degree);
        const uint32_t* ids = b.ids();
        for (uint32_t j = 0; j < held; ++j) {
          const uint32_t v = ids[j];
          if (v < count_ && visit(s, v)) fresh.push_back(v);  // a file's ids are checked on use
        }
        if (!s.candidates.empty()) prefetch(node(s.candidates.front().second) + cb, 64);
      },
      [&](uint32_t v) { prefetch(node(v), vector_bytes); });
  auto& best = s.best;
  // A walk that found fewer than k where more pass ran out of graph: score every passing id.
  if (best.size() < std::min(k, passing)) return exhaustive();
  std::sort(best.begin(), best.end());
  const size_t depth =
      std::min(best.size(), std::max(k, static_cast<size_t>(std::max(params.rerank, 0))));
  std::vector<int> ids(depth);
  for (size_t i = 0; i < depth; ++i) ids[i] = static_cast<int>(best[i].second);
  distance_impl::visit_kind(kind, [&](auto tag) { score(tag, ids); });
  return finish();
}

void Graph::search_many_nolock(const VectorIndex& index, const float* queries, size_t n,
                               const SearchParams& params, int threads, size_t width, int64_t* ids,
                               float* dists, const std::function<void()>& check) const {
  pool::check_threads(threads);
  const size_t dim = static_cast<size_t>(dim_);
  constexpr size_t rows_per_unit = 16;  // graph walks vary in length: small units balance them
  pool::run_blocks(
      threads, n, rows_per_unit,
      [&](size_t first, size_t count) {
        for (size_t r = first; r < first + count; ++r)
          engine::write_row(search_nolock(index, queries + r * dim, params),
                            static_cast<int>(width), ids + r * width, dists + r * width);
      },
      check);
}

void Graph::save(const std::string& path) const {
  check_path(path);
  if (count_ == 0) throw std::runtime_error("The graph is not built.");
  ReplacingFile out(path, write_buffer_bytes);
  std::vector<uint8_t> header(header_bytes_for(dim_, entries_.size()), 0);
  uint8_t* h = header.data();
  auto put = [&](size_t at, const void* v, size_t bytes) { std::memcpy(h + at, v, bytes); };
  const uint32_t fields[4] = {static_cast<uint32_t>(dim_), cosine_ ? 1u : 0u,
                              static_cast<uint32_t>(degree_),
                              static_cast<uint32_t>(ef_construction_)};
  const uint32_t bits = static_cast<uint32_t>(bits_);
  const uint64_t count = count_;
  put(0, graph_magic, 8);
  put(8, fields, sizeof fields);
  put(24, &count, 8);
  const uint32_t entries = static_cast<uint32_t>(entries_.size());
  put(32, &entries, 4);
  put(36, &bits, 4);
  put(header_fixed_bytes, low_.data(), 4 * low_.size());
  put(header_fixed_bytes + 4 * low_.size(), step_.data(), 4 * step_.size());
  put(header_fixed_bytes + 8 * low_.size(), entries_.data(), 4 * entries_.size());
  out.write(header.data(), header.size());
  out.write(blocks_, count_ * stride_);
  out.commit();
}

Graph Graph::load(const std::string& path) {
  check_path(path);
  auto map = std::make_unique<Mapping>();
  {
    ScopedFd file = open_for_reading(path);
    if (file.fd < 0) throw std::runtime_error("Could not open file: " + path);
    struct stat st;
    if (::fstat(file.fd, &st) != 0) throw std::runtime_error("Could not stat file: " + path);
    require_regular_file(st, path);
    map->size = static_cast<size_t>(st.st_size);
    if (map->size < header_fixed_bytes) throw std::runtime_error("Not a graph file: " + path);
    map->addr = ::mmap(/*addr=*/nullptr, map->size, PROT_READ, MAP_PRIVATE, file.fd, /*offset=*/0);
  }
  if (map->addr == MAP_FAILED) throw std::runtime_error("mmap failed.");
  const uint8_t* h = static_cast<const uint8_t*>(map->addr);
  if (std::memcmp(h, graph_magic, 8) != 0) throw std::runtime_error("Not a graph file: " + path);
  const uint32_t dim = load_u32(h + 8), metric = load_u32(h + 12), degree = load_u32(h + 16),
                 efc = load_u32(h + 20), entry = load_u32(h + 32), bits = load_u32(h + 36);
  uint64_t count;
  std::memcpy(&count, h + 24, 8);
  auto refuse = [&](const std::string& why) {
    throw std::runtime_error("Invalid graph file (" + why + "): " + path);
  };
  if (dim < 1 || dim > static_cast<uint32_t>(max_dim)) refuse("dimension");
  if (metric > 1) refuse("metric");
  if (degree < 2 || degree > static_cast<uint32_t>(max_degree)) refuse("degree");
  if (efc < 1 || efc > static_cast<uint32_t>(INT_MAX)) refuse("ef_construction");
  if (bits != 4 && bits != 8) refuse("code bits");
  if (entry < 1 || entry > max_entries) refuse("entries");
  const size_t header = header_bytes_for(static_cast<int>(dim), entry);
  const size_t stride =
      stride_for(static_cast<int>(dim), static_cast<int>(degree), static_cast<int>(bits));
  if (count < 1 || count > static_cast<uint64_t>(INT_MAX)) refuse("count");
  if (map->size < header || (map->size - header) / stride != count ||
      (map->size - header) % stride != 0)
    refuse("size");
  Graph g;
  g.dim_ = static_cast<int>(dim);
  g.cosine_ = metric == 1;
  g.degree_ = static_cast<int>(degree);
  g.ef_construction_ = static_cast<int>(efc);
  g.bits_ = static_cast<int>(bits);
  g.code_bytes_ = code_bytes_for(g.dim_, g.bits_);
  g.stride_ = stride;
  g.count_ = static_cast<size_t>(count);
  g.entries_.resize(entry);
  for (uint32_t e = 0; e < entry; ++e) {
    g.entries_[e] = load_u32(h + header_fixed_bytes + 8 * dim + 4 * e);
    if (g.entries_[e] >= count) refuse("entry");
  }
  g.low_.resize(dim);
  g.step_.resize(dim);
  for (uint32_t d = 0; d < dim; ++d) {
    g.low_[d] = load_float(h + header_fixed_bytes + 4 * d);
    g.step_[d] = load_float(h + header_fixed_bytes + 4 * (dim + d));
    if (!std::isfinite(g.low_[d]) || !(g.step_[d] >= 0.0f) || !std::isfinite(g.step_[d]))
      refuse("code range");
  }
  (void)::madvise(map->addr, map->size, MADV_RANDOM);
  g.blocks_ = static_cast<uint8_t*>(map->addr) + header;
  g.mapping_ = std::move(map);
  return g;
}

}  // namespace graph
