#include "cli/recommended.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <sstream>

#include <viewmatch/classic/stages.h>

#include "robust/recognition.h"

namespace {

viewmatch::AutoRadii radiiFor(const std::vector<viewmatch::ModelViewInput>& inputs, const RecommendedSettings& s) {
  const viewmatch::AutoRadii derived = viewmatch::deriveAutoRadii(inputs);
  if (!s.auto_radii) return derived;
  // Given lengths are factors of the resolution under -r.
  const double unit = s.classic.scale_by_model_resolution ? derived.resolution : 1.0;
  viewmatch::AutoRadii radii = derived;
  if (s.leaf > 0) radii = viewmatch::deriveAutoRadii(derived.resolution, derived.diameter, s.leaf * unit);
  if (s.scene_keypoint_spacing > 0) radii.scene_keypoint_spacing = s.scene_keypoint_spacing * unit;
  if (s.descriptor_radius > 0) radii.descriptor_radius = s.descriptor_radius * unit;
  if (s.normal_radius > 0) radii.normal_radius = s.normal_radius * unit;
  if (s.pair_tolerance > 0) radii.pair_tolerance = s.pair_tolerance * unit;
  if (s.min_matches >= 0)
    radii.min_match_inliers = s.min_matches < static_cast<float>(INT_MAX) ? std::max(3, static_cast<int>(s.min_matches))
                                                                          : INT_MAX;
  return radii;
}

// A verified instance, the library's or the Recognizer's, as the report's.
template <class Found>
viewmatch::Instance toInstance(const Found& found, const pcl::Correspondences& matches, bool verified) {
  viewmatch::Instance instance;
  instance.T_scene_model = found.T_scene_model;
  instance.correspondences = matches;
  instance.verified = verified;
  instance.fitness = found.fitness;
  instance.rms = found.rms;
  instance.score = found.score;
  instance.from_object = found.from_object;
  return instance;
}

}  // namespace

Eigen::Matrix4f poseInOriginalFrames(const Eigen::Matrix4f& T, const Eigen::Vector3d& scene_centre,
                                     const Eigen::Vector3d& model_centre) {
  Eigen::Matrix4d pose = T.cast<double>();
  pose.block<3, 1>(0, 3) += scene_centre - pose.block<3, 3>(0, 0) * model_centre;
  return pose.cast<float>();
}

void mapToOriginalFrames(RecommendedOutcome& outcome, const Eigen::Vector3d& scene_centre,
                         const Eigen::Vector3d& model_centre) {
  for (viewmatch::ViewResult& view : outcome.views)
    for (viewmatch::Instance& instance : view.instances)
      instance.T_scene_model = poseInOriginalFrames(instance.T_scene_model, scene_centre, model_centre);
  for (viewmatch::Object& object : outcome.objects) {
    object.T_scene_model = poseInOriginalFrames(object.T_scene_model, scene_centre, model_centre);
    object.centre = (object.centre.cast<double>() + scene_centre).cast<float>();
  }
}

RecommendedOutcome outcomeOf(const viewmatch::Recognition& found, std::size_t scene_points) {
  RecommendedOutcome out;
  std::vector<int> first_view;
  std::size_t shared = 0;
  for (const viewmatch::ObjectReport& report : found.reports) {
    first_view.push_back(static_cast<int>(out.views.size()));
    shared += report.shared_frame ? 1 : 0;
    out.shared_frames += (out.shared_frames.empty() ? "" : ", ") + report.name + (report.shared_frame ? " yes" : " no");
    for (const viewmatch::ViewReport& view : report.views) {
      viewmatch::ViewResult result;
      result.scene_resolution = found.scene_spacing;
      result.model_resolution = view.resolution;
      result.model_points = view.points;
      result.scene_points = scene_points;
      result.correspondence_count = static_cast<std::size_t>(view.matches);
      std::vector<int> objects;
      for (const viewmatch::ViewInstance& found_instance : view.instances) {
        result.instances.push_back(toInstance(found_instance, found_instance.correspondences, true));
        objects.push_back(found_instance.object);
      }
      out.views.push_back(result);
      out.instance_objects.push_back(objects);
      out.model_keypoints.push_back(view.keypoints);
      out.view_radii.push_back(report.radii);
      out.view_objects.push_back(report.name);
      out.view_scene_keypoints.push_back(report.scene_keypoints);
    }
  }
  if (found.reports.size() == 1 || shared == 0 || shared == found.reports.size())
    out.shared_frames = shared > 0 ? "yes" : "no";
  out.shared_frame = shared == found.reports.size();
  if (!found.reports.empty()) {
    out.radii = found.reports.front().radii;
    out.scene_keypoints = found.reports.front().scene_keypoints;
  }
  for (const viewmatch::FoundObject& object : found.objects) {
    const int offset = first_view[static_cast<std::size_t>(object.object)];
    const auto counted = [offset](std::vector<int> views) {
      for (int& v : views) v += offset;
      return views;
    };
    viewmatch::Object o;
    o.T_scene_model = object.T_scene_model;
    o.centre = object.position;
    o.score = object.score;
    o.best_view = object.best_view + offset;
    o.views = counted(object.found_by);
    o.reported_by = counted(object.reported_by);
    o.votes = object.votes;
    o.surface_check = viewmatch::visibilityOf(object.evidence);
    out.objects.push_back(o);
    out.object_names.push_back(object.name);
  }
  out.scene_ms = 1000 * found.times.scene;
  out.hypotheses_ms = 1000 * found.times.hypotheses;
  out.merging_ms = 1000 * found.times.merging;
  return out;
}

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
  if (settings.seed >= 0) options.seed = static_cast<unsigned>(settings.seed);
  if (settings.search_views >= 0) options.search_views = settings.search_views;
  if (settings.voted_poses >= 0) options.voted_poses = settings.voted_poses;
  out.radii = radiiFor(inputs, settings);
  const viewmatch::Cloud::ConstPtr& cloud = scene.scene();
  // Voxel cells are counted in integers: a leaf too small for the clouds'
  // extent would count beyond them.
  double cells = viewmatch::cellsFromOrigin(*cloud, out.radii.leaf);
  for (const viewmatch::ModelView& view : views) cells = std::max(cells, viewmatch::cellsFromOrigin(*view.points, out.radii.leaf));
  if (out.radii.leaf > 0 && !(cells < 1e9)) {
    out.refusal = "a voxel of " + viewmatch::shortNumber(out.radii.leaf) + " is too small for clouds reaching " +
                  viewmatch::shortNumber(cells * out.radii.leaf) + " from their centre (over 1e9 voxels across)";
    out.views.clear();
    return out;
  }
  if (!settings.auto_radii) {
    // The default pipeline gives the hypotheses, view by view; the verifier
    // then judges them.
    for (const viewmatch::ModelView& view : views) {
      out.views.push_back(viewmatch::recognizeView(scene, view, settings.classic));
      std::vector<viewmatch::Hypothesis> hypotheses;
      for (const viewmatch::Instance& instance : out.views.back().instances)
        hypotheses.push_back({instance.T_scene_model, static_cast<int>(instance.correspondences.size()),
                              instance.correspondences});
      options.given_hypotheses.push_back(hypotheses);
    }
  }
  const viewmatch::RobustResult robust =
      viewmatch::recognizeRobust(cloud, cloud->sensor_origin_.head<3>(), inputs, out.radii, options);
  out.objects = robust.objects;
  out.shared_frame = robust.surface.shared_frame;
  out.set_aside = robust.surface.set_aside;
  out.set_aside_notes = viewmatch::setAsideNotes(robust.surface);
  out.frames_note = viewmatch::splitFramesNote(robust.surface, views.size());
  out.scene_ms = 1000 * robust.timings.scene;
  out.views_ms = 1000 * robust.timings.views;
  out.hypotheses_ms = 1000 * robust.timings.hypotheses;
  out.merging_ms = 1000 * robust.timings.reporting;

  if (settings.auto_radii) {
    const double scene_resolution =
        settings.scene_resolution >= 0 ? settings.scene_resolution : viewmatch::computeCloudResolution(cloud);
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
    out.views[v].instances.clear();
    for (const viewmatch::VerifiedInstance& found : robust.views[v].instances)
      out.views[v].instances.push_back(toInstance(found, found.matched, settings.verify));
  }
  return out;
}
