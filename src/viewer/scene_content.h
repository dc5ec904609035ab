#pragma once
// What the result window shows, independent of whether it is shown on screen or
// written to a picture.

#include <Eigen/Geometry>

#include "viewer/scene_viewer.h"

namespace pcl {
namespace visualization {
class PCLVisualizer;
}  // namespace visualization
}  // namespace pcl

// Where the camera starts (in either style): it looks at the middle of the scene's bounding box
// from the scene's sensor, with the sensor's up (its -y: depth images put y
// down), far enough back that the whole scene is in view. In the window's
// (drawn) coordinates; `sensor` maps the scene's data into them.
struct SceneCamera {
  bool valid = false;  // false for a scene without a finite point
  Eigen::Vector3f eye = Eigen::Vector3f::Zero(), centre = Eigen::Vector3f::Zero(), up = -Eigen::Vector3f::UnitY();
  float radius = 0;  // of the bounding box's sphere
  Eigen::Affine3f sensor = Eigen::Affine3f::Identity();
};
SceneCamera sceneCamera(const pcl::PointCloud<pcl::PointXYZ>& scene);

// What is drawn over the scene is moved towards the starting camera along each
// point's line of sight, by `lift` (in the scene's data coordinates, where
// the camera is at `eye`): from there it covers the same pixels, in front of
// the scene points it lies on, which would otherwise hide much of it.
struct Overlay {
  bool valid = false;
  Eigen::Vector3f eye = Eigen::Vector3f::Zero();
  float lift = 0;
  double scene_point_size = 1;  // pixels
};
void moveTowardsCamera(pcl::PointCloud<pcl::PointXYZ>& cloud, const Overlay& overlay, float lifts);
// Found objects are drawn larger than the scene's points, so that they cover
// the scene points they lie on rather than mingle with them.
double instancePointSize(double scene_point_size);

// Puts the viewer's camera where sceneCamera says.
void placeCamera(pcl::visualization::PCLVisualizer& viewer, const pcl::PointCloud<pcl::PointXYZ>& scene);

// Adds the scene "scene_cloud", the "reference" axes at the origin, for every
// instance of every record of the input its moved copy ("instance<n>") and its
// axes ("<n>"), then, under -k, -c and -n, the keypoints, correspondences and
// normals. In the plain style the scene is white, the copies red, the axes
// 0.1 and 0.05 across, and nothing else is set. In the legible style the
// scene is shaded grey by how squarely each surface faces the camera and by
// its depth, so that shapes read; the copies (red, or their object's colour)
// are drawn over it; the axes are sized to the scene and to each view; a
// legend names the objects.
//
// PCLVisualizer draws each cloud in the frame of its own sensor pose (the
// VIEWPOINT of its file) but places axes markers by their transform alone, while
// the poses map model-view data into scene *data* coordinates. The scene is
// drawn as the library draws it, where every other PCL tool shows that file;
// everything placed relative to it (instance copies, their axes, keypoints,
// lines, normals) is given the scene's sensor pose too, so each instance lies
// exactly over the scene points it was matched to whatever VIEWPOINTs the scene
// and the model-view files carry.
void drawResults(pcl::visualization::PCLVisualizer& viewer, const DisplayInput& input);

// The colour an instance is drawn in (red, green, blue in 0..255).
struct InstanceColour {
  int r, g, b;
};
InstanceColour instanceColour(const DisplayInput& input, std::size_t view, std::size_t instance);
