// What the companion tools do with outputs and inputs in the way: one line on
// standard error and status 255 instead of an abort, files replaced only when
// complete, with ordinary permissions, and no views of an earlier run left over.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "common/truth.h"
#include "io/pcd_loading.h"
#include "testkit/tool_runner.h"

namespace {

// Paths of the three programs under test, set by the build. The tests start them as separate
// processes, and cut the part after the last slash from these paths to get the name each error
// line must begin with.
const std::string kViews = VIEWMATCH_VIEWS_BINARY;
const std::string kScene = VIEWMATCH_SCENE_BINARY;
const std::string kEval = VIEWMATCH_EVAL_BINARY;

// Splits the output of ls into one name per newline; an empty directory gives an empty list. With
// -A hidden entries count too, so a leftover whose name starts with a dot would be seen.
std::vector<std::string> listing(const std::string& dir) {
  const ToolRun ls = runProgram("/bin/ls", {"-A", dir}, "/");
  std::vector<std::string> names;
  std::size_t at = 0;
  for (std::size_t nl; (nl = ls.out.find('\n', at)) != std::string::npos; at = nl + 1)
    names.push_back(ls.out.substr(at, nl - at));
  return names;
}

// The mask can be read only by setting it, so it is set to 0 and put straight back. Between the
// two calls the whole process runs with mask 0: no other thread should create files then.
mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

struct Failure {
  const char* name;
  std::string tool;
  std::vector<std::string> args;
  std::vector<std::string> directories;  // made in the run's directory first
  std::vector<std::pair<std::string, std::string>> files;
  const char* says;                      // after "<tool>: "
};

// GoogleTest finds this overload by the type's namespace and prints the case's name instead of the
// raw bytes of the struct.
void PrintTo(const Failure& c, std::ostream* os) { *os << c.name; }

class ToolFailures : public ::testing::TestWithParam<Failure> {};

TEST_P(ToolFailures, EndWithOneLineAndStatus255) {
  const Failure& c = GetParam();
  const std::string dir = makeTempDir();
  // With mkdir -p the entry "out/1.pcd" makes both out and, inside it, a directory where the tool
  // wants to put its file. Directories come before files so that a file may be placed inside one.
  for (const auto& d : c.directories) ASSERT_EQ(::system(("mkdir -p '" + dir + "/" + d + "'").c_str()), 0);
  for (const auto& f : c.files) writeFile(dir + "/" + f.first, f.second);
  const ToolRun run = runProgram(c.tool, c.args, dir, {}, 120);
  EXPECT_EQ(run.status, 255) << run.err;
  const std::string name = c.tool.substr(c.tool.rfind('/') + 1);
  // Compares the whole of standard error, so a second line or a library's own warning fails the
  // case as well.
  EXPECT_EQ(run.err, name + ": " + c.says + "\n");
  // Nothing half written is left behind.
  for (const auto& d : c.directories) {
    // Lists the first component of the path: "out/1.pcd" gives out, the directory the tool writes
    // into. "truth.json" has no slash, so find returns npos and the whole name is listed.
    for (const std::string& entry : listing(dir + "/" + d.substr(0, d.find('/'))))
      EXPECT_EQ(entry.find(".tmp-"), std::string::npos) << entry;
  }
}

// Goes where other cases pass a mesh file's name; no file is created for it.
const std::string kBox = "@box:0.1,0.06,0.04";
// The vertex count is above the largest signed 32-bit number, 2147483647, and at three floats each
// would need 48 billion bytes. The 40 zero bytes appended after the header are the data that the
// expected message counts.
const std::string kPlyOfFourBillion =
    "ply\nformat binary_little_endian 1.0\nelement vertex 4000000000\nproperty float x\nproperty float y\n"
    "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n" + std::string(40, '\0');

// The STL case is an 80-byte header, a 4-byte little-endian count of 2 and 70 bytes of triangles.
// Two triangles of 50 bytes need 80 + 4 + 100 = 184, but the file has 80 + 4 + 70 = 154. The count
// is built with an explicit length because a plain literal would end at its first zero byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolFailures,
    ::testing::Values(
        Failure{"views_output_is_a_directory", kViews, {kBox, "out", "--views", "3"}, {"out/1.pcd"}, {},
                "cannot write out/1.pcd: it is a directory"},
        Failure{"views_mesh_of_four_billion_vertices", kViews, {"big.ply", "out"}, {}, {{"big.ply", kPlyOfFourBillion}},
                "cannot read the mesh 'big.ply': the PLY file is cut short: its header declares 4000000000 vertex "
                "elements, more than its 40 bytes of data hold"},
        Failure{"views_truncated_stl", kViews, {"cut.stl", "out"}, {},
                {{"cut.stl", std::string(80, ' ') + std::string("\x02\0\0\0", 4) + std::string(70, '\0')}},
                "cannot read the mesh 'cut.stl': the binary STL file is cut short: 2 triangles need 184 bytes, the "
                "file holds 154"},
        Failure{"scene_cloud_is_a_directory", kScene, {"out", "--target", kBox}, {"out/scene.pcd"}, {},
                "cannot write out/scene.pcd: it is a directory"},
        Failure{"scene_truth_is_a_directory", kScene, {"out", "--target", kBox}, {"out/truth.json"}, {},
                "cannot write out/truth.json: it is a directory"},
        Failure{"eval_truth_is_a_directory", kEval, {"report.txt", "truth.json"}, {"truth.json"},
                {{"report.txt", "Analysing for model view 0\n"}}, "truth.json is not a regular file"},
        Failure{"eval_report_is_a_directory", kEval, {"report", "truth.json"}, {"report"}, {},
                "the report 'report' is not a regular file"}));

// A tetrahedron with corners 3e38 from the origin: finite floats whose spans
// are not.
const char* const kHugeTetra =
    "ply\\nformat ascii 1.0\\nelement vertex 4\\nproperty float x\\nproperty float y\\nproperty float z\\n"
    "element face 4\\nproperty list uchar int vertex_indices\\nend_header\\n0 0 0\\n3e38 0 0\\n0 3e38 0\\n0 0 3e38\\n"
    "3 0 2 1\\n3 0 1 3\\n3 0 3 2\\n3 1 2 3\\n";

// Outputs that are no regular file, and sizes beyond the documented bounds:
// refused before any work, the thing in the way left as it was.
struct InTheWay {
  const char* name;
  std::string tool;
  // Steps are joined with && so that a failure in any of them fails the setup.
  std::string setup;  // shell commands run in the run's directory first
  std::vector<std::string> args;
  std::string says;   // after "<tool>: "
  std::string still;  // a shell test that holds after the run too
};

void PrintTo(const InTheWay& c, std::ostream* os) { *os << c.name; }

class ToolRefusals : public ::testing::TestWithParam<InTheWay> {};

TEST_P(ToolRefusals, RefuseBeforeAnyWork) {
  const InTheWay& c = GetParam();
  const std::string dir = makeTempDir();
  // A setup that fails ends the test here, so a refusal is not judged against the wrong files.
  ASSERT_EQ(runProgram("/bin/sh", {"-c", c.setup.empty() ? "true" : c.setup}, dir).status, 0);
  const ToolRun run = runProgram(c.tool, c.args, dir, {}, 120);
  EXPECT_EQ(run.status, 255) << run.err;
  EXPECT_EQ(run.err, c.tool.substr(c.tool.rfind('/') + 1) + ": " + c.says + "\n");
  EXPECT_EQ(run.out, "");  // nothing was rendered
  if (!c.still.empty()) {
    // Runs in the same directory after the tool, so it sees what the tool left there.
    EXPECT_EQ(runProgram("/bin/sh", {"-c", c.still}, dir).status, 0) << c.still;
  }
}

// The tetrahedron's diameter is 3e38 times the square root of 2, or 4.24264e+38, beyond the
// largest float, about 3.4e38. The counts go one past their bounds: 101 against 100, and 100 + 100
// + 1 = 201 against 200, the last distractor counting once for want of its own --count. For the
// device case, test -L looks at the link itself, and the absent scene.pcd shows that the cloud was
// not written before the truth was refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolRefusals,
    ::testing::Values(
        InTheWay{"views_output_is_a_fifo", kViews, "mkdir out && mkfifo out/1.pcd", {kBox, "out", "--views", "3"},
                 "cannot write out/1.pcd: it is a FIFO, not a regular file: it would be replaced", "test -p out/1.pcd"},
        InTheWay{"scene_truth_links_to_a_device", kScene, "mkdir out && ln -s /dev/null out/truth.json",
                 {"out", "--target", kBox},
                 "cannot write out/truth.json: it is a character device, not a regular file: it would be replaced",
                 "test -L out/truth.json && test ! -e out/scene.pcd"},
        InTheWay{"scene_over_its_own_mesh", kScene, "mkdir out && printf 'solid t\\nendsolid t\\n' > out/scene.pcd",
                 {"out", "--target", "out/scene.pcd"},
                 "cannot write out/scene.pcd: it is the mesh out/scene.pcd", "grep -q solid out/scene.pcd"},
        InTheWay{"views_of_a_mesh_near_the_float_limit", kViews, "printf '" + std::string(kHugeTetra) + "' > big.ply",
                 {"big.ply", "out"},
                 "the mesh 'big.ply' is too large: its views would reach beyond 1e18 (diameter 4.24264e+38)",
                 "test ! -e out"},
        InTheWay{"scene_of_a_mesh_near_the_float_limit", kScene, "printf '" + std::string(kHugeTetra) + "' > big.ply",
                 {"out", "--target", "big.ply"}, "the mesh 'big.ply' is too large: its diameter is beyond 1e16",
                 "test ! -e out"},
        InTheWay{"scene_count_beyond_its_bound", kScene, "", {"out", "--target", kBox, "--count", "101"},
                 "--count takes at most 100 instances per mesh (see viewmatch-scene --help)", "test ! -e out"},
        InTheWay{"scene_objects_beyond_their_bound", kScene, "",
                 {"out", "--target", kBox, "--count", "100", "--distractor", kBox, "--count", "100", "--distractor",
                  kBox},
                 "at most 200 objects in one scene, not 201 (see viewmatch-scene --help)", "test ! -e out"}));

// Help that never reached its reader is no success, for every tool.
TEST(ToolOutputs, HelpThatCannotBeWrittenEndsWith255) {
  for (const std::string& tool : {kViews, kScene, kEval}) {
    // Every write to /dev/full fails with "no space left". The shell redirects standard output
    // alone, so the error line is still captured, and it passes on the tool's exit status.
    const ToolRun run = runProgram("/bin/sh", {"-c", "'" + tool + "' --help > /dev/full"}, "/");
    EXPECT_EQ(run.status, 255) << tool;
    EXPECT_EQ(run.err, tool.substr(tool.rfind('/') + 1) + ": cannot write to standard output\n");
  }
}

TEST(ToolOutputs, ViewsReplaceTheirFilesWithOrdinaryPermissionsAndDropStaleOnes) {
  const std::string dir = makeTempDir();
  const std::string out = dir + "/out";
  // A directory with a view's name, numbered beyond the three views of this run: clearing old
  // views must not take it.
  ASSERT_EQ(::system(("mkdir -p '" + out + "/9.pcd'").c_str()), 0);
  // 0.pcd is to be overwritten, 3.pcd and 17.pcd are leftovers of a longer run, and the last three
  // resemble view files at most in part and must survive.
  for (const std::string name : {"0.pcd", "3.pcd", "17.pcd", "notes.txt", "x1.pcd", "2.pcd.bak"})
    writeFile(out + "/" + name, "old");
  const ToolRun run = runProgram(kViews, {kBox, "out", "--views", "3", "--spacing", "0.01"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> names = listing(out);
  // The order ls gives depends on the locale; sorting by bytes makes the comparison below hold
  // everywhere.
  std::sort(names.begin(), names.end());
  // The new views 0 to 2; the old 3 and 17 are gone; a directory and other names stay.
  EXPECT_EQ(names, (std::vector<std::string>{"0.pcd", "1.pcd", "2.pcd", "2.pcd.bak", "9.pcd", "notes.txt", "x1.pcd"}));
  for (const std::string name : {"0.pcd", "1.pcd", "2.pcd"}) {
    struct stat info {};
    ASSERT_EQ(::stat((out + "/" + name).c_str(), &info), 0);
    // The mask 07777 drops the file type and keeps the permission bits. Under a umask of 022 the
    // expected mode is 0644; a file left at the 0600 that mkstemp gives would fail.
    EXPECT_EQ(info.st_mode & 07777, 0666u & ~currentUmask()) << name;
    pcl::PointCloud<pcl::PointWithViewpoint> view;
    // The old 0.pcd held just the word "old", so loading it as a cloud also proves that it was
    // replaced.
    EXPECT_TRUE(loadPcdFile(out + "/" + name, view)) << name;
    EXPECT_GT(view.size(), 10u);
  }
}

TEST(ToolOutputs, SceneReplacesCloudAndTruthWithOrdinaryPermissions) {
  const std::string dir = makeTempDir();
  const std::vector<std::string> args = {"out", "--target", kBox, "--spacing", "0.004"};
  ASSERT_EQ(runProgram(kScene, args, dir).status, 0);
  const std::string scene = readFile(dir + "/out/scene.pcd");
  const std::string truth = readFile(dir + "/out/truth.json");
  for (const std::string name : {"scene.pcd", "truth.json"}) {
    struct stat info {};
    ASSERT_EQ(::stat((dir + "/out/" + name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666u & ~currentUmask()) << name;
  }
  // Same arguments but another seed, over the files of the first run: the cloud must differ from
  // the one kept above.
  const ToolRun other = runProgram(kScene, {"out", "--target", kBox, "--spacing", "0.004", "--seed", "2"}, dir);
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_NE(readFile(dir + "/out/scene.pcd"), scene);
  Truth read;
  ASSERT_TRUE(readTruth(dir + "/out/truth.json", read, nullptr));
  // The seed in the truth file ties it to the second run, so cloud and truth were both replaced.
  EXPECT_EQ(read.seed, 2u);
  // The exact list also rules out temporary files left beside the two outputs.
  EXPECT_EQ(listing(dir + "/out"), (std::vector<std::string>{"scene.pcd", "truth.json"}));
}

TEST(ToolOutputs, EveryToolDocumentsItsExitStatuses) {
  for (const std::string& tool : {kViews, kScene, kEval}) {
    const ToolRun run = runProgram(tool, {"--help"}, "/");
    EXPECT_EQ(run.status, 0);
    // The sentence must appear word for word, on one line, in the help of each tool.
    EXPECT_NE(run.out.find("Exit status: 0 when done (and after --help); 255 after any error"), std::string::npos)
        << tool;
  }
}

}  // namespace
