// Fuzzes load_index: whatever the bytes, a load either installs a whole, valid index (every id
// listed at most once), which then saves back to the very bytes it was read from and searches
// safely, or throws and leaves the earlier index exactly as it was.
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string saved_path = scratch_path("saved.ivf");
  const std::string& input_path = write_input("input.ivf", data, size);

  VectorIndex idx;
  fill_trained(idx);
  const std::vector<std::vector<float>> old_centroids = idx.centroids;
  const std::vector<std::vector<int>> old_lists = idx.inverted_lists;
  try {
    idx.load_index(input_path);
  } catch (const std::runtime_error&) {
    FUZZ_CHECK(idx.is_trained && idx.centroids == old_centroids && idx.inverted_lists == old_lists);
    return 0;
  } catch (const std::length_error&) {
    FUZZ_CHECK(idx.is_trained && idx.centroids == old_centroids && idx.inverted_lists == old_lists);
    return 0;
  }

  FUZZ_CHECK(idx.is_trained);
  FUZZ_CHECK(idx.inverted_lists.size() == idx.centroids.size());
  size_t listed = 0;
  std::vector<bool> seen(fuzz_vectors);
  for (const std::vector<float>& c : idx.centroids) FUZZ_CHECK(c.size() == size_t{fuzz_dim});
  for (const std::vector<int>& list : idx.inverted_lists) {
    for (int id : list) {
      FUZZ_CHECK(id >= 0 && id < fuzz_vectors);
      FUZZ_CHECK(!seen[id]);  // every id at most once
      seen[id] = true;
    }
    listed += list.size();
  }

  // Everything that was read is written back unchanged, so the saved file is a prefix of the
  // input (trailing bytes are ignored on load).
  idx.save_index(saved_path);
  const std::vector<uint8_t> saved = read_file(saved_path);
  FUZZ_CHECK(saved.size() <= size && std::memcmp(saved.data(), data, saved.size()) == 0);
  FUZZ_CHECK(saved.size() == 14 + 4 * idx.centroids.size() * (fuzz_dim + 1) + 4 * listed);

  // Probing every cluster reads the vector of every listed id.
  const int num_clusters = static_cast<int>(idx.centroids.size());
  for (const char* metric : {"eucl", "cos"}) {
    const auto result = idx.search({0.5f, 1.0f, 2.0f, 0.0f}, fuzz_vectors, num_clusters, metric);
    FUZZ_CHECK(result.size() == listed);
    for (const auto& [id, dist] : result) FUZZ_CHECK(id >= 0 && id < fuzz_vectors);
  }
  return 0;
}
