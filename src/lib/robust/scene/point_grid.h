#pragma once
// Bounded nearest-neighbour queries on a hash grid, for the hot loops.

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

namespace viewmatch {

// A point of the grid's cloud near a query: its index and squared distance.
struct GridNeighbour {
  int index;
  float d2;
};

// Nearest-neighbour and radius queries within a bounded distance, on a hash
// grid whose cell is that bound: a query reads the 27 cells around it. Used in
// the hot loops (ICP, verification, descriptors) instead of FLANN, which opens
// an OpenMP region for every single query and spends most of its time
// synchronising.
class PointGrid {
 public:
  PointGrid() = default;
  PointGrid(const pcl::PointCloud<pcl::PointNormal>& cloud, double max_distance);
  // Index of the nearest point within the grid's max_distance of `p` (its
  // squared distance in `d2`), or -1.
  int nearest(const Eigen::Vector3f& p, float& d2) const;
  // Every point closer than the grid's max_distance to `p`, in no set order.
  void within(const Eigen::Vector3f& p, std::vector<GridNeighbour>& out) const;
  double maxDistance() const { return cell_; }

 private:
  std::uint64_t key(long x, long y, long z) const;
  // First and one past the last sorted point of cell (x, y, z); equal when empty.
  std::pair<int, int> cell(long x, long y, long z) const;
  double cell_ = 0;
  std::vector<Eigen::Vector3f> points_;  // sorted by cell
  std::vector<int> index_;               // original index of each sorted point
  // Where the occupied cells' box is small enough, the cells as a dense box
  // (first sorted point of each, one more at the end): a lookup is then an
  // index, not a hash probe, and the hot loops make a great many of them.
  long lo_[3] = {0, 0, 0};
  long dim_[3] = {0, 0, 0};
  std::vector<int> first_;
  std::unordered_map<std::uint64_t, std::pair<int, int>> cells_;  // otherwise: first sorted point, count
};

}  // namespace viewmatch
