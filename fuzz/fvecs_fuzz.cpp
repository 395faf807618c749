// Fuzzes load_fvecs: whatever the bytes, a load either maps only whole records that lie inside
// the file, or throws and leaves the record exactly as it was. Each input is loaded twice: over a
// new record, and over one with a trained index that the new vectors must still fit.
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "fuzz/fuzz_util.h"

namespace {

// Checks the mapped record against the input bytes and reads every vector through the public
// methods, so a vector outside the file would crash or differ.
void check_mapped(VectorIndex& idx, const uint8_t* data, size_t size) {
  FUZZ_CHECK(idx.use_mmap && idx.mmap_size == size);
  FUZZ_CHECK(idx.dim > 0 && idx.num_vectors >= 0);
  const size_t record_bytes = 4 + 4 * static_cast<size_t>(idx.dim);
  FUZZ_CHECK(static_cast<size_t>(idx.num_vectors) == size / record_bytes);
  int32_t first_dim;
  std::memcpy(&first_dim, data, sizeof first_dim);
  FUZZ_CHECK(first_dim == idx.dim);
  for (int id = 0; id < idx.num_vectors; ++id) {
    const std::vector<float> v = idx.get_vector(id);
    FUZZ_CHECK(v.size() == static_cast<size_t>(idx.dim));
    FUZZ_CHECK(std::memcmp(v.data(), data + id * record_bytes + 4, 4 * v.size()) == 0);
  }
  if (idx.num_vectors == 0) return;  // dim may be huge then; a query of that size is pointless
  const std::vector<float> query(static_cast<size_t>(idx.dim), 0.5f);
  const int probes = static_cast<int>(idx.centroids.size());
  for (const char* metric : {"eucl", "cos"}) {
    const auto result = idx.search(query, 5, probes, metric);
    for (const auto& [id, dist] : result) FUZZ_CHECK(id >= 0 && id < idx.num_vectors);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = write_input("input.fvecs", data, size);

  VectorIndex fresh;
  try {
    fresh.load_fvecs(path);
    check_mapped(fresh, data, size);
  } catch (const std::runtime_error&) {
    FUZZ_CHECK(!fresh.use_mmap && fresh.mmap_ptr == nullptr && fresh.dim == 0 &&
               fresh.num_vectors == 0);
  }

  VectorIndex idx;
  fill_trained(idx);
  const std::vector<float> old_data = idx.data;
  const std::vector<std::vector<float>> old_centroids = idx.centroids;
  const std::vector<std::vector<int>> old_lists = idx.inverted_lists;
  try {
    idx.load_fvecs(path);
  } catch (const std::runtime_error&) {
    FUZZ_CHECK(!idx.use_mmap && idx.dim == fuzz_dim && idx.num_vectors == fuzz_vectors &&
               idx.data == old_data);
    FUZZ_CHECK(idx.centroids == old_centroids && idx.inverted_lists == old_lists);
    return 0;
  }
  FUZZ_CHECK(idx.dim == fuzz_dim && idx.num_vectors >= fuzz_vectors);
  FUZZ_CHECK(idx.centroids == old_centroids && idx.inverted_lists == old_lists);
  check_mapped(idx, data, size);
  return 0;
}
