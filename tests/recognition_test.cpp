// Recognition end to end: a known object at known poses in a synthetic scene.
#include <limits>

#include <gtest/gtest.h>

#include <pcl/common/transforms.h>

#include "testkit/fixtures.h"
#include "testkit/console_report.h"
#include "testkit/synthetic.h"
#include "testkit/tool_runner.h"

namespace {

constexpr float kHalf = 0.15f;      // the object is a 0.3 m patch
constexpr float kSpacing = 0.0025f;

const Eigen::Matrix4f kFirstPose = rigidPose({1, 2, 0.5f}, 35.0f, {0.3f, -0.1f, 0.6f});
const Eigen::Matrix4f kSecondPose = rigidPose({-1, 0.5f, 2}, 120.0f, {0.3f, -0.6f, 0.7f});

// A run directory whose scene holds the object at kFirstPose and kSecondPose,
// seen from a sensor placed where the model view's camera is for the first.
// Both copies keep the resolution of the model view, so detectors whose radii
// follow each cloud's resolution work at the same scale on both.
RunDir sceneWithTwoInstances() {
  const RunDir dir = makeRunDir();
  const auto model = bumpySurface(kHalf, kSpacing);
  pcl::PointCloud<pcl::PointXYZ> scene, second;
  pcl::transformPointCloud(model, scene, kFirstPose);
  pcl::transformPointCloud(model, second, kSecondPose);
  scene += second;
  scene.sensor_origin_ = kFirstPose * Eigen::Vector4f(0, 0, 1, 1);
  writeCloud(dir.work() + "/scene.pcd", scene);
  return dir;
}

bool foundNear(const ViewReport& view, const Eigen::Matrix4f& truth) {
  for (const auto& instance : view.instances)
    if (rotationErrorDegrees(poseOf(instance), truth) < 15.0 && translationError(poseOf(instance), truth) < 0.02)
      return true;
  return false;
}

struct Method {
  const char* keypoint;
  const char* algorithm;
};

class RecognitionTest : public ::testing::TestWithParam<Method> {};

TEST_P(RecognitionTest, FindsTheObjectAtItsKnownPose) {
  const RunDir dir = sceneWithTwoInstances();
  writeCloud(dir.modelPath(0), withViewpoint(bumpySurface(kHalf, kSpacing), 0, 0, 1));
  // Only view 0 exists: the run ends at view 1 of the fixed list.
  const ToolRun run = runViewmatch(
      {"scene.pcd", "--md", "m", "--keypoint", GetParam().keypoint, "--algorithm", GetParam().algorithm}, dir.work(),
      {"DISPLAY"}, 600);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 255);
  const auto views = parseConsole(run.out);
  ASSERT_EQ(views.size(), 2u);
  ASSERT_TRUE(views[0].complete);
  EXPECT_TRUE(foundNear(views[0], kFirstPose)) << run.out;
}

INSTANTIATE_TEST_SUITE_P(KeypointsAndGrouping, RecognitionTest,
                         ::testing::Values(Method{"UniformSample", "Hough"}, Method{"UniformSample", "GC"},
                                           Method{"ISS", "Hough"}, Method{"ISS", "GC"},
                                           Method{"Harris3D", "Hough"}, Method{"Harris3D", "GC"}),
                         [](const ::testing::TestParamInfo<Method>& info) {
                           return std::string(info.param.keypoint) + "_" + info.param.algorithm;
                         });

TEST(RecognitionViews, OnlyTheViewOfThePresentObjectFindsIt) {
  const RunDir dir = sceneWithTwoInstances();
  // A sparse row of points: no keypoint has a neighbour to be described with.
  const auto row = withViewpoint(gridCloud(12, 1, 0.05f), 0, 0, 1);
  writeCloud(dir.modelPath(0), row);
  writeCloud(dir.modelPath(1), withViewpoint(bumpySurface(kHalf, kSpacing), 0, 0, 1));
  writeCloud(dir.modelPath(2), row);
  const ToolRun run = runViewmatch({"scene.pcd", "--md", "m"}, dir.work(), {"DISPLAY"}, 600);
  EXPECT_EQ(run.status, 255);
  const auto views = parseConsole(run.out);
  ASSERT_EQ(views.size(), 4u);
  EXPECT_TRUE(views[0].instances.empty());
  EXPECT_TRUE(foundNear(views[1], kFirstPose)) << run.out;
  EXPECT_TRUE(views[2].instances.empty());
  EXPECT_FALSE(views[3].complete);
  EXPECT_NE(run.out.find("Model instances found: 0\nAnalysing for model view 1\n"), std::string::npos);
}

}  // namespace

namespace {

struct Degenerate {
  const char* name;
  pcl::PointCloud<pcl::PointXYZ> scene;
  pcl::PointCloud<pcl::PointXYZ> model;
  std::vector<std::string> options;
};

pcl::PointCloud<pcl::PointXYZ> withNaNs(pcl::PointCloud<pcl::PointXYZ> cloud, int every) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t i = 0; i < cloud.size(); i += static_cast<std::size_t>(every)) cloud[i].x = cloud[i].y = cloud[i].z = nan;
  cloud.is_dense = false;
  return cloud;
}

// Degenerate input never crashes or hangs a pass: the view reports what it
// found (nothing, here or there) and the run goes on to the next view.
TEST(RecognitionDegenerate, EveryPassEndsWithAReport) {
  const auto surface = bumpySurface(0.04f, kSpacing);
  pcl::PointCloud<pcl::PointXYZ> one;
  one.push_back(pcl::PointXYZ(0.1f, 0.2f, 0.3f));
  const pcl::PointCloud<pcl::PointXYZ> none;
  const std::vector<Degenerate> cases = {
      {"empty scene", none, surface, {}},
      {"one-point scene", one, surface, {}},
      {"one-point model", surface, one, {}},
      {"empty model", surface, none, {}},
      {"model with NaN points", surface, withNaNs(surface, 3), {}},
      {"model of NaN points only", surface, withNaNs(surface, 1), {}},
      {"huge grid", surface, surface, {"--cg_size", "1e-7", "--cg_thresh", "1"}},
      {"radius under -r with zero resolution", one, one, {"-r"}},
      {"ISS on one point", surface, one, {"--keypoint", "ISS"}},
      {"ISS on NaN points", withNaNs(surface, 2), withNaNs(surface, 1), {"--keypoint", "ISS"}},
      {"Harris on an empty scene", none, surface, {"--keypoint", "Harris3D"}},
      {"GC with a huge threshold", surface, surface, {"--algorithm", "GC", "--cg_thresh", "1e30"}},
      {"GC on one point", one, one, {"--algorithm", "GC", "--cg_thresh", "0"}},
  };
  for (const Degenerate& c : cases) {
    const RunDir dir = makeRunDir();
    writeCloud(dir.work() + "/scene.pcd", c.scene);
    writeCloud(dir.modelPath(0), withViewpoint(c.model, 0, 0, 1));
    std::vector<std::string> args = {"scene.pcd", "--md", "m"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ToolRun run = runViewmatch(args, dir.work(), {"DISPLAY"}, 300);
    EXPECT_FALSE(run.timed_out) << c.name;
    EXPECT_EQ(run.status, 255) << c.name << "\n" << run.out << run.err;
    const auto views = parseConsole(run.out);
    ASSERT_EQ(views.size(), 2u) << c.name;
    EXPECT_TRUE(views[0].complete) << c.name;
    EXPECT_NE(run.out.find("Analysing for model view 1\nError loading model cloud.\n"), std::string::npos) << c.name;
  }
}

}  // namespace
