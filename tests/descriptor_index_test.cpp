// The scene's descriptor index finds exactly what measuring every descriptor
// finds: the same k nearest, the same distances to the bit, ties in column
// order, whatever the data look like.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "robust/matching/descriptor_index.h"

namespace {

using viewmatch::DescriptorIndex;

// Every column measured in order, the k nearest kept: the reference.
void scanNearest(const Eigen::MatrixXf& d, const float* query, int k, std::vector<int>& columns,
                 std::vector<float>& distances) {
  std::vector<std::pair<float, int>> all;
  for (Eigen::Index c = 0; c < d.cols(); ++c) {
    float sum = 0.0f;
    for (int b = 0; b < DescriptorIndex::kBins; ++b) {
      const float diff = d(b, c) - query[b];
      sum += diff * diff;
    }
    if (sum < std::numeric_limits<float>::infinity()) all.emplace_back(sum, static_cast<int>(c));
  }
  std::stable_sort(all.begin(), all.end(), [](const std::pair<float, int>& a, const std::pair<float, int>& b) {
    return a.first < b.first || (a.first == b.first && a.second < b.second);
  });
  columns.clear();
  distances.clear();
  for (std::size_t i = 0; i < all.size() && static_cast<int>(i) < k; ++i)
    columns.push_back(all[i].second), distances.push_back(all[i].first);
}

// FPFH-like histograms: three sub-histograms of 11 bins summing to 100 each,
// drawn around a few shapes (flat, edge, curved surfaces), some repeated
// exactly (a plane's points all describe alike).
Eigen::MatrixXf histograms(int n, int shapes, double repeat_share, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<Eigen::Matrix<float, 33, 1>> centres(static_cast<std::size_t>(shapes));
  for (auto& c : centres)
    for (int b = 0; b < 33; ++b) c(b) = std::pow(u(rng), 3.0f);
  Eigen::MatrixXf d(33, n);
  for (int i = 0; i < n; ++i) {
    if (i > 0 && u(rng) < repeat_share) {
      d.col(i) = d.col(static_cast<Eigen::Index>(u(rng) * static_cast<float>(i)));
      continue;
    }
    const auto& c = centres[static_cast<std::size_t>(u(rng) * static_cast<float>(shapes)) % centres.size()];
    for (int part = 0; part < 3; ++part) {
      float sum = 0.0f;
      for (int b = 0; b < 11; ++b) sum += d(part * 11 + b, i) = c(part * 11 + b) + 0.3f * u(rng);
      for (int b = 0; b < 11; ++b) d(part * 11 + b, i) *= 100.0f / sum;
    }
  }
  return d;
}

struct IndexCase {
  std::string name;
  Eigen::MatrixXf indexed;
  Eigen::MatrixXf queries;
  int k;
};

std::vector<IndexCase> indexCases() {
  std::vector<IndexCase> cases;
  cases.push_back({"ClusteredHistograms", histograms(3000, 6, 0.0, 1), histograms(300, 6, 0.0, 2), 5});
  cases.push_back({"RepeatedHistograms", histograms(2000, 3, 0.4, 3), histograms(200, 3, 0.0, 4), 5});
  // Queries that are indexed descriptors themselves: distance 0, and ties.
  const Eigen::MatrixXf repeated = histograms(500, 2, 0.5, 5);
  cases.push_back({"QueriesAmongTheIndexed", repeated, repeated.leftCols(100), 7});
  {
    std::mt19937 rng(6);
    std::uniform_real_distribution<float> u(0.0f, 10.0f);
    Eigen::MatrixXf a(33, 1500), q(33, 100);
    for (Eigen::Index i = 0; i < a.size(); ++i) a.data()[i] = u(rng);
    for (Eigen::Index i = 0; i < q.size(); ++i) q.data()[i] = u(rng);
    cases.push_back({"UniformNoise", a, q, 5});
  }
  cases.push_back({"FewerIndexedThanAsked", histograms(3, 2, 0.0, 7), histograms(20, 2, 0.0, 8), 5});
  cases.push_back({"OneIndexed", histograms(1, 1, 0.0, 9), histograms(5, 1, 0.0, 10), 5});
  {
    // Values near float's limits: some distances overflow to infinity and
    // are no neighbours.
    Eigen::MatrixXf a = histograms(200, 3, 0.0, 11) * 1e17f, q = histograms(30, 3, 0.0, 12) * 1e17f;
    q.col(0).setConstant(3e38f);
    cases.push_back({"OverflowingDistances", a, q, 5});
  }
  {
    // A histogram with NaN in the index: no pruning, every query scans.
    Eigen::MatrixXf a = histograms(300, 3, 0.0, 13);
    a(4, 17) = std::numeric_limits<float>::quiet_NaN();
    cases.push_back({"NotFiniteIndexed", a, histograms(30, 3, 0.0, 14), 5});
  }
  {
    Eigen::MatrixXf q = histograms(30, 3, 0.0, 16);
    q(2, 0) = std::numeric_limits<float>::quiet_NaN();
    q(5, 1) = std::numeric_limits<float>::infinity();
    cases.push_back({"NotFiniteQueries", histograms(300, 3, 0.0, 15), q, 5});
  }
  return cases;
}

class DescriptorIndexCases : public ::testing::TestWithParam<IndexCase> {};

TEST_P(DescriptorIndexCases, FindsWhatScanningEveryDescriptorFinds) {
  const IndexCase& c = GetParam();
  const DescriptorIndex index = viewmatch::buildDescriptorIndex(c.indexed);
  ASSERT_EQ(index.count, static_cast<std::size_t>(c.indexed.cols()));
  std::vector<int> got_columns, want_columns;
  std::vector<float> got_distances, want_distances;
  for (Eigen::Index q = 0; q < c.queries.cols(); ++q) {
    viewmatch::nearestDescriptors(index, c.queries.col(q).data(), c.k, got_columns, got_distances);
    scanNearest(c.indexed, c.queries.col(q).data(), c.k, want_columns, want_distances);
    ASSERT_EQ(got_columns, want_columns) << "query " << q;
    ASSERT_EQ(got_distances.size(), want_distances.size()) << "query " << q;
    for (std::size_t i = 0; i < got_distances.size(); ++i)
      EXPECT_EQ(got_distances[i], want_distances[i]) << "query " << q << ", neighbour " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Data, DescriptorIndexCases, ::testing::ValuesIn(indexCases()),
                         [](const ::testing::TestParamInfo<IndexCase>& info) { return info.param.name; });

TEST(DescriptorIndex, AnEmptyIndexFindsNothing) {
  const DescriptorIndex index = viewmatch::buildDescriptorIndex(Eigen::MatrixXf(33, 0));
  const Eigen::Matrix<float, 33, 1> query = Eigen::Matrix<float, 33, 1>::Ones();
  std::vector<int> columns{1};
  std::vector<float> distances{1.0f};
  viewmatch::nearestDescriptors(index, query.data(), 5, columns, distances);
  EXPECT_TRUE(columns.empty());
  EXPECT_TRUE(distances.empty());
}

}  // namespace

namespace {

// The queries of a case as one matrix, answered all at once.
std::vector<viewmatch::Neighbours> allAtOnce(const IndexCase& c, const DescriptorIndex& index) {
  return viewmatch::nearestDescriptorsOfAll(index, c.queries, c.k);
}

}  // namespace

// All at once, the queries get what each gets alone where the tree prunes
// (clustered histograms), and where it does not (uniform noise: nothing is
// near anything) the k nearest by the matrix products' rounded distances:
// the same distances as the exact search to within that rounding, each the
// exact distance of the descriptor given.
TEST(DescriptorIndex, AllQueriesAtOnceGetTheirNearest) {
  for (const IndexCase& c : indexCases()) {
    if (c.name != "ClusteredHistograms" && c.name != "UniformNoise" && c.name != "RepeatedHistograms") continue;
    const DescriptorIndex index = viewmatch::buildDescriptorIndex(c.indexed);
    const std::vector<viewmatch::Neighbours> all = allAtOnce(c, index);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(c.queries.cols()));
    std::vector<int> columns;
    std::vector<float> distances;
    for (Eigen::Index q = 0; q < c.queries.cols(); ++q) {
      scanNearest(c.indexed, c.queries.col(q).data(), c.k, columns, distances);
      const viewmatch::Neighbours& got = all[static_cast<std::size_t>(q)];
      ASSERT_EQ(got.columns.size(), columns.size()) << c.name << ", query " << q;
      if (c.name == "ClusteredHistograms") {
        EXPECT_EQ(got.columns, columns) << c.name << ", query " << q;
        continue;
      }
      for (std::size_t i = 0; i < columns.size(); ++i) {
        float exact = 0;
        for (int b = 0; b < DescriptorIndex::kBins; ++b) {
          const float diff = c.indexed(b, got.columns[i]) - c.queries(b, q);
          exact += diff * diff;
        }
        EXPECT_EQ(got.squared_distances[i], exact) << c.name << ", query " << q;
        EXPECT_NEAR(got.squared_distances[i], distances[i], 1e-4f * (1 + distances[i])) << c.name << ", query " << q;
      }
    }
  }
}
