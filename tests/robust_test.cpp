// The robust recognition module on a small synthetic scene: two instances of a
// bumpy patch and a different patch as distractor, seen by a sensor at the
// origin.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pcl/common/transforms.h>
#include <pcl/features/fpfh.h>
#include <pcl/search/kdtree.h>

#include "robust/recognition.h"
#include "robust/scene/fpfh.h"
#include "robust/scene/voxel_key.h"
#include "robust/verification/fine_refinement.h"
#include "common/mesh.h"
#include "common/depth_camera.h"
#include "common/mesh_readers/load_mesh.h"
#include "common/model_views.h"
#include "common/primitives.h"
#include "common/ray_caster.h"
#include "robust/verification/verification.h"
#include "testkit/synthetic.h"

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;

constexpr float kHalf = 0.04f;
constexpr float kSpacing = 0.002f;

// The patch faces +z in its own frame; its camera was above it.
const Eigen::Vector3f kViewpoint(0.0f, 0.0f, 0.5f);

Cloud::Ptr sceneCloud(float scale) {
  const Cloud model = bumpySurface(kHalf, kSpacing);
  Cloud::Ptr scene(new Cloud);
  Cloud moved;
  for (const Eigen::Matrix4f& T : {firstPatchPose(), secondPatchPose()}) {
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
  const int a = findObject(result.objects, firstPatchPose(), 0.002);
  const int b = findObject(result.objects, secondPatchPose(), 0.002);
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

// The stage split in processor seconds is given whether or not the poses are
// verified.
TEST(RobustRecognition, GivesItsStageSplitWithAndWithoutVerification) {
  for (const bool verify : {true, false}) {
    viewmatch::RobustOptions options;
    options.verify = verify;
    const auto result = viewmatch::recognizeRobust(sceneCloud(1.0f), Eigen::Vector3f::Zero(), views(1, 1.0f), options);
    EXPECT_GT(result.timings.matching, 0.0) << "verify " << verify;
    EXPECT_GT(result.timings.ransac, 0.0) << "verify " << verify;
  }
}

TEST(RobustRecognition, VerifierDropsAPoseFiveCentimetresOffAndKeepsTheTrueOne) {
  const auto input = views(1, 1.0f);
  const viewmatch::AutoRadii radii = viewmatch::deriveAutoRadii(input);
  const auto scene = viewmatch::prepareScene(sceneCloud(1.0f), Eigen::Vector3f::Zero(), radii);
  std::vector<viewmatch::PreparedView> prepared{viewmatch::prepareView(input[0].points, input[0].viewpoint, radii)};
  const auto surface = viewmatch::buildObjectSurface(prepared, radii);

  Eigen::Matrix4f off = firstPatchPose();
  off(0, 3) += 0.05f;
  const auto wrong = viewmatch::verifyPose(scene, prepared[0], surface, off, radii, 0);
  EXPECT_FALSE(wrong.accepted);
  EXPECT_LT(wrong.surface_check.visibleFit(), radii.min_visible_fit);

  const auto right = viewmatch::verifyPose(scene, prepared[0], surface, firstPatchPose(), radii, 0);
  EXPECT_TRUE(right.accepted);
  EXPECT_LT(rotationErrorDegrees(right.T_scene_model, firstPatchPose()), 1.0);
  EXPECT_LT(translationError(right.T_scene_model, firstPatchPose()), 0.001);
}

// The fine alignment from a pose a little off, as the reduced clouds leave it,
// and its limit: a step longer than a voxel is refused (the coarse pose stays).
TEST(FineRefinement, AlignsAPoseALittleOffAndRefusesStepsLongerThanAVoxel) {
  const auto input = views(1, 1.0f);
  const viewmatch::AutoRadii derived = viewmatch::deriveAutoRadii(input);
  const Cloud::Ptr scene = sceneCloud(1.0f);
  const Eigen::Matrix4f truth = firstPatchPose();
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
  EXPECT_GE(findObject(result.objects, firstPatchPose(), 0.002), 0);
  EXPECT_GE(findObject(result.objects, secondPatchPose(), 0.002), 0);
  for (const auto& v : result.views) EXPECT_EQ(v.instances.size(), 2u);
}

// Six views of the patch in one frame: the whole of it from above, and four
// halves and a corner cut off, each from a little aside over its part.
std::vector<viewmatch::ModelViewInput> sixViews() {
  const Cloud model = bumpySurface(kHalf, kSpacing);
  std::vector<viewmatch::ModelViewInput> out{{scaled(model, 1.0f), kViewpoint}};
  const auto part = [&model](const std::function<bool(const pcl::PointXYZ&)>& keep) {
    Cloud::Ptr cloud(new Cloud);
    for (const auto& p : model.points)
      if (keep(p)) cloud->push_back(p);
    return cloud;
  };
  out.push_back({part([](const pcl::PointXYZ& p) { return p.x < 0.02f; }), Eigen::Vector3f(-0.05f, 0.0f, 0.5f)});
  out.push_back({part([](const pcl::PointXYZ& p) { return p.x > -0.02f; }), Eigen::Vector3f(0.05f, 0.0f, 0.5f)});
  out.push_back({part([](const pcl::PointXYZ& p) { return p.y < 0.02f; }), Eigen::Vector3f(0.0f, -0.05f, 0.5f)});
  out.push_back({part([](const pcl::PointXYZ& p) { return p.y > -0.02f; }), Eigen::Vector3f(0.0f, 0.05f, 0.5f)});
  out.push_back({part([](const pcl::PointXYZ& p) { return p.x + p.y < 0.04f; }), Eigen::Vector3f(-0.04f, -0.04f, 0.5f)});
  return out;
}

// With more views in one frame than search, only the searching views' own
// matches find objects; every other view reports each object at its pose,
// its own matches agreeing with it. Every view searching finds the same poses.
TEST(RobustRecognition, ViewsThatDoNotSearchReportWhatTheirMatchesAgreeWith) {
  const auto input = sixViews();
  viewmatch::RobustOptions options;
  options.search_views = 2;
  const viewmatch::PreparedObject object = viewmatch::prepareObject(input, viewmatch::deriveAutoRadii(input));
  const std::vector<char> searching = viewmatch::searchingViews(object, options.search_views);
  ASSERT_EQ(std::count(searching.begin(), searching.end(), 1), 2);
  EXPECT_EQ(searching[0], 1);

  const auto result = viewmatch::recognizeRobust(sceneCloud(1.0f), Eigen::Vector3f::Zero(), input, options);
  ASSERT_TRUE(result.surface.shared_frame);
  ASSERT_EQ(result.objects.size(), 2u);
  for (const Eigen::Matrix4f& truth : {firstPatchPose(), secondPatchPose()})
    EXPECT_GE(findObject(result.objects, truth, 0.002), 0);
  for (const auto& o : result.objects) {
    for (const int v : o.views) EXPECT_EQ(searching[static_cast<std::size_t>(v)], 1) << v;
    EXPECT_EQ(o.reported_by.size(), input.size());
  }
  ASSERT_EQ(result.views.size(), input.size());
  for (std::size_t v = 0; v < input.size(); ++v) {
    if (searching[v]) continue;
    EXPECT_EQ(result.views[v].hypotheses, 0) << v;
    EXPECT_GT(result.views[v].matches, 0) << v;
    ASSERT_EQ(result.views[v].instances.size(), 2u) << v;
    for (const auto& i : result.views[v].instances) {
      EXPECT_TRUE(i.from_object);
      EXPECT_GE(i.correspondences, result.radii.min_match_inliers) << v;
      EXPECT_GE(i.matched.size(), static_cast<std::size_t>(i.correspondences));
      EXPECT_TRUE(i.T_scene_model == result.objects[static_cast<std::size_t>(i.object)].T_scene_model);
    }
  }

  options.search_views = 0;
  const auto every = viewmatch::recognizeRobust(sceneCloud(1.0f), Eigen::Vector3f::Zero(), input, options);
  ASSERT_EQ(every.objects.size(), 2u);
  for (const auto& o : result.objects) {
    const int k = findObject(every.objects, o.T_scene_model, 0.001);
    ASSERT_GE(k, 0);
    EXPECT_GT(every.objects[static_cast<std::size_t>(k)].views.size(), o.views.size());
  }
}

// Kept on request, the stages' intermediate results change nothing: each
// searching view's matches and RANSAC's poses in the order the candidates
// verify them, and every merged object with what became of it.
TEST(RobustRecognition, ATraceKeepsWhatTheStagesPassedOnAndChangesNothing) {
  const auto input = sixViews();
  viewmatch::RobustOptions options;
  options.search_views = 2;
  const auto plain = viewmatch::recognizeRobust(sceneCloud(1.0f), Eigen::Vector3f::Zero(), input, options);
  EXPECT_TRUE(plain.trace.searching.empty());
  EXPECT_TRUE(plain.trace.merged.empty());
  options.trace = true;
  const auto traced = viewmatch::recognizeRobust(sceneCloud(1.0f), Eigen::Vector3f::Zero(), input, options);
  ASSERT_EQ(traced.objects.size(), plain.objects.size());
  for (std::size_t k = 0; k < plain.objects.size(); ++k) {
    EXPECT_TRUE(traced.objects[k].T_scene_model == plain.objects[k].T_scene_model);
    EXPECT_EQ(traced.objects[k].score, plain.objects[k].score);
  }
  const viewmatch::RobustTrace& trace = traced.trace;
  ASSERT_EQ(trace.searching.size(), input.size());
  ASSERT_EQ(trace.hypotheses.size(), input.size());
  ASSERT_EQ(trace.matches.size(), input.size());
  std::size_t next = 0;
  for (std::size_t v = 0; v < input.size(); ++v) {
    SCOPED_TRACE("view " + std::to_string(v));
    if (!trace.searching[v]) {
      EXPECT_TRUE(trace.hypotheses[v].empty());
      EXPECT_TRUE(trace.matches[v].empty());
      continue;
    }
    EXPECT_EQ(static_cast<int>(trace.matches[v].size()), traced.views[v].matches);
    ASSERT_EQ(static_cast<int>(trace.hypotheses[v].size()), traced.views[v].hypotheses);
    for (const viewmatch::Hypothesis& h : trace.hypotheses[v]) {
      ASSERT_LT(next, traced.candidates.size());
      EXPECT_EQ(traced.candidates[next].view, static_cast<int>(v));
      EXPECT_EQ(traced.candidates[next].correspondences, h.inliers);
      ++next;
    }
  }
  // Then the voted poses, each verified with a view.
  ASSERT_LT(next, traced.candidates.size());
  for (; next < traced.candidates.size(); ++next) {
    EXPECT_GT(traced.candidates[next].votes, 0);
    EXPECT_GE(traced.candidates[next].view, 0);
  }
  std::size_t reported = 0;
  for (const auto& m : trace.merged)
    if (m.fate == viewmatch::ObjectFate::reported) {
      ++reported;
      EXPECT_GE(m.object.score, options.min_score);
    }
  EXPECT_EQ(reported, traced.objects.size());
}

// Which views search: the directions farthest apart, then, between directions
// alike, the views farthest apart in order.
TEST(SearchingViews, AreSpreadOverTheDirectionsTheViewsWereTakenFrom) {
  const auto object = [](const std::vector<Eigen::Vector3f>& viewpoints) {
    viewmatch::PreparedObject o;
    for (const auto& p : viewpoints) {
      viewmatch::PreparedView v;
      v.viewpoint = p;
      o.views.push_back(v);
    }
    o.surface.centre = Eigen::Vector3f(0.0f, 0.0f, 1.0f);
    return o;
  };
  std::vector<Eigen::Vector3f> ring, alike(10, Eigen::Vector3f(0.0f, 0.0f, 2.0f));
  for (int k = 0; k < 8; ++k)
    ring.push_back(Eigen::Vector3f(std::cos(0.25f * 3.14159265f * k), std::sin(0.25f * 3.14159265f * k), 1.0f));
  const auto picked = [](const std::vector<char>& searching) {
    std::vector<int> out;
    for (std::size_t v = 0; v < searching.size(); ++v)
      if (searching[v]) out.push_back(static_cast<int>(v));
    return out;
  };
  const struct {
    const char* what;
    std::vector<Eigen::Vector3f> viewpoints;
    int count;
    std::vector<int> expected;
  } cases[] = {
      {"ring, two", ring, 2, {0, 4}},
      {"ring, four", ring, 4, {0, 2, 4, 6}},
      {"one direction, three", alike, 3, {0, 4, 9}},
      {"as many as the views", ring, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"more than the views", ring, 20, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"none asked: every view", ring, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const auto& c : cases) EXPECT_EQ(picked(viewmatch::searchingViews(object(c.viewpoints), c.count)), c.expected) << c.what;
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
  // Which views report what, whatever the objects' scores (one view of four
  // alone scores low).
  options.min_score = 0;
  // Views 0 and 1 find the first instance, only view 0 the second.
  options.given_hypotheses = {{hypothesis(firstPatchPose()), hypothesis(secondPatchPose())}, {hypothesis(firstPatchPose())}, {}, {}};

  const auto result = viewmatch::recognizeRobust(sceneCloud(1.0f), Eigen::Vector3f::Zero(), input, options);
  ASSERT_TRUE(result.surface.shared_frame);
  ASSERT_EQ(result.objects.size(), 2u);
  const int first = findObject(result.objects, firstPatchPose(), 0.002);
  const int second = findObject(result.objects, secondPatchPose(), 0.002);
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

// Surfaces sampled with their normals, for the fit's constraint.
struct Sampled {
  std::vector<Eigen::Vector3f> points, normals;
  void add(const Eigen::Vector3f& p, const Eigen::Vector3f& n) { points.push_back(p), normals.push_back(n.normalized()); }
};

Sampled plane() {
  Sampled s;
  for (int i = 0; i < 20; ++i)
    for (int j = 0; j < 20; ++j) s.add({0.005f * i, 0.005f * j, 0.0f}, Eigen::Vector3f::UnitZ());
  return s;
}

// Faces x = 0, y = 0 (and z = 0 when `faces` is 3) of a 10 cm cube's corner.
Sampled cubeCorner(int faces) {
  Sampled s;
  for (int i = 0; i < 20; ++i)
    for (int j = 0; j < 20; ++j) {
      const float a = 0.005f * i, b = 0.005f * j;
      s.add({0.0f, a, b}, Eigen::Vector3f::UnitX());
      s.add({a, 0.0f, b}, Eigen::Vector3f::UnitY());
      if (faces == 3) s.add({a, b, 0.0f}, Eigen::Vector3f::UnitZ());
    }
  return s;
}

Sampled cylinder() {
  Sampled s;
  for (int i = 0; i < 36; ++i)
    for (int j = 0; j < 10; ++j) {
      const float a = static_cast<float>(i) * 0.1745f;
      const Eigen::Vector3f n(std::cos(a), std::sin(a), 0.0f);
      s.add(0.03f * n + Eigen::Vector3f(0, 0, 0.01f * j), n);
    }
  return s;
}

Sampled sphere() {
  Sampled s;
  for (int i = 1; i < 18; ++i)
    for (int j = 0; j < 36; ++j) {
      const float t = static_cast<float>(i) * 0.1745f, f = static_cast<float>(j) * 0.1745f;
      const Eigen::Vector3f n(std::sin(t) * std::cos(f), std::sin(t) * std::sin(f), std::cos(t));
      s.add(0.05f * n, n);
    }
  return s;
}

Sampled bumpy() {
  Sampled s;
  const Cloud model = bumpySurface(kHalf, kSpacing);
  const auto prepared = viewmatch::prepareView(Cloud::Ptr(new Cloud(model)), kViewpoint,
                                               viewmatch::deriveAutoRadii(views(1, 1.0f)));
  for (const auto& p : prepared.cloud->points) s.add(p.getVector3fMap(), p.getNormalVector3fMap());
  return s;
}

// A motion that keeps every point on its surface (a plane slides, two faces
// slide along their edge, a cylinder turns and slides, a sphere turns) leaves
// the fit unconstrained; three faces of a corner and a bumpy patch pin it down.
TEST(FitConstraint, IsNearZeroExactlyWhenAMotionKeepsTheSurfaceOnItself) {
  struct Case {
    const char* name;
    Sampled surface;
    bool constrained;
  };
  const viewmatch::AutoRadii radii = viewmatch::deriveAutoRadii(views(1, 1.0f));
  const Case cases[] = {{"plane", plane(), false},           {"two faces", cubeCorner(2), false},
                        {"cylinder", cylinder(), false},     {"sphere", sphere(), false},
                        {"three faces", cubeCorner(3), true}, {"bumpy patch", bumpy(), true}};
  for (const Case& c : cases) {
    const double constraint = viewmatch::fitConstraint(c.surface.points, c.surface.normals);
    EXPECT_EQ(constraint >= radii.min_constraint, c.constrained) << c.name << ": " << constraint;
    if (!c.constrained) {
      EXPECT_LT(constraint, 1e-6) << c.name;
    }
  }
  // Turned and moved, the same surface is as constrained.
  Sampled turned;
  const Eigen::Matrix4f T = firstPatchPose();
  const Sampled corner = cubeCorner(3);
  for (std::size_t i = 0; i < corner.points.size(); ++i)
    turned.add(T.topLeftCorner<3, 3>() * corner.points[i] + T.topRightCorner<3, 1>(), T.topLeftCorner<3, 3>() * corner.normals[i]);
  EXPECT_NEAR(viewmatch::fitConstraint(turned.points, turned.normals),
              viewmatch::fitConstraint(corner.points, corner.normals), 1e-4);
  EXPECT_EQ(viewmatch::fitConstraint({}, {}), 0.0);
}

// A flat view fits the scene's flat surfaces anywhere: at a pose that places
// it on a wall of the scene exactly, it is still no object, while the bumpy
// patch at its true pose is one.
TEST(RobustRecognition, AFlatViewOnAFlatSurfaceIsNoObject) {
  Cloud::Ptr scene = sceneCloud(1.0f);
  // A 30 x 30 cm wall 1.2 m from the sensor (which looks along -z), facing
  // it, beside the patches.
  for (int i = 0; i < 150; ++i)
    for (int j = 0; j < 150; ++j) scene->push_back(pcl::PointXYZ(0.3f + 0.002f * i, -0.15f + 0.002f * j, -1.2f));
  Cloud::Ptr flat(new Cloud);
  for (int i = 0; i < 40; ++i)
    for (int j = 0; j < 40; ++j) flat->push_back(pcl::PointXYZ(-0.04f + 0.002f * i, -0.04f + 0.002f * j, 0.0f));
  // The flat view's camera is above it (+z): moved onto the wall, it faces the sensor.
  Eigen::Matrix4f on_wall = Eigen::Matrix4f::Identity();
  on_wall(0, 3) = 0.45f;
  on_wall(2, 3) = -1.2f;
  struct Case {
    const char* name;
    std::vector<viewmatch::ModelViewInput> input;
    Eigen::Matrix4f pose;
    std::size_t objects;
  };
  const Case cases[] = {{"flat view on the wall", {{flat, kViewpoint}}, on_wall, 0},
                        {"bumpy patch at its pose", views(1, 1.0f), firstPatchPose(), 1}};
  for (const Case& c : cases) {
    viewmatch::RobustOptions options;
    options.given_hypotheses = {{viewmatch::Hypothesis{c.pose, 10, {}}}};
    options.min_score = 0;  // the constraint alone decides here
    const auto result = viewmatch::recognizeRobust(scene, Eigen::Vector3f::Zero(), c.input, options);
    ASSERT_EQ(result.candidates.size(), 1u) << c.name;
    EXPECT_TRUE(result.candidates[0].accepted) << c.name << ": the verifier alone takes it";
    EXPECT_EQ(result.objects.size(), c.objects) << c.name;
    EXPECT_EQ(result.views[0].instances.size(), c.objects) << c.name;
  }
}

}  // namespace

namespace {

// The nearest point within `bound` by looking at every point; ties to the lower index.
int nearestByScan(const pcl::PointCloud<pcl::PointNormal>& cloud, const Eigen::Vector3f& q, double bound, float& d2) {
  int best = -1;
  float best_d = static_cast<float>(bound * bound);
  for (int i = 0; i < static_cast<int>(cloud.size()); ++i) {
    const float d = (cloud[static_cast<std::size_t>(i)].getVector3fMap() - q).squaredNorm();
    if (d < best_d) best_d = d, best = i;
  }
  d2 = best_d;
  return best;
}

struct GridCase {
  const char* name;
  float spread;  // the clouds' extent over the grid's bound: wide clouds take the hashed cells
  bool duplicates;  // every point twice: ties go to the lower index
};

class PointGridCases : public ::testing::TestWithParam<GridCase> {};

// 400 points spread over `c.spread` bounds (each twice with duplicates).
pcl::PointCloud<pcl::PointNormal> gridCloud(const GridCase& c, double bound, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  pcl::PointCloud<pcl::PointNormal> cloud;
  for (int i = 0; i < 400; ++i) {
    pcl::PointNormal p;
    p.getVector3fMap() = Eigen::Vector3f(u(rng), u(rng), u(rng)) * static_cast<float>(bound) * c.spread;
    cloud.push_back(p);
    if (c.duplicates) cloud.push_back(p);
  }
  return cloud;
}

}  // namespace

// The grid answers exactly as a scan of every point, whether its cells are a
// dense box (a compact cloud) or hashed (a few points far apart), including
// which of two equally near points it gives.
TEST_P(PointGridCases, NearestIsTheScansNearest) {
  const GridCase& c = GetParam();
  const double bound = 0.01;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const pcl::PointCloud<pcl::PointNormal> cloud = gridCloud(c, bound, rng);
  const viewmatch::PointGrid grid(cloud, bound);
  int found = 0;
  for (int k = 0; k < 2000; ++k) {
    // Queries on the points themselves and between them, inside and beyond the cloud.
    const Eigen::Vector3f q =
        k % 2 ? Eigen::Vector3f(cloud[static_cast<std::size_t>(k) % cloud.size()].getVector3fMap())
              : Eigen::Vector3f(Eigen::Vector3f(u(rng), u(rng), u(rng)) * static_cast<float>(bound) * c.spread * 1.2f);
    float d_grid = 0, d_scan = 0;
    const int from_grid = grid.nearest(q, d_grid);
    const int from_scan = nearestByScan(cloud, q, bound, d_scan);
    ASSERT_EQ(from_grid, from_scan) << "query " << k;
    if (from_scan >= 0) {
      ASSERT_EQ(d_grid, d_scan) << "query " << k;
      ++found;
    }
  }
  EXPECT_GE(found, 1000);  // at least the queries on points find one
}

// The radius query gives every point within the bound, each once, with its
// squared distance, in both layouts.
TEST_P(PointGridCases, WithinIsTheScansPointsInside) {
  const GridCase& c = GetParam();
  const double bound = 0.01;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const pcl::PointCloud<pcl::PointNormal> cloud = gridCloud(c, bound, rng);
  const viewmatch::PointGrid grid(cloud, bound);
  std::vector<viewmatch::GridNeighbour> near;
  std::size_t found = 0;
  for (int k = 0; k < 400; ++k) {
    const Eigen::Vector3f q = cloud[static_cast<std::size_t>(k) % cloud.size()].getVector3fMap() +
                              Eigen::Vector3f(u(rng), u(rng), u(rng)) * static_cast<float>(bound) * 0.5f;
    grid.within(q, near);
    std::vector<std::pair<int, float>> got, expected;
    for (const auto& g : near) got.emplace_back(g.index, g.d2);
    for (int i = 0; i < static_cast<int>(cloud.size()); ++i) {
      const Eigen::Vector3f e = q - cloud[static_cast<std::size_t>(i)].getVector3fMap();
      const float d2 = e.x() * e.x() + e.y() * e.y() + e.z() * e.z();
      if (d2 < static_cast<float>(bound * bound)) expected.emplace_back(i, d2);
    }
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, expected) << "query " << k;
    found += got.size();
  }
  EXPECT_GE(found, 400u);  // every query lies within half the bound of a point
}

INSTANTIATE_TEST_SUITE_P(Layouts, PointGridCases,
                         ::testing::Values(GridCase{"compact", 6.0f, false}, GridCase{"compact_ties", 6.0f, true},
                                           GridCase{"wide", 4000.0f, false}, GridCase{"wide_ties", 4000.0f, true}),
                         [](const ::testing::TestParamInfo<GridCase>& info) { return std::string(info.param.name); });

// Cells within 2^20 of the origin on every axis get distinct keys, ordered as
// the cells; beyond that a coordinate wraps, so a cell shares its key only
// with cells 2^21 away, never with its neighbours.
TEST(VoxelKey, DistinctCellsGetDistinctKeysAndWrapPastTheEdge) {
  using viewmatch::voxelKey;
  const long edge = 1L << 20;
  const long coords[] = {-edge, -edge + 1, -2, -1, 0, 1, 2, edge - 2, edge - 1};
  std::vector<std::uint64_t> keys;
  for (const long x : coords)
    for (const long y : coords)
      for (const long z : coords) keys.push_back(voxelKey(x, y, z));
  for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_LT(keys[i - 1], keys[i]) << i;

  EXPECT_EQ(voxelKey(edge, 0, 0), voxelKey(-edge, 0, 0));
  EXPECT_EQ(voxelKey(0, -edge - 1, 0), voxelKey(0, edge - 1, 0));
  EXPECT_EQ(voxelKey(0, 0, 3 * edge + 5), voxelKey(0, 0, -edge + 5));
  EXPECT_NE(voxelKey(edge - 1, 0, 0), voxelKey(edge, 0, 0));
  EXPECT_NE(voxelKey(0, 0, -edge), voxelKey(0, 0, -edge - 1));

  EXPECT_EQ(viewmatch::voxelCell(-0.5f, 1.0), -1);
  EXPECT_EQ(viewmatch::voxelCell(0.0f, 0.25), 0);
  EXPECT_EQ(viewmatch::voxelCell(0.99f, 0.25), 3);
  EXPECT_EQ(voxelKey(Eigen::Vector3f(0.3f, -0.3f, 1.2f), 0.25), voxelKey(1, -2, 4));
}

namespace {

// Matches i -> i between `model` and the cloud it becomes under a rigid motion,
// as the hypothesis stage sees them.
struct MatchedPair {
  viewmatch::PreparedView view;
  viewmatch::PreparedScene scene;
  std::vector<viewmatch::Match> matches;
};

MatchedPair matchedPair(const pcl::PointCloud<pcl::PointNormal>& model, const Eigen::Matrix4f& T_scene_model,
                        bool normals_turn_with_it, unsigned seed) {
  MatchedPair m;
  m.view.cloud.reset(new pcl::PointCloud<pcl::PointNormal>(model));
  m.view.diameter = 0.1 * std::sqrt(3.0);
  m.scene.cloud.reset(new pcl::PointCloud<pcl::PointNormal>);
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  const Eigen::Matrix3f R = T_scene_model.topLeftCorner<3, 3>();
  for (std::size_t i = 0; i < model.size(); ++i) {
    pcl::PointNormal p;
    p.getVector3fMap() = R * model[i].getVector3fMap() + T_scene_model.topRightCorner<3, 1>();
    Eigen::Vector3f n = R * model[i].getNormalVector3fMap();
    // Otherwise each normal turned a right angle of its own, about a random axis.
    if (!normals_turn_with_it) n = n.cross(Eigen::Vector3f(g(rng), g(rng), g(rng))).normalized();
    p.getNormalVector3fMap() = n;
    m.scene.cloud->push_back(p);
    m.matches.push_back(viewmatch::Match{static_cast<int>(i), static_cast<int>(i), 0.0f});
  }
  return m;
}

// `count` points in a 10 cm cube, each with a normal of its own.
pcl::PointCloud<pcl::PointNormal> scatteredPoints(int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.05f, 0.05f);
  std::normal_distribution<float> g(0.0f, 1.0f);
  pcl::PointCloud<pcl::PointNormal> model;
  for (int i = 0; i < count; ++i) {
    pcl::PointNormal p;
    p.getVector3fMap() = Eigen::Vector3f(u(rng), u(rng), u(rng));
    p.getNormalVector3fMap() = Eigen::Vector3f(g(rng), g(rng), g(rng)).normalized();
    model.push_back(p);
  }
  return model;
}

}  // namespace

// Matches whose positions a rigid motion explains are one instance only when
// their normals turn with it: where each scene normal turned its own way, the
// distances alone would still give the pose, and no pose may come of them.
TEST(PoseHypotheses, NeedTheNormalsToTurnWithThePositions) {
  const pcl::PointCloud<pcl::PointNormal> model = scatteredPoints(40, 3);
  Eigen::Matrix4f truth = Eigen::Matrix4f::Identity();
  truth.topLeftCorner<3, 3>() = Eigen::AngleAxisf(0.7f, Eigen::Vector3f(1, 2, 3).normalized()).toRotationMatrix();
  truth.topRightCorner<3, 1>() = Eigen::Vector3f(0.3f, -0.1f, 0.8f);
  viewmatch::AutoRadii radii = viewmatch::deriveAutoRadii(0.002, 0.1 * std::sqrt(3.0));
  radii.min_match_inliers = 30;  // three in four of the matches

  const MatchedPair rigid = matchedPair(model, truth, true, 1);
  const auto found = viewmatch::generateHypotheses(rigid.scene, rigid.view, rigid.matches, radii);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].inliers, 40);
  EXPECT_TRUE(found[0].T_scene_model.isApprox(truth, 1e-4f)) << found[0].T_scene_model;

  for (unsigned seed = 1; seed <= 5; ++seed) {
    SCOPED_TRACE(seed);
    const MatchedPair twisted = matchedPair(model, truth, false, seed);
    EXPECT_TRUE(viewmatch::generateHypotheses(twisted.scene, twisted.view, twisted.matches, radii).empty());
  }
}

// A model keypoint matched to two scene points a fraction of the pair tolerance
// apart (neighbouring scene keypoints with like descriptors) is one place: the
// pose takes it once, by the better match.
TEST(PoseHypotheses, TakeAKeypointsMatchesToOnePlaceOnce) {
  const pcl::PointCloud<pcl::PointNormal> model = scatteredPoints(40, 4);
  Eigen::Matrix4f truth = Eigen::Matrix4f::Identity();
  truth.topRightCorner<3, 1>() = Eigen::Vector3f(0.2f, 0.1f, 0.9f);
  const viewmatch::AutoRadii radii = viewmatch::deriveAutoRadii(0.002, 0.1 * std::sqrt(3.0));
  MatchedPair pair = matchedPair(model, truth, true, 1);
  const auto n = static_cast<int>(model.size());
  pair.matches.clear();
  for (int i = 0; i < n; ++i) {
    pcl::PointNormal beside = (*pair.scene.cloud)[static_cast<std::size_t>(i)];
    beside.getVector3fMap() += Eigen::Vector3f(1.0f, 0.0f, 0.0f) * static_cast<float>(0.4 * radii.pair_tolerance);
    pair.scene.cloud->push_back(beside);
    pair.matches.push_back(viewmatch::Match{i, i, 0.1f});
    pair.matches.push_back(viewmatch::Match{i, n + i, 0.2f});
  }
  const auto found = viewmatch::generateHypotheses(pair.scene, pair.view, pair.matches, radii);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].inliers, n);
  ASSERT_EQ(found[0].correspondences.size(), static_cast<std::size_t>(n));
  for (const auto& c : found[0].correspondences) EXPECT_EQ(c.index_match, c.index_query) << "the better match";
  EXPECT_TRUE(found[0].T_scene_model.isApprox(truth, 1e-4f)) << found[0].T_scene_model;
}

namespace {

struct FpfhCase {
  const char* name;
  int keypoint_every;  // 1: every point has a descriptor (a view); more: a scene's sparse keypoints
  bool duplicates;     // some points twice: a neighbour at distance 0 is left out of the weighting
};

void PrintTo(const FpfhCase& c, std::ostream* os) { *os << c.name; }

class FpfhCases : public ::testing::TestWithParam<FpfhCase> {};

}  // namespace

// Our descriptors are PCL's FPFHEstimation's, up to the rounding of sums
// taken in another order: a changed bin would move a value by about 1.
TEST_P(FpfhCases, AreThoseOfPclsEstimation) {
  const FpfhCase& c = GetParam();
  auto raw = bumpySurface(0.05f, 0.002f);
  if (c.duplicates)
    for (std::size_t i = 0; i < raw.size(); i += 37) raw.push_back(raw[i]);
  const auto reduced = viewmatch::voxelReduce(raw, 0.003);
  if (c.duplicates)
    for (std::size_t i = 0; i < reduced->size(); i += 41) reduced->push_back((*reduced)[i]);
  const auto cloud = viewmatch::withNormals(reduced, Eigen::Vector3f(0, 0, 1), 0.006);
  ASSERT_GT(cloud->size(), 500u);
  std::vector<int> keypoints;
  for (int i = 0; i < static_cast<int>(cloud->size()); i += c.keypoint_every) keypoints.push_back(i);
  const double radius = 0.015;

  pcl::PointCloud<pcl::PointNormal>::Ptr at(new pcl::PointCloud<pcl::PointNormal>);
  for (const int k : keypoints) at->push_back((*cloud)[static_cast<std::size_t>(k)]);
  pcl::FPFHEstimation<pcl::PointNormal, pcl::PointNormal, pcl::FPFHSignature33> pcl_fpfh;
  pcl_fpfh.setInputCloud(at);
  pcl_fpfh.setSearchSurface(cloud);
  pcl_fpfh.setInputNormals(cloud);
  pcl_fpfh.setSearchMethod(pcl::search::KdTree<pcl::PointNormal>::Ptr(new pcl::search::KdTree<pcl::PointNormal>(false)));
  pcl_fpfh.setRadiusSearch(radius);
  pcl::PointCloud<pcl::FPFHSignature33> expected;
  pcl_fpfh.compute(expected);

  const std::vector<pcl::FPFHSignature33> ours = viewmatch::fpfhAt(*cloud, keypoints, radius, 2);
  ASSERT_EQ(ours.size(), expected.size());
  float worst = 0;
  for (std::size_t k = 0; k < ours.size(); ++k) {
    float sum = 0;
    for (int b = 0; b < 33; ++b) {
      worst = std::max(worst, std::abs(ours[k].histogram[b] - expected[k].histogram[b]));
      sum += ours[k].histogram[b];
    }
    EXPECT_NEAR(sum, 300.0f, 0.01f) << "keypoint " << k;
  }
  EXPECT_LT(worst, 1e-3f) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Clouds, FpfhCases,
                         ::testing::Values(FpfhCase{"every point", 1, false}, FpfhCase{"every seventh point", 7, false},
                                           FpfhCase{"duplicated points", 3, true}),
                         [](const ::testing::TestParamInfo<FpfhCase>& info) {
                           return std::string(info.param.keypoint_every == 1 ? "EveryPoint"
                                              : info.param.duplicates    ? "DuplicatedPoints"
                                                                         : "EverySeventhPoint");
                         });

// A view that does not search skips matching when no object stands; the count
// it reports instead must be what matching would have given, whatever the
// scene's and the view's numbers of descriptors.
TEST(MatchCount, IsHowManyMatchesMatchingGives) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0.0f, 10.0f);
  viewmatch::AutoRadii radii;
  radii.matches_per_keypoint = 5;
  for (const int scene_descriptors : {0, 1, 3, 5, 200})
    for (const int view_descriptors : {0, 4, 50}) {
      viewmatch::PreparedView view;
      view.descriptors.reset(new viewmatch::DescriptorCloud);
      for (int i = 0; i < view_descriptors; ++i) {
        pcl::FPFHSignature33 d;
        for (float& h : d.histogram) h = u(rng);
        view.descriptors->push_back(d);
        view.keypoints.push_back(i);
      }
      viewmatch::PreparedScene scene;
      scene.descriptor_matrix.resize(33, scene_descriptors);
      for (int j = 0; j < scene_descriptors; ++j) {
        for (int b = 0; b < 33; ++b) scene.descriptor_matrix(b, j) = u(rng);
        scene.keypoints.push_back(j);
      }
      EXPECT_EQ(viewmatch::matchCount(scene, view, radii), viewmatch::matchDescriptors(scene, view, radii).size())
          << scene_descriptors << " scene descriptors, " << view_descriptors << " view descriptors";
    }
}

namespace {

// Views of a mesh as the views tool renders them, each with its camera.
std::vector<viewmatch::ModelViewInput> renderedViews(const Mesh& mesh, int count, double diameter) {
  ViewOptions options;
  options.spacing = diameter / 100;  // both shapes sampled alike
  options.distance = 3 * diameter;
  std::vector<viewmatch::ModelViewInput> out;
  for (const auto& rendered : renderModelViews(mesh, planViews(mesh, options), count)) {
    Cloud::Ptr points(new Cloud);
    for (const auto& p : rendered) points->push_back(pcl::PointXYZ(p.x, p.y, p.z));
    Eigen::Vector3f camera = Eigen::Vector3f::Zero();
    if (!rendered.empty()) camera = Eigen::Vector3f(rendered[0].vp_x, rendered[0].vp_y, rendered[0].vp_z);
    out.push_back({points, camera});
  }
  return out;
}

bool samePoints(const pcl::PointCloud<pcl::PointNormal>& a, const pcl::PointCloud<pcl::PointNormal>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (a[k].getVector3fMap() != b[k].getVector3fMap()) return false;
  return true;
}

}  // namespace

// Another object's views near the origin, among this object's, cross its
// surface only here and there: they are left out of the object's surface,
// which is then the surface of its own views alone. Without a group of views
// on one surface that holds two thirds of them, no frame is the object's.
TEST(ObjectSurface, ViewsOffTheOthersSurfaceAreSetAsideAndWithoutAClearMajorityNoFrameIsShared) {
  Mesh bunny;
  std::string why;
  ASSERT_TRUE(loadMesh(std::string(VIEWMATCH_SOURCE_DIR) + "/data/meshes/bunny.ply", bunny, &why)) << why;
  const double diameter = meshDiameter(bunny);
  // About the bunny's size, centred where the bunny is.
  Eigen::Matrix4d to_bunny = Eigen::Matrix4d::Identity();
  to_bunny.block<3, 1>(0, 3) = meshBounds(bunny).center().cast<double>();
  const Mesh box = transformedMesh(makeBox(0.1, 0.08, 0.12), to_bunny);
  const auto bunny_views = renderedViews(bunny, 12, diameter);
  const auto box_views = renderedViews(box, 2, diameter);  // two opposite sides: they do not overlap
  struct Case {
    const char* name;
    std::vector<int> bunny, box;  // which views
    bool box_first;
    bool shared;
    std::vector<std::size_t> set_aside;
    bool split_frames;
  };
  const Case cases[] = {
      {"the bunny's views", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {}, false, true, {}, false},
      {"two box views among them", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {0, 1}, false, true, {12, 13}, false},
      {"a box view first", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {1}, true, true, {0}, false},
      {"three bunny views and two box views", {0, 1, 2}, {0, 1}, false, false, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<viewmatch::ModelViewInput> inputs, boxes;
    for (const int k : c.bunny) inputs.push_back(bunny_views[static_cast<std::size_t>(k)]);
    for (const int k : c.box) boxes.push_back(box_views[static_cast<std::size_t>(k)]);
    inputs.insert(c.box_first ? inputs.begin() : inputs.end(), boxes.begin(), boxes.end());
    const viewmatch::AutoRadii radii = viewmatch::deriveAutoRadii(inputs);
    std::vector<viewmatch::PreparedView> prepared, own;
    for (std::size_t v = 0; v < inputs.size(); ++v) {
      prepared.push_back(viewmatch::prepareView(inputs[v].points, inputs[v].viewpoint, radii));
      if (std::find(c.set_aside.begin(), c.set_aside.end(), v) == c.set_aside.end()) own.push_back(prepared.back());
    }
    const viewmatch::ObjectSurface surface = viewmatch::buildObjectSurface(prepared, radii);
    EXPECT_EQ(surface.shared_frame, c.shared) << surface.shared_share;
    EXPECT_EQ(surface.set_aside, c.set_aside);
    EXPECT_EQ(surface.split_frames, c.split_frames);
    if (c.shared) {
      EXPECT_EQ(surface.largest_group, inputs.size() - c.set_aside.size());
    }
    for (const double share : surface.set_aside_share) EXPECT_LT(share, viewmatch::kSharedShare);
    EXPECT_EQ(viewmatch::setAsideNotes(surface).size(), c.set_aside.size());
    EXPECT_EQ(viewmatch::splitFramesNote(surface, inputs.size()).empty(), !c.split_frames);
    if (!c.shared) continue;
    // The surface is that of the object's own views, and nothing of the box.
    const viewmatch::ObjectSurface alone = viewmatch::buildObjectSurface(own, radii);
    ASSERT_TRUE(surface.cloud && alone.cloud);
    EXPECT_TRUE(samePoints(*surface.cloud, *alone.cloud)) << surface.cloud->size() << " vs " << alone.cloud->size();
    EXPECT_TRUE(alone.set_aside.empty());
  }
}

namespace {

struct SurfaceOf {
  std::vector<viewmatch::ModelViewInput> inputs;
  viewmatch::AutoRadii radii;
  std::vector<viewmatch::PreparedView> views;
  viewmatch::ObjectSurface surface;
};

// An object's surface from `count` views of `mesh`, as the views tool renders them.
SurfaceOf surfaceOf(const Mesh& mesh, int count) {
  SurfaceOf out;
  out.inputs = renderedViews(mesh, count, meshDiameter(mesh));
  out.radii = viewmatch::deriveAutoRadii(out.inputs);
  for (const auto& v : out.inputs) out.views.push_back(viewmatch::prepareView(v.points, v.viewpoint, out.radii));
  out.surface = viewmatch::buildObjectSurface(out.views, out.radii);
  return out;
}

// What a 640 x 480 depth camera at the origin, looking down -z, sees of `mesh`.
Cloud::Ptr depthFrame(const Mesh& mesh) {
  DepthCamera camera;
  camera.pose = lookAt(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, -1), Eigen::Vector3d(0, 1, 0));
  camera.focal = 570;
  camera.width = 640;
  camera.height = 480;
  const RayCaster caster(mesh);
  Cloud::Ptr out(new Cloud);
  for (const DepthSample& s : renderDepth(caster, camera, 5.0))
    out->push_back(pcl::PointXYZ(static_cast<float>(s.hit.point.x()), static_cast<float>(s.hit.point.y()),
                                 static_cast<float>(s.hit.point.z())));
  return out;
}

}  // namespace

// A thin part seen from its two sides: the views of one side share no surface
// facing one way with those of the other (and an edge-on view lies along the
// rim), yet they are one object's views in one frame.
TEST(ObjectSurface, AThinPartsViewsFromBothSidesShareOneFrame) {
  struct Case {
    const char* name;
    Mesh mesh;
  };
  const Case cases[] = {{"a 22 x 12 x 0.4 cm plate", makeBox(0.22, 0.12, 0.004)},
                        {"a disc 9 cm across, 3 mm thick", makeCylinder(0.045, 0.003)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SurfaceOf s = surfaceOf(c.mesh, 20);
    EXPECT_TRUE(s.surface.shared_frame) << s.surface.shared_share;
    EXPECT_TRUE(s.surface.set_aside.empty()) << s.surface.set_aside.size() << " set aside";
    EXPECT_FALSE(s.surface.split_frames) << "largest group " << s.surface.largest_group;
    EXPECT_EQ(s.surface.largest_group, s.inputs.size());
  }
  // Seen edge-on, the plate is a line of points, which keeps few points or
  // none once reduced (a line has no normals): no other object's view either.
  SurfaceOf plate = surfaceOf(makeBox(0.22, 0.12, 0.004), 20);
  Cloud::Ptr line(new Cloud);
  for (int i = 0; i < 70; ++i) line->push_back(pcl::PointXYZ(-0.105f + 0.003f * static_cast<float>(i), 0.0f, 0.0f));
  plate.views.push_back(viewmatch::prepareView(line, Eigen::Vector3f(0.0f, -0.5f, 0.0f), plate.radii));
  const viewmatch::ObjectSurface with_line = viewmatch::buildObjectSurface(plate.views, plate.radii);
  EXPECT_TRUE(with_line.shared_frame);
  EXPECT_TRUE(with_line.set_aside.empty()) << plate.views.back().cloud->size() << " points in the edge-on view";
}

// The marks say where a surface is not flat: a box's edges, not the middle of
// its faces; a torus's tightly curved tube all round.
TEST(NonPlanarMarks, AreTheEdgesAndCurvesNotTheFlatFaces) {
  const SurfaceOf box = surfaceOf(makeBox(0.12, 0.08, 0.06), 20);
  ASSERT_TRUE(box.surface.cloud);
  ASSERT_EQ(box.surface.non_planar.size(), box.surface.cloud->size());
  const double leaf = box.radii.leaf;
  const Eigen::Array3d half(0.06, 0.04, 0.03);
  int edge = 0, edge_marked = 0, middle = 0, middle_marked = 0;
  for (std::size_t i = 0; i < box.surface.cloud->size(); ++i) {
    // Distance of the point to each pair of faces of the box (centred on the origin).
    const Eigen::Array3d to_face = half - (*box.surface.cloud)[i].getVector3fMap().cast<double>().array().abs();
    std::array<double, 3> d{to_face(0), to_face(1), to_face(2)};
    std::sort(d.begin(), d.end());
    // d[0]: to its own face; d[1]: to the nearest edge of that face.
    if (d[1] < 0.5 * leaf) ++edge, edge_marked += box.surface.non_planar[i];
    if (d[1] > (viewmatch::kNonPlanarRadiusLeaves + 1) * leaf)
      ++middle, middle_marked += box.surface.non_planar[i] != 0 ? 1 : 0;
  }
  ASSERT_GT(edge, 20);
  ASSERT_GT(middle, 20);
  EXPECT_GE(edge_marked, 0.95 * edge);
  EXPECT_EQ(middle_marked, 0);

  const SurfaceOf torus = surfaceOf(makeTorus(0.05, 0.01), 20);
  ASSERT_TRUE(torus.surface.cloud);
  const long marked = std::count(torus.surface.non_planar.begin(), torus.surface.non_planar.end(), 1);
  EXPECT_GE(marked, 0.95 * static_cast<double>(torus.surface.cloud->size()));
}

// A squat drum whose end lies in a wall, the rest of it behind: the wall
// explains its flat end, most of what faces the camera, not its curved side,
// which the camera should see beside it. Its non-planar evidence is far below
// its evidence, and the wall goes on past its rim; standing in front of the
// wall at its true pose, both evidences are high and its outline is free.
TEST(NonPlanarEvidence, IsLowForAPartWhoseFlatFaceAWallExplains) {
  const Mesh can = makeCylinder(0.05, 0.04);
  const SurfaceOf model = surfaceOf(can, 20);
  ASSERT_TRUE(model.surface.shared_frame);
  const Eigen::Vector3d centre = meshBounds(can).center().cast<double>();
  const auto pose = [&](const Eigen::Matrix3d& R, const Eigen::Vector3d& at) {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = R;
    T.topRightCorner<3, 1>() = at - R * centre;
    return T;
  };
  // The wall's face at z = -1; the standing can's axis turned towards the camera.
  Mesh scene = transformedMesh(makeBox(1.4, 1.0, 0.01), pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, -1.005)));
  const Eigen::Matrix3d turned =
      (Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitY()) * Eigen::AngleAxisd(1.1, Eigen::Vector3d::UnitX())).toRotationMatrix();
  const Eigen::Matrix4d standing = pose(turned, Eigen::Vector3d(0.2, 0.05, -0.8));
  appendMesh(scene, transformedMesh(can, standing));
  // In the wall: its top end (+z, the end facing the camera) at z = -1, its
  // axis along the line of sight, its side behind the wall; off to the side,
  // so the camera looks at that side obliquely.
  const double h = 0.04;
  const Eigen::Matrix4d in_wall = pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-0.35, -0.1, -1.0 - h / 2));
  const auto frame = depthFrame(scene);
  const viewmatch::PreparedScene prepared = viewmatch::prepareScene(frame, Eigen::Vector3f::Zero(), model.radii);
  const auto check = [&](const Eigen::Matrix4d& T) {
    return viewmatch::checkVisibility(prepared, *model.surface.cloud, T.cast<float>(), model.radii, true,
                                      &model.surface.non_planar);
  };
  const viewmatch::VisibilityCheck right = check(standing), wall = check(in_wall);
  EXPECT_GT(right.evidence(), 0.8);
  EXPECT_GT(right.nonPlanarEvidence(), 0.8);
  EXPECT_GT(wall.non_planar_facing, 50);
  EXPECT_GT(wall.evidence(), 0.5);
  EXPECT_LT(wall.nonPlanarEvidence(), 0.6 * wall.evidence()) << wall.evidence();
  // Past the outline of the drum standing 20 cm before the wall, the scene
  // lies far behind; past the rim of the one in the wall, the wall goes on.
  EXPECT_GT(right.outline, 50);
  EXPECT_LT(right.outlineContinued(), 0.1);
  EXPECT_GT(wall.outlineContinued(), 0.3);
  // Without the marks, nothing is counted.
  const viewmatch::VisibilityCheck unmarked =
      viewmatch::checkVisibility(prepared, *model.surface.cloud, standing.cast<float>(), model.radii);
  EXPECT_EQ(unmarked.non_planar_facing, 0);
  EXPECT_EQ(unmarked.nonPlanarEvidence(), -1.0);
}

// Point-pair voting over the whole surface is a source of poses of its own:
// with RANSAC asking more matches than any view has, the voted poses alone
// find both instances; they count no view as having found them and carry
// their votes. Without voting nothing is found.
TEST(RobustRecognition, VotedPosesFindTheObjectWhereNoViewsMatchesDo) {
  const auto input = sixViews();
  viewmatch::AutoRadii radii = viewmatch::deriveAutoRadii(input);
  radii.min_match_inliers = 100000;
  viewmatch::RobustOptions options;
  options.min_score = 0;
  const auto voted = viewmatch::recognizeRobust(sceneCloud(1.0f), Eigen::Vector3f::Zero(), input, radii, options);
  ASSERT_TRUE(voted.surface.shared_frame);
  ASSERT_EQ(voted.objects.size(), 2u);
  for (const Eigen::Matrix4f& truth : {firstPatchPose(), secondPatchPose()}) {
    const int k = findObject(voted.objects, truth, 0.002);
    ASSERT_GE(k, 0);
    const viewmatch::Object& o = voted.objects[static_cast<std::size_t>(k)];
    EXPECT_GT(o.votes, 0);
    EXPECT_TRUE(o.views.empty());
    EXPECT_FALSE(o.reported_by.empty());
  }
  EXPECT_GT(voted.timings.voting, 0.0);
  for (const auto& view : voted.views) EXPECT_EQ(view.hypotheses, 0);

  options.voted_poses = 0;
  const auto unvoted = viewmatch::recognizeRobust(sceneCloud(1.0f), Eigen::Vector3f::Zero(), input, radii, options);
  EXPECT_TRUE(unvoted.objects.empty());
  EXPECT_EQ(unvoted.timings.voting, 0.0);
}
