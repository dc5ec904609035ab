/*
 * Runs the multi-view recognizer on one scene and repacks its result into the per-view form that
 * recognizeView also gives. With automatic radii the recognizer finds its own hypotheses; without
 * them, each view first goes through recognizeView and its instances are handed over as given
 * hypotheses. In both cases the recognizer's instances are the ones that end up in the view
 * results, converted by toInstance.
 */
#include "pipeline/recommended.h"

#include <algorithm>

#include <viewmatch/stages.h>

#include "pipeline/robust_recognition.h"

namespace {

viewmatch::AutoRadii radiiFor(const std::vector<viewmatch::ModelViewInput>& inputs, const RecommendedSettings& s) {
  const viewmatch::AutoRadii derived = viewmatch::deriveAutoRadii(inputs);
  // The single overrides below count only with auto_radii; otherwise the derived radii stand as
  // they are.
  if (!s.auto_radii) return derived;
  // Given lengths are factors of the resolution under -r.
  const double unit = s.classic.scale_by_model_resolution ? derived.resolution : 1.0;
  viewmatch::AutoRadii radii = derived;
  // A given leaf replaces the whole set of radii, so this must come before the single overrides,
  // which it would otherwise wipe out. With a resolution of 0.5 under scaling, a leaf setting of 2
  // becomes a length of 1.0.
  if (s.leaf > 0) radii = viewmatch::deriveAutoRadii(derived.resolution, derived.diameter, s.leaf * unit);
  if (s.scene_keypoint_spacing > 0) radii.scene_keypoint_spacing = s.scene_keypoint_spacing * unit;
  if (s.descriptor_radius > 0) radii.descriptor_radius = s.descriptor_radius * unit;
  if (s.normal_radius > 0) radii.normal_radius = s.normal_radius * unit;
  if (s.pair_tolerance > 0) radii.pair_tolerance = s.pair_tolerance * unit;
  // Unlike the lengths, zero counts as given here and only a negative value means unset. Settings
  // of 0, 1 and 2 all become 3, the fewest point pairs that fix a rigid pose.
  if (s.min_matches >= 0) radii.min_match_inliers = std::max(3, static_cast<int>(s.min_matches));
  return radii;
}

// `verified` comes from the caller because an instance is also marked accepted when verification
// is off.
viewmatch::Instance toInstance(const viewmatch::VerifiedInstance& found, bool verified) {
  viewmatch::Instance instance;
  instance.T_scene_model = found.T_scene_model;
  instance.correspondences = found.matched;
  instance.verified = verified;
  instance.fitness = found.fitness;
  instance.rms = found.rms;
  instance.score = found.score;
  instance.from_object = found.from_object;
  return instance;
}

}  // namespace

RecommendedOutcome recognizeRecommended(viewmatch::SceneMemo& scene, const std::vector<viewmatch::ModelView>& views,
                                        const RecommendedSettings& settings,
                                        const std::function<void(std::size_t done)>& on_view_done) {
  RecommendedOutcome out;
  std::vector<viewmatch::ModelViewInput> inputs;
  for (const viewmatch::ModelView& view : views) inputs.push_back({view.points, view.viewpoint});

  viewmatch::RobustOptions options;
  options.verify = settings.verify;
  options.on_view_done = on_view_done;
  if (settings.min_score >= 0) options.min_score = settings.min_score;
  if (settings.min_views > 0) options.min_supporting_views = settings.min_views;
  if (!settings.auto_radii) {
    // The default pipeline gives the hypotheses, view by view; the verifier
    // then judges them.
    for (const viewmatch::ModelView& view : views) {
      out.views.push_back(viewmatch::recognizeView(scene, view, settings.classic));
      std::vector<viewmatch::Hypothesis> hypotheses;
      for (const viewmatch::Instance& instance : out.views.back().instances)
        hypotheses.push_back({instance.T_scene_model, static_cast<int>(instance.correspondences.size()),
                              instance.correspondences});
      // Pushed even when empty: recognizeRobust looks hypotheses up by view index, so a skipped
      // view would shift all later ones.
      options.given_hypotheses.push_back(hypotheses);
    }
  }
  out.radii = radiiFor(inputs, settings);
  const viewmatch::Cloud::ConstPtr& cloud = scene.scene();
  const viewmatch::RobustResult robust =
      viewmatch::recognizeRobust(cloud, cloud->sensor_origin_.head<3>(), inputs, out.radii, options);
  out.objects = robust.objects;
  out.shared_frame = robust.surface.shared_frame;
  out.scene_ms = 1000 * robust.timings.scene;
  out.views_ms = 1000 * robust.timings.views;
  out.hypotheses_ms = 1000 * robust.timings.hypotheses;
  out.merging_ms = 1000 * robust.timings.reporting;

  // Without auto_radii recognizeView has already filled out.views, one entry per view. Here the
  // entries are built from the recognizer's counts, and the loop below relies on them being there.
  if (settings.auto_radii) {
    const double scene_resolution = viewmatch::computeCloudResolution(cloud);
    for (std::size_t v = 0; v < views.size(); ++v) {
      const viewmatch::RobustViewResult& r = robust.views[v];
      viewmatch::ViewResult result;
      result.scene_resolution = scene_resolution;
      result.model_resolution = r.resolution;
      result.model_points = r.points;
      result.scene_points = cloud->size();
      result.correspondence_count = static_cast<std::size_t>(r.matches);
      out.views.push_back(result);
      out.model_keypoints.push_back(r.keypoints);
    }
    out.scene_keypoints = robust.scene_keypoints;
  }
  for (std::size_t v = 0; v < views.size() && v < robust.views.size(); ++v) {
    // Drops the instances that only served as hypotheses, so that none is reported twice.
    out.views[v].instances.clear();
    for (const viewmatch::VerifiedInstance& found : robust.views[v].instances)
      out.views[v].instances.push_back(toInstance(found, settings.verify));
  }
  return out;
}
