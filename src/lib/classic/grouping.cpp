#include <climits>
#include <cmath>

#include <pcl/common/common.h>
#include <pcl/console/print.h>
#include <pcl/recognition/cg/geometric_consistency.h>
#include <pcl/recognition/cg/hough_3d.h>
// The groupers' code, compiled here rather than taken from libpcl_recognition,
// which would bring PCL's I/O library and VTK to every program using ours (the
// Hough voting space is in hough_space.cpp).
#include <pcl/recognition/impl/cg/geometric_consistency.hpp>
#include <pcl/recognition/impl/cg/hough_3d.hpp>

#include <viewmatch/classic/stages.h>

namespace viewmatch {
namespace {

// Upper bound on the cells of a Hough voting grid; PCL allocates the whole grid.
constexpr double kMaxHoughCells = 16.0 * 1024 * 1024;

using PoseList = std::vector<Eigen::Matrix4f, Eigen::aligned_allocator<Eigen::Matrix4f>>;

Instances toInstances(const PoseList& poses, const std::vector<pcl::Correspondences>& correspondences) {
  Instances instances;
  // Both lists must be in step whatever the grouper left behind.
  if (poses.size() != correspondences.size()) return instances;
  for (std::size_t i = 0; i < poses.size(); ++i) {
    Instance instance;
    instance.T_scene_model = poses[i];
    instance.correspondences = correspondences[i];
    instances.push_back(instance);
  }
  return instances;
}

bool isFinite(const pcl::ReferenceFrame& rf) {
  for (int k = 0; k < 9; ++k)
    if (!std::isfinite(rf.rf[k])) return false;
  return true;
}

// The correspondences that can vote: both keypoints have a finite reference
// frame, and the vote (where the correspondence puts the model keypoints'
// centroid in the scene, computed as PCL's grouper does) lies within the
// scene's bounding box widened by the model keypoints' extent. A vote outside it
// cannot belong to an instance, and PCL's voting grid spans every vote, so one
// far vote could make the grid arbitrarily large.
pcl::CorrespondencesPtr votingCorrespondences(const Cloud& model_kp, const Frames& model_frames,
                                              const Cloud& scene_kp, const Frames& scene_frames,
                                              const pcl::Correspondences& all) {
  pcl::CorrespondencesPtr usable(new pcl::Correspondences);
  if (model_kp.empty() || scene_kp.empty()) return usable;

  Eigen::Vector3f centroid = Eigen::Vector3f::Zero();
  for (const auto& p : model_kp) centroid += p.getVector3fMap();
  centroid /= static_cast<float>(model_kp.size());
  float model_extent = 0.0f;
  for (const auto& p : model_kp) model_extent = std::max(model_extent, (p.getVector3fMap() - centroid).norm());
  Eigen::Vector4f scene_min, scene_max;
  pcl::getMinMax3D(scene_kp, scene_min, scene_max);
  const Eigen::Vector3f lo = scene_min.head<3>() - Eigen::Vector3f::Constant(model_extent);
  const Eigen::Vector3f hi = scene_max.head<3>() + Eigen::Vector3f::Constant(model_extent);

  for (const auto& c : all) {
    const auto& model_rf = model_frames[static_cast<std::size_t>(c.index_query)];
    const auto& scene_rf = scene_frames[static_cast<std::size_t>(c.index_match)];
    if (!isFinite(model_rf) || !isFinite(scene_rf)) continue;
    const Eigen::Vector3f to_centroid = centroid - model_kp[static_cast<std::size_t>(c.index_query)].getVector3fMap();
    const Eigen::Vector3f local(model_rf.x_axis[0] * to_centroid[0] + model_rf.x_axis[1] * to_centroid[1] +
                                    model_rf.x_axis[2] * to_centroid[2],
                                model_rf.y_axis[0] * to_centroid[0] + model_rf.y_axis[1] * to_centroid[1] +
                                    model_rf.y_axis[2] * to_centroid[2],
                                model_rf.z_axis[0] * to_centroid[0] + model_rf.z_axis[1] * to_centroid[1] +
                                    model_rf.z_axis[2] * to_centroid[2]);
    const Eigen::Vector3f vote = Eigen::Map<const Eigen::Vector3f>(scene_rf.x_axis) * local[0] +
                                 Eigen::Map<const Eigen::Vector3f>(scene_rf.y_axis) * local[1] +
                                 Eigen::Map<const Eigen::Vector3f>(scene_rf.z_axis) * local[2] +
                                 scene_kp[static_cast<std::size_t>(c.index_match)].getVector3fMap();
    if ((vote.array() >= lo.array()).all() && (vote.array() <= hi.array()).all()) usable->push_back(c);
  }
  return usable;
}

double houghCells(const Cloud& model_keypoints, const Cloud& scene_keypoints, double bin_size) {
  Eigen::Vector4f scene_min, scene_max;
  pcl::getMinMax3D(scene_keypoints, scene_min, scene_max);
  double model_extent = 0.0;
  Eigen::Vector4f model_min, model_max;
  pcl::getMinMax3D(model_keypoints, model_min, model_max);
  model_extent = (model_max - model_min).head<3>().norm();
  double cells = 1.0;
  for (int axis = 0; axis < 3; ++axis) cells *= (scene_max[axis] - scene_min[axis] + 2 * model_extent) / bin_size + 2;
  return cells;
}

}  // namespace

Instances groupByHough(const Cloud::ConstPtr& model_keypoints, const Frames::ConstPtr& model_frames,
                       const Cloud::ConstPtr& scene_keypoints, const Frames::ConstPtr& scene_frames,
                       const pcl::Correspondences& correspondences, const GroupingParams& params) {
  if (model_frames->size() != model_keypoints->size() || scene_frames->size() != scene_keypoints->size())
    return {};  // the frames could not be estimated (the estimator has said why)
  if (!(params.cg_size > 0.0f)) {
    PCL_WARN("[houghGrouping] The Hough bin size must be a positive number; nothing grouped.\n");
    return {};
  }
  const pcl::CorrespondencesPtr voting =
      votingCorrespondences(*model_keypoints, *model_frames, *scene_keypoints, *scene_frames, correspondences);
  if (voting->empty()) return {};
  if (houghCells(*model_keypoints, *scene_keypoints, params.cg_size) > kMaxHoughCells) {
    PCL_WARN("[houghGrouping] The Hough bin size is too small for the scene's extent; nothing grouped.\n");
    return {};
  }

  pcl::Hough3DGrouping<pcl::PointXYZ, pcl::PointXYZ, pcl::ReferenceFrame, pcl::ReferenceFrame> clusterer;
  clusterer.setHoughBinSize(params.cg_size);
  clusterer.setHoughThreshold(params.cg_thresh);
  clusterer.setUseInterpolation(true);
  clusterer.setUseDistanceWeight(false);
  clusterer.setInputCloud(model_keypoints);
  clusterer.setInputRf(model_frames);
  clusterer.setSceneCloud(scene_keypoints);
  clusterer.setSceneRf(scene_frames);
  clusterer.setModelSceneCorrespondences(voting);
  PoseList poses;
  std::vector<pcl::Correspondences> clustered;
  clusterer.recognize(poses, clustered);
  return toInstances(poses, clustered);
}

int truncatedThreshold(float threshold) {
  if (threshold >= static_cast<float>(INT_MAX)) return INT_MAX;
  if (threshold <= static_cast<float>(INT_MIN)) return INT_MIN;
  return static_cast<int>(threshold);
}

Instances groupByConsistency(const Cloud::ConstPtr& model_keypoints, const Cloud::ConstPtr& scene_keypoints,
                             const pcl::Correspondences& correspondences, const GroupingParams& params) {
  if (correspondences.empty()) return {};
  pcl::GeometricConsistencyGrouping<pcl::PointXYZ, pcl::PointXYZ> gc_clusterer;
  gc_clusterer.setGCSize(params.cg_size);
  gc_clusterer.setGCThreshold(truncatedThreshold(params.cg_thresh));
  gc_clusterer.setInputCloud(model_keypoints);
  gc_clusterer.setSceneCloud(scene_keypoints);
  gc_clusterer.setModelSceneCorrespondences(
      pcl::CorrespondencesConstPtr(new pcl::Correspondences(correspondences)));
  PoseList poses;
  std::vector<pcl::Correspondences> clustered;
  gc_clusterer.recognize(poses, clustered);
  return toInstances(poses, clustered);
}

// PCL's groupers report a cluster whose pose their sample consensus could not
// estimate with the identity as its pose and all its correspondences. A pose
// that leaves most of its own correspondences apart by more than the grouping
// tolerance is no estimate: such instances are dropped.
Instances dropUnsupportedInstances(const Instances& instances, const Cloud& model_keypoints,
                                   const Cloud& scene_keypoints, double tolerance) {
  Instances kept;
  for (const Instance& instance : instances) {
    const Eigen::Matrix4f& T_scene_model = instance.T_scene_model;
    const pcl::Correspondences& corrs = instance.correspondences;
    std::size_t inliers = 0;
    for (const auto& c : corrs) {
      const Eigen::Vector3f model_point = model_keypoints[static_cast<std::size_t>(c.index_query)].getVector3fMap();
      const Eigen::Vector3f scene_point = scene_keypoints[static_cast<std::size_t>(c.index_match)].getVector3fMap();
      const Eigen::Vector3f moved = T_scene_model.block<3, 3>(0, 0) * model_point + T_scene_model.block<3, 1>(0, 3);
      if ((moved - scene_point).norm() <= tolerance) ++inliers;
    }
    if (T_scene_model.allFinite() && inliers >= 3 && 2 * inliers >= corrs.size()) kept.push_back(instance);
  }
  return kept;
}

}  // namespace viewmatch
