#include "cli/driver.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <climits>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <vector>

#include <pcl/common/io.h>

#include <viewmatch/classic/poses.h>
#include <viewmatch/robust/recognizer.h>
#include <viewmatch/viewmatch.h>

#include "cli/command_line.h"
#include "cli/json_report.h"
#include "cli/model_list.h"
#include "cli/progress_line.h"
#include "cli/recommended.h"
#include "cli/report.h"
#include "cli/settings.h"
#include "cli/version.h"
#include "io/atomic_file.h"
#include "io/pcd_loading.h"
#include "viewer/scene_viewer.h"

namespace {

// The command line's settings as the library's parameters: the one place that
// reads them for recognition.
viewmatch::Params paramsFromSettings() {
  viewmatch::Params params;
  params.keypoints.method = use_iss        ? viewmatch::KeypointMethod::ISS
                            : use_harris3d ? viewmatch::KeypointMethod::Harris3D
                                           : viewmatch::KeypointMethod::UniformSampling;
  params.keypoints.model_ss = model_ss_;
  params.keypoints.scene_ss = scene_ss_;
  params.descriptors.radius = descr_rad_;
  params.grouping.method =
      use_hough_ ? viewmatch::GroupingMethod::Hough : viewmatch::GroupingMethod::GeometricConsistency;
  params.grouping.rf_rad = rf_rad_;
  params.grouping.cg_size = cg_size_;
  params.grouping.cg_thresh = cg_thresh_;
  params.scale_by_model_resolution = use_cloud_resolution_;
  return params;
}

ViewerOptions viewerOptionsFromSettings() {
  ViewerOptions options;
  options.show_keypoints = show_keypoints_;
  options.show_correspondences = show_correspondences_;
  options.show_normals = show_normals_;
  options.snapshot_filename = snapshot_filename_;
  return options;
}

// A file that cannot be read ends the run: the console's sentence and the usage
// text on standard output, the file and the reason on standard error.
int refuseFile(const char* sentence, const std::string& path, const std::string& why, char* invocation) {
  std::cout << sentence << std::endl;
  showHelp(invocation);
  std::cerr << "viewmatch: " << path << ": " << why << std::endl;
  return -1;
}

// A refusal of something only our own options ask for: one line on standard
// error, nothing more on standard output.
int refuseOwnOption(const std::string& what, const std::string& why) {
  std::cerr << "viewmatch: " << what << ": " << why << std::endl;
  return -1;
}

// Which of the run's inputs `path` is (the same file, whatever the name), or
// empty: an output written there would replace what the run reads.
std::string inputAt(const std::string& path) {
  if (sameFile(path, scene_filename_)) return "the scene " + scene_filename_;
  for (const ModelSet& set : model_sets_)
    if (sameFile(path, set.path)) return "the --models list " + set.path;
  for (const std::string& file : scene_filenames_)
    if (sameFile(path, file)) return "the scene " + file;
  for (const std::string& file : model_filenames_)
    if (sameFile(path, file)) return "the model view " + file;
  return std::string();
}

// Everything that can be known to fail before the scene is read: the views
// --models named, and where the results are to be written.
int checkBeforeWork() {
  if (!models_path_.empty()) {
    for (const std::string& file : model_filenames_) {
      std::string why;
      if (!checkPcdFile(file, &why)) return refuseOwnOption(file, why + " (listed by --models " + models_path_ + ")");
    }
  }
  std::string why;
  if (!scenes_path_.empty()) {
    // One document per scene, in the folder --json names.
    struct stat info {};
    if (!json_filename_.empty() && (::stat(json_filename_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)))
      return refuseOwnOption("--json " + json_filename_, "with --scenes, names a folder that exists (one document per scene)");
    if (!snapshot_filename_.empty()) return refuseOwnOption("--snapshot", "shows one scene: not with --scenes");
  } else if (!json_filename_.empty() && !canWriteFile(json_filename_, &why)) {
    return refuseOwnOption("--json " + json_filename_, why);
  }
  if (!save_prepared_filename_.empty() && !canWriteFile(save_prepared_filename_, &why))
    return refuseOwnOption("--save-prepared " + save_prepared_filename_, why);
  for (const auto& output : {std::make_pair("--json ", json_filename_), std::make_pair("--snapshot ", snapshot_filename_),
                             std::make_pair("--save-prepared ", save_prepared_filename_)}) {
    const std::string input = output.second.empty() ? std::string() : inputAt(output.second);
    if (!input.empty()) return refuseOwnOption(output.first + output.second, "is " + input + ": it would be replaced");
  }
  if (!snapshot_filename_.empty() && !snapshotCanBeWritten(snapshot_filename_)) return -1;
  return 0;
}

bool finitePoint(const pcl::PointXYZ& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// Views far from their frame's origin (a model in a plant's coordinates) are
// read again moved by one common centre, in double precision, as the scene
// is; near ones stay as they are. The move, or zero.
Eigen::Vector3d centreFarViews(std::vector<viewmatch::ModelView>& views) {
  Eigen::Vector3d low = Eigen::Vector3d::Constant(HUGE_VAL), high = Eigen::Vector3d::Constant(-HUGE_VAL);
  for (const viewmatch::ModelView& view : views)
    for (const pcl::PointXYZ& p : view.points->points)
      if (finitePoint(p)) low = low.cwiseMin(p.getVector3fMap().cast<double>()), high = high.cwiseMax(p.getVector3fMap().cast<double>());
  if (!(low.array() <= high.array()).all()) return Eigen::Vector3d::Zero();
  const Eigen::Vector3d centre = (0.5 * (low + high)).cast<float>().cast<double>();
  // Within a thousand sizes of the origin a float keeps the spacing's digits.
  if (centre.cwiseAbs().maxCoeff() <= 1000 * (high - low).norm()) return Eigen::Vector3d::Zero();
  for (viewmatch::ModelView& view : views) {
    pcl::PointCloud<pcl::PointWithViewpoint> moved;
    double shift[3] = {centre.x(), centre.y(), centre.z()};
    if (!loadPcdFileCentred(view.name, moved, shift, nullptr, true)) continue;  // read a moment ago
    viewmatch::Cloud::Ptr points(new viewmatch::Cloud);
    pcl::copyPointCloud(moved, *points);
    view.points = points;
    view.viewpoint = (view.viewpoint.cast<double>() - centre).cast<float>();
  }
  return centre;
}

// Standard output that cannot be written (a full disk, a closed pipe) loses
// the report: the run stops instead of carrying on as if it had been read.
bool outputLost() {
  std::fflush(stdout);
  std::cout.flush();
  if (!std::ferror(stdout) && std::cout.good()) return false;
  std::cerr << "viewmatch: cannot write the report to standard output" << std::endl;
  return true;
}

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

chave recordOf(const viewmatch::ViewResult& result) {
  chave record;
  for (const viewmatch::Instance& instance : result.instances) {
    record.poses.push_back(instance.T_scene_model);
    record.instance_correspondences.push_back(instance.correspondences);
  }
  return record;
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

// The default mode: each view read, recognised and reported in turn.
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

// The recommended mode: every view read first (the radii and the verifier's
// object surface come from all of them), all recognised, then reported in
// the same order and layout, with the distinct objects after the last view.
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
      display.objects.push_back({object.score, object.views.size()});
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

viewmatch::RecognizerOptions recognizerOptionsFromSettings() {
  viewmatch::RecognizerOptions options;
  if (given_options_.model_ss) options.leaf = model_ss_;
  if (given_options_.scene_ss) options.scene_keypoint_spacing = scene_ss_;
  if (given_options_.descr_rad) options.descriptor_radius = descr_rad_;
  if (given_options_.rf_rad) options.normal_radius = rf_rad_;
  if (given_options_.cg_size) options.pair_tolerance = cg_size_;
  if (given_options_.cg_thresh)
    options.min_matches = cg_thresh_ < static_cast<float>(INT_MAX) ? std::max(3, static_cast<int>(cg_thresh_)) : INT_MAX;
  options.lengths_in_spacings = use_cloud_resolution_;
  if (min_score_ >= 0) options.min_score = min_score_;
  if (min_views_ > 0) options.min_views = static_cast<int>(min_views_);
  return options;
}

// The objects of the recommended mode: every --models set's views read (far
// ones moved near their frame's origin), in order, up to the first view that
// cannot be read. Views without a finite point are set aside.
struct ObjectsRead {
  std::vector<viewmatch::ObjectViews> objects;
  std::vector<std::string> prepared;      // prepared files, loaded as they are
  std::string unreadable, why;            // the first view that cannot be read
  std::size_t views_read = 0;
};

ObjectsRead readObjects() {
  ObjectsRead read;
  const std::vector<ModelSet> sets =
      model_sets_.empty() ? std::vector<ModelSet>{{"models", "../models", model_filenames_, false}} : model_sets_;
  for (const ModelSet& set : sets) {
    if (set.prepared) {
      read.prepared.push_back(set.path);
      continue;
    }
    viewmatch::ObjectViews object;
    object.name = set.name;
    for (const std::string& file : set.files) {
      viewmatch::ModelView view;
      if (!viewmatch::loadModelView(file, view, &read.why)) {
        read.unreadable = file;
        break;
      }
      ++read.views_read;
      if (std::none_of(view.points->begin(), view.points->end(), finitePoint)) {
        std::cerr << "viewmatch: " << file << ": set aside: holds no finite point" << std::endl;
        continue;
      }
      object.views.push_back(view);
    }
    if (!object.views.empty()) {
      object.origin = centreFarViews(object.views);
      read.objects.push_back(object);
    }
    if (!read.unreadable.empty()) break;
  }
  return read;
}

// Builds the recognizer, saying on standard error why views were set aside
// or objects split; a refusal is the one line and status 255.
bool buildRecognizer(const ObjectsRead& read, std::unique_ptr<viewmatch::Recognizer>& recognizer) {
  const viewmatch::RecognizerOptions options = recognizerOptionsFromSettings();
  const std::string first = model_sets_.empty() ? std::string("--md") : "--models " + model_sets_.front().path;
  try {
    if (!read.objects.empty()) recognizer.reset(new viewmatch::Recognizer(read.objects, options));
    for (const std::string& path : read.prepared) {
      viewmatch::Recognizer loaded = viewmatch::Recognizer::load(path, options);
      if (recognizer) {
        recognizer->add(std::move(loaded));
      } else {
        recognizer.reset(new viewmatch::Recognizer(std::move(loaded)));
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "viewmatch: " << e.what() << std::endl;
    return false;
  }
  if (!recognizer) {
    std::cerr << "viewmatch: " << first << ": no model view holds a finite point" << std::endl;
    return false;
  }
  for (const viewmatch::PreparationNote& note : recognizer->notes())
    std::cerr << "viewmatch: " << (note.view.empty() ? note.object : note.view) << ": " << note.text << std::endl;
  return true;
}

std::string baseName(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

// One scene recognised with the prepared objects and reported: the console
// report, and the document when `json_path` is set. Returns the status; a
// scene that cannot be searched is refused with its reason.
int recognizeOneScene(const viewmatch::Recognizer& recognizer, const std::string& scene_file,
                      const std::string& json_path, const ObjectsRead& read, double preparing_s,
                      DisplayInput* display, char* invocation) {
  const auto started = std::chrono::steady_clock::now();
  viewmatch::Cloud::Ptr scene(new viewmatch::Cloud);
  std::string why;
  double centre[3] = {0, 0, 0};
  if (!loadPcdFileCentred(scene_file, *scene, centre, &why)) {
    if (display) return refuseFile("Error loading scene cloud.", scene_file, why, invocation);
    std::cerr << "viewmatch: " << scene_file << ": " << why << std::endl;
    return -1;
  }
  if (std::none_of(scene->begin(), scene->end(), finitePoint)) {
    why = std::string(scene->empty() ? "holds no point" : "holds no finite point") + ": nothing to look for objects in";
    if (display) return refuseFile("Error loading scene cloud.", scene_file, why, invocation);
    std::cerr << "viewmatch: " << scene_file << ": " << why << std::endl;
    return -1;
  }
  std::vector<viewmatch::ModelView> views;  // for the window, in the order views are counted
  for (const viewmatch::ObjectViews& object : read.objects)
    views.insert(views.end(), object.views.begin(), object.views.end());
  const std::size_t count = recognizer.viewCount();
  std::printf("Loading %ld models\n", static_cast<long>(count));
  ProgressLine progress(count);
  progress.begin(0);
  viewmatch::Recognition found;
  try {
    found = recognizer.recognize(*scene, [&progress, count](std::size_t done, std::size_t) {
      if (done < count) progress.begin(done);
    });
  } catch (const std::invalid_argument& e) {
    progress.clear();
    std::cerr << "viewmatch: " << scene_file << ": " << e.what() << std::endl;
    return -1;
  }
  progress.clear();
  const RecommendedOutcome shown = outcomeOf(found, scene->size());
  RecommendedOutcome outcome = shown;
  mapToOriginalFrames(outcome, Eigen::Vector3d(centre[0], centre[1], centre[2]), Eigen::Vector3d::Zero());
  outcome.views_ms = 1000 * preparing_s;

  RunRecord record;
  record.version = kViewmatchVersion;
  record.scene_file = scene_file;
  record.scene_points = scene->size();
  std::string names;
  for (const std::string& name : recognizer.objectNames()) names += (names.empty() ? "" : ",") + name;
  record.model_name = names;
  std::size_t i = 0;
  for (const viewmatch::ObjectReport& report : found.reports)
    for (const viewmatch::ViewReport& view : report.views) {
      std::printf("Analysing for model view %ld\n", static_cast<long>(i));
      std::cout << "loading model cloud " << (view.name.empty() ? report.name : view.name) << std::endl;
      printAutoViewResult(outcome, i);
      if (outputLost()) return -1;
      record.view_files.push_back(view.name);
      record.view_results.push_back(outcome.views[i]);
      ++i;
    }
  if (!read.unreadable.empty()) {
    std::printf("Analysing for model view %ld\n", static_cast<long>(read.views_read));
    return refuseFile("Error loading model cloud.", read.unreadable, read.why, invocation);
  }
  printRecommendedSummary(outcome, true);
  record.verified = true;
  record.auto_radii = true;
  record.objects = outcome.objects;
  record.object_names = outcome.object_names;
  record.view_objects = outcome.view_objects;
  record.view_radii = outcome.view_radii;
  record.radii = outcome.radii;
  record.steps_s = {{"scene", outcome.scene_ms / 1000.0},
                    {"views", preparing_s},
                    {"hypotheses", outcome.hypotheses_ms / 1000.0},
                    {"merging", outcome.merging_ms / 1000.0}};
  if (outputLost()) return -1;
  record.total_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() + preparing_s;
  if (!json_path.empty() && !writeWholeFile(json_path, resultsJson(record), &why)) {
    std::cerr << "viewmatch: --json: " << why << std::endl;
    return -1;
  }
  if (!display) return 0;
  // The window shows the clouds as recognised: the scene near its centre,
  // each view where it was read (near its object's origin when far).
  display->scene = scene;
  display->object_name = names;
  std::size_t v = 0;
  std::vector<Eigen::Vector3d> origin_of_view;
  for (const viewmatch::ObjectViews& object : read.objects)
    for (std::size_t k = 0; k < object.views.size(); ++k) origin_of_view.push_back(object.origin);
  for (const viewmatch::ObjectReport& report : found.reports)
    for (std::size_t k = 0; k < report.views.size(); ++k, ++v) {
      viewmatch::ViewResult moved = shown.views[v];
      const Eigen::Vector3d origin = v < origin_of_view.size() ? origin_of_view[v] : Eigen::Vector3d::Zero();
      for (viewmatch::Instance& instance : moved.instances)
        instance.T_scene_model = poseInOriginalFrames(instance.T_scene_model, Eigen::Vector3d::Zero(), -origin);
      display->records.push_back(recordOf(moved));
      ViewDisplayData kept;
      kept.points = v < views.size() ? views[v].points : viewmatch::Cloud::ConstPtr(new viewmatch::Cloud);
      display->views.push_back(kept);
      display->object_of_instance.push_back(shown.instance_objects[v]);
    }
  for (const viewmatch::Object& object : outcome.objects) display->objects.push_back({object.score, object.views.size()});
  return 0;
}

// The recommended mode with every view read first: the objects prepared once
// (or loaded), then every scene recognised with them.
int runRecognizer(const std::chrono::steady_clock::time_point started, char* invocation) {
  DisplayInput display;
  display.options = viewerOptionsFromSettings();
  if (checkBeforeWork() != 0) return -1;
  const ObjectsRead read = readObjects();
  std::unique_ptr<viewmatch::Recognizer> recognizer;
  if (!read.objects.empty() || !read.prepared.empty()) {
    if (!buildRecognizer(read, recognizer)) return -1;
  } else if (!read.unreadable.empty()) {
    std::printf("Loading %ld models\nAnalysing for model view 0\n", 0L);
    return refuseFile("Error loading model cloud.", read.unreadable, read.why, invocation);
  } else {
    std::cerr << "viewmatch: no model view holds a finite point" << std::endl;
    return -1;
  }
  const double preparing_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!save_prepared_filename_.empty()) {
    try {
      recognizer->save(save_prepared_filename_);
    } catch (const std::exception& e) {
      std::cerr << "viewmatch: --save-prepared: " << e.what() << std::endl;
      return -1;
    }
    std::cout << "Prepared objects saved: " << recognizer->objectNames().size() << " (" << recognizer->viewCount()
              << " views) in " << save_prepared_filename_ << std::endl;
  }
  if (scenes_path_.empty()) {
    if (scene_filename_.empty()) return 0;  // --save-prepared alone
    const int status = recognizeOneScene(*recognizer, scene_filename_, json_filename_, read, preparing_s, &display, invocation);
    return status != 0 ? status : showResults(display);
  }
  // Every scene of --scenes; one that cannot be read or searched is named on
  // standard error and skipped, and the run ends with 255 after the last.
  int status = 0;
  for (const std::string& file : scene_filenames_) {
    std::cout << "Scene " << file << std::endl;
    const std::string json = json_filename_.empty() ? std::string() : json_filename_ + "/" + baseName(file) + ".json";
    if (recognizeOneScene(*recognizer, file, json, read, preparing_s, nullptr, invocation) != 0) status = -1;
    if (outputLost()) return -1;
  }
  return status;
}

}  // namespace

int runPipeline(char* invocation) {
  const auto started = std::chrono::steady_clock::now();
  // The recommended mode proper: objects prepared once, as the library's
  // front door does it, for one scene or many.
  if (auto_radii_ && verify_) return runRecognizer(started, invocation);
  // 1. The settings, once; what can fail before any work, checked.
  const viewmatch::Params params = paramsFromSettings();
  DisplayInput display;
  display.options = viewerOptionsFromSettings();
  if (checkBeforeWork() != 0) return -1;

  // 2. The scene, once; its own results are kept from view to view.
  // The recommended mode works on the scene moved to its centre, in double
  // precision, so that a scan in a map's frame keeps its precision; its poses
  // are mapped back. The default mode reads the scene as it is.
  const bool recommended = auto_radii_ || verify_;
  viewmatch::Cloud::Ptr scene(new viewmatch::Cloud);
  std::string why;
  double centre[3] = {0, 0, 0};
  if (!(recommended ? loadPcdFileCentred(scene_filename_, *scene, centre, &why)
                    : viewmatch::loadScene(scene_filename_, *scene, &why)))
    return refuseFile("Error loading scene cloud.", scene_filename_, why, invocation);
  // A scene without a point to search cannot hold an object: the recommended
  // mode refuses it, the default mode runs as it always did and says so.
  if (std::none_of(scene->begin(), scene->end(), finitePoint)) {
    const std::string why = scene->empty() ? "holds no point" : "holds no finite point";
    if (recommended) return refuseFile("Error loading scene cloud.", scene_filename_, why + ": nothing to look for objects in", invocation);
    std::cerr << "viewmatch: " << scene_filename_ << ": " << why << ": no model view can be found in it" << std::endl;
  }
  viewmatch::SceneMemo scene_memo(scene, reuse_scene_results_);
  display.scene = scene;
  RunRecord record;
  record.version = kViewmatchVersion;
  record.scene_file = scene_filename_;
  record.scene_points = scene->size();
  record.model_name = modelSetName(models_path_.empty() ? "../models" : models_path_);
  display.object_name = record.model_name;

  // 3. The model views.
  const int status =
      recommended ? analyseAllViews(params, scene_memo, Eigen::Vector3d(centre[0], centre[1], centre[2]), display,
                                    record, invocation)
                  : analyseEachView(params, scene_memo, display, record, invocation);
  if (status != 0) return status;
  if (display.options.show_normals) display.scene_normals = scene_memo.normals();

  // 4. The results for programs, then the window.
  record.total_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!json_filename_.empty() && !writeWholeFile(json_filename_, resultsJson(record), &why))
    return refuseOwnOption("--json", why);
  return showResults(display);
}
