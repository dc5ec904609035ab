// Point-to-plane ICP on the prepared scene's point grid.
#include "robust/verification/verification.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

namespace viewmatch {

Eigen::Matrix4f alignPointToPlane(const pcl::PointCloud<pcl::PointNormal>& target, const PointGrid& grid,
                                  const pcl::PointCloud<pcl::PointNormal>& model, const Eigen::Matrix4f& T_scene_model,
                                  const IcpSchedule& schedule) {
  Eigen::Matrix4d T = T_scene_model.cast<double>();
  // The pivot and the root mean square distance of the model's points from
  // it, for the centroid linearisation only.
  Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
  double radius = 0;
  if (schedule.about_centroid && !model.empty()) {
    for (const auto& m : model.points) centroid += m.getVector3fMap().cast<double>();
    centroid /= static_cast<double>(model.size());
    for (const auto& m : model.points) radius += (m.getVector3fMap().cast<double>() - centroid).squaredNorm();
    radius = std::sqrt(radius / static_cast<double>(model.size()));
  }
  double distance = schedule.start_distance;
  const int per_stage = std::max(schedule.iterations / 3, 1);
  int in_stage = 0;
  for (int it = 0; it < schedule.iterations; ++it, ++in_stage) {
    if (in_stage == per_stage) {
      distance = std::max(distance / 2, schedule.final_distance);
      in_stage = 0;
    }
    const Eigen::Matrix3d R = T.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = T.topRightCorner<3, 1>();
    // Rotations are linearised about `c`: the model's centroid when the
    // schedule says so, else the scene's origin.
    const Eigen::Vector3d c = schedule.about_centroid ? Eigen::Vector3d(R * centroid + t) : Eigen::Vector3d::Zero();
    Eigen::Matrix<double, 6, 6> A = Eigen::Matrix<double, 6, 6>::Zero();
    Eigen::Matrix<double, 6, 1> b = Eigen::Matrix<double, 6, 1>::Zero();
    int pairs = 0;
    for (const auto& m : model.points) {
      const Eigen::Vector3d q = R * m.getVector3fMap().cast<double>() + t;
      float d2 = 0;
      const int nearest = grid.nearest(q.cast<float>(), d2);
      if (nearest < 0 || d2 > distance * distance) continue;
      const auto& s = target[nearest];
      const Eigen::Vector3d n = s.getNormalVector3fMap().cast<double>();
      if (schedule.min_normal_dot > -1 && (R * m.getNormalVector3fMap().cast<double>()).dot(n) < schedule.min_normal_dot)
        continue;
      const double r = (q - s.getVector3fMap().cast<double>()).dot(n);
      Eigen::Matrix<double, 6, 1> J;
      J << (q - c).cross(n), n;
      A += J * J.transpose();
      b += J * r;
      ++pairs;
    }
    if (pairs < 6) break;
    Eigen::Matrix<double, 6, 1> x = A.ldlt().solve(-b);
    if (!x.allFinite()) break;
    // With the centroid as pivot, a step never carries the model farther than
    // the pairing distance: a longer one comes from a poorly constrained
    // solve, not from the pairs.
    if (schedule.about_centroid) {
      const double reach = x.head<3>().norm() * radius + x.tail<3>().norm();
      if (reach > distance) x *= distance / reach;
    }
    const Eigen::Vector3d w = x.head<3>();
    Eigen::Matrix4d step = Eigen::Matrix4d::Identity();
    if (w.norm() > 0) step.topLeftCorner<3, 3>() = Eigen::AngleAxisd(w.norm(), w.normalized()).toRotationMatrix();
    step.topRightCorner<3, 1>() = c - step.topLeftCorner<3, 3>() * c + x.tail<3>();
    T = step * T;
    const bool still = w.norm() < schedule.still_rotation && x.tail<3>().norm() < schedule.still_translation;
    if (still && distance <= schedule.final_distance) break;
    if (still && schedule.next_stage_when_still) in_stage = per_stage - 1;
  }
  return T.cast<float>();
}

Eigen::Matrix4f refinePose(const PreparedScene& scene, const pcl::PointCloud<pcl::PointNormal>& model,
                           const Eigen::Matrix4f& T_scene_model, const AutoRadii& radii) {
  IcpSchedule schedule;
  schedule.start_distance = radii.icp_start_distance;
  schedule.final_distance = radii.icp_final_distance;
  schedule.iterations = radii.icp_iterations;
  // A step of a hundredth of a voxel (and a milliradian) is as good as still:
  // the pose moves on to the next distance, or ends after the last one.
  schedule.still_translation = 1e-2 * radii.leaf;
  schedule.still_rotation = 1e-3;
  schedule.next_stage_when_still = true;
  return alignPointToPlane(*scene.cloud, scene.grid, model, T_scene_model, schedule);
}

}  // namespace viewmatch
