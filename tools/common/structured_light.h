#pragma once
// The depth a structured-light sensor of the Kinect v1 class measures: a
// projector and a camera a baseline apart find each pixel's disparity against a
// reference pattern to a fraction of a pixel. Lengths are in metres.
//
// The depth noise follows Khoshelham and Elberink, "Accuracy and resolution of
// Kinect depth data for indoor mapping applications", Sensors 12(2), 2012: its
// standard deviation grows with the square of the range (their fit, 1.425e-3 z^2
// with z in metres), and the depth is z = f b / d with the disparity d in steps
// of 1/8 pixel, so that the depth lattice too widens with z^2 (about 3 mm at 1 m
// for a Kinect's focal length of 580 pixels).

#include <vector>

#include <Eigen/Core>

struct StructuredLight {
  double focal = 580;                 // of the depth camera, in pixels
  double baseline = 0.075;            // projector to camera
  double disparity_step = 0.125;      // in pixels
  double noise_coefficient = 1.425e-3;  // standard deviation of z over z^2, per metre
  double edge_steps = 6;              // a neighbour this many depth steps away makes a pixel an edge
  double grazing_degrees = 78;        // beyond this angle between ray and surface normal: no return

  // The spacing of the depth lattice at depth z.
  double depthStep(double z) const { return z * z * disparity_step / (focal * baseline); }
  // z moved to the nearest depth the disparity lattice holds; 0 when the
  // disparity rounds to 0 (too far to measure).
  double quantised(double z) const;
  // The depth measured for a surface at depth z, with `standard_normal` the
  // pixel's draw of a standard normal variable; 0 when there is no return.
  double measured(double z, double standard_normal) const;
  // Whether a surface of unit `normal` seen along the unit `ray` is too oblique
  // for the pattern to be found on it.
  bool grazing(const Eigen::Vector3d& normal, const Eigen::Vector3d& ray) const;
  // For a depth image (row-major, 0 or infinity or NaN where no surface is
  // seen), the pixels the sensor loses at depth edges: those with a 4-neighbour
  // in the image that sees nothing or lies more than edge_steps depth steps
  // (at the nearer of the two depths) away.
  std::vector<bool> edgePixels(const std::vector<double>& depth, int width, int height) const;
};
