// Writes the fuzzers' seed corpora: small valid .fvecs, .ivf, graph and codes files made by the
// library's own writers, so that the seeds follow the formats exactly.
// Usage: make_seeds FVECS_DIR IVF_DIR GRAPH_DIR CODES_DIR
#include <iostream>
#include <string>

#include "core/codes.h"
#include "core/graph.h"
#include "fuzz/fuzz_util.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: make_seeds FVECS_DIR IVF_DIR GRAPH_DIR CODES_DIR\n";
    return 2;
  }
  const std::string fvecs_dir = argv[1];
  const std::string ivf_dir = argv[2];
  const std::string graph_dir = argv[3];
  const std::string codes_dir = argv[4];
  std::cout.setstate(std::ios::failbit);

  // The trained record the fuzzers load over: its vectors and its index.
  VectorIndex idx;
  fill_trained(idx);
  idx.write_fvecs(fvecs_dir + "/sixteen_dim4.fvecs");
  idx.save_index(ivf_dir + "/two_clusters.ivf");

  // Codes of that index in each family and metric.
  for (const auto& [family, name] :
       {std::pair{codes::Family::pq4, "pq4"}, std::pair{codes::Family::rabitq, "rabitq"}})
    for (const char* metric : {"eucl", "cos"})
      codes::CodeLists::encode(idx, {family, metric, 0, 1}, 1)
          ->save(codes_dir + "/" + name + "_" + metric + ".codes");
  codes::CodeLists::encode(idx, {codes::Family::pq4, "eucl", 1, 2}, 1)
      ->save(codes_dir + "/pq4_sub1.codes");
  // rabitq's dense rotation with packed factors (version 3), and both rotations with wide
  // factors (versions 1 and 2).
  for (const auto& [rotation, factors, name] :
       {std::tuple{codes::Rotation::dense, codes::Factors::packed, "rabitq_dense"},
        std::tuple{codes::Rotation::dense, codes::Factors::wide, "rabitq_dense_wide"},
        std::tuple{codes::Rotation::hadamard, codes::Factors::wide, "rabitq_wide"}})
    codes::CodeLists::encode(idx, {codes::Family::rabitq, "eucl", 0, 3, rotation, factors}, 1)
        ->save(codes_dir + "/" + name + ".codes");

  // One vector of dimension 1, and three of dimension 3.
  VectorIndex one;
  one.add_vector({2.5f});
  one.write_fvecs(fvecs_dir + "/one_dim1.fvecs");
  VectorIndex three;
  for (float x : {1.0f, -2.0f, 0.5f}) three.add_vector({x, x * x, -x});
  three.write_fvecs(fvecs_dir + "/three_dim3.fvecs");

  // An index without clusters, and one of four clusters with an empty list.
  VectorIndex other;
  fill_trained(other);
  {
    std::unique_lock<std::shared_mutex> lock(other.rw_mutex);
    other.centroids.clear();
    other.inverted_lists.clear();
  }
  other.save_index(ivf_dir + "/no_clusters.ivf");
  {
    std::unique_lock<std::shared_mutex> lock(other.rw_mutex);
    other.centroids = {{0, 0, 0, 1}, {4, 1, 2, 1}, {8, 2, 4, 1}, {12, 0, 1, 1}};
    other.inverted_lists = {{0, 1, 2, 3}, {4, 5, 6, 7, 8}, {}, {15, 14, 13, 12, 11, 10, 9}};
  }
  other.save_index(ivf_dir + "/four_clusters.ivf");

  // Graphs over the sixteen vectors, both metrics, and over the three of dimension 3.
  graph::BuildParams params;
  params.degree = 4;
  params.ef_construction = 8;
  graph::Graph::build_nolock(idx, "eucl", params).save(graph_dir + "/sixteen_eucl.graph");
  graph::Graph::build_nolock(idx, "cos", params).save(graph_dir + "/sixteen_cos.graph");
  params.bits = 8;
  graph::Graph::build_nolock(idx, "eucl", params).save(graph_dir + "/sixteen_eucl8.graph");
  params.degree = 2;
  graph::Graph::build_nolock(three, "eucl", params).save(graph_dir + "/three_dim3.graph");
  return 0;
}
