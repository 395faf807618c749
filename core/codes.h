// Codes lists: compact codes of every listed vector of a trained index, stored list by list in
// blocks the fast-scan kernel reads (kernels/fastscan_impl.h). They are a list format of the
// search engine (core/engine.h, engine::CodeSearch): it ranks the clusters as search does, keeps
// a pool of the candidates whose codes look nearest and rescores the pool with the index's own
// kernel on the stored floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/vector_index.h"

namespace codes {

enum class Family : uint16_t {
  pq4 = 1,     // 4-bit product codes of the residual, one code per sub_dim dimensions
  rabitq = 2,  // one bit per dimension of the rotated, normalised residual, with two factors
};

// How rabitq's codes rotate a vector: by a dense random orthogonal matrix (dim x dim floats), or
// by rounds of random signs and Walsh-Hadamard steps (rounds x dim signs), the default.
enum class Rotation : uint16_t {
  dense = 0,
  hadamard = 1,
};

// How a block holds rabitq's per-vector factors: one 32-bit word of three fields against its
// list's ranges (4 bytes a vector), the default; or float32 constant and scale and an error byte
// (9 bytes), as files before version 3 hold them.
enum class Factors : uint16_t {
  wide = 0,
  packed = 1,
};

// Which vectors a search may return: those below size whose byte in mask is non-zero; every
// vector when mask is null.
struct Filter {
  const uint8_t* mask = nullptr;
  size_t size = 0;
  bool passes(int id) const {
    return mask == nullptr || (static_cast<size_t>(id) < size && mask[id] != 0);
  }
};

struct EncodeOptions {
  Family family = Family::pq4;
  std::string metric = "eucl";  // "cos" as select_distance_kind reads it
  int sub_dim = 0;              // pq4 dimensions per code; 0 picks the default
  uint64_t seed = 0;
  Rotation rotation = Rotation::hadamard;  // rabitq's; pq4 has none
  Factors factors = Factors::packed;       // rabitq's; pq4 has one float32 a vector
};

using Answer = std::vector<std::pair<int, float>>;

// The pool depth a search uses when the caller names none, for a query whose probed lists hold
// `candidates` vectors: rabitq's error bounds (0) at any count; pq4's 5k + 50, and one more per
// 2,000 candidates, since the more candidates there are, the more of them have estimates that
// cross a true neighbour's. At most INT_MAX.
int default_pool(Family family, int k, size_t candidates);

class CodeLists {
 public:
  // Shared lock on index for the whole encoding, on `threads` workers of the pool (the same codes
  // at any count). Throws std::runtime_error "The index is not trained." before training and
  // std::invalid_argument for a sub_dim outside [1, 64] or threads < 1.
  static std::shared_ptr<const CodeLists> encode(VectorIndex& index, const EncodeOptions& options,
                                                 int threads);
  // Maps a codes file read-only; the counts and tables are checked against the file, the blocks
  // are read where they lie. Throws std::runtime_error in one line for a file that cannot be
  // opened, mapped or trusted.
  static std::shared_ptr<const CodeLists> load(const std::string& path);
  CodeLists(const CodeLists&) = delete;
  CodeLists& operator=(const CodeLists&) = delete;
  ~CodeLists();

  // Writes the codes file at path, replacing it whole by rename or leaving it as it was.
  void save(const std::string& path) const;
  // Whether the blocks still hash to the checksum they were written with (reads every block).
  bool verify() const;
  // Caller holds index's rw_mutex. Throws std::runtime_error unless the index's dim and lists'
  // lengths are those the codes were made for.
  void check_matches(const VectorIndex& index) const;

  Family family() const { return family_; }
  bool cosine() const { return cosine_; }
  Rotation rotation() const { return rotation_; }
  Factors factors() const { return factors_; }
  int dim() const { return dim_; }
  int sub_dim() const { return sub_dim_; }
  uint64_t seed() const { return seed_; }
  int num_lists() const { return static_cast<int>(counts_.size()); }
  uint64_t num_vectors() const { return num_vectors_; }
  // Bytes of the blocks (codes and per-vector factors), and of everything else (tables, counts).
  size_t block_bytes_total() const { return total_blocks_ * block_bytes_; }
  size_t table_bytes_total() const;

  // What a scan of the codes reads (core/codes_impl.h).
  int sub_vectors() const { return sub_vectors_; }  // code positions per vector, even
  uint32_t count(int list) const { return counts_[static_cast<size_t>(list)]; }
  size_t block_bytes() const { return block_bytes_; }
  size_t blocks(int list) const {
    return first_block_[static_cast<size_t>(list) + 1] - first_block_[static_cast<size_t>(list)];
  }
  const uint8_t* block(int list, size_t b) const {
    return blocks_ + (first_block_[static_cast<size_t>(list)] + b) * block_bytes_;
  }
  // The point list l's residuals are taken from (rotated for rabitq), dim floats.
  const float* reference(int list) const {
    return references_.data() + static_cast<size_t>(list) * static_cast<size_t>(dim_);
  }
  // Packed rabitq factors: list l's (lowest value, step) of its constant terms, scales and error
  // factors, 6 floats (core/codes_impl.h).
  const float* ranges(int list) const { return ranges_.data() + static_cast<size_t>(list) * 6; }
  // pq4: sub_vectors x sub_dim x 16 centres; rabitq: the dim x dim rotation, row-major, or the
  // rounds x dim signs of the Walsh-Hadamard rotation.
  const std::vector<float>& tables() const { return tables_; }

 private:
  CodeLists() = default;
  struct Mapping;
  void set_first_blocks();

  Family family_ = Family::pq4;
  bool cosine_ = false;
  Rotation rotation_ = Rotation::dense;  // pq4: dense, and no rotation table
  Factors factors_ = Factors::wide;      // pq4: wide, one float32 a vector
  int dim_ = 0;
  int sub_dim_ = 0;
  int sub_vectors_ = 0;  // code positions per vector, even
  uint64_t seed_ = 0;
  uint64_t num_vectors_ = 0;
  size_t total_blocks_ = 0;
  size_t block_bytes_ = 0;
  uint64_t block_checksum_ = 0;
  std::vector<uint32_t> counts_;       // vectors per list
  std::vector<size_t> first_block_;    // list l's blocks start at first_block_[l]
  std::vector<float> references_;      // per list, the point residuals are taken from (rotated)
  std::vector<float> ranges_;          // packed rabitq factors: 6 per list
  std::vector<float> tables_;          // pq4: sub_vectors x sub_dim x 16 centres; rabitq: rotation
  std::vector<uint8_t> owned_blocks_;  // encoded in memory
  std::unique_ptr<Mapping> mapping_;   // or mapped from a file
  const uint8_t* blocks_ = nullptr;
};

// The random orthogonal rows of the dense rotation: dim x dim, row-major, from the seed alone.
std::vector<float> random_rotation(int dim, uint64_t seed);
// The signs of the Walsh-Hadamard rotation: rounds x dim values +1 or -1, from the seed alone.
std::vector<float> hadamard_signs(int dim, int rounds, uint64_t seed);

}  // namespace codes
