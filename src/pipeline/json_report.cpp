/*
 * Turns a finished run into the text of one JSON document. Small helpers convert a pose, a set of
 * settings or the stage times into a JSON value, and resultsJson assembles these per instance,
 * then per view, then for the whole run. The nlohmann json type used here keeps object keys
 * sorted, so they are printed alphabetically and not in the order written below. Nothing is shared
 * between calls: the output depends on the RunRecord alone.
 */
#include "pipeline/json_report.h"

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// The switch has no default label, so a compiler can warn when an enumerator is added without a
// name. UniformSampling and any value outside the enumeration reach the final return, so the
// result is never null.
const char* keypointName(viewmatch::KeypointMethod method) {
  switch (method) {
    case viewmatch::KeypointMethod::ISS: return "ISS";
    case viewmatch::KeypointMethod::Harris3D: return "Harris3D";
    case viewmatch::KeypointMethod::UniformSampling: break;
  }
  return "UniformSample";
}

// Reads by (row, column), so the result does not depend on Eigen's storage order. A translation
// (x, y, z) ends up as the last number of the first three rows, and the widening to double is
// exact.
json rowMajor(const Eigen::Matrix4f& pose) {
  json rows = json::array();
  for (int r = 0; r < 4; ++r) {
    json row = json::array();
    for (int c = 0; c < 4; ++c) row.push_back(static_cast<double>(pose(r, c)));
    rows.push_back(row);
  }
  return rows;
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

// The "derived" key occurs only in this form; a reader can use it to tell these settings from
// those of settingsJson, which has different keys.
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

}  // namespace

std::string resultsJson(const RunRecord& run) {
  json views = json::array();
  for (std::size_t v = 0; v < run.view_results.size(); ++v) {
    const viewmatch::ViewResult& r = run.view_results[v];
    json instances = json::array();
    for (const viewmatch::Instance& instance : r.instances) {
      // Here "correspondences" counts the matches of this one instance, while the key of the same
      // name in the view holds the view's own count.
      json entry = {{"T_scene_model", rowMajor(instance.T_scene_model)},
                    {"correspondences", instance.correspondences.size()}};
      // The refinement keys are left out for an unverified instance, not written as false or zero,
      // so a reader must test for their presence. The same holds for "from_object".
      if (instance.verified) {
        // The pose above is then the refined one.
        entry["refined"] = true;
        entry["fitness"] = instance.fitness;
        entry["rms"] = instance.rms;
        entry["score"] = instance.score;
      }
      if (instance.from_object) entry["from_object"] = true;
      instances.push_back(entry);
    }
    // A view without a recorded file name gets an empty string, and absent keypoint clouds count
    // as 0. With auto_radii set, every view reports the same run-wide radii instead of its own
    // parameters.
    views.push_back({{"index", v},
                     {"file", v < run.view_files.size() ? run.view_files[v] : std::string()},
                     {"points", r.model_points},
                     {"resolution", r.model_resolution},
                     {"settings", run.auto_radii ? autoSettingsJson(run.radii) : settingsJson(r.params)},
                     {"model_keypoints", r.model_keypoints ? r.model_keypoints->size() : 0},
                     {"scene_keypoints", r.scene_keypoints ? r.scene_keypoints->size() : 0},
                     {"correspondences", r.correspondence_count},
                     {"instances", instances},
                     {"timings_s", timingsJson(r.times)}});
  }
  // The scene resolution is taken from the first view's result. Without views there is no front
  // element to read, so 0.0 is reported.
  const double scene_resolution = run.view_results.empty() ? 0.0 : run.view_results.front().scene_resolution;
  json document = {{"tool", "viewmatch"},
                   {"version", run.version},
                   {"scene", {{"file", run.scene_file}, {"points", run.scene_points}, {"resolution", scene_resolution}}},
                   {"views", views}};
  // "objects" is present exactly when the run was verified: an empty array means no object was
  // found, a missing key that no verification took place.
  if (run.verified) {
    json objects = json::array();
    for (const viewmatch::Object& object : run.objects)
      objects.push_back({{"T_scene_model", rowMajor(object.T_scene_model)},
                         {"score", object.score},
                         {"best_view", object.best_view},
                         {"views", object.views},
                         {"found_by", object.views.size()},
                         {"reported_by", object.reported_by}});
    document["objects"] = objects;
  }
  // Full precision: every float and double reads back to the same value.
  return document.dump(2) + "\n";
}

