#include "cli/driver.h"

#include <algorithm>
#include <chrono>
#include <string>

#include <viewmatch/viewmatch.h>

#include "cli/json_report.h"
#include "io/model_list.h"
#include "cli/recognizer_run.h"
#include "cli/run_support.h"
#include "cli/settings.h"
#include "cli/version.h"
#include "cli/view_analysis.h"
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
  // The original pipeline keeps the window it has always had; the
  // recommended mode draws the picture made to be read.
  display.style = recommended ? DisplayStyle::legible : DisplayStyle::plain;
  viewmatch::Cloud::Ptr scene(new viewmatch::Cloud);
  std::string why;
  double centre[3] = {0, 0, 0};
  if (!(recommended ? loadPcdFileCentred(scene_filename_, *scene, centre, &why)
                    : viewmatch::loadScene(scene_filename_, *scene, &why)))
    return refuseFile("Error loading scene cloud.", scene_filename_, why, invocation);
  // A scene without a point to search cannot hold an object: the recommended
  // mode refuses it, the default mode runs as it always did and says so.
  if (std::none_of(scene->begin(), scene->end(), viewmatch::isFinitePoint)) {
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
