#pragma once

#include <string>
#include <vector>

#include <viewmatch/classic/stages.h>

namespace viewmatch {

// The positions in `cloud` of the points uniform sampling with `radius` keeps
// (one per occupied voxel, the point nearest the voxel's centre), in the order
// pcl::UniformSampling returns them. `note` says why, when the radius is one
// the sampler cannot take as it is: not a positive number (no points), or too
// fine for its integer voxel numbers (every point, or what PCL keeps).
struct UniformSample {
  std::vector<int> indices;
  std::string note;
};
UniformSample uniformSample(const Cloud::ConstPtr& cloud, double radius);

}  // namespace viewmatch
