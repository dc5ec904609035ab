// Bad input files against the built viewmatch, as the scene and as a model
// view: each kind is refused with status 255, the error line and the usage
// text, or read (status 0). The reason the loader gives for each is checked
// in-process.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include <pcl/io/pcd_io.h>

#include "io/pcd_loading.h"
#include "testkit/fixtures.h"
#include "testkit/synthetic.h"
#include "testkit/tool_runner.h"

namespace {

// Runs the built viewmatch on damaged or odd inputs and compares its exit status and both output
// streams with tables. Entries of the first table build PCD contents in memory and run twice, as
// the scene and as model view 0; the loader is also called in-process, so that its reason can be
// looked for in the tool's error line. The second table lays out clouds, links and special files
// in a fresh directory, runs a command line there and checks that the files a case lists keep
// their bytes. Both depend on the order of setup, as files are replaced or linked to after they
// are first written.
const std::string kBinary = VIEWMATCH_BINARY;

// The raw bytes of the values in the machine's own order, as a binary PCD body holds them. The
// element type sets the width: three floats make 12 bytes, three doubles 24, so it has to agree
// with the SIZE in the header.
template <typename T>
std::string bytesOf(std::initializer_list<T> values) {
  std::string out;
  for (const T v : values) out.append(reinterpret_cast<const char*>(&v), sizeof v);
  return out;
}

// A PCD file of `points` points in a 6 x 6 grid's shape, with the fields
// x y z (as the scene has them) or x y z vp_x vp_y vp_z (as a model view).
std::string header(bool view, const std::string& sizes, const std::string& types, int points, const std::string& data) {
  const std::string vp = view ? " vp_x vp_y vp_z" : "";
  const std::string vp_sizes = view ? " 4 4 4" : "", vp_types = view ? " F F F" : "";
  return "VERSION 0.7\nFIELDS x y z" + vp + "\nSIZE " + sizes + vp_sizes + "\nTYPE " + types + vp_types +
         "\nWIDTH " + std::to_string(points) + "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + std::to_string(points) +
         "\nDATA " + data + "\n";
}

// The values of point i of the grid, `bad` replacing x of point 7.
std::string gridBinary(bool view, bool as_double, double bad = 0, bool use_bad = false) {
  std::string out;
  for (int i = 0; i < 36; ++i) {
    // Column i % 6 and row i / 6 of a curved sheet: point 7 is at (0.01, 0.01, 0.001). The index
    // starts at 0 here, while the loader counts from 1 and reports the same point as point 8.
    const double x = use_bad && i == 7 ? bad : 0.01 * (i % 6), y = 0.01 * (i / 6), z = 0.001 * (i % 6) * (i / 6);
    out += as_double ? bytesOf<double>({x, y, z}) : bytesOf<float>({static_cast<float>(x), static_cast<float>(y),
                                                                     static_cast<float>(z)});
    if (view) out += bytesOf<float>({0, 0, 1});
  }
  return out;
}

// The data is 36 x 12 = 432 bytes for a scene and 36 x 24 = 864 for a view. Without the last five
// bytes, 427 / 12 and 859 / 24 both leave 35 whole points, the count binary_cut_short expects.
std::string validBinary(bool view) { return header(view, "4 4 4", "F F F", 36, "binary") + gridBinary(view, false); }

// A plain function pointer can hold the lambdas of the table because they capture nothing. The
// reason is matched as a part of the loader's message, so it may stop before words that differ
// between a scene and a view.
struct BadInput {
  const char* name;
  std::string (*content)(bool view);  // null: a directory
  bool accepted;
  const char* reason;  // what the loader says, for the refused ones
};

// In the first entry the 11 bytes of the SIZE line replace the first 11 data bytes, so the length
// still fits 36 points and only the text gives the file away. In uint8_xyz a point takes 3 bytes
// in a scene and 15 in a view: three coordinates of one byte, then three floats.
const BadInput kCases[] = {
    {"payload_keyword_after_data",
     [](bool view) { return header(view, "4 4 4", "F F F", 36, "binary") + "SIZE 8 8 8\n" + gridBinary(view, false).substr(11); },
     false, "the data section begins with the header line 'SIZE 8 8 8'"},
    {"inf_coordinates",
     [](bool view) {
       // Infinity is read without complaint, while the finite 1e38 of the next entry is refused:
       // the loader's 1e18 limit does not extend to infinite values.
       return header(view, "4 4 4", "F F F", 36, "binary") +
              gridBinary(view, false, std::numeric_limits<double>::infinity(), true);
     },
     true, ""},
    {"coordinates_of_1e38",
     [](bool view) { return header(view, "4 4 4", "F F F", 36, "binary") + gridBinary(view, false, 1e38, true); },
     false, "point 8 has x = 1e+38: coordinates beyond +/-1e18 break the nearest-neighbour search"},
    {"double_coordinates",
     [](bool view) {
       std::string values;
       const std::string doubles = gridBinary(false, true);
       // The viewpoint stays in floats when the coordinates are doubles, so a view's point is 24 +
       // 12 = 36 bytes.
       for (int i = 0; i < 36; ++i) values += doubles.substr(24 * i, 24) + (view ? bytesOf<float>({0, 0, 1}) : "");
       return header(view, "8 8 8", "F F F", 36, "binary") + values;
     },
     true, ""},
    {"no_xyz",
     [](bool view) {
       std::string content = validBinary(view);
       // Both strings have 12 characters. Only the names change; sizes, types and data still
       // describe a readable cloud, so the refusal has to come from the missing x.
       content.replace(content.find("FIELDS x y z"), 12, "FIELDS a b c");
       return content;
     },
     false, "the cloud has no x field"},
    {"uint8_xyz",
     [](bool view) { return header(view, "1 1 1", "U U U", 36, "binary") + std::string(36 * (view ? 15 : 3), '\1'); },
     false, "field x is stored as TYPE U SIZE 1 COUNT 1; it must be one float (TYPE F, SIZE 4 or 8)"},
    {"short_ascii_lines",
     [](bool view) { return header(view, "4 4 4", "F F F", 2, "ascii") + (view ? "1 2 3 0 0 1\n4 5 6 0\n" : "1 2 3\n4 5\n"); },
     false, "line 11 (point 2) holds"},
    {"binary_cut_short", [](bool view) { return validBinary(view).substr(0, validBinary(view).size() - 5); }, false,
     "header says 36 points, data holds 35"},
    {"header_cut_short", [](bool view) { return validBinary(view).substr(0, validBinary(view).find("POINTS")); },
     false, "the header has no DATA line"},
    {"directory_named_pcd", nullptr, false, "a directory, not a PCD file"},
    {"zero_bytes", [](bool) { return std::string(); }, false, "the file is empty"},
};

struct Row {
  BadInput input;
  bool as_view;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Row's namespace; without
// it a failing row is shown as raw bytes.
void PrintTo(const Row& r, std::ostream* os) { *os << r.input.name << (r.as_view ? " as model view" : " as scene"); }

class BadInputTable : public ::testing::TestWithParam<Row> {};

// For a directory entry `path` must not exist yet, since mkdir fails on a name in use. The ASSERT
// returns from this function only, so the calling test goes on after it.
void place(const BadInput& input, bool view, const std::string& path) {
  if (input.content) writeFile(path, input.content(view));
  else ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
}

TEST_P(BadInputTable, StatusOutputAndReason) {
  const BadInput& input = GetParam().input;
  const bool as_view = GetParam().as_view;
  const RunDir dir = makeRunDir();
  // A scene and all 41 model views of viewmatch's fixed list, one of them replaced.
  writeFile(dir.work() + "/scene.pcd", validBinary(false));
  // The other files have to be readable, so that a refusal can only come from the replaced one and
  // an accepted input lets the run reach the last view.
  for (int i = 0; i < 41; ++i) writeFile(dir.modelPath(i), validBinary(true));
  const std::string path = as_view ? dir.modelPath(0) : dir.work() + "/scene.pcd";
  // A valid file was just written under this name; it has to go before place can make the
  // directory.
  if (!input.content) ::unlink(path.c_str());
  place(input, as_view, path);

  // The loader's reason, in-process.
  std::string why;
  bool loaded = false;
  if (as_view) {
    pcl::PointCloud<pcl::PointWithViewpoint> cloud;
    loaded = loadPcdFile(path, cloud, &why);
  } else {
    pcl::PointCloud<pcl::PointXYZ> cloud;
    loaded = loadPcdFile(path, cloud, &why);
  }
  EXPECT_EQ(loaded, input.accepted) << why;
  if (!input.accepted) {
    EXPECT_NE(why.find(input.reason), std::string::npos) << why;
  }

  const ToolRun run = runViewmatch({"scene.pcd", "--md", "m"}, dir.work(), {"DISPLAY"}, 120);
  ASSERT_FALSE(run.timed_out);
  if (input.accepted) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find("Error loading"), std::string::npos);
    // The views are numbered 0 to 40, so this line shows that the run got past the view under test
    // and on to the end of the list.
    EXPECT_NE(run.out.find("Analysing for model view 40\n"), std::string::npos);
    return;
  }
  EXPECT_EQ(run.status, 255) << run.err;
  // The tool names the view by its path from the working directory. The `m` given to --md is
  // echoed but is no part of that path.
  const std::string shown_path = as_view ? "../models/0.pcd" : "scene.pcd";
  if (as_view) {
    // For a view only the end is compared, since earlier steps have already printed by then. A
    // refused scene stops early enough for the complete output to be checked.
    const std::string tail = "Analysing for model view 0\nError loading model cloud.\n" + usageText(kBinary);
    ASSERT_GE(run.out.size(), tail.size());
    EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
  } else {
    EXPECT_EQ(maskTimings(run.out),
              "model_directory_=m\nTime loading Files:  # ms\n\nError loading scene cloud.\n" + usageText(kBinary));
  }
  // Standard error says which file and why.
  EXPECT_NE(run.err.find("viewmatch: " + shown_path + ": " + why + "\n"), std::string::npos) << run.err;
}

std::vector<Row> rows() {
  std::vector<Row> all;
  for (const BadInput& input : kCases) {
    all.push_back(Row{input, false});
    all.push_back(Row{input, true});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Files, BadInputTable, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           // GoogleTest needs unique names made of letters, digits and
                           // underscores; the suffix keeps the two rows of an entry apart.
                           return std::string(info.param.input.name) + (info.param.as_view ? "_as_view" : "_as_scene");
                         });

// Inputs that cannot give an answer, and outputs that would destroy
// something: each run ends with status 255 before any view is analysed, one
// line on standard error says which file or option and why, and every file
// named stays as it was.
struct RunRefusal {
  const char* name;
  std::vector<std::string> args;
  std::string err;        // the line, or its start when `err_tail` is given
  // Used where the middle of the line holds a figure worked out from the clouds, such as a
  // spacing, which the table does not spell out.
  std::string err_tail;   // the line's end
  std::vector<std::string> unchanged;  // files in the run directory
};

void PrintTo(const RunRefusal& r, std::ostream* os) { *os << r.name; }

// A scene holding the small patch, three model views of it in views/ (also
// listed by list.txt), and the odd inputs the cases name.
void layOutRefusalInputs(const std::string& dir) {
  const Eigen::Matrix4f pose = rigidPose({0.3f, -1, 0.4f}, 50.0f, {-0.2f, 0.1f, 0.5f});
  writeCloud(dir + "/scene.pcd", smallPatchScene(pose));
  ::mkdir((dir + "/views").c_str(), 0755);
  for (int v = 0; v < 3; ++v) writeCloud(dir + "/views/" + std::to_string(v) + ".pcd", withViewpoint(smallPatch(), 0, 0, 1));
  writeFile(dir + "/list.txt", "views/0.pcd\nviews/1.pcd\n");
  // The scene in millimetres.
  pcl::PointCloud<pcl::PointXYZ> mm = smallPatchScene(pose);
  // Only x, y and z are scaled, by 1000, so the spacing of mm.pcd disagrees with that of the
  // unscaled views.
  for (auto& p : mm) p.getVector3fMap() *= 1000.0f;
  writeCloud(dir + "/mm.pcd", mm);
  // Two points 2e17 apart: within what the loader accepts, beyond any voxel count.
  pcl::PointCloud<pcl::PointXYZ> far;
  // Both points are under the loader's 1e18 limit, so the file loads and the refusal comes from
  // the spacing check: 1e17 - (-1e17) is the 2e+17 in the expected line.
  far.push_back(pcl::PointXYZ(-1e17f, 0, 0));
  far.push_back(pcl::PointXYZ(1e17f, 0, 0));
  writeCloud(dir + "/far.pcd", far);
  // No finite point, in an organised cloud that keeps them.
  pcl::PointCloud<pcl::PointXYZ> nan(2, 2, pcl::PointXYZ(NAN, NAN, NAN));
  // In PCL a set is_dense promises that every point is finite, so it has to be cleared for these
  // four NaN points.
  nan.is_dense = false;
  writeCloud(dir + "/nan.pcd", nan);
  ASSERT_EQ(::mkfifo((dir + "/fifo.json").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/null", (dir + "/null.json").c_str()), 0);
  // A hard link has no target path to follow: only comparing the files themselves shows that this
  // name is views/1.pcd. The view must already be written for the link to be made.
  ASSERT_EQ(::link((dir + "/views/1.pcd").c_str(), (dir + "/other-name.json").c_str()), 0);
  ASSERT_EQ(::symlink("scene.pcd", (dir + "/scene-link.json").c_str()), 0);
}

class RunRefusalTable : public ::testing::TestWithParam<RunRefusal> {};

TEST_P(RunRefusalTable, OneLineOnStandardErrorAndNothingChanged) {
  const RunRefusal& c = GetParam();
  const std::string dir = makeTempDir();
  layOutRefusalInputs(dir);
  std::vector<std::string> before;
  for (const std::string& file : c.unchanged) before.push_back(readFile(dir + "/" + file));

  const ToolRun run = runViewmatch(c.args, dir, {"DISPLAY"});
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 255) << run.out << run.err;
  if (c.err_tail.empty()) {
    EXPECT_EQ(run.err, c.err);
  } else {
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
    ASSERT_GE(run.err.size(), c.err_tail.size());
    EXPECT_EQ(run.err.substr(run.err.size() - c.err_tail.size()), c.err_tail) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;  // one line
  }
  EXPECT_EQ(run.out.find("Analysing for model view"), std::string::npos) << run.out;
  for (std::size_t k = 0; k < c.unchanged.size(); ++k)
    EXPECT_EQ(readFile(dir + "/" + c.unchanged[k]), before[k]) << c.unchanged[k];
  // No temporary file was left beside them.
  EXPECT_EQ(runProgram("/bin/sh", {"-c", "ls -A | grep -c '\\.tmp-' || true"}, dir).out, "0\n");
}

// Shared by the four malformed --workspace cases. It carries the newline that ends the error line,
// because those cases compare the complete text.
const std::string kWorkspaceForm =
    "takes XMIN,YMIN,ZMIN,XMAX,YMAX,ZMAX: six finite numbers (the scene's unit) separated by commas\n";

// Appends its options, so the words of the case keep their places. Cases about a missing option,
// or about --workspace with nothing after it, write out all their arguments, as the words added
// here would supply what they leave out.
std::vector<std::string> robustWith(std::vector<std::string> args) {
  args.insert(args.end(), {"--robust", "--models", "views"});
  return args;
}

// In workspace_least_above_greatest z runs from 1 to 0.5: six finite numbers that satisfy the form
// and are refused for their order alone.
INSTANTIATE_TEST_SUITE_P(
    Runs, RunRefusalTable,
    ::testing::Values(
        RunRefusal{"robust_without_views", {"scene.pcd", "--robust"},
                   "viewmatch: --robust: needs model views: give --models or --md\n", "", {}},
        RunRefusal{"verify_without_views", {"scene.pcd", "--verify"},
                   "viewmatch: --verify: needs model views: give --models or --md\n", "", {}},
        RunRefusal{"scene_without_a_finite_point", robustWith({"nan.pcd"}),
                   "viewmatch: nan.pcd: holds no finite point: nothing to look for objects in\n", "", {"nan.pcd"}},
        RunRefusal{"json_named_by_an_empty_variable", robustWith({"scene.pcd", "--json", ""}),
                   "viewmatch: --json: needs a file name, not an empty word\n", "", {}},
        RunRefusal{"json_onto_a_fifo", robustWith({"scene.pcd", "--json", "fifo.json"}),
                   "viewmatch: --json fifo.json: is a FIFO, not a regular file: it would be replaced\n", "", {}},
        RunRefusal{"json_onto_a_device", robustWith({"scene.pcd", "--json", "null.json"}),
                   "viewmatch: --json null.json: is a character device, not a regular file: it would be replaced\n",
                   "", {}},
        RunRefusal{"json_onto_the_scene_by_a_link", robustWith({"scene.pcd", "--json", "scene-link.json"}),
                   "viewmatch: --json scene-link.json: is the scene scene.pcd: it would be replaced\n", "",
                   {"scene.pcd"}},
        RunRefusal{"json_onto_the_models_list", {"scene.pcd", "--models", "list.txt", "--json", "list.txt"},
                   "viewmatch: --json list.txt: is the --models list list.txt: it would be replaced\n", "",
                   {"list.txt"}},
        RunRefusal{"json_onto_a_view_by_another_name", robustWith({"scene.pcd", "--json", "other-name.json"}),
                   "viewmatch: --json other-name.json: is the model view views/1.pcd: it would be replaced\n", "",
                   {"views/1.pcd"}},
        RunRefusal{"scene_in_millimetres_views_in_metres", robustWith({"mm.pcd", "--json", "out.json"}),
                   "viewmatch: mm.pcd: scene spacing ", "x apart): same unit?\n", {"mm.pcd"}},
        RunRefusal{"scene_spanning_2e17", robustWith({"far.pcd"}), "viewmatch: far.pcd: scene spacing 2e+17, views ",
                   ": same unit?\n", {}},
        RunRefusal{"voxel_too_small_for_the_extent", robustWith({"scene.pcd", "--model_ss", "1e-30"}),
                   "viewmatch: views: a voxel of 1e-30 is too small for views reaching ",
                   " from their origin (over 1e9 voxels across)\n", {}},
        RunRefusal{"workspace_of_five_numbers", robustWith({"scene.pcd", "--workspace", "-1,-1,0,1,1"}),
                   "viewmatch: --workspace -1,-1,0,1,1: " + kWorkspaceForm, "", {}},
        RunRefusal{"workspace_of_seven_numbers", robustWith({"scene.pcd", "--workspace", "-1,-1,0,1,1,1,1"}),
                   "viewmatch: --workspace -1,-1,0,1,1,1,1: " + kWorkspaceForm, "", {}},
        RunRefusal{"workspace_with_a_word", robustWith({"scene.pcd", "--workspace", "-1,-1,0,1,one,1"}),
                   "viewmatch: --workspace -1,-1,0,1,one,1: " + kWorkspaceForm, "", {}},
        RunRefusal{"workspace_not_finite", robustWith({"scene.pcd", "--workspace", "-1,-1,0,inf,1,1"}),
                   "viewmatch: --workspace -1,-1,0,inf,1,1: " + kWorkspaceForm, "", {}},
        RunRefusal{"workspace_least_above_greatest", robustWith({"scene.pcd", "--workspace", "-1,-1,1,1,1,0.5"}),
                   "viewmatch: --workspace -1,-1,1,1,1,0.5: its least z is above its greatest z\n", "", {}},
        RunRefusal{"workspace_without_robust", {"scene.pcd", "--models", "views", "--workspace", "-1,-1,0,1,1,1"},
                   "viewmatch: --workspace: needs --robust\n", "", {}},
        RunRefusal{"workspace_without_a_value", {"scene.pcd", "--robust", "--models", "views", "--workspace"},
                   "viewmatch: --workspace: needs a value\n", "", {}}),
    [](const ::testing::TestParamInfo<RunRefusal>& info) { return std::string(info.param.name); });

}  // namespace
