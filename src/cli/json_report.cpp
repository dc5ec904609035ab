#include "cli/json_report.h"

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

const char* keypointName(viewmatch::KeypointMethod method) {
  switch (method) {
    case viewmatch::KeypointMethod::ISS: return "ISS";
    case viewmatch::KeypointMethod::Harris3D: return "Harris3D";
    case viewmatch::KeypointMethod::UniformSampling: break;
  }
  return "UniformSample";
}

json rowMajor(const Eigen::Matrix4f& pose) {
  json rows = json::array();
  for (int r = 0; r < 4; ++r) {
    json row = json::array();
    for (int c = 0; c < 4; ++c) row.push_back(static_cast<double>(pose(r, c)));
    rows.push_back(row);
  }
  return rows;
}

// The pose three ways: the matrix, and for planners the position of the
// model frame's origin and its rotation as a unit quaternion (x, y, z, w) with
// w >= 0 (q and -q are the same rotation; the sign is fixed so that equal
// poses read equal).
void putPose(json& entry, const Eigen::Matrix4f& pose) {
  entry["T_scene_model"] = rowMajor(pose);
  const Eigen::Matrix4d p = pose.cast<double>();
  entry["position"] = {p(0, 3), p(1, 3), p(2, 3)};
  Eigen::Quaterniond q(Eigen::Matrix3d(p.block<3, 3>(0, 0)));
  q.normalize();
  if (q.w() < 0) q.coeffs() = -q.coeffs();
  entry["quaternion"] = {q.x(), q.y(), q.z(), q.w()};
}

json settingsJson(const viewmatch::Params& p) {
  return {{"keypoints", keypointName(p.keypoints.method)},
          {"algorithm", p.grouping.method == viewmatch::GroupingMethod::Hough ? "Hough" : "GC"},
          {"normal_neighbours", p.normals.k},
          {"model_ss", p.keypoints.model_ss},
          {"scene_ss", p.keypoints.scene_ss},
          {"descr_rad", p.descriptors.radius},
          {"rf_rad", p.grouping.rf_rad},
          {"cg_size", p.grouping.cg_size},
          {"cg_thresh", p.grouping.cg_thresh},
          {"scaled_by_resolution", p.scale_by_model_resolution}};
}

json autoSettingsJson(const viewmatch::AutoRadii& r) {
  return {{"derived", true},
          {"resolution", r.resolution},
          {"diameter", r.diameter},
          {"leaf", r.leaf},
          {"normal_radius", r.normal_radius},
          {"descr_rad", r.descriptor_radius},
          {"scene_keypoint_spacing", r.scene_keypoint_spacing},
          {"pair_tolerance", r.pair_tolerance},
          {"min_matches", r.min_match_inliers},
          {"fit_distance", r.fit_distance},
          {"min_visible_fit", r.min_visible_fit}};
}

json timingsJson(const viewmatch::StageTimes& t) {
  // CPU milliseconds of the whole process, as seconds.
  return {{"resolution", t.resolution / 1000.0},
          {"normals", t.normals / 1000.0},
          {"model_keypoints", t.model_keypoints / 1000.0},
          {"scene_keypoints", t.scene_keypoints / 1000.0},
          {"model_descriptors", t.model_descriptors / 1000.0},
          {"scene_descriptors", t.scene_descriptors / 1000.0},
          {"matching", t.matching / 1000.0},
          {"grouping", t.grouping / 1000.0}};
}

// The whole run's times: each stage over all views, the recommended mode's
// steps, and the total. Derived radii run every view's stages together, timed
// as the steps alone: their views' stage times would be zeros, not times.
json runTimingsJson(const RunRecord& run) {
  json timings = json::object();
  if (!run.auto_radii) {
    viewmatch::StageTimes sum;
    for (const viewmatch::ViewResult& r : run.view_results) {
      const viewmatch::StageTimes& t = r.times;
      sum.resolution += t.resolution, sum.normals += t.normals, sum.model_keypoints += t.model_keypoints;
      sum.scene_keypoints += t.scene_keypoints, sum.model_descriptors += t.model_descriptors;
      sum.scene_descriptors += t.scene_descriptors, sum.matching += t.matching, sum.grouping += t.grouping;
    }
    timings = timingsJson(sum);
  }
  for (const auto& step : run.steps_s) timings[step.first] = step.second;
  timings["total"] = run.total_s;
  return timings;
}

}  // namespace

std::string resultsJson(const RunRecord& run) {
  json views = json::array();
  for (std::size_t v = 0; v < run.view_results.size(); ++v) {
    const viewmatch::ViewResult& r = run.view_results[v];
    json instances = json::array();
    for (const viewmatch::Instance& instance : r.instances) {
      json entry = {{"correspondences", instance.correspondences.size()}};
      putPose(entry, instance.T_scene_model);
      if (instance.verified) {
        // The pose above is then the refined one.
        entry["refined"] = true;
        entry["fitness"] = instance.fitness;
        entry["rms"] = instance.rms;
        entry["score"] = instance.score;
      }
      if (instance.from_object) entry["from_object"] = true;
      if (v < run.view_objects.size()) entry["object"] = run.view_objects[v];
      instances.push_back(entry);
    }
    views.push_back({{"index", v},
                     {"file", v < run.view_files.size() ? run.view_files[v] : std::string()},
                     {"points", r.model_points},
                     {"resolution", r.model_resolution},
                     {"settings", run.auto_radii ? autoSettingsJson(v < run.view_radii.size() ? run.view_radii[v] : run.radii)
                                                 : settingsJson(r.params)},
                     {"model_keypoints", r.model_keypoints ? r.model_keypoints->size() : 0},
                     {"scene_keypoints", r.scene_keypoints ? r.scene_keypoints->size() : 0},
                     {"correspondences", r.correspondence_count},
                     {"instances", instances},
                     {"timings_s", run.auto_radii ? json::object() : timingsJson(r.times)}});
  }
  const double scene_resolution = run.view_results.empty() ? 0.0 : run.view_results.front().scene_resolution;
  json document = {{"tool", "viewmatch"},
                   {"version", run.version},
                   {"unit", "the scene file's unit"},
                   {"frames",
                    "T_scene_model maps model-view coordinates into scene-file coordinates: p_scene = T_scene_model "
                    "* p_model; an instance's from its own view's file, an object's from its best_view's. Views in "
                    "one frame (as viewmatch-views makes them: the mesh's) all give poses of that frame"},
                   {"scene", {{"file", run.scene_file}, {"points", run.scene_points}, {"resolution", scene_resolution}}},
                   {"model_name", run.model_name},
                   {"views", views},
                   {"timings_s", runTimingsJson(run)}};
  if (run.use_workspace) {
    const viewmatch::Workspace& box = run.workspace;
    document["scene"]["workspace"] = {{"min", {box.min.x(), box.min.y(), box.min.z()}},
                                      {"max", {box.max.x(), box.max.y(), box.max.z()}},
                                      {"points", run.workspace_points}};
  }
  if (run.verified) {
    json objects = json::array();
    for (std::size_t k = 0; k < run.objects.size(); ++k) {
      const viewmatch::Object& object = run.objects[k];
      json entry = {{"name", k < run.object_names.size() ? run.object_names[k] : run.model_name},
                    {"score", object.score},
                    {"best_view", object.best_view},
                    {"views", object.views},
                    {"found_by", object.views.size()},
                    {"reported_by", object.reported_by},
                    {"votes", object.votes}};
      // What the score weighed: the object's surface at its pose as the
      // scene's sensor sees it.
      const viewmatch::VisibilityCheck& c = object.surface_check;
      entry["checks"] = {{"facing", c.facing},
                         {"explained", c.inliers},
                         {"normals_agree", c.aligned},
                         {"seen_through", c.violations},
                         {"occluded", c.occluded},
                         {"visible_fit", c.visibleFit()},
                         {"constraint", c.constraint},
                         {"non_planar_facing", c.non_planar_facing},
                         {"non_planar_explained", c.non_planar_explained},
                         {"outline", c.outline},
                         {"outline_continued", c.outline_continued}};
      putPose(entry, object.T_scene_model);
      objects.push_back(entry);
    }
    document["objects"] = objects;
  }
  // Full precision: every float and double reads back to the same value. A
  // name that is not UTF-8 (a file name's bytes) cannot be a JSON string: its
  // stray bytes read as U+FFFD, and the rest of the document stays whole.
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

