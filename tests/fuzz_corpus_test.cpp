// Every PCD file of the fuzzer's seed corpus (fuzz/corpus/pcd, all valid) and of
// its regression inputs (fuzz/regressions/pcd, the crashers it and users found)
// through the loading path: the seeds load, and every file either loads into a
// cloud that keeps the loader's promises or is refused in one line.
#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "classic/resolution.h"
#include "io/pcd_loading.h"

#include <viewmatch/io/depth_image.h>

namespace {

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> files;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") files.push_back(dir + "/" + name);
    }
    ::closedir(d);
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool usable(float v) { return std::isfinite(v) && std::abs(v) <= 1e18f; }

template <typename PointT>
void expectPromisesKept(const std::string& path, bool must_load) {
  pcl::PointCloud<PointT> cloud;
  std::string why;
  const bool loaded = loadPcdFile(path, cloud, &why);
  if (must_load) {
    EXPECT_TRUE(loaded) << why;
  }
  if (!loaded) {
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    EXPECT_TRUE(cloud.empty());
    return;
  }
  EXPECT_EQ(std::size_t{cloud.width} * cloud.height, cloud.size());
  bool all_finite = true;
  for (const auto& p : cloud) {
    const bool finite = usable(p.x) && usable(p.y) && usable(p.z);
    all_finite = all_finite && finite;
    if (!finite) {
      EXPECT_TRUE(std::isnan(p.x) && std::isnan(p.y) && std::isnan(p.z));
    }
  }
  if (cloud.height <= 1) {
    EXPECT_TRUE(all_finite);
  }
  EXPECT_EQ(cloud.is_dense, all_finite);
}

void loadEvery(const std::string& dir, bool must_load) {
  const auto files = filesIn(dir);
  ASSERT_FALSE(files.empty()) << dir;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    expectPromisesKept<pcl::PointXYZ>(path, must_load);
    expectPromisesKept<pcl::PointWithViewpoint>(path, must_load);
    pcl::PointCloud<pcl::PointXYZ>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZ>);
    if (loadPcdFile(path, *cloud)) {
      const double resolution = computeCloudResolution(cloud);
      EXPECT_TRUE(std::isfinite(resolution) && resolution >= 0) << resolution;
    }
  }
}

TEST(FuzzCorpus, EverySeedLoads) { loadEvery(std::string(VIEWMATCH_FUZZ_DIR) + "/corpus/pcd", true); }

TEST(FuzzCorpus, EveryRegressionInputIsLoadedOrRefusedSafely) {
  loadEvery(std::string(VIEWMATCH_FUZZ_DIR) + "/regressions/pcd", false);
}

// The depth-image fuzzer's seeds are real images: a 16-bit PNG and a float
// TIFF, each with pixels that hold no measurement.
TEST(FuzzCorpus, EveryDepthSeedBackProjects) {
  const auto files = filesIn(std::string(VIEWMATCH_FUZZ_DIR) + "/corpus/depth");
  ASSERT_EQ(files.size(), 2u);
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    viewmatch::Cloud cloud;
    std::string why;
    ASSERT_TRUE(viewmatch::loadDepthImage(path, viewmatch::CameraIntrinsics{500, 500, 1, 1}, 0.001, cloud, &why)) << why;
    EXPECT_GT(cloud.height, 1u);
    EXPECT_FALSE(cloud.is_dense);
    EXPECT_EQ(std::count_if(cloud.begin(), cloud.end(), [](const pcl::PointXYZ& p) { return std::isnan(p.z); }) > 0, true);
  }
}

}  // namespace
