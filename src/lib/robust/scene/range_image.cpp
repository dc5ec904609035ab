#include "robust/scene/range_image.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/finite.h"

namespace viewmatch {

bool SensorRangeImage::project(const Eigen::Vector3f& p, int& x, int& y, float& r) const {
  const Eigen::Vector3f d = p - origin;
  r = d.norm();
  const float f = d.dot(axis);
  if (!(r > 0) || f <= 0.05f * r) return false;
  const float u = std::atan2(d.dot(right), f), v = std::atan2(d.dot(down), f);
  x = static_cast<int>(std::floor((u - u_min) / pixel_angle));
  y = static_cast<int>(std::floor((v - v_min) / pixel_angle));
  return x >= 0 && y >= 0 && x < width && y < height;
}

Eigen::Vector3f SensorRangeImage::direction(int x, int y) const {
  const float u = u_min + (static_cast<float>(x) + 0.5f) * pixel_angle;
  const float v = v_min + (static_cast<float>(y) + 0.5f) * pixel_angle;
  return (axis + std::tan(u) * right + std::tan(v) * down).normalized();
}

SensorRangeImage buildRangeImage(const pcl::PointCloud<pcl::PointXYZ>& cloud, const Eigen::Vector3f& origin,
                                 float pixel_angle) {
  SensorRangeImage img;
  img.origin = origin;
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (const auto& pt : cloud.points) {
    const Eigen::Vector3f d = pt.getVector3fMap() - origin;
    if (finite3(d) && d.norm() > 0) mean += d.normalized().cast<double>();
  }
  if (mean.norm() > 0) img.axis = mean.normalized().cast<float>();
  // Any two directions across the axis will do; keep x roughly "right".
  Eigen::Vector3f helper = std::abs(img.axis.y()) < 0.9f ? Eigen::Vector3f::UnitY() : Eigen::Vector3f::UnitX();
  img.right = helper.cross(img.axis).normalized();
  img.down = img.axis.cross(img.right).normalized();
  float u0 = std::numeric_limits<float>::infinity(), u1 = -u0, v0 = u0, v1 = -u0;
  for (const auto& pt : cloud.points) {
    const Eigen::Vector3f d = pt.getVector3fMap() - origin;
    if (!finite3(d)) continue;
    const float f = d.dot(img.axis);
    if (f <= 0.05f * d.norm()) continue;
    const float u = std::atan2(d.dot(img.right), f), v = std::atan2(d.dot(img.down), f);
    u0 = std::min(u0, u), u1 = std::max(u1, u), v0 = std::min(v0, v), v1 = std::max(v1, v);
  }
  if (!(u1 >= u0) || !(pixel_angle > 0)) return img;
  // Wide scenes with a fine voxel: coarser pixels rather than a huge image.
  const float extent = std::max(u1 - u0, v1 - v0);
  img.pixel_angle = std::max(pixel_angle, extent / 4096.0f);
  img.u_min = u0, img.v_min = v0;
  img.width = static_cast<int>((u1 - u0) / img.pixel_angle) + 1;
  img.height = static_cast<int>((v1 - v0) / img.pixel_angle) + 1;
  img.range.assign(static_cast<std::size_t>(img.width) * img.height, std::numeric_limits<float>::infinity());
  for (const auto& pt : cloud.points) {
    int x = 0, y = 0;
    float r = 0;
    if (!finite3(pt.getVector3fMap()) || !img.project(pt.getVector3fMap(), x, y, r)) continue;
    float& cell = img.range[static_cast<std::size_t>(y) * img.width + x];
    cell = std::min(cell, r);
  }
  return img;
}

}  // namespace viewmatch
