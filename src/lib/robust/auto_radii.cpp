#include "robust/auto_radii.h"

#include <algorithm>

namespace viewmatch {

AutoRadii deriveAutoRadii(double model_resolution, double model_diameter, double leaf) {
  AutoRadii r;
  r.resolution = model_resolution;
  r.diameter = model_diameter;
  // A thirtieth of the object keeps a view at a few hundred voxels: enough
  // points for descriptors and ICP, few enough for matching to stay cheap.
  // Below 1.5 spacings a voxel holds a single point and averages no noise.
  r.leaf = leaf > 0 ? leaf : std::max(model_diameter / 30.0, 1.5 * model_resolution);
  // Normals over about a dozen voxels: noise of a third of a voxel still gives
  // a stable plane fit (the notes measured 2 voxels at 2 mm noise).
  r.normal_radius = 2.0 * r.leaf;
  // FPFH needs the normals of the neighbours' neighbours to be distinct: a
  // radius of 5 voxels covers about a sixth of the object.
  r.descriptor_radius = 5.0 * r.leaf;
  // Scene descriptors every second voxel: every scene keypoint on an object
  // has a model voxel within one leaf, and the scene side costs a quarter.
  r.scene_keypoint_spacing = 2.0 * r.leaf;
  r.matches_per_keypoint = 5;
  // A scene keypoint is up to a leaf from its model counterpart, on each end.
  r.pair_tolerance = 2.0 * r.leaf;
  // Normals by radius 2 leaf differ by up to about 15 degrees between a model
  // voxel and the scene point a leaf away on a curved surface; at 45 degrees
  // between the two normals that moves the cosine by about 0.2.
  r.pair_normal_tolerance = 0.3;
  r.min_sample_spread = 0.1 * model_diameter;
  r.inlier_distance = 2.0 * r.leaf;
  r.ransac_iterations = 3000;
  r.min_match_inliers = 6;
  // Four poses per view: on the benchmark (and on scenes of five and eight
  // touching instances) a fifth and sixth found no object and no view's
  // report that the first four and the other views' agreement did not, and
  // each costs a sixth of the view's time.
  r.max_hypotheses = 4;
  r.icp_start_distance = 3.0 * r.leaf;
  r.icp_final_distance = 1.0 * r.leaf;
  r.icp_iterations = 30;
  r.fit_distance = 1.5 * r.leaf;
  r.free_space_margin = 3.0 * r.leaf;
  r.min_visible_fit = 0.93;
  r.min_evidence = 0.3;
  r.max_beneath_support = 0.02;
  r.support_min_share = 0.2;
  r.support_max_beneath = 0.05;
  r.min_view_fit = 0.8;
  // A view sees an object when the scene shows at least half of its surface.
  r.min_view_share = 0.5;
  // A plane or a sphere gives 0 up to noise; the least constrained right
  // object of the benchmark (a half-hidden bunny) gives 0.03.
  r.min_constraint = 0.01;
  r.same_rotation_deg = 10.0;
  // Poses of one object agree to a few voxels whatever its size: a small
  // object spans few voxels, so a share of its diameter alone would be finer
  // than ICP can settle.
  r.same_translation = std::max(0.05 * model_diameter, 1.5 * r.leaf);
  r.conflict_distance = 0.4 * model_diameter;
  return r;
}

}  // namespace viewmatch
