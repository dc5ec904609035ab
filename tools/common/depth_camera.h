#pragma once
// A virtual depth camera: a pinhole camera whose every pixel casts one ray into
// the mesh and records the first surface it meets.

#include <functional>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "common/ray_caster.h"

struct DepthCamera {
  // Camera-to-world transform. In the camera frame x points right in the image,
  // y down and z forward along the optical axis, as depth sensors deliver points.
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  double focal = 1;  // in pixels
  int width = 1;
  int height = 1;

  Eigen::Vector3d position() const { return pose.translation(); }
  // Unit direction, in the world frame, of the ray through the centre of pixel (u, v).
  Eigen::Vector3d rayDirection(int u, int v) const;
};

// Camera-to-world transform of a camera at `eye` looking at `target`, with the
// image's up direction as close to `up` as possible (any other up when `up` is
// along the line of sight).
Eigen::Isometry3d lookAt(const Eigen::Vector3d& eye, const Eigen::Vector3d& target, const Eigen::Vector3d& up);

struct DepthSample {
  int u = 0;
  int v = 0;
  Eigen::Vector3d direction;  // unit ray direction in the world frame
  RayHit hit;
};

// Casts one ray per pixel, row by row; returns the pixels whose ray hit the mesh
// within max_range. `on_row`, if given, is called after each row with the number
// of rows done.
std::vector<DepthSample> renderDepth(const RayCaster& caster, const DepthCamera& camera, double max_range,
                                     const std::function<void(int)>& on_row = {});
