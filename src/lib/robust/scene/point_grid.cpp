#include "robust/scene/point_grid.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "core/finite.h"
#include "robust/scene/voxel_key.h"

namespace viewmatch {

std::uint64_t PointGrid::key(long x, long y, long z) const { return voxelKey(x, y, z); }

PointGrid::PointGrid(const pcl::PointCloud<pcl::PointNormal>& cloud, double max_distance) : cell_(max_distance) {
  struct Keyed {
    std::uint64_t key;
    int index;
    long c[3];
    bool operator<(const Keyed& o) const { return key < o.key || (key == o.key && index < o.index); }
  };
  std::vector<Keyed> keyed;
  keyed.reserve(cloud.size());
  long lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  for (int i = 0; i < static_cast<int>(cloud.size()); ++i) {
    const Eigen::Vector3f p = cloud[i].getVector3fMap();
    Keyed k{0, i, {voxelCell(p.x(), cell_), voxelCell(p.y(), cell_), voxelCell(p.z(), cell_)}};
    k.key = key(k.c[0], k.c[1], k.c[2]);
    for (int a = 0; a < 3; ++a) {
      lo[a] = i == 0 ? k.c[a] : std::min(lo[a], k.c[a]);
      hi[a] = i == 0 ? k.c[a] : std::max(hi[a], k.c[a]);
    }
    keyed.push_back(k);
  }
  std::sort(keyed.begin(), keyed.end());
  points_.reserve(keyed.size());
  index_.reserve(keyed.size());
  for (const Keyed& k : keyed) {
    points_.push_back(cloud[k.index].getVector3fMap());
    index_.push_back(k.index);
  }
  // The dense box when its cells number at most a few per point (and the
  // keys' 21 bits per axis do not wrap, so sorting by key is sorting by cell).
  const double cells = keyed.empty() ? 0.0
                                     : static_cast<double>(hi[0] - lo[0] + 1) * static_cast<double>(hi[1] - lo[1] + 1) *
                                           static_cast<double>(hi[2] - lo[2] + 1);
  const bool fits = hi[0] - lo[0] < (1L << 20) && hi[1] - lo[1] < (1L << 20) && hi[2] - lo[2] < (1L << 20) &&
                    lo[0] >= -(1L << 20) && lo[1] >= -(1L << 20) && lo[2] >= -(1L << 20) && hi[0] < (1L << 20) &&
                    hi[1] < (1L << 20) && hi[2] < (1L << 20);
  if (!keyed.empty() && fits && cells <= 8.0 * static_cast<double>(keyed.size()) + 65536.0) {
    for (int a = 0; a < 3; ++a) lo_[a] = lo[a], dim_[a] = hi[a] - lo[a] + 1;
    first_.assign(static_cast<std::size_t>(cells) + 1, 0);
    // Count per cell, then running sums: first_[c] is where cell c starts.
    for (const Keyed& k : keyed)
      ++first_[static_cast<std::size_t>(((k.c[0] - lo_[0]) * dim_[1] + (k.c[1] - lo_[1])) * dim_[2] + (k.c[2] - lo_[2])) + 1];
    for (std::size_t c = 1; c < first_.size(); ++c) first_[c] += first_[c - 1];
    return;
  }
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    if (i == 0 || keyed[i].key != keyed[i - 1].key) cells_[keyed[i].key] = {static_cast<int>(i), 0};
    ++cells_[keyed[i].key].second;
  }
}

std::pair<int, int> PointGrid::cell(long x, long y, long z) const {
  if (!first_.empty()) {
    x -= lo_[0], y -= lo_[1], z -= lo_[2];
    if (x < 0 || y < 0 || z < 0 || x >= dim_[0] || y >= dim_[1] || z >= dim_[2]) return {0, 0};
    const std::size_t c = static_cast<std::size_t>((x * dim_[1] + y) * dim_[2] + z);
    return {first_[c], first_[c + 1]};
  }
  const auto it = cells_.find(key(x, y, z));
  if (it == cells_.end()) return {0, 0};
  return {it->second.first, it->second.first + it->second.second};
}

void PointGrid::within(const Eigen::Vector3f& p, std::vector<GridNeighbour>& out) const {
  out.clear();
  if (!(cell_ > 0) || !finite3(p)) return;
  const long x = voxelCell(p.x(), cell_), y = voxelCell(p.y(), cell_), z = voxelCell(p.z(), cell_);
  const float r2 = static_cast<float>(cell_ * cell_);
  for (long dx = -1; dx <= 1; ++dx)
    for (long dy = -1; dy <= 1; ++dy)
      for (long dz = -1; dz <= 1; ++dz) {
        const std::pair<int, int> range = cell(x + dx, y + dy, z + dz);
        for (int i = range.first; i < range.second; ++i) {
          // Summed x, y, z in turn, as FLANN does: a point at the bound is in or
          // out as a kd-tree's radius search has it.
          const Eigen::Vector3f& q = points_[static_cast<std::size_t>(i)];
          const float ex = p.x() - q.x(), ey = p.y() - q.y(), ez = p.z() - q.z();
          const float d2 = ex * ex + ey * ey + ez * ez;
          if (d2 < r2) out.push_back({index_[static_cast<std::size_t>(i)], d2});
        }
      }
}

int PointGrid::nearest(const Eigen::Vector3f& p, float& d2) const {
  if (!(cell_ > 0) || !finite3(p)) return -1;
  const double fx = std::floor(p.x() / cell_), fy = std::floor(p.y() / cell_), fz = std::floor(p.z() / cell_);
  const long x = static_cast<long>(fx), y = static_cast<long>(fy), z = static_cast<long>(fz);
  // Distance from p to the lower and upper faces of its cell, per axis.
  const float below[3] = {static_cast<float>(p.x() - fx * cell_), static_cast<float>(p.y() - fy * cell_),
                          static_cast<float>(p.z() - fz * cell_)};
  const float above[3] = {static_cast<float>(cell_) - below[0], static_cast<float>(cell_) - below[1],
                          static_cast<float>(cell_) - below[2]};
  const auto gap = [&](int axis, long d) { return d < 0 ? below[axis] : d > 0 ? above[axis] : 0.0f; };
  int best = -1;
  float best_d = static_cast<float>(cell_ * cell_);
  const auto scan = [&](long dx, long dy, long dz) {
    const std::pair<int, int> range = cell(x + dx, y + dy, z + dz);
    for (int i = range.first; i < range.second; ++i) {
      const float d = (points_[static_cast<std::size_t>(i)] - p).squaredNorm();
      // Ties go to the lower original index, whatever the cell order.
      if (d < best_d || (d == best_d && best >= 0 && index_[static_cast<std::size_t>(i)] < best)) {
        best_d = d;
        best = index_[static_cast<std::size_t>(i)];
      }
    }
  };
  // Its own cell first; then only the neighbours whose nearest face is not
  // farther than the best point so far (with a margin for the rounding of
  // the face distances), which after a close find is seldom any. A side of
  // an axis whose face alone is farther can only lead to farther cells: the
  // offsets along each axis are chosen once, and the cells left are judged
  // in the same order as all 26 would be.
  scan(0, 0, 0);
  long from[3], to[3];
  for (int axis = 0; axis < 3; ++axis) {
    from[axis] = below[axis] * below[axis] * 0.999f > best_d ? 0 : -1;
    to[axis] = above[axis] * above[axis] * 0.999f > best_d ? 0 : 1;
  }
  for (long dx = from[0]; dx <= to[0]; ++dx)
    for (long dy = from[1]; dy <= to[1]; ++dy)
      for (long dz = from[2]; dz <= to[2]; ++dz) {
        if (dx == 0 && dy == 0 && dz == 0) continue;
        const float gx = gap(0, dx), gy = gap(1, dy), gz = gap(2, dz);
        if ((gx * gx + gy * gy + gz * gz) * 0.999f > best_d) continue;
        scan(dx, dy, dz);
      }
  d2 = best_d;
  return best;
}

}  // namespace viewmatch
