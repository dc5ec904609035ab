#pragma once
// The original recognition: recognizeView() looks for one model view in a
// scene and returns every instance it found with its pose; recognize() does
// that for a list of views. The stages it runs one after another are in
// <viewmatch/classic/stages.h>.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <viewmatch/types.h>

namespace viewmatch {

enum class KeypointMethod { UniformSampling, ISS, Harris3D };
enum class GroupingMethod { Hough, GeometricConsistency };

// Every setting of recognition, grouped by the stage that reads it. The
// defaults suit objects of about 10-30 cm in metres sampled every 2-5 mm.
struct NormalParams {
  int k = 5;  ///< neighbours of each point the normal's plane is fitted to
};
struct KeypointParams {
  KeypointMethod method = KeypointMethod::UniformSampling;
  float model_ss = 0.005f;  ///< uniform-sampling radius in the model view (length)
  float scene_ss = 0.005f;  ///< uniform-sampling radius in the scene (length)
};
struct DescriptorParams {
  float radius = 0.04f;  ///< FPFH support radius (length)
};
struct GroupingParams {
  GroupingMethod method = GroupingMethod::Hough;
  float rf_rad = 0.015f;    ///< BOARD reference-frame support radius, Hough only (length)
  float cg_size = 0.08f;    ///< Hough bin size, or geometric-consistency tolerance (length)
  float cg_thresh = 40.0f;  ///< Hough vote threshold, or the minimum cluster size (truncated) for GC
};
struct Params {
  NormalParams normals;
  KeypointParams keypoints;
  DescriptorParams descriptors;
  GroupingParams grouping;
  /// When set, model_ss, scene_ss, rf_rad, descr radius and cg_size are factors
  /// of each model view's measured resolution rather than lengths (see radiiForView).
  bool scale_by_model_resolution = false;
};

// Params with the five radii multiplied by `model_resolution` (left as given
// when the resolution is 0: a view with fewer than two points).
Params radiiForView(const Params& starting, double model_resolution);

// CPU time of each stage of one view, in milliseconds.
struct StageTimes {
  double resolution = 0, normals = 0, model_keypoints = 0, scene_keypoints = 0, model_descriptors = 0,
         scene_descriptors = 0, matching = 0, grouping = 0;
};

// What recognizeView found for one model view, and what it measured on the way.
struct ViewResult {
  Params params;  ///< as used: after radiiForView under scale_by_model_resolution
  double scene_resolution = 0, model_resolution = 0;
  std::size_t model_points = 0, scene_points = 0;
  Cloud::ConstPtr model_keypoints, scene_keypoints;  ///< correspondences index into these
  /// Set when a cloud's keypoints are not the method's usual choice, saying
  /// why (see Keypoints::note); one line each, for the caller to show.
  std::string model_keypoints_note, scene_keypoints_note;
  std::size_t correspondence_count = 0;               ///< descriptor matches before grouping
  Instances instances;
  StageTimes times;
};

// The work done on the scene alone, kept from view to view. Each result is
// reused while the parameters it depends on keep the values it was computed
// with (compared exactly). One memo serves one scene cloud; the caller owns it.
class SceneMemo {
 public:
  // With `reuse` false nothing is kept: every view recomputes everything.
  explicit SceneMemo(Cloud::ConstPtr scene, bool reuse = true);
  ~SceneMemo();
  SceneMemo(const SceneMemo&) = delete;
  SceneMemo& operator=(const SceneMemo&) = delete;
  const Cloud::ConstPtr& scene() const { return scene_; }
  // The scene's normals as last computed (null before the first view).
  NormalCloud::ConstPtr normals() const;

 private:
  struct State;
  Cloud::ConstPtr scene_;
  std::unique_ptr<State> state_;
  friend ViewResult recognizeView(SceneMemo& scene, const ModelView& view, const Params& params);
};

// Looks for `view` in the memo's scene with `params`.
ViewResult recognizeView(SceneMemo& scene, const ModelView& view, const Params& params);

// recognizeView for every view in order, on one memo.
std::vector<ViewResult> recognize(const Cloud::ConstPtr& scene, const std::vector<ModelView>& views,
                                  const Params& params);

}  // namespace viewmatch
