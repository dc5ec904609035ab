#pragma once
// The score of a recognised object: an estimate of the probability that its
// pose is right, calibrated on the recognition benchmark (synthetic scenes and
// real depth-camera captures), so that a threshold on it is a measured
// precision.

#include <cstddef>

#include <viewmatch/robust/recognizer.h>

#include "robust/verification/verification.h"

namespace viewmatch {

// The weights of a logistic model of P(pose right) over what the verifier
// measured of an object. Fitted by scripts/bench-calibrate.sh on one set of
// benchmark seeds and checked on others.
struct ObjectScoreModel {
  double bias = 0;
  double evidence = 0;          // x the share of the surface's facing points explained
  double normal_agreement = 0;  // x the share of those whose normals agree with the scene's
  double log_found_by = 0;      // x ln(views whose own matches found the object)
  double found_share = 0;       // x those views' share of all views
  double single_view = 0;       // x 1 when the object has a single model view
  // x the share of the surface's non-planar facing points (edges, corners,
  // curves) explained with agreeing normals (VisibilityCheck::nonPlanarEvidence;
  // where fewer than ten face the sensor, the share of all facing points
  // explained with agreeing normals)
  double non_planar = 0;
  double outline_free = 0;  // x the share of the outline past which the scene does not go on
  // x the point-pair votes of the pose against those its explained surface
  // would give (Object::vote_share), 0 when voting did not find it
  double vote_share = 0;
};

// The least score of a reported object, unless the caller says otherwise.
constexpr double kDefaultMinObjectScore = 0.7;

// The model the recommended mode reports with.
ObjectScoreModel defaultObjectScoreModel();

// `object`'s score in [0, 1], for `view_count` model views in all. Views
// agree on a pose only when they share one frame (`shared_frame`); in frames
// of their own, views that found something at one place are no agreement, and
// the object counts as found by one.
double objectScore(const Object& object, std::size_t view_count, bool shared_frame, const ObjectScoreModel& model);

// What the score weighed, as the library's results give it, and back (the
// command line writes its documents from a VisibilityCheck).
ObjectEvidence evidenceOf(const VisibilityCheck& check);
VisibilityCheck visibilityOf(const ObjectEvidence& evidence);

}  // namespace viewmatch
