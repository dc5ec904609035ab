#pragma once
// Small clouds and run directories built by the tests themselves.

#include <string>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

// Writes a cloud as a PCD file (binary unless `ascii`).
void writeCloud(const std::string& path, const pcl::PointCloud<pcl::PointXYZ>& cloud, bool ascii = false);
void writeCloud(const std::string& path, const pcl::PointCloud<pcl::PointWithViewpoint>& cloud, bool ascii = false);

// A model view: `cloud` with every point carrying the viewpoint (vx, vy, vz).
pcl::PointCloud<pcl::PointWithViewpoint> withViewpoint(const pcl::PointCloud<pcl::PointXYZ>& cloud, float vx,
                                                       float vy, float vz);

// A run directory laid out as the tool expects the fixed model list:
// <root>/work is the working directory and <root>/models holds the views.
struct RunDir {
  std::string root;
  std::string work() const { return root + "/work"; }
  std::string models() const { return root + "/models"; }
  std::string modelPath(int i) const { return models() + "/" + std::to_string(i) + ".pcd"; }
};
RunDir makeRunDir();

// A regular grid of nx x ny points with the given spacing in the z = 0 plane.
pcl::PointCloud<pcl::PointXYZ> gridCloud(int nx, int ny, float spacing);
