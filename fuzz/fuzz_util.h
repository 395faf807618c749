// Shared pieces of the file-loader fuzz targets: their start, the record every input is loaded
// over, scratch files for the inputs, and a check that stops the fuzzer with a message.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "core/vector_index.h"

// Unlike assert(), stays on in every build and names the broken invariant.
#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

constexpr int fuzz_dim = 4;
constexpr int fuzz_vectors = 16;

// A scratch file for this process, in memory-backed /dev/shm where there is one. Several fuzzers
// may run at once, so the name carries the pid.
inline std::string scratch_path(const std::string& name) {
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return std::string(dir) + "/quorant-fuzz-" + std::to_string(getpid()) + "-" + name;
}

inline void write_file(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  FUZZ_CHECK(out);
}

// Writes the input to the scratch file `name` (one name per fuzzer, fixed on the first call) and
// returns its path.
inline const std::string& write_input(const char* name, const uint8_t* data, size_t size) {
  static const std::string path = scratch_path(name);
  write_file(path, data, size);
  return path;
}

// Every fuzzer's start, once per process: status lines would only slow the fuzzer down. Not
// inline, so that it is emitted for libFuzzer to find; each fuzzer is one translation unit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::cout.setstate(std::ios::failbit);
  return 0;
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sixteen in-memory vectors of dimension 4 and a two-cluster index over them, set directly so that
// every input meets the same trained record.
inline void fill_trained(VectorIndex& idx) {
  for (int i = 0; i < fuzz_vectors; ++i)
    idx.add_vector(
        {static_cast<float>(i), static_cast<float>(i % 3), static_cast<float>(i % 5), 1.0f});
  std::unique_lock<std::shared_mutex> lock(idx.rw_mutex);
  idx.centroids = {{3.5f, 1.0f, 2.0f, 1.0f}, {11.5f, 1.0f, 2.0f, 1.0f}};
  idx.inverted_lists = {{0, 1, 2, 3, 4, 5, 6, 7}, {8, 9, 10, 11, 12, 13, 14, 15}};
  idx.is_trained = true;
}
