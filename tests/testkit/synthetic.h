#pragma once
// Synthetic recognition fixtures: a model view cut from a surface without
// symmetries, and a scene holding it at a known rigid pose beside clutter.

#include <Eigen/Geometry>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

// A bumpy, asymmetric surface patch over [-half, half]^2 (metres), sampled on a
// jittered grid of `spacing`. Always the same points for the same arguments.
pcl::PointCloud<pcl::PointXYZ> bumpySurface(float half, float spacing);

// A different bumpy patch, sampled the same way, for clutter and for views that
// must find nothing.
pcl::PointCloud<pcl::PointXYZ> otherSurface(float half, float spacing);

// A rigid transform: rotation of `degrees` about `axis`, then `translation`.
Eigen::Matrix4f rigidPose(const Eigen::Vector3f& axis, float degrees, const Eigen::Vector3f& translation);

// Two poses about half a metre in front of a sensor at the origin, each turning
// a patch's +z towards it: where the patch scenes place their two surfaces.
Eigen::Matrix4f firstPatchPose();
Eigen::Matrix4f secondPatchPose();

// The scene: `model` moved by `T_scene_model`, and beside it the other patch
// (of the same half size and spacing) as clutter. Its sensor origin is the
// model view's camera (0, 0, 1) moved by the same pose.
pcl::PointCloud<pcl::PointXYZ> sceneWithSurface(const pcl::PointCloud<pcl::PointXYZ>& model,
                                                const Eigen::Matrix4f& T_scene_model, float half, float spacing);

// Pose errors, for checking found poses against these fixtures'.
#include <viewmatch/classic/poses.h>
using viewmatch::rotationErrorDegrees;
using viewmatch::translationError;

// The small patch of the console tests: bumpySurface(0.05, 0.0025) moved by
// `T_scene_model` and nothing else, seen from the model view's camera (0, 0, 1)
// moved by the same pose.
pcl::PointCloud<pcl::PointXYZ> smallPatch();
pcl::PointCloud<pcl::PointXYZ> smallPatchScene(const Eigen::Matrix4f& T_scene_model);
