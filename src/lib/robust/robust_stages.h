#pragma once
// The stages of the robust recognition mode: the scene prepared once per run,
// each model view prepared once, descriptor matching, and pose hypotheses per
// view. Verification and merging are in verification.h.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <pcl/correspondence.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "robust/auto_radii.h"
#include "robust/point_grid.h"
#include "robust/range_image.h"
#include "robust/support_plane.h"

namespace viewmatch {

using DescriptorCloud = pcl::PointCloud<pcl::FPFHSignature33>;

struct PreparedScene {
  AutoRadii radii;                                      // what it was prepared with
  Eigen::Vector3f sensor_origin = Eigen::Vector3f::Zero();
  pcl::PointCloud<pcl::PointNormal>::Ptr cloud;         // reduced to radii.leaf, normals towards the sensor
  PointGrid grid;                                       // over `cloud`, for queries up to radii.icp_start_distance
  std::vector<int> keypoints;                           // indices into `cloud` that have descriptors
  DescriptorCloud::Ptr descriptors;                     // one per keypoint, all finite
  Eigen::MatrixXf descriptor_matrix;                    // the descriptors as columns (33 x keypoints), for matching
  Eigen::VectorXf descriptor_norms;                     // squared norm of each column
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

// A descriptor match: model keypoint (index into PreparedView::cloud) and scene
// keypoint (index into PreparedScene::cloud), with the squared histogram distance.
struct Match {
  int model = 0;
  int scene = 0;
  float distance = 0;
};

struct Hypothesis {
  Eigen::Matrix4f T_scene_model = Eigen::Matrix4f::Identity();
  int inliers = 0;  // distinct model keypoints whose matches agree with the pose
  pcl::Correspondences correspondences;  // those matches: view keypoint (query) to scene keypoint (match)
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

// For every model descriptor its radii.matches_per_keypoint nearest scene
// descriptors (exact search), ordered by model keypoint, then distance.
std::vector<Match> matchDescriptors(const PreparedScene& scene, const PreparedView& view, const AutoRadii& radii);
// How many matches matchDescriptors gives, without matching: each view
// descriptor's k nearest scene descriptors (k as above, at most the scene's).
std::size_t matchCount(const PreparedScene& scene, const PreparedView& view, const AutoRadii& radii);

// Poses of the view in the scene: RANSAC over 3-match samples drawn among
// matches whose pairwise distances and angles between normals agree (Buch et
// al., ICRA 2013, prerejection), a model keypoint's matches to one place of
// the scene (within the pair tolerance) counted once,
// repeated on the matches left after each found pose, so a view can yield
// several instances. Seeded: the same input gives the same hypotheses.
std::vector<Hypothesis> generateHypotheses(const PreparedScene& scene, const PreparedView& view,
                                           const std::vector<Match>& matches, const AutoRadii& radii,
                                           unsigned seed = 42);

// A model keypoint's matches whose scene points lie within the pair tolerance
// of a better match of the same keypoint (most often the next scene keypoint
// along the surface) tell a pose nothing the better one does not: the pair
// test cannot tell them apart. They are left out, two in five on a
// depth-camera frame, and the pair test, whose cost grows with the square of
// the matches, costs about a third. Matches come grouped by model keypoint,
// best first, as matchDescriptors gives them; others are taken as they come.
std::vector<Match> distinctPlaces(const PreparedScene& scene, const std::vector<Match>& matches, double tolerance);

// The matches a given pose explains, counted as generateHypotheses counts a
// pose it found: the distinct model keypoints whose scene partners the pose
// places within radii.inlier_distance. `distinct` are the view's matches with
// each scene place of a keypoint once (distinctPlaces with radii.pair_tolerance).
Hypothesis supportAt(const PreparedScene& scene, const PreparedView& view, const std::vector<Match>& distinct,
                     const Eigen::Matrix4f& T_scene_model, const AutoRadii& radii);

}  // namespace viewmatch
