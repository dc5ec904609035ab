#include "robust/objects/object_score.h"

#include <algorithm>
#include <cmath>

namespace viewmatch {

ObjectScoreModel defaultObjectScoreModel() {
  // The terms of the views that found the object and of its surface's
  // evidence: fitted on the benchmark's scenes with seed offset 100 (32
  // objects, 7 of them false): false objects were found by one or two views'
  // own matches among 21 or 41, and where they touch the scene the normals
  // disagree.
  ObjectScoreModel m;
  m.bias = -3.098;
  m.evidence = 0.684;
  m.normal_agreement = 1.076;
  m.log_found_by = 2.158;
  m.found_share = 1.949;
  m.single_view = 1.737;
  // Then, as a correction of that score, the non-planar evidence and the
  // outline (scripts/score_fit.py --features non_planar,outline_free --fixed
  // old_logit=1), fitted on the many-shapes benchmark's fitting objects only
  // (16 shapes; 72 objects reported at score 0, 40 of them right) and
  // reported on its held-out shapes and real frames: a part laid on a box or
  // a wall has its flat faces explained, not its edges and curves, and the
  // larger surface goes on past its outline.
  m.bias += -2.663;
  m.non_planar = 0.857;
  m.outline_free = 1.508;
  // And as a correction of that, the share of the votes a pose's explained
  // surface would give that point-pair voting gave it (--features vote_share
  // --fixed old_logit=1, on the same fitting objects: 82 objects at score 0,
  // 40 right): a right pose gathers a third to all of them, a pose on
  // clutter a fifth or less.
  m.bias += -0.120;
  m.vote_share = 0.641;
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
