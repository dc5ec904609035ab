// Reading clouds without trusting the files, resolutions, and -r scaling.
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "pipeline/pcd_loading.h"
#include "pipeline/resolution.h"
#include "testkit/fixtures.h"
#include "testkit/tool_runner.h"

namespace {

const std::string kBinary = VIEWMATCH_BINARY;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

double resolutionOf(std::initializer_list<pcl::PointXYZ> points) {
  pcl::PointCloud<pcl::PointXYZ>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZ>);
  for (const auto& p : points) cloud->push_back(p);
  return computeCloudResolution(cloud);
}

TEST(CloudResolution, TinyFixtures) {
  using P = pcl::PointXYZ;
  EXPECT_DOUBLE_EQ(resolutionOf({}), 0.0);
  EXPECT_DOUBLE_EQ(resolutionOf({P(1, 2, 3)}), 0.0);
  EXPECT_NEAR(resolutionOf({P(0, 0, 0), P(0.3f, 0.4f, 0)}), 0.5, 1e-7);
  // A third point 1 away from the second: nearest distances 0.5, 0.5, 1.
  EXPECT_NEAR(resolutionOf({P(0, 0, 0), P(0.3f, 0.4f, 0), P(0.3f, 1.4f, 0)}), 2.0 / 3.0, 1e-6);
  // Duplicates find each other at distance 0 and pull the mean down.
  EXPECT_NEAR(resolutionOf({P(0, 0, 0), P(0, 0, 0), P(2, 0, 0)}), 2.0 / 3.0, 1e-6);
  // Points that are not finite are left out of the sum and of the count.
  EXPECT_NEAR(resolutionOf({P(0, 0, 0), P(kNaN, 0, 0), P(0, 0, 1)}), 1.0, 1e-7);
  EXPECT_NEAR(resolutionOf({P(0, 0, 0), P(5, kNaN, 0), P(0, 0, 1)}), 1.0, 1e-7);
  EXPECT_DOUBLE_EQ(resolutionOf({P(kNaN, 0, 0), P(kNaN, 1, 0)}), 0.0);
  EXPECT_DOUBLE_EQ(resolutionOf({P(kNaN, 0, 0), P(1, 1, 1)}), 0.0);
}

TEST(PcdLoading, ValidFilesLoad) {
  const std::string dir = makeTempDir();
  const auto grid = gridCloud(3, 2, 0.5f);
  for (const bool ascii : {true, false}) {
    writeCloud(dir + "/g.pcd", grid, ascii);
    pcl::PointCloud<pcl::PointXYZ> cloud;
    ASSERT_TRUE(loadPcdFile(dir + "/g.pcd", cloud));
    ASSERT_EQ(cloud.size(), 6u);
    EXPECT_FLOAT_EQ(cloud[5].x, 1.0f);
    EXPECT_FLOAT_EQ(cloud[5].y, 0.5f);
  }
  pcl::PointCloud<pcl::PointXYZ> empty;
  writeFile(dir + "/e.pcd",
            "# .PCD v0.7\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH 0\nHEIGHT 1\n"
            "VIEWPOINT 0 0 0 1 0 0 0\nPOINTS 0\nDATA binary\n");
  EXPECT_TRUE(loadPcdFile(dir + "/e.pcd", empty));
  EXPECT_TRUE(empty.empty());
}

TEST(PcdLoading, BrokenFilesAreRefusedNotCrashedOn) {
  const std::string dir = makeTempDir();
  writeFile(dir + "/empty.pcd", "");
  writeFile(dir + "/one.pcd", "x");
  writeFile(dir + "/text.pcd", "hello world\nthis is not a cloud\n");
  ::mkdir((dir + "/folder.pcd").c_str(), 0755);
  pcl::PointCloud<pcl::PointXYZ> cloud;
  for (const std::string name : {"empty.pcd", "one.pcd", "text.pcd", "folder.pcd", "missing.pcd"})
    EXPECT_FALSE(loadPcdFile(dir + "/" + name, cloud)) << name;
}

TEST(PcdLoading, EveryTruncationOfAValidFileIsSafe) {
  const std::string dir = makeTempDir();
  pcl::PointCloud<pcl::PointXYZ> grid = gridCloud(5, 4, 0.25f);
  for (const bool ascii : {true, false}) {
    writeCloud(dir + "/full.pcd", grid, ascii);
    const std::string full = readFile(dir + "/full.pcd");
    const std::size_t header_end = full.find("DATA");
    for (std::size_t n = 0; n < full.size(); ++n) {
      writeFile(dir + "/cut.pcd", full.substr(0, n));
      pcl::PointCloud<pcl::PointXYZ> cloud;
      const bool loaded = loadPcdFile(dir + "/cut.pcd", cloud);
      // A header cut short never loads; a binary data section cut short never loads.
      if (n < header_end || !ascii) {
        EXPECT_FALSE(loaded) << "length " << n;
      }
      if (loaded) {
        EXPECT_LE(cloud.size(), grid.size());
      }
    }
  }
}

TEST(PcdLoading, ToolReportsUnreadableScenes) {
  const RunDir dir = makeRunDir();
  writeFile(dir.work() + "/empty.pcd", "");
  writeFile(dir.work() + "/text.pcd", "not a point cloud\n");
  ::mkdir((dir.work() + "/folder.pcd").c_str(), 0755);
  for (const std::string name : {"empty.pcd", "text.pcd", "folder.pcd", "missing.pcd"}) {
    const ToolRun run = runViewmatch({name, "--md", "m"}, dir.work(), {}, 30);
    EXPECT_FALSE(run.timed_out) << name;
    EXPECT_EQ(run.status, 255) << name;
    EXPECT_EQ(maskTimings(run.out),
              "model_directory_=m\nTime loading Files:  # ms\n\nError loading scene cloud.\n" + usageText(kBinary))
        << name;
  }
}

// Runs with a scene and `views` written as ../models/<i>.pcd.
class ModelListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeRunDir();
    writeCloud(dir_.work() + "/scene.pcd", gridCloud(6, 6, 0.01f));
  }
  void writeView(int i, const pcl::PointCloud<pcl::PointXYZ>& points) {
    writeCloud(dir_.modelPath(i), withViewpoint(points, 0, 0, 1));
  }
  RunDir dir_;
};

TEST_F(ModelListTest, AMissingViewEndsTheRunAfterTheEarlierViewsAreReported) {
  for (int i = 0; i < 7; ++i) writeView(i, gridCloud(3 + i, 3, 0.01f));
  const ToolRun run = runViewmatch({"scene.pcd", "--md", "m"}, dir_.work(), {}, 120);
  EXPECT_EQ(run.status, 255);
  const std::string tail = "Analysing for model view 7\nError loading model cloud.\n" + usageText(kBinary);
  ASSERT_GE(run.out.size(), tail.size());
  EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
  std::size_t at = 0;
  for (int i = 0; i < 7; ++i) {
    const std::string line = "Analysing for model view " + std::to_string(i) + "\nloading model cloud ../models/" +
                             std::to_string(i) + ".pcd\n";
    const std::size_t found = run.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line;
    at = found + line.size();
  }
}

TEST_F(ModelListTest, ResolutionScalingStartsFromTheSameValuesForEveryView) {
  const float spacings[3] = {0.02f, 0.005f, 0.04f};
  for (int i = 0; i < 3; ++i) writeView(i, gridCloud(5, 5, spacings[i]));
  const ToolRun run =
      runViewmatch({"scene.pcd", "--md", "m", "-r", "--model_ss", "0.5", "--cg_thresh", "7"}, dir_.work(), {}, 120);
  for (int i = 0; i < 3; ++i) {
    pcl::PointCloud<pcl::PointXYZ>::Ptr view(new pcl::PointCloud<pcl::PointXYZ>(gridCloud(5, 5, spacings[i])));
    const float r = static_cast<float>(computeCloudResolution(view));
    std::ostringstream expected;
    expected << "Model resolution:       " << r << "\n"
             << "Model sampling size:    " << 0.5f * r << "\n"
             << "Scene sampling size:    " << 0.005f * r << "\n"
             << "LRF support radius:     " << 0.015f * r << "\n"
             << "SHOT descriptor radius: " << 0.04f * r << "\n"
             << "Clustering bin size:    " << 0.08f * r << "\n\n";
    const std::string view_line = "Analysing for model view " + std::to_string(i) + "\n";
    const std::size_t from = run.out.find(view_line);
    ASSERT_NE(from, std::string::npos);
    EXPECT_NE(run.out.find(expected.str(), from), std::string::npos) << expected.str();
  }
}

TEST_F(ModelListTest, AnEmptyViewIsReportedAndTheRunGoesOn) {
  writeView(0, gridCloud(4, 4, 0.01f));
  writeView(1, pcl::PointCloud<pcl::PointXYZ>());
  // View 2 is missing: the run must get there, past the empty view 1.
  const ToolRun run = runViewmatch({"scene.pcd", "--md", "m", "-r"}, dir_.work(), {}, 120);
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.out.find("loading model cloud ../models/1.pcd\nModel view ../models/1.pcd holds no points.\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("Model resolution:       0\nModel sampling size:    0.005\n"), std::string::npos);
  EXPECT_NE(run.out.find("Analysing for model view 2\nError loading model cloud.\n"), std::string::npos);
}

}  // namespace
