#pragma once
// The types every part of viewmatch speaks: clouds, model views, and the
// instances found of them.
//
// Units: every length (radii, sizes, resolutions) is in the unit of the cloud
// coordinates: metres, millimetres, whatever the files hold.
// Frames: T_scene_model is a rigid 4x4 transform that maps model-view
// coordinates into scene coordinates: p_scene = T_scene_model * p_model.
// Times: CPU milliseconds of the whole process (all threads), as std::clock
// measures them.

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>
#include <pcl/correspondence.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

namespace viewmatch {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;
using NormalCloud = pcl::PointCloud<pcl::Normal>;
using Pose = Eigen::Matrix4f;

// One model view: its points in its own frame and the sensor position it was
// seen from (its normals are turned toward it).
struct ModelView {
  std::string name;
  Cloud::ConstPtr points;
  Eigen::Vector3f viewpoint = Eigen::Vector3f::Zero();
};

// One instance of a model view in the scene.
struct Instance {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  Pose T_scene_model = Pose::Identity();
  pcl::Correspondences correspondences;  ///< model keypoint (index_query) to scene keypoint (index_match)
  /// Set when the instance was verified against the scene (the recommended
  /// mode): T_scene_model is then the refined pose, and these its scores.
  bool verified = false;
  double fitness = 0;  ///< share of the view's points with a scene point near them
  double rms = 0;      ///< root mean square of those distances (length)
  double score = 0;    ///< how well the scene explains the object where its sensor sees it, 0 to 1
  /// Set when this view's own matches missed the object and the instance is
  /// the object's pose (found by other views), checked with this view's points.
  bool from_object = false;
};
using Instances = std::vector<Instance, Eigen::aligned_allocator<Instance>>;

}  // namespace viewmatch
