// The library's stages and their order, in-process: parameters in, values out.
#include <climits>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include <pcl/common/transforms.h>
#include <pcl/features/normal_3d_omp.h>

#include <viewmatch/classic/stages.h>
#include <viewmatch/viewmatch.h>

#include "testkit/synthetic.h"

namespace {

using viewmatch::Cloud;

TEST(GroupingThreshold, TruncatedTowardZeroAndClamped) {
  struct Case {
    float threshold;
    int expected;
  };
  for (const Case c : {Case{40.0f, 40}, Case{5.9f, 5}, Case{0.99f, 0}, Case{-0.5f, 0}, Case{-3.7f, -3},
                       Case{1e10f, INT_MAX}, Case{-1e10f, INT_MIN}, Case{2147483520.0f, 2147483520}}) {
    EXPECT_EQ(viewmatch::truncatedThreshold(c.threshold), c.expected) << c.threshold;
  }
}

TEST(RadiiForView, FiveRadiiScaleByTheResolutionAndNothingElseChanges) {
  viewmatch::Params starting;
  starting.keypoints.model_ss = 2.0f;
  starting.keypoints.scene_ss = 3.0f;
  starting.descriptors.radius = 10.0f;
  starting.grouping.rf_rad = 4.0f;
  starting.grouping.cg_size = 5.0f;
  starting.grouping.cg_thresh = 7.0f;
  starting.grouping.method = viewmatch::GroupingMethod::GeometricConsistency;
  starting.scale_by_model_resolution = true;

  const viewmatch::Params scaled = viewmatch::radiiForView(starting, 0.0025);
  // Multiplied in single precision, as the radii are stored.
  EXPECT_EQ(scaled.keypoints.model_ss, 2.0f * 0.0025f);
  EXPECT_EQ(scaled.keypoints.scene_ss, 3.0f * 0.0025f);
  EXPECT_EQ(scaled.descriptors.radius, 10.0f * 0.0025f);
  EXPECT_EQ(scaled.grouping.rf_rad, 4.0f * 0.0025f);
  EXPECT_EQ(scaled.grouping.cg_size, 5.0f * 0.0025f);
  EXPECT_EQ(scaled.grouping.cg_thresh, 7.0f);  // a count, never scaled
  EXPECT_EQ(scaled.grouping.method, viewmatch::GroupingMethod::GeometricConsistency);
  EXPECT_EQ(scaled.normals.k, starting.normals.k);

  // Scaling starts from the given values each time: views do not compound.
  const viewmatch::Params again = viewmatch::radiiForView(starting, 0.0025);
  EXPECT_EQ(again.keypoints.model_ss, scaled.keypoints.model_ss);
  // A view with no resolution (fewer than two points) keeps the starting radii.
  const viewmatch::Params unscaled = viewmatch::radiiForView(starting, 0.0);
  EXPECT_EQ(unscaled.keypoints.model_ss, 2.0f);
  EXPECT_EQ(unscaled.grouping.cg_size, 5.0f);
}

// Four model keypoints and where a known pose puts them in the scene.
struct PoseFixture {
  Cloud model, scene;
  Eigen::Matrix4f T_scene_model = rigidPose({0, 0, 1}, 30.0f, {1, 2, 3});
  PoseFixture() {
    for (int k = 0; k < 8; ++k) model.push_back(pcl::PointXYZ(0.1f * k, 0.05f * (k % 3), 0.02f * (k % 2)));
    pcl::transformPointCloud(model, scene, T_scene_model);
  }
  viewmatch::Instance instance(const Eigen::Matrix4f& pose, std::initializer_list<int> inliers, int outliers) const {
    viewmatch::Instance instance;
    instance.T_scene_model = pose;
    for (const int k : inliers) instance.correspondences.push_back(pcl::Correspondence(k, k, 0.0f));
    // Model keypoint k paired with another scene keypoint, far from where the pose puts it.
    for (int k = 0; k < outliers; ++k) instance.correspondences.push_back(pcl::Correspondence(k, 7 - k, 0.0f));
    return instance;
  }
};

TEST(UnsupportedInstances, APoseMustExplainAtLeastThreeAndHalfOfItsCorrespondences) {
  const PoseFixture f;
  struct Case {
    const char* what;
    viewmatch::Instance instance;
    bool kept;
  };
  Eigen::Matrix4f not_finite = f.T_scene_model;
  not_finite(0, 3) = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"all explained", f.instance(f.T_scene_model, {0, 1, 2, 3}, 0), true},
      {"three of six", f.instance(f.T_scene_model, {4, 5, 6}, 3), true},
      {"three of seven", f.instance(f.T_scene_model, {4, 5, 6}, 4), false},
      {"two of two", f.instance(f.T_scene_model, {4, 5}, 0), false},
      {"the grouper's identity fallback", f.instance(Eigen::Matrix4f::Identity(), {0, 1, 2, 3}, 0), false},
      {"not finite", f.instance(not_finite, {0, 1, 2, 3}, 0), false},
  };
  for (const Case& c : cases) {
    viewmatch::Instances one;
    one.push_back(c.instance);
    EXPECT_EQ(viewmatch::dropUnsupportedInstances(one, f.model, f.scene, 0.01).size(), c.kept ? 1u : 0u) << c.what;
  }
}

// The object, a view of it, and a scene holding it at a known pose beside clutter.
struct SceneFixture {
  static constexpr float kSpacing = 0.0025f;
  Eigen::Matrix4f T_scene_model = rigidPose({1, 2, 0.5f}, 35.0f, {0.3f, -0.1f, 0.6f});
  viewmatch::ModelView view;
  Cloud::Ptr scene{new Cloud};
  explicit SceneFixture(float half = 0.15f) {
    const Cloud model = bumpySurface(half, kSpacing);
    *scene = sceneWithSurface(model, T_scene_model, half, kSpacing);
    view.name = "bumpy";
    view.points.reset(new Cloud(model));
    view.viewpoint = Eigen::Vector3f(0, 0, 1);
  }
};

TEST(RecognizeView, FindsTheViewAtItsPoseAndReportsWhatItMeasured) {
  const SceneFixture f;
  viewmatch::SceneMemo memo(f.scene);
  const viewmatch::ViewResult result = viewmatch::recognizeView(memo, f.view, viewmatch::Params());
  EXPECT_EQ(result.model_points, f.view.points->size());
  EXPECT_EQ(result.scene_points, f.scene->size());
  EXPECT_NEAR(result.model_resolution, SceneFixture::kSpacing, 0.4 * SceneFixture::kSpacing);
  EXPECT_GT(result.correspondence_count, 0u);
  ASSERT_FALSE(result.instances.empty());
  bool found = false;
  for (const viewmatch::Instance& instance : result.instances)
    found |= rotationErrorDegrees(instance.T_scene_model, f.T_scene_model) < 5.0 &&
             translationError(instance.T_scene_model, f.T_scene_model) < 0.01;
  EXPECT_TRUE(found);
}

// The memo hands back exactly what a fresh computation gives, also when the
// radii change from view to view (as under -r).
TEST(SceneMemo, ReusedResultsEqualRecomputedOnes) {
  const SceneFixture f(0.1f);
  viewmatch::Params params;
  viewmatch::SceneMemo reused(f.scene), recomputed(f.scene, false);
  for (const float rf_rad : {0.015f, 0.015f, 0.02f}) {
    params.grouping.rf_rad = rf_rad;
    params.keypoints.scene_ss = rf_rad / 3;
    const viewmatch::ViewResult a = viewmatch::recognizeView(reused, f.view, params);
    const viewmatch::ViewResult b = viewmatch::recognizeView(recomputed, f.view, params);
    ASSERT_EQ(a.scene_keypoints->size(), b.scene_keypoints->size()) << rf_rad;
    EXPECT_EQ(a.correspondence_count, b.correspondence_count);
    ASSERT_EQ(a.instances.size(), b.instances.size());
    for (std::size_t i = 0; i < a.instances.size(); ++i)
      EXPECT_TRUE(a.instances[i].T_scene_model == b.instances[i].T_scene_model);
  }
}

// The normals come from a search of our own that shares its kd-tree pass with
// the resolution; they must be what PCL's NormalEstimationOMP gives, to the
// bit, also where the five nearest include points at exactly equal distances
// (whose order changes the rounding of the covariance) and beside non-finite
// points. Both the stage and the memo's shared pass are checked.
TEST(SceneNormals, BitForBitThoseOfPclNormalEstimation) {
  const SceneFixture f(0.06f);
  Cloud::Ptr scene(new Cloud(*f.scene));
  // A patch curved along x on an exact binary grid, wider apart along y: the
  // third and fourth nearest of a point (at +-y) are at the same squared
  // distance to the last bit, and the order they are summed in shows.
  const float h = 1.0f / 256;
  for (int i = 0; i < 40; ++i)
    for (int j = 0; j < 40; ++j) {
      const float x = i * h, y = j * 1.25f * h;
      scene->push_back(pcl::PointXYZ(x + 1.0f, y + 1.0f, 0.3f * x + 0.5f * x * x + 1.0f));
    }
  scene->push_back(scene->points[10]);  // a duplicate
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int i = 0; i < 5; ++i) scene->points.insert(scene->points.begin() + 100 * i, pcl::PointXYZ(nan, 0.0f, 1.0f));
  scene->width = static_cast<std::uint32_t>(scene->size());
  scene->height = 1;
  scene->is_dense = false;
  ASSERT_GT(scene->size(), 3000u);
  const Eigen::Vector3f viewpoint = scene->sensor_origin_.head<3>();

  viewmatch::NormalCloud expected;
  pcl::NormalEstimationOMP<pcl::PointXYZ, pcl::Normal> pcl_estimation(0);
  pcl_estimation.setKSearch(5);
  pcl_estimation.setInputCloud(scene);
  pcl_estimation.setViewPoint(viewpoint[0], viewpoint[1], viewpoint[2]);
  pcl_estimation.compute(expected);

  viewmatch::SceneMemo memo(scene);
  viewmatch::recognizeView(memo, f.view, viewmatch::Params());
  const viewmatch::NormalCloud::ConstPtr from_memo = memo.normals();
  const viewmatch::NormalCloud::ConstPtr from_stage = viewmatch::estimateNormals(scene, viewpoint, 5);
  std::size_t nan_normals = 0, facing = 0;
  for (const viewmatch::NormalCloud::ConstPtr& normals : {from_stage, from_memo}) {
    ASSERT_EQ(normals->size(), expected.size());
    EXPECT_EQ(normals->width, expected.width);
    EXPECT_EQ(normals->height, expected.height);
    EXPECT_EQ(normals->is_dense, expected.is_dense);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const pcl::Normal &a = (*normals)[i], &b = expected[i];
      ASSERT_EQ(std::memcmp(a.normal, b.normal, 3 * sizeof(float)), 0) << "normal of point " << i;
      ASSERT_EQ(std::memcmp(&a.curvature, &b.curvature, sizeof(float)), 0) << "curvature of point " << i;
    }
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    nan_normals += std::isnan(expected[i].normal_x) ? 1 : 0;
    const Eigen::Vector3f to_viewpoint = viewpoint - (*scene)[i].getVector3fMap();
    facing += expected[i].getNormalVector3fMap().dot(to_viewpoint) >= 0 ? 1 : 0;
  }
  EXPECT_EQ(nan_normals, 5u);                         // the non-finite points, and only they
  EXPECT_EQ(facing, expected.size() - nan_normals);  // all turned toward the sensor
}

// The command line refuses radii that cannot find anything; the library, given
// them by a program, finds nothing and does not fail.
TEST(RecognizeView, RadiiThatCannotWorkFindNothing) {
  const SceneFixture f(0.04f);
  viewmatch::SceneMemo memo(f.scene);
  for (const float radius : {0.0f, -1.0f}) {
    for (const viewmatch::GroupingMethod method :
         {viewmatch::GroupingMethod::Hough, viewmatch::GroupingMethod::GeometricConsistency}) {
      viewmatch::Params params;
      params.keypoints.model_ss = params.keypoints.scene_ss = radius;
      params.descriptors.radius = params.grouping.rf_rad = params.grouping.cg_size = radius;
      params.grouping.method = method;
      const viewmatch::ViewResult result = viewmatch::recognizeView(memo, f.view, params);
      EXPECT_TRUE(result.instances.empty()) << radius;
    }
  }
}

}  // namespace
