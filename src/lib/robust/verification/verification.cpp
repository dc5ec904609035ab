// Verification of pose hypotheses against the scene as its sensor saw it.
#include "robust/verification/verification.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <Eigen/Eigenvalues>

namespace viewmatch {

double fitConstraint(const std::vector<Eigen::Vector3f>& p, const std::vector<Eigen::Vector3f>& n) {
  if (p.size() < 6) return 0;
  Eigen::Vector3d c = Eigen::Vector3d::Zero();
  for (const auto& q : p) c += q.cast<double>();
  c /= static_cast<double>(p.size());
  double spread = 0;
  for (const auto& q : p) spread += (q.cast<double>() - c).squaredNorm();
  spread = std::sqrt(spread / static_cast<double>(p.size()));
  if (!(spread > 0)) return 0;
  Eigen::Matrix<double, 6, 6> A = Eigen::Matrix<double, 6, 6>::Zero();
  for (std::size_t i = 0; i < p.size(); ++i) {
    const Eigen::Vector3d normal = n[i].cast<double>();
    Eigen::Matrix<double, 6, 1> J;
    J << (p[i].cast<double>() - c).cross(normal) / spread, normal;
    A.selfadjointView<Eigen::Lower>().rankUpdate(J);
  }
  A.triangularView<Eigen::StrictlyUpper>() = A.transpose();
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>> solver(A, Eigen::EigenvaluesOnly);
  const auto& e = solver.eigenvalues();  // ascending
  return e(5) > 0 ? std::max(e(0), 0.0) / e(5) : 0.0;
}
namespace {

// VisibilityCheck::outline and outline_continued: the model's silhouette
// (each point splatted on its pixel and the four beside it, so that the
// voxel-spaced points leave no holes), and two pixels past each of its edges
// the scene's surface, when it lies on the model's tangent plane at the edge
// and within the free-space margin of its depth.
void measureOutline(const PreparedScene& scene, const pcl::PointCloud<pcl::PointNormal>& model,
                    const Eigen::Matrix3f& R, const Eigen::Vector3f& t, const AutoRadii& radii, VisibilityCheck& c) {
  const SensorRangeImage& img = scene.range_image;
  struct Hit {
    int x, y;
    float r;
    std::size_t k;
  };
  std::vector<Hit> hits;
  int x0 = img.width, y0 = img.height, x1 = -1, y1 = -1;
  for (std::size_t k = 0; k < model.size(); ++k) {
    Hit h{0, 0, 0, k};
    if (!img.project(R * model[k].getVector3fMap() + t, h.x, h.y, h.r)) continue;
    hits.push_back(h);
    x0 = std::min(x0, h.x), y0 = std::min(y0, h.y), x1 = std::max(x1, h.x), y1 = std::max(y1, h.y);
  }
  if (hits.empty()) return;
  const int margin = 4;
  x0 -= margin, y0 -= margin, x1 += margin, y1 += margin;
  const int w = x1 - x0 + 1, h = y1 - y0 + 1;
  std::vector<float> depth(static_cast<std::size_t>(w) * h, std::numeric_limits<float>::infinity());
  std::vector<long> nearest(depth.size(), -1);
  const auto cell = [&](int x, int y) { return static_cast<std::size_t>(y - y0) * w + (x - x0); };
  static const int kCross[5][2] = {{0, 0}, {1, 0}, {-1, 0}, {0, 1}, {0, -1}};
  for (const Hit& hit : hits)
    for (const auto& d : kCross) {
      const std::size_t i = cell(hit.x + d[0], hit.y + d[1]);
      if (hit.r < depth[i]) depth[i] = hit.r, nearest[i] = static_cast<long>(hit.k);
    }
  const float margin_depth = static_cast<float>(radii.free_space_margin);
  const float on_plane = static_cast<float>(radii.fit_distance);
  for (int y = y0 + 1; y < y1; ++y)
    for (int x = x0 + 1; x < x1; ++x) {
      const long k = nearest[cell(x, y)];
      if (k < 0) continue;
      for (int d = 1; d < 5; ++d) {
        const int dx = kCross[d][0], dy = kCross[d][1];
        if (nearest[cell(x + dx, y + dy)] >= 0) continue;
        const int px = x + 2 * dx, py = y + 2 * dy;
        if (px < 0 || py < 0 || px >= img.width || py >= img.height) continue;
        ++c.outline;
        const float s = img.at(px, py);
        if (!std::isfinite(s) || std::fabs(s - depth[cell(x, y)]) > margin_depth) continue;
        // The scene's surface there, and whether the model's edge lies on its
        // tangent plane: the model's own normal at a rim may be its side's.
        const Eigen::Vector3f q = img.origin + s * img.direction(px, py);
        float d2 = 0;
        const int near = scene.grid.nearest(q, d2);
        if (near < 0) continue;
        const pcl::PointNormal& sq = (*scene.cloud)[static_cast<std::size_t>(near)];
        const Eigen::Vector3f p = R * model[static_cast<std::size_t>(k)].getVector3fMap() + t;
        if (std::fabs(sq.getNormalVector3fMap().dot(p - sq.getVector3fMap())) <= on_plane) ++c.outline_continued;
      }
    }
}

}  // namespace

VisibilityCheck checkVisibility(const PreparedScene& scene, const pcl::PointCloud<pcl::PointNormal>& model,
                                const Eigen::Matrix4f& T, const AutoRadii& radii, bool with_constraint,
                                const std::vector<std::uint8_t>* non_planar) {
  if (non_planar && non_planar->size() != model.size()) non_planar = nullptr;
  VisibilityCheck c;
  const SensorRangeImage& img = scene.range_image;
  if (img.width == 0) return c;
  const Eigen::Matrix3f R = T.topLeftCorner<3, 3>();
  const Eigen::Vector3f t = T.topRightCorner<3, 1>();
  struct Placed {
    Eigen::Vector3f p, n;
    int x, y;
    float r;
    std::uint8_t marks;
  };
  std::vector<Placed> facing;
  std::unordered_map<long, float> nearest;  // the model's own depth buffer on the scene's pixels
  for (std::size_t k = 0; k < model.size(); ++k) {
    const pcl::PointNormal& m = model[k];
    const Eigen::Vector3f p = R * m.getVector3fMap() + t;
    const Eigen::Vector3f n = R * m.getNormalVector3fMap();
    const Eigen::Vector3f to_sensor = img.origin - p;
    // Grazing points are left out: their pairing with the scene is unreliable.
    if (n.dot(to_sensor) <= 0.1f * to_sensor.norm()) continue;
    Placed q{p, n, 0, 0, 0, non_planar ? (*non_planar)[k] : std::uint8_t{0}};
    if (!img.project(p, q.x, q.y, q.r)) {
      ++c.unknown;
      continue;
    }
    facing.push_back(q);
    const long key = static_cast<long>(q.y) * img.width + q.x;
    auto it = nearest.find(key);
    if (it == nearest.end()) nearest.emplace(key, q.r);
    else it->second = std::min(it->second, q.r);
  }
  const float self_margin = static_cast<float>(2.0 * radii.leaf);
  const float free_margin = static_cast<float>(radii.free_space_margin);
  const float fit2 = static_cast<float>(radii.fit_distance * radii.fit_distance);
  std::vector<Eigen::Vector3f> explained, explained_normals;
  for (const Placed& q : facing) {
    if (q.r > nearest[static_cast<long>(q.y) * img.width + q.x] + self_margin) continue;  // hidden by the model itself
    ++c.facing;
    if (q.marks) ++c.non_planar_facing;
    float d2 = 0;
    const int near = scene.grid.nearest(q.p, d2);
    if (near >= 0 && d2 <= fit2) {
      ++c.inliers;
      if (q.n.dot((*scene.cloud)[static_cast<std::size_t>(near)].getNormalVector3fMap()) >= 0.866f) {
        ++c.aligned;
        if (q.marks) ++c.non_planar_explained;
      }
      if (with_constraint) {
        explained.push_back(q.p);
        explained_normals.push_back(q.n);
      }
      continue;
    }
    // The 3 x 3 neighbourhood keeps silhouettes from counting as seen through.
    float lo = std::numeric_limits<float>::infinity();
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const int x = q.x + dx, y = q.y + dy;
        if (x >= 0 && y >= 0 && x < img.width && y < img.height) lo = std::min(lo, img.at(x, y));
      }
    const float here = img.at(q.x, q.y);
    if (!std::isfinite(lo)) ++c.unknown;
    else if (lo > q.r + free_margin) ++c.violations;
    else if (here < q.r - static_cast<float>(radii.fit_distance)) {
      ++c.occluded;
      const Eigen::Vector3f hider = img.origin + (q.p - img.origin) * (here / q.r);
      if (scene.support.found && scene.support.holds(hider))
        ++c.beneath_support;
    }
    else ++c.unexplained;
  }
  if (with_constraint) {
    c.constraint = fitConstraint(explained, explained_normals);
    measureOutline(scene, model, R, t, radii, c);
  }
  return c;
}
VerifiedInstance verifyPose(const PreparedScene& scene, const PreparedView& view, const ObjectSurface& surface,
                            const Eigen::Matrix4f& T_scene_model, const AutoRadii& radii, int view_index,
                            Refinement refinement, const VisibilityCheck* surface_at_pose) {
  VerifiedInstance v;
  v.view = view_index;
  v.T_scene_model =
      refinement == Refinement::none ? T_scene_model : refinePose(scene, *view.cloud, T_scene_model, radii);
  const Eigen::Matrix3f R = v.T_scene_model.topLeftCorner<3, 3>();
  const Eigen::Vector3f t = v.T_scene_model.topRightCorner<3, 1>();
  int close = 0;
  double sum2 = 0;
  const float fit2 = static_cast<float>(radii.fit_distance * radii.fit_distance);
  for (const auto& m : view.cloud->points) {
    float d2 = 0;
    if (scene.grid.nearest(R * m.getVector3fMap() + t, d2) < 0 || d2 > fit2) continue;
    ++close;
    sum2 += d2;
  }
  v.fitness = view.cloud->empty() ? 0.0 : static_cast<double>(close) / view.cloud->size();
  v.rms = close > 0 ? std::sqrt(sum2 / close) : 0.0;
  v.view_check = checkVisibility(scene, *view.cloud, v.T_scene_model, radii);
  if (!surface.shared_frame) v.surface_check = v.view_check;
  else if (surface_at_pose && refinement == Refinement::none) v.surface_check = *surface_at_pose;
  else v.surface_check = checkVisibility(scene, *surface.cloud, v.T_scene_model, radii);
  v.centre = R * (surface.shared_frame ? surface.centre : view.centre) + t;
  v.score = v.surface_check.visibleFit() * v.surface_check.evidence();
  v.accepted = v.surface_check.visibleFit() >= radii.min_visible_fit && v.surface_check.evidence() >= radii.min_evidence &&
               v.view_check.visibleFit() >= radii.min_view_fit && v.view_check.evidence() >= radii.min_evidence &&
               v.surface_check.beneath_support <= radii.max_beneath_support * v.surface_check.facing;
  return v;
}

}  // namespace viewmatch
