#include "cli/recognizer_run.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <viewmatch/io/depth_image.h>
#include <viewmatch/io/model_io.h>
#include <viewmatch/robust/recognizer.h>

#include "cli/json_report.h"
#include "io/model_list.h"
#include "cli/progress_line.h"
#include "cli/recommended.h"
#include "cli/report.h"
#include "cli/run_support.h"
#include "cli/settings.h"
#include "cli/version.h"
#include "io/atomic_file.h"
#include "io/depth_decoding.h"
#include "io/pcd_loading.h"
#include "viewer/scene_viewer.h"

namespace {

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
  if (seed_ >= 0) options.seed = static_cast<unsigned>(seed_);
  if (search_views_ >= 0) options.search_views = static_cast<int>(search_views_);
  if (voted_poses_ >= 0) options.voted_poses = static_cast<int>(voted_poses_);
  if (level_ratio_ >= 1) options.level_ratio = level_ratio_;
  options.use_workspace = workspace_given_;
  options.workspace = {Eigen::Vector3d::Map(workspace_), Eigen::Vector3d::Map(workspace_ + 3)};
  return options;
}

// The objects of the recommended mode: every --models set's views read (far
// ones moved near their frame's origin), in order, up to the first view that
// cannot be read. Views without a finite point are set aside.
struct ObjectsRead {
  std::vector<viewmatch::ObjectViews> objects;
  std::vector<std::string> prepared;      // prepared files, loaded as they are
  // Both in the order given: an index into `objects`, or -1 - an index into
  // `prepared`.
  std::vector<long> order;
  std::string unreadable, why;            // the first view that cannot be read
  std::size_t views_read = 0;
};

ObjectsRead readObjects() {
  ObjectsRead read;
  const std::vector<ModelSet> sets =
      model_sets_.empty() ? std::vector<ModelSet>{{"models", "../models", model_filenames_, false}} : model_sets_;
  for (const ModelSet& set : sets) {
    if (set.prepared) {
      read.order.push_back(-1 - static_cast<long>(read.prepared.size()));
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
      if (std::none_of(view.points->begin(), view.points->end(), viewmatch::isFinitePoint)) {
        std::cerr << "viewmatch: " << file << ": set aside: holds no finite point" << std::endl;
        continue;
      }
      object.views.push_back(view);
    }
    if (!object.views.empty()) {
      object.origin = centreFarViews(object.views);
      read.order.push_back(static_cast<long>(read.objects.size()));
      read.objects.push_back(object);
    }
    if (!read.unreadable.empty()) break;
  }
  return read;
}

std::string shortNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Values given on the command line that leave nothing to find: the run goes
// on as asked, and standard error says why "Objects found: 0" is no answer.
void warnAboutGivenValues(const viewmatch::Recognizer& recognizer, const ObjectsRead& read,
                          const viewmatch::RecognizerOptions& options) {
  const std::vector<std::string> names = recognizer.objectNames();
  for (std::size_t k = 0; k < names.size(); ++k) {
    const viewmatch::AutoRadii& radii = recognizer.radii(k);
    const std::string spacing = shortNumber(radii.resolution);
    const std::string object = " (object " + printableName(names[k]) + ")";
    if (given_options_.model_ss && radii.leaf < radii.resolution)
      std::cerr << "viewmatch: --model_ss: a voxel of " << shortNumber(radii.leaf) << " is finer than the views' spacing "
                << spacing << object << ": a voxel holds one point, too few for normals and descriptors" << std::endl;
    if (given_options_.descr_rad && radii.descriptor_radius < 2 * std::max(radii.leaf, radii.resolution))
      std::cerr << "viewmatch: --descr_rad: a radius of " << shortNumber(radii.descriptor_radius)
                << " spans under two points at the views' spacing " << spacing << " and voxel "
                << shortNumber(radii.leaf) << object << ": descriptors see no neighbourhood" << std::endl;
    if (given_options_.rf_rad && radii.normal_radius < std::max(radii.leaf, radii.resolution))
      std::cerr << "viewmatch: --rf_rad: a normal radius of " << shortNumber(radii.normal_radius)
                << " is under the views' spacing " << spacing << " and voxel " << shortNumber(radii.leaf) << object
                << ": points have no neighbour to fit a plane to" << std::endl;
  }
  // Only the views that search count towards --min-views.
  for (const viewmatch::ObjectViews& object : read.objects) {
    const std::size_t views = object.views.size();
    const std::size_t searching =
        options.search_views > 0 ? std::min<std::size_t>(views, static_cast<std::size_t>(options.search_views)) : views;
    if (static_cast<std::size_t>(options.min_views) > searching) {
      std::cerr << "viewmatch: --min-views " << options.min_views << ": more than the " << searching
                << " views that search for " << printableName(object.name)
                << ": an object is reported only when every one of them finds it" << std::endl;
    }
  }
}

// Builds the recognizer, saying on standard error why views were set aside
// or objects split; a refusal is the one line and status 255.
bool buildRecognizer(ObjectsRead& read, std::unique_ptr<viewmatch::Recognizer>& recognizer) {
  const viewmatch::RecognizerOptions options = recognizerOptionsFromSettings();
  const std::string first = model_sets_.empty() ? std::string("--md") : "--models " + model_sets_.front().path;
  // Objects keep the order given: views read in a row are prepared together,
  // a prepared file is loaded where it stands.
  auto append = [&recognizer](viewmatch::Recognizer&& next) {
    if (recognizer) recognizer->add(std::move(next));
    else recognizer.reset(new viewmatch::Recognizer(std::move(next)));
  };
  try {
    std::vector<viewmatch::ObjectViews> run;
    for (std::size_t k = 0; k <= read.order.size(); ++k) {
      if (k < read.order.size() && read.order[k] >= 0) {
        run.push_back(read.objects[static_cast<std::size_t>(read.order[k])]);
        continue;
      }
      if (!run.empty()) append(viewmatch::Recognizer(run, options));
      run.clear();
      if (k == read.order.size()) break;
      const std::size_t p = static_cast<std::size_t>(-1 - read.order[k]);
      append(viewmatch::Recognizer::load(read.prepared[p], options));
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
  warnAboutGivenValues(*recognizer, read, options);
  return true;
}

// A scene as read: its points moved near their centre, and that centre; or
// why it cannot be searched.
struct SceneRead {
  viewmatch::Cloud::Ptr cloud{new viewmatch::Cloud};
  double centre[3] = {0, 0, 0};
  bool searchable = false;
  std::string why;
};

SceneRead readScene(const std::string& scene_file) {
  SceneRead out;
  // A depth image (--depth, or a --scenes entry named as one) becomes an
  // organised cloud, moved near its centre as a PCD scene is.
  const bool depth =
      depth_intrinsics_given_ && (scene_file == depth_filename_ || viewmatch::isDepthImageName(scene_file));
  const viewmatch::CameraIntrinsics camera{depth_intrinsics_[0], depth_intrinsics_[1], depth_intrinsics_[2],
                                           depth_intrinsics_[3]};
  if (!(depth ? loadDepthImageCentred(scene_file, camera, depth_scale_, *out.cloud, out.centre, &out.why)
              : loadPcdFileCentred(scene_file, *out.cloud, out.centre, &out.why)))
    return out;
  if (std::none_of(out.cloud->begin(), out.cloud->end(), viewmatch::isFinitePoint)) {
    out.why = std::string(out.cloud->empty() ? "holds no point" : "holds no finite point") +
              ": nothing to look for objects in";
    return out;
  }
  out.searchable = true;
  return out;
}

// One scene, as read, recognised with the prepared objects and reported: the
// console report, and the document when `json_path` is set. Returns the
// status; a scene that cannot be searched is refused with its reason.
int recognizeOneScene(const viewmatch::Recognizer& recognizer, const std::string& scene_file, const SceneRead& read_scene,
                      const std::string& json_path, const ObjectsRead& read, double preparing_s,
                      DisplayInput* display, char* invocation) {
  const auto started = std::chrono::steady_clock::now();
  const viewmatch::Cloud::Ptr scene = read_scene.cloud;
  const double* centre = read_scene.centre;
  std::string why;
  if (!read_scene.searchable) {
    if (display) return refuseFile("Error loading scene cloud.", scene_file, read_scene.why, invocation);
    std::cerr << "viewmatch: " << scene_file << ": " << read_scene.why << std::endl;
    return -1;
  }
  const std::size_t count = recognizer.viewCount();
  if (!quiet_) std::printf("Loading %ld models\n", static_cast<long>(count));
  ProgressLine progress(count);
  progress.begin(0);
  viewmatch::Recognition found;
  try {
    // The scene was read moved near its centre: the workspace is in the file's frame.
    found = recognizer.recognize(
        *scene, [&progress, count](std::size_t done, std::size_t) {
          if (done < count) progress.begin(done);
        },
        Eigen::Vector3d(centre[0], centre[1], centre[2]));
  } catch (const std::invalid_argument& e) {
    progress.clear();
    std::cerr << "viewmatch: " << scene_file << ": " << e.what() << std::endl;
    return -1;
  }
  progress.clear();
  for (const std::string& note : found.notes) std::cerr << "viewmatch: " << scene_file << ": " << note << std::endl;
  const RecommendedOutcome shown = outcomeOf(found, scene->size());
  RecommendedOutcome outcome = shown;
  mapToOriginalFrames(outcome, Eigen::Vector3d(centre[0], centre[1], centre[2]), Eigen::Vector3d::Zero());
  outcome.views_ms = 1000 * preparing_s;

  RunRecord record;
  record.version = kViewmatchVersion;
  record.scene_file = scene_file;
  record.scene_points = scene->size();
  record.use_workspace = recognizer.options().use_workspace;
  record.workspace = recognizer.options().workspace;
  record.workspace_points = found.scene_points;
  std::string names;
  // Joined by commas; a comma or backslash within a name is escaped with a
  // backslash, so that the list splits back into the names.
  for (const std::string& name : recognizer.objectNames()) {
    std::string escaped;
    for (const char c : name) escaped += c == ',' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    names += (names.empty() ? "" : ",") + escaped;
  }
  record.model_name = names;
  std::size_t i = 0;
  for (const viewmatch::ObjectReport& report : found.reports)
    for (const viewmatch::ViewReport& view : report.views) {
      if (!quiet_) {
        std::printf("Analysing for model view %ld\n", static_cast<long>(i));
        std::cout << "loading model cloud " << printableName(view.name.empty() ? report.name : view.name) << std::endl;
        printAutoViewResult(outcome, i);
      }
      if (outputLost()) return -1;
      record.view_files.push_back(view.name);
      record.view_results.push_back(outcome.views[i]);
      ++i;
    }
  if (!read.unreadable.empty()) {
    if (!quiet_) std::printf("Analysing for model view %ld\n", static_cast<long>(read.views_read));
    return refuseFile("Error loading model cloud.", read.unreadable, read.why, invocation);
  }
  if (quiet_) printObjectLines(outcome);
  else printRecommendedSummary(outcome, true);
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
  // each view as the recognizer keeps it (near its object's origin when far),
  // so that objects from a prepared file are drawn as those read as views.
  display->scene = scene;
  display->object_name = names;
  std::size_t v = 0;
  const std::vector<viewmatch::Recognizer::ViewPoints> views = recognizer.viewPoints();
  for (const viewmatch::ObjectReport& report : found.reports)
    for (std::size_t k = 0; k < report.views.size(); ++k, ++v) {
      viewmatch::ViewResult moved = shown.views[v];
      const Eigen::Vector3d origin = v < views.size() ? views[v].origin : Eigen::Vector3d::Zero();
      for (viewmatch::Instance& instance : moved.instances)
        instance.T_scene_model = poseInOriginalFrames(instance.T_scene_model, Eigen::Vector3d::Zero(), -origin);
      display->records.push_back(recordOf(moved));
      ViewDisplayData kept;
      kept.points = v < views.size() ? views[v].points : viewmatch::Cloud::ConstPtr(new viewmatch::Cloud);
      display->views.push_back(kept);
      display->object_of_instance.push_back(shown.instance_objects[v]);
    }
  for (std::size_t k = 0; k < outcome.objects.size(); ++k)
    display->objects.push_back({outcome.objects[k].score, outcome.objects[k].views.size(),
                                k < outcome.object_names.size() ? outcome.object_names[k] : std::string()});
  return 0;
}

}  // namespace

int runRecognizer(const std::chrono::steady_clock::time_point started, char* invocation) {
  DisplayInput display;
  display.style = DisplayStyle::legible;
  display.options = viewerOptionsFromSettings();
  if (checkBeforeWork() != 0) return -1;
  ObjectsRead read = readObjects();
  std::unique_ptr<viewmatch::Recognizer> recognizer;
  if (!read.objects.empty() || !read.prepared.empty()) {
    if (!buildRecognizer(read, recognizer)) return -1;
  } else if (!read.unreadable.empty()) {
    if (!quiet_) std::printf("Loading %ld models\nAnalysing for model view 0\n", 0L);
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
    if (!quiet_) std::cout << "Prepared objects saved: " << recognizer->objectNames().size() << " (" << recognizer->viewCount()
              << " views) in " << save_prepared_filename_ << std::endl;
  }
  if (scenes_path_.empty()) {
    if (scene_filename_.empty()) return 0;  // --save-prepared alone
    const int status = recognizeOneScene(*recognizer, scene_filename_, readScene(scene_filename_), json_filename_, read,
                                         preparing_s, &display, invocation);
    return status != 0 ? status : showResults(display);
  }
  // Every scene of --scenes; one that cannot be read or searched is named on
  // standard error and skipped, and the run ends with 255 after the last. The
  // next scene is read while one is recognised.
  int status = 0;
  std::future<SceneRead> next;
  if (!scene_filenames_.empty()) next = std::async(std::launch::async, readScene, scene_filenames_.front());
  for (std::size_t k = 0; k < scene_filenames_.size(); ++k) {
    const std::string& file = scene_filenames_[k];
    const SceneRead scene = next.get();
    if (k + 1 < scene_filenames_.size()) next = std::async(std::launch::async, readScene, scene_filenames_[k + 1]);
    std::cout << "Scene " << printableName(file) << std::endl;
    const std::string json = json_filename_.empty() ? std::string() : sceneDocument(json_filename_, file);
    if (recognizeOneScene(*recognizer, file, scene, json, read, preparing_s, nullptr, invocation) != 0) status = -1;
    if (outputLost()) return -1;
  }
  return status;
}
