// The shared test helpers, and the replaced global allocation operators behind AllocationFailure.
#include "tests/cpp/test_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <new>

namespace {
// Countdown shared by the plain and the aligned allocators; zero means disarmed. It is
// thread-local, so allocations on other threads neither advance it nor fail.
thread_local long allocations_until_failure = 0;

void* counted_alloc(std::size_t size) {
  // Armed with 3, two allocations succeed and leave 2, then 1; the third reaches 0 and fails. Zero
  // also reads as disarmed, so one arming fails one allocation and later ones succeed.
  if (allocations_until_failure > 0 && --allocations_until_failure == 0) return nullptr;
  // malloc(0) may return null, which operator new would report as a failure, so an empty request
  // takes one byte.
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

// Instances do not nest: a second one overwrites the count, and destroying either disarms the
// thread.
AllocationFailure::AllocationFailure(long n) { allocations_until_failure = n; }
AllocationFailure::~AllocationFailure() { allocations_until_failure = 0; }

// Every form that sanitizers also replace is defined here, so that memory is always released by
// the family that allocated it.
void* operator new(std::size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
// Forwarding to the single-object form counts an array once and throws the same std::bad_alloc.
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

// The aligned forms count too: the K-Means panel allocates through them.
namespace {
// Rounds the size up to the alignment: 100 bytes at 64 become 128. Size 0 rounds to 0, so one
// whole alignment is added to keep the result from being null without a failure.
void* counted_aligned_alloc(std::size_t size, std::align_val_t align) {
  const std::size_t a = static_cast<std::size_t>(align);
  if (allocations_until_failure > 0 && --allocations_until_failure == 0) return nullptr;
  // aligned_alloc wants a whole number of alignments.
  return std::aligned_alloc(a, (size + a - 1) / a * a + (size == 0 ? a : 0));
}
}  // namespace

void* operator new(std::size_t size, std::align_val_t align) {
  if (void* p = counted_aligned_alloc(size, align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return counted_aligned_alloc(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return counted_aligned_alloc(size, align);
}
// Memory from aligned_alloc is released by plain free, so the alignment is not needed here.
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

std::string temp_file(const std::string& name) {
  // The process id keeps test processes running side by side off each other's files; within one
  // process, equal names give the same path.
  return ::testing::TempDir() + "quorant-test-" + std::to_string(getpid()) + "-" + name;
}

void write_bytes(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  // A fatal assertion returns from this function only, so the caller runs on after a failure.
  ASSERT_TRUE(out.good());
}
