#pragma once
// Every length and threshold of the robust recognition mode, derived from two
// measurements of the model: its point spacing and its size. Nothing here has a
// unit of its own, so the same recipe works for a 5 cm part scanned every 1 mm
// and a 50 cm object in millimetres.

namespace viewmatch {

struct AutoRadii {
  double resolution = 0;         // model's mean nearest-neighbour spacing (input unit); measured
  double diameter = 0;           // model's bounding-sphere diameter (input unit); measured
  double leaf = 0;               // voxel size scene and model are reduced to; max(diameter / 30, 1.5 resolution)
  double normal_radius = 0;      // normal estimation radius; 2 leaf
  double descriptor_radius = 0;  // FPFH radius; 5 leaf
  double scene_keypoint_spacing = 0;  // spacing of the scene points that get descriptors; 2 leaf
  int matches_per_keypoint = 0;  // scene descriptors matched to each model descriptor; 5
  double pair_tolerance = 0;     // two matches agree when their model and scene distances differ by less; 2 leaf
  // ... and when the cosines of the angle between their two normals, on the
  // model and in the scene, differ by less; 0.3 (no unit)
  double pair_normal_tolerance = 0;
  double min_sample_spread = 0;  // shortest model edge of a RANSAC sample; 0.1 diameter
  double inlier_distance = 0;    // a match supports a pose when its model point lands this close; 2 leaf
  int ransac_iterations = 0;     // most samples drawn per instance; 3000 (fewer once the best pose is sure)
  int min_match_inliers = 0;     // matches a pose needs to become a hypothesis; 6
  int max_hypotheses = 0;        // hypotheses drawn per model view; 4
  double icp_start_distance = 0;  // first ICP pairing distance; 3 leaf (halved down to icp_final_distance)
  double icp_final_distance = 0;  // last ICP pairing distance; 1 leaf
  int icp_iterations = 0;        // ICP iterations over all stages; 30
  double fit_distance = 0;       // a model point is explained when a scene point lies this close; 1.5 leaf
  double free_space_margin = 0;  // a visible model point this far in front of the scene surface violates it; 3 leaf
  double min_visible_fit = 0;    // least share of the visible, unoccluded model points that are explained; 0.93
  double min_evidence = 0;       // least share of all model points facing the sensor that are explained; 0.3
  double min_view_fit = 0;       // least share of a view's own visible points explained for that view to report; 0.8
  double min_view_share = 0;     // least share of a view's points on the scene for it to report an object others found; 0.5
  double max_beneath_support = 0;  // most share of the facing model points that the support plane may hide
                                  // (they would be inside the table); 0.02
  double support_min_share = 0;   // least share of the reduced scene on a plane for it to be the support; 0.2
  double support_max_beneath = 0;  // most share of the reduced scene beneath it (else it stands in front); 0.05
  // Least constraint (VisibilityCheck::constraint) of an object's explained
  // surface for the object to stand on its own; below it, only with views in
  // one frame and the agreement of the views that let others speak for it; 0.01
  double min_constraint = 0;
  double same_rotation_deg = 0;  // two poses are one object within this rotation (degrees); 10
  double same_translation = 0;   // ... and this translation; 0.05 diameter
  double conflict_distance = 0;  // two objects whose centres are closer than this cannot both stand; 0.4 diameter
};

// The recipe, after the global-registration pipelines of Rusu et al. (FPFH,
// ICRA 2009) and Buch et al. (ICRA 2013): the voxel is about a thirtieth of the
// object, so a view keeps several hundred points and a descriptor spans a
// sixth of it, but never finer than 1.5 times the measured spacing, where a
// voxel would hold a single noisy point. Every other length is a multiple of
// the voxel, every count is fixed.
// A `leaf` above 0 replaces the derived one; every length that is a multiple of
// the leaf follows it.
AutoRadii deriveAutoRadii(double model_resolution, double model_diameter, double leaf = 0);

}  // namespace viewmatch
