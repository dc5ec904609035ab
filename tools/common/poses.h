#pragma once
// Rigid poses, their errors, and a seeded random source whose draws are the same
// on every platform (the standard library's distributions are not).

#include <cstdint>
#include <random>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <viewmatch/classic/poses.h>

using viewmatch::rotationErrorDegrees;

class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  double uniform();                        // in [0, 1)
  double uniform(double lo, double hi);    // in [lo, hi)
  double normal();                         // standard normal (Box-Muller)
  Eigen::Matrix3d rotation();              // uniformly distributed rotation
  std::uint64_t bits() { return engine_(); }

 private:
  std::mt19937_64 engine_;
  bool has_spare_ = false;
  double spare_ = 0;
};

// The rotation by `degrees` about the unit axis `axis`.
Eigen::Matrix3d axisAngle(const Eigen::Vector3d& axis, double degrees);
