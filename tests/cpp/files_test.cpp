// File operations seen from native code: what Python cannot reach (allocation failure in the
// middle of a load or an export, signalling NaNs).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/file_io.h"
#include "core/vector_index.h"
#include "tests/cpp/test_util.h"

namespace {

// Six vectors of dimension 2 with a hand-set two-cluster index over them.
void fill_trained(VectorIndex& idx) {
  for (float x : {0.0f, 1.0f, 2.0f, 10.0f, 11.0f, 12.0f}) idx.add_vector({x, -x});
  std::unique_lock<std::shared_mutex> lock(idx.rw_mutex);
  idx.centroids = {{1, -1}, {11, -11}};
  idx.inverted_lists = {{0, 1, 2}, {3, 4, 5}};
  idx.is_trained = true;
}

struct ScopedUmask {  // the process's umask for one test, restored on every exit
  mode_t old;
  explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old); }
};

mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names in dir other than . and ..
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return names;
  while (const dirent* e = ::readdir(d.get()))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  return names;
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
  auto unchanged = [&](long n) {
    ASSERT_TRUE(idx.is_trained);
    ASSERT_EQ(idx.centroids, old_centroids) << "allocation " << n;
    ASSERT_EQ(idx.inverted_lists, old_lists) << "allocation " << n;
  };
  const int failures = fail_each_allocation([&] { idx.load_index(path); }, unchanged);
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
    {
      AllocationFailure fail(1);  // the export's first allocation: its buffer
      EXPECT_THROW(idx.write_fvecs(path), std::bad_alloc);
    }
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "a failed export created " << path;

    idx.write_fvecs(path);
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> written((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    EXPECT_EQ(written, expected) << "dim=" << dim << " count=" << count;
    std::remove(path.c_str());
  }
}

// Under umask 000 a temporary created 0666 would be open to every user while the data is written.
// It is 0600 from the moment it exists; the finished file gets the target's bits, or for a new
// target 0666 less the umask.
TEST(Files, TemporaryGivesOthersNoAccessUntilItReplacesTheTarget) {
  ScopedUmask open_to_all(0);
  const std::string dir = temp_file("modes");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string target = dir + "/target";
  for (const auto& [old_mode, expected] : {std::pair{-1, 0666}, {0640, 0640}, {0606, 0606}}) {
    std::remove(target.c_str());
    if (old_mode >= 0) {
      write_bytes(target, "old", 3);
      ASSERT_EQ(::chmod(target.c_str(), static_cast<mode_t>(old_mode)), 0);
    }
    ReplacingFile out(target, 16);
    out.write("new bytes", 9);
    std::vector<std::string> names = entries(dir);
    std::string temporary;
    for (const std::string& name : names)
      if (name != "target") temporary = dir + "/" + name;
    ASSERT_FALSE(temporary.empty()) << "no temporary beside the target";
    EXPECT_EQ(mode_of(temporary), 0600u) << temporary;
    out.commit();
    EXPECT_EQ(mode_of(target), static_cast<mode_t>(expected)) << "old mode " << old_mode;
    EXPECT_EQ(entries(dir), std::vector<std::string>{"target"});
  }
  std::remove(target.c_str());
  ::rmdir(dir.c_str());
}
