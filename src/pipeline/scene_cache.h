#pragma once
// What the driver keeps of the work done on the scene, which never changes
// during a run. Each result is reused while the settings it depends on keep the
// values it was computed with (compared exactly: under -r the radii change from
// view to view, and a changed radius means new work).

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "pipeline/resolution.h"

struct SceneCache {
  // Resolution of the scene; depends on nothing.
  bool has_resolution = false;
  double resolution = 0.0;

  // scene_normals; depend on nothing (5 neighbours, the scene's own sensor origin).
  bool has_normals = false;

  // scene_keypoints and scene_keypoint_normals; depend on scene_ss_ under
  // uniform sampling, on nothing under ISS or Harris 3D.
  bool has_keypoints = false;
  float keypoints_radius = 0.0f;

  // scene_descriptors; depend on the keypoints and descr_rad_.
  bool has_descriptors = false;
  float descriptors_radius = 0.0f;

  // Reference frames at the scene keypoints; depend on the keypoints and rf_rad_.
  bool has_frames = false;
  float frames_radius = 0.0f;
  pcl::PointCloud<pcl::ReferenceFrame>::Ptr frames{new pcl::PointCloud<pcl::ReferenceFrame>};

  // Whether the results above may be reused at all (the default); off, every
  // view recomputes everything, for comparison and benchmarks.
  bool enabled = true;

  // The scene's resolution, measured on first use (every use when reuse is off).
  double sceneResolution(const pcl::PointCloud<pcl::PointXYZ>::ConstPtr& scene) {
    if (!enabled || !has_resolution) {
      resolution = computeCloudResolution(scene);
      has_resolution = true;
    }
    return resolution;
  }

  bool reuseKeypoints(float radius) const { return enabled && has_keypoints && keypoints_radius == radius; }
  bool reuseDescriptors(float radius) const {
    return enabled && has_descriptors && descriptors_radius == radius;
  }
  bool reuseFrames(float radius) const { return enabled && has_frames && frames_radius == radius; }
  void keypointsReplaced(float radius) {
    has_keypoints = true;
    keypoints_radius = radius;
    has_descriptors = has_frames = false;
  }
};
