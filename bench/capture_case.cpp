// capture_case: benchmark cases made from real depth-camera captures.
//
//   capture_case picture CAPTURE.pcd OUT.pgm
//       the organized capture's depth as a grey image (near is bright), to
//       choose a crop by its pixels.
//   capture_case crop CAPTURE.pcd OUT.pcd --pixels U0 V0 U1 V1 --range Z0 Z1 [--keep F] [--seed S]
//       the finite points of the pixel rectangle whose depth (z) lies in
//       [Z0, Z1], as one model view (x y z vp_x vp_y vp_z, the viewpoint the
//       capture's sensor origin), in the capture's frame; --keep F keeps a
//       seeded random share F of them (a sparser model).
//   capture_case scene CAPTURE.pcd OUTDIR [--target CROP.pcd] [--seed S] [--keep F]
//                [--reference REF.pcd] [--hide-half]
//       the capture moved by a seeded random rigid motion (rotation uniform,
//       translation within half a metre) as OUTDIR/scene.pcd, and
//       OUTDIR/truth.json with the crop's pose in it. Without --target the
//       truth holds no target (a capture without the object). --keep F thins
//       the capture; --reference REF.pcd says the crop was cut from REF, another
//       frame of the same camera: the truth then includes the motion from REF
//       to CAPTURE, measured by point-to-plane ICP of the whole frames.
//       --hide-half removes the capture's points near the crop on one side of
//       its centre (half the object out of sight).
//
// The captures are trusted benchmark inputs: PCL's own reader is used.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <pcl/features/normal_3d_omp.h>
#include <pcl/filters/voxel_grid.h>
#include <pcl/io/pcd_io.h>
#include <pcl/point_types.h>
#include <pcl/registration/icp.h>
#include <pcl/search/kdtree.h>

#include "common/files.h"
#include "common/truth.h"

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;

[[noreturn]] void die(const std::string& why) {
  std::cerr << "capture_case: " << why << "\n";
  std::exit(2);
}

Cloud::Ptr load(const std::string& path) {
  Cloud::Ptr c(new Cloud);
  if (pcl::io::loadPCDFile(path, *c) < 0) die("cannot read " + path);
  return c;
}

Cloud::Ptr finite(const Cloud& in) {
  Cloud::Ptr out(new Cloud);
  for (const auto& p : in.points)
    if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) out->push_back(p);
  out->sensor_origin_ = in.sensor_origin_;
  out->sensor_orientation_ = in.sensor_orientation_;
  return out;
}

Cloud::Ptr keepShare(const Cloud& in, double share, unsigned seed) {
  if (share >= 1) return Cloud::Ptr(new Cloud(in));
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  Cloud::Ptr out(new Cloud);
  for (const auto& p : in.points)
    if (u(rng) < share) out->push_back(p);
  out->sensor_origin_ = in.sensor_origin_;
  out->sensor_orientation_ = in.sensor_orientation_;
  return out;
}

double diameterOf(const Cloud& c, Eigen::Vector3f* centre) {
  Eigen::Vector3f lo = Eigen::Vector3f::Constant(1e30f), hi = -lo;
  for (const auto& p : c.points) lo = lo.cwiseMin(p.getVector3fMap()), hi = hi.cwiseMax(p.getVector3fMap());
  *centre = (lo + hi) / 2;
  double d = 0;
  for (const auto& p : c.points) d = std::max(d, 2.0 * (p.getVector3fMap() - *centre).norm());
  return d;
}

// The motion taking REF's coordinates to CAPTURE's: point-to-plane ICP of the
// whole frames, reduced to 4 mm voxels, from the identity (the frames are a
// fraction of a second apart).
Eigen::Matrix4d frameMotion(const Cloud& reference, const Cloud& capture) {
  const auto reduce = [](const Cloud& c) {
    pcl::PointCloud<pcl::PointNormal>::Ptr out(new pcl::PointCloud<pcl::PointNormal>);
    Cloud::Ptr r(new Cloud);
    pcl::VoxelGrid<pcl::PointXYZ> grid;
    grid.setInputCloud(c.makeShared());
    grid.setLeafSize(0.004f, 0.004f, 0.004f);
    grid.filter(*r);
    pcl::NormalEstimationOMP<pcl::PointXYZ, pcl::Normal> ne;
    pcl::PointCloud<pcl::Normal> normals;
    ne.setInputCloud(r);
    ne.setRadiusSearch(0.012);
    ne.setViewPoint(c.sensor_origin_[0], c.sensor_origin_[1], c.sensor_origin_[2]);
    ne.compute(normals);
    for (std::size_t i = 0; i < r->size(); ++i) {
      if (!std::isfinite(normals[i].normal_x)) continue;
      pcl::PointNormal p;
      p.getVector3fMap() = (*r)[i].getVector3fMap();
      p.getNormalVector3fMap() = normals[i].getNormalVector3fMap();
      out->push_back(p);
    }
    return out;
  };
  const auto src = reduce(reference), dst = reduce(capture);
  pcl::IterativeClosestPointWithNormals<pcl::PointNormal, pcl::PointNormal> icp;
  icp.setInputSource(src);
  icp.setInputTarget(dst);
  icp.setMaxCorrespondenceDistance(0.02);
  icp.setMaximumIterations(60);
  icp.setTransformationEpsilon(1e-10);
  pcl::PointCloud<pcl::PointNormal> aligned;
  icp.align(aligned);
  icp.setMaxCorrespondenceDistance(0.006);
  icp.align(aligned, icp.getFinalTransformation());
  std::cerr << "frame motion: fitness " << icp.getFitnessScore() << "\n" << icp.getFinalTransformation() << "\n";
  return icp.getFinalTransformation().cast<double>();
}

Eigen::Matrix4d randomMotion(unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0, 1);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  Eigen::Quaterniond q(g(rng), g(rng), g(rng), g(rng));
  q.normalize();
  Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
  M.topLeftCorner<3, 3>() = q.toRotationMatrix();
  M.topRightCorner<3, 1>() = Eigen::Vector3d(u(rng), u(rng), u(rng));
  return M;
}

int picture(const std::string& in, const std::string& out) {
  const Cloud::Ptr c = load(in);
  if (c->height <= 1) die(in + " is not organized");
  float lo = 1e30f, hi = -1e30f;
  for (const auto& p : c->points)
    if (std::isfinite(p.z)) lo = std::min(lo, p.z), hi = std::max(hi, p.z);
  std::ofstream f(out, std::ios::binary);
  f << "P5\n" << c->width << " " << c->height << "\n255\n";
  for (const auto& p : c->points) {
    const unsigned char v = std::isfinite(p.z) ? static_cast<unsigned char>(255 - 230 * (p.z - lo) / (hi - lo)) : 0;
    f.put(static_cast<char>(v));
  }
  std::cerr << in << ": depth " << lo << " to " << hi << ", origin " << c->sensor_origin_.head<3>().transpose() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) die("usage: see the comment at the top of bench/capture_case.cpp");
  const std::string mode = argv[1], in = argv[2], out = argv[3];
  int u0 = 0, v0 = 0, u1 = -1, v1 = -1;
  double z0 = -1e30, z1 = 1e30, keep = 1;
  unsigned seed = 1;
  std::string target, reference;
  bool hide_half = false;
  for (int i = 4; i < argc; ++i) {
    const std::string o = argv[i];
    const auto next = [&](int k) { if (i + k >= argc) die("missing value after " + o); return argv[i + k]; };
    if (o == "--pixels") u0 = std::atoi(next(1)), v0 = std::atoi(next(2)), u1 = std::atoi(next(3)), v1 = std::atoi(next(4)), i += 4;
    else if (o == "--range") z0 = std::atof(next(1)), z1 = std::atof(next(2)), i += 2;
    else if (o == "--keep") keep = std::atof(next(1)), ++i;
    else if (o == "--seed") seed = static_cast<unsigned>(std::atoi(next(1))), ++i;
    else if (o == "--target") target = next(1), ++i;
    else if (o == "--reference") reference = next(1), ++i;
    else if (o == "--hide-half") hide_half = true;
    else die("unknown option " + o);
  }
  if (mode == "picture") return picture(in, out);
  if (mode == "crop") {
    const Cloud::Ptr c = load(in);
    if (c->height <= 1) die(in + " is not organized");
    Cloud crop;
    for (int v = std::max(v0, 0); v <= std::min<int>(v1, static_cast<int>(c->height) - 1); ++v)
      for (int u = std::max(u0, 0); u <= std::min<int>(u1, static_cast<int>(c->width) - 1); ++u) {
        const auto& p = (*c)(static_cast<std::size_t>(u), static_cast<std::size_t>(v));
        if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) && p.z >= z0 && p.z <= z1) crop.push_back(p);
      }
    const Cloud::Ptr kept = keepShare(crop, keep, seed);
    pcl::PointCloud<pcl::PointWithViewpoint> view;
    for (const auto& p : kept->points) {
      pcl::PointWithViewpoint q;
      q.x = p.x, q.y = p.y, q.z = p.z;
      q.vp_x = c->sensor_origin_[0], q.vp_y = c->sensor_origin_[1], q.vp_z = c->sensor_origin_[2];
      view.push_back(q);
    }
    if (view.empty()) die("the crop is empty");
    pcl::io::savePCDFileBinary(out, view);
    Eigen::Vector3f centre;
    std::cerr << out << ": " << view.size() << " points, diameter " << diameterOf(*kept, &centre) << ", centre "
              << centre.transpose() << "\n";
    return 0;
  }
  if (mode != "scene") die("unknown mode " + mode);
  Cloud::Ptr capture = finite(*load(in));
  Eigen::Matrix4d T_capture_crop = Eigen::Matrix4d::Identity();
  if (!reference.empty()) T_capture_crop = frameMotion(*finite(*load(reference)), *capture);
  Truth truth;
  truth.scene = "scene.pcd";
  truth.seed = seed;
  const Eigen::Matrix4d M = randomMotion(seed);
  if (!target.empty()) {
    pcl::PointCloud<pcl::PointWithViewpoint> view;
    if (pcl::io::loadPCDFile(target, view) < 0 || view.empty()) die("cannot read " + target);
    Cloud crop;
    for (const auto& p : view.points) crop.push_back(pcl::PointXYZ(p.x, p.y, p.z));
    Eigen::Vector3f centre;
    TruthInstance t;
    t.name = "crop";
    t.mesh = target;
    t.diameter = diameterOf(crop, &centre);
    t.pose = M * T_capture_crop;
    if (hide_half) {
      // Points within the crop's reach, on the side of its centre that x > centre.x.
      const Eigen::Vector3f c = (T_capture_crop.cast<float>() * centre.homogeneous()).head<3>();
      Cloud::Ptr kept(new Cloud);
      for (const auto& p : capture->points) {
        const Eigen::Vector3f d = p.getVector3fMap() - c;
        if (d.norm() < 0.6 * t.diameter && d.x() > 0) continue;
        kept->push_back(p);
      }
      kept->sensor_origin_ = capture->sensor_origin_;
      kept->sensor_orientation_ = capture->sensor_orientation_;
      capture = kept;
    }
    truth.instances.push_back(t);
  }
  capture = keepShare(*capture, keep, seed + 1);
  Cloud moved;
  for (const auto& p : capture->points) {
    const Eigen::Vector3d q = M.topLeftCorner<3, 3>() * p.getVector3fMap().cast<double>() + M.topRightCorner<3, 1>();
    moved.push_back(pcl::PointXYZ(static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z())));
  }
  const Eigen::Vector3d o = M.topLeftCorner<3, 3>() * capture->sensor_origin_.head<3>().cast<double>() + M.topRightCorner<3, 1>();
  moved.sensor_origin_ = Eigen::Vector4f(static_cast<float>(o.x()), static_cast<float>(o.y()), static_cast<float>(o.z()), 0);
  const Eigen::Quaterniond turned(Eigen::Matrix3d(M.topLeftCorner<3, 3>()) * capture->sensor_orientation_.cast<double>());
  moved.sensor_orientation_ = turned.cast<float>();
  truth.points = moved.size();
  if (!makeDirectories(out)) die("cannot make " + out);
  pcl::io::savePCDFileBinary(out + "/scene.pcd", moved);
  std::string why;
  if (!writeTruth(out + "/truth.json", truth, &why)) die(why);
  std::cerr << out << ": " << moved.size() << " points\n";
  return 0;
}
