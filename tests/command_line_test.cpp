// The command line as a user meets it: usage text, refusals and their statuses.
#include <gtest/gtest.h>

#include "testkit/fixtures.h"
#include "testkit/tool_runner.h"

namespace {

const std::string kBinary = VIEWMATCH_BINARY;

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeRunDir();
    writeCloud(dir_.work() + "/scene.pcd", gridCloud(4, 4, 0.01f));
  }
  RunDir dir_;
};

TEST_F(CommandLineTest, HelpPrintsTheUsageTextAndWinsOverEverything) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--algorithm", "nope", "-h"}, {"a.pcd", "b.pcd", "-h", "--keypoint", "x"}}) {
    const ToolRun run = runViewmatch(args, dir_.work());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, usageText(kBinary));
  }
}

TEST_F(CommandLineTest, InvocationNameIsPrintedAsTyped) {
  const std::string dir = kBinary.substr(0, kBinary.rfind('/'));
  const ToolRun run = runProgram("./viewmatch", {"-h"}, dir);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, usageText("./viewmatch"));
}

struct Refusal {
  std::vector<std::string> args;
  std::string message;
};

TEST_F(CommandLineTest, RefusalsPrintOneSentenceThenTheUsageTextWithStatus255) {
  const std::vector<Refusal> cases = {
      {{}, "Filenames missing.\n"},
      {{"--md", "x"}, "Filenames missing.\n"},
      {{"model.pcd", "scene.pcd"}, "Filenames missing.\n"},
      {{"scene.pcd", "--algorithm", "hough"}, "Wrong algorithm name.\n"},
      {{"scene.pcd", "--algorithm", "GC2"}, "Wrong algorithm name.\n"},
      {{"scene.pcd", "--keypoint", "UniformSampling"}, "Wrong Keypoint name.\n"},
      {{"scene.pcd", "--keypoint", "iss"}, "Wrong Keypoint name.\n"},
      // Only the first failing check is reported.
      {{"scene.pcd", "--keypoint", "bad", "--algorithm", "bad"}, "Wrong algorithm name.\n"},
  };
  for (const Refusal& c : cases) {
    const ToolRun run = runViewmatch(c.args, dir_.work());
    EXPECT_EQ(run.status, 255) << c.message;
    EXPECT_EQ(run.out, c.message + usageText(kBinary));
  }
}

TEST_F(CommandLineTest, NumericOptionsMustParseCompletely) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--model_ss", "0,01"}, "Invalid value for --model_ss: \"0,01\" is not a finite number.\n"},
      {{"--scene_ss", "abc"}, "Invalid value for --scene_ss: \"abc\" is not a finite number.\n"},
      {{"--rf_rad", "12abc"}, "Invalid value for --rf_rad: \"12abc\" is not a finite number.\n"},
      {{"--descr_rad", ""}, "Invalid value for --descr_rad: \"\" is not a finite number.\n"},
      {{"--cg_size", "nan"}, "Invalid value for --cg_size: \"nan\" is not a finite number.\n"},
      {{"--cg_thresh", "1e99"}, "Invalid value for --cg_thresh: \"1e99\" is not a finite number.\n"},
      {{"--cg_thresh"}, "Missing value for --cg_thresh.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"scene.pcd"};
    args.insert(args.end(), c.first.begin(), c.first.end());
    const ToolRun run = runViewmatch(args, dir_.work());
    EXPECT_EQ(run.status, 255) << c.second;
    EXPECT_EQ(maskTimings(run.out), "Time loading Files:  # ms\n\n" + c.second + usageText(kBinary));
  }
}

TEST_F(CommandLineTest, ModelDirectoryIsEchoedAndSelectsTheFixedList) {
  // No ../models here: the first view of the fixed list cannot be read.
  for (const std::string value : {"anything", "/no/such/dir"}) {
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
  const ToolRun run = runViewmatch({"scene.pcd", "-k", "-c", "-n"}, dir_.work(), {"DISPLAY"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(maskTimings(run.out).rfind("Time loading Files:  # ms\n\nLoading 0 models\n", 0), 0u);
  EXPECT_EQ(run.out.find("Analysing"), std::string::npos);
}

}  // namespace
