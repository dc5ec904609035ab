#pragma once

#include <pcl/correspondence.h>

#include "pipeline/scene_cache.h"
#include "pipeline/shared_clouds.h"

// FPFH descriptors at the model's and the scene's keypoints (timed).
void computeDescriptors(SharedClouds& clouds, SceneCache& cache);

// Squared histogram distance a match must stay below.
constexpr float kMaxDescriptorDistance = 700.0f;

// Matches every scene descriptor to its nearest model descriptor and keeps the
// pairs closer than kMaxDescriptorDistance, in ascending scene order. Prints the
// count (timed).
pcl::CorrespondencesPtr matchDescriptors(const pcl::PointCloud<pcl::FPFHSignature33>::ConstPtr& model_descriptors,
                                         const pcl::PointCloud<pcl::FPFHSignature33>& scene_descriptors);
