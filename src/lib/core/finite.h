#pragma once
// Which points the search structures accept.

#include <cmath>

#include <Eigen/Core>
#include <pcl/point_types.h>

namespace viewmatch {

// PCL's search trees reject (and in PCL 1.13 assert on) a query point with any
// non-finite coordinate, so a point counts only when all three are finite.
inline bool isFinitePoint(const pcl::PointXYZ& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

// The same test for a position or a direction.
inline bool finite3(const Eigen::Vector3f& p) { return std::isfinite(p.x()) && std::isfinite(p.y()) && std::isfinite(p.z()); }

}  // namespace viewmatch
