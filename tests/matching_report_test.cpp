// Descriptor matching bounds and the instance report's exact formats.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include <pcl/kdtree/kdtree_flann.h>

#include <viewmatch/classic/stages.h>

#include "cli/report.h"
#include "testkit/tool_runner.h"

namespace {

using viewmatch::Descriptors;
using viewmatch::kMaxDescriptorDistance;

pcl::FPFHSignature33 descriptor(std::initializer_list<std::pair<int, float>> bins) {
  pcl::FPFHSignature33 d;
  for (float& b : d.histogram) b = 0.0f;
  for (const auto& bin : bins) d.histogram[bin.first] = bin.second;
  return d;
}

struct Matched {
  pcl::CorrespondencesPtr correspondences;
};

Matched match(const Descriptors& model, const Descriptors& scene) {
  Matched m;
  m.correspondences.reset(new pcl::Correspondences(viewmatch::matchDescriptors(model, scene)));
  return m;
}

// Every pair and every distance, to the last bit.
void expectSameMatches(const Matched& m, const pcl::Correspondences& expected) {
  ASSERT_EQ(m.correspondences->size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ((*m.correspondences)[k].index_query, expected[k].index_query);
    EXPECT_EQ((*m.correspondences)[k].index_match, expected[k].index_match);
    EXPECT_EQ((*m.correspondences)[k].distance, expected[k].distance);
  }
}

TEST(DescriptorMatching, DistanceBoundIsStrictAndDistancesAreSquared) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Descriptors model;
  model.push_back(descriptor({}));
  model.push_back(descriptor({{20, 500.0f}}));  // far from every scene descriptor below
  Descriptors scene;
  // Six bins 10 apart and one sqrt(99.9) apart: squared distance 699.9.
  scene.push_back(descriptor({{0, 10}, {1, 10}, {2, 10}, {3, 10}, {4, 10}, {5, 10}, {6, std::sqrt(99.9f)}}));
  // Seven bins 10 apart: exactly 700, refused.
  scene.push_back(descriptor({{0, 10}, {1, 10}, {2, 10}, {3, 10}, {4, 10}, {5, 10}, {6, 10}}));
  // One bin 10 apart: stored as 100, not 10.
  scene.push_back(descriptor({{32, 10}}));
  // Non-finite bins, first or any other: skipped without a search.
  scene.push_back(descriptor({{0, nan}}));
  scene.push_back(descriptor({{17, std::numeric_limits<float>::infinity()}}));
  // The same model descriptor again.
  scene.push_back(descriptor({}));

  const Matched m = match(model, scene);
  ASSERT_EQ(m.correspondences->size(), 3u);
  EXPECT_EQ((*m.correspondences)[0].index_query, 0);
  EXPECT_EQ((*m.correspondences)[0].index_match, 0);
  EXPECT_NEAR((*m.correspondences)[0].distance, 699.9f, 1e-3f);
  EXPECT_EQ((*m.correspondences)[1].index_match, 2);
  EXPECT_FLOAT_EQ((*m.correspondences)[1].distance, 100.0f);
  EXPECT_EQ((*m.correspondences)[2].index_query, 0);
  EXPECT_EQ((*m.correspondences)[2].index_match, 5);
  EXPECT_FLOAT_EQ((*m.correspondences)[2].distance, 0.0f);
}

TEST(DescriptorMatching, NothingUsableMeansNoCorrespondence) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Descriptors unusable;
  unusable.push_back(descriptor({{5, nan}}));
  Descriptors good;
  good.push_back(descriptor({}));
  for (const auto& c : {std::make_pair(Descriptors(), good), std::make_pair(unusable, good),
                        std::make_pair(good, Descriptors()), std::make_pair(good, unusable)}) {
    const Matched m = match(c.first, c.second);
    EXPECT_TRUE(m.correspondences->empty());
  }
}

// The exhaustive matcher agrees with PCL's descriptor kd-tree on every pair and
// every distance, to the last bit.
TEST(DescriptorMatching, SameMatchesAsTheLibrarysKdTree) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> bin(0.0f, 12.0f);
  auto randomDescriptors = [&](std::size_t n) {
    Descriptors cloud;
    for (std::size_t i = 0; i < n; ++i) {
      pcl::FPFHSignature33 d;
      for (float& b : d.histogram) b = bin(random);
      if (i % 37 == 5) d.histogram[i % 33] = std::numeric_limits<float>::quiet_NaN();
      cloud.push_back(d);
    }
    return cloud;
  };
  const Descriptors model = randomDescriptors(300);
  const Descriptors scene = randomDescriptors(2000);

  Descriptors::Ptr usable_model(new Descriptors(model));
  pcl::KdTreeFLANN<pcl::FPFHSignature33, flann::L2_Simple<float>> tree(true);
  tree.setInputCloud(usable_model);
  pcl::Correspondences expected;
  for (std::size_t i = 0; i < scene.size(); ++i) {
    if (!std::isfinite(std::accumulate(std::begin(scene[i].histogram), std::end(scene[i].histogram), 0.0f))) continue;
    std::vector<int> index(1);
    std::vector<float> sqr_dist(1);
    if (tree.nearestKSearch(scene[i], 1, index, sqr_dist) == 1 && sqr_dist[0] < kMaxDescriptorDistance)
      expected.push_back(pcl::Correspondence(index[0], static_cast<int>(i), sqr_dist[0]));
  }
  ASSERT_GT(expected.size(), 100u);  // the bound must leave a real set to compare

  expectSameMatches(match(model, scene), expected);
}

// The nearest model descriptor by a plain scan: float sums in bin order, the
// first of equally near ones, accepted below the bound.
pcl::Correspondences scanNearest(const Descriptors& model, const Descriptors& scene) {
  auto finite = [](const pcl::FPFHSignature33& d) {
    return std::all_of(std::begin(d.histogram), std::end(d.histogram), [](float b) { return std::isfinite(b); });
  };
  pcl::Correspondences nearest;
  for (std::size_t i = 0; i < scene.size(); ++i) {
    if (!finite(scene[i])) continue;
    int best = -1;
    float best_sqr_dist = 0.0f;
    for (std::size_t j = 0; j < model.size(); ++j) {
      if (!finite(model[j])) continue;
      float sum = 0.0f;
      for (int b = 0; b < 33; ++b) sum += (model[j].histogram[b] - scene[i].histogram[b]) * (model[j].histogram[b] - scene[i].histogram[b]);
      if (best < 0 || sum < best_sqr_dist) {
        best = static_cast<int>(j);
        best_sqr_dist = sum;
      }
    }
    if (best >= 0 && best_sqr_dist < kMaxDescriptorDistance)
      nearest.push_back(pcl::Correspondence(best, static_cast<int>(i), best_sqr_dist));
  }
  return nearest;
}

// Descriptors shaped like FPFH (three sub-histograms of 11 bins, each summing
// to 100) drawn around a few shapes, so that most pairs are far apart, many are
// near the acceptance bound, and some model descriptors repeat exactly.
using Shapes = std::vector<std::array<float, 33>>;

Shapes randomShapes(std::mt19937& random) {
  Shapes shapes(6);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (auto& shape : shapes)
    for (float& b : shape) b = unit(random);
  return shapes;
}

Descriptors clusteredDescriptors(std::mt19937& random, const Shapes& shapes, std::size_t n, float spread, float scale) {
  std::normal_distribution<float> noise(0.0f, spread);
  Descriptors cloud;
  for (std::size_t i = 0; i < n; ++i) {
    pcl::FPFHSignature33 d;
    const auto& shape = shapes[i % shapes.size()];
    for (int part = 0; part < 3; ++part) {
      float sum = 0.0f;
      for (int b = part * 11; b < part * 11 + 11; ++b) sum += d.histogram[b] = std::max(0.0f, shape[b] + noise(random));
      for (int b = part * 11; b < part * 11 + 11; ++b) d.histogram[b] *= scale * 100.0f / sum;
    }
    cloud.push_back(d);
    if (i % 50 == 7) cloud.push_back(d);  // an exact repeat: the first one must win
  }
  return cloud;
}

// The matcher skips most distances; whatever the data, it must still return
// exactly what a full scan returns, to the bit and to the index.
TEST(DescriptorMatching, SameMatchesAsAFullScanOnStructuredData) {
  struct Case {
    const char* name;
    float spread;
    float scale;
    bool some_refused;  // some scene descriptors have no model one within the bound
  };
  const Case cases[] = {
      {"tight clusters", 0.05f, 1.0f, false},  // every query finds its shape
      {"loose clusters", 0.2f, 1.0f, true},    // distances spread across the bound
      {"tiny values", 0.2f, 0.05f, false},     // everything within the bound
      {"huge values", 0.05f, 1e18f, true},     // squared distances overflow to infinity
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(11);
    const Shapes shapes = randomShapes(random);
    const Descriptors model = clusteredDescriptors(random, shapes, 400, c.spread, c.scale);
    Descriptors scene = clusteredDescriptors(random, shapes, 1500, c.spread, c.scale);
    scene.push_back(model[7]);  // at distance zero from two equal model descriptors
    const pcl::Correspondences expected = scanNearest(model, scene);
    expectSameMatches(match(model, scene), expected);
    // The data must give the answers the case is about.
    EXPECT_EQ(expected.size() < scene.size(), c.some_refused);
    if (c.scale == 1.0f) {
      EXPECT_GT(expected.size(), 300u);
    }
  }
}

std::string report(const viewmatch::Instances& instances) {
  testing::internal::CaptureStdout();
  printInstanceReport(instances);
  return testing::internal::GetCapturedStdout();
}

void addInstance(viewmatch::Instances& instances, const Eigen::Matrix4f& pose, std::size_t correspondences) {
  viewmatch::Instance instance;
  instance.T_scene_model = pose;
  instance.correspondences = pcl::Correspondences(correspondences);
  instances.push_back(instance);
}

TEST(InstanceReport, ViewWithoutInstancesPrintsOneLine) { EXPECT_EQ(report({}), "Model instances found: 0\n"); }

TEST(InstanceReport, PoseEntriesKeepTheirFormats) {
  Eigen::Matrix4f first;
  first << -0.0004f, 0.5f, 1.0f, -0.0001f,  //
      100.25f, -10.125f, 0.0f, 123.4567f,     //
      -0.9996f, 9.9996f, -12.0f, -1000.0f,    //
      0, 0, 0, 1;
  Eigen::Matrix4f second = Eigen::Matrix4f::Identity();
  second(0, 3) = 0.0005f;  // stored just above the halfway point: rounds up
  viewmatch::Instances instances;
  addInstance(instances, first, 7);
  addInstance(instances, second, 12345678);

  EXPECT_EQ(report(instances),
            "Model instances found: 2\n"
            "\n    Instance 1:\n"
            "        Correspondences belonging to this instance: 7\n"
            "\n"
            "            | -0.000  0.500  1.000 | \n"
            "        R = | 100.250 -10.125  0.000 | \n"
            "            | -1.000 10.000 -12.000 | \n"
            "\n"
            "        t = < -0.000, 123.457, -1000.000 >\n"
            "\n    Instance 2:\n"
            "        Correspondences belonging to this instance: 12345678\n"
            "\n"
            "            |  1.000  0.000  0.000 | \n"
            "        R = |  0.000  1.000  0.000 | \n"
            "            |  0.000  0.000  1.000 | \n"
            "\n"
            "        t = < 0.001, 0.000, 0.000 >\n");
}

}  // namespace
