// The recommended mode with several objects, prepared files and many scenes,
// as a user runs it: --models once per object, --save-prepared, --scenes.
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pcl/common/transforms.h>

#include <viewmatch/classic/poses.h>

#include "testkit/console_report.h"
#include "testkit/fixtures.h"
#include "testkit/synthetic.h"
#include "testkit/tool_runner.h"
#include "testkit/virtual_display.h"

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;
// All surfaces here are sampled with these two values, so scene and views match in density. The
// cut in writeViews is a literal 0.04 and does not follow kHalf if that changes.
constexpr float kHalf = 0.04f;
constexpr float kSpacing = 0.002f;

// Each pose places a surface in the scene and is also the expected answer, since the view files
// keep the surface in its own frame.
const Eigen::Matrix4f kBumpyPose = firstPatchPose();
const Eigen::Matrix4f kOtherPose = secondPatchPose();

// The whole surface, and the surface without a corner seen from aside; both
// moved `dx` along x in their frame.
void writeViews(const std::string& folder, const Cloud& surface, float dx = 0) {
  ::mkdir(folder.c_str(), 0755);
  Cloud whole, cut;
  for (auto p : surface) {
    // The cut is decided before the shift, so the same points go whatever dx is. A point at (0.01,
    // 0.01) sums to 0.02 and stays; tested after a shift of 0.3 it would sum to 0.32 and be
    // dropped.
    const bool in_cut = p.x + p.y < 0.04f;
    p.x += dx;
    whole.push_back(p);
    if (in_cut) cut.push_back(p);
  }
  // The viewpoint moves by dx along with the points, so a shifted view is seen from the same place
  // relative to its surface as an unshifted one.
  writeCloud(folder + "/0.pcd", withViewpoint(whole, dx, 0, 0.5f));
  writeCloud(folder + "/1.pcd", withViewpoint(cut, dx + 0.05f, 0, 0.5f));
}

// A scene with one bumpy surface and one other surface, and each object's
// two views in a folder of its own: objects/bumpy, objects/other.
RunDir twoObjects() {
  const RunDir dir = makeRunDir();
  Cloud scene, moved;
  // `moved` is overwritten by each transform, so it must be added to the scene before the next
  // surface goes through it.
  pcl::transformPointCloud(bumpySurface(kHalf, kSpacing), moved, kBumpyPose);
  scene += moved;
  pcl::transformPointCloud(otherSurface(kHalf, kSpacing), moved, kOtherPose);
  scene += moved;
  writeCloud(dir.work() + "/scene.pcd", scene);
  ::mkdir((dir.work() + "/objects").c_str(), 0755);
  // The views are written without the scene pose, so the pose to be found is exactly the one used
  // above. The objects folder has to exist first, because mkdir creates only the last part of a
  // path.
  writeViews(dir.work() + "/objects/bumpy", bumpySurface(kHalf, kSpacing));
  writeViews(dir.work() + "/objects/other", otherSurface(kHalf, kSpacing));
  return dir;
}

// Both errors must be strictly under their limits: 2 degrees of rotation, and a translation of
// 0.002, which is one kSpacing.
bool posedAt(const Eigen::Matrix4f& pose, const Eigen::Matrix4f& truth) {
  return viewmatch::rotationErrorDegrees(pose, truth) < 2.0 && viewmatch::translationError(pose, truth) < 0.002;
}

// An ASSERT in here ends only this helper; the calling test goes on, though it is marked as
// failed.
void expectBothObjects(const std::string& console) {
  const auto objects = objectLines(console);
  ASSERT_EQ(objects.size(), 2u) << console;
  for (const auto& object : objects) {
    // The name is checked before the pose because the choice below takes any name that is not
    // bumpy for the other object.
    ASSERT_TRUE(object.first == "bumpy" || object.first == "other") << object.first;
    EXPECT_TRUE(posedAt(object.second, object.first == "bumpy" ? kBumpyPose : kOtherPose)) << object.first;
  }
}

TEST(SeveralObjects, EachModelsIsOneObjectNamedOnTheConsoleAndInTheDocument) {
  const RunDir dir = twoObjects();
  // The two ways of naming an object are used side by side: the first is given as name=path, the
  // second takes its name from the last folder of its path.
  const ToolRun run = runViewmatch({"scene.pcd", "--models", "bumpy=objects/bumpy", "--models", "objects/other",
                                    "--robust", "--json", "out.json"},
                                   dir.work(), {"DISPLAY"}, 600);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  expectBothObjects(run.out);
  // Two objects with two views each make 4 models. Views are numbered on across the objects, so
  // view 3 is the second file of the second object: 2 + 1.
  EXPECT_NE(run.out.find("Loading 4 models\n"), std::string::npos);
  EXPECT_NE(run.out.find("Analysing for model view 3\nloading model cloud objects/other/1.pcd\n"), std::string::npos);
  const nlohmann::json doc = nlohmann::json::parse(readFile(dir.work() + "/out.json"));
  EXPECT_EQ(doc["model_name"], "bumpy,other");
  ASSERT_EQ(doc["objects"].size(), 2u);
  // The comparison works in both directions: bumpy may list only views below 2, and the other
  // object only views from 2 up.
  for (const auto& object : doc["objects"]) {
    const std::string name = object["name"];
    // Views 0 and 1 are the bumpy surface's, 2 and 3 the other's.
    for (const int v : object["views"].get<std::vector<int>>()) EXPECT_EQ(v < 2, name == "bumpy") << name;
  }
  for (std::size_t v = 0; v < 4; ++v)
    for (const auto& instance : doc["views"][v]["instances"]) EXPECT_EQ(instance["object"], v < 2 ? "bumpy" : "other");
}

// A single --models names the parent folder here, so the object names that expectBothObjects asks
// for can come only from the subfolders.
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
  // The list's order settles the names: bumpy's views come first and become mixed#1, the shifted
  // ones mixed#2. Without the shift both surfaces would lie around the same origin and overlap,
  // leaving nothing to split by.
  writeFile(dir.work() + "/mixed.txt", "objects/bumpy/0.pcd\nobjects/bumpy/1.pcd\nobjects/shifted/0.pcd\nobjects/shifted/1.pcd\n");
  const ToolRun run = runViewmatch({"scene.pcd", "--models", "mixed.txt", "--robust"}, dir.work(), {"DISPLAY"}, 600);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // The split is reported on standard error while the run still succeeds, so status 0 and this
  // message are both required.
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
      // A view point is q = p + d with d = (0.3, 0, 0), and the scene holds R p + t. Putting in p
      // = q - d gives R q + (t - R d), so the rotation stays and only the translation loses R d.
      truth.block<3, 1>(0, 3) -= kOtherPose.block<3, 3>(0, 0) * Eigen::Vector3f(0.3f, 0, 0);
    } else {
      EXPECT_EQ(object.first, "mixed#1");
    }
    EXPECT_TRUE(posedAt(object.second, truth)) << object.first;
  }
}

// --level-ratio reaches the objects: two of about one size share a voxel
// with it and keep their own without it, and both are found either way.
TEST(SeveralObjects, LevelRatioLetsObjectsOfAboutOneSizeShareAVoxel) {
  const RunDir dir = makeRunDir();
  Cloud large = bumpySurface(kHalf, kSpacing), scene, moved;
  // Scaling is about the frame's origin and comes before the pose is applied, so kOtherPose
  // remains the true pose of the large object. The spacing grows with it, from 0.002 to 0.0025.
  for (auto& p : large) p.getVector3fMap() *= 1.25f;
  pcl::transformPointCloud(bumpySurface(kHalf, kSpacing), moved, kBumpyPose);
  scene += moved;
  pcl::transformPointCloud(large, moved, kOtherPose);
  scene += moved;
  writeCloud(dir.work() + "/scene.pcd", scene);
  ::mkdir((dir.work() + "/objects").c_str(), 0755);
  writeViews(dir.work() + "/objects/small", bumpySurface(kHalf, kSpacing));
  // The cut stays at 0.04 for the large surface too. In the unscaled surface's terms that is 0.04
  // / 1.25 = 0.032, so the large object loses a bigger share in its second view.
  writeViews(dir.work() + "/objects/large", large);
  // Both passes write the same out.json, so each document has to be read before the next run
  // replaces it.
  for (const bool shared : {false, true}) {
    std::vector<std::string> args = {"scene.pcd", "--models", "objects", "--robust", "--json", "out.json"};
    // The sizes differ by a factor of 1.25, which lies within the 1.4 given here, so the two
    // objects may share a voxel.
    if (shared) args.insert(args.end(), {"--level-ratio", "1.4"});
    const ToolRun run = runViewmatch(args, dir.work(), {"DISPLAY"}, 600);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const nlohmann::json doc = nlohmann::json::parse(readFile(dir.work() + "/out.json"));
    // This stops the test before views 0 and 2 are indexed in a document that might hold fewer.
    ASSERT_EQ(doc["views"].size(), 4u);
    // Views 0 and 1 are the large object's (the folders in name order), 2 and 3 the small one's.
    const double large_leaf = doc["views"][0]["settings"]["leaf"], small_leaf = doc["views"][2]["settings"]["leaf"];
    // A shared voxel is one value written for both objects, hence the exact comparison. Separate
    // voxels follow the objects' sizes, so their ratio must lie between 1.23 and 1.27.
    if (shared) EXPECT_EQ(large_leaf, small_leaf);
    else EXPECT_NEAR(large_leaf / small_leaf, 1.25, 0.02);
    const auto objects = objectLines(run.out);
    ASSERT_EQ(objects.size(), 2u) << run.out;
    for (const auto& object : objects)
      EXPECT_TRUE(posedAt(object.second, object.first == "small" ? kBumpyPose : kOtherPose)) << object.first;
  }
}

TEST(PreparedObjects, SavedThenLoadedGiveTheSameObjectLines) {
  const RunDir dir = twoObjects();
  // No scene is given: this run only prepares the objects and saves them, which is why its output
  // must not contain a \"Loading\" line below.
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
  // The names are joined in the order printed, so a different order fails as well as a different
  // name.
  std::string a, b;
  for (const auto& line : objectLines(prepared.out)) a += line.first;
  for (const auto& line : objectLines(loaded.out)) b += line.first;
  EXPECT_EQ(a, b);
  // Only the part from this heading on is compared, byte for byte and so with the poses. The text
  // before it tells how the objects were obtained and is left out.
  const std::size_t from = prepared.out.find("Objects found:"), loaded_from = loaded.out.find("Objects found:");
  ASSERT_NE(from, std::string::npos);
  EXPECT_EQ(prepared.out.substr(from), loaded.out.substr(loaded_from));
  // Equal reports could still be equally wrong, so the loaded run is also held against the true
  // poses.
  expectBothObjects(loaded.out);
}

// Objects loaded from a prepared file are pictured as the views read are:
// the same picture, each object drawn in its colour, and no warning of PCL's
// about clouds without points.
TEST(PreparedObjects, ASnapshotDrawsTheLoadedObjectsAsTheViewsRead) {
  // The display is declared first and so destroyed last; it has to be there for both snapshot runs
  // below.
  const VirtualDisplay x_server;
  const RunDir dir = twoObjects();
  ASSERT_EQ(runViewmatch({"--models", "objects", "--robust", "--save-prepared", "objects.vmp"}, dir.work(), {"DISPLAY"},
                         600)
                .status,
            0);
  // Mesa leaves allocations behind that LeakSanitizer cannot attribute.
  const std::vector<std::string> display = {"DISPLAY=" + x_server.name(), "LSAN_OPTIONS=detect_leaks=0"};
  const ToolRun views =
      runViewmatch({"scene.pcd", "--models", "objects", "--robust", "--snapshot", "views.png"}, dir.work(), display, 600);
  const ToolRun loaded = runViewmatch({"scene.pcd", "--models", "objects.vmp", "--robust", "--snapshot", "loaded.png"},
                                      dir.work(), display, 600);
  ASSERT_EQ(views.status, 0) << views.err;
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  expectBothObjects(loaded.out);
  for (const ToolRun* run : {&views, &loaded}) {
    EXPECT_EQ(run->err.find("[pcl::"), std::string::npos) << run->err;
    EXPECT_EQ(run->err.find("input_ is empty"), std::string::npos) << run->err;
  }
  const Picture from_views = readPng(dir.work() + "/views.png"), from_file = readPng(dir.work() + "/loaded.png");
  // Two pictures without pixels would compare equal, so one of them must have a size before the
  // comparison means anything.
  ASSERT_GT(from_file.width, 0);
  EXPECT_EQ(from_file.width, from_views.width);
  EXPECT_EQ(from_file.height, from_views.height);
  EXPECT_TRUE(from_file.rgb == from_views.rgb) << "the pictures differ";
  // The first two object colours (green, blue), hue for hue as points are
  // drawn with partial pixel coverage; above the legend, whose lines are in
  // the same colours.
  const auto pixels = [&from_file](int r, int g, int b) {
    std::size_t n = 0;
    for (int y = 0; y < from_file.height - 60; ++y)
      for (int x = 0; x < from_file.width; ++x) {
        const unsigned char* p = from_file.at(x, y);
        // Each channel is divided by the pixel's brightest one, which leaves the hue and drops the
        // brightness. For (60, 180, 75) the reference is 0.33, 1, 0.42; a half-covered pixel on
        // black, about (30, 90, 38), gives nearly the same. `top` and `ref` are doubles, so the
        // divisions are not cut to integers.
        const double top = std::max({p[0], p[1], p[2]}), ref = std::max({r, g, b});
        // The brightness test comes first: it leaves out dark pixels, whose ratios are coarse, and
        // through && it also keeps a black pixel from dividing by zero. The whole condition adds 0
        // or 1 to the count.
        n += top >= 50 && std::abs(p[0] / top - r / ref) <= 0.1 && std::abs(p[1] / top - g / ref) <= 0.1 &&
             std::abs(p[2] / top - b / ref) <= 0.1;
      }
    return n;
  };
  // The two hues cannot be mistaken for each other within the tolerance of 0.1: as ratios they are
  // 0.33, 1, 0.42 and 0, 0.65, 1. A few stray pixels do not reach the count of 500.
  EXPECT_GT(pixels(60, 180, 75), 500u);
  EXPECT_GT(pixels(0, 130, 200), 500u);
}

TEST(PreparedObjects, ADamagedFileIsRefusedWithItsReason) {
  const RunDir dir = twoObjects();
  ASSERT_EQ(runViewmatch({"--models", "objects", "--robust", "--save-prepared", "objects.vmp"}, dir.work(), {"DISPLAY"},
                         600)
                .status,
            0);
  std::string bytes = readFile(dir.work() + "/objects.vmp");
  // One bit is flipped in the middle, so length and opening bytes stay as they were: the file is
  // still taken for a prepared one and the checksum has to notice.
  // OneViewFileIsAnObjectAndBinaryIsNoList damages the first byte instead and gets another
  // message.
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
  // The bad scene stands between two good ones, so c's results show that the run went on after the
  // failure.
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
  // The keyword struct is needed because a function of the same name hides the type. A stat that
  // fails means no document was left for b.
  struct stat info {};
  EXPECT_NE(::stat((dir.work() + "/results/b.json").c_str(), &info), 0);
  // Each scene's report follows its name; the unreadable one has none.
  const std::size_t a = run.out.find("Scene scenes/a.pcd\nLoading 4 models\n");
  const std::size_t b = run.out.find("Scene scenes/b.pcd\n");
  const std::size_t c = run.out.find("Scene scenes/c.pcd\nLoading 4 models\n");
  // All three positions must be found before they are compared or added to: npos is the largest
  // std::size_t, and npos + 19 would wrap round.
  ASSERT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos) << run.out;
  EXPECT_LT(a, b);
  // \"Scene scenes/c.pcd\" and its line break are 6 + 12 + 1 = 19 characters, so the first
  // \"Loading\" after b's heading is the one right under c's. Nothing was loaded for b.
  EXPECT_EQ(run.out.find("Loading", b), c + 19);
  // Two readable scenes with two objects each give 4 lines.
  EXPECT_EQ(objectLines(run.out).size(), 4u);
}

TEST(ManyScenes, RefusedWhereItCannotWork) {
  const RunDir dir = twoObjects();
  const std::string work = dir.work();
  for (const char* folder : {"/scenes", "/other", "/cases", "/results"}) ::mkdir((work + folder).c_str(), 0755);
  const std::string scene = readFile(work + "/scene.pcd");
  // The names are chosen to collide: two a.pcd in different folders, and x.pcd beside x.PCD, which
  // differ only in the case of the extension. The last pair needs a file system that tells case
  // apart.
  for (const char* file : {"/scenes/a.pcd", "/other/a.pcd", "/cases/x.pcd", "/cases/x.PCD"}) writeFile(work + file, scene);
  writeFile(work + "/two.txt", "scenes/a.pcd\nother/a.pcd\n");
  writeFile(work + "/twice.txt", "scenes/a.pcd\nscenes/a.pcd\n");
  // Inputs where a scene's document would go.
  writeFile(work + "/results/a.json", "../scenes/a.pcd\n");
  ::mkdir((work + "/lists").c_str(), 0755);
  // Paths in a list count from the list's own folder, hence the leading \"..\" here, while two.txt
  // and twice.txt lie in the run's folder and need none.
  writeFile(work + "/lists/a.json", "../objects/bumpy/0.pcd\n");
  writeFile(work + "/lists/scenes.txt", "../scenes/a.pcd\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<std::string> robust = {"--models", "objects", "--robust"};
  // This adds the usual models and --robust to a case's own arguments. Cases that are about those
  // options spell out their whole command line instead.
  auto with = [&robust](std::vector<std::string> args) {
    args.insert(args.end(), robust.begin(), robust.end());
    return args;
  };
  // Each case pairs a command line with the complete standard error expected. Some name one file
  // in two spellings, such as out.vmp and ./out.vmp, so comparing the paths as text would miss the
  // clash. x.PCD is named before x.pcd because capitals sort first by byte value.
  const Case cases[] = {
      {with({"--scenes", "two.txt", "--json", "lists"}),
       "viewmatch: --json lists: scenes scenes/a.pcd and other/a.pcd would both write lists/a.json\n"},
      {with({"--scenes", "twice.txt", "--json", "lists"}),
       "viewmatch: --json lists: scenes scenes/a.pcd and scenes/a.pcd would both write lists/a.json\n"},
      {with({"--scenes", "cases", "--json", "lists"}),
       "viewmatch: --json lists: scenes cases/x.PCD and cases/x.pcd would both write lists/x.json\n"},
      {with({"--scenes", "results/a.json", "--json", "results"}),
       "viewmatch: --json results: results/a.json is the --scenes list results/a.json: it would be replaced\n"},
      {{"--scenes", "scenes", "--models", "lists/a.json", "--robust", "--json", "lists"},
       "viewmatch: --json lists: lists/a.json is the --models list lists/a.json: it would be replaced\n"},
      {with({"--scenes", "lists/scenes.txt", "--save-prepared", "lists/scenes.txt"}),
       "viewmatch: --save-prepared lists/scenes.txt: is the --scenes list lists/scenes.txt: it would be replaced\n"},
      {with({"--scenes", "scenes", "--json", "lists", "--save-prepared", "lists/../lists/a.json"}),
       "viewmatch: --json lists: lists/a.json is also --save-prepared's file\n"},
      {with({"scene.pcd", "--json", "out.vmp", "--save-prepared", "./out.vmp"}),
       "viewmatch: --save-prepared ./out.vmp: is also --json's file: give each output its own\n"},
      {{"--scenes", "scenes", "--models", "objects/bumpy"}, "viewmatch: --scenes: needs --robust\n"},
      {{"scene.pcd", "--scenes", "scenes", "--models", "objects", "--robust"},
       "viewmatch: --scenes scenes: takes the place of the scene file scene.pcd: give one or the other\n"},
      {{"--scenes", "scenes", "--models", "objects", "--robust", "--json", "out.json"},
       "viewmatch: --json out.json: with --scenes, names a folder that exists (one document per scene)\n"},
      {{"scene.pcd", "--models", "objects/bumpy", "--models", "objects/other"},
       "viewmatch: --models: several objects need --robust\n"},
  };
  // The contents are kept from before the runs, so that a file replaced by any of the cases shows
  // up afterwards.
  const std::string lists = readFile(work + "/lists/a.json") + readFile(work + "/lists/scenes.txt");
  for (const Case& c : cases) {
    const ToolRun run = runViewmatch(c.args, work, {"DISPLAY"}, 120);
    EXPECT_EQ(run.status, 255) << c.err;
    EXPECT_EQ(run.err, c.err);
    // A refusal has to come before the work starts, not after the views were loaded.
    EXPECT_EQ(run.out.find("Loading"), std::string::npos) << run.out;
  }
  // Nothing was written or replaced.
  EXPECT_EQ(readFile(work + "/lists/a.json") + readFile(work + "/lists/scenes.txt"), lists);
  EXPECT_EQ(readFile(work + "/results/a.json"), "../scenes/a.pcd\n");
  // The listing is compared whole, and -A includes names that begin with a dot, so a temporary
  // file left behind would fail the test too.
  EXPECT_EQ(runProgram("/bin/ls", {"-A", "lists", "results"}, work).out, "lists:\na.json\nscenes.txt\n\nresults:\na.json\n");
}

// Names as folders and command lines give them: a line break, a comma, bytes
// that are not UTF-8. The report keeps one line per object, model_name splits
// back into the names, and the document stays valid JSON.
TEST(SeveralObjects, NamesThatAreNotPlainTextStayWholeAndOnOneLine) {
  const RunDir dir = twoObjects();
  ::rename((dir.work() + "/objects/other").c_str(), (dir.work() + "/objects/o\xffther").c_str());
  // A hex escape in C++ takes in every hex digit that follows. It ends here because t and the dot
  // are not hex digits; a name going on with a letter from a to f would need the literal split in
  // two.
  const ToolRun run = runViewmatch({"scene.pcd", "--models", "two\nlines=objects/bumpy", "--models", "objects/o\xffther",
                                    "--robust", "--json", "out\xe9.json"},
                                   dir.work(), {"DISPLAY"}, 600);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto objects = objectLines(run.out);
  ASSERT_EQ(objects.size(), 2u) << run.out;
  std::vector<std::string> names = {objects[0].first, objects[1].first};
  std::sort(names.begin(), names.end());
  // The console writes the line break as a backslash and an n, which keeps the object on one line,
  // and passes the byte 0xff through unchanged.
  EXPECT_EQ(names, (std::vector<std::string>{"o\xffther", "two\\nlines"}));
  const nlohmann::json doc = nlohmann::json::parse(readFile(dir.work() + "/out\xe9.json"));
  // The document does the opposite: it keeps the real line break, which JSON can escape, and puts
  // U+FFFD (the bytes ef bf bd) for the byte that is not UTF-8.
  EXPECT_EQ(doc["model_name"], "two\nlines,o\xef\xbf\xbdther");
  std::vector<std::string> document_names;
  for (const auto& object : doc["objects"]) document_names.push_back(object["name"]);
  std::sort(document_names.begin(), document_names.end());
  EXPECT_EQ(document_names, (std::vector<std::string>{"o\xef\xbf\xbdther", "two\nlines"}));

  // In C++ spelling \"a,b\\\\c\" is the name a,b\\c with one backslash, so it holds both the
  // separator and the character that escapes it.
  const ToolRun commas = runViewmatch({"scene.pcd", "--models", "a,b\\c=objects/bumpy", "--models", "d=objects/o\xffther",
                                       "--robust", "--json", "commas.json"},
                                      dir.work(), {"DISPLAY"}, 600);
  ASSERT_EQ(commas.status, 0) << commas.err;
  // The comma inside the name gets a backslash and the backslash is doubled, so the only bare
  // comma is the one between the names. Were backslashes left single, a name ending in one would
  // seem to escape the separator after it.
  EXPECT_EQ(nlohmann::json::parse(readFile(dir.work() + "/commas.json"))["model_name"], "a\\,b\\\\c,d");
}

// Runs that go on but would find nothing, or change nothing, because of what
// was given: standard error says so, once.
TEST(SeveralObjects, GivenValuesThatFindNothingAreSaid) {
  const RunDir dir = twoObjects();
  ::mkdir((dir.work() + "/objects/empty").c_str(), 0755);
  // symlink does not ask whether its target exists, so this makes a link to nothing. It and the
  // empty folder stay in place for all the cases below.
  ASSERT_EQ(::symlink("nowhere", (dir.work() + "/objects/gone").c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The voxel and radius messages are given only up to the part that depends on measured values.
  // Both values, 0.001, are half of kSpacing.
  const Case cases[] = {
      {{"--min-views", "1000"},
       "viewmatch: --min-views 1000: more than the 2 views that search for bumpy: an object is reported only when "
       "every one of them finds it\n"},
      {{"--model_ss", "0.001"}, "viewmatch: --model_ss: a voxel of 0.001 is finer than the views' spacing 0.00"},
      {{"--descr_rad", "0.001"}, "viewmatch: --descr_rad: a radius of 0.001 spans under two points"},
      {{}, "viewmatch: --models objects: skipped empty: the folder holds no .pcd file\n"
           "viewmatch: --models objects: skipped gone: a link to nothing\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"scene.pcd", "--models", "objects", "--robust"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = runViewmatch(args, dir.work(), {"DISPLAY"}, 600);
    EXPECT_EQ(run.status, 0) << run.err;
    // The message is searched for, not compared whole, since the skipped folder and link are
    // reported in these runs as well.
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
  // Options of the recommended mode, without it.
  const ToolRun classic = runViewmatch({"scene.pcd", "--models", "objects/bumpy", "--seed", "3", "--min-score", "0.5"},
                                       dir.work(), {"DISPLAY"}, 600);
  EXPECT_EQ(classic.status, 0) << classic.err;
  // The two notices come in a fixed order that is not the command line's: --seed is given first
  // but reported second.
  EXPECT_NE(classic.err.find("viewmatch: --min-score: ignored without --verify (or --robust)\n"
                             "viewmatch: --seed: ignored without --auto (or --robust)\n"),
            std::string::npos)
      << classic.err;
}

// --models names one view file; a damaged prepared file is not read as a list.
TEST(SeveralObjects, OneViewFileIsAnObjectAndBinaryIsNoList) {
  const RunDir dir = twoObjects();
  const ToolRun one = runViewmatch({"scene.pcd", "--models", "objects/bumpy/0.pcd", "--robust"}, dir.work(), {"DISPLAY"}, 600);
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.out.find("Loading 1 models\nAnalysing for model view 0\nloading model cloud objects/bumpy/0.pcd\n"),
            std::string::npos)
      << one.out;
  ASSERT_EQ(objectLines(one.out).size(), 1u) << one.out;
  // With a single file the object takes its name from the file without its extension, so 0.pcd
  // becomes \"0\".
  EXPECT_EQ(objectLines(one.out)[0].first, "0");
  EXPECT_TRUE(posedAt(objectLines(one.out)[0].second, kBumpyPose));

  ASSERT_EQ(runViewmatch({"--models", "objects", "--robust", "--save-prepared", "objects.vmp"}, dir.work(), {"DISPLAY"},
                         600)
                .status,
            0);
  std::string bytes = readFile(dir.work() + "/objects.vmp");
  // With its first byte changed the file is no longer recognised as a prepared one and is tried as
  // a list of paths, so the refusal speaks of a line and not of a checksum.
  bytes[0] ^= 0x01;
  writeFile(dir.work() + "/objects.vmp", bytes);
  const ToolRun damaged = runViewmatch({"scene.pcd", "--models", "objects.vmp", "--robust"}, dir.work(), {"DISPLAY"}, 600);
  EXPECT_EQ(damaged.status, 255);
  // rfind with position 0 can match only at the start, so this asks whether the message begins
  // with the text. The line number after it is left open.
  EXPECT_EQ(damaged.err.rfind("viewmatch: --models objects.vmp: line ", 0), 0u) << damaged.err;
  EXPECT_NE(damaged.err.find(": not a list of paths (a binary file, a damaged prepared file?)\n"), std::string::npos)
      << damaged.err;
  EXPECT_EQ(damaged.out.find("Loading"), std::string::npos) << damaged.out;
}

// Outputs named through links: the file the link names gets the document and
// the link stays; the run's own redirected output is never replaced.
TEST(Outputs, LinksAreFollowedAndStandardOutputIsKept) {
  const RunDir dir = twoObjects();
  ::mkdir((dir.work() + "/real").c_str(), 0755);
  // The old content is not JSON, so the parse below succeeds only if the document really reached
  // the link's target.
  writeFile(dir.work() + "/real/out.json", "old");
  ASSERT_EQ(::symlink("real/out.json", (dir.work() + "/link.json").c_str()), 0);
  const ToolRun run = runViewmatch({"scene.pcd", "--models", "objects", "--robust", "--json", "link.json"}, dir.work(),
                                   {"DISPLAY"}, 600);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(nlohmann::json::parse(readFile(dir.work() + "/real/out.json"))["objects"].size(), 2u);
  struct stat info {};
  // lstat looks at the link itself, where stat would follow it. Had the output been moved onto the
  // link's name, a regular file would be found here.
  ASSERT_EQ(::lstat((dir.work() + "/link.json").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));

  // A shell is needed for the redirection. The argument after the script becomes $0, which hands
  // over the program's path without pasting it into the script, and the quotes keep a path with
  // spaces whole.
  const ToolRun redirected = runProgram(
      "/bin/sh", {"-c", "\"$0\" scene.pcd --models objects --robust --json /dev/stdout > out.txt", VIEWMATCH_BINARY},
      dir.work(), {"DISPLAY"}, 600);
  EXPECT_EQ(redirected.status, 255);
  EXPECT_EQ(redirected.err, "viewmatch: --json /dev/stdout: is this run's standard output or error: it would be replaced\n");
  EXPECT_EQ(readFile(dir.work() + "/out.txt").find("Loading"), std::string::npos);
  ASSERT_EQ(::lstat("/dev/stdout", &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

// --quiet: the object lines alone (and each scene's name under --scenes), the
// same lines the full report ends with.
TEST(SeveralObjects, QuietPrintsOnlyTheObjectLines) {
  const RunDir dir = twoObjects();
  const ToolRun full = runViewmatch({"scene.pcd", "--models", "objects", "--robust"}, dir.work(), {"DISPLAY"}, 600);
  const ToolRun quiet =
      runViewmatch({"scene.pcd", "--models", "objects", "--robust", "--quiet"}, dir.work(), {"DISPLAY"}, 600);
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  // The full report is cut at its first object line; from there to the end it must equal the quiet
  // output exactly.
  const std::size_t lines_from = full.out.find("Object 1: ");
  ASSERT_NE(lines_from, std::string::npos) << full.out;
  EXPECT_EQ(quiet.out, full.out.substr(lines_from));
  EXPECT_EQ(objectLines(quiet.out).size(), 2u);

  ::mkdir((dir.work() + "/scenes").c_str(), 0755);
  writeFile(dir.work() + "/scenes/a.pcd", readFile(dir.work() + "/scene.pcd"));
  const ToolRun batch =
      runViewmatch({"--scenes", "scenes", "--models", "objects", "--robust", "--quiet"}, dir.work(), {"DISPLAY"}, 600);
  ASSERT_EQ(batch.status, 0) << batch.err;
  // The scene is a copy of the one used before, so its object lines must repeat to the last digit,
  // with only the scene's name in front.
  EXPECT_EQ(batch.out, "Scene scenes/a.pcd\n" + quiet.out);

  const ToolRun classic = runViewmatch({"scene.pcd", "--models", "objects/bumpy", "--quiet"}, dir.work(), {"DISPLAY"}, 600);
  // Without --robust the option is reported as ignored, and the usual report is still printed in
  // full.
  EXPECT_NE(classic.err.find("viewmatch: --quiet: ignored without --auto --verify (or --robust)\n"), std::string::npos)
      << classic.err;
  EXPECT_NE(classic.out.find("Analysing for model view 0\n"), std::string::npos);
}

// Prepared files and folders of views, mixed: the objects keep the order the
// command line gives, in model_name and in the views' numbers.
TEST(PreparedObjects, ObjectsKeepTheOrderGiven) {
  const RunDir dir = twoObjects();
  // Only bumpy is saved; the other object is always given as a folder, so each run below mixes
  // both kinds of input.
  ASSERT_EQ(runViewmatch({"--models", "bumpy=objects/bumpy", "--robust", "--save-prepared", "bumpy.vmp"}, dir.work(),
                         {"DISPLAY"}, 600)
                .status,
            0);
  for (const bool prepared_first : {true, false}) {
    std::vector<std::string> args = {"scene.pcd", "--robust", "--json", "out.json"};
    const std::vector<std::string> bumpy = {"--models", "bumpy.vmp"}, other = {"--models", "objects/other"};
    // The loop goes over pointers to the two argument lists, so the order can be switched without
    // copying them.
    for (const auto* part : prepared_first ? std::vector<const std::vector<std::string>*>{&bumpy, &other}
                                           : std::vector<const std::vector<std::string>*>{&other, &bumpy})
      args.insert(args.end(), part->begin(), part->end());
    const ToolRun run = runViewmatch(args, dir.work(), {"DISPLAY"}, 600);
    ASSERT_EQ(run.status, 0) << run.err;
    expectBothObjects(run.out);
    const nlohmann::json doc = nlohmann::json::parse(readFile(dir.work() + "/out.json"));
    EXPECT_EQ(doc["model_name"], prepared_first ? "bumpy,other" : "other,bumpy");
    for (const auto& object : doc["objects"])
      for (const int v : object["views"].get<std::vector<int>>())
        EXPECT_EQ(v < 2, (object["name"] == "bumpy") == prepared_first) << object["name"] << " view " << v;
    // A view from the prepared file still carries the path it was first read from, not the name
    // bumpy.vmp given to this run.
    EXPECT_EQ(doc["views"][0]["file"], prepared_first ? "objects/bumpy/0.pcd" : "objects/other/0.pcd");
  }
}

}  // namespace
