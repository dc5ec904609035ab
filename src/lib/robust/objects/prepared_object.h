#pragma once
// Everything the robust mode computes from one object's model views alone,
// once: the radii, each view reduced and described, the object's surface, and
// the views at the fine voxel the reported poses are aligned with. A scene is
// then recognised against it without touching the views again.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "robust/auto_radii.h"
#include "robust/hypotheses/point_pair_voting.h"
#include "robust/scene/preparation.h"
#include "robust/verification/verification.h"

namespace viewmatch {

struct ModelViewInput {
  pcl::PointCloud<pcl::PointXYZ>::ConstPtr points;      // in the model's frame
  Eigen::Vector3f viewpoint = Eigen::Vector3f::Zero();  // camera position the view was taken from
};

struct PreparedObject {
  std::string name;                     // what the caller calls the object
  std::vector<std::string> view_names;  // one per view (may be empty strings)
  // The point of the object's frame the views' coordinates are measured from:
  // poses are reported for the frame the views were given in, p = origin + q.
  Eigen::Vector3d origin = Eigen::Vector3d::Zero();
  AutoRadii radii;                       // every length the object was prepared with
  double view_spacing = 0;               // median point spacing of the views (for the unit check)
  std::vector<std::size_t> view_points;  // points of each full view
  std::vector<PreparedView> views;       // reduced to radii.leaf, with descriptors
  // Each view at the fine voxel (fine_refinement.h), for the last alignment.
  std::vector<pcl::PointCloud<pcl::PointNormal>::Ptr> fine_views;
  ObjectSurface surface;
  // The point-pair table of the whole surface (with a shared frame), derived
  // once from `surface` like its non-planar marks, and neither kept in
  // prepared files: deriveFromSurface.
  std::shared_ptr<const PairVotingModel> pair_voting;
};

// Prepares `views` with `radii` (deriveAutoRadii(views) unless changed).
PreparedObject prepareObject(const std::vector<ModelViewInput>& views, const AutoRadii& radii);

// What the object's surface gives and prepared files do not keep: its
// non-planar marks and its point-pair table. An object read from a file
// gets them here.
void deriveFromSurface(PreparedObject& object);

}  // namespace viewmatch
