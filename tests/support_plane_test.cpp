// The plane the objects stand on, and the verifier's use of it: an object
// cannot be partly inside the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "robust/scene/preparation.h"
#include "robust/scene/support_plane.h"
#include "robust/verification/verification.h"

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;

// The sensor at the origin looks down -z onto a table 0.6 below it.
constexpr float kTable = -0.6f;

// Points on z = `z` over [x0, x1] x [y0, y1], every `step`.
void addSheet(Cloud& cloud, float x0, float x1, float y0, float y1, float z, float step) {
  for (float x = x0; x <= x1 + 1e-6f; x += step)
    for (float y = y0; y <= y1 + 1e-6f; y += step) cloud.push_back(pcl::PointXYZ(x, y, z));
}

pcl::PointCloud<pcl::PointNormal>::Ptr withUpNormals(const Cloud& cloud) {
  pcl::PointCloud<pcl::PointNormal>::Ptr out(new pcl::PointCloud<pcl::PointNormal>);
  for (const auto& p : cloud.points) {
    pcl::PointNormal q;
    q.x = p.x, q.y = p.y, q.z = p.z;
    q.normal_x = 0, q.normal_y = 0, q.normal_z = 1;
    out->push_back(q);
  }
  return out;
}

// The upper half of a sphere 10 cm across, standing on the table.
Cloud dome() {
  Cloud c;
  const int n = 8000;
  for (int i = 0; i < n; ++i) {
    const float z = 1.0f - static_cast<float>(i) / n;  // the upper half, evenly
    const float r = std::sqrt(1.0f - z * z), phi = 2.39996323f * static_cast<float>(i);
    c.push_back(pcl::PointXYZ(0.1f * r * std::cos(phi), 0.1f * r * std::sin(phi), kTable + 0.1f * z));
  }
  return c;
}

struct PlaneCase {
  std::string name;
  Cloud cloud;
  bool found;
};

TEST(SupportPlane, FoundUnderObjectsButNotInFrontOfTheSceneOrWhereThereIsNone) {
  std::vector<PlaneCase> cases;
  {
    // A table with a box standing on it (its top 5 cm up).
    Cloud c;
    addSheet(c, -0.3f, 0.3f, -0.3f, 0.3f, kTable, 0.005f);
    addSheet(c, -0.05f, 0.05f, -0.05f, 0.05f, kTable + 0.05f, 0.005f);
    cases.push_back({"table", c, true});
  }
  {
    // A wall in front: the largest plane, with the table seen past it behind.
    Cloud c;
    addSheet(c, -0.3f, 0.0f, -0.3f, 0.3f, kTable, 0.005f);
    addSheet(c, 0.0f, 0.3f, -0.3f, 0.3f, -0.3f, 0.004f);
    cases.push_back({"wall in front", c, false});
  }
  {
    // A dome: no plane holds a fifth of it.
    cases.push_back({"dome", dome(), false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plane = viewmatch::findSupportPlane(*withUpNormals(c.cloud), Eigen::Vector3f::Zero(), 0.003, 0.2, 0.05);
    EXPECT_EQ(plane.found, c.found);
    if (c.name == "table") {
      // z = -0.6 with the normal towards the sensor: 0 x + 0 y + 1 z + 0.6 = 0.
      EXPECT_NEAR(plane.normal.z(), 1.0f, 1e-4f);
      EXPECT_NEAR(plane.offset, 0.6f, 1e-4f);
      EXPECT_GT(plane.share, 0.9);
      EXPECT_LT(plane.signedDistance(Eigen::Vector3f(0.0f, 0.0f, kTable - 0.01f)), 0.0f);
    }
  }
}

// A step: an upper plate and a lower one 2 cm below it, seen from above.
Cloud stepModel() {
  Cloud m;
  addSheet(m, -0.04f, 0.0f, -0.04f, 0.04f, 0.02f, 0.002f);
  addSheet(m, 0.002f, 0.04f, -0.04f, 0.04f, 0.0f, 0.002f);
  return m;
}

Eigen::Matrix4f at(float height) {
  Eigen::Matrix4f T = Eigen::Matrix4f::Identity();
  T(2, 3) = kTable + height;
  return T;
}

struct Verified {
  viewmatch::VerifiedInstance instance;
  bool support_found = false;
};

Verified verifyStep(const Cloud& scene_points, const Eigen::Matrix4f& T_scene_model) {
  Cloud::Ptr view(new Cloud(stepModel()));
  const Eigen::Vector3f viewpoint(0.0f, 0.0f, 0.6f);
  const viewmatch::AutoRadii radii = viewmatch::deriveAutoRadii(0.002, 0.12);
  Cloud::Ptr scene(new Cloud(scene_points));
  const auto prepared_scene = viewmatch::prepareScene(scene, Eigen::Vector3f::Zero(), radii);
  std::vector<viewmatch::PreparedView> views{viewmatch::prepareView(view, viewpoint, radii)};
  const auto surface = viewmatch::buildObjectSurface(views, radii);
  return {viewmatch::verifyPose(prepared_scene, views[0], surface, T_scene_model, radii, 0, viewmatch::Refinement::none),
          prepared_scene.support.found};
}

TEST(SupportPlane, AnObjectOnTheTableStandsAndOneSunkIntoItIsRefused) {
  // The step standing on the table: its lower plate on the table, its upper
  // one 2 cm up, hiding the table below it.
  Cloud standing;
  addSheet(standing, -0.3f, 0.3f, -0.3f, 0.3f, kTable, 0.003f);
  standing.erase(std::remove_if(standing.begin(), standing.end(),
                                [](const pcl::PointXYZ& p) { return p.x >= -0.04f && p.x <= 0.0f && std::abs(p.y) <= 0.04f; }),
                 standing.end());
  addSheet(standing, -0.04f, 0.0f, -0.04f, 0.04f, kTable + 0.02f, 0.002f);
  const Verified on = verifyStep(standing, at(0.0f));
  ASSERT_TRUE(on.support_found);
  EXPECT_TRUE(on.instance.accepted);
  EXPECT_EQ(on.instance.surface_check.beneath_support, 0);

  // A bare table, and the step 2 cm down: its upper plate lies on the table
  // and fits, its lower plate would be inside the table, hidden by its top.
  Cloud bare;
  addSheet(bare, -0.3f, 0.3f, -0.3f, 0.3f, kTable, 0.003f);
  const Verified sunk = verifyStep(bare, at(-0.02f));
  ASSERT_TRUE(sunk.support_found);
  const viewmatch::VisibilityCheck& c = sunk.instance.surface_check;
  EXPECT_GT(c.beneath_support, c.facing / 3);
  EXPECT_EQ(c.beneath_support, c.occluded);
  // Every other test passes: only the table tells it apart.
  EXPECT_GE(c.visibleFit(), viewmatch::deriveAutoRadii(0.002, 0.12).min_visible_fit);
  EXPECT_GE(c.evidence(), viewmatch::deriveAutoRadii(0.002, 0.12).min_evidence);
  EXPECT_FALSE(sunk.instance.accepted);
}

// How many cells of `size` hold a point of `cloud` that `keep` takes.
template <typename Keep>
std::size_t occupiedCells(const pcl::PointCloud<pcl::PointNormal>& cloud, double size, Keep keep) {
  std::set<std::tuple<long, long, long>> cells;
  for (const auto& p : cloud.points)
    if (keep(p.getVector3fMap()))
      cells.emplace(static_cast<long>(std::floor(p.x / size)), static_cast<long>(std::floor(p.y / size)),
                    static_cast<long>(std::floor(p.z / size)));
  return cells.size();
}

TEST(SupportPlane, KeepsFewSceneKeypoints) {
  // The step standing on a table, as above: the step keeps a keypoint every
  // spacing; a large table only one in nine of those it would have, enough
  // to draw a view's flat parts' matches, and a small one all of its few.
  const viewmatch::AutoRadii radii = viewmatch::deriveAutoRadii(0.002, 0.12);
  for (const float half : {0.3f, 0.06f}) {
    SCOPED_TRACE("table " + std::to_string(2 * half) + " across");
    Cloud scene_points;
    addSheet(scene_points, -half, half, -half, half, kTable, 0.003f);
    addSheet(scene_points, -0.04f, 0.0f, -0.04f, 0.04f, kTable + 0.02f, 0.002f);
    const auto scene = viewmatch::prepareScene(Cloud::Ptr(new Cloud(scene_points)), Eigen::Vector3f::Zero(), radii);
    ASSERT_TRUE(scene.support.found);
    const auto on_plane = [&](const Eigen::Vector3f& p) {
      return std::abs(scene.support.signedDistance(p)) <= scene.support.tolerance;
    };
    const auto on_step = [&](const Eigen::Vector3f& p) { return p.z() > kTable + 0.015f; };
    std::size_t plane_keypoints = 0, step_keypoints = 0;
    for (const int k : scene.keypoints) {
      const Eigen::Vector3f p = (*scene.cloud)[static_cast<std::size_t>(k)].getVector3fMap();
      plane_keypoints += on_plane(p);
      step_keypoints += on_step(p);
    }
    const std::size_t plane_cells = occupiedCells(*scene.cloud, radii.scene_keypoint_spacing, on_plane);
    const std::size_t step_cells = occupiedCells(*scene.cloud, radii.scene_keypoint_spacing, on_step);
    if (half > 0.1f) {
      EXPECT_GT(plane_keypoints, 0u);
      EXPECT_LT(plane_keypoints * 6, plane_cells);
    } else {
      EXPECT_LT(plane_cells, 300u);
      EXPECT_GE(plane_keypoints * 10, plane_cells * 9);
    }
    EXPECT_GE(step_keypoints * 10, step_cells * 9);
    EXPECT_EQ(scene.descriptor_matrix.cols(), static_cast<Eigen::Index>(scene.keypoints.size()));
  }

  // Without a plane to stand on (the dome of the first test is no table),
  // the whole scene keeps a keypoint every spacing.
  const auto bare = viewmatch::prepareScene(Cloud::Ptr(new Cloud(dome())), Eigen::Vector3f::Zero(), radii);
  ASSERT_FALSE(bare.support.found);
  const auto anywhere = [](const Eigen::Vector3f&) { return true; };
  EXPECT_GE(bare.keypoints.size() * 10, occupiedCells(*bare.cloud, radii.scene_keypoint_spacing, anywhere) * 9);
}

}  // namespace
