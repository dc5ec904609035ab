// Reading viewmatch's report back and scoring it against a truth file.
#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/evaluation.h"
#include "common/poses.h"
#include "common/report.h"
#include "common/truth.h"
#include "testkit/tool_runner.h"

namespace {

// The scorer's executable, its path fixed at build time; the last test runs it as a child process.
const std::string kEval = VIEWMATCH_EVAL_BINARY;

// Rigid transform from a rotation and a translation; the bottom row 0 0 0 1 comes from the
// identity it starts as.
Eigen::Matrix4d pose(const Eigen::Matrix3d& r, const Eigen::Vector3d& t) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = r;
  m.topRightCorner<3, 1>() = t;
  return m;
}

// Two bunnies of diameter 0.2 and a box that is clutter.
Truth handTruth() {
  // The order matters: tests refer to these instances by index, 0 and 2 for the bunnies and 1 for
  // the box.
  Truth truth;
  truth.instances.push_back(
      {"bunny", "bunny.ply", "target", 0.2, pose(Eigen::Matrix3d::Identity(), {0.1, 0.0, 0.8}), 900, 1.0});
  truth.instances.push_back({"box", "@box:1,1,1", "distractor", 0.3,
                             pose(axisAngle({0, 0, 1}, 90), {-0.2, 0.05, 0.9}), 500, 1.0});
  truth.instances.push_back(
      {"bunny", "bunny.ply", "target", 0.2, pose(axisAngle({1, 0, 0}, 180), {-0.1, 0.1, 0.7}), 400, 0.5});
  return truth;
}

// Console output as viewmatch prints it for five views, with the lines the
// scorer must skip. View 0 finds bunny 0 (rotated 10 degrees about z, 1 cm off)
// and a false instance, view 1 nothing, view 2 bunny 2, view 3 bunny 0 again,
// view 4 the box; the run stops while view 5 is analysed.
const char* const kHandReport =
    "model_directory_=x\n"
    "Time loading Files:  0.01 ms\n"
    "\n"
    "Loading 41 models\n"
    "Analysing for model view 0\n"
    "Scene resolution:  0.002\n"
    "Time computing normals:  12 ms\n"
    "\n"
    "Correspondences found: 312\n"
    "Model instances found: 2\n"
    "\n"
    "    Instance 1:\n"
    "        Correspondences belonging to this instance: 57\n"
    "\n"
    "            |  0.985 -0.174  0.000 | \n"
    "        R = |  0.174  0.985  0.000 | \n"
    "            |  0.000  0.000  1.000 | \n"
    "\n"
    "        t = < 0.110, 0.000, 0.800 >\n"
    "\n"
    "    Instance 2:\n"
    "        Correspondences belonging to this instance: 41\n"
    "\n"
    "            |  1.000  0.000  0.000 | \n"
    "        R = |  0.000  1.000  0.000 | \n"
    "            |  0.000  0.000  1.000 | \n"
    "\n"
    "        t = < 0.500, 0.500, 1.500 >\n"
    "Analysing for model view 1\n"
    "Time computing normals:  12 ms\n"
    "\n"
    "Model instances found: 0\n"
    "Analysing for model view 2\n"
    "Model instances found: 1\n"
    "\n"
    "    Instance 1:\n"
    "        Correspondences belonging to this instance: 100\n"
    "\n"
    "            |  1.000  0.000  0.000 | \n"
    "        R = |  0.000 -1.000 -0.000 | \n"
    "            |  0.000  0.000 -1.000 | \n"
    "\n"
    "        t = < -0.100, 0.100, 0.700 >\n"
    "Analysing for model view 3\n"
    "Model instances found: 1\n"
    "\n"
    "    Instance 1:\n"
    "        Correspondences belonging to this instance: 44\n"
    "\n"
    "            |  1.000  0.000  0.000 | \n"
    "        R = |  0.000  1.000  0.000 | \n"
    "            |  0.000  0.000  1.000 | \n"
    "\n"
    "        t = < 0.100, 0.000, 0.800 >\n"
    "Analysing for model view 4\n"
    "Model instances found: 1\n"
    "\n"
    "    Instance 1:\n"
    "        Correspondences belonging to this instance: 40\n"
    "\n"
    "            |  0.000 -1.000  0.000 | \n"
    "        R = |  1.000  0.000  0.000 | \n"
    "            |  0.000  0.000  1.000 | \n"
    "\n"
    "        t = < -0.200, 0.050, 0.900 >\n"
    "Analysing for model view 5\n"
    "Scene resolution:  0.002\n";

// Each view must own just the instances printed after its header, and lines such as timings and
// resolutions must leave no trace.
TEST(Report, ParsesViewsInstancesAndSkipsOtherLines) {
  std::vector<ViewReport> views;
  std::string why;
  ASSERT_TRUE(parseReport(kHandReport, views, &why)) << why;
  ASSERT_EQ(views.size(), 6u);
  // Instances expected per view, indexed by view number. Views 1 and 5 both hold none, but view 1
  // says so with a count of 0, while view 5 ends before its count line and is therefore
  // incomplete.
  const std::vector<std::size_t> counts = {2, 0, 1, 1, 1, 0};
  for (std::size_t v = 0; v < views.size(); ++v) {
    EXPECT_EQ(views[v].view, static_cast<long>(v));
    EXPECT_EQ(views[v].instances.size(), counts[v]);
    EXPECT_EQ(views[v].complete, v < 5);
  }
  const auto& first = views[0].instances[0];
  EXPECT_EQ(first.correspondences, 57u);
  // The two off-diagonal entries differ only in sign, so reading the matrix transposed would fail
  // here.
  EXPECT_DOUBLE_EQ(first.rotation(0, 1), -0.174);
  EXPECT_DOUBLE_EQ(first.rotation(1, 0), 0.174);
  EXPECT_DOUBLE_EQ(first.translation.x(), 0.11);
  EXPECT_DOUBLE_EQ(views[2].instances[0].rotation(2, 2), -1.0);
  EXPECT_EQ(views[0].instances[1].correspondences, 41u);
}

// Round trip: formatRunReport writes views, the text is compared with the console layout in a few
// spots, and parseReport must recover the values to the printed precision.
TEST(Report, WrittenReportsReadBackAndMatchViewmatchsLayout) {
  ReportedInstance a;
  // Values picked for the layout's edges: a five-digit count, -0.0004 that rounds to -0.000, and
  // 123.4567 that becomes 123.457 and is wider than usual entries.
  a.correspondences = 12345;
  a.rotation = axisAngle({1, 2, 3}, 77);
  a.translation = {-0.0004, 123.4567, -10.25};
  ReportedInstance b;
  // The count of b is left at its default, which the search for "Instance 2" below expects to be
  // printed as 0.
  b.rotation = axisAngle({0, 1, 0}, -40);
  const std::vector<ViewReport> views = {{0, true, {a, b}}, {1, true, {}}, {2, true, {b}}};
  const std::string text = formatRunReport(views);
  // Negative zero keeps its sign, wide entries push the line out, rows end in a space.
  EXPECT_NE(text.find("        t = < -0.000, 123.457, -10.250 >\n"), std::string::npos) << text;
  // A view without instances is followed directly by the next header, with no blank line between.
  EXPECT_NE(text.find("Model instances found: 0\nAnalysing for model view 2\n"), std::string::npos);
  EXPECT_NE(text.find("\n    Instance 2:\n        Correspondences belonging to this instance: 0\n\n            | "),
            std::string::npos);
  std::vector<ViewReport> back;
  std::string why;
  ASSERT_TRUE(parseReport(text, back, &why)) << why;
  ASSERT_EQ(back.size(), 3u);
  ASSERT_EQ(back[0].instances.size(), 2u);
  EXPECT_EQ(back[0].instances[0].correspondences, 12345u);
  // Three printed decimals leave each entry off by up to 0.0005, so the rotations can only agree
  // approximately. As an angle that is about 0.03 degrees, well inside the 0.1 allowed for b
  // below.
  EXPECT_TRUE(back[0].instances[0].rotation.isApprox(a.rotation, 1e-3));
  EXPECT_LT(rotationErrorDegrees(back[2].instances[0].rotation, b.rotation), 0.1);
}

TEST(Report, MalformedReportsAreRefusedWithTheLine) {
  const std::string head = "Analysing for model view 0\nModel instances found: 1\n\n    Instance 1:\n";
  const std::string corr = "        Correspondences belonging to this instance: 5\n\n";
  const std::string rows =
      "            |  1.000  0.000  0.000 | \n        R = |  0.000  1.000  0.000 | \n"
      "            |  0.000  0.000  1.000 | \n\n";
  const std::string t = "        t = < 0.000, 0.000, 0.000 >\n";
  // A broken report and a fragment that the refusal's message must contain.
  struct Case {
    std::string text;
    std::string says;
  };
  // The cases cover an instance without its translation, one more or one fewer instance than
  // announced, rows and translations with too few numbers, a missing correspondence line, a count
  // before any view header, and a view number that is no number.
  const std::vector<Case> cases = {
      {head + corr + rows, "at the end of the report: instance 1 of view 0 is cut short"},
      {head + corr + rows + t + "\n    Instance 2:\n" + corr + rows + t, "more instances than the count"},
      {"Analysing for model view 0\nModel instances found: 2\n\n    Instance 1:\n" + corr + rows + t +
           "Analysing for model view 1\n",
       "view 0 announces 2 instances but has 1"},
      {head + corr + "            |  1.000  0.000 | \n", "line 7: expected row 1"},
      {head + corr + rows + "        t = < 1, 2 >\n", "expected a translation"},
      {head + "        R = |  1.000  0.000  0.000 | \n", "correspondence count"},
      {"Model instances found: 1\n", "before any 'Analysing for model view'"},
      {"Analysing for model view x\n", "unreadable view number"},
  };
  for (const auto& c : cases) {
    std::vector<ViewReport> views;
    std::string why;
    EXPECT_FALSE(parseReport(c.text, views, &why)) << c.text;
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
  }
}

// Scores the hand-made report against the hand-made truth with the default criteria. Being correct
// is judged per reported instance, being found per target, so a bunny seen in two views adds two
// to the correct reports but one to the found targets.
TEST(Evaluation, HandMadeReportWithSeveralViewsAndInstances) {
  std::vector<ViewReport> views;
  ASSERT_TRUE(parseReport(kHandReport, views, nullptr));
  const Truth truth = handTruth();
  const Evaluation e = evaluate(views, truth, Criteria{});
  // Reported: 2 + 0 + 1 + 1 + 1 = 5, of which bunny 0 (twice) and bunny 2 are right.
  EXPECT_EQ(e.reported, 5u);
  // Precision is 3 correct of 5 reported, 0.6; recall is 2 found of 2 targets, 1.0.
  EXPECT_EQ(e.correct, 3u);
  EXPECT_DOUBLE_EQ(e.precision(), 0.6);
  ASSERT_EQ(e.targets.size(), 2u);  // the box is no target
  EXPECT_EQ(e.found, 2u);
  EXPECT_DOUBLE_EQ(e.recall(), 1.0);
  // The index refers to the truth's full list, distractors included, so the second target has
  // index 2 and not 1.
  EXPECT_EQ(e.targets[0].index, 0u);
  // Numbers of the views whose reports match this target, not positions in the instance list.
  EXPECT_EQ(e.targets[0].found_by, (std::vector<long>{0, 3}));
  EXPECT_NEAR(e.targets[0].rotation_error_deg, 0.0, 1e-6);  // the better of its two reports
  EXPECT_EQ(e.targets[1].index, 2u);
  EXPECT_EQ(e.targets[1].found_by, (std::vector<long>{2}));
  // View 0 has one right instance beside a false one, view 4 only the box, and view 5 was cut
  // short.
  const std::vector<std::size_t> correct_per_view = {1, 0, 1, 1, 0, 0};
  ASSERT_EQ(e.views.size(), 6u);
  for (std::size_t v = 0; v < 6; ++v) EXPECT_EQ(e.views[v].correct, correct_per_view[v]) << v;
  // View 0's first instance: 10 degrees about z (to printed precision) and 1 cm.
  EXPECT_NEAR(e.instances[0].rotation_error_deg, 10.0, 0.1);
  // The report says x = 0.110 where the truth has 0.1. The list of instances runs through all
  // views in order, so indices 0 and 1 belong to view 0 and 4 is the box of view 4.
  EXPECT_NEAR(e.instances[0].translation_error, 0.01, 1e-9);
  EXPECT_FALSE(e.instances[1].correct);
  // The box's exact pose counts for nothing: it is not a target.
  EXPECT_FALSE(e.instances[4].correct);
}

// Places a single report at chosen distances from one target, to pin down where the default
// criteria stop accepting it.
TEST(Evaluation, ThresholdsOnRotationAndTranslation) {
  Truth truth;
  truth.instances.push_back({"obj", "", "target", 0.5, pose(Eigen::Matrix3d::Identity(), {0, 0, 1}), 1, 1});
  struct Case {
    double degrees;
    double offset;  // along x, in units of the diameter
    bool correct;
  };
  // The pairs bracket the limits: 14.5 degrees passes and 15.5 fails, 0.095 diameters passes and
  // 0.105 fails. With 14 degrees and 0.09 together both are near their limits and still pass, so
  // the two errors are judged separately and not added up.
  const std::vector<Case> cases = {{0, 0, true},     {14.5, 0, true},  {15.5, 0, false}, {0, 0.095, true},
                                   {0, 0.105, false}, {14, 0.09, true}, {30, 0, false},   {180, 0, false}};
  for (const auto& c : cases) {
    ReportedInstance r;
    r.rotation = axisAngle({1, 1, 0}, c.degrees);
    // The target's diameter is 0.5, so an offset of 0.095 means 0.0475 along x and 0.105 means
    // 0.0525.
    r.translation = {c.offset * 0.5, 0, 1};
    const Evaluation e = evaluate({{0, true, {r}}}, truth, Criteria{});
    EXPECT_EQ(e.correct, c.correct ? 1u : 0u) << c.degrees << " deg, " << c.offset;
    // The error is measured for rejected reports too, up to the half turn, the largest angle
    // between two rotations.
    EXPECT_NEAR(e.instances[0].rotation_error_deg, c.degrees, 1e-6);
  }
  // Nothing reported and nothing to find: both ratios are undefined, not 0 or 1.
  Truth empty;
  const Evaluation none = evaluate({{0, true, {}}}, empty, Criteria{});
  EXPECT_FALSE(none.has_precision());
  EXPECT_FALSE(none.has_recall());
  // JSON has no value for an undefined ratio, so both must be written as null.
  const auto j = nlohmann::json::parse(formatEvaluationJson(none, empty));
  EXPECT_TRUE(j["precision"].is_null());
  EXPECT_TRUE(j["recall"].is_null());
}

// End-to-end run of the scorer on the same report and truth, so the numbers must equal those of
// the evaluation test above.
TEST(Evaluation, ToolPrintsTableAndOneJsonLine) {
  const std::string dir = makeTempDir();
  writeFile(dir + "/report.txt", kHandReport);
  ASSERT_TRUE(writeTruth(dir + "/truth.json", handTruth(), nullptr));
  const ToolRun run = runProgram(kEval, {"report.txt", "truth.json"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("reported instances: 5, correct: 3, precision: 60.0 %"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("target instances: 2, found: 2, recall: 100.0 %"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("   5  (report cut short"), std::string::npos) << run.out;
  // The output ends in a newline at size - 1; searching backward from size - 2 skips it and finds
  // the one before the last line. Were there only one line, npos + 1 would wrap to 0 and take it
  // whole.
  const std::string last = run.out.substr(run.out.rfind('\n', run.out.size() - 2) + 1);
  const auto j = nlohmann::json::parse(last);
  EXPECT_EQ(j["reported"], 5);
  EXPECT_EQ(j["correct"], 3);
  EXPECT_EQ(j["views"], 6);
  // View 5 counts among the views but not among the complete ones.
  EXPECT_EQ(j["complete_views"], 5);
  EXPECT_DOUBLE_EQ(j["recall"].get<double>(), 1.0);
  EXPECT_EQ(j["per_target"][0]["found_by"], nlohmann::json::array({0, 3}));

  // Limiting the targets to a name that the truth has not is refused; a report
  // that cannot be read is refused.
  EXPECT_EQ(runProgram(kEval, {"report.txt", "truth.json", "--object", "dragon"}, dir).status, 255);
  // Three instances are announced and the text ends there, so the parser's own message must reach
  // standard error.
  writeFile(dir + "/bad.txt", "Analysing for model view 0\nModel instances found: 3\n");
  const ToolRun bad = runProgram(kEval, {"bad.txt", "truth.json"}, dir);
  EXPECT_EQ(bad.status, 255);
  EXPECT_NE(bad.err.find("announces 3 instances but has 0"), std::string::npos) << bad.err;
  EXPECT_EQ(runProgram(kEval, {"report.txt", "missing.json"}, dir).status, 255);
}

}  // namespace
