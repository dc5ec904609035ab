// The object's surface from its views, when they share one object frame.
#include "robust/verification.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include <pcl/search/kdtree.h>

namespace viewmatch {
namespace {

pcl::PointNormal at(const Eigen::Vector3f& p) {
  pcl::PointNormal q;
  q.x = p.x(), q.y = p.y(), q.z = p.z();
  return q;
}

std::uint64_t cellOf(const Eigen::Vector3f& p, double size) {
  const auto c = [size](float v) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(std::floor(v / size)) + (1 << 20)) & 0x1FFFFF;
  };
  return (c(p.x()) << 42) | (c(p.y()) << 21) | c(p.z());
}

}  // namespace
ObjectSurface buildObjectSurface(const std::vector<PreparedView>& views, const AutoRadii& radii) {
  ObjectSurface out;
  if (views.size() < 2) return out;
  pcl::PointCloud<pcl::PointNormal>::Ptr all(new pcl::PointCloud<pcl::PointNormal>);
  std::vector<int> source;
  for (std::size_t v = 0; v < views.size(); ++v)
    for (const auto& p : views[v].cloud->points) all->push_back(p), source.push_back(static_cast<int>(v));
  if (all->empty()) return out;
  pcl::search::KdTree<pcl::PointNormal> tree(false);
  tree.setInputCloud(all);
  std::vector<double> shares;
  std::size_t first = 0;
  const double r = 2.0 * radii.leaf;
  for (std::size_t v = 0; v < views.size(); ++v) {
    const std::size_t count = views[v].cloud->size();
    int found = 0;
    std::vector<int> idx;
    std::vector<float> d2;
    // Every fourth point is plenty for a share.
    int asked = 0;
    for (std::size_t i = first; i < first + count; i += 4) {
      ++asked;
      tree.radiusSearch(static_cast<int>(i), r, idx, d2);
      for (const int j : idx)
        if (source[j] != static_cast<int>(v)) {
          ++found;
          break;
        }
    }
    if (asked > 0) shares.push_back(static_cast<double>(found) / asked);
    first += count;
  }
  if (shares.empty()) return out;
  std::nth_element(shares.begin(), shares.begin() + shares.size() / 2, shares.end());
  out.shared_share = shares[shares.size() / 2];
  out.shared_frame = out.shared_share >= 0.5;
  if (!out.shared_frame) return out;
  // The union, one point per voxel with the mean position and normal. Each
  // view's normals face its camera, outside the object, so they agree.
  struct Sum {
    Eigen::Vector3d p = Eigen::Vector3d::Zero(), n = Eigen::Vector3d::Zero();
    int count = 0;
  };
  std::unordered_map<std::uint64_t, Sum> cells;
  for (const auto& p : all->points) {
    Sum& s = cells[cellOf(p.getVector3fMap(), radii.leaf)];
    s.p += p.getVector3fMap().cast<double>();
    s.n += p.getNormalVector3fMap().cast<double>();
    ++s.count;
  }
  std::vector<std::pair<std::uint64_t, Sum>> sorted(cells.begin(), cells.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const std::pair<std::uint64_t, Sum>& a, const std::pair<std::uint64_t, Sum>& b) { return a.first < b.first; });
  out.cloud.reset(new pcl::PointCloud<pcl::PointNormal>);
  pcl::PointCloud<pcl::PointXYZ> xyz;
  for (const auto& c : sorted) {
    if (c.second.n.norm() < 0.3 * c.second.count) continue;  // opposite normals: a thin wall seen from both sides
    pcl::PointNormal q = at((c.second.p / c.second.count).cast<float>());
    const Eigen::Vector3f n = c.second.n.normalized().cast<float>();
    q.normal_x = n.x(), q.normal_y = n.y(), q.normal_z = n.z();
    out.cloud->push_back(q);
    xyz.push_back(pcl::PointXYZ(q.x, q.y, q.z));
  }
  measureDiameter(xyz, &out.centre);
  return out;
}

}  // namespace viewmatch
