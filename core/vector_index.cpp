// The record itself: construction, the mapping's lifetime, and the store operations.
#include "core/vector_index.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <stdexcept>

namespace {

constexpr size_t huge_page_bytes = size_t{2} << 20;

// Advises MADV_HUGEPAGE on the whole huge pages inside [p, p + bytes). Only a hint: the kernel
// may ignore it, and its result changes nothing we rely on.
void advise_huge_pages(void* p, size_t bytes) {
  if (bytes < 2 * huge_page_bytes) return;
  const uintptr_t begin =
      (reinterpret_cast<uintptr_t>(p) + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(huge_page_bytes - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

// glibc's default rwlock lets new readers in while a writer waits, so native threads searching
// back to back can keep a writer out indefinitely. Re-initialised to prefer writers, a waiting
// writer goes before any reader that arrives after it. std::shared_mutex over glibc holds a
// pthread_rwlock_t, and nothing can have used the lock yet.
VectorIndex::VectorIndex() {
  // native_handle() is the address of that pthread_rwlock_t, typed void*.
  auto* lock = static_cast<pthread_rwlock_t*>(rw_mutex.native_handle());
  pthread_rwlockattr_t attr;
  ::pthread_rwlockattr_init(&attr);
  ::pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  ::pthread_rwlock_destroy(lock);
  ::pthread_rwlock_init(lock, &attr);
  ::pthread_rwlockattr_destroy(&attr);
  std::cout << "VectorIndex initialised!\n";
}

VectorIndex::~VectorIndex() { release_mapping(); }

void VectorIndex::release_mapping() noexcept {
  if (use_mmap && mmap_ptr != nullptr) {
    ::munmap(const_cast<float*>(mmap_ptr), mmap_size);
    mmap_ptr = nullptr;
    mmap_size = 0;
  }
}

void VectorIndex::add_vector(const std::vector<float>& vec) {
  std::unique_lock<std::shared_mutex> lock(rw_mutex);
  append_nolock(vec.data(), 1, vec.size());
}

void VectorIndex::append_nolock(const float* rows, size_t n, size_t cols) {
  if (use_mmap) throw std::runtime_error("Cannot add vectors to a read-only mmap index.");
  if (num_vectors != 0 && cols != static_cast<size_t>(dim))
    throw std::runtime_error("Vector dimension mismatch.");
  // Ids and dim are 32-bit signed, and every offset is formed from them: refuse what would not fit.
  if (cols > static_cast<size_t>(INT_MAX))
    throw std::runtime_error("Vector has more than 2147483647 floats.");
  if (n > static_cast<size_t>(INT_MAX - num_vectors))
    throw std::runtime_error("Index already holds 2147483647 vectors.");
  if (cols > 0 && n > data.max_size() / cols)
    throw std::length_error("The in-memory store cannot grow any further.");
  const size_t floats = n * cols;
  if (data.capacity() - data.size() < floats) grow_data_nolock(floats);
  data.insert(data.end(), rows, rows + floats);  // fits: cannot throw
  if (num_vectors == 0) dim = static_cast<int>(cols);
  num_vectors += static_cast<int>(n);
}

// Grows as std::vector would (old size plus the larger of old size and the new floats) but asks
// for transparent huge pages before the new buffer is first touched: an exhaustive scan of a
// large store then takes far fewer TLB misses. Builds the new buffer aside and swaps it in, so a
// bad_alloc leaves data as it was.
void VectorIndex::grow_data_nolock(size_t extra) {
  if (extra > data.max_size() - data.size())
    throw std::length_error("The in-memory store cannot grow any further.");
  const size_t new_capacity = data.size() + std::max(data.size(), extra);
  std::vector<float> grown;
  grown.reserve(new_capacity);
  advise_huge_pages(grown.data(), new_capacity * sizeof(float));
  grown.assign(data.begin(), data.end());
  data.swap(grown);
}

std::vector<float> VectorIndex::get_vector(int id) {
  std::shared_lock<std::shared_mutex> lock(rw_mutex);
  return get_vector_nolock(id);
}

std::vector<float> VectorIndex::get_vector_nolock(int id) const {
  if (id < 0 || id >= num_vectors) throw std::out_of_range("Index out of bounds");
  const float* p = raw_vec_ptr(id);
  return std::vector<float>(p, p + dim);
}

const float* VectorIndex::raw_vec_ptr(int id) const {
  if (use_mmap) return mmap_ptr + (static_cast<size_t>(dim) + 1) * static_cast<size_t>(id) + 1;
  return data.data() + static_cast<size_t>(id) * static_cast<size_t>(dim);
}

void VectorIndex::set_simd(bool enabled) {
  std::unique_lock<std::shared_mutex> lock(rw_mutex);
  use_simd = enabled;
  std::cout << "SIMD: " << (enabled ? "enabled" : "disabled") << "\n";
}
