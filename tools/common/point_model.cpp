#include "common/point_model.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>

#include <Eigen/Eigenvalues>
#include <pcl/io/pcd_io.h>
#include <pcl/kdtree/kdtree_flann.h>

#include "common/depth_camera.h"
#include "common/mesh_readers/ply_reader.h"
#include "common/mesh_readers/reader_support.h"
#include "common/sphere.h"
#include "io/pcd_header.h"
#include "io/pcd_loading.h"

namespace {

using reader::fail;
using reader::lowerExtension;


bool readWhole(const std::string& path, std::string& content, std::string* why) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return fail(why, "the file does not exist");
  if (!S_ISREG(info.st_mode)) return fail(why, "it is not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(why, "the file cannot be opened");
  try {
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::bad_alloc&) {
    return fail(why, "not enough memory to read it");
  }
  if (content.empty()) return fail(why, "the file is empty");
  return true;
}

bool readPlyPoints(const std::string& content, PointModel& model, std::string* why) {
  Mesh mesh;
  if (!readPly(content, mesh, why, &model.normals)) return false;
  if (!mesh.triangles.empty()) return fail(why, "the PLY file has faces: it is a mesh, not a point model");
  model.points = std::move(mesh.vertices);
  return true;
}

bool readPcdPoints(const std::string& path, const std::string& content, PointModel& model, std::string* why) {
  pcl::PointCloud<pcl::PointXYZ> cloud;
  if (!loadPcdFile(path, cloud, why)) return false;
  for (const auto& p : cloud)
    if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) model.points.emplace_back(p.x, p.y, p.z);
  PcdHeader header;
  if (!parsePcdHeader(content.data(), content.size(), header, nullptr)) return true;
  // The loader has dropped the points that are not finite; say so rather than
  // call the file empty.
  if (model.points.empty() && header.points > 0)
    return fail(why, "the point model holds no point with finite coordinates");
  if (header.find("normal_x") < 0 || header.find("normal_y") < 0 || header.find("normal_z") < 0) return true;
  // Our reader has accepted the file, so PCL's reads it with the same layout;
  // the points must come out the same, in the same order.
  pcl::PointCloud<pcl::PointNormal> with_normals;
  if (pcl::io::loadPCDFile(path, with_normals) != 0) return fail(why, "the PCD file's normals cannot be read");
  std::size_t k = 0;
  for (const auto& p : with_normals) {
    if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))) continue;
    if (k >= model.points.size() || model.points[k] != Eigen::Vector3f(p.x, p.y, p.z))
      return fail(why, "the PCD file's normals cannot be read");
    model.normals.emplace_back(p.normal_x, p.normal_y, p.normal_z);
    ++k;
  }
  if (k != model.points.size()) return fail(why, "the PCD file's normals cannot be read");
  return true;
}

// A plane's unit normal fitted to the neighbourhood of each point (the least
// eigenvector of the neighbours' covariance); zero where they span no plane.
std::vector<Eigen::Vector3f> fittedNormals(const pcl::KdTreeFLANN<pcl::PointXYZ>& tree,
                                           const pcl::PointCloud<pcl::PointXYZ>& cloud) {
  std::vector<Eigen::Vector3f> normals(cloud.size(), Eigen::Vector3f::Zero());
  std::vector<int> index;
  std::vector<float> distance;
  const int k = std::min<int>(12, static_cast<int>(cloud.size()));
  for (std::size_t i = 0; i < cloud.size(); ++i) {
    if (tree.nearestKSearch(cloud[i], k, index, distance) < 3) continue;
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (const int j : index) mean += cloud[static_cast<std::size_t>(j)].getVector3fMap().cast<double>();
    mean /= static_cast<double>(index.size());
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    for (const int j : index) {
      const Eigen::Vector3d d = cloud[static_cast<std::size_t>(j)].getVector3fMap().cast<double>() - mean;
      covariance += d * d.transpose();
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(covariance);
    const Eigen::Vector3d values = solver.eigenvalues();
    // Collinear or coinciding neighbours: no plane to speak of.
    if (!(values[1] > 1e-6 * values[2])) continue;
    normals[i] = solver.eigenvectors().col(0).cast<float>().normalized();
  }
  return normals;
}

// Each point's disc radius: the distance to its 8th nearest other point, which
// closes the holes of a surface sampled at random as well as on a grid (where
// it is the diagonal, 1.41 spacings); at most twice the median of these, so
// that a stray point does not cover the view, and at least `spacing`.
std::vector<double> discRadii(const pcl::KdTreeFLANN<pcl::PointXYZ>& tree, const pcl::PointCloud<pcl::PointXYZ>& cloud,
                              double spacing) {
  std::vector<double> radii(cloud.size(), spacing);
  std::vector<int> index;
  std::vector<float> distance;
  const int k = std::min<int>(9, static_cast<int>(cloud.size()));
  for (std::size_t i = 0; i < cloud.size(); ++i) {
    const int found = tree.nearestKSearch(cloud[i], k, index, distance);
    if (found >= 1) radii[i] = std::sqrt(static_cast<double>(distance[static_cast<std::size_t>(found - 1)]));
  }
  std::vector<double> sorted = radii;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  const double most = std::max(spacing, 2 * sorted[sorted.size() / 2]);
  for (double& r : radii) r = std::min(most, std::max(spacing, r));
  return radii;
}

pcl::PointCloud<pcl::PointXYZ>::Ptr asCloud(const PointModel& model) {
  pcl::PointCloud<pcl::PointXYZ>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZ>);
  cloud->reserve(model.points.size());
  for (const auto& p : model.points) cloud->push_back(pcl::PointXYZ(p.x(), p.y(), p.z()));
  return cloud;
}

}  // namespace

bool isPointModelFile(const std::string& path) {
  const std::string ext = lowerExtension(path);
  if (ext == ".pcd") return true;
  if (ext != ".ply") return false;
  std::string content;
  Mesh mesh;
  return readWhole(path, content, nullptr) && readPly(content, mesh, nullptr) && mesh.triangles.empty() &&
         !mesh.vertices.empty();
}

bool loadPointModel(const std::string& path, PointModel& model, std::string* why) {
  model = PointModel{};
  const std::string ext = lowerExtension(path);
  std::string content;
  bool read = readWhole(path, content, why);
  if (read && ext == ".ply") read = readPlyPoints(content, model, why);
  else if (read && ext == ".pcd") read = readPcdPoints(path, content, model, why);
  else if (read) read = fail(why, "unknown point model format '" + ext + "' (PLY and PCD are read)");
  if (read) {
    const std::size_t total = model.points.size();
    bool normals_usable = model.normals.size() == total;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < total; ++i) {
      if (!model.points[i].allFinite()) continue;
      if (normals_usable) {
        const Eigen::Vector3f n = model.normals[i];
        normals_usable = n.allFinite() && n.norm() > 0;
        if (normals_usable) model.normals[kept] = n.normalized();
      }
      model.points[kept++] = model.points[i];
    }
    model.points.resize(kept);
    if (normals_usable) model.normals.resize(kept);
    else model.normals.clear();
    if (kept == 0) {
      read = fail(why, total == 0 ? "the point model holds no point" : "the point model holds no point with finite coordinates");
    } else if (kept < kMinModelPoints) {
      read = fail(why, "the point model holds " + std::to_string(kept) + " points with finite coordinates, fewer than the " +
                           std::to_string(kMinModelPoints) + " its views need");
    }
  }
  if (!read) model = PointModel{};
  return read;
}

double pointModelSpacing(const PointModel& model) {
  if (model.points.size() < 2) return 0;
  const auto cloud = asCloud(model);
  pcl::KdTreeFLANN<pcl::PointXYZ> tree;
  tree.setInputCloud(cloud);
  std::vector<double> nearest;
  std::vector<int> index;
  std::vector<float> distance;
  for (const auto& p : *cloud) {
    // Coinciding points (a scan's duplicates) say nothing of the spacing: look
    // past them.
    for (int k = 2; k <= 64; k *= 2) {
      const int found = tree.nearestKSearch(p, std::min<int>(k, static_cast<int>(cloud->size())), index, distance);
      const auto other = std::find_if(distance.begin(), distance.begin() + found, [](float d) { return d > 0; });
      if (other != distance.begin() + found) {
        nearest.push_back(std::sqrt(static_cast<double>(*other)));
        break;
      }
      if (found < k) break;
    }
  }
  if (nearest.empty()) return 0;
  std::nth_element(nearest.begin(), nearest.begin() + static_cast<std::ptrdiff_t>(nearest.size() / 2), nearest.end());
  return nearest[nearest.size() / 2];
}

ViewSetup planPointViews(const PointModel& model, double model_spacing, const ViewOptions& options) {
  const double diameter = pointsDiameter(model.points);
  ViewOptions adjusted = options;
  const double asked = options.spacing > 0 ? options.spacing : diameter / 100;
  adjusted.spacing = std::max(asked, model_spacing / 2);
  return planViews(pointsBounds(model.points), diameter, adjusted);
}

std::vector<pcl::PointCloud<pcl::PointWithViewpoint>> renderPointModelViews(
    const PointModel& model, double model_spacing, const ViewSetup& setup, int count,
    const std::function<void(int)>& on_view) {
  const auto cloud = asCloud(model);
  const bool given_normals = model.normals.size() == model.points.size();
  pcl::KdTreeFLANN<pcl::PointXYZ> tree;
  tree.setInputCloud(cloud);
  std::vector<Eigen::Vector3f> normals = given_normals ? model.normals : fittedNormals(tree, *cloud);
  const std::vector<double> radii = discRadii(tree, *cloud, model_spacing);
  std::vector<double> sorted = radii;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  const double tolerance = 0.5 * sorted[sorted.size() / 2];
  const int size = setup.image_size;
  const double centre_pixel = (size - 1) / 2.0;
  const auto directions = fibonacciSphere(count);
  std::vector<pcl::PointCloud<pcl::PointWithViewpoint>> views;
  std::vector<double> depth;
  std::vector<int> nearest;
  std::vector<double> offset;
  for (int k = 0; k < count; ++k) {
    const Eigen::Vector3d eye = setup.center + setup.distance * directions[static_cast<std::size_t>(k)];
    const Eigen::Isometry3d pose = lookAt(eye, setup.center, Eigen::Vector3d::UnitZ());
    const Eigen::Matrix3d to_camera = pose.linear().transpose();
    const double focal = setup.distance / setup.spacing;
    depth.assign(static_cast<std::size_t>(size) * static_cast<std::size_t>(size),
                 std::numeric_limits<double>::infinity());
    // Splat every point's disc into the depth buffer. A ray through pixel (u, v)
    // is t * (x, y, 1) in the camera frame, t being the depth.
    for (std::size_t i = 0; i < model.points.size(); ++i) {
      const Eigen::Vector3d c = to_camera * (model.points[i].cast<double>() - eye);
      if (!(c.z() > 1e-9 * setup.distance)) continue;
      const double radius = radii[i];
      const Eigen::Vector3d n = to_camera * normals[i].cast<double>();
      const bool has_plane = n.squaredNorm() > 0.5;
      const double pu = centre_pixel + focal * c.x() / c.z();
      const double pv = centre_pixel + focal * c.y() / c.z();
      // A tilted disc projects within the circle of its radius seen face-on.
      const double reach = focal * radius / std::max(c.z() - radius, 1e-9 * setup.distance) + 1;
      const int u0 = std::max(0, static_cast<int>(std::floor(pu - reach)));
      const int u1 = std::min(size - 1, static_cast<int>(std::ceil(pu + reach)));
      const int v0 = std::max(0, static_cast<int>(std::floor(pv - reach)));
      const int v1 = std::min(size - 1, static_cast<int>(std::ceil(pv + reach)));
      for (int v = v0; v <= v1; ++v) {
        for (int u = u0; u <= u1; ++u) {
          const Eigen::Vector3d ray((u - centre_pixel) / focal, (v - centre_pixel) / focal, 1.0);
          double t = c.z();  // without a plane: a disc facing the camera
          if (has_plane) {
            const double across = n.dot(ray);
            if (std::abs(across) < 1e-12) continue;
            t = n.dot(c) / across;
          }
          if (!(t > 0) || (t * ray - c).squaredNorm() > radius * radius) continue;
          double& d = depth[static_cast<std::size_t>(v) * static_cast<std::size_t>(size) + static_cast<std::size_t>(u)];
          d = std::min(d, t);
        }
      }
    }
    // The points on the nearest surface at their own pixel: where their own
    // disc meets the pixel's ray (with given normals; else at the point), within
    // the tolerance of the buffer there. Comparing there rather than at the
    // point itself keeps a tilted surface's points from hiding behind their own
    // plane. Of those at one pixel the one
    // nearest its centre is kept, so that the points keep the pixels' spacing.
    nearest.assign(depth.size(), -1);
    offset.assign(depth.size(), std::numeric_limits<double>::infinity());
    for (std::size_t i = 0; i < model.points.size(); ++i) {
      const Eigen::Vector3d c = to_camera * (model.points[i].cast<double>() - eye);
      if (!(c.z() > 1e-9 * setup.distance)) continue;
      if (given_normals && !(normals[i].cast<double>().dot(eye - model.points[i].cast<double>()) > 0)) continue;
      const double pu = centre_pixel + focal * c.x() / c.z();
      const double pv = centre_pixel + focal * c.y() / c.z();
      const long u = std::lround(pu);
      const long v = std::lround(pv);
      if (u < 0 || v < 0 || u >= size || v >= size) continue;
      const std::size_t pixel = static_cast<std::size_t>(v) * static_cast<std::size_t>(size) + static_cast<std::size_t>(u);
      const Eigen::Vector3d ray((static_cast<double>(u) - centre_pixel) / focal,
                                (static_cast<double>(v) - centre_pixel) / focal, 1.0);
      const Eigen::Vector3d n = to_camera * normals[i].cast<double>();
      double own = c.z();
      // A fitted plane leans over a corner; only a given one is trusted here.
      if (given_normals && n.squaredNorm() > 0.5 && std::abs(n.dot(ray)) > 1e-12) {
        const double t = n.dot(c) / n.dot(ray);
        if (t > 0 && (t * ray - c).squaredNorm() <= radii[i] * radii[i]) own = t;
      }
      if (own > depth[pixel] + tolerance) continue;
      const double off = (pu - static_cast<double>(u)) * (pu - static_cast<double>(u)) +
                         (pv - static_cast<double>(v)) * (pv - static_cast<double>(v));
      if (off < offset[pixel]) {
        offset[pixel] = off;
        nearest[pixel] = static_cast<int>(i);
      }
    }
    std::vector<Eigen::Vector3d> kept;
    for (const int i : nearest)
      if (i >= 0) kept.push_back(model.points[static_cast<std::size_t>(i)].cast<double>());
    views.push_back(viewCloud(kept, eye));
    if (on_view) on_view(k + 1);
  }
  return views;
}
