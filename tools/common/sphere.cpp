/*
 * Computes each direction from its index alone, as a height and an angle, from the highest z to
 * the lowest.
 */
#include "common/sphere.h"

#include <cmath>

std::vector<Eigen::Vector3d> fibonacciSphere(int n) {
  std::vector<Eigen::Vector3d> out;
  if (n <= 0) return out;
  out.reserve(static_cast<std::size_t>(n));
  const double golden_angle = M_PI * (3.0 - std::sqrt(5.0));
  for (int k = 0; k < n; ++k) {
    // For n = 4 the heights are 0.75, 0.25, -0.25 and -0.75, so no point sits on a pole.
    const double z = 1.0 - (2.0 * k + 1.0) / n;
    const double r = std::sqrt(std::max(0.0, 1.0 - z * z));
    const double phi = golden_angle * k;
    out.emplace_back(r * std::cos(phi), r * std::sin(phi), z);
  }
  return out;
}
