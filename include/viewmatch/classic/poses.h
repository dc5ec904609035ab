#pragma once
// How far apart two poses are.

#include <Eigen/Core>

namespace viewmatch {

// Angle in degrees of the rotation that takes `a` to `b`: acos((trace(a^T b) - 1) / 2),
// the argument clamped to [-1, 1] so that slightly non-orthonormal matrices (as
// read back from three printed decimals) still give a number.
double rotationErrorDegrees(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b);
// The same for the rotations of two rigid 4x4 poses.
double rotationErrorDegrees(const Eigen::Matrix4f& a, const Eigen::Matrix4f& b);
// Distance between the translations of two rigid 4x4 poses.
double translationError(const Eigen::Matrix4f& a, const Eigen::Matrix4f& b);

}  // namespace viewmatch
