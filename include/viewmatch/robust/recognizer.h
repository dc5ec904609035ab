#pragma once
// viewmatch::Recognizer: the recommended way to find known objects in scenes.
//
// Build one from the objects to look for (each a name and its model views),
// once: every view is reduced, described and checked at construction, with
// every length derived from the views' own spacing and size. Then call
// recognize() on as many scenes as you like, from as many threads as you like:
// it is const and shares nothing mutable between calls.
//
//   viewmatch::ObjectViews bunny{"bunny", views};            // views: std::vector<viewmatch::ModelView>
//   const viewmatch::Recognizer recognizer({bunny});
//   const viewmatch::Recognition found = recognizer.recognize(scene);
//   for (const viewmatch::FoundObject& object : found.objects)
//     std::cout << object.name << " " << object.score << "\n" << object.T_scene_model << "\n";
//
// Units: whatever the clouds hold (metres, millimetres); scene and views in
// the same one. Frames: T_scene_model maps a point of the object's frame (the
// frame its views are given in) into the scene's: p_scene = T_scene_model * p_model.
// Errors: wrong input throws std::invalid_argument, an unreadable or damaged
// file std::runtime_error, each with a one-line reason. An empty `objects`
// list in a result means the scene was searched and nothing good enough found.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include <viewmatch/robust/auto_radii.h>
#include <viewmatch/types.h>

namespace viewmatch {

// One object to look for.
struct ObjectViews {
  std::string name;              // how results name it; not empty, unique among the objects
  std::vector<ModelView> views;  // its model views (points, and the sensor position each was seen from)
  // Set when you know the views share one object frame (registered views, as
  // a renderer or a turntable gives them): construction then fails when the
  // data say otherwise. Unset, the frame is measured either way.
  bool one_frame = false;
  // The point of the object's frame the views' coordinates are measured from
  // (views of an object far from its frame's origin, moved near it in double
  // precision): poses are reported for the object's frame, p = origin + q.
  Eigen::Vector3d origin = Eigen::Vector3d::Zero();
};

// A box with faces parallel to the scene's axes, in the scene's frame and
// unit: the points with min <= p <= max on every axis (faces included). Its
// corners are finite, and min is not above max on any axis.
struct Workspace {
  Eigen::Vector3d min = Eigen::Vector3d::Zero(), max = Eigen::Vector3d::Zero();
};

struct RecognizerOptions {
  // Lengths in the clouds' unit, each derived from the object's views when 0:
  // the voxel the clouds are reduced to, the spacing of the scene points that
  // get descriptors, the descriptor and normal radii, and the distance within
  // which two matches agree on a pose.
  double leaf = 0, scene_keypoint_spacing = 0, descriptor_radius = 0, normal_radius = 0, pair_tolerance = 0;
  // The lengths above are factors of the views' measured spacing, not lengths.
  bool lengths_in_spacings = false;
  int min_matches = 0;  // descriptor matches a pose needs (at least 3); 0: derived
  // Objects scoring below this are not reported. The score estimates the
  // probability that the pose is right (see the README's table).
  double min_score = 0.7;
  int min_views = 1;     // searching views whose own matches must find an object (counts when that many search)
  unsigned seed = 42;    // RANSAC's; the same input gives the same result
  // Views of one frame that search for poses (matching, RANSAC, verification),
  // spread over the directions the views were taken from; the other views
  // check the poses found, and report an object where their own matches agree
  // with it or the scene shows them most of it. Objects are scored on the
  // searching views alone (min_views counts them). 0: every view searches
  // (about twice as slow with 41 views).
  int search_views = 16;
  // Poses also from point-pair voting over each object's whole surface (views
  // in one frame): the best-voted clusters, at most this many, checked like
  // the views' own. Voting needs no descriptor matches. 0: no voting.
  int voted_poses = 8;
  bool refine_finely = true;  // align the reported poses again at a third of the voxel
  // Objects whose derived voxels lie within this factor of each other share
  // one voxel, the geometric middle of theirs (never below 1.5 times an
  // object's view spacing), and so one preparation of each scene and one
  // index of its descriptors: a catalogue of many objects prepares a scene a
  // few times, not once per object. An object alone keeps its own voxel; so
  // does every object with `leaf` given. 1 to 4; 1: every object its own.
  // Off by default: on the benchmark, 1.4 moved the objects' voxels by up to
  // a fifth and with them which poses scored highest (docs/benchmarks.md). 1
  double level_ratio = 1;
  // Views whose spacing or size is 20x from the other views' medians are set
  // aside (a note says which); a scene 20x from the views' spacing is refused.
  bool check_units = true;
  // Views of one object that fall into groups not overlapping each other
  // (two objects' views given as one) become one object per group, named
  // "name#1", "name#2", ... (a note says so). Unset, they stay one object.
  bool split_unrelated_views = true;
  // Where objects can be (a table top, a bin): with use_workspace set, the
  // scene points outside `workspace` are dropped before anything else, as if
  // the scene held only the others. Poses stay in the scene's frame. Unset:
  // the whole scene.
  bool use_workspace = false;
  Workspace workspace;
};

// One view's instance of an object.
struct ViewInstance {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  int object = -1;  // index into Recognition::objects
  Pose T_scene_model = Pose::Identity();
  double score = 0;    // how well the scene explains the object where its sensor sees it, 0 to 1
  double fitness = 0;  // share of the view's points with a scene point near them
  double rms = 0;      // root mean square of those distances (length)
  pcl::Correspondences correspondences;  // the matches behind it: view keypoint to scene keypoint
  bool from_object = false;  // the object's pose (other views found it) checked with this view's points
};
using ViewInstances = std::vector<ViewInstance, Eigen::aligned_allocator<ViewInstance>>;

// What one model view did on the scene.
struct ViewReport {
  std::string name;
  std::size_t points = 0;     // of the view
  double resolution = 0;      // its spacing
  std::size_t keypoints = 0;  // its reduced points with a descriptor
  int matches = 0;            // descriptor matches
  int hypotheses = 0;         // poses verified
  ViewInstances instances;    // best score first
};

// What one prepared object did on the scene.
struct ObjectReport {
  std::string name;
  AutoRadii radii;            // as used
  bool shared_frame = false;  // its views share one object frame
  std::size_t scene_keypoints = 0;
  std::vector<ViewReport> views;
};

// An object found in the scene.
// What an object's score weighs: its surface at its pose, as the scene's
// sensor sees it (counts of the surface's points, one per voxel).
struct ObjectEvidence {
  int facing = 0;         // facing the sensor and not hidden by the object itself
  int explained = 0;      // ... with a scene point near them
  int normals_agree = 0;  // ... explained, with the scene's normal there within 30 degrees of theirs
  int seen_through = 0;   // ... where the sensor sees past them: the scene's surface lies behind
  int occluded = 0;       // ... hidden by something in front of them
  int unexplained = 0;    // ... none of these: near the scene's surface, no scene point close
  // Where the surface is not flat (edges, corners, tight curves): how many
  // face the sensor, and how many of those are explained with agreeing
  // normals. A part laid on a wall has its flat faces explained, not these.
  int non_planar_facing = 0;
  int non_planar_explained = 0;
  // Pixel edges of the object's outline in the scene's image, and those past
  // which the scene's surface goes on (on the object's tangent plane, at its
  // depth): all round for a part laid on a larger surface.
  int outline = 0;
  int outline_continued = 0;
  // How well the explained points pin the pose down (0: a motion leaves them
  // on the surface, as a plane slides; up to 1).
  double constraint = 0;
};

struct FoundObject {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  std::string name;
  int object = -1;  // index of the object among the recognizer's (its ObjectReport)
  Pose T_scene_model = Pose::Identity();
  Eigen::Vector3f position = Eigen::Vector3f::Zero();  // the object's centre in the scene
  double score = 0;  // estimated probability that the pose is right, 0 to 1
  int best_view = -1;
  std::vector<int> found_by;     // views whose own matches found it, ascending
  std::vector<int> reported_by;  // views that report it (their own finds and the pose checked), ascending
  int votes = 0;  // point-pair votes of its pose over the object's whole surface (0: voting did not find it)
  ObjectEvidence evidence;
};
using FoundObjects = std::vector<FoundObject, Eigen::aligned_allocator<FoundObject>>;

// Wall-clock seconds of one recognize call.
struct RecognitionTimes {
  double scene = 0;       // the scene reduced, its normals and descriptors, its range image
  double hypotheses = 0;  // matching, RANSAC and verification
  double merging = 0;     // objects, the views' reports, the fine alignment
  double total = 0;
};

struct Recognition {
  FoundObjects objects;                // over all objects, best score first
  std::vector<ObjectReport> reports;   // one per object of the recognizer, in its order
  double scene_spacing = 0;            // the scene's measured point spacing (0 unless units were checked)
  std::size_t scene_points = 0;        // the scene's finite points searched: those inside the workspace, when set
  // What the caller should know of this scene, one line each: a workspace
  // that holds none of its points (nothing was searched).
  std::vector<std::string> notes;
  RecognitionTimes times;
};

// Why a view was set aside or an object split, one line each.
struct PreparationNote {
  std::string object;  // as named by the caller
  std::string view;    // the view's name, or empty for the whole object
  std::string text;
};

class Recognizer {
 public:
  explicit Recognizer(const std::vector<ObjectViews>& objects, const RecognizerOptions& options = RecognizerOptions());
  // Objects prepared earlier and saved with save(). Length options must be 0
  // or the ones the file was prepared with; the others apply as given.
  static Recognizer load(const std::string& path, const RecognizerOptions& options = RecognizerOptions());
  // Writes the prepared objects to `path` whole or not at all.
  void save(const std::string& path) const;
  // Takes `other`'s objects too (names stay unique: throws otherwise). Not
  // while a recognize call runs.
  void add(Recognizer&& other);

  ~Recognizer();
  Recognizer(Recognizer&&) noexcept;
  Recognizer& operator=(Recognizer&&) noexcept;
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  // Looks for every object in `scene`, seen from scene.sensor_origin_.
  // `on_view_done(done, total)` (may be empty) is told how many views are
  // done, from one thread at a time. Throws std::invalid_argument for a scene
  // without a finite point or in another unit than the views. `origin` is
  // where the point (0, 0, 0) of `scene` lies in the scene's frame, for a scan
  // moved near its origin in double precision (as the command line reads its
  // files): point q of `scene` is origin + q there, and the workspace is given
  // there (a point that moving made a float may then fall either side of a
  // face it lay on); the poses stay in `scene`'s coordinates.
  Recognition recognize(const Cloud& scene,
                        const std::function<void(std::size_t done, std::size_t total)>& on_view_done = {},
                        const Eigen::Vector3d& origin = Eigen::Vector3d::Zero()) const;

  std::vector<std::string> objectNames() const;
  std::size_t viewCount() const;  // over all objects
  // Each view's points as kept for the last alignment (a third of the voxel
  // apart, or the views' spacing), in the order views are counted: enough to
  // draw the objects found, from a prepared file as from views. Each is
  // measured from its object's origin (ObjectViews::origin), as given.
  struct ViewPoints {
    Cloud::ConstPtr points;
    Eigen::Vector3d origin = Eigen::Vector3d::Zero();
  };
  std::vector<ViewPoints> viewPoints() const;
  const AutoRadii& radii(std::size_t object) const;
  const std::vector<PreparationNote>& notes() const;
  const RecognizerOptions& options() const;

 private:
  struct Impl;
  explicit Recognizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace viewmatch
