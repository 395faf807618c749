// Trains K-Means on an .fvecs file as build_index does (squared Euclidean, or cosine with --cos;
// SIMD kernel; starts picked by a seeded shuffle) and prints, per epoch, how many
// vector-centroid distances the bounds let it skip. With --full it trains again computing every
// distance, checks that both runs assign alike, and prints both CPU times.
//
//   kmeans_distances FILE.fvecs CLUSTERS [EPOCHS=10] [SEED=1234] [--full] [--cos]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/kmeans.h"
#include "core/vector_index.h"

namespace {

// The program copies the loaded vectors into one flat array, picks the starting centroids once,
// and passes both to train, which runs lloyd_kmeans and gathers its per-epoch data through the
// options. Since train takes the centroids by value, the pruned and the full run begin from the
// same start. Times come from std::clock, so they count processor time, not elapsed time. main
// returns 2 for missing arguments or an unusable cluster count, and 1 when the two runs assign
// differently.
double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

struct Result {
  std::vector<std::vector<int>> assignments;
  std::vector<EpochDistances> distances;
  std::vector<double> epoch_seconds;
  double seconds = 0.0;
};

Result train(const std::vector<float>& x, size_t dim, std::vector<std::vector<float>> centroids,
             int epochs, bool prune, distance_impl::DistanceKind kind) {
  Result r;
  KMeansOptions options;
  options.epochs = epochs;
  options.kind = kind;
  options.prune = prune;
  // lloyd_kmeans writes through this pointer, and the callback below holds r and last by
  // reference, so both must outlive the call.
  options.distances = &r.distances;
  double last = cpu_seconds();
  options.after_epoch = [&r, &last](int, const std::vector<int>& a) {
    const double now = cpu_seconds();
    // The first interval starts before lloyd_kmeans is entered, so epoch 1 also carries any set-up
    // done there.
    r.epoch_seconds.push_back(now - last);
    r.assignments.push_back(a);
    last = cpu_seconds();  // the copy above is not the training's
  };
  const double t = cpu_seconds();
  lloyd_kmeans(x.data(), x.size() / dim, dim, centroids, options);
  // Spans the whole call, including the callback's copies, which epoch_seconds leaves out.
  r.seconds = cpu_seconds() - t;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool full = std::find(args.begin(), args.end(), "--full") != args.end();
  const bool cosine = std::find(args.begin(), args.end(), "--cos") != args.end();
  // With the flags removed, the rest is positional, so "--full a.fvecs 100" still leaves the file
  // in args[0] and the count in args[1].
  args.erase(std::remove(args.begin(), args.end(), "--full"), args.end());
  args.erase(std::remove(args.begin(), args.end(), "--cos"), args.end());
  const auto kind = distance_impl::select_distance_kind(cosine ? "cos" : "eucl", /*use_simd=*/true);
  if (args.size() < 2) {
    std::cerr << "usage: kmeans_distances FILE.fvecs CLUSTERS [EPOCHS] [SEED] [--full] [--cos]\n";
    return 2;
  }
  const size_t clusters = std::stoul(args[1]);
  const int epochs = args.size() > 2 ? std::stoi(args[2]) : 10;
  const unsigned seed = args.size() > 3 ? static_cast<unsigned>(std::stoul(args[3])) : 1234u;

  std::vector<float> x;
  size_t n = 0, dim = 0;
  {
    // A stream without a buffer drops its output; setting the saved buffer again also clears the
    // error state.
    std::streambuf* saved = std::cout.rdbuf(nullptr);  // keep the loader's status line out
    // The index is destroyed with this block, so x needs its own copy, with vector i at x[i *
    // dim].
    VectorIndex idx;
    idx.load_fvecs(args[0]);
    std::cout.rdbuf(saved);
    n = static_cast<size_t>(idx.num_vectors);
    dim = static_cast<size_t>(idx.dim);
    x.resize(n * dim);
    for (size_t i = 0; i < n; ++i)
      std::copy_n(idx.raw_vec_ptr(static_cast<int>(i)), dim, x.begin() + i * dim);
  }
  // Must precede the picks below, which read perm[0] to perm[clusters - 1]. It also rejects an
  // empty set, as no count passes when n is 0.
  if (clusters == 0 || clusters > n) {
    std::cerr << "need 1 to " << n << " clusters\n";
    return 2;
  }
  std::vector<int> perm(n);
  std::iota(perm.begin(), perm.end(), 0);
  std::mt19937 gen(seed);
  // A permutation never yields the same row twice. With dim 4, perm[c] = 3 copies x[12] to x[15].
  std::shuffle(perm.begin(), perm.end(), gen);
  std::vector<std::vector<float>> start(clusters);
  for (size_t c = 0; c < clusters; ++c)
    start[c].assign(x.begin() + perm[c] * dim, x.begin() + (perm[c] + 1) * dim);

  const Result pruned = train(x, dim, start, epochs, /*prune=*/true, kind);
  std::printf("n=%zu dim=%zu clusters=%zu epochs=%d seed=%u metric=%s\n", n, dim, clusters, epochs,
              seed, cosine ? "cos" : "eucl");
  uint64_t all_skipped = 0, all_pairs = 0;
  // epoch_seconds is read with the same index, so after_epoch must have run once for each entry in
  // distances.
  for (size_t e = 0; e < pruned.distances.size(); ++e) {
    const EpochDistances& d = pruned.distances[e];
    const double pairs = static_cast<double>(n) * static_cast<double>(clusters);
    std::printf(
        "epoch %zu: skipped %.4f of the exact distances, bracketed %.4f by the cheaper"
        " form, %.1f ms\n",
        e + 1, static_cast<double>(d.skipped) / pairs, static_cast<double>(d.bracketed) / pairs,
        1e3 * pruned.epoch_seconds[e]);
    all_skipped += d.skipped;
    all_pairs += n * clusters;
  }
  std::printf("all epochs: skipped %.4f; CPU time %.3f s (%.1f ms/epoch)\n",
              static_cast<double>(all_skipped) / static_cast<double>(all_pairs), pruned.seconds,
              1e3 * pruned.seconds / epochs);
  if (full) {
    const Result every = train(x, dim, start, epochs, /*prune=*/false, kind);
    // Compares every epoch, not just the last: one vector assigned differently in one epoch is
    // enough to fail.
    const bool same = every.assignments == pruned.assignments;
    std::printf("full pass: CPU time %.3f s (%.1f ms/epoch); pruned / full %.3f; assignments %s\n",
                every.seconds, 1e3 * every.seconds / epochs, pruned.seconds / every.seconds,
                same ? "identical" : "DIFFER");
    if (!same) return 1;
  }
  return 0;
}
