#pragma once
// First-hit ray casting against a triangle mesh, on the CPU (VTK's static cell
// locator: a uniform grid of triangle bins traversed along the ray).

#include <memory>

#include <Eigen/Core>

#include "common/mesh.h"

struct RayHit {
  double range = 0;                // distance from the ray's origin along its unit direction
  Eigen::Vector3d point;           // the hit point, on the triangle
  std::size_t triangle = 0;        // index into Mesh::triangles
};

class RayCaster {
 public:
  explicit RayCaster(const Mesh& mesh);
  ~RayCaster();
  RayCaster(const RayCaster&) = delete;
  RayCaster& operator=(const RayCaster&) = delete;

  // The nearest hit of the ray origin + s * direction for 0 <= s <= max_range
  // (direction of unit length). Not safe to call from several threads at once.
  bool cast(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction, double max_range, RayHit& hit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
