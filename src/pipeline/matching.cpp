#include <algorithm>
#include <cmath>
#include <vector>

#include <viewmatch/stages.h>

namespace viewmatch {
namespace {

// FPFH writes NaN histograms where it has no valid neighbourhood, and PCL's
// descriptor tree asserts on a query with any non-finite bin.
bool isFinite(const pcl::FPFHSignature33& descriptor) {
  for (const float bin : descriptor.histogram)
    if (!std::isfinite(bin)) return false;
  return true;
}

}  // namespace

pcl::Correspondences matchDescriptors(const Descriptors& model_descriptors, const Descriptors& scene_descriptors) {
  pcl::Correspondences model_scene_correspondences;

  // The model descriptors with all bins finite, bin by bin: bins[b][j] is bin b
  // of the j-th usable descriptor, whose position in model_descriptors is
  // usable[j]. An exhaustive scan of this layout finds the exact nearest
  // neighbour several times faster than a kd-tree does in 33 dimensions, and
  // sums each squared distance bin by bin in the same order as the tree's
  // L2 metric, so the distances are the same to the last bit. Among model
  // descriptors at exactly the same distance the first one is taken.
  constexpr int kBins = 33;
  std::vector<int> usable;
  for (std::size_t j = 0; j < model_descriptors.size(); ++j)
    if (isFinite(model_descriptors[j])) usable.push_back(static_cast<int>(j));
  const std::size_t n_model = usable.size();
  std::vector<std::vector<float>> bins(kBins, std::vector<float>(n_model));
  for (std::size_t j = 0; j < n_model; ++j)
    for (int b = 0; b < kBins; ++b) bins[b][j] = model_descriptors[static_cast<std::size_t>(usable[j])].histogram[b];

  // The queries are independent: run them on every core into per-descriptor
  // slots, then keep the matches in ascending scene order.
  const int n_scene = n_model > 0 ? static_cast<int>(scene_descriptors.size()) : 0;
  std::vector<int> nearest(static_cast<std::size_t>(n_scene), -1);
  std::vector<float> nearest_sqr_dist(static_cast<std::size_t>(n_scene), 0.0f);
#pragma omp parallel
  {
    std::vector<float> sqr_dist(n_model);
#pragma omp for schedule(dynamic, 64)
    for (int i = 0; i < n_scene; ++i) {
      const pcl::FPFHSignature33& query = scene_descriptors[static_cast<std::size_t>(i)];
      if (!isFinite(query)) continue;
      std::fill(sqr_dist.begin(), sqr_dist.end(), 0.0f);
      for (int b = 0; b < kBins; ++b) {
        const float q = query.histogram[b];
        const float* column = bins[b].data();
        float* acc = sqr_dist.data();
        for (std::size_t j = 0; j < n_model; ++j) {
          const float diff = column[j] - q;
          acc[j] += diff * diff;
        }
      }
      std::size_t best = 0;
      for (std::size_t j = 1; j < n_model; ++j)
        if (sqr_dist[j] < sqr_dist[best]) best = j;
      if (sqr_dist[best] < kMaxDescriptorDistance) {
        nearest[static_cast<std::size_t>(i)] = usable[best];
        nearest_sqr_dist[static_cast<std::size_t>(i)] = sqr_dist[best];
      }
    }
  }
  for (int i = 0; i < n_scene; ++i) {
    if (nearest[static_cast<std::size_t>(i)] >= 0) {
      model_scene_correspondences.push_back(pcl::Correspondence(
          nearest[static_cast<std::size_t>(i)], i, nearest_sqr_dist[static_cast<std::size_t>(i)]));
    }
  }
  return model_scene_correspondences;
}

}  // namespace viewmatch
