// Scene and model-view preparation of the robust mode: voxel reduction,
// normals by radius, FPFH descriptors with the reduced cloud as their surface,
// and the scene's range image for the verifier.
#include "robust/robust_stages.h"

#include <viewmatch/classic/stages.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <future>
#include <limits>
#include <unordered_map>

#include <pcl/features/fpfh_omp.h>
#include <pcl/features/normal_3d_omp.h>

namespace viewmatch {
namespace {

bool finite3(const Eigen::Vector3f& p) { return std::isfinite(p.x()) && std::isfinite(p.y()) && std::isfinite(p.z()); }

// 21 bits per axis, offset so negative cells pack as well.
std::uint64_t cellKey(const Eigen::Vector3f& p, double size) {
  const auto cell = [size](float v) {
    const auto i = static_cast<std::int64_t>(std::floor(static_cast<double>(v) / size)) + (1 << 20);
    return static_cast<std::uint64_t>(std::min<std::int64_t>(std::max<std::int64_t>(i, 0), (1 << 21) - 1));
  };
  return (cell(p.x()) << 42) | (cell(p.y()) << 21) | cell(p.z());
}

// One point per occupied cell of `size`: the one nearest the cell's centroid.
std::vector<int> cellRepresentatives(const pcl::PointCloud<pcl::PointNormal>& cloud, double size) {
  struct Cell {
    Eigen::Vector3d s = Eigen::Vector3d::Zero();
    std::vector<int> members;
  };
  std::unordered_map<std::uint64_t, Cell> cells;
  for (int i = 0; i < static_cast<int>(cloud.size()); ++i) {
    Cell& c = cells[cellKey(cloud[i].getVector3fMap(), size)];
    c.s += cloud[i].getVector3fMap().cast<double>();
    c.members.push_back(i);
  }
  std::vector<int> picked;
  picked.reserve(cells.size());
  for (const auto& kv : cells) {
    const Eigen::Vector3f centroid = (kv.second.s / static_cast<double>(kv.second.members.size())).cast<float>();
    int best = kv.second.members.front();
    float best_d = std::numeric_limits<float>::infinity();
    for (const int m : kv.second.members) {
      const float d = (cloud[m].getVector3fMap() - centroid).squaredNorm();
      if (d < best_d) best_d = d, best = m;
    }
    picked.push_back(best);
  }
  std::sort(picked.begin(), picked.end());
  return picked;
}

// FPFH (Rusu et al., ICRA 2009) at `keypoints` with the whole reduced cloud as
// the surface, so border keypoints still see full neighbourhoods. Keeps the
// keypoints whose histogram is finite.
void describe(const pcl::PointCloud<pcl::PointNormal>::Ptr& cloud, const pcl::search::KdTree<pcl::PointNormal>::Ptr& tree,
              double radius, std::vector<int>& keypoints, DescriptorCloud::Ptr& descriptors) {
  pcl::PointCloud<pcl::PointNormal>::Ptr at(new pcl::PointCloud<pcl::PointNormal>);
  at->reserve(keypoints.size());
  for (const int k : keypoints) at->push_back((*cloud)[k]);
  DescriptorCloud all;
  pcl::FPFHEstimationOMP<pcl::PointNormal, pcl::PointNormal, pcl::FPFHSignature33> fpfh(2);
  fpfh.setInputCloud(at);
  fpfh.setSearchSurface(cloud);
  fpfh.setInputNormals(cloud);
  fpfh.setSearchMethod(tree);
  fpfh.setRadiusSearch(radius);
  fpfh.compute(all);
  descriptors.reset(new DescriptorCloud);
  std::vector<int> kept;
  for (std::size_t i = 0; i < all.size(); ++i) {
    bool ok = true;
    float sum = 0;
    for (const float h : all[i].histogram) {
      ok = ok && std::isfinite(h);
      sum += h;
    }
    if (!ok || sum <= 0) continue;
    kept.push_back(keypoints[i]);
    descriptors->push_back(all[i]);
  }
  keypoints.swap(kept);
}

}  // namespace

// Our own hash instead of pcl::VoxelGrid, whose dense index overflows (and
// refuses to work) on a wide scene with a fine voxel.
pcl::PointCloud<pcl::PointXYZ>::Ptr voxelReduce(const pcl::PointCloud<pcl::PointXYZ>& in, double size) {
  struct Sum {
    Eigen::Vector3d s = Eigen::Vector3d::Zero();
    int n = 0;
  };
  std::unordered_map<std::uint64_t, Sum> cells;
  cells.reserve(in.size() / 4 + 16);
  for (const auto& pt : in.points) {
    const Eigen::Vector3f p = pt.getVector3fMap();
    if (!finite3(p)) continue;
    Sum& c = cells[cellKey(p, size)];
    c.s += p.cast<double>();
    ++c.n;
  }
  std::vector<std::pair<std::uint64_t, Eigen::Vector3f>> out;
  out.reserve(cells.size());
  for (const auto& c : cells) out.emplace_back(c.first, (c.second.s / c.second.n).cast<float>());
  std::sort(out.begin(), out.end(), [](const std::pair<std::uint64_t, Eigen::Vector3f>& a,
                                       const std::pair<std::uint64_t, Eigen::Vector3f>& b) { return a.first < b.first; });
  pcl::PointCloud<pcl::PointXYZ>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZ>);
  cloud->reserve(out.size());
  for (const auto& c : out) cloud->push_back(pcl::PointXYZ(c.second.x(), c.second.y(), c.second.z()));
  return cloud;
}

pcl::PointCloud<pcl::PointNormal>::Ptr withNormals(const pcl::PointCloud<pcl::PointXYZ>::Ptr& reduced,
                                                   const Eigen::Vector3f& viewpoint, double radius) {
  pcl::PointCloud<pcl::Normal> normals;
  pcl::NormalEstimationOMP<pcl::PointXYZ, pcl::Normal> estimation(2);
  estimation.setInputCloud(reduced);
  estimation.setRadiusSearch(radius);
  estimation.setViewPoint(viewpoint.x(), viewpoint.y(), viewpoint.z());
  estimation.compute(normals);
  pcl::PointCloud<pcl::PointNormal>::Ptr out(new pcl::PointCloud<pcl::PointNormal>);
  out->reserve(reduced->size());
  for (std::size_t i = 0; i < reduced->size(); ++i) {
    const pcl::Normal& n = normals[i];
    if (!std::isfinite(n.normal_x) || !std::isfinite(n.normal_y) || !std::isfinite(n.normal_z)) continue;
    pcl::PointNormal p;
    p.x = (*reduced)[i].x, p.y = (*reduced)[i].y, p.z = (*reduced)[i].z;
    p.normal_x = n.normal_x, p.normal_y = n.normal_y, p.normal_z = n.normal_z;
    p.curvature = n.curvature;
    out->push_back(p);
  }
  return out;
}


std::uint64_t PointGrid::key(long x, long y, long z) const {
  const auto c = [](long v) { return static_cast<std::uint64_t>(v + (1L << 20)) & 0x1FFFFF; };
  return (c(x) << 42) | (c(y) << 21) | c(z);
}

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
    Keyed k{0, i, {static_cast<long>(std::floor(p.x() / cell_)), static_cast<long>(std::floor(p.y() / cell_)),
                   static_cast<long>(std::floor(p.z() / cell_))}};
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
  // the face distances), which after a close find is seldom any.
  scan(0, 0, 0);
  for (long dx = -1; dx <= 1; ++dx)
    for (long dy = -1; dy <= 1; ++dy)
      for (long dz = -1; dz <= 1; ++dz) {
        if (dx == 0 && dy == 0 && dz == 0) continue;
        const float gx = gap(0, dx), gy = gap(1, dy), gz = gap(2, dz);
        if ((gx * gx + gy * gy + gz * gz) * 0.999f > best_d) continue;
        scan(dx, dy, dz);
      }
  d2 = best_d;
  return best;
}

bool SensorRangeImage::project(const Eigen::Vector3f& p, int& x, int& y, float& r) const {
  const Eigen::Vector3f d = p - origin;
  r = d.norm();
  const float f = d.dot(axis);
  if (!(r > 0) || f <= 0.05f * r) return false;
  const float u = std::atan2(d.dot(right), f), v = std::atan2(d.dot(down), f);
  x = static_cast<int>(std::floor((u - u_min) / pixel_angle));
  y = static_cast<int>(std::floor((v - v_min) / pixel_angle));
  return x >= 0 && y >= 0 && x < width && y < height;
}

SensorRangeImage buildRangeImage(const pcl::PointCloud<pcl::PointXYZ>& cloud, const Eigen::Vector3f& origin,
                                 float pixel_angle) {
  SensorRangeImage img;
  img.origin = origin;
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (const auto& pt : cloud.points) {
    const Eigen::Vector3f d = pt.getVector3fMap() - origin;
    if (finite3(d) && d.norm() > 0) mean += d.normalized().cast<double>();
  }
  if (mean.norm() > 0) img.axis = mean.normalized().cast<float>();
  // Any two directions across the axis will do; keep x roughly "right".
  Eigen::Vector3f helper = std::abs(img.axis.y()) < 0.9f ? Eigen::Vector3f::UnitY() : Eigen::Vector3f::UnitX();
  img.right = helper.cross(img.axis).normalized();
  img.down = img.axis.cross(img.right).normalized();
  float u0 = std::numeric_limits<float>::infinity(), u1 = -u0, v0 = u0, v1 = -u0;
  for (const auto& pt : cloud.points) {
    const Eigen::Vector3f d = pt.getVector3fMap() - origin;
    if (!finite3(d)) continue;
    const float f = d.dot(img.axis);
    if (f <= 0.05f * d.norm()) continue;
    const float u = std::atan2(d.dot(img.right), f), v = std::atan2(d.dot(img.down), f);
    u0 = std::min(u0, u), u1 = std::max(u1, u), v0 = std::min(v0, v), v1 = std::max(v1, v);
  }
  if (!(u1 >= u0) || !(pixel_angle > 0)) return img;
  // Wide scenes with a fine voxel: coarser pixels rather than a huge image.
  const float extent = std::max(u1 - u0, v1 - v0);
  img.pixel_angle = std::max(pixel_angle, extent / 4096.0f);
  img.u_min = u0, img.v_min = v0;
  img.width = static_cast<int>((u1 - u0) / img.pixel_angle) + 1;
  img.height = static_cast<int>((v1 - v0) / img.pixel_angle) + 1;
  img.range.assign(static_cast<std::size_t>(img.width) * img.height, std::numeric_limits<float>::infinity());
  for (const auto& pt : cloud.points) {
    int x = 0, y = 0;
    float r = 0;
    if (!finite3(pt.getVector3fMap()) || !img.project(pt.getVector3fMap(), x, y, r)) continue;
    float& cell = img.range[static_cast<std::size_t>(y) * img.width + x];
    cell = std::min(cell, r);
  }
  return img;
}

double measureDiameter(const pcl::PointCloud<pcl::PointXYZ>& cloud, Eigen::Vector3f* centre) {
  std::vector<Eigen::Vector3f> pts;
  for (const auto& p : cloud.points)
    if (finite3(p.getVector3fMap())) pts.push_back(p.getVector3fMap());
  if (pts.empty()) return 0;
  // Ritter's bounding sphere: within a few per cent of the smallest one.
  const auto farthest = [&pts](const Eigen::Vector3f& from) {
    std::size_t best = 0;
    float d = -1;
    for (std::size_t i = 0; i < pts.size(); ++i)
      if ((pts[i] - from).squaredNorm() > d) d = (pts[i] - from).squaredNorm(), best = i;
    return pts[best];
  };
  const Eigen::Vector3f a = farthest(pts.front()), b = farthest(a);
  Eigen::Vector3f c = (a + b) / 2;
  float radius = (b - a).norm() / 2;
  for (const auto& p : pts) {
    const float d = (p - c).norm();
    if (d <= radius) continue;
    const float grown = (radius + d) / 2;
    c += (d - grown) / d * (p - c);
    radius = grown;
  }
  if (centre) *centre = c;
  return 2.0 * radius;
}

PreparedScene prepareScene(const pcl::PointCloud<pcl::PointXYZ>::ConstPtr& scene, const Eigen::Vector3f& sensor_origin,
                           const AutoRadii& radii) {
  PreparedScene out;
  out.radii = radii;
  out.sensor_origin = sensor_origin;
  const auto reduced = voxelReduce(*scene, radii.leaf);
  out.cloud = withNormals(reduced, sensor_origin, radii.normal_radius);
  // The range image needs only the scene and the reduced cloud: it is built
  // on a thread of its own while the rest is prepared (the same image either
  // way; on a million points it is a good part of the scene's time).
  const pcl::PointCloud<pcl::PointNormal>::ConstPtr cloud = out.cloud;
  auto range_image = std::async(std::launch::async, [&scene, cloud, &reduced, &radii, &sensor_origin]() {
    // Pixels: about a voxel at the scene's median range, and no finer than
    // 1.5 times the sensor's own spacing (estimated from how many raw points
    // fell in each voxel), so that a surface leaves no empty pixels.
    std::vector<float> ranges;
    ranges.reserve(cloud->size());
    for (const auto& p : cloud->points) ranges.push_back((p.getVector3fMap() - sensor_origin).norm());
    if (ranges.empty()) return SensorRangeImage();
    std::nth_element(ranges.begin(), ranges.begin() + ranges.size() / 2, ranges.end());
    const double median = ranges[ranges.size() / 2];
    const double per_voxel = static_cast<double>(scene->size()) / std::max<std::size_t>(reduced->size(), 1);
    const double spacing = radii.leaf / std::sqrt(std::max(per_voxel, 1.0));
    const double pixel = std::max(radii.leaf, 1.5 * spacing) / std::max(median, 1e-12);
    return buildRangeImage(*scene, sensor_origin, static_cast<float>(pixel));
  });
  out.tree.reset(new pcl::search::KdTree<pcl::PointNormal>(false));
  out.tree->setInputCloud(out.cloud);
  out.grid = PointGrid(*out.cloud, radii.icp_start_distance);
  out.support = findSupportPlane(*out.cloud, sensor_origin, radii.leaf, radii.support_min_share, radii.support_max_beneath);
  out.keypoints = cellRepresentatives(*out.cloud, radii.scene_keypoint_spacing);
  describe(out.cloud, out.tree, radii.descriptor_radius, out.keypoints, out.descriptors);
  out.descriptor_matrix.resize(33, static_cast<Eigen::Index>(out.descriptors->size()));
  for (std::size_t i = 0; i < out.descriptors->size(); ++i)
    out.descriptor_matrix.col(static_cast<Eigen::Index>(i)) =
        Eigen::Map<const Eigen::Matrix<float, 33, 1>>((*out.descriptors)[i].histogram);
  out.descriptor_norms = out.descriptor_matrix.colwise().squaredNorm().transpose();
  out.range_image = range_image.get();
  return out;
}

PreparedView prepareView(const pcl::PointCloud<pcl::PointXYZ>::ConstPtr& view, const Eigen::Vector3f& viewpoint,
                         const AutoRadii& radii) {
  PreparedView out;
  out.viewpoint = viewpoint;
  out.resolution = computeCloudResolution(view);
  out.diameter = measureDiameter(*view, &out.centre);
  out.cloud = withNormals(voxelReduce(*view, radii.leaf), viewpoint, radii.normal_radius);
  pcl::search::KdTree<pcl::PointNormal>::Ptr tree(new pcl::search::KdTree<pcl::PointNormal>(false));
  tree->setInputCloud(out.cloud);
  out.keypoints.resize(out.cloud->size());
  for (std::size_t i = 0; i < out.keypoints.size(); ++i) out.keypoints[i] = static_cast<int>(i);
  describe(out.cloud, tree, radii.descriptor_radius, out.keypoints, out.descriptors);
  return out;
}

}  // namespace viewmatch
