#include "robust/verification/fine_refinement.h"

#include <viewmatch/classic/poses.h>

#include <algorithm>
#include <cmath>

#include "robust/verification/verification.h"

namespace viewmatch {
namespace {

constexpr double kFineShare = 1.0 / 3.0;  // fine voxel, as a share of radii.leaf
constexpr double kNormalRadius = 2.0;     // normals within this many fine voxels
constexpr double kMinNormalDot = 0.7;     // paired normals within about 45 degrees
// First pairing distance, in fine voxels: the coarse pose is within about a
// third of a coarse voxel.
constexpr double kStartDistance = 2.0;
constexpr int kIterations = 30;
constexpr std::size_t kMaxViewPoints = 800;
constexpr double kMaxTurnDegrees = 5.0;

}  // namespace

double fineLeaf(const AutoRadii& radii) { return std::max(radii.leaf * kFineShare, radii.resolution); }

FineScene fineSceneAround(const pcl::PointCloud<pcl::PointXYZ>& scene, const Eigen::Vector3f& sensor_origin,
                          const Eigen::Vector3f& centre, double radius, const AutoRadii& radii) {
  pcl::PointCloud<pcl::PointXYZ> near;
  const float r2 = static_cast<float>(radius * radius);
  for (const auto& p : scene.points)
    if ((p.getVector3fMap() - centre).squaredNorm() <= r2) near.push_back(p);  // false for NaN
  const double leaf = fineLeaf(radii);
  FineScene out;
  out.cloud = withNormals(voxelReduce(near, leaf), sensor_origin, kNormalRadius * leaf);
  out.grid = PointGrid(*out.cloud, kStartDistance * leaf);
  return out;
}

pcl::PointCloud<pcl::PointNormal>::Ptr fineView(const pcl::PointCloud<pcl::PointXYZ>& view,
                                                const Eigen::Vector3f& viewpoint, const AutoRadii& radii) {
  const double leaf = fineLeaf(radii);
  const auto all = withNormals(voxelReduce(view, leaf), viewpoint, kNormalRadius * leaf);
  // Evenly thinned (the points come in cell order): a few hundred pairs fix a
  // pose as well as thousands do.
  const std::size_t every = (all->size() + kMaxViewPoints - 1) / kMaxViewPoints;
  if (every <= 1) return all;
  pcl::PointCloud<pcl::PointNormal>::Ptr thinned(new pcl::PointCloud<pcl::PointNormal>);
  for (std::size_t i = 0; i < all->size(); i += every) thinned->push_back((*all)[i]);
  return thinned;
}

Eigen::Matrix4f refineFinely(const FineScene& scene, const pcl::PointCloud<pcl::PointNormal>& view,
                             const Eigen::Matrix4f& T_scene_model, const Eigen::Vector3f& anchor,
                             const AutoRadii& radii) {
  if (!scene.cloud || scene.cloud->size() < 6 || view.size() < 6) return T_scene_model;
  const double leaf = fineLeaf(radii);
  IcpSchedule schedule;
  schedule.start_distance = kStartDistance * leaf;
  schedule.final_distance = 1.5 * leaf;
  schedule.iterations = kIterations;
  schedule.min_normal_dot = kMinNormalDot;
  schedule.still_translation = 1e-3 * leaf;
  schedule.still_rotation = 1e-4;
  schedule.next_stage_when_still = true;
  schedule.about_centroid = true;
  const Eigen::Matrix4f T = alignPointToPlane(*scene.cloud, scene.grid, view, T_scene_model, schedule);
  const Eigen::Vector3f moved = T.topLeftCorner<3, 3>() * anchor + T.topRightCorner<3, 1>() -
                                (T_scene_model.topLeftCorner<3, 3>() * anchor + T_scene_model.topRightCorner<3, 1>());
  if (!T.allFinite() || !(moved.norm() <= radii.leaf) || !(rotationErrorDegrees(T, T_scene_model) <= kMaxTurnDegrees))
    return T_scene_model;
  return T;
}

}  // namespace viewmatch
