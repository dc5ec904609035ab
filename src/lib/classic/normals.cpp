#include <pcl/features/normal_3d_omp.h>

#include <viewmatch/classic/stages.h>

#include "core/neighbours.h"

namespace viewmatch {

NormalCloud::Ptr estimateNormals(const Cloud::ConstPtr& cloud, const Eigen::Vector3f& viewpoint, int k) {
  if (normalsFromNeighboursMatchPcl(*cloud, k))
    return normalsFromNeighbours(*cloud, findNearestNeighbours(*cloud, k), viewpoint);
  // Organised clouds, and what PCL refuses with a message of its own.
  NormalCloud::Ptr normals(new NormalCloud);
  pcl::NormalEstimationOMP<pcl::PointXYZ, pcl::Normal> norm_est(0);
  norm_est.setKSearch(k);
  norm_est.setInputCloud(cloud);
  norm_est.setViewPoint(viewpoint[0], viewpoint[1], viewpoint[2]);
  norm_est.compute(*normals);
  return normals;
}

}  // namespace viewmatch
