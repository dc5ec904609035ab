/*
 * Models the sensor's losses and rounding: measured adds noise to a depth and passes it to
 * quantised, while grazing and edgePixels tell which pixels give no return. A depth of 0 stands
 * for no measurement throughout.
 */
#include "common/structured_light.h"

#include <algorithm>
#include <cmath>

double StructuredLight::quantised(double z) const {
  // The negated comparison also catches NaN.
  if (!(z > 0) || !std::isfinite(z)) return 0;
  const double fb = focal * baseline;
  // With the default values fb is 43.5: z = 1.001 gives 347.65 steps, rounded to 348, and so a
  // depth of 1.
  const double steps = std::round(fb / z / disparity_step);
  return steps > 0 ? fb / (steps * disparity_step) : 0;
}

double StructuredLight::measured(double z, double standard_normal) const {
  return quantised(z + noise_coefficient * z * z * standard_normal);
}

bool StructuredLight::grazing(const Eigen::Vector3d& normal, const Eigen::Vector3d& ray) const {
  // Taking the absolute value makes the normal's sign irrelevant.
  return std::abs(normal.dot(ray)) < std::cos(grazing_degrees * M_PI / 180);
}

std::vector<bool> StructuredLight::edgePixels(const std::vector<double>& depth, int width, int height) const {
  const auto seen = [](double z) { return z > 0 && std::isfinite(z); };
  std::vector<bool> edge(depth.size(), false);
  for (int v = 0; v < height; ++v) {
    for (int u = 0; u < width; ++u) {
      const std::size_t i = static_cast<std::size_t>(v) * static_cast<std::size_t>(width) + static_cast<std::size_t>(u);
      if (!seen(depth[i])) continue;
      const int neighbours[4][2] = {{u - 1, v}, {u + 1, v}, {u, v - 1}, {u, v + 1}};
      for (const auto& n : neighbours) {
        // The image border is not an edge in itself.
        if (n[0] < 0 || n[1] < 0 || n[0] >= width || n[1] >= height) continue;
        const double other = depth[static_cast<std::size_t>(n[1]) * static_cast<std::size_t>(width) +
                                   static_cast<std::size_t>(n[0])];
        if (!seen(other) || std::abs(other - depth[i]) > edge_steps * depthStep(std::min(other, depth[i]))) {
          edge[i] = true;
          break;
        }
      }
    }
  }
  return edge;
}
