// The robust recognition module on a small synthetic scene: two instances of a
// bumpy patch and a different patch as distractor, seen by a sensor at the
// origin.
#include <gtest/gtest.h>

#include <pcl/common/transforms.h>

#include "pipeline/fine_refinement.h"
#include "pipeline/robust_recognition.h"
#include "testkit/synthetic.h"

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;

constexpr float kHalf = 0.04f;
constexpr float kSpacing = 0.002f;

// The patch faces +z in its own frame; its camera was above it.
const Eigen::Vector3f kViewpoint(0.0f, 0.0f, 0.5f);

// Both instances face the sensor at the origin (their +z towards it).
Eigen::Matrix4f firstPose() { return rigidPose(Eigen::Vector3f(0.2f, 0.1f, 1.0f), 35.0f, Eigen::Vector3f(-0.07f, 0.01f, -0.5f)); }
Eigen::Matrix4f secondPose() { return rigidPose(Eigen::Vector3f(-0.1f, 0.2f, 1.0f), -80.0f, Eigen::Vector3f(0.08f, -0.02f, -0.53f)); }

Cloud::Ptr sceneCloud(float scale) {
  const Cloud model = bumpySurface(kHalf, kSpacing);
  Cloud::Ptr scene(new Cloud);
  Cloud moved;
  for (const Eigen::Matrix4f& T : {firstPose(), secondPose()}) {
    pcl::transformPointCloud(model, moved, T);
    *scene += moved;
  }
  // The distractor, below the instances in the image.
  for (const auto& p : otherSurface(kHalf, kSpacing)) scene->push_back(pcl::PointXYZ(p.x, p.y - 0.1f, p.z - 0.5f));
  for (auto& p : scene->points) p.getVector3fMap() *= scale;
  return scene;
}

Cloud::Ptr scaled(const Cloud& cloud, float scale) {
  Cloud::Ptr out(new Cloud(cloud));
  for (auto& p : out->points) p.getVector3fMap() *= scale;
  return out;
}

// One view: the whole patch. Two views: the patch, and the patch without a
// corner seen from a little aside, in the same frame.
std::vector<viewmatch::ModelViewInput> views(int count, float scale) {
  const Cloud model = bumpySurface(kHalf, kSpacing);
  std::vector<viewmatch::ModelViewInput> out{{scaled(model, scale), kViewpoint * scale}};
  if (count > 1) {
    Cloud cut;
    for (const auto& p : model.points)
      if (p.x + p.y < 0.04f) cut.push_back(p);
    out.push_back({scaled(cut, scale), Eigen::Vector3f(0.05f, 0.0f, 0.5f) * scale});
  }
  return out;
}

// Index of the object whose pose is that truth (within 2 degrees and
// `tolerance`), or -1.
int findObject(const std::vector<viewmatch::Object>& objects, const Eigen::Matrix4f& truth, double tolerance) {
  for (std::size_t i = 0; i < objects.size(); ++i)
    if (rotationErrorDegrees(objects[i].T_scene_model, truth) < 2.0 &&
        translationError(objects[i].T_scene_model, truth) < tolerance)
      return static_cast<int>(i);
  return -1;
}

TEST(RobustRecognition, FindsExactlyTheTwoInstancesBesideADistractor) {
  const auto result = viewmatch::recognizeRobust(sceneCloud(1.0f), Eigen::Vector3f::Zero(), views(1, 1.0f));
  ASSERT_EQ(result.objects.size(), 2u);
  const int a = findObject(result.objects, firstPose(), 0.002);
  const int b = findObject(result.objects, secondPose(), 0.002);
  EXPECT_GE(a, 0);
  EXPECT_GE(b, 0);
  EXPECT_NE(a, b);
  ASSERT_EQ(result.views.size(), 1u);
  EXPECT_EQ(result.views[0].instances.size(), 2u);
  for (const auto& i : result.views[0].instances) {
    EXPECT_GT(i.fitness, 0.8);
    EXPECT_LT(i.rms, result.radii.fit_distance);
    EXPECT_GT(i.correspondences, 0);
  }
}

TEST(RobustRecognition, VerifierDropsAPoseFiveCentimetresOffAndKeepsTheTrueOne) {
  const auto input = views(1, 1.0f);
  const viewmatch::AutoRadii radii = viewmatch::deriveAutoRadii(input);
  const auto scene = viewmatch::prepareScene(sceneCloud(1.0f), Eigen::Vector3f::Zero(), radii);
  std::vector<viewmatch::PreparedView> prepared{viewmatch::prepareView(input[0].points, input[0].viewpoint, radii)};
  const auto surface = viewmatch::buildObjectSurface(prepared, radii);

  Eigen::Matrix4f off = firstPose();
  off(0, 3) += 0.05f;
  const auto wrong = viewmatch::verifyPose(scene, prepared[0], surface, off, radii, 0);
  EXPECT_FALSE(wrong.accepted);
  EXPECT_LT(wrong.surface_check.visibleFit(), radii.min_visible_fit);

  const auto right = viewmatch::verifyPose(scene, prepared[0], surface, firstPose(), radii, 0);
  EXPECT_TRUE(right.accepted);
  EXPECT_LT(rotationErrorDegrees(right.T_scene_model, firstPose()), 1.0);
  EXPECT_LT(translationError(right.T_scene_model, firstPose()), 0.001);
}

// The fine alignment from a pose a little off, as the reduced clouds leave it,
// and its limit: a step longer than a voxel is refused (the coarse pose stays).
TEST(FineRefinement, AlignsAPoseALittleOffAndRefusesStepsLongerThanAVoxel) {
  const auto input = views(1, 1.0f);
  const viewmatch::AutoRadii derived = viewmatch::deriveAutoRadii(input);
  const Cloud::Ptr scene = sceneCloud(1.0f);
  const Eigen::Matrix4f truth = firstPose();
  // 3 mm along the patch's normal and a degree about it.
  Eigen::Matrix4f off = rigidPose(truth.block<3, 1>(0, 2), 1.0f, Eigen::Vector3f::Zero()) * truth;
  off.block<3, 1>(0, 3) += 0.003f * truth.block<3, 1>(0, 2);
  struct Case {
    const char* name;
    double leaf;
    bool aligned;
  };
  // With a 2.5 mm voxel the same step is longer than the voxel.
  const Case cases[] = {{"derived voxel", derived.leaf, true}, {"2.5 mm voxel", 0.0025, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    viewmatch::AutoRadii radii = derived;
    radii.leaf = c.leaf;
    ASSERT_GT(viewmatch::fineLeaf(radii) * 2.0, 0.003);  // the step is within the first pairing distance
    const auto around = viewmatch::fineSceneAround(*scene, Eigen::Vector3f::Zero(),
                                                   truth.block<3, 1>(0, 3), 0.5 * radii.diameter + radii.leaf, radii);
    const auto view = viewmatch::fineView(*input[0].points, input[0].viewpoint, radii);
    const Eigen::Matrix4f refined = viewmatch::refineFinely(around, *view, off, Eigen::Vector3f::Zero(), radii);
    if (c.aligned) {
      EXPECT_LT(rotationErrorDegrees(refined, truth), 0.1);
      EXPECT_LT(translationError(refined, truth), 0.0002);
    } else {
      EXPECT_TRUE(refined == off);
    }
  }
}

TEST(RobustRecognition, TwoViewsFindingOneInstanceMergeIntoOneObject) {
  const auto result = viewmatch::recognizeRobust(sceneCloud(1.0f), Eigen::Vector3f::Zero(), views(2, 1.0f));
  EXPECT_TRUE(result.surface.shared_frame);
  ASSERT_EQ(result.objects.size(), 2u);
  for (const auto& o : result.objects) EXPECT_EQ(o.views, (std::vector<int>{0, 1}));
  EXPECT_GE(findObject(result.objects, firstPose(), 0.002), 0);
  EXPECT_GE(findObject(result.objects, secondPose(), 0.002), 0);
  for (const auto& v : result.views) EXPECT_EQ(v.instances.size(), 2u);
}

TEST(RobustRecognition, MillimetresGiveTheSameObjectsAsMetres) {
  const auto metres = viewmatch::recognizeRobust(sceneCloud(1.0f), Eigen::Vector3f::Zero(), views(1, 1.0f));
  const auto millimetres = viewmatch::recognizeRobust(sceneCloud(1000.0f), Eigen::Vector3f::Zero(), views(1, 1000.0f));
  EXPECT_NEAR(millimetres.radii.leaf, 1000.0 * metres.radii.leaf, 1e-3 * millimetres.radii.leaf);
  ASSERT_EQ(metres.objects.size(), 2u);
  ASSERT_EQ(millimetres.objects.size(), metres.objects.size());
  for (const auto& o : metres.objects) {
    Eigen::Matrix4f in_mm = o.T_scene_model;
    in_mm.topRightCorner<3, 1>() *= 1000.0f;
    // The same object, to a tenth of a millimetre and a tenth of a degree.
    const int k = findObject(millimetres.objects, in_mm, 0.1);
    ASSERT_GE(k, 0);
    EXPECT_LT(rotationErrorDegrees(millimetres.objects[static_cast<std::size_t>(k)].T_scene_model, in_mm), 0.1);
  }
}

// With views in one frame, an object that two views' own matches find is
// reported by every view that sees it, at the object's pose, and not by a view
// whose surface is mostly not in the scene; an object one view found is
// reported by that view alone.
TEST(RobustRecognition, EveryViewThatSeesAnObjectTwoViewsFoundReportsIt) {
  const Cloud model = bumpySurface(kHalf, kSpacing);
  auto input = views(2, 1.0f);
  Cloud::Ptr other_cut(new Cloud), behind(new Cloud);
  for (const auto& p : model.points) {
    if (p.x - p.y < 0.04f) other_cut->push_back(p);
    // Most of the patch, and two surfaces 5 and 8 cm behind it that are
    // never in the scene: what the sensor could see of the view fits, but the
    // scene holds only a third of the view.
    if (p.x > -0.01f) {
      behind->push_back(p);
      behind->push_back(pcl::PointXYZ(p.x, p.y, p.z - 0.05f));
      behind->push_back(pcl::PointXYZ(p.x, p.y, p.z - 0.08f));
    }
  }
  input.push_back({other_cut, Eigen::Vector3f(0.0f, 0.05f, 0.5f)});
  input.push_back({behind, kViewpoint});
  const auto hypothesis = [](const Eigen::Matrix4f& T) {
    viewmatch::Hypothesis h;
    h.T_scene_model = T;
    h.inliers = 10;
    return h;
  };
  viewmatch::RobustOptions options;
  // Views 0 and 1 find the first instance, only view 0 the second.
  options.given_hypotheses = {{hypothesis(firstPose()), hypothesis(secondPose())}, {hypothesis(firstPose())}, {}, {}};

  const auto result = viewmatch::recognizeRobust(sceneCloud(1.0f), Eigen::Vector3f::Zero(), input, options);
  ASSERT_TRUE(result.surface.shared_frame);
  ASSERT_EQ(result.objects.size(), 2u);
  const int first = findObject(result.objects, firstPose(), 0.002);
  const int second = findObject(result.objects, secondPose(), 0.002);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  const viewmatch::Object& agreed = result.objects[static_cast<std::size_t>(first)];
  EXPECT_EQ(agreed.views, (std::vector<int>{0, 1}));
  EXPECT_EQ(result.objects[static_cast<std::size_t>(second)].views, (std::vector<int>{0}));
  ASSERT_EQ(result.views.size(), 4u);
  EXPECT_EQ(result.views[0].instances.size(), 2u);
  ASSERT_EQ(result.views[1].instances.size(), 1u);
  EXPECT_FALSE(result.views[1].instances[0].from_object);
  ASSERT_EQ(result.views[2].instances.size(), 1u);
  EXPECT_TRUE(result.views[2].instances[0].from_object);
  EXPECT_TRUE(result.views[2].instances[0].T_scene_model == agreed.T_scene_model);
  EXPECT_TRUE(result.views[3].instances.empty());

  // Asked for one agreeing view only, the second object reaches view 2 too.
  options.min_views_to_propagate = 1;
  const auto single = viewmatch::recognizeRobust(sceneCloud(1.0f), Eigen::Vector3f::Zero(), input, options);
  EXPECT_EQ(single.views[2].instances.size(), 2u);
  EXPECT_EQ(single.views[1].instances.size(), 2u);

  // Asked for three quarters of the views, neither object is spread: both
  // still stand, reported by the views that found them.
  options.min_views_to_propagate = 2;
  options.min_share_to_propagate = 0.75;
  const auto most = viewmatch::recognizeRobust(sceneCloud(1.0f), Eigen::Vector3f::Zero(), input, options);
  EXPECT_EQ(most.objects.size(), 2u);
  EXPECT_EQ(most.views[0].instances.size(), 2u);
  EXPECT_EQ(most.views[1].instances.size(), 1u);
  EXPECT_TRUE(most.views[2].instances.empty());
}

}  // namespace
