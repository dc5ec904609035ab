/*
 * Places a pinhole camera with lookAt and turns each pixel into a world ray with rayDirection;
 * renderDepth casts those rays from the camera's position and keeps just the hits, so the result
 * can be shorter than width times height.
 */
#include "common/depth_camera.h"

#include <cmath>

Eigen::Vector3d DepthCamera::rayDirection(int u, int v) const {
  // Pixel centres lie on whole numbers, so the middle of 640 columns is 319.5, between columns 319
  // and 320.
  const double cx = (width - 1) / 2.0;
  const double cy = (height - 1) / 2.0;
  const Eigen::Vector3d in_camera((u - cx) / focal, (v - cy) / focal, 1.0);
  return (pose.linear() * in_camera).normalized();
}

Eigen::Isometry3d lookAt(const Eigen::Vector3d& eye, const Eigen::Vector3d& target, const Eigen::Vector3d& up) {
  const Eigen::Vector3d z = (target - eye).normalized();
  Eigen::Vector3d down = -up;
  // Takes out the part along z so that y is perpendicular to the line of sight; y cross z then
  // completes a right-handed frame.
  down -= z * z.dot(down);
  if (down.norm() < 1e-6) {
    // Looking along `up`: any direction across the line of sight will do.
    down = z.unitOrthogonal();
  }
  const Eigen::Vector3d y = down.normalized();
  const Eigen::Vector3d x = y.cross(z);
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  pose.linear().col(0) = x;
  pose.linear().col(1) = y;
  pose.linear().col(2) = z;
  pose.translation() = eye;
  return pose;
}

std::vector<DepthSample> renderDepth(const RayCaster& caster, const DepthCamera& camera, double max_range,
                                     const std::function<void(int)>& on_row) {
  std::vector<DepthSample> out;
  const Eigen::Vector3d origin = camera.position();
  for (int v = 0; v < camera.height; ++v) {
    for (int u = 0; u < camera.width; ++u) {
      DepthSample s;
      s.u = u;
      s.v = v;
      s.direction = camera.rayDirection(u, v);
      if (caster.cast(origin, s.direction, max_range, s.hit)) out.push_back(s);
    }
    if (on_row) on_row(v + 1);
  }
  return out;
}
