/*
 * Measures how far apart two poses are, as a rotation angle in degrees and a translation distance.
 */
#include <viewmatch/classic/poses.h>

#include <algorithm>
#include <cmath>

namespace viewmatch {

// A relative rotation's trace is 1 + 2 cos(angle), so trace 1 gives 90 degrees; without the clamp,
// rounding past 1 would make acos return NaN.
double rotationErrorDegrees(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  const double c = ((a.transpose() * b).trace() - 1.0) / 2.0;
  return std::acos(std::max(-1.0, std::min(1.0, c))) * 180.0 / M_PI;
}

double rotationErrorDegrees(const Eigen::Matrix4f& a, const Eigen::Matrix4f& b) {
  return rotationErrorDegrees(Eigen::Matrix3d(a.block<3, 3>(0, 0).cast<double>()),
                              Eigen::Matrix3d(b.block<3, 3>(0, 0).cast<double>()));
}

double translationError(const Eigen::Matrix4f& a, const Eigen::Matrix4f& b) {
  return (a.block<3, 1>(0, 3) - b.block<3, 1>(0, 3)).cast<double>().norm();
}

}  // namespace viewmatch
