#pragma once
// Hypothesis verification of the robust mode: ICP refinement, fitness, and the
// visibility evidence of the scene's sensor (explained points, free-space
// violations), then merging of instances into distinct objects. The
// definitions: verification.cpp, point_to_plane.cpp (the ICP) and
// object_surface.cpp here, ../objects/merging.cpp.

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <pcl/correspondence.h>

#include "robust/scene/preparation.h"

namespace viewmatch {

// The object's whole surface, when the model views share one object frame.
struct ObjectSurface {
  bool shared_frame = false;                     // measured: the views lie on each other's surfaces
  double shared_share = 0;                       // median share of a view's points found on the other views
  pcl::PointCloud<pcl::PointNormal>::Ptr cloud;  // union of the views at radii.leaf, outward normals; set when shared
  Eigen::Vector3f centre = Eigen::Vector3f::Zero();  // of the union's bounding sphere (shared) or unused
  // Views left out of `cloud` although the others share a frame: they lie on
  // no surface of the others (another object's views among this one's).
  // Ascending, each with the share of its points that lie on that surface.
  // Known where the surface is built, not kept in prepared files.
  std::vector<std::size_t> set_aside;
  std::vector<double> set_aside_share;
  std::size_t largest_group = 0;  // views in the largest group that overlap one another
  // The views lie on each other's surfaces, but in groups of which none holds
  // two thirds of them: several frames, none the object's (not shared).
  bool split_frames = false;
  // Per point of `cloud`: 1 where the surface around it is not flat (an edge,
  // a corner, a tightly curved patch), else 0. Derived from `cloud`
  // (markNonPlanar), not kept in prepared files.
  std::vector<std::uint8_t> non_planar;
};

// A point of an object's surface is on a flat patch when its neighbours
// within this many voxels all have normals within kNonPlanarMaxAngleDeg of
// its own and lie on its tangent plane within half a voxel.
constexpr double kNonPlanarRadiusLeaves = 2.0;
constexpr double kNonPlanarMaxAngleDeg = 25.0;

// Which points of an object's surface lie where it is not flat
// (ObjectSurface::non_planar).
std::vector<std::uint8_t> markNonPlanar(const pcl::PointCloud<pcl::PointNormal>& cloud, const AutoRadii& radii);

// Views are linked when this share of each one's points lies on the other's
// surface (on its tangent planes, facing the same way); they share a frame
// when a median view has this share of points near the others.
constexpr double kLinkedShare = 0.25;
constexpr double kSharedShare = 0.5;
// Groups of views are one object seen from two sides when this share of one
// group's points lies within two voxels of the other's, whichever way they face.
constexpr double kOtherSideShare = 0.8;

// Tells from the data whether the views share one frame: in that case nearly
// every point of a view has a point of another view within two voxels, as
// views from neighbouring directions overlap, and the views overlap in one
// chain. Views outside the chain that holds two thirds of them or more are
// set aside; without such a chain, the views share no frame. Builds the union
// of the views that share the frame.
ObjectSurface buildObjectSurface(const std::vector<PreparedView>& views, const AutoRadii& radii);

// What a caller tells about a surface: for each view set aside, one line (in
// the order of `set_aside`); for split frames, one line for the object; none
// otherwise.
std::vector<std::string> setAsideNotes(const ObjectSurface& surface);
std::string splitFramesNote(const ObjectSurface& surface, std::size_t views);

// What the scene's sensor says about model points placed by a pose.
struct VisibilityCheck {
  int facing = 0;       // points facing the sensor and not hidden by the model itself
  int inliers = 0;      // ... with a scene point within radii.fit_distance
  int occluded = 0;     // ... behind the scene's surface (something else is in front)
  int violations = 0;   // ... in front of the scene's surface by radii.free_space_margin: seen through
  int unexplained = 0;  // ... neither (near the surface in range but no scene point close)
  int unknown = 0;      // ... where the sensor has no return
  int beneath_support = 0;  // occluded ones that the support plane hides: inside the table
  // How well the explained points pin the pose down: the smallest over the
  // largest eigenvalue of their point-to-plane normal matrix (rotations about
  // their centroid, scaled by their spread, so all six motions share a unit).
  // Near 0 when a motion leaves them on the surface: a plane slides, a
  // cylinder turns (Gelfand et al., "Geometrically stable sampling for the
  // ICP algorithm", 3DIM 2003). 0 with fewer than six explained points, and
  // unless checkVisibility is asked for it.
  double constraint = 0;
  int aligned = 0;  // explained points whose normal agrees with the scene's nearest point's (within 30 degrees)
  // Of the facing points where the object's surface is not flat (counted
  // only when checkVisibility is given the marks): how many, and how many of
  // them are explained with agreeing normals. A part laid on a box or a wall
  // has its flat faces explained by the larger surface, not its edges and
  // curves.
  int non_planar_facing = 0;
  int non_planar_explained = 0;
  // The object's outline in the scene's image, measured with the
  // constraint: pixel edges where the object's silhouette ends, and how many
  // of them have the scene's surface going on past it, on the object's
  // tangent plane there and at its depth. A part laid on a larger surface (a
  // washer on a plate, a face on a wall) has its outline continued all
  // round; an object in front of others, only where it stands on them.
  int outline = 0;
  int outline_continued = 0;
  double outlineContinued() const { return outline > 0 ? static_cast<double>(outline_continued) / outline : 0.0; }
  // Share of the facing non-planar points explained with agreeing normals;
  // -1 when fewer than ten of them face the sensor.
  double nonPlanarEvidence() const {
    return non_planar_facing >= 10 ? static_cast<double>(non_planar_explained) / non_planar_facing : -1.0;
  }
  // Share of the explained points whose normals agree with the scene's.
  double normalAgreement() const { return inliers > 0 ? static_cast<double>(aligned) / inliers : 0.0; }
  // Share of the points the sensor should have seen that it did see there.
  double visibleFit() const {
    const int seen = inliers + violations + unexplained;
    return seen > 0 ? static_cast<double>(inliers) / seen : 0.0;
  }
  // Share of the facing points that are explained: low when the pose hides the
  // model behind other surfaces (or inside them).
  double evidence() const { return facing > 0 ? static_cast<double>(inliers) / facing : 0.0; }
};

// Smallest over largest eigenvalue of the point-to-plane normal matrix of
// points `p` with unit normals `n` (VisibilityCheck::constraint); 0 for fewer
// than six points.
double fitConstraint(const std::vector<Eigen::Vector3f>& p, const std::vector<Eigen::Vector3f>& n);

// `with_constraint` also measures VisibilityCheck::constraint (an eigen
// decomposition over the explained points) and the outline: wanted for the
// few objects, not for every hypothesis.
// `non_planar` (one entry per model point, ObjectSurface::non_planar) counts
// the non-planar evidence.
VisibilityCheck checkVisibility(const PreparedScene& scene, const pcl::PointCloud<pcl::PointNormal>& model,
                                const Eigen::Matrix4f& T_scene_model, const AutoRadii& radii,
                                bool with_constraint = false, const std::vector<std::uint8_t>* non_planar = nullptr);

// How an ICP run pairs points and when it stops.
struct IcpSchedule {
  double start_distance = 0;    // first pairing distance, halved twice down to...
  double final_distance = 0;    // ... the last one
  int iterations = 0;           // over all three stages
  double min_normal_dot = -2;   // pairs whose normals (model turned by the pose) agree less are skipped; -2: none
  double still_translation = 0;  // converged when a step at the last distance moves less...
  double still_rotation = 1e-5;  // ... and turns less (radians)
  bool next_stage_when_still = false;  // a still step before the last distance moves on to the next one
  // Linearise rotations about the model's centroid and bound each step by the
  // pairing distance. Off, rotations are linearised about the scene's origin,
  // which for a small object far from it lets the pose drift: an unstable
  // alignment that the verifier's thresholds were chosen with (it pushes
  // wrong hypotheses out of acceptance as well as some right ones).
  bool about_centroid = false;
};

// Point-to-plane ICP (Chen and Medioni, 1992) of `model` against `target`,
// whose nearest points `grid` finds (its max distance at least the schedule's
// start), from `T_scene_model`.
Eigen::Matrix4f alignPointToPlane(const pcl::PointCloud<pcl::PointNormal>& target, const PointGrid& grid,
                                  const pcl::PointCloud<pcl::PointNormal>& model, const Eigen::Matrix4f& T_scene_model,
                                  const IcpSchedule& schedule);

// Point-to-plane ICP (Chen and Medioni, 1992) of `model` against the reduced
// scene, from `T_scene_model`, with pairing distances shrinking from
// radii.icp_start_distance to radii.icp_final_distance.
Eigen::Matrix4f refinePose(const PreparedScene& scene, const pcl::PointCloud<pcl::PointNormal>& model,
                           const Eigen::Matrix4f& T_scene_model, const AutoRadii& radii);

struct VerifiedInstance {
  int view = -1;                                     // index of the model view
  Eigen::Matrix4f T_scene_model = Eigen::Matrix4f::Identity();  // refined
  int correspondences = 0;                           // descriptor matches behind the hypothesis (0 when handed a pose)
  pcl::Correspondences matched;                      // those matches, when known
  double fitness = 0;                                // share of the view's points with a scene point within fit_distance
  double rms = 0;                                    // of those distances
  VisibilityCheck view_check;                        // the view's own points
  VisibilityCheck surface_check;                     // the object's surface (the view's points when frames are not shared)
  Eigen::Vector3f centre = Eigen::Vector3f::Zero();  // object (or view) centre in the scene
  double score = 0;                                  // surface visible fit x evidence, in [0, 1]
  bool accepted = false;
  bool from_object = false;  // the pose of an object other views found, checked with this view's points
  int votes = 0;             // from point-pair voting over the whole surface: its pose's votes (0: a view's matches)
  int object = -1;           // once reported: the object it stands for (index into the result's objects)
};

// Whether verifyPose refines the pose it is given first.
enum class Refinement {
  about_origin,  // hypotheses: refinePose, the alignment their acceptance thresholds were chosen with
  none,          // the pose as given: does this view agree with it?
};

// Refines `T_scene_model` with the view's points (as `refinement` says) and
// scores it. Accepted when the object's surface is explained where the sensor
// sees it (visibleFit >= min_visible_fit, evidence >= min_evidence), so is the
// view's own visible part (visibleFit >= min_view_fit, evidence >= min_evidence),
// and the scene's support plane hides at most max_beneath_support of the
// surface's facing points. With Refinement::none, `surface_at_pose` may give
// the surface's check at `T_scene_model` when the caller already has it (it is
// the same for every view checked at one pose).
VerifiedInstance verifyPose(const PreparedScene& scene, const PreparedView& view, const ObjectSurface& surface,
                            const Eigen::Matrix4f& T_scene_model, const AutoRadii& radii, int view_index = -1,
                            Refinement refinement = Refinement::about_origin,
                            const VisibilityCheck* surface_at_pose = nullptr);


// Whether two instances are the same object: with a shared frame their poses
// agree within radii.same_rotation_deg and radii.same_translation; otherwise
// their centres lie within half a diameter.
bool sameObject(const VerifiedInstance& a, const VerifiedInstance& b, bool shared_frame, const AutoRadii& radii);

struct Object {
  Eigen::Matrix4f T_scene_model = Eigen::Matrix4f::Identity();  // of the best-scored instance
  Eigen::Vector3f centre = Eigen::Vector3f::Zero();  // of the best-scored instance
  // The best instance's score when merged; the recognizer then replaces it
  // with the object's calibrated score (object_score.h).
  double score = 0;
  int best_view = -1;
  std::vector<int> views;  // views whose own matches found it (an accepted instance), ascending
  int votes = 0;           // most point-pair votes of a voted pose merged into it (0: voting did not find it)
  // Those votes against the votes its explained surface would give, had
  // every pair of its sampled points voted: 0 to 1 and a little over (capped
  // at 1.5); set by the recognition, 0 without votes.
  double vote_share = 0;
  std::vector<int> reported_by;  // views that report it, their own finds and the object's pose checked; ascending
  VisibilityCheck view_check, surface_check;  // of the best-scored instance
};

// Groups the accepted instances into objects, best score first: each instance
// joins the first object it matches (compared with that object's best
// instance), or starts a new one. Objects come out by descending score. A
// voted instance (votes > 0) gives the object its votes, not its view: the view
// only verified the pose.
std::vector<Object> mergeObjects(const std::vector<VerifiedInstance>& instances, bool shared_frame,
                                 const AutoRadii& radii);

// Two objects cannot fill the same space (the conflict term of Aldoma et al.,
// ECCV 2012): going down `objects` (best first), drops each whose centre is
// within radii.conflict_distance of one kept before it.
std::vector<Object> dropConflicts(const std::vector<Object>& objects, const AutoRadii& radii);
// The same as flags: 1 for each object of `objects` that dropConflicts drops.
std::vector<char> inConflict(const std::vector<Object>& objects, const AutoRadii& radii);

}  // namespace viewmatch
