#include "core/neighbours.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <flann/flann.hpp>
#include <pcl/features/normal_3d.h>

#include "core/finite.h"

namespace viewmatch {

NearestNeighbours findNearestNeighbours(const Cloud& cloud, int k) {
  NearestNeighbours nn;
  nn.k = std::max(k, 0);
  const std::size_t n = cloud.size();
  nn.counts.assign(n, 0);
  nn.indices.assign(n * static_cast<std::size_t>(nn.k), -1);

  // The finite points packed in cloud order, and the tree built over them with
  // the parameters pcl::KdTreeFLANN uses (leaf size 15, exact search): the same
  // tree, so the same neighbours in the same order, ties included. Asking the
  // index directly skips the OpenMP region FLANN's knnSearch opens for every
  // query, which costs more than the query when called from a parallel loop.
  std::vector<float> xyz;
  std::vector<int> cloud_index;
  xyz.reserve(3 * n);
  cloud_index.reserve(n);
  double low[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, high[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  for (std::size_t i = 0; i < n; ++i) {
    const pcl::PointXYZ& p = cloud[i];
    if (!isFinitePoint(p)) continue;
    xyz.insert(xyz.end(), {p.x, p.y, p.z});
    cloud_index.push_back(static_cast<int>(i));
    const float v[3] = {p.x, p.y, p.z};
    for (int a = 0; a < 3; ++a) low[a] = std::min(low[a], double{v[a]}), high[a] = std::max(high[a], double{v[a]});
  }
  // Spans beyond 2^60 overflow the tree's float arithmetic (a span of 6e38 is
  // infinite, and the tree then splits without end) and the squared
  // distances: such a cloud is searched scaled by a power of two, which keeps
  // every neighbour and distance as it is, only in another unit.
  double span = 0;
  for (int a = 0; a < 3; ++a) span = std::max(span, high[a] - low[a]);
  int scale_exponent = 0;
  if (span > std::ldexp(1.0, 60)) {
    scale_exponent = std::ilogb(span) - 59;
    for (float& v : xyz) v = std::ldexp(v, -scale_exponent);
  }
  const std::size_t n_finite = cloud_index.size();
  // As PCL's tree does, never ask for more neighbours than there are points.
  const std::size_t k_eff = std::min(static_cast<std::size_t>(nn.k), n_finite);
  if (k_eff == 0) return nn;
  flann::KDTreeSingleIndex<flann::L2_Simple<float>> index(flann::Matrix<float>(xyz.data(), n_finite, 3),
                                                         flann::KDTreeSingleIndexParams(15));
  index.buildIndex();
  const flann::SearchParams params(-1, 0.0f);

  // The squared distance to the second nearest (the first is the point itself,
  // or a duplicate of it), summed in point order afterwards so that the
  // resolution does not depend on the number of threads.
  std::vector<float> second_sqr(n, -1.0f);
  const long n_queries = static_cast<long>(n_finite);
#pragma omp parallel
  {
    flann::KNNSimpleResultSet<float> result(k_eff);
    std::vector<std::size_t> found(k_eff);
    std::vector<float> sqr(k_eff);
#pragma omp for schedule(static)
    for (long q = 0; q < n_queries; ++q) {
      result.clear();
      index.findNeighbors(result, &xyz[3 * static_cast<std::size_t>(q)], params);
      const std::size_t count = std::min(result.size(), k_eff);
      result.copy(found.data(), sqr.data(), count);
      const std::size_t i = static_cast<std::size_t>(cloud_index[static_cast<std::size_t>(q)]);
      int* row = &nn.indices[i * static_cast<std::size_t>(nn.k)];
      for (std::size_t j = 0; j < count; ++j) row[j] = cloud_index[found[j]];
      nn.counts[i] = static_cast<int>(count);
      if (count >= 2) second_sqr[i] = sqr[1];
    }
  }
  double sum = 0.0;
  int summed = 0;
  for (const float sqr : second_sqr) {
    if (sqr < 0.0f) continue;
    sum += std::sqrt(static_cast<double>(sqr));
    ++summed;
  }
  if (summed != 0) nn.resolution = std::ldexp(sum / summed, scale_exponent);
  return nn;
}

bool normalsFromNeighboursMatchPcl(const Cloud& cloud, int k) {
  if (k <= 0 || cloud.empty() || cloud.isOrganized()) return false;
  bool any_finite = false, all_finite = true;
  for (const pcl::PointXYZ& p : cloud.points) {
    const bool finite = isFinitePoint(p);
    any_finite |= finite;
    all_finite &= finite;
  }
  // A cloud that calls itself dense is not checked point by point by PCL: its
  // non-finite points would be queried as they are.
  return any_finite && (all_finite || !cloud.is_dense);
}

NormalCloud::Ptr normalsFromNeighbours(const Cloud& cloud, const NearestNeighbours& neighbours,
                                       const Eigen::Vector3f& viewpoint) {
  NormalCloud::Ptr normals(new NormalCloud);
  NormalCloud& out = *normals;
  // The header, size and layout pcl::Feature::compute gives its output.
  out.header = cloud.header;
  out.resize(cloud.size());
  if (cloud.width * cloud.height == 0) {
    out.width = static_cast<std::uint32_t>(cloud.size());
    out.height = 1;
  } else {
    out.width = cloud.width;
    out.height = cloud.height;
  }
  const float vx = viewpoint[0], vy = viewpoint[1], vz = viewpoint[2];
  const long n = static_cast<long>(cloud.size());
  bool dense = true;
#pragma omp parallel reduction(&& : dense)
  {
    pcl::Indices indices;
#pragma omp for schedule(static)
    for (long i = 0; i < n; ++i) {
      const std::size_t p = static_cast<std::size_t>(i);
      pcl::Normal& normal = out[p];
      const int count = neighbours.counts[p];
      const int* row = &neighbours.indices[p * static_cast<std::size_t>(neighbours.k)];
      indices.assign(row, row + count);
      Eigen::Vector4f plane;
      // The same calls, in the same order, as NormalEstimationOMP makes.
      if (count == 0 || !pcl::computePointNormal(cloud, indices, plane, normal.curvature)) {
        normal.normal_x = normal.normal_y = normal.normal_z = normal.curvature =
            std::numeric_limits<float>::quiet_NaN();
        dense = false;
        continue;
      }
      normal.normal_x = plane[0];
      normal.normal_y = plane[1];
      normal.normal_z = plane[2];
      pcl::flipNormalTowardsViewpoint(cloud[p], vx, vy, vz, normal.normal_x, normal.normal_y, normal.normal_z);
    }
  }
  out.is_dense = dense;
  return normals;
}

}  // namespace viewmatch
