#include "cli/view_analysis.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <viewmatch/classic/poses.h>
#include <viewmatch/io/model_io.h>

#include "cli/progress_line.h"
#include "cli/recommended.h"
#include "cli/report.h"
#include "cli/run_support.h"
#include "cli/settings.h"

namespace {

RecommendedSettings recommendedFromSettings(const viewmatch::Params& classic) {
  RecommendedSettings settings;
  settings.auto_radii = auto_radii_;
  settings.verify = verify_;
  settings.classic = classic;
  if (given_options_.model_ss) settings.leaf = model_ss_;
  if (given_options_.scene_ss) settings.scene_keypoint_spacing = scene_ss_;
  if (given_options_.descr_rad) settings.descriptor_radius = descr_rad_;
  if (given_options_.rf_rad) settings.normal_radius = rf_rad_;
  if (given_options_.cg_size) settings.pair_tolerance = cg_size_;
  if (given_options_.cg_thresh) settings.min_matches = cg_thresh_;
  settings.min_score = min_score_;
  settings.min_views = static_cast<int>(min_views_);
  settings.seed = static_cast<long>(seed_);
  settings.search_views = static_cast<int>(search_views_);
  settings.voted_poses = static_cast<int>(voted_poses_);
  return settings;
}

// Which object each instance is (the nearest object's position in the list),
// so that the window can give every object its own colour.
std::vector<int> objectOfEachInstance(const viewmatch::Instances& instances,
                                      const std::vector<viewmatch::Object>& objects) {
  std::vector<int> which;
  for (const viewmatch::Instance& instance : instances) {
    int best = -1;
    double best_distance = 0;
    for (std::size_t k = 0; k < objects.size(); ++k) {
      const double d = viewmatch::translationError(instance.T_scene_model, objects[k].T_scene_model);
      if (best < 0 || d < best_distance) best = static_cast<int>(k), best_distance = d;
    }
    which.push_back(best);
  }
  return which;
}

// What the window and the JSON document keep of one view. The window shows
// the clouds as recognised (`shown`: moved near the origin when they were
// far), the document the poses in the files' frames.
void keep(const viewmatch::ModelView& view, viewmatch::ViewResult result, const viewmatch::ViewResult& shown,
          bool keep_keypoints, DisplayInput& display, RunRecord& record) {
  display.records.push_back(recordOf(shown));
  ViewDisplayData kept;
  kept.points = view.points;
  if (keep_keypoints) {
    kept.model_keypoints = result.model_keypoints;
    kept.scene_keypoints = result.scene_keypoints;
  }
  display.views.push_back(kept);
  record.view_files.push_back(view.name);
  record.view_results.push_back(std::move(result));
}

// Why a view's keypoints are not the sampler's usual choice, one line each on
// standard error: the model view's, and the scene's unless it is the line
// shown last (the scene's keypoints are kept from view to view).
void showKeypointNotes(const viewmatch::ViewResult& result, const std::string& view_name,
                       std::string& last_scene_note) {
  if (!result.model_keypoints_note.empty())
    std::cerr << "viewmatch: " << view_name << ": " << result.model_keypoints_note << std::endl;
  if (!result.scene_keypoints_note.empty() && result.scene_keypoints_note != last_scene_note)
    std::cerr << "viewmatch: " << scene_filename_ << ": " << result.scene_keypoints_note << std::endl;
  last_scene_note = result.scene_keypoints_note;
}

}  // namespace

int analyseEachView(const viewmatch::Params& params, viewmatch::SceneMemo& scene_memo, DisplayInput& display,
                    RunRecord& record, char* invocation) {
  const bool keep_keypoints = display.options.show_keypoints || display.options.show_correspondences;
  std::printf("Loading %ld models\n", static_cast<long>(model_filenames_.size()));
  ProgressLine progress(model_filenames_.size());
  std::string why;
  std::string scene_note;
  for (std::size_t i = 0; i < model_filenames_.size(); ++i) {
    std::printf("Analysing for model view %ld\n", static_cast<long>(i));
    viewmatch::ModelView view;
    if (!viewmatch::loadModelView(model_filenames_[i], view, &why))
      return refuseFile("Error loading model cloud.", model_filenames_[i], why, invocation);
    std::cout << "loading model cloud " << view.name << std::endl;
    if (view.points->empty()) std::cout << "Model view " << view.name << " holds no points." << std::endl;

    progress.begin(i);
    viewmatch::ViewResult result = viewmatch::recognizeView(scene_memo, view, params);
    progress.clear();
    printViewResult(result);
    showKeypointNotes(result, view.name, scene_note);
    if (outputLost()) return -1;
    const viewmatch::ViewResult shown = result;
    keep(view, std::move(result), shown, keep_keypoints, display, record);
  }
  return 0;
}

int analyseAllViews(const viewmatch::Params& params, viewmatch::SceneMemo& scene_memo,
                    const Eigen::Vector3d& scene_centre, DisplayInput& display, RunRecord& record, char* invocation) {
  const bool keep_keypoints = display.options.show_keypoints || display.options.show_correspondences;
  std::vector<viewmatch::ModelView> views;
  std::string why;
  std::size_t unreadable = model_filenames_.size();
  for (std::size_t i = 0; i < model_filenames_.size() && unreadable == model_filenames_.size(); ++i) {
    viewmatch::ModelView view;
    if (viewmatch::loadModelView(model_filenames_[i], view, &why)) {
      views.push_back(view);
    } else {
      unreadable = i;  // the views before it are still analysed and reported
    }
  }
  // What no radius can serve: views or a scene in other units, a foreign view.
  RecommendedSettings settings = recommendedFromSettings(params);
  const viewmatch::UnitCheck units = viewmatch::checkUnits(scene_memo.scene(), views);
  if (!units.refusal.empty()) return refuseOwnOption(scene_filename_, units.refusal);
  for (std::size_t k = units.foreign.size(); k-- > 0;) {
    std::cerr << "viewmatch: " << views[units.foreign[k]].name << ": set aside: " << units.foreign_why[k] << std::endl;
    views.erase(views.begin() + static_cast<long>(units.foreign[k]));
  }
  settings.scene_resolution = units.scene_spacing;
  const Eigen::Vector3d model_centre = centreFarViews(views);
  const std::size_t listed = model_filenames_.size() - units.foreign.size();
  std::printf("Loading %ld models\n", static_cast<long>(listed));
  ProgressLine progress(views.size());
  if (!views.empty()) progress.begin(0);
  const RecommendedOutcome shown =
      recognizeRecommended(scene_memo, views, settings, [&progress, &views](std::size_t done) {
        if (done < views.size()) progress.begin(done);
      });
  progress.clear();
  if (!shown.refusal.empty()) return refuseOwnOption(scene_filename_, shown.refusal);
  for (std::size_t k = 0; k < shown.set_aside.size() && k < shown.set_aside_notes.size(); ++k)
    std::cerr << "viewmatch: " << views[shown.set_aside[k]].name << ": " << shown.set_aside_notes[k] << std::endl;
  if (!shown.frames_note.empty()) std::cerr << "viewmatch: " << shown.frames_note << std::endl;
  RecommendedOutcome outcome = shown;
  mapToOriginalFrames(outcome, scene_centre, model_centre);

  std::string scene_note;
  for (std::size_t i = 0; i < views.size(); ++i) {
    std::printf("Analysing for model view %ld\n", static_cast<long>(i));
    std::cout << "loading model cloud " << views[i].name << std::endl;
    if (views[i].points->empty()) std::cout << "Model view " << views[i].name << " holds no points." << std::endl;
    if (settings.auto_radii) {
      printAutoViewResult(outcome, i);
    } else {
      printViewResult(outcome.views[i]);
      showKeypointNotes(outcome.views[i], views[i].name, scene_note);
    }
    if (outputLost()) return -1;
    if (settings.verify) display.object_of_instance.push_back(objectOfEachInstance(shown.views[i].instances, shown.objects));
    keep(views[i], outcome.views[i], shown.views[i], keep_keypoints && !settings.auto_radii, display, record);
  }
  if (unreadable < model_filenames_.size()) {
    std::printf("Analysing for model view %ld\n", static_cast<long>(views.size()));
    return refuseFile("Error loading model cloud.", model_filenames_[unreadable], why, invocation);
  }
  printRecommendedSummary(outcome, settings.verify);
  if (settings.verify)
    for (const viewmatch::Object& object : outcome.objects)
      display.objects.push_back({object.score, object.views.size(), std::string()});  // named by object_name
  record.verified = settings.verify;
  record.objects = outcome.objects;
  record.auto_radii = settings.auto_radii;
  record.radii = outcome.radii;
  record.steps_s = {{"scene", outcome.scene_ms / 1000.0},
                    {"views", outcome.views_ms / 1000.0},
                    {"hypotheses", outcome.hypotheses_ms / 1000.0},
                    {"merging", outcome.merging_ms / 1000.0}};
  return outputLost() ? -1 : 0;
}
