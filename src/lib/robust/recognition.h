#pragma once
// The robust recognition mode end to end: radii from the model views, the scene
// prepared once, hypotheses per view, verification, and the distinct objects.

#include <functional>
#include <vector>

#include "robust/auto_radii.h"
#include "robust/hypotheses/ransac.h"
#include "robust/matching/matches.h"
#include "robust/objects/object_score.h"
#include "robust/objects/prepared_object.h"
#include "robust/scene/preparation.h"
#include "robust/verification/verification.h"

namespace viewmatch {

struct RobustOptions {
  unsigned seed = 42;           // RANSAC seed (view v uses seed + v); 42
  int min_supporting_views = 1;  // searching views whose own matches must find an object (counts only when
                                 // at least that many views search); 1
  // Objects scoring below this are not reported (nor are the views' instances
  // of them). The score estimates the probability that the pose is right
  // (object_score.h); the default kept 99 % of the benchmark's reported
  // objects correct on the seeds it was not chosen on.
  double min_score = kDefaultMinObjectScore;
  ObjectScoreModel score_model = defaultObjectScoreModel();
  // With a shared frame, every view whose own matches missed an object is
  // tested at the object's pose, when the matches of at least
  // `min_views_to_propagate` views, and of at least `min_share_to_propagate`
  // of all views, found it: their agreement is what lets other views speak
  // for the object. The share asks for more agreement as the views grow in
  // number, as chance agreements on a wrong pose grow with the views tried
  // (over the benchmark's seeds, true objects are found by 3 to 26 of 41
  // views and false ones by 1 or 2; a small object by as few as 1, which is
  // why an object is not dropped for it). An object too few views found is
  // reported by those views alone. 2 and 0.07
  bool propagate = true;
  int min_views_to_propagate = 2;
  double min_share_to_propagate = 0.07;
  bool refine_finely = true;     // align the reported poses again at a third of the voxel; true
  // With a shared frame and more views than this, only this many views, spread
  // over the directions they were taken from, search for poses (matching,
  // RANSAC, verification), and only they vote for objects. Every other view
  // then tests the objects they found: it reports one when its own matches
  // agree with the pose (as many as RANSAC asks of a pose) and its
  // verification accepts it there. 0: every view searches. 16
  int search_views = 16;
  // With a shared frame, poses also from point-pair voting over the object's
  // whole surface (point_pair_voting.h), which needs no descriptor matches:
  // the clusters with the most votes, at most this many, each verified with
  // the view taken from nearest the direction the scene's sensor sees the pose
  // from. Such a pose counts no view as having found it; the object keeps its
  // votes. 0: no voting. 8
  int voted_poses = 8;
  // Refine, score and merge the hypotheses (true); false reports every
  // hypothesis as found, unrefined, and lists no objects.
  bool verify = true;
  // When not empty, the poses to verify for each view (one list per view),
  // used instead of matching and RANSAC: hypotheses from another method.
  std::vector<std::vector<Hypothesis>> given_hypotheses;
  // Called after each view's hypotheses (from one thread at a time) with the
  // number of views done so far.
  std::function<void(std::size_t done)> on_view_done;
  // Keep what the stages passed on to each other in RobustResult::trace (the
  // searching views' matches and poses, every merged object and what became
  // of it): for finding where a known object was lost. The result is
  // otherwise the same.
  bool trace = false;
};

struct RobustViewResult {
  std::size_t points = 0;                     // of the model view
  double resolution = 0;                      // measured on the full view
  std::size_t keypoints = 0;                  // reduced points with a descriptor
  int matches = 0;                            // descriptor matches
  int hypotheses = 0;                         // RANSAC hypotheses verified
  std::vector<VerifiedInstance> instances;    // accepted, one per object, best score first
};

// Wall-clock seconds per stage.
struct RobustTimings {
  double scene = 0;       // prepareScene
  double views = 0;       // prepareView for every view, and the object surface
  double hypotheses = 0;  // matching, RANSAC and verification of every view
  double reporting = 0;   // merging and each view's report (with propagation)
  // The split of `hypotheses`, in processor seconds summed over the threads
  // that share it (so together about twice its wall time on two idle cores).
  double matching = 0, ransac = 0, verification = 0;
  double voting = 0;  // point-pair voting and the verification of its poses (processor seconds)
  double fine = 0;  // the part of `reporting` spent aligning the reported poses at the fine voxel
};

// What became of an object the accepted instances merged into.
enum class ObjectFate {
  unconstrained,  // its fit leaves a motion free, and too few views agree on it to stand anyway
  too_few_views,  // fewer searching views found it than RobustOptions::min_supporting_views
  conflict,       // a better-scored object stands in its place (dropConflicts)
  low_score,      // scored below RobustOptions::min_score
  reported,
};

const char* fateName(ObjectFate fate);

// The stages' intermediate results (RobustOptions::trace).
struct RobustTrace {
  std::vector<char> searching;                      // per view: 1 when it searched for poses
  std::vector<std::vector<Match>> matches;          // per view: a searching view's descriptor matches
  // Per view: RANSAC's poses (or the given ones) in the order found, before
  // refinement. RobustResult::candidates verifies them in the same order,
  // view after view, then the voted poses (votes > 0).
  std::vector<std::vector<Hypothesis>> hypotheses;
  // Every merged object, scored, with its pose before the fine alignment:
  // those the standing rules dropped first, then the others best first.
  struct Merged {
    Object object;
    ObjectFate fate = ObjectFate::reported;
  };
  std::vector<Merged> merged;
};

struct RobustResult {
  std::size_t scene_keypoints = 0;  // reduced scene points with a descriptor
  RobustTimings timings;
  AutoRadii radii;
  ObjectSurface surface;
  std::vector<RobustViewResult> views;  // one per model view, in input order
  std::vector<Object> objects;    // distinct objects, best score first
  std::vector<VerifiedInstance> candidates;  // every verified hypothesis, accepted or not (for tuning)
  RobustTrace trace;                         // empty unless RobustOptions::trace
};

// Radii for a set of views: the median of their spacings and the largest of
// their diameters, so one leaf serves every view and the scene is prepared once.
AutoRadii deriveAutoRadii(const std::vector<ModelViewInput>& views);

RobustResult recognizeRobust(const pcl::PointCloud<pcl::PointXYZ>::ConstPtr& scene, const Eigen::Vector3f& sensor_origin,
                             const std::vector<ModelViewInput>& views, const RobustOptions& options = RobustOptions());

// The same with radii given (for instance from deriveAutoRadii and then changed).
RobustResult recognizeRobust(const pcl::PointCloud<pcl::PointXYZ>::ConstPtr& scene, const Eigen::Vector3f& sensor_origin,
                             const std::vector<ModelViewInput>& views, const AutoRadii& radii,
                             const RobustOptions& options);

// Which of the object's views search for poses (1) when `count` of them do
// (RobustOptions::search_views): the views taken from directions farthest
// apart as seen from the object's centre, picked one at a time, the first view
// first; between directions alike, the view farthest in order from those
// picked. All when `count` is 0 or not fewer than the views.
std::vector<char> searchingViews(const PreparedObject& object, int count);

// What `object`'s views are before a scene is searched: each view's points,
// spacing and keypoints, the object's radii and surface, and no match.
RobustResult unsearchedResult(const PreparedObject& object);

// One prepared object in a prepared scene (prepared with the object's radii's
// leaf, normal, descriptor and keypoint lengths). `scene` is the full-resolution
// scene the fine alignment reads. Timings.views is left 0: nothing is prepared.
// Const in everything it reads: several threads may recognise at once.
RobustResult recognizePrepared(const PreparedScene& prepared, const pcl::PointCloud<pcl::PointXYZ>& scene,
                               const PreparedObject& object, const RobustOptions& options);

// Where objects of two kinds claim one place (centres closer than the smaller
// of their conflict distances), the better score stands; each kind has
// already settled its own. The objects kept, over all `results`, best first:
// which result, and which of its objects.
struct KeptObject {
  std::size_t result = 0, index = 0;
};
std::vector<KeptObject> keepAcrossObjects(const std::vector<RobustResult>& results);

// Whether a scene prepared with `a` serves an object prepared with `b`.
bool sameScenePreparation(const AutoRadii& a, const AutoRadii& b);

}  // namespace viewmatch
