/*
 * Generates repeatable surfaces, poses and scenes for recognition tests. A height function is
 * sampled on a jittered grid from a fixed seed, and the scene functions move the result by a known
 * pose that a test can compare with the one found. The sensor origin moves with the model, so both
 * are seen from the same side.
 */
#include "testkit/synthetic.h"

#include <cmath>
#include <cstdint>

#include <pcl/common/transforms.h>

namespace {

// Waves of unrelated frequencies, an off-centre bump and a tilted quadratic term combine so that
// the patch does not repeat or mirror itself.
float height(float x, float y) {
  return 0.012f * std::sin(60.0f * x + 0.3f) * std::cos(45.0f * y) + 0.008f * std::sin(95.0f * (x + y) + 1.0f) +
         0.006f * std::cos(130.0f * x - 70.0f * y) +
         0.03f * std::exp(-((x - 0.035f) * (x - 0.035f) + (y + 0.02f) * (y + 0.02f)) / 0.0012f) + 0.6f * x * y +
         0.15f * x * x;
}

float otherHeight(float x, float y) {
  return 0.01f * std::cos(50.0f * x) * std::sin(80.0f * y) + 0.006f * std::sin(110.0f * y - 40.0f * x) -
         0.2f * y * y;
}

template <typename Height>
pcl::PointCloud<pcl::PointXYZ> jitteredSurface(Height surface, float half, float spacing, std::uint32_t seed) {
  // Grid positions jittered by a fixed pseudo-random amount: no two neighbours
  // are exactly tied, so what a detector picks does not hinge on float rounding.
  std::uint32_t state = seed;
  auto jitter = [&state, spacing]() {
    // Unsigned arithmetic wraps modulo 2^32, which gives the same sequence on every platform.
    state = state * 1664525u + 1013904223u;
    // The top 24 bits divided by 2^24 lie in [0, 1), so the shift is at most 0.3 * spacing either
    // way and neighbours in a row stay at least about 0.4 * spacing apart.
    return (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.6f * spacing;
  };
  pcl::PointCloud<pcl::PointXYZ> cloud;
  // Both ends of the range are included: half = 1 and spacing = 0.5 give n = 5, so 25 points.
  const int n = static_cast<int>(std::floor(2.0f * half / spacing)) + 1;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      // Separate statements fix the order of the two jitter calls; as arguments of one call their
      // order would be unspecified and the points could differ between compilers.
      const float x = -half + i * spacing + jitter();
      const float y = -half + j * spacing + jitter();
      cloud.push_back(pcl::PointXYZ(x, y, surface(x, y)));
    }
  return cloud;
}

}  // namespace

pcl::PointCloud<pcl::PointXYZ> bumpySurface(float half, float spacing) {
  return jitteredSurface(height, half, spacing, 12345u);
}

pcl::PointCloud<pcl::PointXYZ> otherSurface(float half, float spacing) {
  return jitteredSurface(otherHeight, half, spacing, 777u);
}

Eigen::Matrix4f rigidPose(const Eigen::Vector3f& axis, float degrees, const Eigen::Vector3f& translation) {
  Eigen::Matrix4f pose = Eigen::Matrix4f::Identity();
  // The axis may have any nonzero length, since AngleAxis needs a unit vector and it is normalised
  // here.
  pose.block<3, 3>(0, 0) = Eigen::AngleAxisf(degrees * static_cast<float>(M_PI) / 180.0f, axis.normalized()).matrix();
  pose.block<3, 1>(0, 3) = translation;
  return pose;
}

Eigen::Matrix4f firstPatchPose() { return rigidPose({0.2f, 0.1f, 1.0f}, 35.0f, {-0.07f, 0.01f, -0.5f}); }
Eigen::Matrix4f secondPatchPose() { return rigidPose({-0.1f, 0.2f, 1.0f}, -80.0f, {0.08f, -0.02f, -0.53f}); }

pcl::PointCloud<pcl::PointXYZ> sceneWithSurface(const pcl::PointCloud<pcl::PointXYZ>& model,
                                                const Eigen::Matrix4f& T_scene_model, float half, float spacing) {
  pcl::PointCloud<pcl::PointXYZ> scene;
  pcl::transformPointCloud(model, scene, T_scene_model);
  const Eigen::Vector3f centre = T_scene_model.block<3, 1>(0, 3);
  // The clutter is shifted but not rotated. Its centre lies 3 * half below the model's in y, so
  // for half = 0.05 it spans about -0.20 to -0.10 from that centre.
  for (const auto& p : otherSurface(half, spacing))
    scene.push_back(pcl::PointXYZ(p.x + centre.x(), p.y + centre.y() - 3.0f * half, p.z + centre.z()));
  // The sensor sits where the model view's camera (above the model, on +z) would
  // be, so the scene's normals face the same way as the model's.
  scene.sensor_origin_ = T_scene_model * Eigen::Vector4f(0.0f, 0.0f, 1.0f, 1.0f);
  return scene;
}

pcl::PointCloud<pcl::PointXYZ> smallPatch() { return bumpySurface(0.05f, 0.0025f); }

pcl::PointCloud<pcl::PointXYZ> smallPatchScene(const Eigen::Matrix4f& T_scene_model) {
  pcl::PointCloud<pcl::PointXYZ> scene;
  pcl::transformPointCloud(smallPatch(), scene, T_scene_model);
  scene.sensor_origin_ = T_scene_model * Eigen::Vector4f(0, 0, 1, 1);
  return scene;
}
