#include "pipeline/resolution.h"

#include <cmath>
#include <vector>

#include <pcl/search/kdtree.h>

#include "pipeline/finite.h"

namespace viewmatch {

double computeCloudResolution(const pcl::PointCloud<pcl::PointXYZ>::ConstPtr& cloud) {
  double res = 0.0;
  int n_points = 0;

  std::size_t valid = 0;
  for (const auto& p : cloud->points) valid += isFinitePoint(p) ? 1 : 0;
  if (valid < 2) return 0.0;

  pcl::search::KdTree<pcl::PointXYZ> tree(true);
  tree.setInputCloud(cloud);

  // The queries run on every core; the distances are then summed in point
  // order, so the result does not depend on the number of threads.
  const int n = static_cast<int>(cloud->size());
  std::vector<float> nearest_sqr(static_cast<std::size_t>(n), -1.0f);
#pragma omp parallel
  {
    std::vector<int> indices(2);
    std::vector<float> sqr_distances(2);
#pragma omp for schedule(static)
    for (int i = 0; i < n; ++i) {
      if (!isFinitePoint((*cloud)[static_cast<std::size_t>(i)])) continue;
      // The first neighbour found is the point itself.
      if (tree.nearestKSearch(i, 2, indices, sqr_distances) == 2)
        nearest_sqr[static_cast<std::size_t>(i)] = sqr_distances[1];
    }
  }
  for (const float sqr : nearest_sqr) {
    if (sqr < 0.0f) continue;
    res += std::sqrt(static_cast<double>(sqr));
    ++n_points;
  }
  if (n_points != 0) res /= n_points;
  return res;
}

}  // namespace viewmatch
