// File operations seen from native code: what Python cannot reach (allocation failure in the
// middle of a load, signalling NaNs, threads racing a replaced mapping).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/vector_index.h"

// Allocation failure on demand: while allocations_until_failure is positive, each allocation of
// this thread counts it down, and the one that takes it to zero throws std::bad_alloc. Replacing
// the global operators reaches the library too, since the shared object takes them from the
// executable. Every form that sanitizers also replace is defined here, so that memory is always
// released by the family that allocated it.
namespace {
thread_local long allocations_until_failure = 0;

void* counted_alloc(std::size_t size) {
  if (allocations_until_failure > 0 && --allocations_until_failure == 0) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

void* operator new(std::size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counted_alloc(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

std::string temp_file(const std::string& name) {
  return ::testing::TempDir() + "quorant-files-" + std::to_string(getpid()) + "-" + name;
}

void write_bytes(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  ASSERT_TRUE(out.good());
}

// Six vectors of dimension 2 with a hand-set two-cluster index over them.
void fill_trained(VectorIndex& idx) {
  for (float x : {0.0f, 1.0f, 2.0f, 10.0f, 11.0f, 12.0f}) idx.add_vector({x, -x});
  std::unique_lock<std::shared_mutex> lock(idx.rw_mutex);
  idx.centroids = {{1, -1}, {11, -11}};
  idx.inverted_lists = {{0, 1, 2}, {3, 4, 5}};
  idx.is_trained = true;
}

}  // namespace

// Each step of a load that allocates (the stream, the containers, each centroid and list) fails
// in turn; every failure must leave the earlier index whole, and the load must finally succeed.
TEST(Files, LoadIndexFailingAtEveryAllocationKeepsTheIndex) {
  // Four clusters of dimension 2: the header, 8 floats, then lists {5}, {}, {0, 1, 2}, {3, 4}.
  std::vector<char> file(4);
  std::memcpy(file.data(), "QRNT", 4);
  auto put = [&file](const auto& value) {
    const char* p = reinterpret_cast<const char*>(&value);
    file.insert(file.end(), p, p + sizeof value);
  };
  put(uint16_t{1});
  for (int32_t v : {4, 2}) put(v);
  for (float v : {0.f, 0.f, 1.f, -1.f, 2.f, -2.f, 11.f, -11.f}) put(v);
  for (int32_t v : {1, 5, 0, 3, 0, 1, 2, 2, 3, 4}) put(v);
  const std::string path = temp_file("four.ivf");
  write_bytes(path, file.data(), file.size());

  VectorIndex idx;
  fill_trained(idx);
  const auto old_centroids = idx.centroids;
  const auto old_lists = idx.inverted_lists;
  int failures = 0;
  for (long n = 1;; ++n) {
    allocations_until_failure = n;
    try {
      idx.load_index(path);
    } catch (const std::bad_alloc&) {
      allocations_until_failure = 0;
      ++failures;
      ASSERT_TRUE(idx.is_trained);
      ASSERT_EQ(idx.centroids, old_centroids) << "allocation " << n;
      ASSERT_EQ(idx.inverted_lists, old_lists) << "allocation " << n;
      continue;
    }
    allocations_until_failure = 0;
    break;
  }
  EXPECT_GE(failures, 9);  // at least the two outer arrays, four centroids and three lists
  EXPECT_EQ(idx.centroids.size(), 4u);
  EXPECT_EQ(idx.inverted_lists, (std::vector<std::vector<int>>{{5}, {}, {0, 1, 2}, {3, 4}}));
  std::remove(path.c_str());
}

// Python floats cannot carry a signalling NaN; the mapped store hands every bit back unchanged.
TEST(Files, MappedVectorsKeepEveryBit) {
  const uint32_t record[] = {3, 0x7F800001u /* signalling NaN */, 0xFFBFFFFFu, 0x80000001u};
  const std::string path = temp_file("bits.fvecs");
  write_bytes(path, record, sizeof record);
  VectorIndex idx;
  idx.load_fvecs(path);
  const std::vector<float> v = idx.get_vector(0);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(std::memcmp(v.data(), record + 1, sizeof(float) * 3), 0);
  std::remove(path.c_str());
}

// Exports are buffered 4 MiB at a time: records that straddle the buffer's end, and a file that
// fills it exactly, come out byte for byte; a buffer that cannot be allocated creates no file.
TEST(Files, WriteFvecsThroughItsBufferKeepsEveryByteAndCreatesNothingOnFailure) {
  for (const auto& [dim, count] : {std::pair{1000, 2200}, std::pair{1023, 1024}}) {
    VectorIndex idx;
    std::vector<char> expected;
    std::vector<float> v(dim);
    for (int i = 0; i < count; ++i) {
      for (int j = 0; j < dim; ++j) v[j] = static_cast<float>(i) + static_cast<float>(j) / 1024;
      idx.add_vector(v);
      const int32_t d = dim;
      expected.insert(expected.end(), reinterpret_cast<const char*>(&d),
                      reinterpret_cast<const char*>(&d + 1));
      expected.insert(expected.end(), reinterpret_cast<const char*>(v.data()),
                      reinterpret_cast<const char*>(v.data() + dim));
    }
    const std::string path = temp_file("export.fvecs");
    std::remove(path.c_str());
    allocations_until_failure = 1;  // the export's first allocation: its buffer
    EXPECT_THROW(idx.write_fvecs(path), std::bad_alloc);
    allocations_until_failure = 0;
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "a failed export created " << path;

    idx.write_fvecs(path);
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> written((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    EXPECT_EQ(written, expected) << "dim=" << dim << " count=" << count;
    std::remove(path.c_str());
  }
}

// Readers search and read while a writer keeps replacing the mapping with files of other
// lengths: the lock must keep every reader off a mapping that is being unmapped.
TEST(Threads, ReadersNeverSeeAReplacedMapping) {
  constexpr int dim = 8;
  std::vector<std::string> paths;
  for (int n : {64, 3, 200}) {
    std::vector<float> words;
    for (int i = 0; i < n; ++i) {
      float d;
      const int32_t dim_field = dim;
      std::memcpy(&d, &dim_field, sizeof d);
      words.push_back(d);
      for (int j = 0; j < dim; ++j) words.push_back(static_cast<float>(n));
    }
    paths.push_back(temp_file("race" + std::to_string(n) + ".fvecs"));
    write_bytes(paths.back(), words.data(), words.size() * sizeof(float));
  }

  VectorIndex idx;
  idx.load_fvecs(paths[0]);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (unsigned seed = 1; seed <= 2; ++seed) {
    readers.emplace_back([&idx, &done, seed] {
      std::mt19937 rng(seed);
      const std::vector<float> query(dim, 1.0f);
      for (int i = 0; i < 2000 && !done; ++i) {
        const auto result = idx.search(query, 3);
        // A vector from a file of n records holds n in every component.
        for (const auto& [id, dist] : result)
          ASSERT_TRUE(dist == 63 * 63 * dim || dist == 2 * 2 * dim || dist == 199 * 199 * dim);
        try {
          const std::vector<float> v = idx.get_vector(static_cast<int>(rng() % 200));
          ASSERT_EQ(v.size(), size_t{dim});
          ASSERT_TRUE(v[0] == 64 || v[0] == 3 || v[0] == 200);
        } catch (const std::out_of_range&) {
        }
      }
    });
  }
  std::cout.setstate(std::ios::failbit);  // 300 status lines say nothing here
  for (int i = 0; i < 300; ++i) idx.load_fvecs(paths[i % paths.size()]);
  std::cout.clear();
  done = true;
  for (std::thread& t : readers) t.join();
  for (const std::string& p : paths) std::remove(p.c_str());
}
