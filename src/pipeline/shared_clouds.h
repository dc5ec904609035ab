#pragma once
// The clouds that the stages of one run share. Created empty once before the
// scene is read; each stage replaces the whole content of the clouds it writes.

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

struct SharedClouds {
  pcl::PointCloud<pcl::PointWithViewpoint>::Ptr model_with_viewpoint{new pcl::PointCloud<pcl::PointWithViewpoint>};
  pcl::PointCloud<pcl::PointXYZ>::Ptr model{new pcl::PointCloud<pcl::PointXYZ>};
  pcl::PointCloud<pcl::PointXYZ>::Ptr scene{new pcl::PointCloud<pcl::PointXYZ>};
  pcl::PointCloud<pcl::PointXYZ>::Ptr model_keypoints{new pcl::PointCloud<pcl::PointXYZ>};
  pcl::PointCloud<pcl::PointXYZ>::Ptr scene_keypoints{new pcl::PointCloud<pcl::PointXYZ>};
  pcl::PointCloud<pcl::Normal>::Ptr model_normals{new pcl::PointCloud<pcl::Normal>};
  pcl::PointCloud<pcl::Normal>::Ptr scene_normals{new pcl::PointCloud<pcl::Normal>};
  pcl::PointCloud<pcl::Normal>::Ptr model_keypoint_normals{new pcl::PointCloud<pcl::Normal>};
  pcl::PointCloud<pcl::Normal>::Ptr scene_keypoint_normals{new pcl::PointCloud<pcl::Normal>};
  pcl::PointCloud<pcl::FPFHSignature33>::Ptr model_descriptors{new pcl::PointCloud<pcl::FPFHSignature33>};
  pcl::PointCloud<pcl::FPFHSignature33>::Ptr scene_descriptors{new pcl::PointCloud<pcl::FPFHSignature33>};
};
