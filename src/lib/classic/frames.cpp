/*
 * Gives keypoints their local reference frames with PCL's BOARD estimator; groupByHough groups
 * nothing unless frames and keypoints match in number.
 */
#include <pcl/features/board.h>

#include <viewmatch/classic/stages.h>

namespace viewmatch {

Frames::Ptr estimateFrames(const Cloud::ConstPtr& keypoints, const NormalCloud::ConstPtr& normals,
                           const Cloud::ConstPtr& surface, float radius) {
  Frames::Ptr frames(new Frames);
  pcl::BOARDLocalReferenceFrameEstimation<pcl::PointXYZ, pcl::Normal, pcl::ReferenceFrame> rf_est;
  rf_est.setFindHoles(true);
  rf_est.setRadiusSearch(radius);
  rf_est.setInputCloud(keypoints);
  // PCL pairs these normals with the points of the search surface, not with the keypoints, so
  // those two counts must agree.
  rf_est.setInputNormals(normals);
  rf_est.setSearchSurface(surface);
  rf_est.compute(*frames);
  return frames;
}

}  // namespace viewmatch
