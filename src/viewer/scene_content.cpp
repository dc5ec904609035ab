#include "viewer/scene_content.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include <pcl/common/common.h>
#include <pcl/common/transforms.h>
#include <pcl/visualization/pcl_visualizer.h>
#include <viewmatch/classic/stages.h>

#include "core/finite.h"
#include "viewer/display_extras.h"
#include "viewer/instance_ids.h"

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;
using RgbHandler = pcl::visualization::PointCloudColorHandlerRGBField<pcl::PointXYZRGB>;

Eigen::Affine3f sensorPose(const Cloud& cloud) {
  Eigen::Affine3f pose = Eigen::Affine3f::Identity();
  pose.linear() = cloud.sensor_orientation_.toRotationMatrix();
  pose.translation() = cloud.sensor_origin_.head<3>();
  return pose;
}

// Scene points a little larger than the gaps between them look from the
// starting camera (1 to 4 pixels): a sparse scene still reads as closed
// surfaces, a dense one keeps its detail.
double scenePointSize(const Cloud::ConstPtr& scene, const SceneCamera& camera) {
  if (!camera.valid) return 1.0;
  const double spacing = viewmatch::computeCloudResolution(scene);
  const double pixel = 2.0 * (camera.centre - camera.eye).norm() * std::tan(15.0 * M_PI / 180.0) / 768.0;
  return std::max(1.0, std::min(4.0, std::round(1.3 * spacing / pixel)));
}

// Neighbours a display normal is fitted to: more than recognition's five,
// for shading that reads as surfaces rather than as noise.
constexpr int kShadingNeighbours = 12;

// `cloud` in `colour`, lit from the camera: full where a surface faces it,
// darker where it turns away and, by `depth_weight`, with distance, so that
// shapes read. A point without a normal gets a middle shade.
pcl::PointCloud<pcl::PointXYZRGB>::Ptr shaded(const Cloud::ConstPtr& cloud, const Eigen::Vector3f& eye,
                                              const InstanceColour& colour, float depth_weight) {
  // PCL warns on every cloud without points it is asked to fit normals to;
  // such a cloud draws nothing either way.
  const bool any_point = std::any_of(cloud->begin(), cloud->end(), viewmatch::isFinitePoint);
  const viewmatch::NormalCloud::Ptr normals = any_point ? viewmatch::estimateNormals(cloud, eye, kShadingNeighbours)
                                                        : viewmatch::NormalCloud::Ptr(new viewmatch::NormalCloud);
  float nearest = std::numeric_limits<float>::max(), farthest = 0;
  for (const pcl::PointXYZ& p : *cloud) {
    if (!viewmatch::isFinitePoint(p)) continue;
    const float d = (p.getVector3fMap() - eye).norm();
    nearest = std::min(nearest, d);
    farthest = std::max(farthest, d);
  }
  const float depth_range = std::max(farthest - nearest, 1e-12f);
  pcl::PointCloud<pcl::PointXYZRGB>::Ptr out(new pcl::PointCloud<pcl::PointXYZRGB>);
  out->resize(cloud->size());
  out->width = cloud->width;
  out->height = cloud->height;
  out->is_dense = cloud->is_dense;
  out->sensor_origin_ = cloud->sensor_origin_;
  out->sensor_orientation_ = cloud->sensor_orientation_;
  const auto level = [](int channel, float light) {
    return static_cast<std::uint8_t>(std::max(0.0f, std::min(255.0f, channel * light)));
  };
  for (std::size_t k = 0; k < cloud->size(); ++k) {
    const pcl::PointXYZ& p = (*cloud)[k];
    pcl::PointXYZRGB& q = (*out)[k];
    q.x = p.x, q.y = p.y, q.z = p.z;
    float facing = 0.6f;
    const Eigen::Vector3f to_eye = eye - p.getVector3fMap();
    if (k < normals->size() && std::isfinite((*normals)[k].normal_x) && to_eye.norm() > 0)
      facing = std::fabs((*normals)[k].getNormalVector3fMap().dot(to_eye.normalized()));
    const float depth = viewmatch::isFinitePoint(p) ? (to_eye.norm() - nearest) / depth_range : 0.0f;
    const float light = (0.35f + 0.65f * std::min(facing, 1.0f)) * (1.0f - depth_weight * depth);
    q.r = level(colour.r, light), q.g = level(colour.g, light), q.b = level(colour.b, light);
  }
  return out;
}

float boundingRadius(const Cloud& cloud) {
  std::vector<int> finite;
  for (std::size_t k = 0; k < cloud.size(); ++k)
    if (viewmatch::isFinitePoint(cloud[k])) finite.push_back(static_cast<int>(k));
  if (finite.empty()) return 0.0f;
  Eigen::Vector4f lo, hi;
  pcl::getMinMax3D(cloud, finite, lo, hi);
  return 0.5f * (hi - lo).head<3>().norm();
}

std::string objectName(const DisplayInput& input) {
  return input.object_name.empty() ? std::string("object") : input.object_name;
}

std::string legendLine(const DisplayInput& input, std::size_t object) {
  char text[200];
  const ObjectLabel& label = input.objects[object];
  const std::string name = label.name.empty() ? objectName(input) : label.name;
  std::snprintf(text, sizeof text, "%s %zu: score %.3f, %zu view%s", name.c_str(), object + 1, label.score,
                label.views, label.views == 1 ? "" : "s");
  return text;
}

// Bottom left, one line per object in its colour (the best at the top); without
// objects, one light grey line for all the (red) instances.
void drawLegend(pcl::visualization::PCLVisualizer& viewer, const DisplayInput& input) {
  constexpr int kFontSize = 16, kLineHeight = 20, kMargin = 10;
  std::vector<std::pair<std::string, InstanceColour>> lines;
  if (!input.object_of_instance.empty()) {
    // The colour of object k is that of any instance of it.
    for (std::size_t k = 0; k < input.objects.size(); ++k) {
      InstanceColour colour{255, 0, 0};
      for (std::size_t v = 0; v < input.object_of_instance.size(); ++v)
        for (std::size_t i = 0; i < input.object_of_instance[v].size(); ++i)
          if (input.object_of_instance[v][i] == static_cast<int>(k)) colour = instanceColour(input, v, i);
      lines.push_back({legendLine(input, k), colour});
    }
  } else {
    std::size_t instances = 0, views = 0;
    for (const chave& record : input.records) {
      instances += record.poses.size();
      views += record.poses.empty() ? 0 : 1;
    }
    if (instances == 0) return;
    char text[200];
    std::snprintf(text, sizeof text, "%s: %zu instance%s (red) from %zu view%s, unverified",
                  objectName(input).c_str(), instances, instances == 1 ? "" : "s", views, views == 1 ? "" : "s");
    lines.push_back({text, {200, 200, 200}});
  }
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const int y = kMargin + kLineHeight * static_cast<int>(lines.size() - 1 - k);
    const InstanceColour& c = lines[k].second;
    viewer.addText(lines[k].first, kMargin, y, kFontSize, c.r / 255.0, c.g / 255.0, c.b / 255.0,
                   "legend" + std::to_string(k), 0);
  }
}

}  // namespace

void moveTowardsCamera(Cloud& cloud, const Overlay& overlay, float lifts) {
  if (!overlay.valid) return;
  const float distance = lifts * overlay.lift;
  for (pcl::PointXYZ& p : cloud) {
    const Eigen::Vector3f to_eye = overlay.eye - p.getVector3fMap();
    const float d = to_eye.norm();
    if (!(d > distance)) continue;
    p.getVector3fMap() += to_eye * (distance / d);
  }
}

double instancePointSize(double scene_point_size) { return std::max(3.0, scene_point_size + 1.0); }

SceneCamera sceneCamera(const Cloud& scene) {
  SceneCamera camera;
  std::vector<int> finite;
  for (std::size_t k = 0; k < scene.size(); ++k)
    if (viewmatch::isFinitePoint(scene[k])) finite.push_back(static_cast<int>(k));
  camera.sensor = sensorPose(scene);
  if (finite.empty()) return camera;
  Eigen::Vector4f lo, hi;
  pcl::getMinMax3D(scene, finite, lo, hi);
  // Drawn in the sensor's frame, as drawResults draws the scene.
  camera.centre = camera.sensor * (0.5f * (lo + hi)).head<3>().eval();
  camera.radius = std::max(0.5f * (hi - lo).head<3>().norm(), 1e-6f);
  Eigen::Vector3f direction = camera.centre - camera.sensor.translation();
  if (direction.norm() < 1e-6f * camera.radius) direction = camera.sensor.linear() * Eigen::Vector3f::UnitZ();
  direction.normalize();
  camera.up = camera.sensor.linear() * -Eigen::Vector3f::UnitY();
  if (std::fabs(camera.up.dot(direction)) > 0.99f) camera.up = direction.unitOrthogonal();
  // VTK's default view angle is 30 degrees: a sphere of `radius` just fits at
  // radius / sin(15 deg). A box fills less of its sphere, and a wide image has
  // room to the sides: a little closer still keeps the whole scene in view.
  const float distance = 0.8f * camera.radius / std::sin(15.0f * static_cast<float>(M_PI) / 180.0f);
  camera.eye = camera.centre - distance * direction;
  camera.valid = true;
  return camera;
}

void placeCamera(pcl::visualization::PCLVisualizer& viewer, const Cloud& scene) {
  const SceneCamera c = sceneCamera(scene);
  if (!c.valid) return;
  const float distance = (c.centre - c.eye).norm();
  viewer.setCameraPosition(c.eye.x(), c.eye.y(), c.eye.z(), c.centre.x(), c.centre.y(), c.centre.z(), c.up.x(),
                           c.up.y(), c.up.z());
  viewer.setCameraClipDistances(std::max(1e-6f, distance - 2 * c.radius), distance + 4 * c.radius);
}

// Red for every instance, as the window has always shown them; when the
// instances were merged into objects, one colour per object instead, so that
// each object stands apart from its neighbours (Sasha Trubetskoy's list of
// distinct colours, without white and the reds).
InstanceColour instanceColour(const DisplayInput& input, std::size_t view, std::size_t instance) {
  static const InstanceColour kObjectColours[] = {{60, 180, 75},  {0, 130, 200},  {245, 130, 48}, {145, 30, 180},
                                                  {70, 240, 240}, {240, 50, 230}, {210, 245, 60}, {0, 128, 128},
                                                  {255, 225, 25}, {170, 110, 40}};
  if (view >= input.object_of_instance.size() || instance >= input.object_of_instance[view].size() ||
      input.object_of_instance[view][instance] < 0)
    return {255, 0, 0};
  const std::size_t object = static_cast<std::size_t>(input.object_of_instance[view][instance]);
  return kObjectColours[object % (sizeof kObjectColours / sizeof kObjectColours[0])];
}

namespace {

// The original pipeline's window: every cloud in one flat colour through a
// custom handler, the library's point size, axes at their fixed sizes,
// nothing lifted and no legend. Only the instances' frame (the scene's sensor
// pose, see drawResults) and the ids of colliding display numbers are ours.
void drawPlainResults(pcl::visualization::PCLVisualizer& viewer, const DisplayInput& input,
                      const std::vector<std::vector<InstanceIds>>& ids) {
  const pcl::visualization::PointCloudColorHandlerCustom<pcl::PointXYZ> white(input.scene, 255, 255, 255);
  viewer.addPointCloud<pcl::PointXYZ>(input.scene, white, "scene_cloud", 0);
  viewer.addCoordinateSystem(0.1, "reference", 0);
  const Eigen::Affine3f scene_sensor = sensorPose(*input.scene);
  for (std::size_t v = 0; v < input.records.size(); ++v) {
    if (v >= input.views.size() || !input.views[v].points) continue;  // nothing kept to draw it with
    const auto& poses = input.records[v].poses;
    for (std::size_t i = 0; i < poses.size(); ++i) {
      if (!input.views[v].points->empty()) {  // PCL warns of every empty cloud it moves
        Cloud::Ptr moved(new Cloud);
        pcl::transformPointCloud(*input.views[v].points, *moved, poses[i]);
        moved->sensor_origin_ = input.scene->sensor_origin_;
        moved->sensor_orientation_ = input.scene->sensor_orientation_;
        const pcl::visualization::PointCloudColorHandlerCustom<pcl::PointXYZ> red(moved, 255, 0, 0);
        viewer.addPointCloud<pcl::PointXYZ>(moved, red, ids[v][i].cloud, 0);
      }
      Eigen::Transform<float, 3, Eigen::Affine> placement = Eigen::Transform<float, 3, Eigen::Affine>::Identity();
      placement.linear() = poses[i].block<3, 3>(0, 0);
      placement.translation() = poses[i].block<3, 1>(0, 3);
      viewer.addCoordinateSystem(0.05, scene_sensor * placement, ids[v][i].axes, 0);
    }
  }
  drawExtras(viewer, input, ids, Overlay());
}

}  // namespace

void drawResults(pcl::visualization::PCLVisualizer& viewer, const DisplayInput& input) {
  std::vector<std::size_t> instances_per_view;
  for (const chave& record : input.records) instances_per_view.push_back(record.poses.size());
  const std::vector<std::vector<InstanceIds>> ids = instanceIds(instances_per_view);
  if (input.style == DisplayStyle::plain) return drawPlainResults(viewer, input, ids);

  const SceneCamera camera = sceneCamera(*input.scene);
  Overlay overlay;
  overlay.valid = camera.valid;
  overlay.eye = camera.sensor.inverse() * camera.eye;
  // Enough to clear the scene's noise and the poses' last errors, too little
  // to be seen as a gap.
  overlay.lift = 0.01f * camera.radius;
  overlay.scene_point_size = scenePointSize(input.scene, camera);
  const pcl::PointCloud<pcl::PointXYZRGB>::Ptr scene = shaded(input.scene, overlay.eye, {255, 255, 255}, 0.25f);
  viewer.addPointCloud<pcl::PointXYZRGB>(scene, RgbHandler(scene), "scene_cloud", 0);
  viewer.setPointCloudRenderingProperties(pcl::visualization::PCL_VISUALIZER_POINT_SIZE, overlay.scene_point_size,
                                          "scene_cloud", 0);
  // There to tell the directions, not to cover the scene: a twentieth of the
  // scene's radius as seen on the screen, though it stands at the sensor,
  // nearer the camera than the scene.
  double reference_scale = 0.1;
  if (camera.valid) {
    const float origin_distance = (camera.sensor.translation() - camera.eye).norm();
    reference_scale = 0.05 * camera.radius * origin_distance / (camera.centre - camera.eye).norm();
  }
  viewer.addCoordinateSystem(std::max(reference_scale, 1e-6), "reference", 0);

  const Eigen::Affine3f scene_sensor = sensorPose(*input.scene);

  for (std::size_t v = 0; v < input.records.size(); ++v) {
    if (v >= input.views.size() || !input.views[v].points) continue;  // nothing kept to draw it with
    const auto& poses = input.records[v].poses;
    // The axes of an instance are a third of its view's size, so they mark
    // the pose without covering the object.
    const float axes_scale = std::max(boundingRadius(*input.views[v].points) / 3.0f, 1e-6f);
    for (std::size_t i = 0; i < poses.size(); ++i) {
      if (!input.views[v].points->empty()) {  // PCL warns of every empty cloud it moves or fits normals to
        pcl::PointCloud<pcl::PointXYZ>::Ptr moved(new pcl::PointCloud<pcl::PointXYZ>);
        pcl::transformPointCloud(*input.views[v].points, *moved, poses[i]);
        moveTowardsCamera(*moved, overlay, 1);
        moved->sensor_origin_ = input.scene->sensor_origin_;
        moved->sensor_orientation_ = input.scene->sensor_orientation_;
        const pcl::PointCloud<pcl::PointXYZRGB>::Ptr coloured =
            shaded(moved, overlay.eye, instanceColour(input, v, i), 0.0f);
        viewer.addPointCloud<pcl::PointXYZRGB>(coloured, RgbHandler(coloured), ids[v][i].cloud, 0);
        viewer.setPointCloudRenderingProperties(pcl::visualization::PCL_VISUALIZER_POINT_SIZE,
                                                instancePointSize(overlay.scene_point_size), ids[v][i].cloud, 0);
      }

      Eigen::Transform<float, 3, Eigen::Affine> placement = Eigen::Transform<float, 3, Eigen::Affine>::Identity();
      placement.linear() = poses[i].block<3, 3>(0, 0);
      placement.translation() = poses[i].block<3, 1>(0, 3);
      viewer.addCoordinateSystem(axes_scale, scene_sensor * placement, ids[v][i].axes, 0);
    }
  }

  drawLegend(viewer, input);
  drawExtras(viewer, input, ids, overlay);
}
