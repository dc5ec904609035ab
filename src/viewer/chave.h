#pragma once
// The recognition result of one model view.

#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>
#include <pcl/correspondence.h>

// One rigid pose per instance found, each mapping model-view coordinates into
// scene coordinates (T_scene_model), and at the same index the model-to-scene
// correspondences grouped into that instance.
struct chave {
  std::vector<Eigen::Matrix4f, Eigen::aligned_allocator<Eigen::Matrix4f>> poses;
  std::vector<pcl::Correspondences> instance_correspondences;
};
