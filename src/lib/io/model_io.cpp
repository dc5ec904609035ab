// Reading the scene and the model views for recognition.

#include <pcl/common/io.h>

#include <viewmatch/io/model_io.h>

#include "io/model_list.h"
#include "io/pcd_loading.h"

namespace viewmatch {

bool loadScene(const std::string& path, Cloud& scene, std::string* why) {
  if (!loadPcdFile(path, scene, why)) return false;
  return true;
}

bool loadModelViews(const std::string& path, std::vector<ModelView>& views, std::string* why,
                    std::vector<std::string>* skipped) {
  views.clear();
  std::vector<std::string> files;
  std::string reason;
  if (!listModelViews(path, files, &reason, skipped)) {
    if (why) *why = path + ": " + reason;
    return false;
  }
  for (const std::string& file : files) {
    ModelView view;
    if (!loadModelView(file, view, &reason)) {
      views.clear();
      if (why) *why = file + ": " + reason;
      return false;
    }
    views.push_back(view);
  }
  return true;
}

std::string viewSetName(const std::string& path) { return modelSetName(path); }

bool loadModelView(const std::string& path, ModelView& view, std::string* why) {
  pcl::PointCloud<pcl::PointWithViewpoint> with_viewpoint;
  if (!loadPcdFile(path, with_viewpoint, why)) return false;
  view.name = path;
  // The sensor the view was seen from is stored with every point; the first
  // point's stands for the view. An empty view has none: it goes through the
  // stages empty and finds nothing.
  view.viewpoint = Eigen::Vector3f::Zero();
  if (!with_viewpoint.empty()) {
    const pcl::PointWithViewpoint& first = with_viewpoint[0];
    view.viewpoint = Eigen::Vector3f(first.vp_x, first.vp_y, first.vp_z);
  }
  Cloud::Ptr points(new Cloud);
  pcl::copyPointCloud(with_viewpoint, *points);
  view.points = points;
  return true;
}

}  // namespace viewmatch
