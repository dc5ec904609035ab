#include "classic/resolution.h"

#include "core/finite.h"
#include "core/neighbours.h"

namespace viewmatch {

double computeCloudResolution(const pcl::PointCloud<pcl::PointXYZ>::ConstPtr& cloud) {
  std::size_t valid = 0;
  for (const auto& p : cloud->points) valid += isFinitePoint(p) ? 1 : 0;
  if (valid < 2) return 0.0;
  // The first neighbour found is the point itself (or a duplicate of it).
  return findNearestNeighbours(*cloud, 2).resolution;
}

}  // namespace viewmatch
