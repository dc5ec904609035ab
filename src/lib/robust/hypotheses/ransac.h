#pragma once
// Pose hypotheses of a model view in the scene from its descriptor matches:
// multi-instance RANSAC, and the support of a pose given from elsewhere.

#include <vector>

#include <Eigen/Core>
#include <pcl/correspondence.h>

#include "robust/auto_radii.h"
#include "robust/matching/matches.h"
#include "robust/scene/preparation.h"

namespace viewmatch {

struct Hypothesis {
  Eigen::Matrix4f T_scene_model = Eigen::Matrix4f::Identity();
  int inliers = 0;  // distinct model keypoints whose matches agree with the pose
  pcl::Correspondences correspondences;  // those matches: view keypoint (query) to scene keypoint (match)
};

// Poses of the view in the scene: RANSAC over 3-match samples drawn among
// matches whose pairwise distances and angles between normals agree (Buch et
// al., ICRA 2013, prerejection), a model keypoint's matches to one place of
// the scene (within the pair tolerance) counted once,
// repeated on the matches left after each found pose, so a view can yield
// several instances. Seeded: the same input gives the same hypotheses.
std::vector<Hypothesis> generateHypotheses(const PreparedScene& scene, const PreparedView& view,
                                           const std::vector<Match>& matches, const AutoRadii& radii,
                                           unsigned seed = 42);

// The matches a given pose explains, counted as generateHypotheses counts a
// pose it found: the distinct model keypoints whose scene partners the pose
// places within radii.inlier_distance. `distinct` are the view's matches with
// each scene place of a keypoint once (distinctPlaces with radii.pair_tolerance).
Hypothesis supportAt(const PreparedScene& scene, const PreparedView& view, const std::vector<Match>& distinct,
                     const Eigen::Matrix4f& T_scene_model, const AutoRadii& radii);

}  // namespace viewmatch
