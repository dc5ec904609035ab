#include <pcl/features/fpfh_omp.h>
#include <pcl/search/kdtree.h>

#include <viewmatch/classic/stages.h>

namespace viewmatch {

Descriptors::Ptr describeKeypoints(const Keypoints& keypoints, float radius) {
  Descriptors::Ptr descriptors(new Descriptors);
  pcl::search::KdTree<pcl::PointXYZ>::Ptr search(new pcl::search::KdTree<pcl::PointXYZ>(true));
  // The multi-threaded estimator computes each signature exactly as the serial
  // one does.
  pcl::FPFHEstimationOMP<pcl::PointXYZ, pcl::Normal, pcl::FPFHSignature33> descr_est(0);
  descr_est.setRadiusSearch(radius);
  descr_est.setInputCloud(keypoints.points);
  descr_est.setInputNormals(keypoints.normals);
  descr_est.setSearchMethod(search);
  descr_est.compute(*descriptors);
  return descriptors;
}

}  // namespace viewmatch
