#include "robust/scene/fpfh.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <omp.h>

#include "robust/scene/point_grid.h"

namespace viewmatch {
namespace {

constexpr int kBins = 11;  // per feature: 3 x 11 = the signature's 33

using Neighbour = GridNeighbour;

// Every point of `cloud` closer than the grid's distance to point `i`
// (itself included), by ascending index.
void neighbours(const PointGrid& grid, const pcl::PointCloud<pcl::PointNormal>& cloud, int i, std::vector<Neighbour>& out) {
  grid.within(cloud[static_cast<std::size_t>(i)].getVector3fMap(), out);
  std::sort(out.begin(), out.end(), [](const Neighbour& a, const Neighbour& b) { return a.index < b.index; });
}

// The bins of the pair features of points 1 and 2 (their positions and unit
// normals): the angle of n2 about the Darboux frame of the point whose normal
// is closer to the line between them, the cosine of n2 with the frame's second
// axis, and the cosine of that normal with the line. Coincident points, and a
// normal along the line, give all three features 0.
struct PairBins {
  unsigned char f1 = 0, f2 = 0, f3 = 0;
};

int bin(double scaled) {
  const int b = static_cast<int>(std::floor(kBins * scaled));
  return std::min(std::max(b, 0), kBins - 1);
}

PairBins pairBins(const pcl::PointNormal& a, const pcl::PointNormal& b) {
  Eigen::Vector3f d = b.getVector3fMap() - a.getVector3fMap();
  const float distance = d.norm();
  float f1 = 0, f2 = 0, f3 = 0;
  if (distance != 0.0f) {
    Eigen::Vector3f u = a.getNormalVector3fMap(), t = b.getNormalVector3fMap();
    const float angle1 = u.dot(d) / distance, angle2 = t.dot(d) / distance;
    // The source is the point whose normal makes the smaller angle with the line.
    if (std::fabs(angle1) < std::fabs(angle2)) {
      std::swap(u, t);
      d = -d;
      f3 = -angle2;
    } else {
      f3 = angle1;
    }
    Eigen::Vector3f v = d.cross(u);
    const float v_norm = v.norm();
    if (v_norm == 0.0f) {
      f3 = 0;
    } else {
      v /= v_norm;
      const Eigen::Vector3f w = u.cross(v);
      f2 = v.dot(t);
      f1 = std::atan2(w.dot(t), u.dot(t));
    }
  }
  const float inverse_two_pi = 1.0f / (2.0f * static_cast<float>(M_PI));
  PairBins out;
  out.f1 = static_cast<unsigned char>(bin((f1 + M_PI) * inverse_two_pi));
  out.f2 = static_cast<unsigned char>(bin((f2 + 1.0) * 0.5));
  out.f3 = static_cast<unsigned char>(bin((f3 + 1.0) * 0.5));
  return out;
}

}  // namespace

std::vector<pcl::FPFHSignature33> fpfhAt(const pcl::PointCloud<pcl::PointNormal>& cloud, const std::vector<int>& keypoints,
                                          double radius, int threads) {
  const int n = static_cast<int>(cloud.size());
  const int n_keys = static_cast<int>(keypoints.size());
  std::vector<pcl::FPFHSignature33> out(keypoints.size());
  if (n == 0 || n_keys == 0) return out;
  const PointGrid grid(cloud, radius);

  // The points whose simplified histograms the keypoints' descriptors weigh:
  // every neighbour of a keypoint.
  std::vector<char> needed(static_cast<std::size_t>(n), 0);
  if (n_keys == n) {
    std::fill(needed.begin(), needed.end(), 1);
  } else {
    std::vector<std::vector<int>> marked(static_cast<std::size_t>(std::max(threads, 1)));
#pragma omp parallel num_threads(std::max(threads, 1))
    {
      std::vector<Neighbour> near;
      std::vector<int>& mine = marked[static_cast<std::size_t>(omp_get_thread_num())];
#pragma omp for schedule(dynamic, 256)
      for (int k = 0; k < n_keys; ++k) {
        neighbours(grid, cloud, keypoints[static_cast<std::size_t>(k)], near);
        for (const Neighbour& q : near) mine.push_back(q.index);
      }
    }
    for (const auto& m : marked)
      for (const int i : m) needed[static_cast<std::size_t>(i)] = 1;
  }
  std::vector<int> rows;  // the needed points, ascending
  for (int i = 0; i < n; ++i)
    if (needed[static_cast<std::size_t>(i)]) rows.push_back(i);
  const int n_rows = static_cast<int>(rows.size());
  std::vector<int> row_of(static_cast<std::size_t>(n), -1);
  for (int r = 0; r < n_rows; ++r) row_of[static_cast<std::size_t>(rows[static_cast<std::size_t>(r)])] = r;

  // Each needed point's neighbours, and the bins of each of its pairs. A pair
  // of two needed points is computed once, by the lower index, and read by
  // the higher one: the features do not depend on which point comes first.
  // (Each list is found in a scratch list and kept at its exact size: on a
  // million points, grown lists would hold a good part of the memory.)
  std::vector<std::vector<Neighbour>> near(static_cast<std::size_t>(n_rows));
  std::vector<std::vector<PairBins>> bins(static_cast<std::size_t>(n_rows));
#pragma omp parallel num_threads(std::max(threads, 1))
  {
    std::vector<Neighbour> scratch;
#pragma omp for schedule(dynamic, 64)
    for (int r = 0; r < n_rows; ++r) {
      const int p = rows[static_cast<std::size_t>(r)];
      neighbours(grid, cloud, p, scratch);
      auto& list = near[static_cast<std::size_t>(r)];
      list.assign(scratch.begin(), scratch.end());
      auto& b = bins[static_cast<std::size_t>(r)];
      b.resize(list.size());
      for (std::size_t k = 0; k < list.size(); ++k) {
        const int q = list[k].index;
        if (q > p || (q < p && !needed[static_cast<std::size_t>(q)]))
          b[k] = pairBins(cloud[static_cast<std::size_t>(p)], cloud[static_cast<std::size_t>(q)]);
      }
    }
  }
  // The simplified histograms: each pair adds 100 / (neighbours - 1) to its bins.
  Eigen::MatrixXf spfh = Eigen::MatrixXf::Zero(3 * kBins, n_rows);
#pragma omp parallel for num_threads(std::max(threads, 1)) schedule(dynamic, 64)
  for (int r = 0; r < n_rows; ++r) {
    const int p = rows[static_cast<std::size_t>(r)];
    const auto& list = near[static_cast<std::size_t>(r)];
    const float increment = 100.0f / static_cast<float>(list.size() - 1);
    float* h = spfh.col(r).data();
    for (std::size_t k = 0; k < list.size(); ++k) {
      const int q = list[k].index;
      if (q == p) continue;
      PairBins pb = bins[static_cast<std::size_t>(r)][k];
      if (q < p && needed[static_cast<std::size_t>(q)]) {
        const std::size_t qr = static_cast<std::size_t>(row_of[static_cast<std::size_t>(q)]);
        const auto& other = near[qr];
        const auto at = std::lower_bound(other.begin(), other.end(), p,
                                         [](const Neighbour& a, int index) { return a.index < index; });
        pb = bins[qr][static_cast<std::size_t>(at - other.begin())];
      }
      h[pb.f1] += increment;
      h[kBins + pb.f2] += increment;
      h[2 * kBins + pb.f3] += increment;
    }
  }
  // Each keypoint's descriptor: its neighbours' simplified histograms over
  // their squared distances (the point itself and its duplicates left out),
  // each feature scaled to sum to 100.
#pragma omp parallel for num_threads(std::max(threads, 1)) schedule(dynamic, 64)
  for (int k = 0; k < n_keys; ++k) {
    const int p = keypoints[static_cast<std::size_t>(k)];
    const auto& list = near[static_cast<std::size_t>(row_of[static_cast<std::size_t>(p)])];
    float* h = out[static_cast<std::size_t>(k)].histogram;
    std::fill(h, h + 3 * kBins, 0.0f);
    double sums[3] = {0, 0, 0};
    for (const Neighbour& q : list) {
      if (q.d2 == 0) continue;
      const float weight = 1.0f / q.d2;
      const float* s = spfh.col(row_of[static_cast<std::size_t>(q.index)]).data();
      for (int b = 0; b < 3 * kBins; ++b) {
        const float value = s[b] * weight;
        sums[b / kBins] += value;
        h[b] += value;
      }
    }
    for (int f = 0; f < 3; ++f) {
      const double scale = sums[f] != 0 ? 100.0 / sums[f] : 0.0;
      for (int b = f * kBins; b < (f + 1) * kBins; ++b) h[b] = static_cast<float>(h[b] * scale);
    }
  }
  return out;
}

}  // namespace viewmatch
