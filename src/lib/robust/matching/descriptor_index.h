#pragma once
// The scene's descriptors kept for exact k-nearest-neighbour search, by
// their coordinates on their first eight principal axes. Projected on
// orthonormal axes two histograms are never farther apart than in full, so a
// candidate whose projected distance (less a bound on its rounding) exceeds
// the k-th best so far cannot be among the k nearest. A kd-tree over the
// eight coordinates hands out its boxes nearest first, and the search stops
// at the first box beyond the k-th best: only the candidates within reach
// get their full distance. Built once per prepared scene and shared by
// every view of every object matched against it.

#include <array>
#include <cstddef>
#include <vector>

#include <Eigen/Core>

namespace viewmatch {

struct DescriptorIndex {
  static constexpr int kBins = 33;
  static constexpr int kAxes = 8;
  std::size_t count = 0;         // descriptors indexed (the columns given)
  bool pruned = false;           // false: every bin and projection finite was not the case, every query scans all
  Eigen::Matrix<float, kAxes, kBins, Eigen::RowMajor> axes;  // principal axes, widest spread first
  std::vector<int> column;       // the given column at each position of the tree's order
  Eigen::MatrixXf sorted;        // kBins x count: the descriptors in the tree's order
  Eigen::VectorXf norms;         // their squared norms, for the matrix products
  Eigen::MatrixXf coordinates;   // kAxes x count: their coordinates on the axes, in the tree's order
  float error = 0;               // bound on the rounding of any indexed descriptor's coordinates
  // The kd-tree: node 0 is the root; a leaf has no children and holds the
  // positions [begin, end); every node keeps the box of its coordinates.
  struct Node {
    int begin = 0, end = 0;
    int low = -1, high = -1;  // children
    std::array<float, kAxes> box_min{}, box_max{};
  };
  std::vector<Node> nodes;
};

// `descriptors`: one histogram per column (kBins rows).
DescriptorIndex buildDescriptorIndex(const Eigen::MatrixXf& descriptors);

// The k nearest indexed descriptors of `query` (kBins floats): their columns
// and squared distances, summed bin by bin from the first in single
// precision, nearest first; of equal distances, the lower column first (as
// a scan of the columns in order would keep them). Only descriptors at a
// finite distance count: fewer when fewer are indexed, none for a query with
// a bin not finite. Exact: the same as measuring every one.
void nearestDescriptors(const DescriptorIndex& index, const float* query, int k, std::vector<int>& columns,
                        std::vector<float>& squared_distances);

// The same for every column of `queries` (kBins rows). Where the tree prunes
// little (descriptors with nothing near them among the indexed, as a room's
// clutter is for an object's), measuring every indexed descriptor by matrix
// products is cheaper: a few queries are searched first, and when they
// visited more than a tenth of the index each, the rest are measured so.
// Their neighbours are then the k nearest by the products' rounded distances
// (the exact distances given): between near ties they may differ from the
// exact search's.
struct Neighbours {
  std::vector<int> columns;
  std::vector<float> squared_distances;
};
std::vector<Neighbours> nearestDescriptorsOfAll(const DescriptorIndex& index, const Eigen::MatrixXf& queries, int k);

}  // namespace viewmatch
