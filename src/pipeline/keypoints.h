#pragma once

#include <vector>

#include <viewmatch/stages.h>

namespace viewmatch {

// Positions in `cloud` of the points kept by uniform sampling with `radius`
// (one per occupied voxel, the point nearest the voxel centre), ascending. Empty
// when the radius is not a positive number or the voxel grid cannot be indexed.
std::vector<int> uniformSampleIndices(const Cloud::ConstPtr& cloud, double radius);

}  // namespace viewmatch
