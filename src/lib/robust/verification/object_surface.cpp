// The object's surface from its views, when they share one object frame.
#include "robust/verification/verification.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include <pcl/search/kdtree.h>

#include "robust/scene/voxel_key.h"

namespace viewmatch {
namespace {

pcl::PointNormal at(const Eigen::Vector3f& p) {
  pcl::PointNormal q;
  q.x = p.x(), q.y = p.y(), q.z = p.z();
  return q;
}

// Normals within 45 degrees face the same way.
constexpr float kSameFacing = 0.7071f;

// Whether `p` lies on the surface through `q`: on its tangent plane, within a
// voxel, and facing the same way. Another object's surface near this one's
// crosses it at an angle, or passes beside it.
bool onSurface(const pcl::PointNormal& p, const pcl::PointNormal& q, double leaf) {
  const Eigen::Vector3f n = q.getNormalVector3fMap();
  return std::fabs(n.dot(p.getVector3fMap() - q.getVector3fMap())) <= leaf &&
         n.dot(p.getNormalVector3fMap()) >= kSameFacing;
}

}  // namespace
ObjectSurface buildObjectSurface(const std::vector<PreparedView>& views, const AutoRadii& radii) {
  ObjectSurface out;
  const std::size_t n = views.size();
  if (n < 2) return out;
  pcl::PointCloud<pcl::PointNormal>::Ptr all(new pcl::PointCloud<pcl::PointNormal>);
  std::vector<std::size_t> source;
  for (std::size_t v = 0; v < n; ++v)
    for (const auto& p : views[v].cloud->points) all->push_back(p), source.push_back(v);
  if (all->empty()) return out;
  pcl::search::KdTree<pcl::PointNormal> tree(false);
  tree.setInputCloud(all);
  const double r = 2.0 * radii.leaf;
  // For the views in `member`: the share of each one's points that have a
  // point of another member within two voxels (every fourth point is plenty
  // for a share), in view order, views without points left out; and, when
  // asked, how many of v's points have one of u's: near[v][u].
  const auto measure = [&](const std::vector<char>& member, std::vector<std::vector<int>>* near,
                           std::vector<int>* asked_of) {
    std::vector<double> shares;
    std::vector<std::size_t> seen(n, SIZE_MAX);
    std::vector<int> idx;
    std::vector<float> d2;
    std::size_t first = 0;
    for (std::size_t v = 0; v < n; ++v) {
      const std::size_t count = views[v].cloud->size();
      if (!member[v]) {
        first += count;
        continue;
      }
      int found = 0, asked = 0;
      for (std::size_t i = first; i < first + count; i += 4) {
        ++asked;
        tree.radiusSearch(static_cast<int>(i), r, idx, d2);
        bool any = false;
        const pcl::PointNormal& p = (*all)[i];
        for (const int j : idx) {
          const std::size_t u = source[static_cast<std::size_t>(j)];
          if (u == v || !member[u]) continue;
          any = true;
          if (!near) break;
          if (seen[u] == i || !onSurface(p, (*all)[static_cast<std::size_t>(j)], radii.leaf)) continue;
          seen[u] = i;
          ++(*near)[v][u];
        }
        found += any ? 1 : 0;
      }
      if (asked_of) (*asked_of)[v] = asked;
      if (asked > 0) shares.push_back(static_cast<double>(found) / asked);
      first += count;
    }
    return shares;
  };
  const auto median = [](std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
  };

  // Views of one surface overlap their neighbours: v and u are linked when
  // a quarter of each one's points lie on the other's surface. Another
  // object's views near the origin cross this one's surface, or pass beside
  // it, and form groups of their own.
  std::vector<std::vector<int>> near(n, std::vector<int>(n, 0));
  std::vector<int> asked(n, 0);
  std::vector<double> shares = measure(std::vector<char>(n, 1), &near, &asked);
  if (shares.empty()) return out;
  std::vector<std::size_t> group(n);
  for (std::size_t v = 0; v < n; ++v) group[v] = v;
  const auto root = [&group](std::size_t v) {
    while (group[v] != v) v = group[v] = group[group[v]];
    return v;
  };
  for (std::size_t v = 0; v < n; ++v)
    for (std::size_t u = 0; u < n; ++u)
      if (u != v && asked[v] > 0 && asked[u] > 0 && near[v][u] >= kLinkedShare * asked[v] &&
          near[u][v] >= kLinkedShare * asked[u])
        group[root(u)] = root(v);
  // A view left without points once reduced (an edge-on sliver: a line has no
  // normals) tells nothing about the frame: it goes with the others.
  std::size_t with_points = 0;
  while (views[with_points].cloud->empty()) ++with_points;  // there is one: `shares` is not empty
  for (std::size_t v = 0; v < n; ++v)
    if (views[v].cloud->empty()) group[root(v)] = root(with_points);
  // A thin part (a plate, a washer, a blade) seen from its two sides gives
  // two groups that share no surface facing one way: the back face lies
  // within a voxel of the front one, facing away, and an edge-on sliver lies
  // along its rim. A group whose points nearly all lie within two voxels of
  // another group's, whichever way they face, is that group's object seen
  // from the other side; another object's views near this one's only cross
  // its surface here and there.
  for (bool joined = true; joined;) {
    joined = false;
    std::vector<std::size_t> roots;
    for (std::size_t v = 0; v < n; ++v)
      if (root(v) == v) roots.push_back(v);
    if (roots.size() < 2) break;
    // near_group[a][b]: sampled points of group a with a point of group b within two voxels.
    std::vector<std::size_t> slot(n, 0);  // a group's root to its place in `roots`
    for (std::size_t k = 0; k < roots.size(); ++k) slot[roots[k]] = k;
    std::vector<std::vector<int>> near_group(roots.size(), std::vector<int>(roots.size(), 0));
    std::vector<int> asked_group(roots.size(), 0);
    std::vector<int> idx;
    std::vector<float> d2;
    std::vector<char> hit(roots.size(), 0);
    // Every fourth point of each view, from its first: a view of a few
    // points (an edge-on sliver) is asked too.
    for (std::size_t v = 0, first = 0; v < n; first += views[v].cloud->size(), ++v)
      for (std::size_t i = first; i < first + views[v].cloud->size(); i += 4) {
        const std::size_t a = slot[root(v)];
        ++asked_group[a];
        std::fill(hit.begin(), hit.end(), 0);
        tree.radiusSearch(static_cast<int>(i), r, idx, d2);
        for (const int j : idx) {
          const std::size_t b = slot[root(source[static_cast<std::size_t>(j)])];
          if (b != a && !hit[b]) hit[b] = 1, ++near_group[a][b];
        }
      }
    for (std::size_t a = 0; a < roots.size() && !joined; ++a)
      for (std::size_t b = 0; b < roots.size() && !joined; ++b)
        if (a != b && asked_group[a] > 0 && near_group[a][b] >= kOtherSideShare * asked_group[a]) {
          group[root(roots[a])] = root(roots[b]);
          joined = true;
        }
  }
  std::vector<std::size_t> size_of(n, 0);
  for (std::size_t v = 0; v < n; ++v) ++size_of[root(v)];
  std::size_t largest = root(0);
  for (std::size_t v = 0; v < n; ++v)
    if (size_of[root(v)] > size_of[largest]) largest = root(v);
  out.largest_group = size_of[largest];

  std::vector<char> member(n, 1);
  if (out.largest_group < n) {
    // Views of two frames: one of them is the object's when it holds a
    // clear majority of the views, and the others are set aside from its
    // surface; otherwise no frame is the object's.
    out.shared_share = median(shares);
    if (3 * out.largest_group < 2 * n) {
      out.split_frames = out.shared_share >= kSharedShare;
      return out;
    }
    for (std::size_t v = 0; v < n; ++v) member[v] = root(v) == largest;
    shares = measure(member, nullptr, nullptr);
    if (shares.empty()) return out;
  }
  out.shared_share = median(shares);
  out.shared_frame = out.shared_share >= kSharedShare;
  if (!out.shared_frame) return out;
  for (std::size_t v = 0; v < n; ++v) {
    if (member[v]) continue;
    int on_surface = 0, asked_v = 0;
    std::vector<int> idx;
    std::vector<float> d2;
    std::size_t first = 0;
    for (std::size_t w = 0; w < v; ++w) first += views[w].cloud->size();
    for (std::size_t i = first; i < first + views[v].cloud->size(); i += 4) {
      ++asked_v;
      tree.radiusSearch(static_cast<int>(i), r, idx, d2);
      on_surface += std::any_of(idx.begin(), idx.end(),
                                [&](int j) {
                                  const std::size_t u = static_cast<std::size_t>(j);
                                  return member[source[u]] && onSurface((*all)[i], (*all)[u], radii.leaf);
                                })
                        ? 1
                        : 0;
    }
    out.set_aside.push_back(v);
    out.set_aside_share.push_back(asked_v > 0 ? static_cast<double>(on_surface) / asked_v : 0.0);
  }
  // The union, one point per voxel with the mean position and normal. Each
  // view's normals face its camera, outside the object, so they agree.
  struct Sum {
    Eigen::Vector3d p = Eigen::Vector3d::Zero(), n = Eigen::Vector3d::Zero();
    int count = 0;
  };
  std::unordered_map<std::uint64_t, Sum> cells;
  for (std::size_t k = 0; k < all->size(); ++k) {
    if (!member[source[k]]) continue;
    const pcl::PointNormal& p = (*all)[k];
    Sum& s = cells[voxelKey(p.getVector3fMap(), radii.leaf)];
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
  out.non_planar = markNonPlanar(*out.cloud, radii);
  return out;
}

std::vector<std::uint8_t> markNonPlanar(const pcl::PointCloud<pcl::PointNormal>& cloud, const AutoRadii& radii) {
  std::vector<std::uint8_t> marks(cloud.size(), 0);
  if (cloud.empty() || !(radii.leaf > 0)) return marks;
  pcl::PointCloud<pcl::PointNormal>::Ptr copy(new pcl::PointCloud<pcl::PointNormal>(cloud));
  pcl::search::KdTree<pcl::PointNormal> tree(false);
  tree.setInputCloud(copy);
  const float off_plane = static_cast<float>(0.5 * radii.leaf);
  const double radius = kNonPlanarRadiusLeaves * radii.leaf;
  const float min_dot = static_cast<float>(std::cos(kNonPlanarMaxAngleDeg * M_PI / 180.0));
  std::vector<int> idx;
  std::vector<float> d2;
  for (std::size_t i = 0; i < cloud.size(); ++i) {
    const Eigen::Vector3f p = cloud[i].getVector3fMap(), n = cloud[i].getNormalVector3fMap();
    tree.radiusSearch(static_cast<int>(i), radius, idx, d2);
    const bool flat = std::all_of(idx.begin(), idx.end(), [&](int j) {
      const pcl::PointNormal& q = cloud[static_cast<std::size_t>(j)];
      return q.getNormalVector3fMap().dot(n) >= min_dot && std::fabs(n.dot(q.getVector3fMap() - p)) <= off_plane;
    });
    marks[i] = flat ? 0 : 1;
  }
  return marks;
}

std::vector<std::string> setAsideNotes(const ObjectSurface& surface) {
  std::vector<std::string> notes;
  for (std::size_t k = 0; k < surface.set_aside.size(); ++k) {
    const double share = k < surface.set_aside_share.size() ? surface.set_aside_share[k] : 0.0;
    notes.push_back("set aside from the object's surface: only " +
                    std::to_string(static_cast<int>(std::lround(100 * share))) +
                    " % of its points lie on the surface the other views share (another object's view?)");
  }
  return notes;
}

std::string splitFramesNote(const ObjectSurface& surface, std::size_t views) {
  if (!surface.split_frames) return "";
  return "the views do not share one object frame: they lie on each other's surfaces in groups, and the largest "
         "holds " + std::to_string(surface.largest_group) + " of the " + std::to_string(views) +
         " views, not two thirds; each view is checked on its own";
}

}  // namespace viewmatch
