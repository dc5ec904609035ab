// Scene and model-view preparation of the robust mode: voxel reduction,
// normals by radius, FPFH descriptors with the reduced cloud as their surface.
// The scene's range image and the point grid they carry have files of their own.
#include "robust/scene/preparation.h"

#include <viewmatch/classic/stages.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <future>
#include <limits>
#include <unordered_map>

#include <pcl/features/normal_3d_omp.h>

#include "core/finite.h"
#include "robust/scene/fpfh.h"
#include "robust/scene/voxel_key.h"

namespace viewmatch {
namespace {

// The support plane's keypoints: at most this many scene keypoint spacings
// apart, and not thinned below about this many.
constexpr double kMaxPlaneKeypointSpacings = 3.0;
constexpr double kMinPlaneKeypoints = 300.0;

// One point per occupied cell of `size`: the one nearest the cell's centroid.
std::vector<int> cellRepresentatives(const pcl::PointCloud<pcl::PointNormal>& cloud, double size) {
  struct Cell {
    Eigen::Vector3d s = Eigen::Vector3d::Zero();
    std::vector<int> members;
  };
  std::unordered_map<std::uint64_t, Cell> cells;
  for (int i = 0; i < static_cast<int>(cloud.size()); ++i) {
    Cell& c = cells[voxelKey(cloud[i].getVector3fMap(), size)];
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

// FPFH at `keypoints` with the whole reduced cloud as the surface, so border
// keypoints still see full neighbourhoods. Keeps the keypoints whose histogram
// is finite.
void describe(const pcl::PointCloud<pcl::PointNormal>& cloud, double radius, std::vector<int>& keypoints,
              DescriptorCloud::Ptr& descriptors) {
  const std::vector<pcl::FPFHSignature33> all = fpfhAt(cloud, keypoints, radius, 2);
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

Eigen::Vector3d moveNearOrigin(pcl::PointCloud<pcl::PointXYZ>& cloud) {
  Eigen::Vector3d low = Eigen::Vector3d::Constant(HUGE_VAL), high = -low;
  for (const auto& p : cloud.points)
    if (finite3(p.getVector3fMap())) {
      low = low.cwiseMin(p.getVector3fMap().cast<double>());
      high = high.cwiseMax(p.getVector3fMap().cast<double>());
    }
  if (!(low.x() <= high.x())) return Eigen::Vector3d::Zero();
  const Eigen::Vector3d centre = (low + high) / 2;
  if (!(centre.norm() > 1e-4 * (high - low).norm())) return Eigen::Vector3d::Zero();
  for (auto& p : cloud.points)
    if (finite3(p.getVector3fMap())) p.getVector3fMap() = (p.getVector3fMap().cast<double>() - centre).cast<float>();
  cloud.sensor_origin_.head<3>() = (cloud.sensor_origin_.head<3>().cast<double>() - centre).cast<float>();
  return centre;
}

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
    Sum& c = cells[voxelKey(p, size)];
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
  out.grid = PointGrid(*out.cloud, radii.icp_start_distance);
  out.support = findSupportPlane(*out.cloud, sensor_origin, radii.leaf, radii.support_min_share, radii.support_max_beneath);
  out.keypoints = cellRepresentatives(*out.cloud, radii.scene_keypoint_spacing);
  // The plane the objects stand on holds three in four keypoints of a
  // depth-camera frame, which describing and matching would pay for, yet it
  // is no part of an object. Some of it must stay: an object's flat parts
  // have their best matches there, and without it they find them on the
  // clutter instead, where they add up to false objects. Keypoints up to
  // three spacings apart on it (one in nine) keep that role where the plane
  // is large; on a small one they are thinned only down to a few hundred.
  if (out.support.found) {
    const SupportPlane& plane = out.support;
    const auto on_plane = [&](int k) {
      return plane.holds((*out.cloud)[static_cast<std::size_t>(k)].getVector3fMap());
    };
    std::vector<int> kept;
    for (const int k : out.keypoints)
      if (!on_plane(k)) kept.push_back(k);
    const double on = static_cast<double>(out.keypoints.size() - kept.size());
    const double apart = std::min(kMaxPlaneKeypointSpacings, std::sqrt(on / kMinPlaneKeypoints));
    if (apart > 1) {
      for (const int k : cellRepresentatives(*out.cloud, apart * radii.scene_keypoint_spacing))
        if (on_plane(k)) kept.push_back(k);
      std::sort(kept.begin(), kept.end());
      out.keypoints = std::move(kept);
    }
  }
  describe(*out.cloud, radii.descriptor_radius, out.keypoints, out.descriptors);
  out.descriptor_matrix.resize(33, static_cast<Eigen::Index>(out.descriptors->size()));
  for (std::size_t i = 0; i < out.descriptors->size(); ++i)
    out.descriptor_matrix.col(static_cast<Eigen::Index>(i)) =
        Eigen::Map<const Eigen::Matrix<float, 33, 1>>((*out.descriptors)[i].histogram);
  out.descriptor_index = buildDescriptorIndex(out.descriptor_matrix);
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
  out.keypoints.resize(out.cloud->size());
  for (std::size_t i = 0; i < out.keypoints.size(); ++i) out.keypoints[i] = static_cast<int>(i);
  describe(*out.cloud, radii.descriptor_radius, out.keypoints, out.descriptors);
  return out;
}

}  // namespace viewmatch
