// Fuzzes Graph::load: whatever the bytes, a load either maps a graph whose walks, over an index of
// matching shape, return only ids it holds at the index's own distances, and which grows and saves
// soundly; or throws one line.
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "core/graph.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string saved_path = scratch_path("saved.graph");
  const std::string& input_path = write_input("input.graph", data, size);

  graph::Graph g;
  try {
    g = graph::Graph::load(input_path);
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(std::strchr(e.what(), '\n') == nullptr);
    return 0;
  }
  FUZZ_CHECK(!g.empty() && g.dim() >= 1);
  if (static_cast<size_t>(g.dim()) * (g.size() + 1) > (size_t{1} << 20)) return 0;

  // An index of the graph's shape, and one more vector for add() to insert.
  VectorIndex idx;
  std::vector<float> rows(static_cast<size_t>(g.dim()) * (g.size() + 1));
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>(i % 7) - 3.0f;
  {
    std::unique_lock<std::shared_mutex> lock(idx.rw_mutex);
    idx.append_nolock(rows.data(), g.size(), static_cast<size_t>(g.dim()));
  }
  const std::vector<float> q(static_cast<size_t>(g.dim()), 0.5f);
  std::vector<uint8_t> every_other(g.size());
  for (size_t i = 0; i < every_other.size(); i += 2) every_other[i] = 1;
  graph::Filter filter{every_other.data(), every_other.size(), (g.size() + 1) / 2};
  auto check = [&](const graph::Graph& graph, const graph::Filter* f) {
    std::shared_lock<std::shared_mutex> lock(idx.rw_mutex);
    graph.check_index_nolock(idx);
    graph::SearchParams params;
    params.k = 5;
    params.ef = 8;
    params.filter = f;
    const auto answer = graph.search_nolock(idx, q.data(), params);
    const size_t passing = f ? f->passing : graph.size();
    FUZZ_CHECK(answer.size() == std::min<size_t>(5, passing));
    const DistanceFn fn = graph.cosine() ? cosine_dist : euclidean_dist;
    for (const auto& [id, dist] : answer) {
      FUZZ_CHECK(id >= 0 && static_cast<size_t>(id) < graph.size());
      FUZZ_CHECK(!f || f->passes(static_cast<uint32_t>(id)));
      const float want = fn(idx.raw_vec_ptr(id), q.data(), g.dim());
      FUZZ_CHECK(std::memcmp(&want, &dist, sizeof dist) == 0);
    }
  };
  check(g, nullptr);
  check(g, &filter);

  {
    std::unique_lock<std::shared_mutex> lock(idx.rw_mutex);
    idx.append_nolock(rows.data() + g.size() * static_cast<size_t>(g.dim()), 1,
                      static_cast<size_t>(g.dim()));
  }
  {
    std::shared_lock<std::shared_mutex> lock(idx.rw_mutex);
    FUZZ_CHECK(g.add_nolock(idx, 1) == 1);
  }
  for (size_t i = 0; i < g.size(); ++i)
    for (uint32_t v : g.neighbours(i)) FUZZ_CHECK(v < g.size() && v != i);
  check(g, nullptr);
  g.save(saved_path);
  check(graph::Graph::load(saved_path), nullptr);
  return 0;
}
