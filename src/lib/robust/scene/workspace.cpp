#include "robust/scene/workspace.h"

namespace viewmatch {

std::string workspaceRefusal(const Workspace& box) {
  if (!box.min.allFinite() || !box.max.allFinite()) return "its corners must be finite numbers";
  for (int axis = 0; axis < 3; ++axis)
    if (box.min[axis] > box.max[axis]) {
      const std::string name(1, "xyz"[axis]);
      return "its least " + name + " is above its greatest " + name;
    }
  return std::string();
}

Cloud::Ptr cropToWorkspace(const Cloud& scene, const Workspace& box, const Eigen::Vector3d& origin) {
  Cloud::Ptr inside(new Cloud);
  for (const pcl::PointXYZ& p : scene) {
    const Eigen::Vector3d at = origin + p.getVector3fMap().cast<double>();
    if ((at.array() >= box.min.array()).all() && (at.array() <= box.max.array()).all()) inside->push_back(p);
  }
  inside->sensor_origin_ = scene.sensor_origin_;
  inside->sensor_orientation_ = scene.sensor_orientation_;
  return inside;
}

}  // namespace viewmatch
