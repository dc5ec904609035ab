// Verification of pose hypotheses against the scene as its sensor saw it.
#include "robust/verification.h"

#include <viewmatch/classic/poses.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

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

VisibilityCheck checkVisibility(const PreparedScene& scene, const pcl::PointCloud<pcl::PointNormal>& model,
                                const Eigen::Matrix4f& T, const AutoRadii& radii, bool with_constraint) {
  VisibilityCheck c;
  const SensorRangeImage& img = scene.range_image;
  if (img.width == 0) return c;
  const Eigen::Matrix3f R = T.topLeftCorner<3, 3>();
  const Eigen::Vector3f t = T.topRightCorner<3, 1>();
  struct Placed {
    Eigen::Vector3f p, n;
    int x, y;
    float r;
  };
  std::vector<Placed> facing;
  std::unordered_map<long, float> nearest;  // the model's own depth buffer on the scene's pixels
  for (const auto& m : model.points) {
    const Eigen::Vector3f p = R * m.getVector3fMap() + t;
    const Eigen::Vector3f n = R * m.getNormalVector3fMap();
    const Eigen::Vector3f to_sensor = img.origin - p;
    // Grazing points are left out: their pairing with the scene is unreliable.
    if (n.dot(to_sensor) <= 0.1f * to_sensor.norm()) continue;
    Placed q{p, n, 0, 0, 0};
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
    float d2 = 0;
    const int near = scene.grid.nearest(q.p, d2);
    if (near >= 0 && d2 <= fit2) {
      ++c.inliers;
      if (q.n.dot((*scene.cloud)[static_cast<std::size_t>(near)].getNormalVector3fMap()) >= 0.866f) ++c.aligned;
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
      if (scene.support.found && std::abs(scene.support.signedDistance(hider)) <= scene.support.tolerance)
        ++c.beneath_support;
    }
    else ++c.unexplained;
  }
  if (with_constraint) c.constraint = fitConstraint(explained, explained_normals);
  return c;
}

Eigen::Matrix4f alignPointToPlane(const pcl::PointCloud<pcl::PointNormal>& target, const PointGrid& grid,
                                  const pcl::PointCloud<pcl::PointNormal>& model, const Eigen::Matrix4f& T_scene_model,
                                  const IcpSchedule& schedule) {
  Eigen::Matrix4d T = T_scene_model.cast<double>();
  // The pivot and the root mean square distance of the model's points from
  // it, for the centroid linearisation only.
  Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
  double radius = 0;
  if (schedule.about_centroid && !model.empty()) {
    for (const auto& m : model.points) centroid += m.getVector3fMap().cast<double>();
    centroid /= static_cast<double>(model.size());
    for (const auto& m : model.points) radius += (m.getVector3fMap().cast<double>() - centroid).squaredNorm();
    radius = std::sqrt(radius / static_cast<double>(model.size()));
  }
  double distance = schedule.start_distance;
  const int per_stage = std::max(schedule.iterations / 3, 1);
  int in_stage = 0;
  for (int it = 0; it < schedule.iterations; ++it, ++in_stage) {
    if (in_stage == per_stage) {
      distance = std::max(distance / 2, schedule.final_distance);
      in_stage = 0;
    }
    const Eigen::Matrix3d R = T.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = T.topRightCorner<3, 1>();
    // Rotations are linearised about `c`: the model's centroid when the
    // schedule says so, else the scene's origin.
    const Eigen::Vector3d c = schedule.about_centroid ? Eigen::Vector3d(R * centroid + t) : Eigen::Vector3d::Zero();
    Eigen::Matrix<double, 6, 6> A = Eigen::Matrix<double, 6, 6>::Zero();
    Eigen::Matrix<double, 6, 1> b = Eigen::Matrix<double, 6, 1>::Zero();
    int pairs = 0;
    for (const auto& m : model.points) {
      const Eigen::Vector3d q = R * m.getVector3fMap().cast<double>() + t;
      float d2 = 0;
      const int nearest = grid.nearest(q.cast<float>(), d2);
      if (nearest < 0 || d2 > distance * distance) continue;
      const auto& s = target[nearest];
      const Eigen::Vector3d n = s.getNormalVector3fMap().cast<double>();
      if (schedule.min_normal_dot > -1 && (R * m.getNormalVector3fMap().cast<double>()).dot(n) < schedule.min_normal_dot)
        continue;
      const double r = (q - s.getVector3fMap().cast<double>()).dot(n);
      Eigen::Matrix<double, 6, 1> J;
      J << (q - c).cross(n), n;
      A += J * J.transpose();
      b += J * r;
      ++pairs;
    }
    if (pairs < 6) break;
    Eigen::Matrix<double, 6, 1> x = A.ldlt().solve(-b);
    if (!x.allFinite()) break;
    // With the centroid as pivot, a step never carries the model farther than
    // the pairing distance: a longer one comes from a poorly constrained
    // solve, not from the pairs.
    if (schedule.about_centroid) {
      const double reach = x.head<3>().norm() * radius + x.tail<3>().norm();
      if (reach > distance) x *= distance / reach;
    }
    const Eigen::Vector3d w = x.head<3>();
    Eigen::Matrix4d step = Eigen::Matrix4d::Identity();
    if (w.norm() > 0) step.topLeftCorner<3, 3>() = Eigen::AngleAxisd(w.norm(), w.normalized()).toRotationMatrix();
    step.topRightCorner<3, 1>() = c - step.topLeftCorner<3, 3>() * c + x.tail<3>();
    T = step * T;
    const bool still = w.norm() < schedule.still_rotation && x.tail<3>().norm() < schedule.still_translation;
    if (still && distance <= schedule.final_distance) break;
    if (still && schedule.next_stage_when_still) in_stage = per_stage - 1;
  }
  return T.cast<float>();
}

Eigen::Matrix4f refinePose(const PreparedScene& scene, const pcl::PointCloud<pcl::PointNormal>& model,
                           const Eigen::Matrix4f& T_scene_model, const AutoRadii& radii) {
  IcpSchedule schedule;
  schedule.start_distance = radii.icp_start_distance;
  schedule.final_distance = radii.icp_final_distance;
  schedule.iterations = radii.icp_iterations;
  schedule.still_translation = 1e-4 * radii.leaf;
  return alignPointToPlane(*scene.cloud, scene.grid, model, T_scene_model, schedule);
}

VerifiedInstance verifyPose(const PreparedScene& scene, const PreparedView& view, const ObjectSurface& surface,
                            const Eigen::Matrix4f& T_scene_model, const AutoRadii& radii, int view_index,
                            Refinement refinement) {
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
  v.surface_check = surface.shared_frame ? checkVisibility(scene, *surface.cloud, v.T_scene_model, radii) : v.view_check;
  v.centre = R * (surface.shared_frame ? surface.centre : view.centre) + t;
  v.score = v.surface_check.visibleFit() * v.surface_check.evidence();
  v.accepted = v.surface_check.visibleFit() >= radii.min_visible_fit && v.surface_check.evidence() >= radii.min_evidence &&
               v.view_check.visibleFit() >= radii.min_view_fit && v.view_check.evidence() >= radii.min_evidence &&
               v.surface_check.beneath_support <= radii.max_beneath_support * v.surface_check.facing;
  return v;
}

bool sameObject(const VerifiedInstance& a, const VerifiedInstance& b, bool shared_frame, const AutoRadii& radii) {
  if (!shared_frame) return (a.centre - b.centre).norm() <= 0.5 * radii.diameter;
  return rotationErrorDegrees(a.T_scene_model, b.T_scene_model) <= radii.same_rotation_deg &&
         translationError(a.T_scene_model, b.T_scene_model) <= radii.same_translation;
}

std::vector<Object> mergeObjects(const std::vector<VerifiedInstance>& instances, bool shared_frame,
                                 const AutoRadii& radii) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < instances.size(); ++i)
    if (instances[i].accepted) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&instances](std::size_t a, std::size_t b) { return instances[a].score > instances[b].score; });
  std::vector<Object> objects;
  std::vector<std::size_t> best;  // instance standing for each object
  for (const std::size_t i : order) {
    std::size_t k = 0;
    while (k < objects.size() && !sameObject(instances[best[k]], instances[i], shared_frame, radii)) ++k;
    if (k == objects.size()) {
      Object o;
      o.T_scene_model = instances[i].T_scene_model;
      o.centre = instances[i].centre;
      o.score = instances[i].score;
      o.best_view = instances[i].view;
      o.view_check = instances[i].view_check;
      o.surface_check = instances[i].surface_check;
      objects.push_back(o);
      best.push_back(i);
    }
    auto& views = objects[k].views;
    if (std::find(views.begin(), views.end(), instances[i].view) == views.end()) views.push_back(instances[i].view);
  }
  for (auto& o : objects) std::sort(o.views.begin(), o.views.end());
  return objects;
}

std::vector<Object> dropConflicts(const std::vector<Object>& objects, const AutoRadii& radii) {
  std::vector<Object> kept;
  for (const Object& o : objects) {
    bool conflict = false;
    for (const Object& better : kept) conflict = conflict || (better.centre - o.centre).norm() < radii.conflict_distance;
    if (!conflict) kept.push_back(o);
  }
  return kept;
}

}  // namespace viewmatch
