#pragma once

#include <vector>

#include "pipeline/scene_cache.h"
#include "pipeline/shared_clouds.h"

// Selects the keypoints of model and scene with the method of the settings
// (uniform sampling, ISS or Harris 3D) and copies beside each keypoint cloud the
// normals of its keypoints. Prints the counts.
void computeKeypoints(SharedClouds& clouds, SceneCache& cache);

// Positions in `cloud` of the points kept by uniform sampling with `radius`
// (one per occupied voxel, the point nearest the voxel centre), ascending. Empty
// when the radius is not a positive number or the voxel grid cannot be indexed.
std::vector<int> uniformSampleIndices(const pcl::PointCloud<pcl::PointXYZ>::ConstPtr& cloud, double radius);
