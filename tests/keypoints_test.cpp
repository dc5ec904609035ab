// Uniform-sampling keypoints are PCL's UniformSampling's points, in its order,
// also for radii too fine for its voxel numbers.
#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pcl/filters/uniform_sampling.h>

#include <viewmatch/classic/stages.h>

namespace {

using viewmatch::Cloud;
using viewmatch::NormalCloud;

// A wavy sheet, 21 x 21 points 1 cm apart, stored in a scrambled order (as a
// scanner's clouds are not stored voxel by voxel), so that the sampler's
// order differs from the points' own.
Cloud::Ptr scrambledSheet() {
  const int side = 21, count = side * side;
  Cloud::Ptr cloud(new Cloud);
  for (int i = 0; i < count; ++i) {
    const int k = (i * 97) % count;  // 97 and 441 share no factor: every point once
    const float x = 0.3f + 0.01f * static_cast<float>(k % side), y = -0.2f + 0.01f * static_cast<float>(k / side);
    cloud->push_back(pcl::PointXYZ(x, y, 0.5f + 0.05f * std::sin(40.0f * x) * std::cos(30.0f * y)));
  }
  return cloud;
}

// Normal k carries k, so a keypoint's normal names the point it came from.
NormalCloud numberedNormals(std::size_t count) {
  NormalCloud normals;
  for (std::size_t k = 0; k < count; ++k) normals.push_back(pcl::Normal(static_cast<float>(k), 0.0f, 1.0f));
  return normals;
}

// PCL's sampler called directly: the positions of the points it returns, in its
// order (the sheet's points are distinct, so each names one position).
std::vector<int> pclUniformSampling(const Cloud::Ptr& cloud, double radius) {
  pcl::UniformSampling<pcl::PointXYZ> sampler;
  sampler.setInputCloud(cloud);
  sampler.setRadiusSearch(radius);
  Cloud sampled;
  sampler.filter(sampled);
  std::vector<int> positions;
  for (const pcl::PointXYZ& p : sampled) {
    const auto at = std::find_if(cloud->begin(), cloud->end(),
                                 [&p](const pcl::PointXYZ& q) { return q.x == p.x && q.y == p.y && q.z == p.z; });
    positions.push_back(at == cloud->end() ? -1 : static_cast<int>(at - cloud->begin()));
  }
  return positions;
}

struct SamplingCase {
  const char* name;
  double radius;
  bool every_point;  // PCL keeps every point of the sheet
  bool note;         // the radius is one to say something about
};

void PrintTo(const SamplingCase& c, std::ostream* os) { *os << c.name; }

class UniformSamplingKeypoints : public ::testing::TestWithParam<SamplingCase> {};

TEST_P(UniformSamplingKeypoints, ArePclsPointsInPclsOrder) {
  const SamplingCase& c = GetParam();
  const Cloud::Ptr cloud = scrambledSheet();
  const std::vector<int> expected = pclUniformSampling(cloud, c.radius);
  // The fixture shows what it is meant to: PCL's order is not ascending.
  ASSERT_FALSE(std::is_sorted(expected.begin(), expected.end()));
  ASSERT_EQ(std::count(expected.begin(), expected.end(), -1), 0);
  if (c.every_point) {
    ASSERT_EQ(expected.size(), cloud->size());
  } else {
    ASSERT_LT(expected.size(), cloud->size() / 2);
  }

  const viewmatch::Keypoints keypoints = viewmatch::selectKeypoints(
      cloud, numberedNormals(cloud->size()), viewmatch::KeypointMethod::UniformSampling, static_cast<float>(c.radius), 0.01);
  ASSERT_EQ(keypoints.points->size(), expected.size());
  ASSERT_EQ(keypoints.normals->size(), expected.size());
  std::vector<int> actual;
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const pcl::PointXYZ& p = (*keypoints.points)[k];
    const pcl::PointXYZ& q = (*cloud)[static_cast<std::size_t>(expected[k])];
    EXPECT_TRUE(p.x == q.x && p.y == q.y && p.z == q.z) << "keypoint " << k;
    actual.push_back(static_cast<int>((*keypoints.normals)[k].normal_x));
  }
  EXPECT_EQ(actual, expected);
  if (c.note) {
    EXPECT_NE(keypoints.note.find("too small"), std::string::npos) << keypoints.note;
    EXPECT_NE(keypoints.note.find(std::to_string(cloud->size()) + " of " + std::to_string(cloud->size())),
              std::string::npos)
        << keypoints.note;
  } else {
    EXPECT_EQ(keypoints.note, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Radii, UniformSamplingKeypoints,
    ::testing::Values(
        // Several points to a voxel: one kept for each.
        SamplingCase{"OrdinaryRadius", 0.025, false, false},
        // 20,000 x 20,000 x 10,000 voxels: more than an int can number, so
        // PCL's voxel places wrap; each point sits alone in its voxel.
        SamplingCase{"RadiusTooSmallForTheVoxelGrid", 1e-5, true, true}),
    [](const ::testing::TestParamInfo<SamplingCase>& info) { return std::string(info.param.name); });

// Voxel numbers beyond an int on one axis have no defined value in PCL's
// sampler; a radius that fine keeps every finite point, and says so.
TEST(UniformSamplingKeypoints, RadiusBeyondIntegerVoxelNumbersKeepsEveryFinitePoint) {
  Cloud::Ptr cloud = scrambledSheet();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  cloud->points.insert(cloud->points.begin() + 5, pcl::PointXYZ(nan, 0.0f, 0.0f));
  cloud->width = static_cast<std::uint32_t>(cloud->size());
  cloud->is_dense = false;
  const viewmatch::Keypoints keypoints = viewmatch::selectKeypoints(
      cloud, numberedNormals(cloud->size()), viewmatch::KeypointMethod::UniformSampling, 1e-12f, 0.01);
  ASSERT_EQ(keypoints.normals->size(), cloud->size() - 1);
  for (std::size_t k = 0; k < keypoints.normals->size(); ++k)
    EXPECT_EQ((*keypoints.normals)[k].normal_x, static_cast<float>(k < 5 ? k : k + 1)) << "keypoint " << k;
  EXPECT_NE(keypoints.note.find("every point is a keypoint"), std::string::npos) << keypoints.note;
}

}  // namespace
