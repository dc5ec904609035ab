// The recommended mode with several objects, prepared files and many scenes,
// as a user runs it: --models once per object, --save-prepared, --scenes.
#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pcl/common/transforms.h>

#include <viewmatch/classic/poses.h>

#include "testkit/fixtures.h"
#include "testkit/synthetic.h"
#include "testkit/tool_runner.h"

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;
constexpr float kHalf = 0.04f;
constexpr float kSpacing = 0.002f;

const Eigen::Matrix4f kBumpyPose = firstPatchPose();
const Eigen::Matrix4f kOtherPose = secondPatchPose();

// The whole surface, and the surface without a corner seen from aside; both
// moved `dx` along x in their frame.
void writeViews(const std::string& folder, const Cloud& surface, float dx = 0) {
  ::mkdir(folder.c_str(), 0755);
  Cloud whole, cut;
  for (auto p : surface) {
    const bool in_cut = p.x + p.y < 0.04f;
    p.x += dx;
    whole.push_back(p);
    if (in_cut) cut.push_back(p);
  }
  writeCloud(folder + "/0.pcd", withViewpoint(whole, dx, 0, 0.5f));
  writeCloud(folder + "/1.pcd", withViewpoint(cut, dx + 0.05f, 0, 0.5f));
}

// A scene with one bumpy surface and one other surface, and each object's
// two views in a folder of its own: objects/bumpy, objects/other.
RunDir twoObjects() {
  const RunDir dir = makeRunDir();
  Cloud scene, moved;
  pcl::transformPointCloud(bumpySurface(kHalf, kSpacing), moved, kBumpyPose);
  scene += moved;
  pcl::transformPointCloud(otherSurface(kHalf, kSpacing), moved, kOtherPose);
  scene += moved;
  writeCloud(dir.work() + "/scene.pcd", scene);
  ::mkdir((dir.work() + "/objects").c_str(), 0755);
  writeViews(dir.work() + "/objects/bumpy", bumpySurface(kHalf, kSpacing));
  writeViews(dir.work() + "/objects/other", otherSurface(kHalf, kSpacing));
  return dir;
}

// The "Object N: ... object=NAME T_scene_model=..." lines: name and pose.
std::vector<std::pair<std::string, Eigen::Matrix4f>> objectLines(const std::string& console) {
  std::vector<std::pair<std::string, Eigen::Matrix4f>> found;
  std::istringstream lines(console);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t name_at = line.find(" object="), pose_at = line.find(" T_scene_model=");
    if (line.rfind("Object ", 0) != 0 || name_at == std::string::npos || pose_at == std::string::npos) continue;
    std::istringstream numbers(line.substr(pose_at + 15));
    Eigen::Matrix4f pose;
    char comma = 0;
    for (int k = 0; k < 16; ++k) {
      numbers >> pose(k / 4, k % 4);
      if (k < 15) numbers >> comma;
    }
    EXPECT_FALSE(numbers.fail()) << line;
    found.emplace_back(line.substr(name_at + 8, pose_at - name_at - 8), pose);
  }
  return found;
}

bool posedAt(const Eigen::Matrix4f& pose, const Eigen::Matrix4f& truth) {
  return viewmatch::rotationErrorDegrees(pose, truth) < 2.0 && viewmatch::translationError(pose, truth) < 0.002;
}

void expectBothObjects(const std::string& console) {
  const auto objects = objectLines(console);
  ASSERT_EQ(objects.size(), 2u) << console;
  for (const auto& object : objects) {
    ASSERT_TRUE(object.first == "bumpy" || object.first == "other") << object.first;
    EXPECT_TRUE(posedAt(object.second, object.first == "bumpy" ? kBumpyPose : kOtherPose)) << object.first;
  }
}

TEST(SeveralObjects, EachModelsIsOneObjectNamedOnTheConsoleAndInTheDocument) {
  const RunDir dir = twoObjects();
  const ToolRun run = runViewmatch({"scene.pcd", "--models", "bumpy=objects/bumpy", "--models", "objects/other",
                                    "--robust", "--json", "out.json"},
                                   dir.work(), {"DISPLAY"}, 600);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  expectBothObjects(run.out);
  EXPECT_NE(run.out.find("Loading 4 models\n"), std::string::npos);
  EXPECT_NE(run.out.find("Analysing for model view 3\nloading model cloud objects/other/1.pcd\n"), std::string::npos);
  const nlohmann::json doc = nlohmann::json::parse(readFile(dir.work() + "/out.json"));
  EXPECT_EQ(doc["model_name"], "bumpy,other");
  ASSERT_EQ(doc["objects"].size(), 2u);
  for (const auto& object : doc["objects"]) {
    const std::string name = object["name"];
    // Views 0 and 1 are the bumpy surface's, 2 and 3 the other's.
    for (const int v : object["views"].get<std::vector<int>>()) EXPECT_EQ(v < 2, name == "bumpy") << name;
  }
  for (std::size_t v = 0; v < 4; ++v)
    for (const auto& instance : doc["views"][v]["instances"]) EXPECT_EQ(instance["object"], v < 2 ? "bumpy" : "other");
}

TEST(SeveralObjects, AFolderOfObjectFoldersIsOneObjectPerFolder) {
  const RunDir dir = twoObjects();
  const ToolRun run = runViewmatch({"scene.pcd", "--models", "objects", "--robust"}, dir.work(), {"DISPLAY"}, 600);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  expectBothObjects(run.out);
}

TEST(SeveralObjects, ViewsOfTwoObjectsInOneListAreSplitAndSaidSo) {
  const RunDir dir = twoObjects();
  // The other object's views lie 0.3 along x in the list's shared frame.
  writeViews(dir.work() + "/objects/shifted", otherSurface(kHalf, kSpacing), 0.3f);
  writeFile(dir.work() + "/mixed.txt", "objects/bumpy/0.pcd\nobjects/bumpy/1.pcd\nobjects/shifted/0.pcd\nobjects/shifted/1.pcd\n");
  const ToolRun run = runViewmatch({"scene.pcd", "--models", "mixed.txt", "--robust"}, dir.work(), {"DISPLAY"}, 600);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.err.find("viewmatch: mixed: the views fall into 2 groups that do not overlap: each is looked for as "
                         "its own object, mixed#1 to mixed#2\n"),
            std::string::npos)
      << run.err;
  const auto objects = objectLines(run.out);
  ASSERT_EQ(objects.size(), 2u) << run.out;
  for (const auto& object : objects) {
    Eigen::Matrix4f truth = kBumpyPose;
    if (object.first == "mixed#2") {
      // The other surface's pose, for the frame its views were moved in.
      truth = kOtherPose;
      truth.block<3, 1>(0, 3) -= kOtherPose.block<3, 3>(0, 0) * Eigen::Vector3f(0.3f, 0, 0);
    } else {
      EXPECT_EQ(object.first, "mixed#1");
    }
    EXPECT_TRUE(posedAt(object.second, truth)) << object.first;
  }
}

TEST(PreparedObjects, SavedThenLoadedGiveTheSameObjectLines) {
  const RunDir dir = twoObjects();
  const ToolRun save = runViewmatch({"--models", "objects", "--robust", "--save-prepared", "objects.vmp"}, dir.work(),
                                    {"DISPLAY"}, 600);
  ASSERT_EQ(save.status, 0) << save.out << save.err;
  EXPECT_NE(save.out.find("Prepared objects saved: 2 (4 views) in objects.vmp\n"), std::string::npos) << save.out;
  EXPECT_EQ(save.out.find("Loading"), std::string::npos) << save.out;
  const ToolRun prepared = runViewmatch({"scene.pcd", "--models", "objects", "--robust"}, dir.work(), {"DISPLAY"}, 600);
  // An absolute path, long enough to live outside the string's own buffer.
  const ToolRun loaded =
      runViewmatch({"scene.pcd", "--models", dir.work() + "/objects.vmp", "--robust"}, dir.work(), {"DISPLAY"}, 600);
  ASSERT_EQ(loaded.status, 0) << loaded.out << loaded.err;
  std::string a, b;
  for (const auto& line : objectLines(prepared.out)) a += line.first;
  for (const auto& line : objectLines(loaded.out)) b += line.first;
  EXPECT_EQ(a, b);
  const std::size_t from = prepared.out.find("Objects found:"), loaded_from = loaded.out.find("Objects found:");
  ASSERT_NE(from, std::string::npos);
  EXPECT_EQ(prepared.out.substr(from), loaded.out.substr(loaded_from));
  expectBothObjects(loaded.out);
}

TEST(PreparedObjects, ADamagedFileIsRefusedWithItsReason) {
  const RunDir dir = twoObjects();
  ASSERT_EQ(runViewmatch({"--models", "objects", "--robust", "--save-prepared", "objects.vmp"}, dir.work(), {"DISPLAY"},
                         600)
                .status,
            0);
  std::string bytes = readFile(dir.work() + "/objects.vmp");
  bytes[bytes.size() / 2] ^= 0x40;
  writeFile(dir.work() + "/objects.vmp", bytes);
  const ToolRun run = runViewmatch({"scene.pcd", "--models", "objects.vmp", "--robust"}, dir.work(), {"DISPLAY"}, 600);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out.find("Loading"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "viewmatch: objects.vmp: corrupted: checksum mismatch\n");
}

TEST(ManyScenes, AnUnreadableSceneIsNamedSkippedAndTheRunEndsWith255) {
  const RunDir dir = twoObjects();
  ::mkdir((dir.work() + "/scenes").c_str(), 0755);
  ::mkdir((dir.work() + "/results").c_str(), 0755);
  writeFile(dir.work() + "/scenes/a.pcd", readFile(dir.work() + "/scene.pcd"));
  writeFile(dir.work() + "/scenes/b.pcd", "not a point cloud\n");
  writeFile(dir.work() + "/scenes/c.pcd", readFile(dir.work() + "/scene.pcd"));
  const ToolRun run = runViewmatch({"--scenes", "scenes", "--models", "objects", "--robust", "--json", "results"},
                                   dir.work(), {"DISPLAY"}, 600);
  EXPECT_EQ(run.status, 255) << run.out << run.err;
  EXPECT_NE(run.err.find("viewmatch: scenes/b.pcd: "), std::string::npos) << run.err;
  for (const char* scene : {"a", "c"}) {
    const nlohmann::json doc = nlohmann::json::parse(readFile(dir.work() + "/results/" + scene + ".json"));
    EXPECT_EQ(doc["scene"]["file"], std::string("scenes/") + scene + ".pcd");
    EXPECT_EQ(doc["objects"].size(), 2u);
  }
  struct stat info {};
  EXPECT_NE(::stat((dir.work() + "/results/b.json").c_str(), &info), 0);
  // Each scene's report follows its name; the unreadable one has none.
  const std::size_t a = run.out.find("Scene scenes/a.pcd\nLoading 4 models\n");
  const std::size_t b = run.out.find("Scene scenes/b.pcd\n");
  const std::size_t c = run.out.find("Scene scenes/c.pcd\nLoading 4 models\n");
  ASSERT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos) << run.out;
  EXPECT_LT(a, b);
  EXPECT_EQ(run.out.find("Loading", b), c + 19);
  EXPECT_EQ(objectLines(run.out).size(), 4u);
}

TEST(ManyScenes, RefusedWhereItCannotWork) {
  const RunDir dir = twoObjects();
  ::mkdir((dir.work() + "/scenes").c_str(), 0755);
  writeFile(dir.work() + "/scenes/a.pcd", readFile(dir.work() + "/scene.pcd"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--scenes", "scenes", "--models", "objects/bumpy"}, "viewmatch: --scenes: needs --robust\n"},
      {{"scene.pcd", "--scenes", "scenes", "--models", "objects", "--robust"},
       "viewmatch: --scenes scenes: takes the place of the scene file scene.pcd: give one or the other\n"},
      {{"--scenes", "scenes", "--models", "objects", "--robust", "--json", "out.json"},
       "viewmatch: --json out.json: with --scenes, names a folder that exists (one document per scene)\n"},
      {{"scene.pcd", "--models", "objects/bumpy", "--models", "objects/other"},
       "viewmatch: --models: several objects need --robust\n"},
  };
  for (const Case& c : cases) {
    const ToolRun run = runViewmatch(c.args, dir.work(), {"DISPLAY"}, 120);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, c.err);
  }
}

}  // namespace
