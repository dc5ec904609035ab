#pragma once
// The last refinement of the robust mode's reported poses. Matching, RANSAC
// and verification work on clouds reduced to one voxel (radii.leaf, about a
// thirtieth of the object), whose centroids sit up to a third of a voxel off
// the surface; that bias stays in the poses. Once an object is accepted, its
// poses are aligned again on the points at a third of that voxel, near the
// object only, pairing points whose normals agree (Rusinkiewicz and Levoy,
// 3DIM 2001), and a step that moves the object farther than the coarse pose
// could be wrong is refused.

#include <Eigen/Core>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "robust/scene/preparation.h"

namespace viewmatch {

// The voxel of the fine alignment: a third of radii.leaf, never finer than the
// model's measured spacing.
double fineLeaf(const AutoRadii& radii);

// The scene within `radius` of `centre` at the fine voxel, normals towards the sensor.
struct FineScene {
  pcl::PointCloud<pcl::PointNormal>::Ptr cloud;
  PointGrid grid;
};
FineScene fineSceneAround(const pcl::PointCloud<pcl::PointXYZ>& scene, const Eigen::Vector3f& sensor_origin,
                          const Eigen::Vector3f& centre, double radius, const AutoRadii& radii);

// A model view at the fine voxel, normals towards its viewpoint.
pcl::PointCloud<pcl::PointNormal>::Ptr fineView(const pcl::PointCloud<pcl::PointXYZ>& view,
                                                const Eigen::Vector3f& viewpoint, const AutoRadii& radii);

// `T_scene_model` aligned again with `view` on `scene`; the coarse pose itself
// when the fine one would move the point `anchor` (model frame, e.g. the
// object's centre) by more than radii.leaf or turn it by more than 5 degrees.
Eigen::Matrix4f refineFinely(const FineScene& scene, const pcl::PointCloud<pcl::PointNormal>& view,
                             const Eigen::Matrix4f& T_scene_model, const Eigen::Vector3f& anchor,
                             const AutoRadii& radii);

}  // namespace viewmatch
