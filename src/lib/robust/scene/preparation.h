#pragma once
// The scene prepared once per run and each model view prepared once, for the
// robust recognition mode: voxel reduction, normals, descriptors, and what the
// scene carries for verification (its point grid, range image and support
// plane). Descriptor matching is in matching/matches.h, pose hypotheses in
// hypotheses/ransac.h, verification and merging in verification/verification.h.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "robust/auto_radii.h"
#include "robust/matching/descriptor_index.h"
#include "robust/scene/point_grid.h"
#include "robust/scene/range_image.h"
#include "robust/scene/support_plane.h"

namespace viewmatch {

using DescriptorCloud = pcl::PointCloud<pcl::FPFHSignature33>;

struct PreparedScene {
  AutoRadii radii;                                      // what it was prepared with
  Eigen::Vector3f sensor_origin = Eigen::Vector3f::Zero();
  pcl::PointCloud<pcl::PointNormal>::Ptr cloud;         // reduced to radii.leaf, normals towards the sensor
  PointGrid grid;                                       // over `cloud`, for queries up to radii.icp_start_distance
  std::vector<int> keypoints;                           // indices into `cloud` that have descriptors
  DescriptorCloud::Ptr descriptors;                     // one per keypoint, all finite
  Eigen::MatrixXf descriptor_matrix;                    // the descriptors as columns (33 x keypoints)
  DescriptorIndex descriptor_index;                     // of descriptor_matrix, for matching
  SensorRangeImage range_image;                         // of the full-resolution scene
  SupportPlane support;                                 // within a leaf of `cloud`, if radii.support_* find one
};

struct PreparedView {
  Eigen::Vector3f viewpoint = Eigen::Vector3f::Zero();
  double resolution = 0;                                // measured on the full view
  double diameter = 0;                                  // bounding-sphere diameter of the full view
  Eigen::Vector3f centre = Eigen::Vector3f::Zero();     // of the bounding sphere
  pcl::PointCloud<pcl::PointNormal>::Ptr cloud;         // reduced to radii.leaf, normals towards the viewpoint
  std::vector<int> keypoints;                           // indices into `cloud` with a finite descriptor
  DescriptorCloud::Ptr descriptors;                     // one per keypoint
};

// Normals and descriptors are sums of coordinates in single precision: a
// scene far from its origin (a depth camera's frame, objects a metre away)
// loses digits in them. Moves `cloud`'s points and its sensor origin (in double
// precision) by minus the centre of the points' bounds and returns that
// centre, when it lies more than 1e-4 of the bounds' diagonal from the origin;
// else leaves the cloud as it is and returns zero. Points not finite stay as
// they are.
Eigen::Vector3d moveNearOrigin(pcl::PointCloud<pcl::PointXYZ>& cloud);

// Voxel-grid reduction to the centroids of the occupied cells, in cell order.
pcl::PointCloud<pcl::PointXYZ>::Ptr voxelReduce(const pcl::PointCloud<pcl::PointXYZ>& in, double size);

// Normals by radius on a reduced cloud, turned towards `viewpoint`. Points
// whose neighbourhood gives no plane are dropped: they cannot be described.
pcl::PointCloud<pcl::PointNormal>::Ptr withNormals(const pcl::PointCloud<pcl::PointXYZ>::Ptr& reduced,
                                                   const Eigen::Vector3f& viewpoint, double radius);

// Diameter and centre of a bounding sphere of the finite points (Ritter, 1990).
double measureDiameter(const pcl::PointCloud<pcl::PointXYZ>& cloud, Eigen::Vector3f* centre = nullptr);

// Everything the scene alone determines. Depends on radii.leaf, normal_radius,
// descriptor_radius and scene_keypoint_spacing: reuse it for every view whose
// radii share them.
PreparedScene prepareScene(const pcl::PointCloud<pcl::PointXYZ>::ConstPtr& scene, const Eigen::Vector3f& sensor_origin,
                           const AutoRadii& radii);

// The same for one model view, whose points are seen from `viewpoint`.
PreparedView prepareView(const pcl::PointCloud<pcl::PointXYZ>::ConstPtr& view, const Eigen::Vector3f& viewpoint,
                         const AutoRadii& radii);

}  // namespace viewmatch
