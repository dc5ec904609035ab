#include "robust/objects/object_score.h"

#include <algorithm>
#include <cmath>

namespace viewmatch {

ObjectScoreModel defaultObjectScoreModel() {
  // One logistic fit of the terms on the many-shapes benchmark's fitting
  // objects only (scripts/score_fit.py --features evidence,normal_agreement,
  // log_found_by,found_share,non_planar,outline_free,vote_share --fixed
  // found_share=1.949; 16 shapes, 116 objects reported at score 0, 49 of them
  // right), with this search: the views that found the object, its surface's
  // evidence where the sensor sees it, the non-planar evidence and the
  // outline (a part laid on a box or a wall has its flat faces explained, not
  // its edges and curves, and the larger surface goes on past its outline),
  // and the share of the votes its explained surface would give that
  // point-pair voting gave it. Reported on the held-out shapes and the real
  // frames (docs/benchmarks.md).
  ObjectScoreModel m;
  m.bias = -5.559;
  m.evidence = 1.156;
  m.normal_agreement = 0.058;
  m.log_found_by = 2.220;
  m.non_planar = 1.186;
  m.outline_free = 1.628;
  m.vote_share = 0.575;
  // The benchmark's objects all search with 16 views, so it cannot weigh the
  // share of the views that found an object, nor an object of one view:
  // both were fitted on objects of 2 to 41 views (real captures and sparse
  // view sets). The share keeps its weight; the single view's term is set so
  // that such an object's logit stays where it was, within half a unit over
  // the range of its evidence.
  m.found_share = 1.949;
  m.single_view = 1.6;
  return m;
}

double objectScore(const Object& object, std::size_t view_count, bool shared_frame, const ObjectScoreModel& model) {
  const double found_by = shared_frame ? static_cast<double>(std::max<std::size_t>(object.views.size(), 1)) : 1.0;
  const double views = static_cast<double>(std::max<std::size_t>(view_count, 1));
  const VisibilityCheck& c = object.surface_check;
  const double non_planar = c.nonPlanarEvidence() >= 0
                                ? c.nonPlanarEvidence()
                                : (c.facing > 0 ? static_cast<double>(c.aligned) / c.facing : 0.0);
  const double outline_free = c.outline > 0 ? 1.0 - c.outlineContinued() : 1.0;
  const double z = model.bias + model.evidence * c.evidence() + model.non_planar * non_planar +
                   model.outline_free * outline_free + model.normal_agreement * c.normalAgreement() +
                   model.log_found_by * std::log(found_by) + model.found_share * found_by / views +
                   model.single_view * (view_count == 1 ? 1.0 : 0.0) + model.vote_share * object.vote_share;
  return 1.0 / (1.0 + std::exp(-std::max(std::min(z, 40.0), -40.0)));
}

// One table of the fields that correspond, read both ways.
namespace {
template <typename Check, typename Evidence>
void pairFields(Check& c, Evidence& e, bool to_evidence) {
  const auto pair = [to_evidence](auto& from_check, auto& from_evidence) {
    if (to_evidence) from_evidence = from_check;
    else from_check = from_evidence;
  };
  pair(c.facing, e.facing);
  pair(c.inliers, e.explained);
  pair(c.aligned, e.normals_agree);
  pair(c.violations, e.seen_through);
  pair(c.occluded, e.occluded);
  pair(c.unexplained, e.unexplained);
  pair(c.non_planar_facing, e.non_planar_facing);
  pair(c.non_planar_explained, e.non_planar_explained);
  pair(c.constraint, e.constraint);
  pair(c.outline, e.outline);
  pair(c.outline_continued, e.outline_continued);
}
}  // namespace

ObjectEvidence evidenceOf(const VisibilityCheck& check) {
  VisibilityCheck c = check;
  ObjectEvidence e;
  pairFields(c, e, true);
  return e;
}

VisibilityCheck visibilityOf(const ObjectEvidence& evidence) {
  ObjectEvidence e = evidence;
  VisibilityCheck c;
  pairFields(c, e, false);
  return c;
}

}  // namespace viewmatch
