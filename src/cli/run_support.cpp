#include "cli/run_support.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <utility>

#include <pcl/common/io.h>

#include "cli/command_line.h"
#include "cli/model_list.h"
#include "cli/settings.h"
#include "io/atomic_file.h"
#include "io/pcd_loading.h"

namespace {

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

}  // namespace

ViewerOptions viewerOptionsFromSettings() {
  ViewerOptions options;
  options.show_keypoints = show_keypoints_;
  options.show_correspondences = show_correspondences_;
  options.show_normals = show_normals_;
  options.snapshot_filename = snapshot_filename_;
  return options;
}

int refuseFile(const char* sentence, const std::string& path, const std::string& why, char* invocation) {
  std::cout << sentence << std::endl;
  showHelp(invocation);
  std::cerr << "viewmatch: " << path << ": " << why << std::endl;
  return -1;
}

int refuseOwnOption(const std::string& what, const std::string& why) {
  std::cerr << "viewmatch: " << what << ": " << why << std::endl;
  return -1;
}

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

Eigen::Vector3d centreFarViews(std::vector<viewmatch::ModelView>& views) {
  Eigen::Vector3d low = Eigen::Vector3d::Constant(HUGE_VAL), high = Eigen::Vector3d::Constant(-HUGE_VAL);
  for (const viewmatch::ModelView& view : views)
    for (const pcl::PointXYZ& p : view.points->points)
      if (viewmatch::isFinitePoint(p)) low = low.cwiseMin(p.getVector3fMap().cast<double>()), high = high.cwiseMax(p.getVector3fMap().cast<double>());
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

bool outputLost() {
  std::fflush(stdout);
  std::cout.flush();
  if (!std::ferror(stdout) && std::cout.good()) return false;
  std::cerr << "viewmatch: cannot write the report to standard output" << std::endl;
  return true;
}

chave recordOf(const viewmatch::ViewResult& result) {
  chave record;
  for (const viewmatch::Instance& instance : result.instances) {
    record.poses.push_back(instance.T_scene_model);
    record.instance_correspondences.push_back(instance.correspondences);
  }
  return record;
}
