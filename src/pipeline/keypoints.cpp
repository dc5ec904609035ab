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

#include "pipeline/finite.h"
#include "pipeline/keypoints.h"

namespace viewmatch {
namespace {

using Normals = NormalCloud;

// ISS (Zhong, "Intrinsic shape signatures", ICCV Workshops 2009) with every
// radius a multiple of the cloud's resolution, so the detector follows the
// sampling of whatever it is given: the saliency is measured over 6
// resolutions, non-maxima are suppressed within 4, the normals for the border
// test are taken within 4 and border points are those within 1 resolution of a
// hole. A point is salient when its scatter's eigenvalues fall off by at least
// 2.5 % from one to the next (ratios 0.975) and it has 5 neighbours or more.
constexpr double kIssSalientRadius = 6.0;
constexpr double kIssNonMaxRadius = 4.0;
constexpr double kIssNormalRadius = 4.0;
constexpr double kIssBorderRadius = 1.0;
constexpr double kIssEigenvalueRatio = 0.975;
constexpr int kIssMinNeighbours = 5;

// Harris 3D (Sipiran and Bustos, The Visual Computer 2011) on the same scale as
// ISS: the response over 4 resolutions, its normals within 2, any positive
// response above 1e-6 kept after non-maximum suppression.
constexpr double kHarrisRadius = 4.0;
constexpr double kHarrisNormalRadius = 2.0;
constexpr float kHarrisThreshold = 1e-6f;

// Both detectors split their work over this many threads.
constexpr unsigned kDetectorThreads = 4;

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
    if (isFinitePoint(p)) return true;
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
  iss_detector.setSalientRadius(kIssSalientRadius * resolution);
  iss_detector.setNonMaxRadius(kIssNonMaxRadius * resolution);
  iss_detector.setMinNeighbors(kIssMinNeighbours);
  iss_detector.setThreshold21(kIssEigenvalueRatio);
  iss_detector.setThreshold32(kIssEigenvalueRatio);
  iss_detector.setNumberOfThreads(kDetectorThreads);
  iss_detector.setNormalRadius(kIssNormalRadius * resolution);
  iss_detector.setBorderRadius(kIssBorderRadius * resolution);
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
  harris.setRadius(static_cast<float>(kHarrisRadius * resolution));
  harris.setRadiusSearch(kHarrisNormalRadius * resolution);
  harris.setNonMaxSupression(true);
  harris.setRefine(false);
  harris.setThreshold(kHarrisThreshold);
  harris.setNumberOfThreads(kDetectorThreads);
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

Keypoints selectKeypoints(const Cloud::ConstPtr& cloud, const NormalCloud& normals, KeypointMethod method,
                          float radius, double resolution) {
  Keypoints keypoints;
  switch (method) {
    case KeypointMethod::UniformSampling:
      uniformSampling(cloud, normals, radius, *keypoints.points, *keypoints.normals);
      break;
    case KeypointMethod::ISS:
      issKeypoints(cloud, resolution, normals, *keypoints.points, *keypoints.normals);
      break;
    case KeypointMethod::Harris3D:
      harrisKeypoints(cloud, resolution, normals, *keypoints.points, *keypoints.normals);
      break;
  }
  return keypoints;
}

}  // namespace viewmatch
