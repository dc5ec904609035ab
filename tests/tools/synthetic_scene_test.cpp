// viewmatch-scene: the cloud and truth it writes agree with each other, their
// poses map the meshes' own coordinates into the scene, and the truth scores
// itself perfectly through viewmatch-eval.
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pcl/common/common.h>

#include "common/mesh.h"
#include "common/poses.h"
#include "common/primitives.h"
#include "common/report.h"
#include "common/truth.h"
#include "io/pcd_loading.h"
#include "testkit/tool_runner.h"

namespace {

const std::string kScene = VIEWMATCH_SCENE_BINARY;
const std::string kEval = VIEWMATCH_EVAL_BINARY;

// Two boxes to find and a sphere as clutter, with coarse points to stay quick.
std::vector<std::string> sceneArgs(const std::string& out, const std::string& seed) {
  return {out, "--target", "@box:0.1,0.06,0.04", "--count", "2", "--distractor", "@sphere:0.04",
          "--seed", seed, "--spacing", "0.003"};
}

struct Generated {
  std::string dir;
  pcl::PointCloud<pcl::PointXYZ> cloud;
  Truth truth;
};

Generated generate(std::vector<std::string> extra = {}, const std::string& seed = "5") {
  Generated g;
  g.dir = makeTempDir();
  auto args = sceneArgs(g.dir + "/out", seed);
  args.insert(args.end(), extra.begin(), extra.end());
  const ToolRun run = runProgram(kScene, args, g.dir);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(loadPcdFile(g.dir + "/out/scene.pcd", g.cloud));
  std::string why;
  EXPECT_TRUE(readTruth(g.dir + "/out/truth.json", g.truth, &why)) << why;
  return g;
}

// Number of cloud points on the surface of the 0.1 x 0.06 x 0.04 box placed by `pose`.
std::size_t pointsOnBox(const pcl::PointCloud<pcl::PointXYZ>& cloud, const Eigen::Matrix4d& pose) {
  const Eigen::Matrix3d rt = pose.topLeftCorner<3, 3>().transpose();
  const Eigen::Vector3d t = pose.topRightCorner<3, 1>();
  const Eigen::Vector3d half(0.05, 0.03, 0.02);
  std::size_t n = 0;
  for (const auto& p : cloud) {
    const Eigen::Vector3d q = rt * (Eigen::Vector3d(p.x, p.y, p.z) - t);
    const Eigen::Vector3d ratio = q.cwiseAbs().cwiseQuotient(half);
    if (std::abs(ratio.maxCoeff() - 1) < 1e-4) ++n;
  }
  return n;
}

TEST(SyntheticScene, TruthPosesPlaceTheMeshesOnTheirScenePoints) {
  const Generated g = generate();
  // The cloud is in the sensor's frame, with the sensor at its origin.
  EXPECT_EQ(g.cloud.sensor_origin_, Eigen::Vector4f::Zero());
  EXPECT_TRUE(g.cloud.sensor_orientation_.coeffs().isApprox(Eigen::Quaternionf::Identity().coeffs()));
  EXPECT_EQ(g.truth.points, g.cloud.size());
  ASSERT_EQ(g.truth.instances.size(), 3u);
  const double box_diameter = meshDiameter(makeBox(0.1, 0.06, 0.04));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("target " + std::to_string(i));
    const auto& inst = g.truth.instances[static_cast<std::size_t>(i)];
    EXPECT_EQ(inst.role, "target");
    EXPECT_EQ(inst.name, "box");
    EXPECT_NEAR(inst.diameter, box_diameter, 1e-6);
    const Eigen::Matrix3d r = inst.pose.topLeftCorner<3, 3>();
    EXPECT_TRUE((r.transpose() * r).isIdentity(1e-9));
    EXPECT_NEAR(r.determinant(), 1.0, 1e-9);
    EXPECT_EQ(inst.pose.row(3), Eigen::RowVector4d(0, 0, 0, 1));
    // In front of the camera, and every scene point the truth gives the instance
    // lies on the box where the pose puts it.
    EXPECT_GT(inst.pose(2, 3), 0.0);
    EXPECT_GT(inst.points, 300u);
    const double on_box = static_cast<double>(pointsOnBox(g.cloud, inst.pose));
    EXPECT_NEAR(on_box, static_cast<double>(inst.points), 0.01 * inst.points);
    EXPECT_GT(inst.visible_fraction, 0.9);
    EXPECT_LE(inst.visible_fraction, 1.0);
  }
  EXPECT_EQ(g.truth.instances[2].role, "distractor");
  EXPECT_EQ(g.truth.instances[2].name, "sphere");
}

int jsonLineNumber(const std::string& out, const char* key, double* value) {
  const std::string last = out.substr(out.rfind('\n', out.size() - 2) + 1);
  const auto j = nlohmann::json::parse(last);
  *value = j[key].get<double>();
  return 0;
}

TEST(SyntheticScene, TrueAndPerturbedPosesScoreThroughEval) {
  const Generated g = generate();
  ASSERT_EQ(g.truth.instances.size(), 3u);
  const auto reported = [&](std::size_t i, double turn_degrees) {
    ReportedInstance r;
    r.correspondences = 50;
    r.rotation = g.truth.instances[i].pose.topLeftCorner<3, 3>() * axisAngle({0, 0, 1}, turn_degrees);
    r.translation = g.truth.instances[i].pose.topRightCorner<3, 1>();
    return r;
  };
  struct Case {
    std::vector<ViewReport> views;
    double recall;
    double precision;
  };
  const std::vector<Case> cases = {
      // Each target found once, by different views, at its true pose.
      {{{0, true, {reported(0, 0)}}, {1, true, {}}, {2, true, {reported(1, 0)}}}, 1.0, 1.0},
      // Both found by one view and again by another.
      {{{0, true, {reported(1, 0), reported(0, 0)}}, {1, true, {reported(0, 0)}}}, 1.0, 1.0},
      // The second target's pose turned by 30 degrees: that instance is lost.
      {{{0, true, {reported(0, 0)}}, {1, true, {reported(1, 30)}}}, 0.5, 0.5},
      // The distractor's true pose is no find.
      {{{0, true, {reported(0, 0), reported(1, 0), reported(2, 0)}}}, 1.0, 2.0 / 3.0},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE("case " + std::to_string(k));
    writeFile(g.dir + "/report.txt", formatRunReport(cases[k].views));
    const ToolRun run = runProgram(kEval, {"report.txt", "out/truth.json"}, g.dir);
    ASSERT_EQ(run.status, 0) << run.err;
    double recall = -1, precision = -1;
    jsonLineNumber(run.out, "recall", &recall);
    jsonLineNumber(run.out, "precision", &precision);
    EXPECT_DOUBLE_EQ(recall, cases[k].recall);
    EXPECT_DOUBLE_EQ(precision, cases[k].precision);
  }
}

TEST(SyntheticScene, SameSeedSameSceneOtherSeedOtherScene) {
  const Generated a = generate();
  const Generated b = generate();
  const Generated c = generate({}, "6");
  EXPECT_EQ(readFile(a.dir + "/out/scene.pcd"), readFile(b.dir + "/out/scene.pcd"));
  EXPECT_EQ(readFile(a.dir + "/out/truth.json"), readFile(b.dir + "/out/truth.json"));
  EXPECT_FALSE(a.truth.instances[0].pose.isApprox(c.truth.instances[0].pose, 1e-3));
}

// The scene of meshes in millimetres or centimetres, with their unit given,
// is the scene of the same meshes in metres: same truth, same points.
TEST(SyntheticScene, MeshesInAnyUnitGiveTheSceneInMetres) {
  const Generated metres = generate();
  struct Case {
    std::vector<std::string> args;
    bool warns;
  };
  const auto inUnit = [](const std::string& box, const std::string& sphere, std::vector<std::string> unit) {
    std::vector<std::string> args = {"--target", box, "--count", "2", "--distractor", sphere, "--seed", "5",
                                     "--spacing", "0.003"};
    args.insert(args.end(), unit.begin(), unit.end());
    return args;
  };
  const Case cases[] = {
      {inUnit("@box:100,60,40", "@sphere:40", {"--unit", "mm"}), false},
      {inUnit("@box:10,6,4", "@sphere:4", {"--unit", "cm"}), false},
      {inUnit("@box:100,60,40", "@sphere:40", {"--scale", "0.001"}), false},
      {inUnit("@box:0.1,0.06,0.04", "@sphere:0.04", {"--unit", "m"}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    const std::string dir = makeTempDir();
    std::vector<std::string> args = {dir + "/out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = runProgram(kScene, args, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("warning") != std::string::npos, c.warns) << run.err;
    pcl::PointCloud<pcl::PointXYZ> cloud;
    Truth truth;
    ASSERT_TRUE(loadPcdFile(dir + "/out/scene.pcd", cloud));
    ASSERT_TRUE(readTruth(dir + "/out/truth.json", truth, nullptr));
    ASSERT_EQ(truth.instances.size(), metres.truth.instances.size());
    for (std::size_t k = 0; k < truth.instances.size(); ++k) {
      EXPECT_NEAR(truth.instances[k].diameter, metres.truth.instances[k].diameter, 1e-6);
      EXPECT_TRUE(truth.instances[k].pose.isApprox(metres.truth.instances[k].pose, 1e-5));
    }
    // Vertices rounded differently may move a ray's hit across an edge.
    EXPECT_NEAR(static_cast<double>(cloud.size()), static_cast<double>(metres.cloud.size()),
                0.002 * metres.cloud.size());
    Eigen::Vector4f lo, hi, metres_lo, metres_hi;
    pcl::getMinMax3D(cloud, lo, hi);
    pcl::getMinMax3D(metres.cloud, metres_lo, metres_hi);
    EXPECT_LT((lo - metres_lo).cwiseAbs().maxCoeff(), 1e-4f);
    EXPECT_LT((hi - metres_hi).cwiseAbs().maxCoeff(), 1e-4f);
  }
  // The same meshes in millimetres without their unit: a warning per mesh,
  // and a scene a thousand times as large.
  const std::string dir = makeTempDir();
  const ToolRun run = runProgram(kScene, {dir + "/out", "--target", "@box:100,60,40", "--distractor", "@sphere:40",
                                          "--spacing", "3"},
                                 dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string box = "viewmatch-scene: warning: the mesh '@box:100,60,40' is 123.";
  const std::string sphere = "viewmatch-scene: warning: the mesh '@sphere:40' is ";
  EXPECT_EQ(run.err.find(box), 0u) << run.err;
  EXPECT_EQ(run.err.find(sphere), run.err.find('\n') + 1) << run.err;
  EXPECT_NE(run.err.find(" across, implausible in metres (over 10 or under 0.005); give its unit with --unit "
                         "mm|cm|m or --scale S\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
  Truth truth;
  ASSERT_TRUE(readTruth(dir + "/out/truth.json", truth, nullptr));
  EXPECT_NEAR(truth.instances[0].diameter, 1000 * metres.truth.instances[0].diameter, 0.2);
}

TEST(SyntheticScene, BadScalesAreRefusedInOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"--scale", "0"}, "--scale needs a positive number, not '0'"},
      {{"--scale", "-2"}, "--scale needs a positive number, not '-2'"},
      {{"--scale", "nan"}, "--scale needs a positive number, not 'nan'"},
      {{"--unit", "inch"}, "--unit takes mm, cm or m, not 'inch'"},
      {{"--scale", "2", "--unit", "cm"}, "--scale and --unit cannot be combined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const std::string dir = makeTempDir();
    std::vector<std::string> args = {dir + "/out", "--target", "@box:0.1,0.06,0.04"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = runProgram(kScene, args, dir);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, "viewmatch-scene: " + c.says + " (see viewmatch-scene --help)\n");
    EXPECT_EQ(run.out, "");
  }
}

TEST(SyntheticScene, NoiseDropoutAndOcclusion) {
  const Generated clean = generate();
  {
    SCOPED_TRACE("noise");
    const double sigma = 0.002;
    const Generated noisy = generate({"--noise", "0.002"});
    ASSERT_EQ(noisy.cloud.size(), clean.cloud.size());
    // Point k is the same pixel in both: moved along its ray by N(0, sigma).
    double sum_sq = 0, worst_across = 0;
    for (std::size_t k = 0; k < clean.cloud.size(); ++k) {
      const Eigen::Vector3d p = clean.cloud[k].getVector3fMap().cast<double>();
      const Eigen::Vector3d q = noisy.cloud[k].getVector3fMap().cast<double>();
      sum_sq += (q - p).squaredNorm();
      worst_across = std::max(worst_across, (q - p).cross(p.normalized()).norm());
    }
    EXPECT_NEAR(std::sqrt(sum_sq / clean.cloud.size()), sigma, 0.05 * sigma);
    EXPECT_LT(worst_across, 1e-5);
  }
  {
    SCOPED_TRACE("dropout");
    const Generated sparse = generate({"--dropout", "0.3"});
    EXPECT_NEAR(static_cast<double>(sparse.cloud.size()), 0.7 * clean.cloud.size(), 0.02 * clean.cloud.size());
  }
  {
    SCOPED_TRACE("occlusion");
    const Generated hidden = generate({"--occlude", "0.5"});
    ASSERT_EQ(hidden.truth.instances.size(), 4u);
    EXPECT_EQ(hidden.truth.instances[3].role, "occluder");
    const auto& first = hidden.truth.instances[0];
    EXPECT_NEAR(first.visible_fraction, 0.5, 0.1);
    EXPECT_NEAR(static_cast<double>(pointsOnBox(hidden.cloud, first.pose)), static_cast<double>(first.points),
                0.01 * first.points + 2);
    // The other target is placed as without the wall.
    EXPECT_TRUE(hidden.truth.instances[1].pose.isApprox(clean.truth.instances[1].pose, 1e-12));
  }
}

}  // namespace
