#pragma once
// The k nearest neighbours of every point of a cloud from one kd-tree and one
// query per point, shared by the resolution (the two nearest) and the normals
// (the k nearest) so that a cloud needing both is searched once.

#include <vector>

#include <Eigen/Core>

#include <viewmatch/types.h>

namespace viewmatch {

struct NearestNeighbours {
  int k = 0;                 // neighbours asked for each point
  std::vector<int> indices;  // k per point (row i for point i), the nearest first
  std::vector<int> counts;   // how many of its row point i has (0 for a non-finite point)
  double resolution = 0.0;   // mean distance from each finite point to its nearest other point
};

// The neighbours exactly as PCL's kd-tree (pcl::search::KdTree, FLANN underneath)
// returns them, in the same order, and the resolution as computeCloudResolution
// gives it. k >= 2 for the resolution to be filled in.
NearestNeighbours findNearestNeighbours(const Cloud& cloud, int k);

// True when the normals of `cloud` from k neighbours can be taken from
// findNearestNeighbours: PCL's NormalEstimation searches an organised cloud
// otherwise, and reports errors of its own for what no tree can search.
bool normalsFromNeighboursMatchPcl(const Cloud& cloud, int k);

// Each point's normal and curvature from its neighbours, turned toward
// `viewpoint`: bit for bit what pcl::NormalEstimationOMP with k neighbours gives
// whenever normalsFromNeighboursMatchPcl(cloud, k).
NormalCloud::Ptr normalsFromNeighbours(const Cloud& cloud, const NearestNeighbours& neighbours,
                                       const Eigen::Vector3f& viewpoint);

}  // namespace viewmatch
