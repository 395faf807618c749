// .fvecs vector files: mapped read-only by load_fvecs, written by write_fvecs.
//
// Layout: records back to back, no header or trailer. One record is
//   int32 d (little-endian) | d x float32 (little-endian)
// The reader takes d from the first record and assumes it for every record, so vector i's floats
// start at byte i * (4*d + 4) + 4. Bytes after the last whole record are ignored.
// docs/file-formats.md describes it for users.
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "core/vector_index.h"

namespace {

constexpr size_t fvecs_dim_bytes = 4;
// write_fvecs writes whole multiples of the 2 MiB huge page.
constexpr size_t write_chunk_bytes = size_t{4} << 20;

// Owns a mapping until release() hands it over to the record.
struct ScopedMapping {
  void* addr = MAP_FAILED;
  size_t size = 0;
  ~ScopedMapping() {
    if (addr != MAP_FAILED) ::munmap(addr, size);
  }
  void* release() {
    void* a = addr;
    addr = MAP_FAILED;
    return a;
  }
};

}  // namespace

void VectorIndex::load_fvecs(const std::string& path) {
  check_path(path);
  std::unique_lock<std::shared_mutex> lock(rw_mutex);
  ScopedMapping map;
  {
    ScopedFd file = open_for_reading(path);
    if (file.fd < 0) throw std::runtime_error("Could not open file: " + path);
    struct stat st;
    if (::fstat(file.fd, &st) != 0) throw std::runtime_error("Could not stat file: " + path);
    require_regular_file(st, path);
    map.size = static_cast<size_t>(st.st_size);
    map.addr = ::mmap(/*addr=*/nullptr, map.size, PROT_READ, MAP_PRIVATE, file.fd, /*offset=*/0);
    // The descriptor closes here; the mapping outlives it.
  }
  if (map.addr == MAP_FAILED) throw std::runtime_error("mmap failed.");
  // A probing search reads vectors at scattered ids, and with 4 KiB pages nearly every one costs a
  // TLB miss. With this advice, faults read the file in 2 MiB folios that the kernel maps whole.
  // Only a hint: pages already cached keep their size, and a kernel that refuses it leaves the
  // mapping as it was.
  (void)::madvise(map.addr, map.size, MADV_HUGEPAGE);

  // A file of 1 to 3 bytes maps but has no whole dimension field: nothing past its end is read.
  if (map.size < fvecs_dim_bytes)
    throw std::runtime_error("File too short for an .fvecs dimension field: " + path);
  int32_t new_dim;
  std::memcpy(&new_dim, map.addr, sizeof new_dim);
  if (new_dim <= 0)
    throw std::runtime_error("Invalid .fvecs dimension " + std::to_string(new_dim) +
                             " in file: " + path);
  const size_t record_bytes = fvecs_dim_bytes + 4 * static_cast<size_t>(new_dim);
  const size_t records = map.size / record_bytes;
  if (records > static_cast<size_t>(INT_MAX))
    throw std::runtime_error("More than 2147483647 vectors in file: " + path);
  const int new_count = static_cast<int>(records);

  // An index kept through the load must still fit the new vectors, or search would read outside
  // them.
  if (is_trained) {
    for (const std::vector<float>& c : centroids)
      if (c.size() != static_cast<size_t>(new_dim))
        throw std::runtime_error("Cannot map " + path + ": its dimension " +
                                 std::to_string(new_dim) + " differs from the trained index's " +
                                 std::to_string(c.size()) + ".");
    for (const std::vector<int>& list : inverted_lists)
      for (int id : list)
        if (id >= new_count)
          throw std::runtime_error("Cannot map " + path + ": the trained index lists vector id " +
                                   std::to_string(id) + " but the file holds " +
                                   std::to_string(new_count) + " vectors.");
  }

  release_mapping();
  mmap_size = map.size;
  mmap_ptr = static_cast<const float*>(map.release());
  use_mmap = true;
  dim = new_dim;
  num_vectors = new_count;
  std::cout << "[Quorant] Loaded " << num_vectors << " vectors (dim=" << dim << ") via mmap.\n";
}

void VectorIndex::write_fvecs(const std::string& path) {
  check_path(path);
  std::shared_lock<std::shared_mutex> lock(rw_mutex);
  if (use_mmap) throw std::runtime_error("Already using mmap; cannot export in-memory data.");
  if (num_vectors == 0) throw std::runtime_error("No data to write.");
  // load_fvecs refuses dimension 0 (a zero-filled file would otherwise load as vectors), so such
  // a file is not written either.
  if (dim == 0) throw std::runtime_error("Cannot export vectors of dimension 0.");
  // Records go out in writes of 4 MiB, each starting on a 2 MiB boundary of the file, so the page
  // cache takes the new file in 2 MiB folios that a later load_fvecs maps whole. Written record by
  // record, its cached pages stay 4 KiB, and a probing search over the mapping then pays a TLB
  // miss for nearly every vector it scores.
  const size_t vector_bytes = sizeof(float) * static_cast<size_t>(dim);
  const size_t total = static_cast<size_t>(num_vectors) * (fvecs_dim_bytes + vector_bytes);
  ReplacingFile out(path, std::min(write_chunk_bytes, total));
  const int32_t d = dim;
  for (int id = 0; id < num_vectors; ++id) {
    out.write(&d, sizeof d);
    out.write(raw_vec_ptr(id), vector_bytes);
  }
  out.commit();
  std::cout << "Wrote " << num_vectors << " vectors to " << path << "\n";
}
