#pragma once
// What the robust-mode bench programs share: the model views of a folder
// (0.pcd, 1.pcd, ... with their viewpoints) and the scene, a median, and a result as the
// console report viewmatch-eval reads.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "common/report.h"
#include "io/pcd_loading.h"
#include "robust/recognition.h"

namespace bench {

// The scene cloud; null (naming the file on standard error) when it cannot be read.
inline pcl::PointCloud<pcl::PointXYZ>::Ptr loadScene(const std::string& path) {
  pcl::PointCloud<pcl::PointXYZ>::Ptr scene(new pcl::PointCloud<pcl::PointXYZ>);
  if (loadPcdFile(path, *scene)) return scene;
  std::cerr << "cannot read " << path << "\n";
  return nullptr;
}

// MODEL_DIR/0.pcd, 1.pcd, ... up to the first missing one or `max_views`;
// false (naming the file on standard error) when one cannot be read.
inline bool loadViews(const std::string& model_dir, int max_views, std::vector<viewmatch::ModelViewInput>& views) {
  for (int k = 0; k < max_views; ++k) {
    const std::string path = model_dir + "/" + std::to_string(k) + ".pcd";
    if (!std::ifstream(path)) break;
    pcl::PointCloud<pcl::PointWithViewpoint> raw;
    if (!loadPcdFile(path, raw) || raw.empty()) {
      std::cerr << "cannot read " << path << "\n";
      return false;
    }
    pcl::PointCloud<pcl::PointXYZ>::Ptr pts(new pcl::PointCloud<pcl::PointXYZ>);
    for (const auto& p : raw.points) pts->push_back(pcl::PointXYZ(p.x, p.y, p.z));
    views.push_back(viewmatch::ModelViewInput{pts, Eigen::Vector3f(raw[0].vp_x, raw[0].vp_y, raw[0].vp_z)});
  }
  return true;
}

// The scene as the library's front door recognises it: moved near its origin
// with its sensor (viewmatch::moveNearOrigin); `moved` is what the poses found
// need added back (moveBack).
struct NearScene {
  pcl::PointCloud<pcl::PointXYZ>::Ptr cloud;
  Eigen::Vector3f sensor = Eigen::Vector3f::Zero();
  Eigen::Vector3d moved = Eigen::Vector3d::Zero();
};

inline NearScene nearOrigin(const pcl::PointCloud<pcl::PointXYZ>& scene) {
  NearScene near;
  near.cloud.reset(new pcl::PointCloud<pcl::PointXYZ>(scene));
  near.moved = viewmatch::moveNearOrigin(*near.cloud);
  near.sensor = near.cloud->sensor_origin_.head<3>();
  return near;
}

// Every pose and centre of `result` moved by `moved`, into the scene's own frame.
inline void moveBack(viewmatch::RobustResult& result, const Eigen::Vector3d& moved) {
  if (moved.isZero()) return;
  const auto back = [&moved](Eigen::Matrix4f& T, Eigen::Vector3f& centre) {
    T.topRightCorner<3, 1>() = (T.topRightCorner<3, 1>().cast<double>() + moved).cast<float>();
    centre = (centre.cast<double>() + moved).cast<float>();
  };
  for (auto& o : result.objects) back(o.T_scene_model, o.centre);
  for (auto& v : result.views)
    for (auto& i : v.instances) back(i.T_scene_model, i.centre);
  for (auto& i : result.candidates) back(i.T_scene_model, i.centre);
}

inline double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Every view's instances, as viewmatch prints them.
inline std::string consoleReport(const viewmatch::RobustResult& result) {
  std::vector<ViewReport> report;
  for (std::size_t v = 0; v < result.views.size(); ++v) {
    ViewReport vr{static_cast<long>(v), true, {}};
    for (const auto& i : result.views[v].instances) {
      ReportedInstance r;
      r.correspondences = static_cast<unsigned long>(i.correspondences);
      r.rotation = i.T_scene_model.topLeftCorner<3, 3>().cast<double>();
      r.translation = i.T_scene_model.topRightCorner<3, 1>().cast<double>();
      vr.instances.push_back(r);
    }
    report.push_back(vr);
  }
  return formatRunReport(report);
}

}  // namespace bench
