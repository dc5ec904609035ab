#include "cli/run_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <utility>

#include <pcl/common/io.h>

#include "cli/command_line.h"
#include "io/model_list.h"
#include "cli/settings.h"
#include "io/atomic_file.h"
#include "io/pcd_loading.h"

namespace {

// Which of the run's inputs `path` is (the same file, whatever the name), or
// empty: an output written there would replace what the run reads.
std::string inputAt(const std::string& path) {
  if (sameFile(path, scene_filename_)) return "the scene " + scene_filename_;
  if (!scenes_path_.empty() && sameFile(path, scenes_path_)) return "the --scenes list " + scenes_path_;
  for (const ModelSet& set : model_sets_)
    if (sameFile(path, set.path)) return "the --models list " + set.path;
  for (const std::string& file : scene_filenames_)
    if (sameFile(path, file)) return "the scene " + file;
  for (const std::string& file : model_filenames_)
    if (sameFile(path, file)) return "the model view " + file;
  return std::string();
}

// Where a path would be written: its folder's real name and its own, so that
// two names of one place that does not exist yet compare equal.
std::string placeOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  char* real = ::realpath(folder.c_str(), nullptr);
  if (!real) return path;
  const std::string place = std::string(real) + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
  std::free(real);
  return place;
}

bool samePlace(const std::string& a, const std::string& b) { return sameFile(a, b) || placeOf(a) == placeOf(b); }

// Under --scenes, every scene's document, checked before the first scene:
// two scenes that would write one document, or a document over an input,
// would silently lose a result or an input.
int checkSceneDocuments() {
  std::string why;
  if (::access(json_filename_.c_str(), W_OK | X_OK) != 0)
    return refuseOwnOption("--json " + json_filename_, "the folder is not writable");
  std::vector<std::string> documents;
  for (std::size_t k = 0; k < scene_filenames_.size(); ++k) {
    const std::string document = sceneDocument(json_filename_, scene_filenames_[k]);
    for (std::size_t j = 0; j < k; ++j)
      if (samePlace(document, documents[j]))
        return refuseOwnOption("--json " + json_filename_, "scenes " + scene_filenames_[j] + " and " +
                                                               scene_filenames_[k] + " would both write " + document);
    const std::string input = inputAt(document);
    if (!input.empty()) return refuseOwnOption("--json " + json_filename_, document + " is " + input + ": it would be replaced");
    if (!save_prepared_filename_.empty() && samePlace(document, save_prepared_filename_))
      return refuseOwnOption("--json " + json_filename_, document + " is also --save-prepared's file");
    if (!mayReplace(document, &why)) return refuseOwnOption("--json " + json_filename_, document + " " + why);
    documents.push_back(document);
  }
  return 0;
}

}  // namespace

std::string sceneDocument(const std::string& folder, const std::string& scene_file) {
  std::string name = scene_file.substr(scene_file.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return folder + "/" + name + ".json";
}

ViewerOptions viewerOptionsFromSettings() {
  ViewerOptions options;
  options.show_keypoints = show_keypoints_;
  options.show_correspondences = show_correspondences_;
  options.show_normals = show_normals_;
  options.snapshot_filename = snapshot_filename_;
  return options;
}

int refuseFile(const char* sentence, const std::string& path, const std::string& why, char* invocation) {
  // --quiet keeps standard output to the object lines: the reason is enough.
  if (!quiet_) {
    std::cout << sentence << std::endl;
    showHelp(invocation);
  }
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
    if (!json_filename_.empty() && checkSceneDocuments() != 0) return -1;
  } else if (!json_filename_.empty() && !canWriteFile(json_filename_, &why)) {
    return refuseOwnOption("--json " + json_filename_, why);
  }
  if (!save_prepared_filename_.empty() && !canWriteFile(save_prepared_filename_, &why))
    return refuseOwnOption("--save-prepared " + save_prepared_filename_, why);
  const std::pair<std::string, std::string> outputs[] = {{"--json", json_filename_},
                                                         {"--snapshot", snapshot_filename_},
                                                         {"--save-prepared", save_prepared_filename_}};
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& output = outputs[k];
    if (output.second.empty()) continue;
    const std::string input = inputAt(output.second);
    if (!input.empty()) return refuseOwnOption(output.first + " " + output.second, "is " + input + ": it would be replaced");
    // Two outputs at one place: the later would replace the earlier, which the
    // run has already said it wrote.
    for (std::size_t j = 0; j < k; ++j)
      if (!outputs[j].second.empty() && (scenes_path_.empty() || j != 0) && samePlace(output.second, outputs[j].second))
        return refuseOwnOption(output.first + " " + output.second,
                               "is also " + outputs[j].first + "'s file: give each output its own");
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
