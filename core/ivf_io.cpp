// .ivf index files: save_index writes centroids and inverted lists, load_index reads them back.
//
// Layout, little-endian, no padding (the header is 14 bytes):
//   char[4] magic "QRNT" | uint16 version (1) | int32 C | int32 D
//   C x D float32 centroids, centroid 0 first
//   C list records: int32 L | L x int32 vector ids
// Anything after the last list record is ignored. docs/file-formats.md describes it for users.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/engine.h"
#include "core/file_io.h"
#include "core/vector_index.h"

namespace {

constexpr uint32_t ivf_magic = 0x544E5251;  // "QRNT" read as a little-endian uint32
constexpr uint16_t ivf_version = 1;
constexpr char ivf_magic_bytes[4] = {'Q', 'R', 'N', 'T'};
constexpr size_t ivf_header_bytes = 14;
// Buffers the writer's many small items and the reader's length fields.
constexpr size_t ivf_buffer_bytes = size_t{1} << 20;
constexpr size_t ivf_read_buffer_bytes = size_t{64} << 10;

template <class T>
void write_all(ReplacingFile& out, const T* in, size_t count) {
  out.write(in, sizeof(T) * count);
}

// Reads from an index file while tracking how many bytes remain, so that a count from the file is
// checked against the file's real size before anything is allocated for it.
class IvfReader {
 public:
  IvfReader(int fd, uint64_t size)
      : fd_(fd), remaining_(size), buffer_(std::min<uint64_t>(size, ivf_read_buffer_bytes)) {}

  // Reads exactly count items or throws; a short read is an error, not a partial value. A read
  // error (a failing disk) is told apart from a file that simply ends early.
  template <class T>
  void read_exact(T* out, size_t count) {
    require(sizeof(T), count);
    read_bytes(reinterpret_cast<char*>(out), sizeof(T) * count);
    remaining_ -= sizeof(T) * count;
  }

  template <class T>
  T read_value() {
    T v;
    read_exact(&v, 1);
    return v;
  }

  // Throws unless count items of item_bytes each remain in the file.
  void require(uint64_t item_bytes, uint64_t count) const {
    if (count > remaining_ / item_bytes) throw truncated();
  }

 private:
  // Serves small reads from the buffer and large ones straight from the file.
  void read_bytes(char* out, size_t n) {
    while (n > 0) {
      if (begin_ == end_ && n >= buffer_.size()) {
        const size_t got = read_some(out, n);
        out += got, n -= got;
        continue;
      }
      if (begin_ == end_) begin_ = 0, end_ = read_some(buffer_.data(), buffer_.size());
      const size_t take = std::min(n, end_ - begin_);
      std::memcpy(out, buffer_.data() + begin_, take);
      begin_ += take, out += take, n -= take;
    }
  }

  // At least one byte, or throws: the file may have shrunk since its size was taken.
  size_t read_some(char* out, size_t n) {
    for (;;) {
      const ssize_t got = ::read(fd_, out, n);
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) throw truncated();
      if (errno != EINTR) throw std::runtime_error("Cannot read index file.");
    }
  }

  static std::runtime_error truncated() { return std::runtime_error("Index file is truncated."); }
  int fd_;
  uint64_t remaining_;
  std::vector<char> buffer_;
  size_t begin_ = 0, end_ = 0;  // the unread part of buffer_
};

// The vector ids a file has listed so far, one bit each. calloc hands out zeroed pages that become
// resident only once an id on them is listed, so a short file loaded beside many vectors stays
// cheap.
class ListedIds {
 public:
  explicit ListedIds(int num_vectors)
      : bits_(static_cast<uint64_t*>(std::calloc(words(num_vectors), sizeof(uint64_t)))) {
    if (!bits_) throw std::bad_alloc();
  }

  // False when id was listed before. The caller has checked 0 <= id < num_vectors.
  bool insert(int id) {
    uint64_t& word = bits_.get()[static_cast<size_t>(id) / 64];
    const uint64_t bit = uint64_t{1} << (static_cast<size_t>(id) % 64);
    const bool fresh = (word & bit) == 0;
    word |= bit;
    return fresh;
  }

 private:
  static size_t words(int n) { return static_cast<size_t>(n) / 64 + 1; }
  struct Free {
    void operator()(uint64_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint64_t, Free> bits_;
};

}  // namespace

void VectorIndex::save_index(const std::string& path) {
  check_path(path);
  std::shared_lock<std::shared_mutex> lock(rw_mutex);
  if (!is_trained) throw std::runtime_error("No index to save.");
  uint64_t total = ivf_header_bytes;
  for (const std::vector<int>& list : inverted_lists)
    total += 4 + 4 * list.size() + 4 * static_cast<uint64_t>(dim);
  ReplacingFile out(path, std::min<uint64_t>(total, ivf_buffer_bytes));
  const int32_t num_clusters = static_cast<int32_t>(centroids.size());
  const int32_t d = dim;
  write_all(out, ivf_magic_bytes, sizeof ivf_magic_bytes);
  write_all(out, &ivf_version, 1);
  write_all(out, &num_clusters, 1);
  write_all(out, &d, 1);
  for (const std::vector<float>& c : centroids) write_all(out, c.data(), static_cast<size_t>(dim));
  for (const std::vector<int>& list : inverted_lists) {
    const int32_t length = static_cast<int32_t>(list.size());
    write_all(out, &length, 1);
    write_all(out, list.data(), list.size());
  }
  out.commit();
  std::cout << "Index saved to " << path << "\n";
}

void VectorIndex::load_index(const std::string& path) {
  check_path(path);
  std::unique_lock<std::shared_mutex> lock(rw_mutex);
  ScopedFd file = open_for_reading(path);
  struct stat st;
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0)
    throw std::runtime_error("Cannot open index file.");
  require_regular_file(st, path);
  IvfReader reader(file.fd, static_cast<uint64_t>(st.st_size));

  if (reader.read_value<uint32_t>() != ivf_magic)
    throw std::runtime_error(
        "Not a Quorant index file (bad magic bytes). Delete the .ivf file and retrain.");
  const uint16_t version = reader.read_value<uint16_t>();
  if (version != ivf_version)
    throw std::runtime_error("Unsupported index version: " + std::to_string(version));
  const int32_t num_clusters = reader.read_value<int32_t>();
  const int32_t d = reader.read_value<int32_t>();
  if (d == 0 || d != dim)
    throw std::runtime_error("Dimension mismatch: data dim=" + std::to_string(dim) +
                             ", index dim=" + std::to_string(d));
  if (num_clusters < 0)
    throw std::length_error("Negative cluster count in index file: " +
                            std::to_string(num_clusters));

  // Parsed into locals and installed only once the whole file is known to be valid, so a refused
  // load leaves the earlier index in use.
  const size_t c_count = static_cast<size_t>(num_clusters);
  const size_t dsz = static_cast<size_t>(d);
  reader.require(4 * dsz + 4, c_count);  // every centroid plus every list's length field
  std::vector<std::vector<float>> new_centroids(c_count);
  for (std::vector<float>& c : new_centroids) {
    c.resize(dsz);
    reader.read_exact(c.data(), dsz);
  }
  std::vector<std::vector<int>> new_lists(c_count);
  // Search would return an id listed twice as two answers.
  ListedIds listed(num_vectors);
  for (std::vector<int>& list : new_lists) {
    const int32_t length = reader.read_value<int32_t>();
    if (length < 0)
      throw std::length_error("Negative list length in index file: " + std::to_string(length));
    reader.require(4, static_cast<uint64_t>(length));
    list.resize(static_cast<size_t>(length));
    reader.read_exact(list.data(), list.size());
    for (int id : list) {
      if (id < 0 || id >= num_vectors)
        throw std::runtime_error("Index file lists vector id " + std::to_string(id) +
                                 ", but the index holds " + std::to_string(num_vectors) +
                                 " vectors.");
      if (!listed.insert(id))
        throw std::runtime_error("Index file lists vector id " + std::to_string(id) +
                                 " more than once.");
    }
  }

  std::vector<unsigned char> runs = engine::find_runs(new_lists);
  centroids.swap(new_centroids);
  inverted_lists.swap(new_lists);
  list_is_run.swap(runs);
  is_trained = true;
  std::cout << "Index loaded: " << num_clusters << " clusters\n";
}
