// speed SCENE.pcd MODEL_DIR [--truth truth.json] [--repeat N]
//
// Time per frame of the robust mode with the object prepared beforehand, as a
// recognizer that keeps its objects pays it: the model views MODEL_DIR/0.pcd,
// 1.pcd, ... are prepared once (not counted), then the scene is prepared and
// recognised N times (default 3) and the median of each stage is printed.
// Standard output gets the console report viewmatch-eval reads; standard
// error one "speed {...}" line with the stage times and, with --truth, the
// objects found, those whose pose is right and their pose errors. Times
// ending in _s are wall seconds; those in _cpu processor seconds over all
// threads (the matching, RANSAC and verification split is only known so:
// they run side by side on two threads), which a busy machine inflates less.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "bench_views.h"
#include "common/truth.h"
#include "robust/objects/prepared_object.h"
#include "robust/recognition.h"

#include <viewmatch/classic/poses.h>

namespace {

using bench::median;

// Processor seconds of the whole process (every thread) so far.
double processorSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: speed SCENE.pcd MODEL_DIR [--truth truth.json] [--repeat N]\n";
    return 2;
  }
  const std::string scene_path = argv[1], model_dir = argv[2];
  std::string truth_path;
  int repeat = 3;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string o = argv[i];
    if (o == "--truth") truth_path = argv[i + 1];
    else if (o == "--repeat") repeat = std::max(1, std::stoi(argv[i + 1]));
  }
  const pcl::PointCloud<pcl::PointXYZ>::Ptr loaded = bench::loadScene(scene_path);
  if (!loaded) return 1;
  // Recognised as the library's front door recognises it, near its origin.
  const bench::NearScene near = bench::nearOrigin(*loaded);
  const pcl::PointCloud<pcl::PointXYZ>::Ptr scene = near.cloud;
  const Eigen::Vector3f origin = near.sensor;
  std::vector<viewmatch::ModelViewInput> views;
  if (!bench::loadViews(model_dir, 1 << 20, views)) return 1;
  if (views.empty()) {
    std::cerr << "no views in " << model_dir << "\n";
    return 1;
  }

  auto t = std::chrono::steady_clock::now();
  const viewmatch::PreparedObject object = viewmatch::prepareObject(views, viewmatch::deriveAutoRadii(views));
  const double object_s = since(t);

  std::vector<double> scene_s, recognition_s, total_s, matching, ransac, verification, hypotheses, merging, fine;
  std::vector<double> scene_cpu, recognition_cpu;
  viewmatch::RobustResult result;
  for (int r = 0; r < repeat; ++r) {
    t = std::chrono::steady_clock::now();
    const double c0 = processorSeconds();
    const viewmatch::PreparedScene prepared = viewmatch::prepareScene(scene, origin, object.radii);
    scene_s.push_back(since(t));
    const double c1 = processorSeconds();
    const auto u = std::chrono::steady_clock::now();
    result = viewmatch::recognizePrepared(prepared, *scene, object, viewmatch::RobustOptions());
    recognition_s.push_back(since(u));
    total_s.push_back(since(t));
    scene_cpu.push_back(c1 - c0);
    recognition_cpu.push_back(processorSeconds() - c1);
    const auto& tm = result.timings;
    matching.push_back(tm.matching);
    ransac.push_back(tm.ransac);
    verification.push_back(tm.verification);
    hypotheses.push_back(tm.hypotheses);
    merging.push_back(tm.reporting - tm.fine);
    fine.push_back(tm.fine);
  }

  bench::moveBack(result, near.moved);
  std::cout << bench::consoleReport(result);

  // Objects whose pose is a target's (within 15 degrees and a tenth of its
  // diameter), with their errors.
  int right = 0;
  std::vector<double> rot, trans_pct;
  if (!truth_path.empty()) {
    Truth truth;
    std::string why;
    if (!readTruth(truth_path, truth, &why)) {
      std::cerr << "cannot read " << truth_path << ": " << why << "\n";
      return 1;
    }
    for (const auto& o : result.objects)
      for (const auto& target : truth.instances) {
        if (target.role != "target") continue;
        const Eigen::Matrix4f T = target.pose.cast<float>();
        const double re = viewmatch::rotationErrorDegrees(o.T_scene_model, T);
        const double te = (o.T_scene_model.topRightCorner<3, 1>() - T.topRightCorner<3, 1>()).norm();
        if (re <= 15 && te <= 0.1 * target.diameter) {
          ++right;
          rot.push_back(re);
          trans_pct.push_back(100 * te / target.diameter);
          break;
        }
      }
  }
  std::fprintf(stderr,
               "speed {\"points\":%zu,\"views\":%zu,\"object_s\":%.3f,\"scene_s\":%.3f,\"scene_cpu\":%.3f,"
               "\"matching_cpu\":%.3f,\"ransac_cpu\":%.3f,\"verification_cpu\":%.3f,\"hypotheses_s\":%.3f,"
               "\"merging_s\":%.3f,\"fine_s\":%.3f,\"recognition_s\":%.3f,"
               "\"recognition_cpu\":%.3f,\"total_s\":%.3f,\"objects\":%zu,\"objects_correct\":%d,\"object_rot_median\":%.3f,"
               "\"object_trans_median_pct\":%.3f}\n",
               scene->size(), views.size(), object_s, median(scene_s), median(scene_cpu), median(matching), median(ransac),
               median(verification), median(hypotheses), median(merging), median(fine), median(recognition_s),
               median(recognition_cpu), median(total_s), result.objects.size(), right, median(rot), median(trans_pct));
  return 0;
}
