// The record itself: construction, the mapping's lifetime, and the store operations.
#include "core/vector_index.h"

#include <sys/mman.h>

#include <climits>
#include <iostream>
#include <mutex>
#include <stdexcept>

VectorIndex::VectorIndex() { std::cout << "VectorIndex initialised!\n"; }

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
  if (use_mmap) throw std::runtime_error("Cannot add vectors to a read-only mmap index.");
  if (num_vectors != 0 && vec.size() != static_cast<size_t>(dim))
    throw std::runtime_error("Vector dimension mismatch.");
  // Ids and dim are 32-bit signed, and every offset is formed from them: refuse what would not fit.
  if (vec.size() > static_cast<size_t>(INT_MAX))
    throw std::runtime_error("Vector has more than 2147483647 floats.");
  if (num_vectors == INT_MAX) throw std::runtime_error("Index already holds 2147483647 vectors.");
  // insert() gives the strong guarantee: on bad_alloc data is as it was.
  data.insert(data.end(), vec.begin(), vec.end());
  if (num_vectors == 0) dim = static_cast<int>(vec.size());
  ++num_vectors;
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
