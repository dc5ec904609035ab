// The whole console of small runs, byte for byte with only timings masked.
//
// The expected texts live in tests/golden/. After a deliberate change of the
// output, rewrite them with VIEWMATCH_UPDATE_GOLDEN=1 and review the diff.
#include <cstdlib>

#include <gtest/gtest.h>

#include <pcl/common/transforms.h>

#include "testkit/fixtures.h"
#include "testkit/console_report.h"
#include "testkit/synthetic.h"
#include "testkit/tool_runner.h"

namespace {

const Eigen::Matrix4f kPose = rigidPose({0.3f, -1, 0.4f}, 50.0f, {-0.2f, 0.1f, 0.5f});

// Three model views, of which only the middle one is the object in the scene;
// the fixed list's other 38 views are missing, so the run ends at view 3.
RunDir threeViews() {
  const RunDir dir = makeRunDir();
  const auto model = smallPatch();
  writeCloud(dir.work() + "/scene.pcd", smallPatchScene(kPose));
  const auto row = withViewpoint(gridCloud(12, 1, 0.05f), 0, 0, 1);
  writeCloud(dir.modelPath(0), row);
  writeCloud(dir.modelPath(1), withViewpoint(model, 0, 0, 1));
  writeCloud(dir.modelPath(2), row);
  return dir;
}

// The usage text names the binary by the path it was started with, which
// depends on the build directory: the golden files say <viewmatch> instead.
std::string withoutBinaryPath(std::string text) {
  const std::string binary = VIEWMATCH_BINARY;
  for (std::size_t at = text.find(binary); at != std::string::npos; at = text.find(binary, at))
    text.replace(at, binary.size(), "<viewmatch>");
  return text;
}

void expectGolden(const std::string& name, const std::string& console) {
  const std::string actual = withoutBinaryPath(console);
  const std::string path = std::string(VIEWMATCH_GOLDEN_DIR) + "/" + name;
  if (std::getenv("VIEWMATCH_UPDATE_GOLDEN")) writeFile(path, actual);
  EXPECT_EQ(actual, readFile(path)) << "golden file " << path;
}

struct GoldenRun {
  const char* file;
  std::vector<std::string> options;
};

class ConsoleTest : public ::testing::TestWithParam<GoldenRun> {};

TEST_P(ConsoleTest, WholeConsoleMatches) {
  const RunDir dir = threeViews();
  std::vector<std::string> args = {"scene.pcd", "--md", "models"};
  args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
  const ToolRun run = runViewmatch(args, dir.work(), {"DISPLAY"}, 600);
  EXPECT_EQ(run.status, 255);
  expectGolden(GetParam().file, maskTimings(run.out));
  // The object is found where it is, in the middle view only.
  const auto views = parseConsole(run.out);
  ASSERT_EQ(views.size(), 4u);
  EXPECT_TRUE(views[0].instances.empty());
  ASSERT_FALSE(views[1].instances.empty());
  EXPECT_LT(rotationErrorDegrees(poseOf(views[1].instances[0]), kPose), 15.0);
  EXPECT_LT(translationError(poseOf(views[1].instances[0]), kPose), 0.02);
  EXPECT_TRUE(views[2].instances.empty());
}

INSTANTIATE_TEST_SUITE_P(Runs, ConsoleTest,
                         ::testing::Values(GoldenRun{"hough.txt", {"-k", "-c", "-n"}},
                                           GoldenRun{"gc.txt", {"--algorithm", "GC", "--cg_size", "0.02"}},
                                           GoldenRun{"resolution.txt",
                                                     {"-r", "--model_ss", "2", "--scene_ss", "2", "--rf_rad", "6",
                                                      "--descr_rad", "16", "--cg_size", "8", "--cg_thresh", "20"}}),
                         [](const ::testing::TestParamInfo<GoldenRun>& info) {
                           std::string name = info.param.file;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace

namespace {

// Keeping the scene's results from view to view changes nothing but the time
// it takes: the console is the same as when every view recomputes them.
TEST(SceneReuse, ConsoleIsTheSameAsWhenEveryViewRecomputes) {
  const RunDir dir = threeViews();
  const std::vector<std::vector<std::string>> option_sets = {
      {},
      {"--algorithm", "GC"},
      {"-r", "--model_ss", "2", "--scene_ss", "3", "--rf_rad", "6", "--descr_rad", "16", "--cg_size", "8"},
      {"-r", "--algorithm", "GC", "--model_ss", "2", "--scene_ss", "2", "--descr_rad", "16", "--cg_size", "4",
       "--cg_thresh", "10"},
      {"--keypoint", "ISS", "--algorithm", "GC", "--descr_rad", "0.08", "--cg_size", "0.01", "--cg_thresh", "3"},
      {"--keypoint", "Harris3D", "--cg_thresh", "5"},
  };
  for (const auto& options : option_sets) {
    std::vector<std::string> args = {"scene.pcd", "--md", "models"};
    args.insert(args.end(), options.begin(), options.end());
    const ToolRun reused = runViewmatch(args, dir.work(), {"DISPLAY"}, 600);
    args.push_back("--no-scene-cache");
    const ToolRun recomputed = runViewmatch(args, dir.work(), {"DISPLAY"}, 600);
    EXPECT_EQ(reused.status, recomputed.status);
    EXPECT_EQ(maskTimings(reused.out), maskTimings(recomputed.out));
    EXPECT_EQ(reused.out.find("Model instances found: 0\nAnalysing for model view 2"), std::string::npos)
        << "the object must be found for the comparison to mean something\n"
        << reused.out;
  }
}

}  // namespace

namespace {

// Under -r a small factor can give a radius too fine for the sampler's voxel
// grid: each such cloud keeps every point, and standard error says why, for
// each view and for the scene, whose line is not repeated while it stays the same.
TEST(KeypointNotes, ARadiusTooFineForTheVoxelGridKeepsEveryPointAndSaysWhy) {
  const RunDir dir = threeViews();
  const ToolRun run = runViewmatch({"scene.pcd", "--md", "models", "-r", "--model_ss", "0.001", "--scene_ss", "0.001"},
                                   dir.work(), {"DISPLAY"}, 600);
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.out.find("Model total points: 1681; Selected Keypoints: 1681\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Scene total points: 1681; Selected Keypoints: 1681\n"), std::string::npos) << run.out;
  // Views 0 and 2 are 5 cm apart: their own radius fits; the scene's, at their scale, does not.
  const std::string note = " is too small for the sampler's voxel grid over the cloud's extent (over 2147483647 "
                           "voxels): 1681 of 1681 points kept as keypoints\n";
  EXPECT_EQ(run.err, "viewmatch: scene.pcd: the uniform-sampling radius 5e-05" + note +
                         "viewmatch: ../models/1.pcd: the uniform-sampling radius 2.26673e-06" + note +
                         "viewmatch: scene.pcd: the uniform-sampling radius 2.26673e-06" + note +
                         "viewmatch: scene.pcd: the uniform-sampling radius 5e-05" + note +
                         "viewmatch: ../models/3.pcd: cannot open the file: No such file or directory\n");
}

}  // namespace
