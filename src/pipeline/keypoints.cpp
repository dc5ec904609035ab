#include "pipeline/keypoints.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>
#include <iostream>

#include <pcl/common/common.h>
#include <pcl/common/io.h>
#include <pcl/console/print.h>
#include <pcl/filters/uniform_sampling.h>
#include <pcl/keypoints/harris_3d.h>
#include <pcl/keypoints/iss_3d.h>
#include <pcl/search/kdtree.h>

#include "pipeline/resolution.h"
#include "pipeline/timing.h"
#include "config/settings.h"

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;
using Normals = pcl::PointCloud<pcl::Normal>;

// PCL's uniform sampler numbers voxels with a signed int over the bounding box;
// beyond INT_MAX voxels that number overflows.
bool voxelGridFits(const Cloud& cloud, double radius) {
  Eigen::Vector4f min_p, max_p;
  pcl::getMinMax3D(cloud, min_p, max_p);
  double cells = 1.0;
  for (int axis = 0; axis < 3; ++axis) {
    const double lo = std::floor(min_p[axis] / radius), hi = std::floor(max_p[axis] / radius);
    if (!std::isfinite(lo) || !std::isfinite(hi) || std::fabs(lo) > INT_MAX / 2 || std::fabs(hi) > INT_MAX / 2)
      return false;
    cells *= hi - lo + 1.0;
  }
  return cells <= static_cast<double>(INT_MAX);
}

bool hasFinitePoint(const Cloud& cloud) {
  for (const auto& p : cloud)
    if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) return true;
  return false;
}

// Copies the points and normals at `indices` (the same positions in both clouds).
void copyKeypoints(const Cloud& cloud, const Normals& normals, const std::vector<int>& indices, Cloud& keypoints,
                   Normals& keypoint_normals) {
  pcl::copyPointCloud(cloud, indices, keypoints);
  if (normals.size() == cloud.size()) {
    pcl::copyPointCloud(normals, indices, keypoint_normals);
  } else {
    keypoint_normals.clear();
  }
}

// The positions of the points a detector kept, ascending. The detectors collect
// them from several threads in no fixed order; sorting makes runs repeatable.
std::vector<int> detectedIndices(const pcl::PointIndicesConstPtr& detected, std::size_t cloud_size) {
  std::vector<int> kept;
  if (detected) {
    for (const int i : detected->indices)
      if (i >= 0 && static_cast<std::size_t>(i) < cloud_size) kept.push_back(i);
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

void uniformSampling(const Cloud::ConstPtr& cloud, const Normals& normals, double radius, Cloud& keypoints,
                     Normals& keypoint_normals) {
  copyKeypoints(*cloud, normals, uniformSampleIndices(cloud, radius), keypoints, keypoint_normals);
}

// ISS on `cloud` with radii from its own `resolution`.
void issKeypoints(const Cloud::ConstPtr& cloud, double resolution, const Normals& normals, Cloud& keypoints,
                  Normals& keypoint_normals) {
  // A detection that cannot run leaves its output as it was: start empty so a
  // failed pass never carries the previous view's keypoints.
  keypoints.clear();
  keypoint_normals.clear();
  pcl::ISSKeypoint3D<pcl::PointXYZ, pcl::PointXYZ, pcl::Normal> iss_detector(0.0001);
  iss_detector.setInputCloud(cloud);
  pcl::search::KdTree<pcl::PointXYZ>::Ptr tree(new pcl::search::KdTree<pcl::PointXYZ>(true));
  iss_detector.setSearchMethod(tree);
  iss_detector.setSalientRadius(6 * resolution);
  iss_detector.setNonMaxRadius(4 * resolution);
  iss_detector.setMinNeighbors(5);
  iss_detector.setThreshold21(0.975);
  iss_detector.setThreshold32(0.975);
  iss_detector.setNumberOfThreads(4);
  iss_detector.setNormalRadius(4 * resolution);
  iss_detector.setBorderRadius(resolution);
  if (!(resolution > 0.0)) return;
  pcl::PointCloud<pcl::PointXYZ> detected;
  iss_detector.compute(detected);
  copyKeypoints(*cloud, normals, detectedIndices(iss_detector.getKeypointsIndices(), cloud->size()), keypoints,
                keypoint_normals);
}

// Harris 3D on `cloud`, with radii from its own resolution as for ISS. The
// detector's response and normals use the 4-resolution neighbourhood; corners
// are not refined, so every keypoint is a point of the cloud.
void harrisKeypoints(const Cloud::ConstPtr& cloud, double resolution, const Normals& normals, Cloud& keypoints,
                     Normals& keypoint_normals) {
  keypoints.clear();
  keypoint_normals.clear();
  if (!(resolution > 0.0)) return;
  pcl::HarrisKeypoint3D<pcl::PointXYZ, pcl::PointXYZI, pcl::Normal> harris(
      pcl::HarrisKeypoint3D<pcl::PointXYZ, pcl::PointXYZI, pcl::Normal>::HARRIS);
  pcl::search::KdTree<pcl::PointXYZ>::Ptr tree(new pcl::search::KdTree<pcl::PointXYZ>(true));
  harris.setSearchMethod(tree);
  harris.setInputCloud(cloud);
  harris.setRadius(static_cast<float>(4 * resolution));
  harris.setRadiusSearch(2 * resolution);
  harris.setNonMaxSupression(true);
  harris.setRefine(false);
  harris.setThreshold(1e-6f);
  harris.setNumberOfThreads(4);
  pcl::PointCloud<pcl::PointXYZI> detected;
  harris.compute(detected);
  copyKeypoints(*cloud, normals, detectedIndices(harris.getKeypointsIndices(), cloud->size()), keypoints,
                keypoint_normals);
}

}  // namespace

std::vector<int> uniformSampleIndices(const Cloud::ConstPtr& cloud, double radius) {
  std::vector<int> kept;
  if (!(radius > 0.0) || !std::isfinite(radius)) {
    PCL_WARN("[uniformSampling] The sampling radius must be a positive number; no keypoints selected.\n");
    return kept;
  }
  if (!hasFinitePoint(*cloud)) return kept;
  if (!voxelGridFits(*cloud, radius)) {
    PCL_WARN("[uniformSampling] The sampling radius is too small for the cloud's extent; no keypoints selected.\n");
    return kept;
  }
  // The sampler returns points; the positions it drops are its removed indices,
  // so the positions it keeps are all the others.
  pcl::UniformSampling<pcl::PointXYZ> uniform_sampling(true);
  uniform_sampling.setInputCloud(cloud);
  uniform_sampling.setRadiusSearch(radius);
  Cloud sampled;
  uniform_sampling.filter(sampled);
  std::vector<bool> removed(cloud->size(), false);
  for (const int i : *uniform_sampling.getRemovedIndices()) removed[static_cast<std::size_t>(i)] = true;
  for (std::size_t i = 0; i < cloud->size(); ++i)
    if (!removed[i]) kept.push_back(static_cast<int>(i));
  return kept;
}

void computeKeypoints(SharedClouds& clouds, SceneCache& cache) {
  if (use_uniformsampling) {
    start = std::clock();
    uniformSampling(clouds.model, *clouds.model_normals, model_ss_, *clouds.model_keypoints,
                    *clouds.model_keypoint_normals);
    end = std::clock();
    printTimingLine("Time computing Model Keypoints:  ");
    std::cout << "Model total points: " << clouds.model->size()
              << "; Selected Keypoints: " << clouds.model_keypoints->size() << std::endl;

    start = std::clock();
    if (!cache.reuseKeypoints(scene_ss_)) {
      uniformSampling(clouds.scene, *clouds.scene_normals, scene_ss_, *clouds.scene_keypoints,
                      *clouds.scene_keypoint_normals);
      cache.keypointsReplaced(scene_ss_);
    }
    end = std::clock();
    printTimingLine("Time computing Scene Keypoints:  ");
    std::cout << "Scene total points: " << clouds.scene->size()
              << "; Selected Keypoints: " << clouds.scene_keypoints->size() << std::endl;
  }
  if (use_iss) {
    issKeypoints(clouds.model, computeCloudResolution(clouds.model), *clouds.model_normals, *clouds.model_keypoints,
                 *clouds.model_keypoint_normals);
    std::cout << "model_keypoints: " << clouds.model_keypoints->size() << std::endl;
    if (!cache.reuseKeypoints(0.0f)) {
      issKeypoints(clouds.scene, cache.sceneResolution(clouds.scene), *clouds.scene_normals, *clouds.scene_keypoints,
                   *clouds.scene_keypoint_normals);
      cache.keypointsReplaced(0.0f);
    }
    std::cout << "scene_keypoints: " << clouds.scene_keypoints->size() << std::endl;
  }
  if (use_harris3d) {
    harrisKeypoints(clouds.model, computeCloudResolution(clouds.model), *clouds.model_normals,
                    *clouds.model_keypoints, *clouds.model_keypoint_normals);
    std::cout << "model_keypoints: " << clouds.model_keypoints->size() << std::endl;
    if (!cache.reuseKeypoints(0.0f)) {
      harrisKeypoints(clouds.scene, cache.sceneResolution(clouds.scene), *clouds.scene_normals, *clouds.scene_keypoints,
                      *clouds.scene_keypoint_normals);
      cache.keypointsReplaced(0.0f);
    }
    std::cout << "scene_keypoints: " << clouds.scene_keypoints->size() << std::endl;
  }
}
