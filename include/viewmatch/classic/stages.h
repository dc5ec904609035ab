#pragma once
// The stages recognizeView runs, one after another, each with its inputs and
// parameters as arguments and its result as the return value.

#include <string>

#include <pcl/point_types.h>

#include <viewmatch/classic/recognize.h>

namespace viewmatch {

using Descriptors = pcl::PointCloud<pcl::FPFHSignature33>;
using Frames = pcl::PointCloud<pcl::ReferenceFrame>;

// Mean distance from each finite point to its nearest other point; 0 with fewer
// than two finite points.
double computeCloudResolution(const Cloud::ConstPtr& cloud);

// Normal of every point from its k nearest neighbours, turned toward `viewpoint`.
NormalCloud::Ptr estimateNormals(const Cloud::ConstPtr& cloud, const Eigen::Vector3f& viewpoint, int k);

// Keypoints and the normals at them (the same positions of `cloud` and `normals`).
struct Keypoints {
  Cloud::Ptr points{new Cloud};
  NormalCloud::Ptr normals{new NormalCloud};
  std::string note;  ///< why the keypoints are not the method's usual choice (a radius it cannot take); or empty
};
// Uniform sampling with `radius`, or ISS / Harris 3D with radii from the
// cloud's `resolution` (see keypoints.cpp).
Keypoints selectKeypoints(const Cloud::ConstPtr& cloud, const NormalCloud& normals, KeypointMethod method,
                          float radius, double resolution);

// FPFH descriptors at the keypoints, within `radius`, over the keypoints themselves.
Descriptors::Ptr describeKeypoints(const Keypoints& keypoints, float radius);

// Squared descriptor distance below which a match counts.
constexpr float kMaxDescriptorDistance = 700.0f;
// Each scene descriptor's nearest model descriptor, kept when closer than
// kMaxDescriptorDistance; in ascending scene order.
pcl::Correspondences matchDescriptors(const Descriptors& model_descriptors, const Descriptors& scene_descriptors);

// BOARD reference frames at `keypoints`, with the normals and points of the
// whole cloud they were picked from.
Frames::Ptr estimateFrames(const Cloud::ConstPtr& keypoints, const NormalCloud::ConstPtr& normals,
                           const Cloud::ConstPtr& surface, float radius);

// Groups the correspondences into instances: Hough 3D voting over the frames.
// Frames that do not match their keypoints in number give no instance.
Instances groupByHough(const Cloud::ConstPtr& model_keypoints, const Frames::ConstPtr& model_frames,
                       const Cloud::ConstPtr& scene_keypoints, const Frames::ConstPtr& scene_frames,
                       const pcl::Correspondences& correspondences, const GroupingParams& params);
// Geometric consistency, with the threshold truncated toward zero.
Instances groupByConsistency(const Cloud::ConstPtr& model_keypoints, const Cloud::ConstPtr& scene_keypoints,
                             const pcl::Correspondences& correspondences, const GroupingParams& params);
// The threshold as geometric consistency takes it: truncated toward zero (5.9
// counts as 5), clamped to int.
int truncatedThreshold(float threshold);

// Keeps the instances whose pose puts at least three and at least half of their
// own correspondences within `tolerance` of their scene keypoints.
Instances dropUnsupportedInstances(const Instances& instances, const Cloud& model_keypoints,
                                   const Cloud& scene_keypoints, double tolerance);

}  // namespace viewmatch
