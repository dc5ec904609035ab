/*
 * Turns the matches of one view into model instances, each a pose with its supporting
 * correspondences. groupCorrespondences appends a record to model_view and fills it by Hough
 * voting or by geometric consistency, as use_hough_ says. The Hough path first needs a reference
 * frame for each keypoint, then drops matches that cannot vote and checks the grid size before PCL
 * builds the grid. Both paths end in the same check of every pose against its own correspondences.
 */
#include "pipeline/grouping.h"

#include <climits>
#include <cmath>
#include <ctime>

#include <pcl/common/common.h>
#include <pcl/console/print.h>
#include <pcl/features/board.h>
#include <pcl/recognition/cg/geometric_consistency.h>
#include <pcl/recognition/cg/hough_3d.h>

#include "pipeline/timing.h"
#include "config/settings.h"

namespace {

using Frames = pcl::PointCloud<pcl::ReferenceFrame>;

// The nine values are the three axes of the frame, three components each.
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
pcl::CorrespondencesPtr votingCorrespondences(const SharedClouds& clouds, const Frames& model_frames,
                                              const Frames& scene_frames, const pcl::Correspondences& all) {
  pcl::CorrespondencesPtr usable(new pcl::Correspondences);
  const auto& model_kp = *clouds.model_keypoints;
  const auto& scene_kp = *clouds.scene_keypoints;
  // Without this, the centroid would be divided by zero and the bounding box taken over no points.
  if (model_kp.empty() || scene_kp.empty()) return usable;

  Eigen::Vector3f centroid = Eigen::Vector3f::Zero();
  for (const auto& p : model_kp) centroid += p.getVector3fMap();
  centroid /= static_cast<float>(model_kp.size());
  // The largest distance from the centroid to a model keypoint.
  float model_extent = 0.0f;
  for (const auto& p : model_kp) model_extent = std::max(model_extent, (p.getVector3fMap() - centroid).norm());
  Eigen::Vector4f scene_min, scene_max;
  pcl::getMinMax3D(scene_kp, scene_min, scene_max);
  // With scene keypoints from 0 to 2 along x and an extent of 0.3, votes from -0.3 to 2.3 pass.
  // Orthonormal frames keep the length of the offset, so their votes land inside apart from
  // rounding.
  const Eigen::Vector3f lo = scene_min.head<3>() - Eigen::Vector3f::Constant(model_extent);
  const Eigen::Vector3f hi = scene_max.head<3>() + Eigen::Vector3f::Constant(model_extent);

  for (const auto& c : all) {
    // Frames are looked up by keypoint index, so each list must hold one frame per keypoint;
    // houghGrouping checks this before the call.
    const auto& model_rf = model_frames[static_cast<std::size_t>(c.index_query)];
    const auto& scene_rf = scene_frames[static_cast<std::size_t>(c.index_match)];
    if (!isFinite(model_rf) || !isFinite(scene_rf)) continue;
    const Eigen::Vector3f to_centroid = centroid - model_kp[static_cast<std::size_t>(c.index_query)].getVector3fMap();
    // The offset to the centroid in the coordinates of the model keypoint's frame, one dot product
    // per axis. These numbers do not depend on how the model is turned.
    const Eigen::Vector3f local(model_rf.x_axis[0] * to_centroid[0] + model_rf.x_axis[1] * to_centroid[1] +
                                    model_rf.x_axis[2] * to_centroid[2],
                                model_rf.y_axis[0] * to_centroid[0] + model_rf.y_axis[1] * to_centroid[1] +
                                    model_rf.y_axis[2] * to_centroid[2],
                                model_rf.z_axis[0] * to_centroid[0] + model_rf.z_axis[1] * to_centroid[1] +
                                    model_rf.z_axis[2] * to_centroid[2]);
    // The same coordinates laid along the scene keypoint's axes. If the centroid lies 0.2 along
    // the model frame's x axis, a scene keypoint at (1, 0, 0) whose x axis is (0, 1, 0) votes for
    // (1, 0.2, 0).
    const Eigen::Vector3f vote = Eigen::Map<const Eigen::Vector3f>(scene_rf.x_axis) * local[0] +
                                 Eigen::Map<const Eigen::Vector3f>(scene_rf.y_axis) * local[1] +
                                 Eigen::Map<const Eigen::Vector3f>(scene_rf.z_axis) * local[2] +
                                 scene_kp[static_cast<std::size_t>(c.index_match)].getVector3fMap();
    // A NaN coordinate fails both comparisons, so such a vote is dropped too.
    if ((vote.array() >= lo.array()).all() && (vote.array() <= hi.array()).all()) usable->push_back(c);
  }
  return usable;
}

// Estimates how many cells the voting grid needs. Both keypoint clouds must hold points and
// bin_size must be positive, which houghGrouping has made sure of. With a scene span of 1 on each
// axis, a model diagonal of 0.5 and a bin of 0.1, each axis counts 2 / 0.1 + 2 = 22 cells, 10648
// in all. The product is a double, so a huge grid cannot overflow an integer.
double houghCells(const SharedClouds& clouds, double bin_size) {
  Eigen::Vector4f scene_min, scene_max;
  pcl::getMinMax3D(*clouds.scene_keypoints, scene_min, scene_max);
  double model_extent = 0.0;
  Eigen::Vector4f model_min, model_max;
  pcl::getMinMax3D(*clouds.model_keypoints, model_min, model_max);
  // The diagonal of the bounding box is at least the extent used in votingCorrespondences, so the
  // estimate covers the range of votes let through there.
  model_extent = (model_max - model_min).head<3>().norm();
  double cells = 1.0;
  for (int axis = 0; axis < 3; ++axis) cells *= (scene_max[axis] - scene_min[axis] + 2 * model_extent) / bin_size + 2;
  return cells;
}

// Each early return leaves the record without instances, and the run carries on.
void houghGrouping(const SharedClouds& clouds, const pcl::CorrespondencesConstPtr& correspondences, chave& record,
                   SceneCache& cache) {
  Frames::Ptr model_frames(new Frames);

  pcl::BOARDLocalReferenceFrameEstimation<pcl::PointXYZ, pcl::Normal, pcl::ReferenceFrame> rf_est;
  rf_est.setFindHoles(true);
  rf_est.setRadiusSearch(rf_rad_);

  rf_est.setInputCloud(clouds.model_keypoints);
  // Frames are computed at the keypoints but from the full cloud around them, so the normals here
  // are those of the full cloud, matching the search surface point for point.
  rf_est.setInputNormals(clouds.model_normals);
  rf_est.setSearchSurface(clouds.model);
  rf_est.compute(*model_frames);

  if (!cache.reuseFrames(rf_rad_)) {
    rf_est.setInputCloud(clouds.scene_keypoints);
    rf_est.setInputNormals(clouds.scene_normals);
    rf_est.setSearchSurface(clouds.scene);
    rf_est.compute(*cache.frames);
    // Set together with the radius, so that a later view asking for another rf_rad_ can be told
    // apart.
    cache.has_frames = true;
    cache.frames_radius = rf_rad_;
  }
  const Frames::Ptr scene_frames = cache.frames;

  if (model_frames->size() != clouds.model_keypoints->size() ||
      scene_frames->size() != clouds.scene_keypoints->size())
    return;  // the estimator could not run (it has said why)
  // Written as a negation so that NaN is caught as well. It must come before houghCells, which
  // divides by this size.
  if (!(cg_size_ > 0.0f)) {
    PCL_WARN("[houghGrouping] The Hough bin size must be a positive number; nothing grouped.\n");
    return;
  }
  const pcl::CorrespondencesPtr voting = votingCorrespondences(clouds, *model_frames, *scene_frames, *correspondences);
  if (voting->empty()) return;
  // Checked before recognize, which allocates the grid.
  if (houghCells(clouds, cg_size_) > kMaxHoughCells) {
    PCL_WARN("[houghGrouping] The Hough bin size is too small for the scene's extent; nothing grouped.\n");
    return;
  }

  pcl::Hough3DGrouping<pcl::PointXYZ, pcl::PointXYZ, pcl::ReferenceFrame, pcl::ReferenceFrame> clusterer;
  clusterer.setHoughBinSize(cg_size_);
  clusterer.setHoughThreshold(cg_thresh_);
  clusterer.setUseInterpolation(true);
  // Every vote counts the same, whatever the descriptor distance of its correspondence.
  clusterer.setUseDistanceWeight(false);
  clusterer.setInputCloud(clouds.model_keypoints);
  clusterer.setInputRf(model_frames);
  clusterer.setSceneCloud(clouds.scene_keypoints);
  clusterer.setSceneRf(scene_frames);
  clusterer.setModelSceneCorrespondences(voting);
  clusterer.recognize(record.poses, record.instance_correspondences);
}

// The threshold truncated toward zero (5.9 counts as 5), clamped to int.
int truncatedThreshold(float threshold) {
  // As a float, INT_MAX rounds up to 2147483648, which no longer fits an int; the next float below
  // it does. Converting a value out of range would be undefined behaviour.
  if (threshold >= static_cast<float>(INT_MAX)) return INT_MAX;
  if (threshold <= static_cast<float>(INT_MIN)) return INT_MIN;
  return static_cast<int>(threshold);
}

void geometricConsistencyGrouping(const SharedClouds& clouds, const pcl::CorrespondencesConstPtr& correspondences,
                                  chave& record) {
  start = std::clock();
  pcl::GeometricConsistencyGrouping<pcl::PointXYZ, pcl::PointXYZ> gc_clusterer;
  gc_clusterer.setGCSize(cg_size_);
  gc_clusterer.setGCThreshold(truncatedThreshold(cg_thresh_));
  gc_clusterer.setInputCloud(clouds.model_keypoints);
  gc_clusterer.setSceneCloud(clouds.scene_keypoints);
  gc_clusterer.setModelSceneCorrespondences(correspondences);
  // With no matches the record stays empty, but the timing line is still printed.
  if (!correspondences->empty()) gc_clusterer.recognize(record.poses, record.instance_correspondences);
  end = std::clock();
  printTimingLine("Time clustering:  ");
}

// PCL's groupers report a cluster whose pose their sample consensus could not
// estimate with the identity as its pose and all its correspondences. A pose
// that leaves most of its own correspondences apart by more than the grouping
// tolerance is no estimate: such instances are dropped.
void dropUnsupportedInstances(const SharedClouds& clouds, chave& record) {
  // The Hough bin size or the consistency size, whichever grouper ran, in the units of the clouds.
  const double tolerance = cg_size_;
  chave kept;
  for (std::size_t j = 0; j < record.poses.size(); ++j) {
    const Eigen::Matrix4f& T_scene_model = record.poses[j];
    // Pose j and list j belong together; the caller has made sure that both lists have the same
    // length.
    const pcl::Correspondences& corrs = record.instance_correspondences[j];
    std::size_t inliers = 0;
    for (const auto& c : corrs) {
      const Eigen::Vector3f model_point = (*clouds.model_keypoints)[static_cast<std::size_t>(c.index_query)].getVector3fMap();
      const Eigen::Vector3f scene_point = (*clouds.scene_keypoints)[static_cast<std::size_t>(c.index_match)].getVector3fMap();
      const Eigen::Vector3f moved = T_scene_model.block<3, 3>(0, 0) * model_point + T_scene_model.block<3, 1>(0, 3);
      if ((moved - scene_point).norm() <= tolerance) ++inliers;
    }
    // Fewer than three point pairs cannot fix a rigid pose. Of 10 correspondences 5 inliers are
    // enough and 4 are not; of 4, the 2 that make up half still fall short of three.
    if (T_scene_model.allFinite() && inliers >= 3 && 2 * inliers >= corrs.size()) {
      kept.poses.push_back(T_scene_model);
      // The whole list is kept, including the correspondences that missed the tolerance.
      kept.instance_correspondences.push_back(corrs);
    }
  }
  record = kept;
}

}  // namespace

void groupCorrespondences(const SharedClouds& clouds, const pcl::CorrespondencesConstPtr& correspondences,
                          std::size_t view, SceneCache& cache) {
  // The new record is model_view[view] only if views are passed in order from 0 with one call
  // each, as the loop in runPipeline does.
  model_view.push_back(chave());
  if (use_hough_) {
    houghGrouping(clouds, correspondences, model_view[view], cache);
  } else {
    geometricConsistencyGrouping(clouds, correspondences, model_view[view]);
  }
  // Both lists must stay in step whatever the grouper left behind.
  chave& record = model_view[view];
  // With unequal lengths no pose can be matched to its correspondences, so the view counts as
  // having no instances.
  if (record.poses.size() != record.instance_correspondences.size()) {
    record.poses.clear();
    record.instance_correspondences.clear();
  }
  dropUnsupportedInstances(clouds, record);
}
