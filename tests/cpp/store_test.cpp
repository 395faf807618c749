// The record and its store operations, seen from native code.
#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/vector_index.h"
#include "tests/cpp/test_util.h"

TEST(Store, GetVectorCopiesAndChecksBounds) {
  VectorIndex idx;
  idx.add_vector({1, 2, 3});
  idx.add_vector({4, 5, 6});
  std::vector<float> v = idx.get_vector(1);
  EXPECT_EQ(v, (std::vector<float>{4, 5, 6}));
  v[0] = 99;
  EXPECT_EQ(idx.get_vector(1)[0], 4.0f);
  EXPECT_THROW(idx.get_vector(2), std::out_of_range);
  EXPECT_THROW(idx.get_vector(-1), std::out_of_range);
}

TEST(Store, RefusedAddChangesNothing) {
  VectorIndex idx;
  idx.add_vector({1, 2, 3});
  EXPECT_THROW(idx.add_vector({1, 2}), std::runtime_error);
  EXPECT_EQ(idx.num_vectors, 1);
  EXPECT_EQ(idx.data.size(), 3u);
}

TEST(Store, RawPointerAddressesBothModes) {
  VectorIndex idx;
  idx.add_vector({1, 2});
  idx.add_vector({3, 4});
  EXPECT_EQ(idx.raw_vec_ptr(1), idx.data.data() + 2);
  // Mapped layout: a 4-byte dimension before each record's floats.
  const float file[] = {0, 1, 2, 0, 3, 4};
  idx.use_mmap = true;
  idx.mmap_ptr = file;
  EXPECT_EQ(idx.raw_vec_ptr(1), file + 4);
  EXPECT_EQ(idx.get_vector_nolock(1), (std::vector<float>{3, 4}));
  idx.use_mmap = false;  // not ours to unmap
  idx.mmap_ptr = nullptr;
}

// glibc's rwlock reports a thread that re-locks what it holds exclusively; the method must throw
// and change nothing rather than hang.
TEST(Store, WouldBeDeadlockThrowsSystemError) {
  VectorIndex idx;
  idx.add_vector({1});
  std::unique_lock<std::shared_mutex> held(idx.rw_mutex);
  try {
    idx.add_vector({2});
    FAIL() << "add_vector did not throw";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EDEADLK);
  }
  EXPECT_THROW(idx.get_vector(0), std::system_error);
  EXPECT_THROW(idx.set_simd(true), std::system_error);
  EXPECT_EQ(idx.num_vectors, 1);
  EXPECT_FALSE(idx.use_simd);
}

// Growing the store is add_vector's only allocation; failing it must leave the record as it was,
// the dimension of an empty record included.
TEST(Store, AddFailingAtEveryAllocationKeepsTheRecord) {
  const std::vector<float> added{7, 8, 9};
  const std::vector<std::vector<float>> starts[] = {{}, {{1, 2, 3}}, {{1, 2, 3}, {4, 5, 6}}};
  for (const auto& start : starts) {
    SCOPED_TRACE(start.size());
    VectorIndex idx;
    for (const auto& v : start) idx.add_vector(v);
    const std::vector<float> old_data = idx.data;
    const int old_dim = idx.dim;
    auto unchanged = [&](long n) {
      ASSERT_EQ(idx.num_vectors, static_cast<int>(start.size())) << "allocation " << n;
      ASSERT_EQ(idx.dim, old_dim) << "allocation " << n;
      ASSERT_EQ(idx.data, old_data) << "allocation " << n;
    };
    const int failures = fail_each_allocation([&] { idx.add_vector(added); }, unchanged);
    EXPECT_GE(failures, 1);
    EXPECT_EQ(idx.num_vectors, static_cast<int>(start.size()) + 1);
    EXPECT_EQ(idx.dim, 3);
    EXPECT_EQ(idx.get_vector(idx.num_vectors - 1), added);
  }
}
