#include "viewer/scene_content.h"

#include <Eigen/Geometry>
#include <pcl/common/transforms.h>
#include <pcl/visualization/pcl_visualizer.h>

#include "viewer/display_extras.h"
#include "viewer/instance_ids.h"

namespace {

Eigen::Affine3f sensorPose(const pcl::PointCloud<pcl::PointXYZ>& cloud) {
  Eigen::Affine3f pose = Eigen::Affine3f::Identity();
  pose.linear() = cloud.sensor_orientation_.toRotationMatrix();
  pose.translation() = cloud.sensor_origin_.head<3>();
  return pose;
}

struct InstanceColour {
  int r, g, b;
};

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

}  // namespace

void drawResults(pcl::visualization::PCLVisualizer& viewer, const DisplayInput& input) {
  pcl::visualization::PointCloudColorHandlerCustom<pcl::PointXYZ> white(input.scene, 255, 255, 255);
  viewer.addPointCloud(input.scene, white, "scene_cloud", 0);
  viewer.addCoordinateSystem(0.1, "reference", 0);

  std::vector<std::size_t> instances_per_view;
  for (const chave& record : input.records) instances_per_view.push_back(record.poses.size());
  const std::vector<std::vector<InstanceIds>> ids = instanceIds(instances_per_view);
  const Eigen::Affine3f scene_sensor = sensorPose(*input.scene);

  for (std::size_t v = 0; v < input.records.size(); ++v) {
    if (v >= input.views.size() || !input.views[v].points) continue;  // nothing kept to draw it with
    const auto& poses = input.records[v].poses;
    for (std::size_t i = 0; i < poses.size(); ++i) {
      pcl::PointCloud<pcl::PointXYZ>::Ptr moved(new pcl::PointCloud<pcl::PointXYZ>);
      pcl::transformPointCloud(*input.views[v].points, *moved, poses[i]);
      moved->sensor_origin_ = input.scene->sensor_origin_;
      moved->sensor_orientation_ = input.scene->sensor_orientation_;
      const InstanceColour colour = instanceColour(input, v, i);
      pcl::visualization::PointCloudColorHandlerCustom<pcl::PointXYZ> handler(moved, colour.r, colour.g, colour.b);
      viewer.addPointCloud(moved, handler, ids[v][i].cloud, 0);

      Eigen::Transform<float, 3, Eigen::Affine> placement = Eigen::Transform<float, 3, Eigen::Affine>::Identity();
      placement.linear() = poses[i].block<3, 3>(0, 0);
      placement.translation() = poses[i].block<3, 1>(0, 3);
      viewer.addCoordinateSystem(0.05, scene_sensor * placement, ids[v][i].axes, 0);
    }
  }

  drawExtras(viewer, input, ids);
}
