// The gather reference: what scoring the probed lists' vectors by id can cost when the vectors
// stay where they lie. For one .fvecs + .ivf pair and a set of queries, a plain loop scores the
// same candidates of the same probed lists with the same exported kernel, prefetching ahead, and
// its time per candidate is set against VectorIndex::search's, in memory and mapped. Beside it,
// the contiguous reference scores as many records, list by list, as runs of consecutive records:
// each probed list's run where it would lie in cluster order (the lists' sizes summed before it).
// On a cluster-ordered store those are the very records probed, and both references find what
// search finds.
//
//   quorant_bench_gather --fvecs BASE --ivf INDEX --queries Q [--nprobe 1,4,16,64] [--k 10]
//                        [--mode memory,mapped] [--rounds 5] [--metric eucl]
//
// One JSON object per line goes to stdout; lines starting with '#' are for people. Times are this
// thread's CPU time, best of the rounds, in which quorant and the reference take turns.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/vector_index.h"
#include "kernels/distance_impl.h"  // the metric-name rule search applies

namespace {

constexpr size_t cache_line = 64;

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

std::vector<int> parse_ints(const std::string& s) {
  std::vector<int> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::stoi(item));
  return out;
}

std::vector<std::string> parse_words(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(item);
  return out;
}

// All vectors of an .fvecs file, row-major.
std::vector<float> read_fvecs(const std::string& path, int& dim, int& count) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Could not open file: " + path);
  int32_t d = 0;
  if (!in.read(reinterpret_cast<char*>(&d), sizeof d) || d <= 0)
    throw std::runtime_error("Not an .fvecs file: " + path);
  in.seekg(0, std::ios::end);
  const size_t record = 4 * (static_cast<size_t>(d) + 1);
  const size_t n = static_cast<size_t>(in.tellg()) / record;
  in.seekg(0);
  std::vector<float> rec(n * (d + 1));
  in.read(reinterpret_cast<char*>(rec.data()), static_cast<std::streamsize>(n * record));
  std::vector<float> out(n * d);
  for (size_t i = 0; i < n; ++i)
    std::copy(&rec[i * (d + 1) + 1], &rec[(i + 1) * (d + 1)], &out[i * d]);
  dim = d;
  count = static_cast<int>(n);
  return out;
}

// Drops the file's clean cached pages, so that the mapping reads it in as a file on disk would
// be (in whole huge folios where the kernel can), not through the small pages a writer left.
void drop_file_cache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fsync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Sizes in kB that /proc/self/smaps gives for the mappings overlapping [p, p + bytes).
struct PageUse {
  long rss_kb = 0, anon_huge_kb = 0, file_pmd_kb = 0;
};

PageUse page_use(const void* p, size_t bytes) {
  PageUse use;
  std::ifstream smaps("/proc/self/smaps");
  const uintptr_t lo = reinterpret_cast<uintptr_t>(p), hi = lo + bytes;
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t a = 0, b = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &a, &b) == 2 && line.find(':') > line.find(' ')) {
      inside = a < hi && b > lo;
      continue;
    }
    if (!inside) continue;
    long kb = 0;
    if (std::sscanf(line.c_str(), "Rss: %ld kB", &kb) == 1) use.rss_kb += kb;
    if (std::sscanf(line.c_str(), "AnonHugePages: %ld kB", &kb) == 1) use.anon_huge_kb += kb;
    if (std::sscanf(line.c_str(), "FilePmdMapped: %ld kB", &kb) == 1) use.file_pmd_kb += kb;
  }
  return use;
}

// The k smallest (distance, id) pairs offered, in the order search keeps them: a candidate enters
// a full set only when strictly nearer than its worst. Reports a checksum of what it holds.
class Best {
 public:
  explicit Best(int k) : k_(static_cast<size_t>(k)) {}
  void offer(float d, int id) {
    if (!(d < bound_) && held_.size() == k_) return;
    held_.push_back({d, id});
    std::sort(held_.begin(), held_.end());
    if (held_.size() > k_) held_.pop_back();
    if (held_.size() == k_) bound_ = held_.back().first;
  }
  const std::vector<std::pair<float, int>>& held() const { return held_; }

 private:
  size_t k_;
  float bound_ = std::numeric_limits<float>::infinity();
  std::vector<std::pair<float, int>> held_;
};

// How the reference prefetches into L2: whole vectors `near` candidates ahead and, optionally,
// their first line `far` ahead, which starts the trip to memory earlier.
struct Prefetch {
  int near = 0, far = 0;
  std::string name() const {
    return "whole " + std::to_string(near) + (far ? " + first line " + std::to_string(far) : "") +
           " ahead";
  }
};

inline void prefetch_line(const char* p) { _mm_prefetch(p, _MM_HINT_T1); }

// The reference: each candidate scored by one call of the exported kernel, in candidate order.
void gather(const float* first, size_t stride, size_t bytes, const int* ids, size_t count,
            const float* q, int dim, DistanceFn kernel, const Prefetch& pf, Best& best) {
  for (size_t i = 0; i < count; ++i) {
    if (pf.far && i + pf.far < count)
      prefetch_line(reinterpret_cast<const char*>(first + stride * ids[i + pf.far]));
    if (pf.near && i + pf.near < count) {
      const char* c = reinterpret_cast<const char*>(first + stride * ids[i + pf.near]);
      for (size_t off = 0; off < bytes; off += cache_line) prefetch_line(c + off);
      prefetch_line(c + bytes - 1);
    }
    best.offer(kernel(first + stride * ids[i], q, dim), ids[i]);
  }
}

// The contiguous reference: the records [start, start + count) scored front to back by the same
// kernel; prefetching `ahead` records (0: the hardware's own prefetcher alone).
void scan(const float* first, size_t stride, size_t bytes, int start, int count, const float* q,
          int dim, DistanceFn kernel, int ahead, Best& best) {
  const float* v = first + stride * static_cast<size_t>(start);
  for (int i = 0; i < count; ++i, v += stride) {
    if (ahead && i + ahead < count) {
      const char* c = reinterpret_cast<const char*>(v + stride * ahead);
      for (size_t off = 0; off < bytes; off += cache_line) prefetch_line(c + off);
    }
    best.offer(kernel(v, q, dim), start + i);
  }
}

// A probed list as a run of records: where it would start in cluster order, and its length.
struct Run {
  int start, count;
};

// The probed lists' ids in the order search scores them: clusters ranked by the same kernel,
// nearest first, equal distances by cluster index, each list in stored order.
std::vector<int> candidates_of(const VectorIndex& idx, const float* q, int nprobe,
                               DistanceFn kernel, const std::vector<int>& list_start,
                               std::vector<Run>& runs) {
  const int c = static_cast<int>(idx.centroids.size());
  std::vector<std::pair<float, int>> rank(c);
  for (int i = 0; i < c; ++i) rank[i] = {kernel(idx.centroids[i].data(), q, idx.dim), i};
  const int p = std::min(nprobe, c);
  std::partial_sort(rank.begin(), rank.begin() + p, rank.end());
  std::vector<int> out;
  for (int i = 0; i < p; ++i) {
    const auto& list = idx.inverted_lists[rank[i].second];
    out.insert(out.end(), list.begin(), list.end());
    runs.push_back({list_start[rank[i].second], static_cast<int>(list.size())});
  }
  return out;
}

// The exported SIMD kernel that search uses for `metric`.
DistanceFn simd_kernel(const std::string& metric) {
  using distance_impl::DistanceKind;
  const DistanceKind kind = distance_impl::select_distance_kind(metric, /*use_simd=*/true);
  return kind == DistanceKind::cosine_simd ? cosine_dist_simd : euclidean_dist_simd;
}

struct Args {
  std::string fvecs, ivf, queries, metric = "eucl";
  std::vector<int> nprobes{1, 4, 16, 64};
  std::vector<std::string> modes{"memory", "mapped"};
  int k = 10, rounds = 5;
};

Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--fvecs")
      a.fvecs = value;
    else if (key == "--ivf")
      a.ivf = value;
    else if (key == "--queries")
      a.queries = value;
    else if (key == "--metric")
      a.metric = value;
    else if (key == "--nprobe")
      a.nprobes = parse_ints(value);
    else if (key == "--mode")
      a.modes = parse_words(value);
    else if (key == "--k")
      a.k = std::stoi(value);
    else if (key == "--rounds")
      a.rounds = std::stoi(value);
    else
      throw std::runtime_error("unknown option " + key);
  }
  if (a.fvecs.empty() || a.ivf.empty() || a.queries.empty())
    throw std::runtime_error(
        "usage: --fvecs BASE --ivf INDEX --queries Q [--nprobe 1,4,16]"
        " [--mode memory,mapped] [--k 10] [--rounds 5] [--metric eucl]");
  std::sort(a.nprobes.begin(), a.nprobes.end());
  if (a.nprobes.front() != 1) a.nprobes.insert(a.nprobes.begin(), 1);  // the marginal's base
  return a;
}

void run_mode(const Args& a, const std::string& mode, const std::vector<float>& qs, int nq) {
  VectorIndex idx;
  int dim = 0, n = 0;
  if (mode == "mapped") {
    drop_file_cache(a.fvecs);
    idx.load_fvecs(a.fvecs);
    dim = idx.dim;
    n = idx.num_vectors;
  } else {
    std::vector<float> base = read_fvecs(a.fvecs, dim, n);
    std::vector<float> row(dim);
    for (int i = 0; i < n; ++i) {
      std::copy(&base[size_t(i) * dim], &base[size_t(i + 1) * dim], row.begin());
      idx.add_vector(row);
    }
  }
  idx.load_index(a.ivf);
  idx.set_simd(true);
  const DistanceFn kernel = simd_kernel(a.metric);
  const float* first = idx.raw_vec_ptr(0);
  const size_t stride = static_cast<size_t>(idx.raw_vec_ptr(1) - first);
  const size_t bytes = sizeof(float) * dim;

  // Page every vector in before timing: one exhaustive pass of the reference over all ids.
  {
    std::vector<int> all(n);
    for (int i = 0; i < n; ++i) all[i] = i;
    Best b(1);
    gather(first, stride, bytes, all.data(), all.size(), qs.data(), dim, kernel, {}, b);
  }
  const PageUse use = page_use(first, stride * sizeof(float) * n);

  // Where each list starts in cluster order.
  std::vector<int> list_start(idx.inverted_lists.size() + 1, 0);
  for (size_t c = 0; c < idx.inverted_lists.size(); ++c)
    list_start[c + 1] = list_start[c] + static_cast<int>(idx.inverted_lists[c].size());
  const std::vector<int> scan_ahead = {0, 4, 8, 16};

  // The schemes the reference tries, keeping the fastest; none, 8 ahead and prefetching into L1
  // were left out for never being the fastest at dimension 128, in memory or mapped.
  const std::vector<Prefetch> schemes = {{16, 0}, {32, 0}, {64, 0}, {32, 64}, {16, 48}};
  std::vector<std::vector<float>> qvec(nq);
  for (int j = 0; j < nq; ++j) qvec[j].assign(&qs[size_t(j) * dim], &qs[size_t(j + 1) * dim]);

  struct Point {
    double quorant = 1e300, ref_best = 1e300, scan_best = 1e300;
    std::vector<double> ref, scan;
    size_t candidates = 0;
    bool same = true, scan_same = true;
    int best_scheme = 0, best_ahead = 0;
  };
  std::map<int, Point> points;
  for (int p : a.nprobes) {
    std::vector<std::vector<int>> cands(nq);
    std::vector<std::vector<Run>> runs(nq);
    Point& pt = points[p];
    pt.ref.assign(schemes.size(), 1e300);
    pt.scan.assign(scan_ahead.size(), 1e300);
    for (int j = 0; j < nq; ++j) {
      cands[j] = candidates_of(idx, qvec[j].data(), p, kernel, list_start, runs[j]);
      pt.candidates += cands[j].size();
    }
    for (int round = 0; round < a.rounds; ++round) {
      double t = cpu_seconds();
      for (int j = 0; j < nq; ++j) idx.search(qvec[j], a.k, p, a.metric);
      pt.quorant = std::min(pt.quorant, cpu_seconds() - t);
      for (size_t s = 0; s < schemes.size(); ++s) {
        t = cpu_seconds();
        for (int j = 0; j < nq; ++j) {
          Best b(a.k);
          gather(first, stride, bytes, cands[j].data(), cands[j].size(), qvec[j].data(), dim,
                 kernel, schemes[s], b);
        }
        pt.ref[s] = std::min(pt.ref[s], cpu_seconds() - t);
      }
      for (size_t s = 0; s < scan_ahead.size(); ++s) {
        t = cpu_seconds();
        for (int j = 0; j < nq; ++j) {
          Best b(a.k);
          for (const Run& r : runs[j])
            scan(first, stride, bytes, r.start, r.count, qvec[j].data(), dim, kernel, scan_ahead[s],
                 b);
        }
        pt.scan[s] = std::min(pt.scan[s], cpu_seconds() - t);
      }
    }
    pt.best_ahead =
        static_cast<int>(std::min_element(pt.scan.begin(), pt.scan.end()) - pt.scan.begin());
    pt.scan_best = pt.scan[pt.best_ahead];
    pt.best_scheme =
        static_cast<int>(std::min_element(pt.ref.begin(), pt.ref.end()) - pt.ref.begin());
    pt.ref_best = pt.ref[pt.best_scheme];
    // The reference must find what search finds: same ids, same distances, same order.
    for (int j = 0; j < nq && pt.same; ++j) {
      Best b(a.k);
      gather(first, stride, bytes, cands[j].data(), cands[j].size(), qvec[j].data(), dim, kernel,
             {}, b);
      const auto found = idx.search(qvec[j], a.k, p, a.metric);
      if (found.size() != b.held().size()) pt.same = false;
      for (size_t r = 0; r < found.size() && pt.same; ++r)
        pt.same = found[r].first == b.held()[r].second && found[r].second == b.held()[r].first;
      Best runs_best(a.k);
      for (const Run& r : runs[j])
        scan(first, stride, bytes, r.start, r.count, qvec[j].data(), dim, kernel, 0, runs_best);
      pt.scan_same = pt.scan_same && runs_best.held() == b.held();
    }
  }

  const Point& one = points.at(1);
  for (const auto& [p, pt] : points) {
    const double ref_ns = 1e9 * pt.ref_best / static_cast<double>(pt.candidates);
    const double search_ns = 1e9 * pt.quorant / static_cast<double>(pt.candidates);
    // quorant's cost per candidate as the slope from nprobe 1: what one more candidate adds to a
    // search, without the ranking of the centroids and the call's own cost, which do not depend
    // on the number of candidates.
    const double marginal_ns = p == 1 ? NAN
                                      : 1e9 * (pt.quorant - one.quorant) /
                                            static_cast<double>(pt.candidates - one.candidates);
    const double scan_ns = 1e9 * pt.scan_best / static_cast<double>(pt.candidates);
    // Only on a cluster-ordered store are the runs the probed records themselves.
    const char* runs_are_lists = pt.scan_same ? "the probed records" : "other records";
    std::printf(
        "# %s n=%d dim=%d clusters=%zu nprobe=%d queries=%d: %.1f candidates/query;"
        " reference %.1f ns/candidate (%s); contiguous %.1f ns/candidate (%d ahead, %s);"
        " quorant search %.1f us/query, %.1f ns per candidate added, ratio %.2f to gather,"
        " %.2f to contiguous; same results: %s\n",
        mode.c_str(), n, dim, idx.centroids.size(), p, nq, double(pt.candidates) / nq, ref_ns,
        schemes[pt.best_scheme].name().c_str(), scan_ns, scan_ahead[pt.best_ahead], runs_are_lists,
        1e6 * pt.quorant / nq, marginal_ns, marginal_ns / ref_ns, marginal_ns / scan_ns,
        pt.same ? "yes" : "NO");
    std::printf(
        "{\"mode\": \"%s\", \"n\": %d, \"dim\": %d, \"clusters\": %zu, \"nprobe\": %d,"
        " \"queries\": %d, \"k\": %d, \"metric\": \"%s\", \"candidates\": %zu,"
        " \"reference_s\": %.9g, \"reference_prefetch\": \"%s\", \"quorant_s\": %.9g,"
        " \"quorant_marginal_ns\": %s, \"reference_ns\": %.6g, \"search_ns\": %.6g,"
        " \"same_results\": %s, \"rss_kb\": %ld, \"anon_huge_kb\": %ld,"
        " \"file_pmd_kb\": %ld, \"contiguous_ns\": %.6g, \"contiguous_ahead\": %d,"
        " \"runs_are_lists\": %s}\n",
        mode.c_str(), n, dim, idx.centroids.size(), p, nq, a.k, a.metric.c_str(), pt.candidates,
        pt.ref_best, schemes[pt.best_scheme].name().c_str(), pt.quorant,
        std::isnan(marginal_ns) ? "null" : std::to_string(marginal_ns).c_str(), ref_ns, search_ns,
        pt.same ? "true" : "false", use.rss_kb, use.anon_huge_kb, use.file_pmd_kb, scan_ns,
        scan_ahead[pt.best_ahead], pt.scan_same ? "true" : "false");
  }
  std::printf("# %s huge pages: %ld of %ld kB resident in AnonHugePages, %ld kB FilePmdMapped\n",
              mode.c_str(), use.anon_huge_kb, use.rss_kb, use.file_pmd_kb);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Args a = parse_args(argc, argv);
    int dim = 0, nq = 0;
    const std::vector<float> qs = read_fvecs(a.queries, dim, nq);
    // The library's status lines would interleave with the results; they go to stderr instead.
    std::streambuf* status = std::cout.rdbuf(std::cerr.rdbuf());
    for (const std::string& mode : a.modes) run_mode(a, mode, qs, nq);
    std::cout.rdbuf(status);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorant_bench_gather: %s\n", e.what());
    return 1;
  }
  return 0;
}
