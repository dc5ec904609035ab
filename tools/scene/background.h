#pragma once
// Objects placed in a real depth frame: the frame's camera and its largest
// plane measured from the frame itself, the objects set on that plane where
// it is free, rendered with that camera and merged with the frame pixel by
// pixel (the nearer surface wins), so that real clutter and real sensor noise
// surround synthetic objects whose poses are known.

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "common/mesh.h"
#include "common/poses.h"

struct BackgroundFrame {
  int width = 0, height = 0;
  std::vector<Eigen::Vector3d> points;  // per pixel, row by row, in the camera's frame; NaN where none
  double fx = 0, fy = 0, cx = 0, cy = 0;  // the pinhole camera fitted to the points
  // The largest plane, n . p + offset = 0 with n towards the camera, and the
  // pixels on it.
  Eigen::Vector3d normal = Eigen::Vector3d::UnitZ();
  double offset = 0;
  std::vector<char> on_plane;
  // Unit direction of the ray through pixel (u, v), in the camera's frame.
  Eigen::Vector3d rayDirection(double u, double v) const;
  // The pixel a camera-frame point projects to; false behind the camera or outside the image.
  bool pixelOf(const Eigen::Vector3d& p, int& u, int& v) const;
};

// Reads an organised PCD (width x height points, NaN where the sensor saw
// nothing), moves its points into the camera's frame (undoing the header's
// VIEWPOINT), fits the pinhole camera that projects each point onto its own
// pixel and finds the largest plane facing the camera. False, with `why`,
// when the file cannot be read, is not organised, or no camera or plane fits.
// With `camera` (fx, fy, cx, cy, width, height) given, the points may be a
// list in the camera's frame instead: each lands on the pixel it projects to
// (the nearest where several do).
bool readBackgroundFrame(const std::string& path, const std::vector<double>& camera, std::uint64_t seed,
                         BackgroundFrame& frame, std::string* why);

struct FrameObject {
  const Mesh* mesh = nullptr;
  Eigen::Matrix4d resting = Eigen::Matrix4d::Identity();  // mesh -> a frame where it rests on z = 0 around the origin
  double footprint = 0;                                   // radius it covers on the plane
  Eigen::Matrix4d T_camera_mesh = Eigen::Matrix4d::Identity();  // where it was placed
  std::uint64_t points = 0;  // its points in the merged frame
  std::uint64_t seen = 0;    // pixels where it is the nearest surface
  std::uint64_t alone = 0;   // pixels it would cover alone before the camera
};

// Sets each object on the frame's plane where the plane shows all around its
// footprint (not on real objects, not past the plane's edge), apart from the
// others by `gap`. False, with `why`, when an object finds no place.
bool placeOnFramePlane(const BackgroundFrame& frame, std::vector<FrameObject>& objects, double gap, Random& random,
                       std::string* why);

// The frame with the objects in it, as the sensor would see them: each pixel
// the nearer of the frame's point and the objects' surface. The objects'
// pixels get `noise` (or, with `structured_light`, that sensor's noise,
// depth steps, and losses at depth edges and grazing angles) and `dropout`.
pcl::PointCloud<pcl::PointXYZ>::Ptr mergeIntoFrame(const BackgroundFrame& frame, std::vector<FrameObject>& objects,
                                                   bool structured_light, double noise, double dropout, Random& random);
