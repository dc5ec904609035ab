/*
 * Plans and renders depth views of a mesh from points on a sphere around it. planViews turns the
 * options into a camera distance, point spacing and image size, and renderModelViews uses that one
 * setup for each direction. The mesh is wrapped in a single ray caster, each view's hits are
 * collected, and viewCloud stores them with the eye position.
 */
#include "common/model_views.h"

#include <algorithm>
#include <cmath>

#include "common/depth_camera.h"
#include "common/ray_caster.h"
#include "common/sphere.h"

ViewSetup planViews(const Mesh& mesh, const ViewOptions& options) {
  return planViews(meshBounds(mesh), meshDiameter(mesh), options);
}

ViewSetup planViews(const Bounds& b, double diameter, const ViewOptions& options) {
  ViewSetup s;
  s.center = b.center().cast<double>();
  s.diameter = diameter;
  s.spacing = options.spacing > 0 ? options.spacing : s.diameter / 100;
  s.distance = options.distance > 0 ? options.distance : 3 * s.diameter;
  // Written as negations so that NaN is caught as well; image_size then stays 0.
  if (!(s.diameter > 0) || !(s.spacing > 0)) return s;  // nothing to see; the caller refuses it
  // The image covers the sphere around the bounds as seen from the camera; a
  // camera inside that sphere gets a 120 degree field of view.
  const double radius = b.size().cast<double>().norm() / 2;
  // The sine gives the cone that touches the sphere, which is wider than the angle to its
  // silhouette through the centre. asin is defined only up to 1, hence the other case.
  const double half_angle = radius < s.distance ? std::asin(radius / s.distance) : M_PI / 3;
  const double focal = s.distance / s.spacing;
  // Capped far above any sensible image so that the callers' size checks see it.
  s.image_size = 2 * static_cast<int>(std::min(1e6, std::ceil(focal * std::tan(half_angle)))) + 1;
  return s;
}

pcl::PointCloud<pcl::PointWithViewpoint> viewCloud(const std::vector<Eigen::Vector3d>& points, const Eigen::Vector3d& eye) {
  pcl::PointCloud<pcl::PointWithViewpoint> cloud;
  cloud.reserve(points.size());
  for (const Eigen::Vector3d& q : points) {
    pcl::PointWithViewpoint p;
    p.x = static_cast<float>(q.x());
    p.y = static_cast<float>(q.y());
    p.z = static_cast<float>(q.z());
    p.vp_x = static_cast<float>(eye.x());
    p.vp_y = static_cast<float>(eye.y());
    p.vp_z = static_cast<float>(eye.z());
    cloud.push_back(p);
  }
  cloud.width = static_cast<std::uint32_t>(cloud.size());
  cloud.height = 1;
  cloud.is_dense = true;
  return cloud;
}

std::vector<pcl::PointCloud<pcl::PointWithViewpoint>> renderModelViews(const Mesh& mesh, const ViewSetup& setup,
                                                                       int count,
                                                                       const std::function<void(int)>& on_view) {
  std::vector<pcl::PointCloud<pcl::PointWithViewpoint>> views;
  const RayCaster caster(mesh);
  const auto directions = fibonacciSphere(count);
  for (int k = 0; k < count; ++k) {
    const Eigen::Vector3d eye = setup.center + setup.distance * directions[static_cast<std::size_t>(k)];
    DepthCamera camera;
    camera.pose = lookAt(eye, setup.center, Eigen::Vector3d::UnitZ());
    // In pixels: at the centre's distance neighbouring rays are then distance / focal apart, which
    // is the spacing. It must match the focal length planViews sized the image with.
    camera.focal = setup.distance / setup.spacing;
    camera.width = camera.height = setup.image_size;
    const auto samples = renderDepth(caster, camera, 2 * setup.distance + setup.diameter);
    std::vector<Eigen::Vector3d> hits;
    hits.reserve(samples.size());
    for (const auto& s : samples) hits.push_back(s.hit.point);
    views.push_back(viewCloud(hits, eye));
    if (on_view) on_view(k + 1);
  }
  return views;
}
