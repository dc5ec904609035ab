// Depth images as the command line's scenes: --depth with --intrinsics and
// --depth-scale, depth images in --scenes lists, and what is refused.
#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pcl/common/transforms.h>

#include <viewmatch/io/depth_image.h>

#include "io/pcd_loading.h"
#include "robust/scene/workspace.h"
#include "testkit/depth_images.h"
#include "testkit/console_report.h"
#include "testkit/fixtures.h"
#include "testkit/synthetic.h"
#include "testkit/tool_runner.h"

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;
constexpr float kHalf = 0.04f;
constexpr float kSpacing = 0.002f;
// A pixel spans 2.5 mm half a metre away: wider than the points' spacing, so
// that every pixel of a surface is reached by a point.
constexpr std::size_t kSize = 192;
constexpr double kF = 200, kC = 96, kScale = 0.0001;
const std::string kIntrinsics = "200,200,96,96";

// The patch fixtures face a sensor looking along -z; a depth camera looks
// along +z: the scene turned half a turn about x.
Eigen::Matrix4f cameraFromFixture() { return rigidPose({1, 0, 0}, 180.0f, {0, 0, 0}); }

Eigen::Matrix4f truth(int k) { return cameraFromFixture() * (k == 0 ? firstPatchPose() : secondPatchPose()); }

// Two instances of the object and a distractor as a PCD scene and as the
// depth image a camera at the origin takes of it; the object's view.
std::string twoInstancesSeenByADepthCamera() {
  const std::string dir = makeTempDir();
  const Cloud model = bumpySurface(kHalf, kSpacing);
  Cloud scene, moved;
  for (int k = 0; k < 2; ++k) {
    pcl::transformPointCloud(model, moved, truth(k));
    scene += moved;
  }
  Cloud distractor;
  for (const auto& p : otherSurface(kHalf, kSpacing)) distractor.push_back(pcl::PointXYZ(p.x, p.y - 0.1f, p.z - 0.5f));
  pcl::transformPointCloud(distractor, moved, cameraFromFixture());
  scene += moved;
  writeCloud(dir + "/scene.pcd", scene);
  writeFile(dir + "/depth.png", depthPng(renderDepth(scene, kSize, kSize, kF, kF, kC, kC, kScale), kSize, kSize));
  ::mkdir((dir + "/views").c_str(), 0755);
  writeCloud(dir + "/views/0.pcd", withViewpoint(model, 0, 0, 0.5f));
  return dir;
}

// Both instances found, each once, near its true pose (the image resamples
// the surfaces at its pixels, so not to the PCD's precision).
void expectBothInstances(const std::vector<Eigen::Matrix4f>& poses, const std::string& console) {
  ASSERT_EQ(poses.size(), 2u) << console;
  bool found[2] = {false, false};
  for (const Eigen::Matrix4f& pose : poses)
    for (int k = 0; k < 2; ++k)
      if (rotationErrorDegrees(pose, truth(k)) < 3.0 && translationError(pose, truth(k)) < 0.004) found[k] = true;
  EXPECT_TRUE(found[0] && found[1]) << console;
}

TEST(DepthScene, ADepthImageFindsTheObjectsThePcdOfTheSameSceneFinds) {
  const std::string dir = twoInstancesSeenByADepthCamera();
  const ToolRun from_pcd = runViewmatch({"scene.pcd", "--models", "views", "--robust"}, dir, {"DISPLAY"}, 600);
  ASSERT_EQ(from_pcd.status, 0) << from_pcd.err;
  expectBothInstances(objectPoses(from_pcd.out), from_pcd.out);

  const ToolRun from_depth =
      runViewmatch({"--depth", "depth.png", "--intrinsics", kIntrinsics, "--depth-scale", "0.0001", "--models", "views",
                    "--robust", "--json", "out.json"},
                   dir, {"DISPLAY"}, 600);
  ASSERT_EQ(from_depth.status, 0) << from_depth.err;
  EXPECT_EQ(from_depth.err.find("depth.png"), std::string::npos) << from_depth.err;
  const std::vector<Eigen::Matrix4f> poses = objectPoses(from_depth.out);
  expectBothInstances(poses, from_depth.out);
  // The document names the image and counts its pixels, measured or not.
  const nlohmann::json doc = nlohmann::json::parse(readFile(dir + "/out.json"));
  EXPECT_EQ(doc["scene"]["file"], "depth.png") << doc.dump();
  EXPECT_EQ(doc["scene"]["points"], kSize * kSize) << doc.dump();

  // In a --scenes list the image is read the same way, beside a PCD scene.
  writeFile(dir + "/scenes.txt", "scene.pcd\ndepth.png\n");
  const ToolRun listed = runViewmatch({"--scenes", "scenes.txt", "--intrinsics", kIntrinsics, "--depth-scale", "0.0001",
                                       "--models", "views", "--robust"},
                                      dir, {"DISPLAY"}, 600);
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::size_t second = listed.out.find("Scene depth.png\n");
  ASSERT_NE(second, std::string::npos) << listed.out;
  expectBothInstances(objectPoses(listed.out.substr(0, second)), listed.out);
  const std::vector<Eigen::Matrix4f> listed_poses = objectPoses(listed.out.substr(second));
  ASSERT_EQ(listed_poses.size(), poses.size()) << listed.out;
  for (std::size_t k = 0; k < poses.size(); ++k) EXPECT_TRUE(listed_poses[k].isApprox(poses[k], 1e-5f)) << listed.out;
}

// A workspace around the first instance, in the scene file's frame (the
// camera's, half a metre in front of it; the first instance lies at x < 0,
// the second at x > 0): every kind of scene keeps that instance and only it,
// searching the points the file has in the box although it is read moved
// near its centre. A scene whose points all lie outside is searched for
// nothing, and said so.
TEST(DepthScene, AWorkspaceKeepsTheObjectInsideItInEveryKindOfScene) {
  const std::string dir = twoInstancesSeenByADepthCamera();
  // Its faces lie between pixel columns (the image's column 96 is at x = 0):
  // read moved, a point on a face may fall either side of it.
  const std::string box = "-1,-1,0.4,-0.001,1,0.6";
  viewmatch::Workspace workspace;
  workspace.min = Eigen::Vector3d(-1, -1, 0.4);
  workspace.max = Eigen::Vector3d(-0.001, 1, 0.6);
  Cloud scene, depth;
  std::string why;
  ASSERT_TRUE(loadPcdFile(dir + "/scene.pcd", scene, &why)) << why;
  ASSERT_TRUE(viewmatch::loadDepthImage(dir + "/depth.png", {kF, kF, kC, kC}, kScale, depth, &why)) << why;
  const auto expectFirstOnly = [&](const std::string& console, const std::string& document, const Cloud& read) {
    const std::vector<Eigen::Matrix4f> poses = objectPoses(console);
    ASSERT_EQ(poses.size(), 1u) << console;
    EXPECT_LT(rotationErrorDegrees(poses[0], truth(0)), 3.0) << console;
    EXPECT_LT(translationError(poses[0], truth(0)), 0.004) << console;
    const nlohmann::json doc = nlohmann::json::parse(readFile(dir + "/" + document));
    const std::size_t inside = viewmatch::cropToWorkspace(read, workspace)->size();
    EXPECT_EQ(doc["scene"]["workspace"],
              nlohmann::json({{"min", {-1.0, -1.0, 0.4}}, {"max", {-0.001, 1.0, 0.6}}, {"points", inside}}))
        << document;
  };
  const ToolRun from_depth =
      runViewmatch({"--depth", "depth.png", "--intrinsics", kIntrinsics, "--depth-scale", "0.0001", "--models", "views",
                    "--robust", "--workspace", box, "--json", "out.json"},
                   dir, {"DISPLAY"}, 600);
  ASSERT_EQ(from_depth.status, 0) << from_depth.err;
  expectFirstOnly(from_depth.out, "out.json", depth);

  Cloud far = scene;
  for (auto& p : far) p.x += 1.0f;
  writeCloud(dir + "/far.pcd", far);
  writeFile(dir + "/scenes.txt", "scene.pcd\ndepth.png\nfar.pcd\n");
  ::mkdir((dir + "/results").c_str(), 0755);
  const ToolRun listed = runViewmatch({"--scenes", "scenes.txt", "--intrinsics", kIntrinsics, "--depth-scale", "0.0001",
                                       "--models", "views", "--robust", "--quiet", "--workspace", box, "--json",
                                       "results"},
                                      dir, {"DISPLAY"}, 600);
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err,
            "viewmatch: far.pcd: the workspace holds none of the scene's " + std::to_string(far.size()) + " points\n");
  const std::size_t second = listed.out.find("Scene depth.png\n"), third = listed.out.find("Scene far.pcd\n");
  ASSERT_NE(second, std::string::npos) << listed.out;
  ASSERT_NE(third, std::string::npos) << listed.out;
  expectFirstOnly(listed.out.substr(0, second), "results/scene.json", scene);
  expectFirstOnly(listed.out.substr(second, third - second), "results/depth.json", depth);
  EXPECT_EQ(listed.out.substr(third), "Scene far.pcd\n");
  EXPECT_EQ(nlohmann::json::parse(readFile(dir + "/results/far.json"))["scene"]["workspace"]["points"], 0);
}

struct DepthRefusal {
  const char* name;
  std::vector<std::string> args;
  std::string err;  // the one line on standard error
};

class DepthRefusals : public ::testing::TestWithParam<DepthRefusal> {};

TEST_P(DepthRefusals, EndWithTheReasonAndStatus255) {
  const std::string dir = makeTempDir();
  ::mkdir((dir + "/views").c_str(), 0755);
  writeCloud(dir + "/views/0.pcd", withViewpoint(bumpySurface(kHalf, kSpacing), 0, 0, 0.5f));
  writeCloud(dir + "/scene.pcd", bumpySurface(kHalf, kSpacing));
  writeFile(dir + "/d.png", depthPng(std::vector<std::uint16_t>(12, 5000), 4, 3));
  writeFile(dir + "/zeros.png", depthPng(std::vector<std::uint16_t>(12, 0), 4, 3));
  writeFile(dir + "/rgb.png", pngFile(pngHeader(4, 3, 8, 2), std::string(3 * 13, '\0')));
  writeFile(dir + "/list.txt", "scene.pcd\nd.png\n");
  const ToolRun run = runViewmatch(GetParam().args, dir, {"DISPLAY"});
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 255) << run.out << run.err;
  EXPECT_EQ(run.err, GetParam().err);
  EXPECT_EQ(run.out.find("Analysing for model view"), std::string::npos) << run.out;
}

std::vector<std::string> robust(std::vector<std::string> args) {
  args.insert(args.end(), {"--robust", "--models", "views"});
  return args;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, DepthRefusals,
    ::testing::Values(
        DepthRefusal{"no_intrinsics", robust({"--depth", "d.png"}),
                     "viewmatch: --depth d.png: needs --intrinsics FX,FY,CX,CY, the camera's, to place its pixels\n"},
        DepthRefusal{"no_image", {"--robust", "--models", "views", "--depth"}, "viewmatch: --depth: needs a value\n"},
        DepthRefusal{"three_intrinsics", robust({"--depth", "d.png", "--intrinsics", "200,200,2"}),
                     "viewmatch: --intrinsics 200,200,2: takes FX,FY,CX,CY: four finite numbers (pixels) separated "
                     "by commas\n"},
        DepthRefusal{"word_in_intrinsics", robust({"--depth", "d.png", "--intrinsics", "200,abc,2,1"}),
                     "viewmatch: --intrinsics 200,abc,2,1: takes FX,FY,CX,CY: four finite numbers (pixels) "
                     "separated by commas\n"},
        DepthRefusal{"nan_in_intrinsics", robust({"--depth", "d.png", "--intrinsics", "200,200,nan,1"}),
                     "viewmatch: --intrinsics 200,200,nan,1: takes FX,FY,CX,CY: four finite numbers (pixels) "
                     "separated by commas\n"},
        DepthRefusal{"zero_focal_length", robust({"--depth", "d.png", "--intrinsics", "0,200,2,1"}),
                     "viewmatch: --intrinsics 0,200,2,1: FX and FY are focal lengths in pixels: both above 0\n"},
        DepthRefusal{"zero_scale", robust({"--depth", "d.png", "--intrinsics", "200,200,2,1", "--depth-scale", "0"}),
                     "viewmatch: --depth-scale 0: takes one finite number above 0: the cloud's units per image "
                     "unit\n"},
        DepthRefusal{"with_a_scene_file", robust({"scene.pcd", "--depth", "d.png", "--intrinsics", "200,200,2,1"}),
                     "viewmatch: --depth d.png: takes the place of the scene file scene.pcd: give one or the other\n"},
        DepthRefusal{"with_scenes", robust({"--scenes", "list.txt", "--depth", "d.png", "--intrinsics", "200,200,2,1"}),
                     "viewmatch: --depth d.png: takes the place of --scenes: give one or the other\n"},
        DepthRefusal{"without_robust", {"--depth", "d.png", "--intrinsics", "200,200,2,1", "--models", "views"},
                     "viewmatch: --depth: needs --robust\n"},
        DepthRefusal{"listed_without_intrinsics", robust({"--scenes", "list.txt"}),
                     "viewmatch: --scenes list.txt: d.png is a depth image: give --intrinsics FX,FY,CX,CY, "
                     "the camera's, to place its pixels\n"},
        DepthRefusal{"principal_point_far_outside", robust({"--depth", "d.png", "--intrinsics", "200,200,50,1"}),
                     "viewmatch: d.png: cx is 50, far outside the image's 4 columns (from -4 to 8 is taken)\n"},
        DepthRefusal{"not_an_image", robust({"--depth", "scene.pcd", "--intrinsics", "200,200,2,1"}),
                     "viewmatch: scene.pcd: neither a PNG nor a TIFF file: not a depth image\n"},
        DepthRefusal{"colour_image", robust({"--depth", "rgb.png", "--intrinsics", "200,200,2,1"}),
                     "viewmatch: rgb.png: colour type 2 (RGB): a depth image has one grey channel\n"},
        DepthRefusal{"no_measurement", robust({"--depth", "zeros.png", "--intrinsics", "200,200,2,1"}),
                     "viewmatch: zeros.png: holds no finite point: nothing to look for objects in\n"}),
    [](const ::testing::TestParamInfo<DepthRefusal>& info) { return std::string(info.param.name); });

}  // namespace
