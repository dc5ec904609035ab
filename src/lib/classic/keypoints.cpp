#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>
#include <sstream>
#include <string>

#include <pcl/common/common.h>
#include <pcl/filters/uniform_sampling.h>
#include <pcl/keypoints/harris_3d.h>
#include <pcl/keypoints/iss_3d.h>
#include <pcl/search/kdtree.h>

#include "classic/keypoints.h"
#include "core/finite.h"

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

// How PCL's uniform sampler can number the voxels of `cloud`: it takes each
// axis's voxel number as a signed int and the voxel's place in the bounding
// box's grid as one int too.
enum class VoxelNumbers {
  Fit,
  // The grid holds more than INT_MAX voxels: places wrap around, so two
  // voxels share a place only by chance and the sampler still keeps about one
  // point per voxel (on a cloud sampled finer than its spacing, every point).
  GridOverflows,
  // An axis's voxel numbers themselves leave the int range: the sampler's
  // conversion has no defined result, and in practice puts every point in one
  // voxel, keeping one point where a finer radius should keep more.
  AxisOverflows,
};

VoxelNumbers voxelNumbers(const Cloud& cloud, double radius) {
  Eigen::Vector4f min_p, max_p;
  pcl::getMinMax3D(cloud, min_p, max_p);
  double cells = 1.0;
  for (int axis = 0; axis < 3; ++axis) {
    const double lo = std::floor(min_p[axis] / radius), hi = std::floor(max_p[axis] / radius);
    if (!std::isfinite(lo) || !std::isfinite(hi) || std::fabs(lo) > INT_MAX / 2 || std::fabs(hi) > INT_MAX / 2)
      return VoxelNumbers::AxisOverflows;
    cells *= hi - lo + 1.0;
  }
  return cells <= static_cast<double>(INT_MAX) ? VoxelNumbers::Fit : VoxelNumbers::GridOverflows;
}

// PCL's sampler, which also tells the positions it kept in the order it
// returns their points: one per voxel, in its voxel map's order.
class IndexedUniformSampling : public pcl::UniformSampling<pcl::PointXYZ> {
 public:
  std::vector<int> sample(const Cloud::ConstPtr& cloud, double radius) {
    setInputCloud(cloud);
    setRadiusSearch(radius);
    Cloud sampled;
    filter(sampled);
    // The same walk over the same map as the one that filled `sampled`.
    std::vector<int> kept;
    kept.reserve(leaves_.size());
    for (const auto& leaf : leaves_) kept.push_back(leaf.second.idx);
    return kept;
  }
};

std::string radiusText(double radius) {
  std::ostringstream text;
  text << radius;
  return text.str();
}

bool hasFinitePoint(const Cloud& cloud) {
  for (const auto& p : cloud)
    if (isFinitePoint(p)) return true;
  return false;
}

// Copies the entries of `from` at `indices`, in the list's order. (PCL's
// copyPointCloud with an index list as long as the cloud copies the cloud as
// it is, whatever the list's order: a sampler that keeps every point would
// lose its order there.)
template <typename Point>
void copyAt(const pcl::PointCloud<Point>& from, const std::vector<int>& indices, pcl::PointCloud<Point>& to) {
  to.clear();
  to.reserve(indices.size());
  for (const int i : indices) to.push_back(from[static_cast<std::size_t>(i)]);
  to.header = from.header;
  to.is_dense = from.is_dense;
  to.sensor_origin_ = from.sensor_origin_;
  to.sensor_orientation_ = from.sensor_orientation_;
}

// Copies the points and normals at `indices` (the same positions in both clouds).
void copyKeypoints(const Cloud& cloud, const Normals& normals, const std::vector<int>& indices, Cloud& keypoints,
                   Normals& keypoint_normals) {
  copyAt(cloud, indices, keypoints);
  if (normals.size() == cloud.size()) {
    copyAt(normals, indices, keypoint_normals);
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

UniformSample uniformSample(const Cloud::ConstPtr& cloud, double radius) {
  UniformSample result;
  if (!(radius > 0.0) || !std::isfinite(radius)) {
    result.note = "the uniform-sampling radius " + radiusText(radius) + " is not a positive number: no keypoints";
    return result;
  }
  if (!hasFinitePoint(*cloud)) return result;
  const VoxelNumbers numbers = voxelNumbers(*cloud, radius);
  if (numbers == VoxelNumbers::AxisOverflows) {
    // Every point is what a radius this fine keeps; the sampler cannot say so.
    for (std::size_t i = 0; i < cloud->size(); ++i)
      if (isFinitePoint((*cloud)[i])) result.indices.push_back(static_cast<int>(i));
    result.note = "the uniform-sampling radius " + radiusText(radius) +
                  " is too small for integer voxel numbers over the cloud's extent: every point is a keypoint";
    return result;
  }
  result.indices = IndexedUniformSampling().sample(cloud, radius);
  if (numbers == VoxelNumbers::GridOverflows)
    result.note = "the uniform-sampling radius " + radiusText(radius) +
                  " is too small for the sampler's voxel grid over the cloud's extent (over " +
                  std::to_string(INT_MAX) + " voxels): " + std::to_string(result.indices.size()) + " of " +
                  std::to_string(cloud->size()) + " points kept as keypoints";
  return result;
}

Keypoints selectKeypoints(const Cloud::ConstPtr& cloud, const NormalCloud& normals, KeypointMethod method,
                          float radius, double resolution) {
  Keypoints keypoints;
  switch (method) {
    case KeypointMethod::UniformSampling:
    {
      const UniformSample sample = uniformSample(cloud, radius);
      copyKeypoints(*cloud, normals, sample.indices, *keypoints.points, *keypoints.normals);
      keypoints.note = sample.note;
      break;
    }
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
