#pragma once
// The scene's depth as its sensor saw it, for the verifier's free-space test.

#include <cstddef>
#include <vector>

#include <Eigen/Core>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

namespace viewmatch {

// The scene's depth as its sensor saw it: the nearest range per direction, on a
// grid of angles about the mean viewing direction (so it needs no sensor
// orientation, only the origin).
struct SensorRangeImage {
  Eigen::Vector3f origin = Eigen::Vector3f::Zero();
  Eigen::Vector3f axis = Eigen::Vector3f::UnitZ();  // mean viewing direction
  Eigen::Vector3f right = Eigen::Vector3f::UnitX();
  Eigen::Vector3f down = Eigen::Vector3f::UnitY();
  float pixel_angle = 0;  // radians per pixel
  float u_min = 0, v_min = 0;
  int width = 0, height = 0;
  std::vector<float> range;  // nearest range per pixel; +infinity where nothing was seen

  // Pixel and range of `p`; false when it falls outside the grid.
  bool project(const Eigen::Vector3f& p, int& x, int& y, float& r) const;
  float at(int x, int y) const { return range[static_cast<std::size_t>(y) * width + x]; }
  // Unit direction from the origin through the centre of pixel (x, y).
  Eigen::Vector3f direction(int x, int y) const;
};

// Builds the range image of `cloud` as seen from `origin` with pixels of
// `pixel_angle` radians.
SensorRangeImage buildRangeImage(const pcl::PointCloud<pcl::PointXYZ>& cloud, const Eigen::Vector3f& origin,
                                 float pixel_angle);

}  // namespace viewmatch
