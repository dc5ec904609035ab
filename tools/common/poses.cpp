#include "common/poses.h"

#include <algorithm>
#include <cmath>

double Random::uniform() {
  // 53 random bits, so every value is exactly representable.
  return static_cast<double>(engine_() >> 11) * (1.0 / 9007199254740992.0);
}

double Random::uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }

double Random::normal() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  double u1 = uniform();
  while (u1 <= 0) u1 = uniform();
  const double u2 = uniform();
  const double r = std::sqrt(-2.0 * std::log(u1));
  spare_ = r * std::sin(2 * M_PI * u2);
  has_spare_ = true;
  return r * std::cos(2 * M_PI * u2);
}

Eigen::Matrix3d Random::rotation() {
  // A unit quaternion with independent normal components is uniform on the sphere
  // of quaternions, hence a uniform rotation.
  Eigen::Quaterniond q;
  do {
    q = Eigen::Quaterniond(normal(), normal(), normal(), normal());
  } while (q.norm() < 1e-9);
  return q.normalized().toRotationMatrix();
}

Eigen::Matrix3d axisAngle(const Eigen::Vector3d& axis, double degrees) {
  return Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized()).toRotationMatrix();
}
