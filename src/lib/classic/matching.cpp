#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Eigenvalues>

#include <viewmatch/classic/stages.h>

#include "core/histogram_distance.h"

namespace viewmatch {
namespace {

constexpr int kBins = 33;

// How many principal axes of the model descriptors the lower bound uses. Eight
// of 33 keep most of the spread of FPFH histograms: on depth-camera scenes the
// bound leaves about one model descriptor in 40 to be measured in full.
constexpr int kAxes = 8;

// Bounds tested at once: nearly all of them rule their descriptor out.
constexpr std::size_t kBlock = 16;

// FPFH writes NaN histograms where it has no valid neighbourhood, and PCL's
// descriptor tree asserts on a query with any non-finite bin.
bool isFinite(const pcl::FPFHSignature33& descriptor) {
  for (const float bin : descriptor.histogram)
    if (!std::isfinite(bin)) return false;
  return true;
}

// The squared distance, to the last bit the kd-tree's.
float exactSqrDistance(const float* a, const float* b) { return squaredHistogramDistance(a, b, kBins); }

// Rows of an orthonormal basis ordered by decreasing spread of the model
// descriptors (their principal axes), rounded to float.
std::vector<std::array<float, kBins>> principalAxes(const std::vector<const float*>& model) {
  Eigen::Matrix<double, kBins, 1> mean = Eigen::Matrix<double, kBins, 1>::Zero();
  for (const float* m : model)
    for (int b = 0; b < kBins; ++b) mean(b) += m[b];
  mean /= static_cast<double>(model.size());
  Eigen::Matrix<double, kBins, kBins> covariance = Eigen::Matrix<double, kBins, kBins>::Zero();
  for (const float* m : model) {
    Eigen::Matrix<double, kBins, 1> centred;
    for (int b = 0; b < kBins; ++b) centred(b) = m[b] - mean(b);
    covariance.noalias() += centred * centred.transpose();
  }
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, kBins, kBins>> solver(covariance);
  std::vector<std::array<float, kBins>> axes(kAxes);
  for (int a = 0; a < kAxes; ++a)  // eigenvalues come in increasing order
    for (int b = 0; b < kBins; ++b) axes[a][b] = static_cast<float>(solver.eigenvectors()(b, kBins - 1 - a));
  return axes;
}

// A descriptor's coordinates on the axes, and a bound on their rounding error
// (the float sums, and the axes' own rounding, each within a few units in the
// last place of the descriptor's L1 norm, with a wide safety factor).
struct Projection {
  std::array<float, kAxes> coordinate;
  float error;
  bool finite;
};

Projection project(const std::vector<std::array<float, kBins>>& axes, const float* d) {
  Projection p{};
  double l1 = 0.0;
  for (int b = 0; b < kBins; ++b) l1 += std::fabs(static_cast<double>(d[b]));
  p.finite = std::isfinite(l1);
  for (int a = 0; a < kAxes; ++a) {
    float sum = 0.0f;
    for (int b = 0; b < kBins; ++b) sum += axes[a][b] * d[b];
    p.coordinate[a] = sum;
    p.finite = p.finite && std::isfinite(sum);
  }
  p.error = static_cast<float>(256.0 * std::numeric_limits<float>::epsilon() * l1);
  return p;
}

}  // namespace

pcl::Correspondences matchDescriptors(const Descriptors& model_descriptors, const Descriptors& scene_descriptors) {
  pcl::Correspondences model_scene_correspondences;

  // The usable model descriptors (all bins finite); usable[j] is the position
  // of the j-th one in model_descriptors. Among model descriptors at exactly
  // the same distance the first one is taken, as an exhaustive scan would.
  std::vector<int> usable;
  std::vector<const float*> model;
  for (std::size_t j = 0; j < model_descriptors.size(); ++j)
    if (isFinite(model_descriptors[j])) {
      usable.push_back(static_cast<int>(j));
      model.push_back(model_descriptors[j].histogram);
    }
  const std::size_t n_model = usable.size();
  const int n_scene = n_model > 0 ? static_cast<int>(scene_descriptors.size()) : 0;
  if (n_scene == 0) return model_scene_correspondences;

  // The search is exact and exhaustive in effect, but most distances are never
  // summed: projected on any orthonormal axes, two descriptors are no farther
  // apart than they are in full. On the model's principal axes that projected
  // distance is a tight lower bound, eight sums instead of 33, and a model
  // descriptor whose bound (less its rounding error) exceeds both the best
  // distance so far and the acceptance bound cannot be the nearest accepted
  // one. The model descriptors are kept sorted along the first axis, so the
  // ones worth bounding are a window found by binary search; most queries have
  // no model descriptor in reach at all. Only the rest get their exact distance.
  const auto axes = principalAxes(model);
  std::vector<Projection> projections(n_model);
  float model_error = 0.0f;
  bool model_projections_finite = true;
  for (std::size_t j = 0; j < n_model; ++j) {
    projections[j] = project(axes, model[j]);
    model_error = std::max(model_error, projections[j].error);
    model_projections_finite = model_projections_finite && projections[j].finite;
  }
  std::vector<std::size_t> order(n_model);  // model positions sorted along the first axis
  for (std::size_t j = 0; j < n_model; ++j) order[j] = j;
  if (model_projections_finite)
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return projections[a].coordinate[0] < projections[b].coordinate[0]; });
  std::vector<std::vector<float>> sorted_coordinates(kAxes, std::vector<float>(n_model));
  for (std::size_t s = 0; s < n_model; ++s)
    for (int a = 0; a < kAxes; ++a) sorted_coordinates[a][s] = projections[order[s]].coordinate[a];
  const float sqrt_axes = std::sqrt(static_cast<float>(kAxes));

  // The queries are independent: run them on every core into per-descriptor
  // slots, then keep the matches in ascending scene order.
  std::vector<int> nearest(static_cast<std::size_t>(n_scene), -1);
  std::vector<float> nearest_sqr_dist(static_cast<std::size_t>(n_scene), 0.0f);
#pragma omp parallel
  {
    std::vector<float> bound(n_model + kBlock);  // room for a padded last block
#pragma omp for schedule(dynamic, 64)
    for (int i = 0; i < n_scene; ++i) {
      const pcl::FPFHSignature33& query = scene_descriptors[static_cast<std::size_t>(i)];
      if (!isFinite(query)) continue;
      const Projection q = project(axes, query.histogram);
      std::size_t best = n_model;
      float best_sqr_dist = std::numeric_limits<float>::infinity();
      auto consider = [&](std::size_t j) {
        const float sqr_dist = exactSqrDistance(model[j], query.histogram);
        if (best == n_model || sqr_dist < best_sqr_dist || (sqr_dist == best_sqr_dist && j < best)) {
          best = j;
          best_sqr_dist = sqr_dist;
        }
      };

      if (!model_projections_finite || !q.finite) {
        for (std::size_t j = 0; j < n_model; ++j) consider(j);
      } else {
        // A descriptor at most d away (squared) has a bound of at most reach(d)
        // squared and lies within reach(d) along the first axis, even after both
        // projections' rounding and the float sums' own error.
        const float slack = sqrt_axes * (q.error + model_error);
        auto reach = [&](float sqr_dist) {
          return (std::sqrt(std::min(sqr_dist, kMaxDescriptorDistance) * 1.0001f) + slack) * 1.0001f;
        };
        const float first = q.coordinate[0];
        const float* along = sorted_coordinates[0].data();
        const float widest = reach(kMaxDescriptorDistance);
        const std::size_t lo = static_cast<std::size_t>(std::lower_bound(along, along + n_model, first - widest) - along);
        const std::size_t hi = static_cast<std::size_t>(std::upper_bound(along, along + n_model, first + widest) - along);
        if (lo < hi) {
          float* acc = bound.data();
          std::array<const float*, kAxes> coordinates;
          for (int a = 0; a < kAxes; ++a) coordinates[a] = sorted_coordinates[a].data();
          for (std::size_t s = lo; s < hi; ++s) {
            float sum = 0.0f;
            for (int a = 0; a < kAxes; ++a) {
              const float diff = coordinates[a][s] - q.coordinate[a];
              sum += diff * diff;
            }
            acc[s] = sum;
          }
          float cut_off = reach(kMaxDescriptorDistance);
          cut_off *= cut_off;
          std::fill(acc + hi, acc + hi + kBlock, std::numeric_limits<float>::infinity());
          for (std::size_t block = lo; block < hi; block += kBlock) {
            int hits = 0;
            for (std::size_t k = 0; k < kBlock; ++k) hits += acc[block + k] <= cut_off ? 1 : 0;
            if (hits == 0) continue;
            for (std::size_t s = block; s < std::min(block + kBlock, hi); ++s) {
              if (!(acc[s] <= cut_off)) continue;
              consider(order[s]);
              cut_off = reach(best_sqr_dist);
              cut_off *= cut_off;
            }
          }
        }
      }
      if (best < n_model && best_sqr_dist < kMaxDescriptorDistance) {
        nearest[static_cast<std::size_t>(i)] = usable[best];
        nearest_sqr_dist[static_cast<std::size_t>(i)] = best_sqr_dist;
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
