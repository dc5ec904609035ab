// Descriptor matching of the robust mode: exact nearest scene descriptors of
// each view descriptor, and the matches that name distinct places.
#include "robust/matching/matches.h"

#include <algorithm>
#include <cstddef>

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
  std::vector<Match> out;
  const std::size_t m = view.descriptors ? view.descriptors->size() : 0;
  if (m == 0 || scene.descriptor_matrix.cols() == 0) return out;
  // The scene's own index, or one made now for a scene prepared without it.
  DescriptorIndex made;
  const DescriptorIndex* index = &scene.descriptor_index;
  if (index->count != static_cast<std::size_t>(scene.descriptor_matrix.cols())) {
    made = buildDescriptorIndex(scene.descriptor_matrix);
    index = &made;
  }
  const int k = matchesPerDescriptor(scene, radii);
  out.reserve(m * static_cast<std::size_t>(k));
  Eigen::MatrixXf queries(33, static_cast<Eigen::Index>(m));
  for (std::size_t i = 0; i < m; ++i)
    queries.col(static_cast<Eigen::Index>(i)) = Eigen::Map<const Eigen::Matrix<float, 33, 1>>((*view.descriptors)[i].histogram);
  const std::vector<Neighbours> nearest = nearestDescriptorsOfAll(*index, queries, k);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < nearest[i].columns.size(); ++j)
      out.push_back(Match{view.keypoints[i], scene.keypoints[static_cast<std::size_t>(nearest[i].columns[j])],
                          nearest[i].squared_distances[j]});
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
