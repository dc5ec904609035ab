// viewmatch-scene: the cloud and truth it writes agree with each other, their
// poses map the meshes' own coordinates into the scene, and the truth scores
// itself perfectly through viewmatch-eval.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pcl/common/common.h>

#include "common/depth_camera.h"
#include "common/mesh.h"
#include "common/poses.h"
#include "common/primitives.h"
#include "common/report.h"
#include "common/truth.h"
#include "io/pcd_loading.h"
#include "testkit/fixtures.h"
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

TEST(SyntheticScene, BadScalesAndSensorsAreRefusedInOneLine) {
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
      {{"--sensor", "kinect"}, "--sensor takes ideal or structured-light, not 'kinect'"},
      {{"--noise", "0.001", "--sensor", "structured-light"},
       "--noise cannot be combined with --sensor structured-light, which has its own noise"},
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

// The structured-light sensor: a 5 cm cube on a table 1.25 x `area` square,
// seen by a camera at `distance` and `elevation` whose focal length is
// distance / spacing.
struct SensorView {
  double distance;
  double spacing;
  double elevation;
  double area = 0.3;
};

pcl::PointCloud<pcl::PointXYZ> sensorScene(const SensorView& v, const std::string& sensor, const std::string& dir) {
  std::vector<std::string> args = {dir, "--target", "@box:0.05,0.05,0.05", "--up", "+z", "--area", std::to_string(v.area),
                                   "--seed", "3", "--distance", std::to_string(v.distance), "--spacing",
                                   std::to_string(v.spacing), "--elevation", std::to_string(v.elevation)};
  if (!sensor.empty()) args.insert(args.end(), {"--sensor", sensor});
  const ToolRun run = runProgram(kScene, args, ".");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  pcl::PointCloud<pcl::PointXYZ> cloud;
  EXPECT_TRUE(loadPcdFile(dir + "/scene.pcd", cloud));
  return cloud;
}

// The image is 2n + 1 pixels across, so its centre is a pixel's: a point's
// pixel is where it projects, counted from the centre.
std::pair<long, long> pixelOf(const pcl::PointXYZ& p, double focal) {
  return {std::lround(focal * p.x / p.z), std::lround(focal * p.y / p.z)};
}

// Looking straight down on the table, which lies at the camera distance:
// every depth is on the lattice z = f b / (k / 8), and the table's depth error
// (noise and lattice together, both growing with z^2) is four times larger at
// twice the range.
TEST(StructuredLight, DepthsLieOnTheDisparityLatticeAndErrGrowingWithRangeSquared) {
  const std::string dir = makeTempDir();
  double rms[2];
  const SensorView views[2] = {{0.8, 0.002, 90}, {1.6, 0.004, 90}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(views[i].distance);
    const double focal = views[i].distance / views[i].spacing;  // 400 pixels both times
    const auto cloud = sensorScene(views[i], "structured-light", dir + "/" + std::to_string(i));
    ASSERT_GT(cloud.size(), 5000u);  // the table, 0.375 m across, is 94 or 188 pixels across
    std::size_t off_lattice = 0, table = 0;
    double squares = 0;
    for (const auto& p : cloud) {
      const double steps = focal * 0.075 / p.z / 0.125;
      if (std::abs(steps - std::round(steps)) > 2e-3) ++off_lattice;
      const double error = p.z - views[i].distance;
      // The cube's top stands 5 cm nearer.
      if (std::abs(error) > 0.03) continue;
      ++table;
      squares += error * error;
    }
    EXPECT_EQ(off_lattice, 0u);
    ASSERT_GT(table, cloud.size() / 2);
    rms[i] = std::sqrt(squares / static_cast<double>(table));
  }
  // At 0.8 m: noise 1.425e-3 x 0.64 = 0.91 mm and a lattice step of
  // 0.64 x 0.125 / (400 x 0.075) = 2.7 mm, uniform error 0.77 mm: 1.2 mm together.
  EXPECT_GT(rms[0], 0.0009);
  EXPECT_LT(rms[0], 0.0016);
  EXPECT_GT(rms[1] / rms[0], 3.2);
  EXPECT_LT(rms[1] / rms[0], 4.8);
}

// Seen from above, the pixels around the cube's top (a jump of 5 cm to the
// table) and along the table's border are lost; the rest of the ideal image,
// a flat table and a flat top, all but a few remain.
TEST(StructuredLight, PixelsAtDepthEdgesDropOut) {
  const std::string dir = makeTempDir();
  const SensorView view{0.8, 0.002, 90};
  const double focal = 400;
  const auto ideal = sensorScene(view, "", dir + "/ideal");
  const auto measured = sensorScene(view, "structured-light", dir + "/sl");
  std::map<std::pair<long, long>, double> depth;
  for (const auto& p : ideal) depth[pixelOf(p, focal)] = p.z;
  std::set<std::pair<long, long>> kept;
  for (const auto& p : measured) kept.insert(pixelOf(p, focal));
  std::size_t edges = 0, edges_kept = 0, flat = 0, flat_kept = 0;
  for (const auto& entry : depth) {
    const std::pair<long, long>& pixel = entry.first;
    const double z = entry.second;
    bool edge = false;
    for (const auto& step : {std::make_pair(1L, 0L), std::make_pair(-1L, 0L), std::make_pair(0L, 1L), std::make_pair(0L, -1L)}) {
      const auto n = depth.find({pixel.first + step.first, pixel.second + step.second});
      if (n == depth.end() || std::abs(n->second - z) > 0.02) edge = true;
    }
    (edge ? edges : flat) += 1;
    (edge ? edges_kept : flat_kept) += kept.count(pixel);
  }
  EXPECT_GT(edges, 300u);
  EXPECT_EQ(edges_kept, 0u);
  EXPECT_GT(flat_kept, 0.97 * flat);
  EXPECT_LE(kept.size(), flat);
}

// With the camera 12 degrees above a table 1.25 m square, its rays meet the
// table from 60 to 83 degrees off the normal: the sensor loses the table beyond
// 78 degrees and keeps it below (its edges aside).
TEST(StructuredLight, PixelsAtGrazingAnglesDropOut) {
  const std::string dir = makeTempDir();
  const SensorView view{1.0, 0.008, 12, 1.0};
  const double focal = view.distance / view.spacing;
  const auto ideal = sensorScene(view, "", dir + "/ideal");
  const auto measured = sensorScene(view, "structured-light", dir + "/sl");
  const double e = view.elevation * M_PI / 180;
  const Eigen::Isometry3d pose =
      lookAt(view.distance * Eigen::Vector3d(0, -std::cos(e), std::sin(e)), Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ());
  std::set<std::pair<long, long>> kept;
  for (const auto& p : measured) kept.insert(pixelOf(p, focal));
  std::size_t steep = 0, steep_kept = 0, grazing = 0, grazing_kept = 0;
  for (const auto& p : ideal) {
    const Eigen::Vector3d c(p.x, p.y, p.z);
    if (std::abs((pose * c).z()) > 1e-6) continue;  // not the table
    const double angle = std::acos(std::abs(c.normalized().dot(pose.linear().transpose() * Eigen::Vector3d::UnitZ())));
    const double degrees = angle * 180 / M_PI;
    if (degrees > 78.5) {
      ++grazing;
      grazing_kept += kept.count(pixelOf(p, focal));
    } else if (degrees < 77.5) {
      ++steep;
      steep_kept += kept.count(pixelOf(p, focal));
    }
  }
  EXPECT_GT(grazing, 1000u);
  EXPECT_EQ(grazing_kept, 0u);
  EXPECT_GT(steep, 1000u);
  EXPECT_GT(steep_kept, 0.9 * steep);
}

// The ideal sensor is the default, unchanged by the other's presence; the
// structured-light scene is the same for the same seed.
TEST(StructuredLight, IdealIsTheDefaultAndBothAreDeterministic) {
  const std::string dir = makeTempDir();
  const SensorView view{0.8, 0.003, 45};
  sensorScene(view, "", dir + "/default");
  sensorScene(view, "ideal", dir + "/ideal");
  sensorScene(view, "structured-light", dir + "/sl1");
  sensorScene(view, "structured-light", dir + "/sl2");
  for (const std::string file : {"/scene.pcd", "/truth.json"}) {
    EXPECT_EQ(readFile(dir + "/default" + file), readFile(dir + "/ideal" + file)) << file;
    EXPECT_EQ(readFile(dir + "/sl1" + file), readFile(dir + "/sl2" + file)) << file;
  }
  EXPECT_NE(readFile(dir + "/default/scene.pcd"), readFile(dir + "/sl1/scene.pcd"));
}

}  // namespace

namespace {

// A real frame's stand-in: a 160 x 120 camera (focal 150) over a table 0.8 m
// away, tilted towards it, with a block standing on the table's left part
// and no return in one corner. One point per pixel, NaN where none.
constexpr int kFrameWidth = 160, kFrameHeight = 120;
constexpr double kFrameFocal = 150, kFrameCx = 79.5, kFrameCy = 59.5;
const Eigen::Vector3d kTableNormal = Eigen::Vector3d(0, -0.6, -0.8).normalized();  // up and towards the camera
const Eigen::Vector3d kTablePoint(0, 0.05, 0.8);

pcl::PointCloud<pcl::PointXYZ> tableFrame() {
  pcl::PointCloud<pcl::PointXYZ> frame(kFrameWidth, kFrameHeight);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int v = 0; v < kFrameHeight; ++v)
    for (int u = 0; u < kFrameWidth; ++u) {
      const Eigen::Vector3d dir((u - kFrameCx) / kFrameFocal, (v - kFrameCy) / kFrameFocal, 1.0);
      // The table plane, or 3 cm in front of it on the block (its left fifth).
      const double lift = u < kFrameWidth / 5 ? 0.03 : 0.0;
      const double s = (kTableNormal.dot(kTablePoint) + lift) / kTableNormal.dot(dir);
      const Eigen::Vector3d p = s * dir;
      frame(u, v) = u > 140 && v < 15 ? pcl::PointXYZ(nan, nan, nan)
                                      : pcl::PointXYZ(static_cast<float>(p.x()), static_cast<float>(p.y()),
                                                      static_cast<float>(p.z()));
    }
  frame.is_dense = false;
  return frame;
}

struct Placement {
  ToolRun run;
  pcl::PointCloud<pcl::PointXYZ> cloud;
  Truth truth;
};

Placement placeOnFrame(const std::string& dir, const std::string& frame, std::vector<std::string> extra = {}) {
  Placement out;
  std::vector<std::string> args = {dir + "/out", "--background", frame, "--target", "@box:0.1,0.06,0.04",
                                   "--seed", "3"};
  args.insert(args.end(), extra.begin(), extra.end());
  out.run = runProgram(kScene, args, dir);
  if (out.run.status == 0) {
    EXPECT_TRUE(loadPcdFile(dir + "/out/scene.pcd", out.cloud));
    std::string why;
    EXPECT_TRUE(readTruth(dir + "/out/truth.json", out.truth, &why)) << why;
  }
  return out;
}

}  // namespace

// Placed in a frame, the object rests on the frame's table where the table is
// free (not on the block), in view; the merged cloud shows its surface where
// it is nearer than the table, and the table where it is not: no point
// inside the object, the frame's other points unchanged.
TEST(SceneInAFrame, TheObjectRestsOnTheFreeTableAndHidesWhatIsBehindIt) {
  const std::string dir = makeTempDir();
  const pcl::PointCloud<pcl::PointXYZ> frame = tableFrame();
  writeCloud(dir + "/frame.pcd", frame);
  const Placement placed = placeOnFrame(dir, dir + "/frame.pcd");
  ASSERT_EQ(placed.run.status, 0) << placed.run.err;
  ASSERT_EQ(placed.truth.instances.size(), 1u);
  const Eigen::Matrix4d& pose = placed.truth.instances[0].pose;
  // Its lowest corner on the table, every corner on the camera's side of it.
  double lowest = std::numeric_limits<double>::infinity();
  for (const int sx : {-1, 1})
    for (const int sy : {-1, 1})
      for (const int sz : {-1, 1}) {
        const Eigen::Vector3d corner = pose.topLeftCorner<3, 3>() * Eigen::Vector3d(0.05 * sx, 0.03 * sy, 0.02 * sz) +
                                       pose.topRightCorner<3, 1>();
        lowest = std::min(lowest, kTableNormal.dot(corner - kTablePoint));
      }
  EXPECT_NEAR(lowest, 0.0, 1e-6);
  // Its centre is over the free table, right of the block.
  const Eigen::Vector3d centre = pose.topRightCorner<3, 1>();
  EXPECT_GT(kFrameFocal * centre.x() / centre.z() + kFrameCx, kFrameWidth / 5.0);
  EXPECT_GT(pointsOnBox(placed.cloud, pose), 200u);
  std::size_t inside = 0, kept = 0;
  const Eigen::Matrix3d rt = pose.topLeftCorner<3, 3>().transpose();
  for (const auto& p : placed.cloud) {
    const Eigen::Vector3d q = rt * (Eigen::Vector3d(p.x, p.y, p.z) - pose.topRightCorner<3, 1>());
    if (q.cwiseAbs().cwiseQuotient(Eigen::Vector3d(0.05, 0.03, 0.02)).maxCoeff() < 1 - 1e-4) ++inside;
  }
  for (const auto& p : frame)
    if (std::isfinite(p.x) &&
        std::find_if(placed.cloud.begin(), placed.cloud.end(), [&p](const pcl::PointXYZ& q) {
          return q.x == p.x && q.y == p.y && q.z == p.z;
        }) != placed.cloud.end())
      ++kept;
  EXPECT_EQ(inside, 0u);
  const std::size_t frame_points = std::count_if(frame.begin(), frame.end(), [](const pcl::PointXYZ& p) { return std::isfinite(p.x); });
  // Every frame point is kept but those the object hides.
  EXPECT_EQ(kept + placed.truth.instances[0].points, placed.cloud.size());
  EXPECT_LT(kept, frame_points);
  EXPECT_GT(kept, frame_points / 2);
  EXPECT_GT(placed.truth.instances[0].visible_fraction, 0.99);
}

// A frame given as a list of points in its camera's frame, with that camera,
// gives the same scene as the frame given one point per pixel.
TEST(SceneInAFrame, AListOfPointsWithItsCameraIsTheSameFrame) {
  const std::string dir = makeTempDir();
  const pcl::PointCloud<pcl::PointXYZ> frame = tableFrame();
  writeCloud(dir + "/frame.pcd", frame);
  pcl::PointCloud<pcl::PointXYZ> list;
  for (const auto& p : frame)
    if (std::isfinite(p.x)) list.push_back(p);
  writeCloud(dir + "/list.pcd", list);
  const Placement a = placeOnFrame(dir + "", dir + "/frame.pcd");
  const std::string other = makeTempDir();
  const Placement b = placeOnFrame(other, dir + "/list.pcd", {"--background-camera", "150,150,79.5,59.5,160,120"});
  ASSERT_EQ(a.run.status, 0) << a.run.err;
  ASSERT_EQ(b.run.status, 0) << b.run.err;
  ASSERT_EQ(a.truth.instances.size(), b.truth.instances.size());
  EXPECT_LT((a.truth.instances[0].pose - b.truth.instances[0].pose).cwiseAbs().maxCoeff(), 1e-6);
  EXPECT_EQ(a.cloud.size(), b.cloud.size());
}

TEST(SceneInAFrame, FramesItCannotUseAreRefusedInOneLine) {
  const std::string dir = makeTempDir();
  writeCloud(dir + "/frame.pcd", tableFrame());
  pcl::PointCloud<pcl::PointXYZ> list;
  for (const auto& p : tableFrame())
    if (std::isfinite(p.x)) list.push_back(p);
  writeCloud(dir + "/list.pcd", list);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string usage = " (see viewmatch-scene --help)\n";
  const Case cases[] = {
      {{"--background", "list.pcd"},
       "viewmatch-scene: --background: list.pcd is not an organised frame (width x height points, one per pixel): give "
       "its camera\n"},
      {{"--background", "missing.pcd"}, "viewmatch-scene: --background: cannot read the frame missing.pcd: "},
      {{"--background", "frame.pcd", "--area", "1"},
       "viewmatch-scene: --area cannot be combined with --background: the frame sets the camera and the plane" + usage},
      {{"--background-camera", "150,150,79.5,59.5,160,120"}, "viewmatch-scene: --background-camera needs --background" + usage},
      {{"--background", "list.pcd", "--background-camera", "150,150,79.5,59.5,160"},
       "viewmatch-scene: --background-camera takes FX,FY,CX,CY,WIDTH,HEIGHT (pixels; a whole width and height up to "
       "100000)" + usage},
      // A box too large for the free table.
      {{"--background", "frame.pcd", "--target", "@box:0.6,0.6,0.1"},
       "viewmatch-scene: --background frame.pcd: cannot place object 1 on a free part of the frame's plane\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {dir + "/out", "--target", "@box:0.1,0.06,0.04"};
    if (c.args.size() > 2 && c.args[2] == "--target") args = {dir + "/out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = runProgram(kScene, args, dir);
    EXPECT_EQ(run.status, 255) << c.err;
    // One line; for a file that cannot be read, the reader's reason ends it.
    if (c.err.back() == '\n') EXPECT_EQ(run.err, c.err);
    else EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}
