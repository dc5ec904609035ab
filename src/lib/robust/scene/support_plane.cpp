#include "robust/scene/support_plane.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include <Eigen/Eigenvalues>

namespace viewmatch {

SupportPlane findSupportPlane(const pcl::PointCloud<pcl::PointNormal>& cloud, const Eigen::Vector3f& sensor_origin,
                              double tolerance, double min_share, double max_beneath_share) {
  SupportPlane best;
  best.tolerance = static_cast<float>(tolerance);
  const std::size_t n = cloud.size();
  if (n < 3 || !(tolerance > 0)) return best;
  // Candidates are scored on a fixed sample of at most 4000 points.
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, n - 1);
  std::vector<Eigen::Vector3f> sample;
  const std::size_t sample_size = std::min<std::size_t>(n, 4000);
  sample.reserve(sample_size);
  for (std::size_t i = 0; i < sample_size; ++i) sample.push_back(cloud[n == sample_size ? i : pick(rng)].getVector3fMap());
  const float tol = static_cast<float>(tolerance);
  std::size_t best_count = 0;
  Eigen::Vector3f best_normal = Eigen::Vector3f::Zero();
  float best_offset = 0;
  for (int it = 0; it < 300; ++it) {
    const Eigen::Vector3f a = cloud[pick(rng)].getVector3fMap();
    const Eigen::Vector3f b = cloud[pick(rng)].getVector3fMap();
    const Eigen::Vector3f c = cloud[pick(rng)].getVector3fMap();
    Eigen::Vector3f normal = (b - a).cross(c - a);
    const float length = normal.norm();
    if (!(length > 1e-12f)) continue;
    normal /= length;
    const float offset = -normal.dot(a);
    std::size_t count = 0;
    for (const auto& p : sample) count += std::abs(normal.dot(p) + offset) <= tol ? 1 : 0;
    if (count > best_count) best_count = count, best_normal = normal, best_offset = offset;
  }
  if (best_count < 3) return best;
  // Least squares on the whole cloud's points near the best candidate.
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  std::vector<Eigen::Vector3d> on;
  for (const auto& q : cloud.points) {
    const Eigen::Vector3f p = q.getVector3fMap();
    if (std::abs(best_normal.dot(p) + best_offset) <= tol) on.push_back(p.cast<double>()), mean += p.cast<double>();
  }
  if (on.size() < 3) return best;
  mean /= static_cast<double>(on.size());
  Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
  for (const auto& p : on) scatter += (p - mean) * (p - mean).transpose();
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es(scatter);
  Eigen::Vector3f normal = es.eigenvectors().col(0).cast<float>();
  if (normal.dot(sensor_origin - mean.cast<float>()) < 0) normal = -normal;
  best.normal = normal;
  best.offset = -normal.dot(mean.cast<float>());
  std::size_t count = 0, beneath = 0;
  for (const auto& q : cloud.points) {
    const float s = best.signedDistance(q.getVector3fMap());
    count += std::abs(s) <= tol ? 1 : 0;
    beneath += s < -tol ? 1 : 0;
  }
  best.share = static_cast<double>(count) / static_cast<double>(n);
  best.beneath_share = static_cast<double>(beneath) / static_cast<double>(n);
  // A plane with much of the scene behind it is something in front (a large
  // box face, an occluding wall), not what the objects stand on or against.
  best.found = best.share >= min_share && best.beneath_share <= max_beneath_share;
  return best;
}

pcl::PointCloud<pcl::PointNormal> offPlane(const pcl::PointCloud<pcl::PointNormal>& cloud, const SupportPlane& plane) {
  if (!plane.found) return cloud;
  pcl::PointCloud<pcl::PointNormal> out;
  out.reserve(cloud.size());
  for (const pcl::PointNormal& p : cloud.points)
    if (!plane.holds(p.getVector3fMap())) out.push_back(p);
  return out;
}

}  // namespace viewmatch
