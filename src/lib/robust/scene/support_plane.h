#pragma once
// The plane the scene's objects stand on (a table, a bin's floor, a shelf),
// found as the plane that holds the largest share of the reduced scene.

#include <cmath>

#include <Eigen/Core>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

namespace viewmatch {

struct SupportPlane {
  bool found = false;
  // n . p + d = 0, with n a unit normal towards the sensor: points with
  // n . p + d < 0 are beneath the plane, inside whatever holds it up.
  Eigen::Vector3f normal = Eigen::Vector3f::UnitZ();
  float offset = 0;
  float tolerance = 0;  // distance from the plane within which a point is on it
  double share = 0;     // of the reduced scene's points on it
  double beneath_share = 0;  // ... and beneath it

  float signedDistance(const Eigen::Vector3f& p) const { return normal.dot(p) + offset; }
  // Whether `p` lies on the plane, within its tolerance.
  bool holds(const Eigen::Vector3f& p) const { return std::abs(signedDistance(p)) <= tolerance; }
};

// RANSAC (seeded, so runs repeat) over `cloud`, then a least-squares fit to
// the points within `tolerance`. The plane counts as found when it holds at
// least `min_share` of the points and at most `max_beneath_share` of them lie
// beneath it (the floor seen past a table's edge).
SupportPlane findSupportPlane(const pcl::PointCloud<pcl::PointNormal>& cloud, const Eigen::Vector3f& sensor_origin,
                              double tolerance, double min_share, double max_beneath_share);

// `cloud` without the points on `plane` (within its tolerance), in order; all
// of it when the plane was not found.
pcl::PointCloud<pcl::PointNormal> offPlane(const pcl::PointCloud<pcl::PointNormal>& cloud, const SupportPlane& plane);

}  // namespace viewmatch
