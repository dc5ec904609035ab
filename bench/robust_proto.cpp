// robust_proto SCENE.pcd MODEL_DIR [--views N] [--truth truth.json] [--report REPORT]
//
// Runs the robust recognition mode on a scene and the model views
// MODEL_DIR/0.pcd, 1.pcd, ... and prints the console report viewmatch-eval
// reads. With --report it runs nothing and takes the instances of a report
// viewmatch printed instead (of any mode). With --truth it also prints one
// "robust-stats" line: per-view recall (views that see a target and report
// it), and the pose errors of the correct instances.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <pcl/search/kdtree.h>

#include "bench_views.h"
#include "common/report.h"
#include "common/truth.h"
#include "io/pcd_loading.h"
#include "robust/recognition.h"
#include "robust/verification/verification.h"

#include <viewmatch/classic/poses.h>

namespace {

double mean(const std::vector<double>& v) {
  double s = 0;
  for (const double x : v) s += x;
  return v.empty() ? NAN : s / v.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: robust_proto SCENE.pcd MODEL_DIR [--views N] [--truth truth.json]\n";
    return 2;
  }
  const std::string scene_path = argv[1], model_dir = argv[2];
  int max_views = 1000;
  std::string truth_path, report_path;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string o = argv[i];
    if (o == "--views") max_views = std::stoi(argv[i + 1]);
    else if (o == "--truth") truth_path = argv[i + 1];
    else if (o == "--report") report_path = argv[i + 1];
  }
  const auto t0 = std::chrono::steady_clock::now();
  const pcl::PointCloud<pcl::PointXYZ>::Ptr scene = bench::loadScene(scene_path);
  if (!scene) return 1;
  const Eigen::Vector3f origin = scene->sensor_origin_.head<3>();
  std::vector<viewmatch::ModelViewInput> views;
  if (!bench::loadViews(model_dir, max_views, views)) return 1;
  const auto t1 = std::chrono::steady_clock::now();
  viewmatch::RobustResult result;
  if (report_path.empty()) {
    viewmatch::RobustOptions options;
    // Calibration records every object, whatever its score.
    if (std::getenv("ROBUST_OBJECTS")) options.min_score = 0;
    if (const char* s = std::getenv("ROBUST_MIN_SCORE")) options.min_score = std::atof(s);
    // Experiments: more hypotheses per view, more RANSAC samples per hypothesis.
    viewmatch::AutoRadii radii = viewmatch::deriveAutoRadii(views);
    if (const char* s = std::getenv("ROBUST_LEAF"))
      radii = viewmatch::deriveAutoRadii(radii.resolution, radii.diameter, std::atof(s));
    if (const char* s = std::getenv("ROBUST_MAX_HYPOTHESES")) radii.max_hypotheses = std::atoi(s);
    if (const char* s = std::getenv("ROBUST_RANSAC_ITERATIONS")) radii.ransac_iterations = std::atoi(s);
    if (const char* s = std::getenv("ROBUST_SEARCH_VIEWS")) options.search_views = std::atoi(s);
    const bench::NearScene near = bench::nearOrigin(*scene);
    result = viewmatch::recognizeRobust(near.cloud, near.sensor, views, radii, options);
    bench::moveBack(result, near.moved);
  } else {
    // Another run's instances, judged with the same fit distance.
    std::ifstream in(report_path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<ViewReport> printed;
    std::string why;
    if (!parseReport(text, printed, &why)) {
      std::cerr << "cannot read " << report_path << ": " << why << "\n";
      return 1;
    }
    result.radii = viewmatch::deriveAutoRadii(views);
    result.views.resize(views.size());
    for (const ViewReport& view : printed) {
      if (view.view < 0 || static_cast<std::size_t>(view.view) >= views.size()) continue;
      for (const ReportedInstance& instance : view.instances) {
        viewmatch::VerifiedInstance found;
        found.T_scene_model.topLeftCorner<3, 3>() = instance.rotation.cast<float>();
        found.T_scene_model.topRightCorner<3, 1>() = instance.translation.cast<float>();
        found.correspondences = static_cast<int>(instance.correspondences);
        result.views[static_cast<std::size_t>(view.view)].instances.push_back(found);
      }
    }
  }
  const auto t2 = std::chrono::steady_clock::now();

  // The objects a report lists ("Object k: ... T_scene_model=16 numbers").
  std::vector<Eigen::Matrix4f> reported_objects;
  if (!report_path.empty()) {
    std::ifstream in(report_path);
    std::string line;
    while (std::getline(in, line)) {
      const auto at = line.find(" T_scene_model=");
      if (line.rfind("Object ", 0) != 0 || at == std::string::npos) continue;
      std::istringstream numbers(line.substr(at + 15));
      Eigen::Matrix4f T;
      char comma = 0;
      for (int k = 0; k < 16; ++k) numbers >> T(k / 4, k % 4) >> comma;
      if (numbers || numbers.eof()) reported_objects.push_back(T);
    }
  } else {
    for (const auto& o : result.objects) reported_objects.push_back(o.T_scene_model);
  }

  std::cout << bench::consoleReport(result);
  const auto& r = result.radii;
  std::cerr << "leaf " << r.leaf << " diameter " << r.diameter << " resolution " << r.resolution << " shared frame "
            << result.surface.shared_frame << " (" << result.surface.shared_share << ") objects " << result.objects.size()
            << "\n";
  for (const auto& o : result.objects)
    std::cerr << "  object score " << o.score << " views " << o.views.size() << " t " << o.T_scene_model.topRightCorner<3, 1>().transpose()
              << "\n";
  for (std::size_t v = 0; v < result.views.size() && v < 3; ++v)
    std::cerr << "view " << v << ": " << result.views[v].matches << " matches, " << result.views[v].hypotheses
              << " hypotheses\n";
  std::cerr << "stages (s): scene " << result.timings.scene << " views " << result.timings.views << " hypotheses "
            << result.timings.hypotheses << " reporting " << result.timings.reporting << "\n";
  const double load_s = std::chrono::duration<double>(t1 - t0).count();
  const double run_s = std::chrono::duration<double>(t2 - t1).count();
  if (truth_path.empty()) {
    std::cerr << "time load " << load_s << " s, recognition " << run_s << " s\n";
    return 0;
  }

  Truth truth;
  std::string why;
  if (!readTruth(truth_path, truth, &why)) {
    std::cerr << "cannot read " << truth_path << ": " << why << "\n";
    return 1;
  }
  // A view sees a target when at the true pose half its points have a scene
  // point within the verifier's fit distance.
  pcl::search::KdTree<pcl::PointXYZ> tree(false);
  tree.setInputCloud(scene);
  int sees = 0, sees_found = 0;
  std::unique_ptr<viewmatch::PreparedScene> prepared;  // for ROBUST_MISSED
  std::vector<viewmatch::PreparedView> prepared_views;
  viewmatch::ObjectSurface surface;
  std::vector<double> rot_err, trans_err, trans_rel;
  std::vector<int> idx(1);
  std::vector<float> d2(1);
  for (const auto& t : truth.instances) {
    if (t.role != "target") continue;
    const Eigen::Matrix4f T = t.pose.cast<float>();
    for (std::size_t v = 0; v < views.size(); ++v) {
      int close = 0;
      for (const auto& p : views[v].points->points) {
        const Eigen::Vector3f q = T.topLeftCorner<3, 3>() * p.getVector3fMap() + T.topRightCorner<3, 1>();
        if (tree.nearestKSearch(pcl::PointXYZ(q.x(), q.y(), q.z()), 1, idx, d2) == 1 &&
            d2[0] <= r.fit_distance * r.fit_distance)
          ++close;
      }
      bool found = false;
      for (const auto& i : result.views[v].instances) {
        const double re = viewmatch::rotationErrorDegrees(i.T_scene_model, T);
        const double te = (i.T_scene_model.topRightCorner<3, 1>() - T.topRightCorner<3, 1>()).norm();
        if (re <= 15 && te <= 0.1 * t.diameter) {
          found = true;
          rot_err.push_back(re), trans_err.push_back(te), trans_rel.push_back(te / t.diameter);
        }
      }
      if (close >= 0.5 * static_cast<double>(views[v].points->size())) {
        ++sees;
        sees_found += found ? 1 : 0;
        // A view that sees a target and missed it: what the verifier says of it at
        // the true pose, as it checks a view at an object's pose.
        if (!found && std::getenv("ROBUST_MISSED")) {
          if (!prepared) {
            prepared.reset(new viewmatch::PreparedScene(viewmatch::prepareScene(scene, origin, r)));
            for (const auto& w : views) prepared_views.push_back(viewmatch::prepareView(w.points, w.viewpoint, r));
            surface = viewmatch::buildObjectSurface(prepared_views, r);
          }
          const auto at = viewmatch::verifyPose(*prepared, prepared_views[v], surface, T, r, static_cast<int>(v), viewmatch::Refinement::none);
          std::cerr << "missed view " << v << " (" << close << "/" << views[v].points->size() << " on the scene): at the "
                    << "true pose view fit " << at.view_check.visibleFit() << " evidence " << at.view_check.evidence()
                    << ", surface fit " << at.surface_check.visibleFit() << " evidence " << at.surface_check.evidence()
                    << ", share on the scene " << at.fitness << ", "
                    << (at.accepted && at.fitness >= r.min_view_share ? "reported" : "refused") << ", matches "
                    << result.views[v].matches << " hypotheses " << result.views[v].hypotheses << "\n";
        }
      }
    }
  }
  // Whether a pose is a target's: within 15 degrees and a tenth of its diameter.
  const auto right = [&truth](const Eigen::Matrix4f& pose) {
    for (const auto& t : truth.instances) {
      const Eigen::Matrix4f T = t.pose.cast<float>();
      if (t.role == "target" && viewmatch::rotationErrorDegrees(pose, T) <= 15 &&
          (pose.topRightCorner<3, 1>() - T.topRightCorner<3, 1>()).norm() <= 0.1 * t.diameter)
        return true;
    }
    return false;
  };
  int objects_correct = 0;
  for (const auto& T_object : reported_objects) objects_correct += right(T_object) ? 1 : 0;
  // Every object with its evidence and whether its pose is right.
  if (const char* dump = std::getenv("ROBUST_OBJECTS")) {
    std::ofstream out(dump, std::ios::app);
    for (const auto& o : result.objects) {
      const bool ok = right(o.T_scene_model);
      int reporting = 0;
      for (const auto& v : result.views)
        for (const auto& i : v.instances)
          if (viewmatch::translationError(i.T_scene_model, o.T_scene_model) <= r.same_translation) ++reporting;
      out << scene_path << " " << ok << " " << o.score << " " << o.views.size() << " " << reporting << " " << views.size()
          << " " << result.surface.shared_frame << " " << o.surface_check.visibleFit() << " " << o.surface_check.evidence()
          << " " << o.surface_check.constraint << " " << o.view_check.visibleFit() << " " << o.view_check.evidence() << " "
          << o.surface_check.normalAgreement() << " " << o.view_check.normalAgreement() << "\n";
    }
  }
  // Every verified hypothesis with its evidence and whether its pose is right.
  if (const char* dump = std::getenv("ROBUST_DUMP")) {
    std::ofstream out(dump, std::ios::app);
    for (const auto& c : result.candidates) {
      const bool ok = right(c.T_scene_model);
      out << scene_path << " " << c.view << " " << ok << " " << c.correspondences << " " << c.fitness << " "
          << c.rms / r.leaf << " " << c.view_check.visibleFit() << " " << c.view_check.evidence() << " "
          << c.surface_check.visibleFit() << " " << c.surface_check.evidence() << " " << c.surface_check.violations << " "
          << c.surface_check.facing << " " << c.accepted << " " << c.surface_check.beneath_support << " " << c.surface_check.occluded << "\n";
    }
  }
  std::printf("robust-stats {\"sees\":%d,\"sees_found\":%d,\"per_view_recall\":%.3f,\"rot_mean\":%.3f,\"rot_median\":%.3f,"
              "\"trans_mean\":%.6g,\"trans_median\":%.6g,\"trans_median_pct\":%.3f,\"load_s\":%.2f,\"run_s\":%.2f,"
              "\"leaf\":%.6g,\"shared\":%d,\"objects\":%zu,\"objects_correct\":%d}\n",
              sees, sees_found, sees ? static_cast<double>(sees_found) / sees : NAN, mean(rot_err), bench::median(rot_err),
              mean(trans_err), bench::median(trans_err), 100 * bench::median(trans_rel), load_s, run_s, r.leaf,
              result.surface.shared_frame ? 1 : 0, reported_objects.size(), objects_correct);
  return 0;
}
