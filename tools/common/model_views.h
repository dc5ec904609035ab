#pragma once
// Partial views of a mesh as a depth camera sees it from viewpoints spread evenly
// on a sphere around it: the model views viewmatch looks for.

#include <functional>
#include <vector>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "common/mesh.h"

struct ViewOptions {
  int count = 41;
  double spacing = 0;    // point spacing on a surface facing the camera at the object's centre; 0: diameter / 100
  double distance = 0;   // camera distance from the centre of the mesh's bounds; 0: 3 x diameter
};

struct ViewSetup {
  double diameter = 0;
  double spacing = 0;
  double distance = 0;
  Eigen::Vector3d center;
  int image_size = 0;  // pixels across the square image
};

// Fills in the defaults of `options` for `mesh`.
ViewSetup planViews(const Mesh& mesh, const ViewOptions& options);
// The same for an object of these bounds and diameter.
ViewSetup planViews(const Bounds& bounds, double diameter, const ViewOptions& options);

// A view's cloud: `points` (in the model's frame), each carrying the camera
// position `eye` as vp_x, vp_y, vp_z; unorganised and dense.
pcl::PointCloud<pcl::PointWithViewpoint> viewCloud(const std::vector<Eigen::Vector3d>& points, const Eigen::Vector3d& eye);

// View k is seen from center + distance * fibonacciSphere(count)[k]. Each point
// is where a pixel's ray first meets the mesh, in the mesh's own coordinates, and
// carries the camera position of its view as vp_x, vp_y, vp_z. The clouds' sensor
// origin stays at the origin with no rotation, so viewers draw them where their
// coordinates say. `on_view` is called after each view with the number done.
std::vector<pcl::PointCloud<pcl::PointWithViewpoint>> renderModelViews(
    const Mesh& mesh, const ViewSetup& setup, int count, const std::function<void(int)>& on_view = {});
