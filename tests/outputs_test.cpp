// What a run gives programs and people besides the console report: --json,
// --models, and the progress line.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pcl/common/transforms.h>

#include "cli/json_report.h"
#include "io/model_list.h"
#include "cli/progress_line.h"
#include "testkit/console_report.h"
#include "testkit/fixtures.h"
#include "testkit/synthetic.h"
#include "testkit/tool_runner.h"

#include <viewmatch/io/model_io.h>

namespace {

// Checks the JSON document, the listing of model views and the progress line, partly by running
// the whole tool and partly by calling the code behind it. Tests that run the tool mostly start
// from sceneAndViews, which writes the input into a new folder, and then read the exit status, the
// two output streams and the files left in that folder. The others fill a record, a list file or a
// folder by hand and compare the result with a table of cases. Tests share no folder, so they can
// run in any order.
const Eigen::Matrix4f kPose = rigidPose({0.3f, -1, 0.4f}, 50.0f, {-0.2f, 0.1f, 0.5f});

// A scene holding the object at kPose, and a folder "views" of three model
// views named so that only natural order puts them as 2, 10, 11: the object
// is view 10, the others find nothing.
RunDir sceneAndViews() {
  const RunDir dir = makeRunDir();
  writeCloud(dir.work() + "/scene.pcd", smallPatchScene(kPose));
  const auto row = withViewpoint(gridCloud(12, 1, 0.05f), 0, 0, 1);
  ::mkdir((dir.work() + "/views").c_str(), 0755);
  writeCloud(dir.work() + "/views/2.pcd", row);
  writeCloud(dir.work() + "/views/10.pcd", withViewpoint(smallPatch(), 0, 0, 1));
  writeCloud(dir.work() + "/views/11.pcd", row);
  return dir;
}

// One run writes both reports, so they describe the same poses: the console text is parsed back
// into numbers and compared with the document view by view and instance by instance.
TEST(Json, PosesAndCountsEqualTheConsoleReport) {
  const RunDir dir = sceneAndViews();
  const ToolRun run = runViewmatch({"scene.pcd", "--models", "views", "--json", "out.json"}, dir.work(), {"DISPLAY"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<ViewReport> console = parseConsole(run.out);
  const nlohmann::json doc = nlohmann::json::parse(readFile(dir.work() + "/out.json"));

  EXPECT_EQ(doc["tool"], "viewmatch");
  // The document repeats the path as the command line gave it. The run works inside dir.work(), so
  // this is a bare file name and not a full path.
  EXPECT_EQ(doc["scene"]["file"], "scene.pcd");
  EXPECT_EQ(doc["scene"]["points"], smallPatch().size());
  // Both sizes must be 3 before the loop below indexes the two reports. The file names in the loop
  // are in natural order, where plain text order would put 10 and 11 before 2.
  ASSERT_EQ(doc["views"].size(), 3u);
  ASSERT_EQ(console.size(), 3u);
  const char* files[] = {"views/2.pcd", "views/10.pcd", "views/11.pcd"};
  // Counted over all views because views 2 and 11 have no instances and skip the inner loop.
  // Without a total, a run that found nothing would compare no pose and still pass.
  std::size_t instances = 0;
  for (std::size_t v = 0; v < 3; ++v) {
    const nlohmann::json& view = doc["views"][v];
    EXPECT_EQ(view["file"], files[v]);
    EXPECT_GT(view["settings"]["descr_rad"].get<double>(), 0.0);
    // The inner loop indexes the document by the console's count, so a difference in length has to
    // stop the test here.
    ASSERT_EQ(view["instances"].size(), console[v].instances.size()) << v;
    for (std::size_t i = 0; i < console[v].instances.size(); ++i, ++instances) {
      const nlohmann::json& pose = view["instances"][i]["T_scene_model"];
      const ReportedInstance& printed = console[v].instances[i];
      EXPECT_EQ(view["instances"][i]["correspondences"], printed.correspondences);
      // The console rounds to three decimals; the document keeps every digit.
      for (int r = 0; r < 3; ++r) {
        // Rounding to three decimals moves a value by at most 0.0005: 0.1234 is printed as 0.123,
        // which is 0.0004 off. The extra 1e-9 lets a value exactly halfway between two decimals
        // pass.
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(pose[r][c].get<double>(), printed.rotation(r, c), 0.0005 + 1e-9);
        EXPECT_NEAR(pose[r][3].get<double>(), printed.translation(r), 0.0005 + 1e-9);
      }
      // The bottom row is the same for every rigid transform and is not measured, so it is
      // compared exactly.
      EXPECT_EQ(pose[3], nlohmann::json({0.0, 0.0, 0.0, 1.0}));
    }
  }
  EXPECT_GT(instances, 0u);  // the object was found: there were poses to compare
}

// Each stage's time over the views is in the run's timings, and the total
// covers them all.
TEST(Json, RunTimingsSumTheViewsAndGiveATotal) {
  const RunDir dir = sceneAndViews();
  const ToolRun run = runViewmatch({"scene.pcd", "--models", "views", "--json", "out.json"}, dir.work(), {"DISPLAY"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const nlohmann::json doc = nlohmann::json::parse(readFile(dir.work() + "/out.json"));
  // The object takes its name from the folder given to --models.
  EXPECT_EQ(doc["model_name"], "views");
  EXPECT_EQ(doc["unit"], "the scene file's unit");
  const nlohmann::json& run_times = doc["timings_s"];
  double stages = 0;
  for (const char* stage : {"resolution", "normals", "model_keypoints", "scene_keypoints", "model_descriptors",
                            "scene_descriptors", "matching", "grouping"}) {
    // The views' times are added up here and compared with the run's own figure for the stage. The
    // tolerance only covers the rounding of additions done in another order or read back from
    // text.
    double sum = 0;
    for (const nlohmann::json& view : doc["views"]) sum += view["timings_s"][stage].get<double>();
    EXPECT_NEAR(run_times[stage].get<double>(), sum, 1e-9) << stage;
    stages += sum;
  }
  // Timings that were all zero would pass each sum above, so at least one stage has to have taken
  // time.
  EXPECT_GT(stages, 0.0);
  EXPECT_GT(run_times["total"].get<double>(), 0.0);
  // A stage added to the document makes this fail until the list above and this number are changed
  // with it.
  EXPECT_EQ(run_times.size(), 9u);  // the eight stages and the total
}

// position and quaternion say what the matrix says: the translation, and the
// rotation as a unit quaternion (x, y, z, w) with w >= 0.
TEST(Json, PositionAndQuaternionAreThePose) {
  struct Case {
    const char* name;
    // Need not have unit length: the case with {1, 1, 0} expects the quaternion of the normalised
    // axis.
    Eigen::Vector3f axis;
    float degrees;
    Eigen::Vector3f translation;
  };
  // A quaternion holds the sine and cosine of half the angle. A quarter turn therefore gives sin
  // 45 = cos 45 = sqrt(0.5), and the half turn about {1, 1, 0} gives sin 90 times 1/sqrt(2), the
  // same number.
  const float h = static_cast<float>(std::sqrt(0.5));
  const std::vector<Case> cases = {
      {"identity", {1, 0, 0}, 0.0f, {0, 0, 0}},
      {"90 about x", {1, 0, 0}, 90.0f, {0.1f, 0, 0}},
      {"90 about y", {0, 1, 0}, 90.0f, {0, -0.2f, 0}},
      {"90 about z", {0, 0, 1}, 90.0f, {0, 0, 0.3f}},
      {"180 about z", {0, 0, 1}, 180.0f, {1, 2, 3}},
      {"180 about a slanted axis", {1, 1, 0}, 180.0f, {-1, 0.5f, 0}},
      {"general", {0.3f, -1, 0.4f}, 50.0f, {-0.2f, 0.1f, 0.5f}},
      {"general past 180 (w turns negative)", {1, 2, 3}, 250.0f, {0.01f, 0.02f, -0.7f}},
  };
  // In the order of the cases, each as x, y, z, w. A row of zeros is no rotation and marks a case
  // without an expected value, which the norm test further down skips.
  const Eigen::Vector4f expected_quaternions[] = {
      {0, 0, 0, 1}, {h, 0, 0, h}, {0, h, 0, h}, {0, 0, h, h}, {0, 0, 1, 0}, {h, h, 0, 0},
      {0, 0, 0, 0},  // general: checked through the matrix below
      {0, 0, 0, 0},
  };
  // The record is filled by hand and turned into text directly, without a run of the tool, so each
  // pose is known exactly.
  RunRecord run;
  run.model_name = "part";
  run.verified = true;
  run.view_results.resize(1);
  // Each pose goes in twice, as instance k of the one view and as object k, so the index k of a
  // case finds it in both lists of the document.
  for (const Case& c : cases) {
    viewmatch::Instance instance;
    instance.T_scene_model = rigidPose(c.axis, c.degrees, c.translation);
    run.view_results[0].instances.push_back(instance);
    viewmatch::Object object;
    object.T_scene_model = instance.T_scene_model;
    run.objects.push_back(object);
  }
  const nlohmann::json doc = nlohmann::json::parse(resultsJson(run));
  ASSERT_EQ(doc["objects"].size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    const Eigen::Matrix4f& pose = run.objects[k].T_scene_model;
    for (const nlohmann::json& entry : {doc["views"][0]["instances"][k], doc["objects"][k]}) {
      ASSERT_EQ(entry["position"].size(), 3u);
      ASSERT_EQ(entry["quaternion"].size(), 4u);
      // Compared without tolerance, since widening a float to double is exact. The text must
      // therefore carry enough digits: 0.1f is 0.10000000149 as a double, and a document saying
      // 0.1 would fail.
      for (int r = 0; r < 3; ++r) EXPECT_EQ(entry["position"][r].get<double>(), static_cast<double>(pose(r, 3)));
      // Eigen's constructor takes w first while the document stores it last, hence index 3 before
      // 0, 1 and 2.
      const Eigen::Quaterniond q(entry["quaternion"][3].get<double>(), entry["quaternion"][0].get<double>(),
                                 entry["quaternion"][1].get<double>(), entry["quaternion"][2].get<double>());
      // The tolerance is far below float precision (about 1e-7), so the quaternion has to be
      // normalised in double although the pose is held in floats.
      EXPECT_NEAR(q.norm(), 1.0, 1e-12);
      // The turn of 250 degrees puts this to the test: cos 125 is about -0.57, so the whole
      // quaternion has to change sign, which leaves the rotation as it was.
      EXPECT_GE(q.w(), 0.0);
      const Eigen::Matrix3d rotation = pose.block<3, 3>(0, 0).cast<double>();
      // The largest difference of any matrix element. It does not depend on the sign of q and
      // covers the cases without an expected quaternion too.
      EXPECT_LT((q.toRotationMatrix() - rotation).cwiseAbs().maxCoeff(), 1e-6) << q.coeffs().transpose();
      // Eigen's coeffs() gives x, y, z, w, the order of the table, so the two can be subtracted
      // directly.
      const Eigen::Vector4d expected = expected_quaternions[k].cast<double>();
      if (expected.norm() > 0) {
        // With w about 0 (half a turn, as near as a float matrix gets), q and
        // -q are one rotation and rounding picks the sign.
        const double off = std::min((q.coeffs() - expected).norm(), (q.coeffs() + expected).norm());
        // For the half turn about z both (0, 0, 1, 0) and (0, 0, -1, 0) pass. Where w is clearly
        // positive, the sign is settled and q itself must match.
        EXPECT_LT(q.w() < 1e-6 ? off : (q.coeffs() - expected).norm(), 1e-6) << q.coeffs().transpose();
      }
    }
    EXPECT_EQ(doc["objects"][k]["name"], "part");
  }
}

// The scene and the views are good in each run, so the place named for the document is the one
// thing that can be refused.
TEST(Json, AnUnwritablePlaceIsRefusedBeforeAnyWork) {
  const RunDir dir = sceneAndViews();
  ::mkdir((dir.work() + "/locked").c_str(), 0555);
  ::mkdir((dir.work() + "/a_folder").c_str(), 0755);
  struct Case {
    std::string path, reason;
  };
  std::vector<Case> cases = {{"missing/out.json", "its folder does not exist"}, {"a_folder", "is a folder"}};
  if (::geteuid() != 0) cases.push_back({"locked/out.json", "its folder is not writable"});  // root writes anyway
  for (const Case& c : cases) {
    const ToolRun run = runViewmatch({"scene.pcd", "--models", "views", "--json", c.path}, dir.work(), {"DISPLAY"});
    EXPECT_EQ(run.status, 255) << c.path;
    EXPECT_EQ(run.out.find("Loading"), std::string::npos) << c.path;  // nothing was analysed
    // The whole of standard error is compared, so the message must be exact and nothing else may
    // be printed beside it.
    EXPECT_EQ(run.err, "viewmatch: --json " + c.path + ": " + c.reason + "\n");
  }
}

// The old file must survive a run stopped halfway, which rules out emptying or overwriting it
// before the results are complete.
TEST(Json, AnInterruptedRunLeavesTheOldFileWhole) {
  const RunDir dir = sceneAndViews();
  writeFile(dir.work() + "/out.json", "{\"old\": true}\n");
  // The demo's scene and 41 views take several seconds: the run is killed
  // long before it ends.
  const std::string demo = std::string(VIEWMATCH_SOURCE_DIR) + "/data/demo";
  const ToolRun run = runViewmatch({demo + "/scene/scene.pcd", "--models", demo + "/models", "--json", "out.json"},
                                   dir.work(), {"DISPLAY"}, 1);
  // A run that finished in time would replace the file, and the checks below would then say
  // nothing about an interruption.
  ASSERT_TRUE(run.timed_out);
  EXPECT_EQ(readFile(dir.work() + "/out.json"), "{\"old\": true}\n");
  // Nothing else was left beside it.
  EXPECT_EQ(runProgram("/bin/sh", {"-c", "ls | grep -v -e '^scene.pcd$' -e '^views$' -e '^out.json$' | wc -l"},
                       dir.work()).out,
            "0\n");
}

TEST(ModelList, NaturalOrder) {
  std::vector<std::string> names = {"10.pcd", "2.pcd", "view_b1.pcd", "1.pcd", "view_a10.pcd", "view_a9.pcd",
                                    "02.pcd", "b.pcd", "a.pcd"};
  // Runs of digits compare as numbers, so 9 comes before 10. std::sort does not keep the order of
  // equal elements, so naturalLess itself has to decide between 2.pcd and 02.pcd: the one without
  // the leading zero comes first.
  std::sort(names.begin(), names.end(), naturalLess);
  EXPECT_EQ(names, (std::vector<std::string>{"1.pcd", "2.pcd", "02.pcd", "10.pcd", "a.pcd", "b.pcd", "view_a9.pcd",
                                             "view_a10.pcd", "view_b1.pcd"}));
}

TEST(ModelList, FolderAndListFile) {
  const std::string dir = makeTempDir();
  // Of these entries two are views. The hidden file, the other extension and the folder sub.pcd
  // made below must all stay out, without an error.
  for (const char* name : {"10.pcd", "9.pcd", ".hidden.pcd", "notes.txt"}) writeFile(dir + "/" + name, "x");
  ::mkdir((dir + "/sub.pcd").c_str(), 0755);
  std::vector<std::string> views;
  ASSERT_TRUE(listModelViews(dir, views, nullptr));
  EXPECT_EQ(views, (std::vector<std::string>{dir + "/9.pcd", dir + "/10.pcd"}));

  // Covers a comment, an empty line, spaces around a path and a Windows line end. Relative paths
  // start from the list's own folder, the order is the one written, and sub/3.pcd does not exist:
  // listing does not check that.
  writeFile(dir + "/list.txt", "# the views\n10.pcd\n\n  /abs/x.pcd  \nsub/3.pcd\r\n");
  // views still holds the folder's two paths here, so the call has to replace its content and not
  // append to it.
  ASSERT_TRUE(listModelViews(dir + "/list.txt", views, nullptr));
  EXPECT_EQ(views, (std::vector<std::string>{dir + "/10.pcd", "/abs/x.pcd", dir + "/sub/3.pcd"}));
}

// The library's reader of an object's views: a folder, a list or one file,
// read in order; a view that cannot be read fails the whole, naming it.
TEST(ModelList, TheLibraryReadsTheViewsAsTheCommandLineLists) {
  const std::string dir = makeTempDir();
  ::mkdir((dir + "/views").c_str(), 0755);
  // Each file's number is also the z of its viewpoint, which lets the cases tell from the loaded
  // views which file came first.
  for (const int k : {10, 2}) writeCloud(dir + "/views/" + std::to_string(k) + ".pcd", withViewpoint(smallPatch(), 0, 0, 1.0f * k));
  writeFile(dir + "/list.txt", "views/10.pcd\nviews/2.pcd\n");
  writeFile(dir + "/bad.txt", "views/2.pcd\nviews/missing.pcd\n");
  struct Case {
    std::string path;
    std::vector<float> viewpoints_z;  // empty: refused
    std::string why;
  };
  const Case cases[] = {
      {dir + "/views", {2, 10}, ""},
      {dir + "/list.txt", {10, 2}, ""},
      {dir + "/views/10.pcd", {10}, ""},
      {dir + "/bad.txt", {}, dir + "/views/missing.pcd: "},
      {dir + "/none", {}, dir + "/none: cannot open it: No such file or directory"},
  };
  for (const Case& c : cases) {
    std::vector<viewmatch::ModelView> views;
    std::string why;
    EXPECT_EQ(viewmatch::loadModelViews(c.path, views, &why), !c.viewpoints_z.empty()) << c.path << ": " << why;
    // Also checks the refused cases: bad.txt names a readable view first, yet no view may be
    // handed out when a later one fails.
    ASSERT_EQ(views.size(), c.viewpoints_z.size()) << c.path;
    for (std::size_t k = 0; k < views.size(); ++k) EXPECT_EQ(views[k].viewpoint.z(), c.viewpoints_z[k]) << c.path;
    // rfind with position 0 only looks at the start, so this asks whether the reason begins with
    // the expected text. What follows the file's name in the bad.txt case is left open.
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
  }
  EXPECT_EQ(viewmatch::viewSetName(dir + "/list.txt"), "list");
}

TEST(ModelList, TheObjectIsNamedAfterTheFolderOrTheList) {
  const std::string dir = makeTempDir();
  ::mkdir((dir + "/bunny").c_str(), 0755);
  writeFile(dir + "/bracket.txt", "a.pcd\n");
  writeFile(dir + "/plain", "a.pcd\n");
  // The temporary folder's name is not known beforehand. It is the expected name for paths ending
  // in "." or "..", which have to be resolved: cutting off the last component would give the dots.
  const std::string own_name = dir.substr(dir.rfind('/') + 1);
  struct Case {
    std::string path, name;
  };
  const Case cases[] = {
      {dir + "/bunny", "bunny"},      {dir + "/bunny/", "bunny"},     {dir + "/bunny//", "bunny"},
      {dir + "/bracket.txt", "bracket"}, {dir + "/plain", "plain"},   {dir + "/bunny/..", own_name},
      {dir + "/.", own_name},
  };
  for (const Case& c : cases) EXPECT_EQ(modelSetName(c.path), c.name) << c.path;
}

// What a folder or a list holds, and what listing it gives: the views in
// natural order and, for a folder, every entry that looks like a view and is
// not one, with the reason.
struct ListingCase {
  // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
  // underscores, and has to be unique among the cases.
  const char* name;
  void (*make)(const std::string& dir);  // fills dir/in
  std::vector<std::string> views;        // relative to dir
  // Each entry is the bare file name, a colon and the reason, in the order the listing gives them.
  std::vector<std::string> skipped;
};

class ModelListing : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ModelListing, ListsViewsAndNamesWhatItSkips) {
  const ListingCase& c = GetParam();
  const std::string dir = makeTempDir();
  ::mkdir((dir + "/in").c_str(), 0755);
  c.make(dir);
  std::vector<std::string> views, skipped;
  std::string why;
  // A case that writes in/list.txt is listed through that file; otherwise the folder itself is
  // listed.
  const std::string path = ::access((dir + "/in/list.txt").c_str(), F_OK) == 0 ? dir + "/in/list.txt" : dir + "/in";
  ASSERT_TRUE(listModelViews(path, views, &why, &skipped)) << why;
  std::vector<std::string> expected;
  for (const std::string& v : c.views) expected.push_back(v[0] == '/' ? v : dir + "/" + v);
  EXPECT_EQ(views, expected);
  EXPECT_EQ(skipped, c.skipped);
}

// In the first case with a byte order mark the string literal is split in two because a hex escape
// takes in every hex digit after it: \xBF followed directly by 0 would be read as one number. The
// # of the other case is no hex digit and needs no split.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelListing,
    ::testing::Values(
        ListingCase{"upper_case_extensions_are_read",
                    [](const std::string& d) {
                      // notes.txt does not look like a view, so it is not reported as skipped
                      // either.
                      for (const char* n : {"10.PCD", "2.pcd", "3.Pcd", "notes.txt"}) writeFile(d + "/in/" + n, "x");
                    },
                    {"in/2.pcd", "in/3.Pcd", "in/10.PCD"},
                    {}},
        ListingCase{"links_to_nothing_loops_fifos_and_folders_are_named",
                    [](const std::string& d) {
                      writeFile(d + "/in/1.pcd", "x");
                      ASSERT_EQ(::symlink("nowhere.pcd", (d + "/in/2.pcd").c_str()), 0);
                      // 3.pcd and 4.pcd point at each other, so following either never reaches a
                      // file, and both are named.
                      ASSERT_EQ(::symlink("4.pcd", (d + "/in/3.pcd").c_str()), 0);
                      ASSERT_EQ(::symlink("3.pcd", (d + "/in/4.pcd").c_str()), 0);
                      ASSERT_EQ(::mkfifo((d + "/in/5.pcd").c_str(), 0644), 0);
                      ASSERT_EQ(::mkdir((d + "/in/6.PCD").c_str(), 0755), 0);
                      // Has the right extension, but the leading dot keeps it out of both the
                      // views and the skipped entries.
                      writeFile(d + "/in/.7.pcd", "hidden on purpose");
                    },
                    {"in/1.pcd"},
                    {"2.pcd: a link to nothing", "3.pcd: a link loop", "4.pcd: a link loop",
                     "5.pcd: a FIFO, not a regular file", "6.PCD: a folder, not a regular file"}},
        ListingCase{"byte_order_mark_and_crlf_in_a_list",
                    [](const std::string& d) { writeFile(d + "/in/list.txt", "\xEF\xBB\xBF" "0.pcd\r\n/abs/1.pcd\r\n"); },
                    {"in/0.pcd", "/abs/1.pcd"},
                    {}},
        ListingCase{"byte_order_mark_before_a_comment",
                    [](const std::string& d) { writeFile(d + "/in/list.txt", "\xEF\xBB\xBF# views\n 7.pcd\n"); },
                    {"in/7.pcd"},
                    {}}),
    [](const ::testing::TestParamInfo<ListingCase>& info) { return std::string(info.param.name); });

TEST(ModelList, ParsedContentIsRefusedWithTheLineOfANulByte) {
  std::vector<std::string> views;
  std::string why;
  // The length is given because a string built from the pointer alone would end at the NUL, after
  // 7 characters. All 13 are needed: 6 for the first line and 7 for the second, which holds the
  // NUL.
  EXPECT_FALSE(parseModelList(std::string("0.pcd\n1\0.pcd\n", 13), "base/", views, &why));
  EXPECT_EQ(why, "line 2 holds a NUL byte: not a list of paths (a binary file, a damaged prepared file?)");
  // The first line was a good path, but a refused list gives no views at all.
  EXPECT_TRUE(views.empty());
}

TEST(ModelList, BadPathsAreRefusedBeforeTheSceneIsRead) {
  const RunDir dir = sceneAndViews();
  ::mkdir((dir.work() + "/empty").c_str(), 0755);
  writeFile(dir.work() + "/empty.txt", "# nothing\n");
  writeFile(dir.work() + "/list.txt", "views/10.pcd\nviews/404.pcd\n");
  struct Case {
    std::string path, err;
  };
  // A fault of the path itself is reported under --models. A fault of a file named in a list is
  // reported under that file, with the list at the end, so the user knows which of the two to
  // mend.
  const Case cases[] = {
      {"nowhere", "viewmatch: --models nowhere: cannot open it: No such file or directory\n"},
      {"empty", "viewmatch: --models empty: the folder holds no .pcd file\n"},
      {"empty.txt", "viewmatch: --models empty.txt: the list names no model view\n"},
      {"list.txt", "viewmatch: views/404.pcd: cannot open the file: No such file or directory (listed by --models list.txt)\n"},
      // Nobody writes to it: reading it would wait forever.
      {"fifo", "viewmatch: --models fifo: is a FIFO, neither a folder of views nor a list file\n"},
      {"fifo_list.txt", "viewmatch: views/fifo.pcd: not a regular file (listed by --models fifo_list.txt)\n"},
  };
  // The FIFOs have to exist before the loop starts, or their cases would be refused as missing
  // files instead.
  ASSERT_EQ(::mkfifo((dir.work() + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((dir.work() + "/views/fifo.pcd").c_str(), 0644), 0);
  writeFile(dir.work() + "/fifo_list.txt", "views/10.pcd\nviews/fifo.pcd\n");
  for (const Case& c : cases) {
    // The scene does not exist either: the views are checked first.
    const ToolRun run = runViewmatch({"missing.pcd", "--models", c.path}, dir.work(), {"DISPLAY"});
    EXPECT_EQ(run.status, 255) << c.path;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out.find("Error loading scene cloud."), std::string::npos) << c.path;
  }
}

TEST(Progress, DrawsOneLineInPlaceAndClearsIt) {
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  {
    // The last argument turns drawing on although the sink is a file. The inner block matters: the
    // line is cleared when progress is destroyed, which has to happen before the sink is read.
    ProgressLine progress(3, sink, true);
    progress.begin(0);
    // Views are counted from 0 here and from 1 on the screen. With earlier views done there is a
    // time to estimate from, so the text changes from "estimating" to a number of seconds.
    progress.begin(2);
  }
  std::rewind(sink);
  std::string text;
  for (int c = std::fgetc(sink); c != EOF; c = std::fgetc(sink)) text += static_cast<char>(c);
  std::fclose(sink);
  // The carriage return goes back to the start of the line and ESC [K erases the rest of it, so a
  // shorter text leaves no tail of a longer one.
  EXPECT_EQ(text.find("\rviewmatch: model view 1 of 3, 0 s elapsed, estimating\033[K"), 0u) << text;
  EXPECT_NE(text.find("\rviewmatch: model view 3 of 3, 0 s elapsed, about 0 s left\033[K"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 4), "\r\033[K");  // nothing of it stays on the screen
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(Progress, OnlyATerminalSeesIt) {
  const RunDir dir = sceneAndViews();
  const ToolRun piped = runViewmatch({"scene.pcd", "--models", "views"}, dir.work(), {"DISPLAY"});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err.find("model view"), std::string::npos) << piped.err;
  // Under a pseudo-terminal (script(1) gives the run one), standard error is a
  // terminal; standard output goes to a file and must hold the report alone.
  const std::string command = std::string("'") + VIEWMATCH_BINARY + "' scene.pcd --models views > report.txt";
  // The options keep script quiet, flush its output, pass on the command's exit status and name
  // the command. What the pseudo-terminal shows arrives in tty.out, so the progress line is looked
  // for there.
  const ToolRun tty = runProgram("/usr/bin/script", {"-qfec", command, "/dev/null"}, dir.work(), {"DISPLAY"});
  EXPECT_EQ(tty.status, 0) << tty.out;
  EXPECT_NE(tty.out.find("viewmatch: model view 3 of 3"), std::string::npos) << tty.out;
  const std::string report = readFile(dir.work() + "/report.txt");
  EXPECT_EQ(report.find("model view 1 of"), std::string::npos);
  // Two runs never take exactly the same time, so the timings are masked. The rest of the report
  // must not depend on whether a terminal is watching.
  EXPECT_EQ(maskTimings(report), maskTimings(piped.out));
}

}  // namespace
