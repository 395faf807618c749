// Fuzzes CodeLists::load: whatever the bytes, a load either gives codes whose every count and
// offset lies within the file, which save back to the very bytes they were read from and search
// safely (every distance the kernel's), or throws one line and leaves nothing behind.
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "core/codes.h"
#include "core/engine.h"
#include "core/search_impl.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string saved_path = scratch_path("saved.codes");
  static VectorIndex* idx = [] {
    VectorIndex* i = new VectorIndex();
    fill_trained(*i);
    return i;
  }();
  const std::string& input_path = write_input("input.codes", data, size);

  std::shared_ptr<const codes::CodeLists> c;
  try {
    c = codes::CodeLists::load(input_path);
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(std::strchr(e.what(), '\n') == nullptr);
    return 0;
  }
  c->verify();
  c->save(saved_path);
  const std::vector<uint8_t> saved = read_file(saved_path);
  // The fuzz build does not compare the table checksum, so only its 8 bytes may differ.
  FUZZ_CHECK(saved.size() == size && std::memcmp(saved.data(), data, 56) == 0 &&
             std::memcmp(saved.data() + 64, data + 64, size - 64) == 0);

  std::shared_lock<std::shared_mutex> lock(idx->rw_mutex);
  try {
    c->check_matches(*idx);
  } catch (const std::runtime_error&) {
    return 0;
  }
  const float query[fuzz_dim] = {0.5f, 1.0f, 2.0f, 0.0f};
  for (bool simd : {false, true}) {
    const std::string metric = c->cosine() ? "cos" : "eucl";
    const auto kind = distance_impl::select_distance_kind(metric, simd);
    idx->use_simd = simd;  // the search's kernel; no other thread reads the index
    // 0: rescore by rabitq's error bounds, which pq4 codes refuse; -1: the family's default.
    for (int pool : {1, 5, fuzz_vectors, 0, -1}) {
      if (pool == 0 && c->family() != codes::Family::rabitq) continue;
      const engine::CodeSearch search{c.get(), pool, {}};
      const auto answer = engine::search_one(*idx, query, 4, 2, metric, &search);
      FUZZ_CHECK(answer.size() <= 4);
      for (const auto& entry : answer) {
        const int id = entry.first;
        const float dist = entry.second;
        FUZZ_CHECK(id >= 0 && id < fuzz_vectors);
        const float exact = distance_impl::visit_kind(kind, [&](auto tag) {
          return distance_impl::distance<decltype(tag)::value>(idx->raw_vec_ptr(id), query,
                                                               fuzz_dim);
        });
        FUZZ_CHECK(std::memcmp(&exact, &dist, sizeof dist) == 0);
      }
    }
  }
  return 0;
}
