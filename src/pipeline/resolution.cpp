#include "pipeline/resolution.h"

#include <cmath>
#include <vector>

#include <pcl/search/kdtree.h>

namespace {

// The search tree rejects (and in PCL 1.13 asserts on) a query point with any
// non-finite coordinate, so a point counts only when all three are finite.
bool isValid(const pcl::PointXYZ& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

}  // namespace

double computeCloudResolution(const pcl::PointCloud<pcl::PointXYZ>::ConstPtr& cloud) {
  double res = 0.0;
  int n_points = 0;

  std::size_t valid = 0;
  for (const auto& p : cloud->points) valid += isValid(p) ? 1 : 0;
  if (valid < 2) return 0.0;

  pcl::search::KdTree<pcl::PointXYZ> tree(true);
  tree.setInputCloud(cloud);

  std::vector<int> indices(2);
  std::vector<float> sqr_distances(2);
  for (std::size_t i = 0; i < cloud->size(); ++i) {
    if (!isValid((*cloud)[i])) continue;
    // The first neighbour found is the point itself.
    const int found = tree.nearestKSearch(static_cast<int>(i), 2, indices, sqr_distances);
    if (found == 2) {
      res += std::sqrt(static_cast<double>(sqr_distances[1]));
      ++n_points;
    }
  }
  if (n_points != 0) res /= n_points;
  return res;
}
