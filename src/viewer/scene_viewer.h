#pragma once
// The window that shows the scene and every instance found.

#include <vector>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

// What the driver keeps of model view v for the window, at index v.
struct ViewDisplayData {
  // The view's points exactly as analysed (always kept).
  pcl::PointCloud<pcl::PointXYZ>::ConstPtr points;
  // The keypoints of the view's pass; kept only when -k or -c asks for them,
  // null otherwise. Instance correspondences index into these.
  pcl::PointCloud<pcl::PointXYZ>::ConstPtr model_keypoints;
  pcl::PointCloud<pcl::PointXYZ>::ConstPtr scene_keypoints;
};

struct DisplayInput {
  pcl::PointCloud<pcl::PointXYZ>::ConstPtr scene;
  pcl::PointCloud<pcl::Normal>::ConstPtr scene_normals;  // kept only with -n, null otherwise
  std::vector<ViewDisplayData> views;                    // one per record of model_view
};

// Shows `input` with the records of model_view, in a window until the user
// closes it, or into the PNG named by --snapshot. Returns the exit status.
int showResults(const DisplayInput& input);
