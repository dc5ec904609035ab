#pragma once
// The recommended mode on the command line (--auto, --verify, --robust): what
// it computes for all model views at once, before anything is reported.

#include <functional>
#include <string>
#include <vector>

#include <viewmatch/classic/recognize.h>
#include <viewmatch/robust/recognizer.h>

#include "robust/auto_radii.h"
#include "robust/scene/unit_check.h"
#include "robust/verification/verification.h"

struct RecommendedSettings {
  bool auto_radii = false;  // radii from the views' resolution and size, hypotheses by RANSAC
  bool verify = false;      // refine, score and merge every hypothesis
  viewmatch::Params classic;  // without auto_radii: the pipeline that gives the hypotheses
  // With auto_radii, lengths the command line gave in place of the derived
  // ones (0: derive): the sampling leaf (--model_ss), scene keypoint spacing
  // (--scene_ss), descriptor radius (--descr_rad), normal radius (--rf_rad),
  // pair tolerance (--cg_size); and the matches an instance needs (--cg_thresh,
  // below 0: derive). Under classic.scale_by_model_resolution they are factors
  // of the views' resolution.
  double leaf = 0, scene_keypoint_spacing = 0, descriptor_radius = 0, normal_radius = 0, pair_tolerance = 0;
  float min_matches = -1;
  double min_score = -1;  // least object score; below 0: the library's default
  int min_views = 0;      // views whose own matches must find an object; 0: the library's default
  long seed = -1;         // RANSAC's seed; below 0: the library's default
  int search_views = -1;  // views that search for poses (0: all); below 0: the library's default
  int voted_poses = -1;   // voted poses checked per object (0: no voting); below 0: the library's default
  double scene_resolution = -1;  // the scene's, when already measured (below 0: measure it)
};

struct RecommendedOutcome {
  std::vector<viewmatch::ViewResult> views;  // one per model view; instances refined when verified
  std::vector<viewmatch::Object> objects;    // distinct objects, best first (verify only)
  viewmatch::AutoRadii radii;                // as used (auto_radii or verify)
  bool shared_frame = false;                 // the views were found to share one object frame
  // Views set aside from the object's surface (by position in the views
  // given) and why, one line each; why no frame is the object's, or empty.
  std::vector<std::size_t> set_aside;
  std::vector<std::string> set_aside_notes;
  std::string frames_note;
  std::vector<std::size_t> model_keypoints;  // with auto_radii: each view's points with a descriptor
  std::size_t scene_keypoints = 0;           // with auto_radii: the scene's
  double scene_ms = 0, views_ms = 0, hypotheses_ms = 0, merging_ms = 0;  // wall time of each step
  std::string refusal;  // when set, the settings cannot work on these clouds and nothing was computed
  // With several objects (a Recognizer's result), per view: its object's
  // radii, name and the scene keypoints of its radii; per object its name;
  // per view and instance the object it stands for (index into `objects`).
  std::vector<viewmatch::AutoRadii> view_radii;
  std::vector<std::string> view_objects;
  std::vector<std::size_t> view_scene_keypoints;
  std::vector<std::string> object_names;
  std::vector<std::vector<int>> instance_objects;
  std::string shared_frames;  // "yes", "no", or each object's: "bunny yes, box no"
};


// Poses found between clouds moved by -scene_centre and -model_centre, as
// poses between the clouds where they were: translate(scene_centre) * T *
// translate(-model_centre), in double precision.
Eigen::Matrix4f poseInOriginalFrames(const Eigen::Matrix4f& T, const Eigen::Vector3d& scene_centre,
                                     const Eigen::Vector3d& model_centre);
void mapToOriginalFrames(RecommendedOutcome& outcome, const Eigen::Vector3d& scene_centre,
                         const Eigen::Vector3d& model_centre);

// A Recognizer's result in the layout above: the views of every object one
// after the other, objects' views counted in that order.
RecommendedOutcome outcomeOf(const viewmatch::Recognition& found, std::size_t scene_points);

// Recognises every view in the memo's scene. `on_view_done` is told how many
// views are done, from one thread at a time.
RecommendedOutcome recognizeRecommended(viewmatch::SceneMemo& scene, const std::vector<viewmatch::ModelView>& views,
                                        const RecommendedSettings& settings,
                                        const std::function<void(std::size_t done)>& on_view_done);
