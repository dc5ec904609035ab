// The recommended mode as a user runs it: --robust, --auto and --verify on a
// small scene with two instances of one object and a distractor.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pcl/common/transforms.h>

#include "common/model_views.h"
#include "common/primitives.h"
#include "io/pcd_loading.h"
#include "testkit/console_report.h"
#include "testkit/fixtures.h"
#include "testkit/synthetic.h"
#include "testkit/tool_runner.h"

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;
constexpr float kHalf = 0.04f;
constexpr float kSpacing = 0.002f;

const Eigen::Matrix4f kFirst = firstPatchPose();
const Eigen::Matrix4f kSecond = secondPatchPose();

// The scene (sensor at the origin), and two views of the object in one frame:
// the whole patch, and the patch without a corner seen from aside.
RunDir twoInstancesAndADistractor() {
  const RunDir dir = makeRunDir();
  const Cloud model = bumpySurface(kHalf, kSpacing);
  Cloud scene, moved;
  for (const Eigen::Matrix4f& T : {kFirst, kSecond}) {
    pcl::transformPointCloud(model, moved, T);
    scene += moved;
  }
  for (const auto& p : otherSurface(kHalf, kSpacing)) scene.push_back(pcl::PointXYZ(p.x, p.y - 0.1f, p.z - 0.5f));
  writeCloud(dir.work() + "/scene.pcd", scene);
  ::mkdir((dir.work() + "/views").c_str(), 0755);
  writeCloud(dir.work() + "/views/0.pcd", withViewpoint(model, 0, 0, 0.5f));
  Cloud cut;
  for (const auto& p : model)
    if (p.x + p.y < 0.04f) cut.push_back(p);
  writeCloud(dir.work() + "/views/1.pcd", withViewpoint(cut, 0.05f, 0, 0.5f));
  return dir;
}

int truthOf(const Eigen::Matrix4f& pose) {
  const Eigen::Matrix4f truths[] = {kFirst, kSecond};
  for (int k = 0; k < 2; ++k)
    if (rotationErrorDegrees(pose, truths[k]) < 2.0 && translationError(pose, truths[k]) < 0.002) return k;
  return -1;
}

TEST(RobustRun, ReportsExactlyTheTwoObjectsPerViewAndAfterTheLastView) {
  const RunDir dir = twoInstancesAndADistractor();
  const ToolRun run =
      runViewmatch({"scene.pcd", "--models", "views", "--robust", "--json", "out.json"}, dir.work(), {"DISPLAY"}, 600);
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  // Per view, the usual layout: only verified, refined instances.
  const std::vector<ViewReport> views = parseConsole(run.out);
  ASSERT_EQ(views.size(), 2u);
  for (const ViewReport& view : views) {
    ASSERT_TRUE(view.complete);
    for (const ReportedInstance& instance : view.instances) EXPECT_GE(truthOf(poseOf(instance)), 0) << run.out;
  }
  EXPECT_EQ(views[0].instances.size(), 2u);  // the whole patch is seen twice

  // After the last view: the two objects, each at its own truth.
  EXPECT_NE(run.out.find("Objects found: 2\n"), std::string::npos) << run.out;
  const std::vector<Eigen::Matrix4f> objects = objectPoses(run.out);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_NE(truthOf(objects[0]), -1);
  EXPECT_NE(truthOf(objects[1]), -1);
  EXPECT_NE(truthOf(objects[0]), truthOf(objects[1]));

  // The document holds the same objects and the instances' scores.
  const nlohmann::json doc = nlohmann::json::parse(readFile(dir.work() + "/out.json"));
  ASSERT_EQ(doc["objects"].size(), 2u);
  EXPECT_TRUE(doc["views"][0]["settings"]["derived"].get<bool>());
  for (const auto& instance : doc["views"][0]["instances"]) {
    EXPECT_TRUE(instance["refined"].get<bool>());
    EXPECT_GT(instance["fitness"].get<double>(), 0.5);
  }
  // Named after the views' folder, each at the pose the console prints.
  for (std::size_t k = 0; k < 2; ++k) {
    const nlohmann::json& object = doc["objects"][k];
    EXPECT_EQ(object["name"], "views");
    for (int r = 0; r < 3; ++r)
      EXPECT_NEAR(object["position"][r].get<double>(), objects[k](r, 3), 1e-6);
  }
  // The steps ran all views at once: timed as steps, each taking some time,
  // within the total; the views hold no stage times of their own.
  const nlohmann::json& timings = doc["timings_s"];
  double steps = 0;
  for (const char* step : {"scene", "views", "hypotheses", "merging"}) {
    EXPECT_GT(timings[step].get<double>(), 0.0) << step;
    steps += timings[step].get<double>();
  }
  EXPECT_GE(timings["total"].get<double>(), steps);
  for (const auto& view : doc["views"]) EXPECT_TRUE(view["timings_s"].empty());
}

// Each object line and document entry says how many views' own matches found
// the object and which views report it; --min-score and --min-views drop
// objects, and the views' instances of them with them.
TEST(RobustRun, ObjectsSayWhoFoundThemAndThresholdsDropThem) {
  const RunDir dir = twoInstancesAndADistractor();
  const ToolRun run = runViewmatch({"scene.pcd", "--models", "views", "--robust", "--json", "out.json"}, dir.work(),
                                   {"DISPLAY"}, 600);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const nlohmann::json doc = nlohmann::json::parse(readFile(dir.work() + "/out.json"));
  ASSERT_EQ(doc["objects"].size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    const nlohmann::json& object = doc["objects"][k];
    EXPECT_EQ(object["found_by"].get<std::size_t>(), object["views"].size());
    // Both views see both objects.
    EXPECT_EQ(object["reported_by"], nlohmann::json::array({0, 1}));
    const double score = object["score"].get<double>();
    EXPECT_GE(score, 0.7);
    EXPECT_LE(score, 1.0);
    char line[128];
    std::snprintf(line, sizeof line, "Object %zu: score=%.3f views=", k + 1, score);
    const std::size_t at = run.out.find(line);
    ASSERT_NE(at, std::string::npos) << run.out;
    const std::string counts = " found_by=" + std::to_string(object["found_by"].get<std::size_t>()) + " reported_by=2 ";
    EXPECT_NE(run.out.find(counts, at), std::string::npos) << run.out;
  }

  struct Threshold {
    std::vector<std::string> option;
    std::size_t objects;
  };
  const Threshold cases[] = {{{"--min-score", "0"}, 2}, {{"--min-score", "1"}, 0}, {{"--min-views", "2"}, 2}};
  for (const Threshold& c : cases) {
    std::vector<std::string> args = {"scene.pcd", "--models", "views", "--robust"};
    args.insert(args.end(), c.option.begin(), c.option.end());
    const ToolRun thresholded = runViewmatch(args, dir.work(), {"DISPLAY"}, 600);
    ASSERT_EQ(thresholded.status, 0) << thresholded.err;
    EXPECT_NE(thresholded.out.find("Objects found: " + std::to_string(c.objects) + "\n"), std::string::npos)
        << c.option[0] << " " << c.option[1] << thresholded.out;
    for (const ViewReport& view : parseConsole(thresholded.out)) EXPECT_EQ(view.instances.size(), c.objects);
  }
}

// viewmatch's console on the two instances' scene, in `mode` (--auto,
// --robust) with `options`; the run must succeed.
std::string consoleOf(const RunDir& dir, const std::string& mode, const std::vector<std::string>& options) {
  std::vector<std::string> args = {"scene.pcd", "--models", "views", mode};
  args.insert(args.end(), options.begin(), options.end());
  const ToolRun run = runViewmatch(args, dir.work(), {"DISPLAY"}, 600);
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

// RANSAC's seed: the default is 42, and another gives other samples, so
// other unrefined hypotheses.
TEST(RobustRun, TheSeedChoosesRansacsSamples) {
  const RunDir dir = twoInstancesAndADistractor();
  const auto run = [&dir](const std::vector<std::string>& seed) { return maskTimings(consoleOf(dir, "--auto", seed)); };
  const std::string unseeded = run({});
  EXPECT_EQ(run({"--seed", "42"}), unseeded);
  EXPECT_NE(run({"--seed", "7"}), unseeded);
}

// With one searching view of the two, only the first view's own matches find
// the objects; the second still reports both, its matches agreeing.
TEST(RobustRun, SearchViewsSaysHowManyViewsSearch) {
  const RunDir dir = twoInstancesAndADistractor();
  const auto objects = [&dir](const std::vector<std::string>& option) {
    // Who found and who reports each object, one line per object.
    const std::regex who(R"(^Object \d+: score=\S+ (views=\S+ found_by=\d+ reported_by=\d+) )");
    std::string lines;
    std::istringstream in(consoleOf(dir, "--robust", option));
    std::smatch m;
    for (std::string line; std::getline(in, line);)
      if (std::regex_search(line, m, who)) lines += m[1].str() + "\n";
    return lines;
  };
  const std::string every = "views=0,1 found_by=2 reported_by=2\n";
  EXPECT_EQ(objects({}), every + every);
  EXPECT_EQ(objects({"--search-views", "0"}), every + every);
  const std::string first = "views=0 found_by=1 reported_by=2\n";
  EXPECT_EQ(objects({"--search-views", "1"}), first + first);
}

// Point-pair voting finds both instances too: each object's document entry
// carries its pose's votes. --voted-poses 0 turns voting off and leaves the
// views' own finds as they were.
TEST(RobustRun, VotedPosesSaysHowManyVotedPosesAreChecked) {
  const RunDir dir = twoInstancesAndADistractor();
  const auto document = [&dir](const std::vector<std::string>& option) {
    std::vector<std::string> args = {"--json", "out.json"};
    args.insert(args.end(), option.begin(), option.end());
    consoleOf(dir, "--robust", args);
    return nlohmann::json::parse(readFile(dir.work() + "/out.json"));
  };
  const nlohmann::json voted = document({}), unvoted = document({"--voted-poses", "0"});
  ASSERT_EQ(voted["objects"].size(), 2u);
  ASSERT_EQ(unvoted["objects"].size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_GT(voted["objects"][k]["votes"].get<int>(), 0) << k;
    EXPECT_EQ(unvoted["objects"][k]["votes"].get<int>(), 0) << k;
    EXPECT_EQ(voted["objects"][k]["views"], unvoted["objects"][k]["views"]) << k;
  }
}

TEST(RobustRun, AutoAloneAndVerifyAloneReportInTheSameLayout) {
  const RunDir dir = twoInstancesAndADistractor();
  // --auto: hypotheses as found, unverified, and no object list.
  const ToolRun found = runViewmatch({"scene.pcd", "--models", "views", "--auto"}, dir.work(), {"DISPLAY"}, 600);
  ASSERT_EQ(found.status, 0) << found.err;
  const std::vector<ViewReport> hypotheses = parseConsole(found.out);
  ASSERT_EQ(hypotheses.size(), 2u);
  int near_truth = 0;
  for (const ReportedInstance& instance : hypotheses[0].instances) near_truth += truthOf(poseOf(instance)) >= 0;
  EXPECT_GE(near_truth, 1) << found.out;
  EXPECT_EQ(found.out.find("Objects found"), std::string::npos);

  // --verify: the default pipeline finds, the verifier judges; what stands is true.
  const ToolRun verified =
      runViewmatch({"scene.pcd", "--models", "views", "--verify", "--cg_size", "0.01", "--cg_thresh", "5"},
                   dir.work(), {"DISPLAY"}, 600);
  ASSERT_EQ(verified.status, 0) << verified.err;
  for (const ViewReport& view : parseConsole(verified.out))
    for (const ReportedInstance& instance : view.instances) EXPECT_GE(truthOf(poseOf(instance)), 0) << verified.out;
  EXPECT_NE(verified.out.find("Objects found: "), std::string::npos);
}

TEST(RobustRun, AnUnreadableViewEndsTheRunAfterTheViewsBeforeIt) {
  const RunDir dir = twoInstancesAndADistractor();
  // The fixed list with only its first view: view 1 cannot be read.
  ::mkdir(dir.models().c_str(), 0755);
  ::rename((dir.work() + "/views/0.pcd").c_str(), dir.modelPath(0).c_str());
  const ToolRun run = runViewmatch({"scene.pcd", "--md", "m", "--robust"}, dir.work(), {"DISPLAY"}, 600);
  EXPECT_EQ(run.status, 255);
  const std::vector<ViewReport> views = parseConsole(run.out);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_TRUE(views[0].complete);
  EXPECT_FALSE(views[1].complete);
  EXPECT_NE(run.out.find("Analysing for model view 1\nError loading model cloud.\n"), std::string::npos);
  EXPECT_NE(run.err.find("viewmatch: ../models/1.pcd: "), std::string::npos) << run.err;
}

// A view whose own matches cannot find the object (a corner of it, too small
// for a pose of its own) still reports both objects, at their poses, and the
// document says those instances are the objects' poses.
TEST(RobustRun, AViewTooSmallToMatchReportsTheObjectsItSees) {
  const RunDir dir = twoInstancesAndADistractor();
  Cloud corner;
  for (const auto& p : bumpySurface(kHalf, kSpacing))
    if (p.x > 0.025f && p.y > 0.025f) corner.push_back(p);
  writeCloud(dir.work() + "/views/2.pcd", withViewpoint(corner, 0, 0, 0.5f));
  const ToolRun run =
      runViewmatch({"scene.pcd", "--models", "views", "--robust", "--json", "out.json"}, dir.work(), {"DISPLAY"}, 600);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<ViewReport> views = parseConsole(run.out);
  ASSERT_EQ(views.size(), 3u);
  ASSERT_EQ(views[2].instances.size(), 2u) << run.out;
  const std::vector<Eigen::Matrix4f> objects = objectPoses(run.out);
  ASSERT_EQ(objects.size(), 2u);
  const nlohmann::json doc = nlohmann::json::parse(readFile(dir.work() + "/out.json"));
  for (std::size_t v = 0; v < 3; ++v)
    for (const auto& instance : doc["views"][v]["instances"]) {
      // Only the corner's instances stand for objects it did not match.
      EXPECT_EQ(instance.contains("from_object"), v == 2) << v;
      EXPECT_EQ(instance["correspondences"].get<int>() == 0, v == 2) << v;
    }
  for (const ReportedInstance& instance : views[2].instances) {
    const Eigen::Matrix4f pose = poseOf(instance);
    EXPECT_NE(truthOf(pose), -1);
    // The object's own pose, entry by entry to the console's three decimals.
    const float off = std::min((pose - objects[0]).cwiseAbs().maxCoeff(), (pose - objects[1]).cwiseAbs().maxCoeff());
    EXPECT_LE(off, 0.0005f + 1e-6f);
  }
}

// The scene and its sensor moved `offset` along x, written with doubles as a
// scan in a map's frame is.
void writeMovedScene(const std::string& from, const std::string& to, double offset) {
  Cloud scene;
  ASSERT_TRUE(loadPcdFile(from, scene));
  std::string text = "VERSION 0.7\nFIELDS x y z\nSIZE 8 8 8\nTYPE F F F\nCOUNT 1 1 1\nWIDTH " +
                     std::to_string(scene.size()) + "\nHEIGHT 1\nVIEWPOINT ";
  char number[64];
  std::snprintf(number, sizeof number, "%.17g", offset + scene.sensor_origin_.x());
  text += std::string(number) + " " + std::to_string(scene.sensor_origin_.y()) + " " +
          std::to_string(scene.sensor_origin_.z()) + " 1 0 0 0\nPOINTS " + std::to_string(scene.size()) + "\nDATA ascii\n";
  for (const auto& p : scene) {
    std::snprintf(number, sizeof number, "%.17g %.9g %.9g\n", offset + p.x, p.y, p.z);
    text += number;
  }
  writeFile(to, text);
}

class FarCoordinates : public ::testing::TestWithParam<double> {};

// The same objects, views and poses wherever the scene lies: only the
// translation moves, by the offset, within a millionth of it.
TEST_P(FarCoordinates, GiveTheSameObjectsAndPoses) {
  const double offset = GetParam();
  const RunDir dir = twoInstancesAndADistractor();
  writeMovedScene(dir.work() + "/scene.pcd", dir.work() + "/moved.pcd", 0.0);
  writeMovedScene(dir.work() + "/scene.pcd", dir.work() + "/far.pcd", offset);
  const ToolRun near = runViewmatch({"moved.pcd", "--models", "views", "--robust"}, dir.work(), {"DISPLAY"}, 600);
  const ToolRun far = runViewmatch({"far.pcd", "--models", "views", "--robust"}, dir.work(), {"DISPLAY"}, 600);
  ASSERT_EQ(near.status, 0) << near.err;
  ASSERT_EQ(far.status, 0) << far.err;
  const std::vector<Eigen::Matrix4f> expected = objectPoses(near.out), found = objectPoses(far.out);
  ASSERT_EQ(expected.size(), 2u) << near.out;  // both objects, at their truths
  EXPECT_NE(truthOf(expected[0]), -1);
  EXPECT_NE(truthOf(expected[1]), -1);
  ASSERT_EQ(found.size(), expected.size()) << far.out;
  const double tolerance = 1e-6 * std::max(1.0, offset) + 1e-5;
  for (std::size_t k = 0; k < expected.size(); ++k) {
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(found[k](r, c), expected[k](r, c), 1e-5) << k;
      EXPECT_NEAR(found[k](r, 3), expected[k](r, 3) + (r == 0 ? offset : 0.0), tolerance) << k << " row " << r;
    }
  }
  // Every view reports as many instances as near the origin.
  const std::vector<ViewReport> near_views = parseConsole(near.out), far_views = parseConsole(far.out);
  ASSERT_EQ(far_views.size(), near_views.size());
  for (std::size_t v = 0; v < near_views.size(); ++v)
    EXPECT_EQ(far_views[v].instances.size(), near_views[v].instances.size()) << v;
}

INSTANTIATE_TEST_SUITE_P(Offsets, FarCoordinates, ::testing::Values(0.0, 10.0, 100.0, 1000.0, 100000.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                           return "metres_" + std::to_string(static_cast<long>(info.param));
                         });

// One view in millimetres among views in metres would set every radius from
// its size: it is set aside with a warning naming it, and the others find
// both objects.
TEST(RobustRun, AForeignViewIsSetAsideByName) {
  const RunDir dir = twoInstancesAndADistractor();
  pcl::PointCloud<pcl::PointWithViewpoint> view;
  ASSERT_TRUE(loadPcdFile(dir.work() + "/views/0.pcd", view));
  for (auto& p : view) p.x *= 1000, p.y *= 1000, p.z *= 1000, p.vp_z *= 1000;
  writeCloud(dir.work() + "/views/2.pcd", view);
  const ToolRun run = runViewmatch({"scene.pcd", "--models", "views", "--robust"}, dir.work(), {"DISPLAY"}, 600);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.rfind("viewmatch: views/2.pcd: set aside: spacing ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find(" for the other views: another unit or another object?\n"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("Loading 2 models\n"), std::string::npos);
  const std::vector<Eigen::Matrix4f> objects = objectPoses(run.out);
  ASSERT_EQ(objects.size(), 2u) << run.out;
  EXPECT_NE(truthOf(objects[0]), truthOf(objects[1]));
  EXPECT_NE(truthOf(objects[0]), -1);
  EXPECT_NE(truthOf(objects[1]), -1);
}

// Another object's views, a box of the bunny's size where the bunny is,
// among the demo's 41 bunny views: each is set aside from the bunny's surface
// with a line naming it, and the scene's two bunnies are found.
TEST(RobustRun, AnotherObjectsViewsAreSetAsideFromTheSurfaceByName) {
  const std::string demo = std::string(VIEWMATCH_SOURCE_DIR) + "/data/demo";
  const RunDir dir = makeRunDir();
  ::mkdir((dir.work() + "/views").c_str(), 0755);
  for (int k = 0; k < 41; ++k) {
    pcl::PointCloud<pcl::PointWithViewpoint> view;
    ASSERT_TRUE(loadPcdFile(demo + "/models/" + std::to_string(k) + ".pcd", view)) << k;
    writeCloud(dir.work() + "/views/" + std::to_string(k) + ".pcd", view);
  }
  ViewOptions options;
  options.spacing = 0.0016;
  options.distance = 0.6;
  const Mesh box = makeBox(0.1, 0.08, 0.12);
  const auto rendered = renderModelViews(box, planViews(box, options), 2);
  for (std::size_t k = 0; k < rendered.size(); ++k)
    writeCloud(dir.work() + "/views/box" + std::to_string(k) + ".pcd", rendered[k]);

  const ToolRun run =
      runViewmatch({demo + "/scene/scene.pcd", "--models", "views", "--robust"}, dir.work(), {"DISPLAY"}, 600);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string set_aside = ": set aside from the object's surface: only [0-9]+ % of its points lie on the "
                                "surface the other views share \\(another object's view\\?\\)\n";
  const std::regex expected("viewmatch: views/box0\\.pcd" + set_aside + "viewmatch: views/box1\\.pcd" + set_aside +
                            "viewmatch: cannot open the result window: .*\n");
  EXPECT_TRUE(std::regex_match(run.err, expected)) << run.err;
  EXPECT_NE(run.out.find("Model views share one object frame: yes\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Objects found: 2\n"), std::string::npos) << run.out;
}

}  // namespace
