// The Hough grouper's voting space, which the library defines itself: where a
// vote counts, whom a maximum traces back to, which bins are maxima.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pcl/recognition/cg/hough_3d.h>

namespace {

struct Maximum {
  double value;
  std::vector<int> voters;
};

struct Case {
  const char* name;
  std::vector<Eigen::Vector3d> votes;  // voter i casts votes[i] with weight 1
  double threshold;
  std::vector<Maximum> maxima;  // in the order of the bins' index
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HoughSpace : public ::testing::TestWithParam<Case> {};

// Space: 5 x 5 x 5 bins of size 1 from the origin.
TEST_P(HoughSpace, FindsTheMaximaWithTheirVoters) {
  const Case& c = GetParam();
  pcl::recognition::HoughSpace3D space(Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones(), Eigen::Vector3d::Constant(4.5));
  for (std::size_t i = 0; i < c.votes.size(); ++i) space.voteInt(c.votes[i], 1.0, static_cast<int>(i));
  std::vector<double> values;
  std::vector<std::vector<int>> voters;
  EXPECT_EQ(space.findMaxima(c.threshold, values, voters), c.threshold);
  ASSERT_EQ(values.size(), c.maxima.size());
  ASSERT_EQ(voters.size(), c.maxima.size());
  for (std::size_t m = 0; m < c.maxima.size(); ++m) {
    EXPECT_DOUBLE_EQ(values[m], c.maxima[m].value) << "maximum " << m;
    EXPECT_EQ(voters[m], c.maxima[m].voters) << "maximum " << m;
  }
}

const Eigen::Vector3d centre(double x, double y, double z) { return {x + 0.5, y + 0.5, z + 0.5}; }

INSTANTIATE_TEST_SUITE_P(
    Votes, HoughSpace,
    ::testing::Values(
        // At a bin's centre a vote counts whole there.
        Case{"separate_places", {centre(3, 3, 3), centre(0, 0, 0), centre(0, 0, 0)}, 1.0,
             {{2.0, {1, 2}}, {1.0, {0}}}},
        Case{"below_the_threshold", {centre(3, 3, 3), centre(0, 0, 0), centre(0, 0, 0)}, 1.5, {{2.0, {1, 2}}}},
        // On the face between two bins a vote counts half in each and is traced to both.
        Case{"on_a_face", {{1.0, 0.5, 0.5}, {1.0, 0.5, 0.5}}, 1.0, {{1.0, {0, 1}}, {1.0, {0, 1}}}},
        // A quarter of the way from a centre: three quarters there, a quarter in the next bin.
        Case{"interpolated", {{1.25, 0.5, 0.5}, {1.25, 0.5, 0.5}, {1.25, 0.5, 0.5}, {1.25, 0.5, 0.5}}, 1.0,
             {{3.0, {0, 1, 2, 3}}}},
        // A bin sharing a face with a larger one is no maximum; one sharing an edge is.
        Case{"outvoted_across_a_face", {centre(1, 1, 1), centre(0, 1, 1), centre(0, 1, 1)}, 1.0, {{2.0, {1, 2}}}},
        Case{"not_outvoted_across_an_edge", {centre(1, 2, 1), centre(2, 1, 1), centre(2, 1, 1)}, 1.0,
             {{2.0, {1, 2}}, {1.0, {0}}}},
        // Votes outside the space count nowhere.
        Case{"outside", {{-0.5, 0.5, 0.5}, {0.5, 5.5, 0.5}, centre(4, 4, 4)}, 1.0, {{1.0, {2}}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(HoughSpace, ThresholdAsAFractionOfTheLargestBin) {
  pcl::recognition::HoughSpace3D space(Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones(), Eigen::Vector3d::Constant(4.5));
  for (int i = 0; i < 4; ++i) space.voteInt(centre(0, 0, 0), 1.0, i);
  space.voteInt(centre(3, 3, 3), 1.0, 4);
  space.voteInt(centre(3, 3, 3), 1.0, 5);
  std::vector<double> values;
  std::vector<std::vector<int>> voters;
  EXPECT_DOUBLE_EQ(space.findMaxima(-0.6, values, voters), 2.4);
  EXPECT_EQ(values, std::vector<double>({4.0}));
  EXPECT_DOUBLE_EQ(space.findMaxima(-0.5, values, voters), 2.0);
  EXPECT_EQ(values, std::vector<double>({4.0, 2.0}));
  EXPECT_EQ(voters, (std::vector<std::vector<int>>{{0, 1, 2, 3}, {4, 5}}));
}

}  // namespace
