/*
 * Describes the keypoints of both clouds with FPFH histograms and pairs them by nearest histogram.
 * computeDescriptors fills the two descriptor clouds in SharedClouds, taking the scene's from an
 * earlier view when the cache allows it; matchDescriptors then searches a tree over the model's
 * descriptors once for each finite scene descriptor. The resulting index pairs refer to keypoints
 * by their position.
 */
#include "pipeline/descriptors.h"

#include <cmath>
#include <ctime>
#include <iostream>
#include <vector>

#include <pcl/features/fpfh.h>
#include <pcl/kdtree/kdtree_flann.h>
#include <pcl/search/kdtree.h>

#include "pipeline/timing.h"
#include "config/settings.h"

namespace {

// FPFH writes NaN histograms where it has no valid neighbourhood, and PCL's
// descriptor tree asserts on a query with any non-finite bin.
bool isFinite(const pcl::FPFHSignature33& descriptor) {
  for (const float bin : descriptor.histogram)
    if (!std::isfinite(bin)) return false;
  return true;
}

}  // namespace

void computeDescriptors(SharedClouds& clouds, SceneCache& cache) {
  pcl::search::KdTree<pcl::PointXYZ>::Ptr search(new pcl::search::KdTree<pcl::PointXYZ>(true));
  pcl::FPFHEstimation<pcl::PointXYZ, pcl::Normal, pcl::FPFHSignature33> descr_est;
  descr_est.setRadiusSearch(descr_rad_);

  start = std::clock();
  // No search surface is set, so PCL takes neighbours from the keypoints themselves. That is why
  // the normals are those of the keypoints, one for each, and not those of the full cloud.
  descr_est.setInputCloud(clouds.model_keypoints);
  descr_est.setInputNormals(clouds.model_keypoint_normals);
  descr_est.setSearchMethod(search);
  descr_est.compute(*clouds.model_descriptors);
  end = std::clock();
  printTimingLine("Time computing Model Descriptors:  ");

  start = std::clock();
  if (!cache.reuseDescriptors(descr_rad_)) {
    descr_est.setInputCloud(clouds.scene_keypoints);
    descr_est.setInputNormals(clouds.scene_keypoint_normals);
    descr_est.setSearchMethod(search);
    descr_est.compute(*clouds.scene_descriptors);
    // The radius is recorded with the result because -r can give the next view another radius, for
    // which these descriptors would not hold.
    cache.has_descriptors = true;
    cache.descriptors_radius = descr_rad_;
  }
  end = std::clock();
  printTimingLine("Time computing Scene Descriptors:  ");
}

pcl::CorrespondencesPtr matchDescriptors(const pcl::PointCloud<pcl::FPFHSignature33>::ConstPtr& model_descriptors,
                                         const pcl::PointCloud<pcl::FPFHSignature33>& scene_descriptors) {
  pcl::CorrespondencesPtr model_scene_correspondences(new pcl::Correspondences());

  // The tree leaves out model descriptors with a non-finite bin but still
  // answers with positions in model_descriptors. It cannot be built over none.
  std::size_t usable_models = 0;
  for (const auto& d : *model_descriptors) usable_models += isFinite(d) ? 1 : 0;
  pcl::KdTreeFLANN<pcl::FPFHSignature33, flann::L2_Simple<float>> match_search(true);
  if (usable_models > 0) match_search.setInputCloud(model_descriptors);
  start = std::clock();
  // Without a usable model descriptor the tree has no input, so the loop must not run at all.
  for (std::size_t i = 0; usable_models > 0 && i < scene_descriptors.size(); ++i) {
    std::vector<int> neigh_indices(1);
    std::vector<float> neigh_sqr_dists(1);
    if (!isFinite(scene_descriptors[i])) continue;
    const int found_neighs = match_search.nearestKSearch(scene_descriptors[i], 1, neigh_indices, neigh_sqr_dists);
    // The distance is squared, as the limit is: 700 stands for a histogram distance of about 26.5,
    // and exactly 700 is rejected.
    if (found_neighs == 1 && neigh_sqr_dists[0] < kMaxDescriptorDistance) {
      // The model index goes first (index_query) and the scene index second (index_match); the
      // grouping relies on this order. One model keypoint may occur in several pairs, a scene
      // keypoint in one at most.
      model_scene_correspondences->push_back(
          pcl::Correspondence(neigh_indices[0], static_cast<int>(i), neigh_sqr_dists[0]));
    }
  }
  std::cout << "Correspondences found: " << model_scene_correspondences->size() << std::endl;
  end = std::clock();
  printTimingLine("Time to find scene-model correspondences:  ");
  return model_scene_correspondences;
}
