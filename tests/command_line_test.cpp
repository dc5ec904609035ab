// The command line as a user meets it: usage text, refusals and their statuses.
#include <gtest/gtest.h>

#include "testkit/fixtures.h"
#include "testkit/tool_runner.h"

namespace {

// Runs the built viewmatch with one command line after another and compares the exit status and
// the output streams with what a user should see. The tests share a fixture that puts a small
// scene in a run directory, and most refusals are listed in tables of arguments and expected
// sentences. Expected usage text is built for the same program name the run was started with, so
// it can be compared exactly, while timings are masked first. Refusals end with 255; help, version
// and runs that merely have no model views end with 0, provided their output can be written.
const std::string kBinary = VIEWMATCH_BINARY;

class CommandLineTest : public ::testing::Test {
 protected:
  // Called again for each test, while the runs inside one test share the directory. The 16-point
  // scene is there for the cases that have to get past loading it.
  void SetUp() override {
    dir_ = makeRunDir();
    writeCloud(dir_.work() + "/scene.pcd", gridCloud(4, 4, 0.01f));
  }
  RunDir dir_;
};

TEST_F(CommandLineTest, HelpPrintsTheUsageTextAndWinsOverEverything) {
  // In the longer lists -h comes after or between a wrong algorithm, two scene names and a wrong
  // keypoint, each of which is refused when -h is absent.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--algorithm", "nope", "-h"}, {"a.pcd", "b.pcd", "-h", "--keypoint", "x"}}) {
    const ToolRun run = runViewmatch(args, dir_.work());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, usageText(kBinary));
  }
}

TEST_F(CommandLineTest, InvocationNameIsPrintedAsTyped) {
  // Starting in the binary's own directory makes the relative name ./viewmatch work; the usage
  // text must then show that name and not the full path.
  const std::string dir = kBinary.substr(0, kBinary.rfind('/'));
  const ToolRun run = runProgram("./viewmatch", {"-h"}, dir);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, usageText("./viewmatch"));
}

struct Refusal {
  std::vector<std::string> args;
  std::string message;
  std::string err;  // the one line standard error gets
};

TEST_F(CommandLineTest, RefusalsPrintOneSentenceThenTheUsageTextWithStatus255) {
  const std::string one = "name one .pcd file, the scene\n";
  // Names are matched exactly: hough differs from Hough in case alone, and GC2 shows that
  // beginning with a known name is not enough.
  const std::vector<Refusal> cases = {
      {{}, "Filenames missing.\n", "viewmatch: no scene: " + one},
      {{"--md", "x"}, "Filenames missing.\n", "viewmatch: no scene: " + one},
      {{"model.pcd", "scene.pcd"}, "Filenames missing.\n",
       "viewmatch: model.pcd, scene.pcd: name exactly one .pcd file, the scene (the model views come from --models "
       "or --md)\n"},
      {{"scene.pcd", "--algorithm", "hough"}, "Wrong algorithm name.\n",
       "viewmatch: --algorithm hough: takes Hough or GC\n"},
      {{"scene.pcd", "--algorithm", "GC2"}, "Wrong algorithm name.\n", "viewmatch: --algorithm GC2: takes Hough or GC\n"},
      {{"scene.pcd", "--keypoint", "UniformSampling"}, "Wrong Keypoint name.\n",
       "viewmatch: --keypoint UniformSampling: takes UniformSample, ISS or Harris3D\n"},
      {{"scene.pcd", "--keypoint", "iss"}, "Wrong Keypoint name.\n",
       "viewmatch: --keypoint iss: takes UniformSample, ISS or Harris3D\n"},
      // Only the first failing check is reported.
      {{"scene.pcd", "--keypoint", "bad", "--algorithm", "bad"}, "Wrong algorithm name.\n",
       "viewmatch: --algorithm bad: takes Hough or GC\n"},
  };
  for (const Refusal& c : cases) {
    const ToolRun run = runViewmatch(c.args, dir_.work());
    EXPECT_EQ(run.status, 255) << c.message;
    // The complete output is compared, so nothing may come before the sentence, not even a timing
    // line.
    EXPECT_EQ(run.out, c.message + usageText(kBinary));
    EXPECT_EQ(run.err, c.err);
  }
}

// A long option within two edits of a known one is a typo: running on without
// it would run another mode than the one asked for.
TEST_F(CommandLineTest, AMistypedOptionIsRefusedWithTheOptionMeant) {
  // Two swapped letters can be put right by changing both, so --robsut is just within reach of
  // --robust. --Keypoints also takes two edits: the capital K and the final s.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--robsut"}, "--robust"},          {{"--cg-size", "0.01"}, "--cg_size"}, {{"--model-ss", "1"}, "--model_ss"},
      {{"--jsn", "out.json"}, "--json"},   {{"--verfy"}, "--verify"},           {{"--Keypoints", "ISS"}, "--keypoint"},
      {{"--modles", "views"}, "--models"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"scene.pcd", "--md", "m"};
    args.insert(args.end(), c.first.begin(), c.first.end());
    const ToolRun run = runViewmatch(args, dir_.work(), {"DISPLAY"});
    EXPECT_EQ(run.status, 255) << c.first[0];
    EXPECT_EQ(run.err, "viewmatch: unknown option " + c.first[0] + ": did you mean " + c.second + "?\n");
    EXPECT_EQ(run.out, "") << c.first[0];  // refused before any work
  }
}

TEST_F(CommandLineTest, AMatchCountBeyondAnIntIsRefusedWhereItCountsMatches) {
  for (const std::string mode : {"--robust", "--auto"}) {
    // 1e10 is finite and not negative, so it passes the general number checks; what it exceeds is
    // the greatest 32-bit int, 2147483647.
    const ToolRun run = runViewmatch({"scene.pcd", "--md", "m", mode, "--cg_thresh", "1e10"}, dir_.work(), {"DISPLAY"});
    EXPECT_EQ(run.status, 255) << mode;
    const std::string why = "\"1e10\" is more matches than can be counted (at most 2147483647)";
    // The streams are worded differently: standard error gets the option and the reason, standard
    // output a full sentence followed by the usage text.
    EXPECT_EQ(run.err, "viewmatch: --cg_thresh: " + why + "\n") << mode;
    EXPECT_NE(run.out.find("Invalid value for --cg_thresh: " + why + ".\n" + usageText(kBinary)), std::string::npos);
  }
}

// Help, version and usage that never reached their reader are no success.
TEST_F(CommandLineTest, HelpAndVersionThatCannotBeWrittenEndWith255) {
  for (const std::string option : {"-h", "--help", "--version"}) {
    // Each write to /dev/full fails for lack of space. With buffered output the failure may show
    // only at the final flush, so the status has to take that flush into account. The shell is
    // needed for the redirection.
    const ToolRun run = runProgram("/bin/sh", {"-c", "'" + kBinary + "' " + option + " > /dev/full"}, dir_.work());
    EXPECT_EQ(run.status, 255) << option;
    EXPECT_EQ(run.err, "viewmatch: cannot write to standard output\n") << option;
  }
}

TEST_F(CommandLineTest, NumericOptionsMustParseCompletely) {
  // The table also fixes which complaint wins: -1 for --seed and -2 for --level-ratio are called
  // negative, not out of range. The number limits are those of a float: 1e99 would fit a double
  // but counts as not finite, and 1e-50 lies below the smallest normal float.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--model_ss", "0,01"}, "Invalid value for --model_ss: \"0,01\" is not a finite number.\n"},
      {{"--scene_ss", "abc"}, "Invalid value for --scene_ss: \"abc\" is not a finite number.\n"},
      {{"--rf_rad", "12abc"}, "Invalid value for --rf_rad: \"12abc\" is not a finite number.\n"},
      {{"--descr_rad", ""}, "Invalid value for --descr_rad: \"\" is not a finite number.\n"},
      {{"--cg_size", "nan"}, "Invalid value for --cg_size: \"nan\" is not a finite number.\n"},
      {{"--cg_thresh", "1e99"}, "Invalid value for --cg_thresh: \"1e99\" is not a finite number.\n"},
      {{"--cg_thresh"}, "Missing value for --cg_thresh.\n"},
      // Lengths must be positive and the threshold not negative: otherwise the
      // run would find nothing without saying why.
      {{"--model_ss", "0"}, "Invalid value for --model_ss: \"0\" is not positive.\n"},
      {{"--cg_size", "-0.5"}, "Invalid value for --cg_size: \"-0.5\" is not positive.\n"},
      {{"--rf_rad", "1e-50"},
       "Invalid value for --rf_rad: \"1e-50\" is too small to be stored as a length (below 1.2e-38).\n"},
      {{"--cg_thresh", "-5"}, "Invalid value for --cg_thresh: \"-5\" is negative.\n"},
      // An object score is a probability, a view count a whole number.
      {{"--min-score", "1.5"}, "Invalid value for --min-score: above 1.\n"},
      {{"--min-score", "-0.1"}, "Invalid value for --min-score: \"-0.1\" is negative.\n"},
      {{"--min-score", "high"}, "Invalid value for --min-score: \"high\" is not a finite number.\n"},
      {{"--min-views", "0"}, "Invalid value for --min-views: not a whole number from 1 to 1000000.\n"},
      {{"--min-views", "2.5"}, "Invalid value for --min-views: not a whole number from 1 to 1000000.\n"},
      {{"--min-views", "1e9"}, "Invalid value for --min-views: not a whole number from 1 to 1000000.\n"},
      {{"--seed", "-1"}, "Invalid value for --seed: \"-1\" is negative.\n"},
      {{"--seed", "2.5"}, "Invalid value for --seed: not a whole number from 0 to 1000000.\n"},
      {{"--seed", "1e7"}, "Invalid value for --seed: not a whole number from 0 to 1000000.\n"},
      {{"--search-views", "-2"}, "Invalid value for --search-views: \"-2\" is negative.\n"},
      {{"--search-views", "3.5"}, "Invalid value for --search-views: not a whole number from 0 to 1000000.\n"},
      {{"--voted-poses", "-1"}, "Invalid value for --voted-poses: \"-1\" is negative.\n"},
      {{"--voted-poses", "2.5"}, "Invalid value for --voted-poses: not a whole number from 0 to 1000000.\n"},
      {{"--voted-poses", "1e7"}, "Invalid value for --voted-poses: not a whole number from 0 to 1000000.\n"},
      {{"--level-ratio", "0.5"}, "Invalid value for --level-ratio: not a number from 1 to 4.\n"},
      {{"--level-ratio", "5"}, "Invalid value for --level-ratio: not a number from 1 to 4.\n"},
      {{"--level-ratio", "-2"}, "Invalid value for --level-ratio: \"-2\" is negative.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"scene.pcd"};
    args.insert(args.end(), c.first.begin(), c.first.end());
    const ToolRun run = runViewmatch(args, dir_.work());
    EXPECT_EQ(run.status, 255) << c.second;
    // The timing line comes first, so these values are refused at a later stage than wrong
    // algorithm or keypoint names, which print nothing ahead of their sentence.
    EXPECT_EQ(maskTimings(run.out), "Time loading Files:  # ms\n\n" + c.second + usageText(kBinary));
    // Standard error names the option too (a missing value has only the sentence).
    if (c.first.size() == 2) {
      EXPECT_EQ(run.err.rfind("viewmatch: " + c.first[0] + ": ", 0), 0u) << run.err;
    }
  }
}

TEST_F(CommandLineTest, BoundaryValuesAreAccepted) {
  // These lie just inside the limits of the table above: a threshold of 0 is not negative, 1e-30
  // is over 1.2e-38, and 3e38 is under the greatest float, about 3.4e38.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{"--cg_thresh", "0"},
                                                {"--model_ss", "1e-30", "--scene_ss", "3e38"}}) {
    std::vector<std::string> args = {"scene.pcd"};
    args.insert(args.end(), extra.begin(), extra.end());
    const ToolRun run = runViewmatch(args, dir_.work(), {"DISPLAY"});
    // No model views are given, so status 0 says only that the values were accepted. With views, a
    // robust run refuses a --model_ss of 1e-30 as too small for their extent.
    EXPECT_EQ(run.status, 0) << extra[0] << run.out;
  }
}

TEST_F(CommandLineTest, UnknownOptionsAreNamedAndIgnored) {
  // Values of known options are not options, even when they start with '-'.
  // (An option close to a known one is refused instead: see above.)
  const ToolRun run = runViewmatch({"scene.pcd", "--colours", "0.01", "--cg_thresh", "-0", "-x"}, dir_.work(),
                                   {"DISPLAY"});
  EXPECT_EQ(run.status, 0);
  // Position 0 requires this to be the first line on standard error; the line for -x may stand
  // anywhere.
  EXPECT_EQ(run.err.find("viewmatch: unknown option --colours, ignored\n"), 0u) << run.err;
  EXPECT_NE(run.err.find("viewmatch: unknown option -x, ignored\n"), std::string::npos) << run.err;
  // Here -0 is the value of --cg_thresh. It must not be reported as an option, nor as negative,
  // since it equals zero.
  EXPECT_EQ(run.err.find("-0"), std::string::npos) << run.err;
}

TEST_F(CommandLineTest, MdWithoutAValueIsRefused) {
  const ToolRun run = runViewmatch({"scene.pcd", "--md"}, dir_.work(), {"DISPLAY"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err.rfind("viewmatch: --md: needs a value", 0), 0u) << run.err;
  // The line that counts the models begins with this word, so its absence shows that the run
  // stopped before that step.
  EXPECT_EQ(run.out.find("Loading"), std::string::npos);
}

TEST_F(CommandLineTest, HelpListsEveryOptionAfterTheUsageTextAndVersionPrintsOneLine) {
  const ToolRun help = runViewmatch({"--help"}, dir_.work());
  EXPECT_EQ(help.status, 0);
  // --help has to open with exactly what -h prints and add its option list after that.
  ASSERT_EQ(help.out.rfind(usageText(kBinary), 0), 0u);
  for (const char* option : {"--models", "--auto", "--verify", "--robust", "--json", "--snapshot", "--version",
                             "--cg_size S", "--cg_thresh T", "(default 0.08)", "(default 40)",
                             "--workspace XMIN,YMIN,ZMIN,XMAX,YMAX,ZMAX"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  // A scene is named as well, yet one line is the complete output: --version ends the run without
  // reporting any work on it.
  const ToolRun version = runViewmatch({"--version", "scene.pcd"}, dir_.work());
  EXPECT_EQ(version.status, 0);
  // The macro is a string literal that the compiler joins to its neighbours, so the expected line
  // follows the version set by the build.
  EXPECT_EQ(version.out, "viewmatch " VIEWMATCH_VERSION "\n");
}

TEST_F(CommandLineTest, ModelDirectoryIsEchoedAndSelectsTheFixedList) {
  // No ../models here: the first view of the fixed list cannot be read.
  for (const std::string value : {"anything", "/no/such/dir"}) {
    // The value shows up only in the echoed line: both words lead to the same 41 views and to the
    // same failure at view 0.
    const ToolRun run = runViewmatch({"scene.pcd", "--md", value}, dir_.work());
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(maskTimings(run.out), "model_directory_=" + value +
                                        "\nTime loading Files:  # ms\n\n"
                                        "Loading 41 models\n"
                                        "Analysing for model view 0\n"
                                        "Error loading model cloud.\n" +
                                        usageText(kBinary));
  }
}

TEST_F(CommandLineTest, WithoutModelDirectoryNoViewIsAnalysed) {
  // The three display switches are given on purpose: with no view to draw from, they must not turn
  // the run into a failure.
  const ToolRun run = runViewmatch({"scene.pcd", "-k", "-c", "-n"}, dir_.work(), {"DISPLAY"});
  EXPECT_EQ(run.status, 0);
  // Only the beginning is compared; the rest of the output is left open, apart from the word
  // looked for next.
  EXPECT_EQ(maskTimings(run.out).rfind("Time loading Files:  # ms\n\nLoading 0 models\n", 0), 0u);
  EXPECT_EQ(run.out.find("Analysing"), std::string::npos);
}

}  // namespace
