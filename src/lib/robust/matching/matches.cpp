// Descriptor matching of the robust mode: exact nearest scene descriptors of
// each view descriptor, and the matches that name distinct places.
#include "robust/matching/matches.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include <Eigen/Core>

namespace viewmatch {

namespace {

// Scene descriptors matched to each view descriptor.
int matchesPerDescriptor(const PreparedScene& scene, const AutoRadii& radii) {
  return static_cast<int>(std::min<Eigen::Index>(std::max(radii.matches_per_keypoint, 1), scene.descriptor_matrix.cols()));
}

}  // namespace

std::size_t matchCount(const PreparedScene& scene, const PreparedView& view, const AutoRadii& radii) {
  return view.descriptors ? view.descriptors->size() * static_cast<std::size_t>(matchesPerDescriptor(scene, radii)) : 0;
}

std::vector<Match> matchDescriptors(const PreparedScene& scene, const PreparedView& view, const AutoRadii& radii) {
  const Eigen::Index m = static_cast<Eigen::Index>(view.descriptors->size());
  const Eigen::Index n = scene.descriptor_matrix.cols();
  const int k = matchesPerDescriptor(scene, radii);
  std::vector<Match> out;
  if (m == 0 || n == 0) return out;
  Eigen::MatrixXf model(33, m);
  for (Eigen::Index i = 0; i < m; ++i)
    model.col(i) = Eigen::Map<const Eigen::Matrix<float, 33, 1>>((*view.descriptors)[static_cast<std::size_t>(i)].histogram);
  const Eigen::VectorXf model_norms = model.colwise().squaredNorm().transpose();
  // Exact nearest neighbours by ||a||^2 + ||b||^2 - 2 a.b over blocks of scene
  // descriptors: one matrix product per block beats a kd-tree in 33 dimensions.
  std::vector<float> best_d(static_cast<std::size_t>(m * k), std::numeric_limits<float>::infinity());
  std::vector<int> best_i(static_cast<std::size_t>(m * k), -1);
  // Each model descriptor's k-th best distance so far, side by side: most
  // scene descriptors beat none of them, and that is found for a whole column
  // of the block at once.
  Eigen::VectorXf worst = Eigen::VectorXf::Constant(m, std::numeric_limits<float>::infinity());
  Eigen::VectorXf column(m);
  const Eigen::Index block = 4096;
  Eigen::MatrixXf dots;
  for (Eigen::Index b0 = 0; b0 < n; b0 += block) {
    const Eigen::Index bn = std::min(block, n - b0);
    dots.noalias() = model.transpose() * scene.descriptor_matrix.middleCols(b0, bn);
    // Scene descriptors in order, so each model descriptor sees them in the
    // same order as one at a time would (ties keep the earlier one).
    for (Eigen::Index j = 0; j < bn; ++j) {
      const float scene_norm = scene.descriptor_norms(b0 + j);
      column = (model_norms.array() + scene_norm) - 2.0f * dots.col(j).array();
      for (Eigen::Index i = 0; i < m; ++i) {
        const float dist = column(i);
        if (!(dist < worst(i))) continue;
        float* d = &best_d[static_cast<std::size_t>(i * k)];
        int* id = &best_i[static_cast<std::size_t>(i * k)];
        int pos = k - 1;
        while (pos > 0 && dist < d[pos - 1]) {
          d[pos] = d[pos - 1], id[pos] = id[pos - 1];
          --pos;
        }
        d[pos] = dist, id[pos] = static_cast<int>(b0 + j);
        worst(i) = d[k - 1];
      }
    }
  }
  out.reserve(static_cast<std::size_t>(m * k));
  for (Eigen::Index i = 0; i < m; ++i)
    for (int j = 0; j < k; ++j) {
      const int s = best_i[static_cast<std::size_t>(i * k + j)];
      if (s < 0) continue;
      out.push_back(Match{view.keypoints[static_cast<std::size_t>(i)], scene.keypoints[static_cast<std::size_t>(s)],
                          std::max(0.0f, best_d[static_cast<std::size_t>(i * k + j)])});
    }
  return out;
}

std::vector<Match> distinctPlaces(const PreparedScene& scene, const std::vector<Match>& matches, double tolerance) {
  std::vector<Match> out;
  out.reserve(matches.size());
  const float tol2 = static_cast<float>(tolerance * tolerance);
  std::size_t group = 0;  // where the current model keypoint's kept matches start
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (i == 0 || matches[i].model != matches[i - 1].model) group = out.size();
    const Eigen::Vector3f p = (*scene.cloud)[matches[i].scene].getVector3fMap();
    bool same_place = false;
    for (std::size_t g = group; g < out.size() && !same_place; ++g)
      same_place = ((*scene.cloud)[out[g].scene].getVector3fMap() - p).squaredNorm() <= tol2;
    if (!same_place) out.push_back(matches[i]);
  }
  return out;
}

}  // namespace viewmatch
