#include "cli/report.h"

#include <cstdio>
#include <iostream>

#include "cli/recommended.h"
#include "cli/timing.h"

namespace {

void printRadii(const viewmatch::ViewResult& result) {
  const viewmatch::Params& p = result.params;
  std::cout << "Model resolution:       " << static_cast<float>(result.model_resolution) << std::endl;
  std::cout << "Model sampling size:    " << p.keypoints.model_ss << std::endl;
  std::cout << "Scene sampling size:    " << p.keypoints.scene_ss << std::endl;
  std::cout << "LRF support radius:     " << p.grouping.rf_rad << std::endl;
  std::cout << "SHOT descriptor radius: " << p.descriptors.radius << std::endl;
  std::cout << "Clustering bin size:    " << p.grouping.cg_size << std::endl << std::endl;
}

}  // namespace

void printViewResult(const viewmatch::ViewResult& result) {
  const viewmatch::StageTimes& times = result.times;
  printTimingLine("Time computing clouds resolution:  ", times.resolution);
  std::cout << "Scene resolution:  " << result.scene_resolution << std::endl;
  std::cout << "Model resolution:  " << result.model_resolution << std::endl;
  if (result.params.scale_by_model_resolution) printRadii(result);

  printTimingLine("Time computing normals:  ", times.normals);

  if (result.params.keypoints.method == viewmatch::KeypointMethod::UniformSampling) {
    printTimingLine("Time computing Model Keypoints:  ", times.model_keypoints);
    std::cout << "Model total points: " << result.model_points
              << "; Selected Keypoints: " << result.model_keypoints->size() << std::endl;
    printTimingLine("Time computing Scene Keypoints:  ", times.scene_keypoints);
    std::cout << "Scene total points: " << result.scene_points
              << "; Selected Keypoints: " << result.scene_keypoints->size() << std::endl;
  } else {
    std::cout << "model_keypoints: " << result.model_keypoints->size() << std::endl;
    std::cout << "scene_keypoints: " << result.scene_keypoints->size() << std::endl;
  }

  printTimingLine("Time computing Model Descriptors:  ", times.model_descriptors);
  printTimingLine("Time computing Scene Descriptors:  ", times.scene_descriptors);
  std::cout << "Correspondences found: " << result.correspondence_count << std::endl;
  printTimingLine("Time to find scene-model correspondences:  ", times.matching);
  if (result.params.grouping.method == viewmatch::GroupingMethod::GeometricConsistency)
    printTimingLine("Time clustering:  ", times.grouping);

  printInstanceReport(result.instances);
}

void printInstanceReport(const viewmatch::Instances& instances) {
  std::cout << "Model instances found: " << instances.size() << std::endl;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    std::cout << "\n    Instance " << i + 1 << ":" << std::endl;
    std::cout << "        Correspondences belonging to this instance: " << instances[i].correspondences.size()
              << std::endl;

    const Eigen::Matrix3f rotation = instances[i].T_scene_model.block<3, 3>(0, 0);
    const Eigen::Vector3f translation = instances[i].T_scene_model.block<3, 1>(0, 3);

    std::putchar('\n');
    std::printf("            | %6.3f %6.3f %6.3f | \n", rotation(0, 0), rotation(0, 1), rotation(0, 2));
    std::printf("        R = | %6.3f %6.3f %6.3f | \n", rotation(1, 0), rotation(1, 1), rotation(1, 2));
    std::printf("            | %6.3f %6.3f %6.3f | \n", rotation(2, 0), rotation(2, 1), rotation(2, 2));
    std::putchar('\n');
    std::printf("        t = < %0.3f, %0.3f, %0.3f >\n", translation(0), translation(1), translation(2));
  }
}

void printAutoViewResult(const RecommendedOutcome& outcome, std::size_t view) {
  const viewmatch::ViewResult& result = outcome.views[view];
  const viewmatch::AutoRadii& r = view < outcome.view_radii.size() ? outcome.view_radii[view] : outcome.radii;
  const std::size_t scene_keypoints =
      view < outcome.view_scene_keypoints.size() ? outcome.view_scene_keypoints[view] : outcome.scene_keypoints;
  std::cout << "Scene resolution:  " << result.scene_resolution << std::endl;
  std::cout << "Model resolution:  " << result.model_resolution << std::endl;
  std::cout << "Object diameter:        " << r.diameter << std::endl;
  std::cout << "Sampling leaf:          " << r.leaf << std::endl;
  std::cout << "Scene keypoint spacing: " << r.scene_keypoint_spacing << std::endl;
  std::cout << "Normal radius:          " << r.normal_radius << std::endl;
  std::cout << "FPFH descriptor radius: " << r.descriptor_radius << std::endl;
  std::cout << "Pair tolerance:         " << r.pair_tolerance << std::endl;
  std::cout << "Matches an instance needs: " << r.min_match_inliers << std::endl << std::endl;
  std::cout << "Model total points: " << result.model_points
            << "; Selected Keypoints: " << outcome.model_keypoints[view] << std::endl;
  std::cout << "Scene total points: " << result.scene_points << "; Selected Keypoints: " << scene_keypoints << std::endl;
  std::cout << "Correspondences found: " << result.correspondence_count << std::endl;
  printInstanceReport(result.instances);
}

std::string printableName(const std::string& name) {
  std::string out;
  for (const char c : name) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", byte);
      out += code;
    } else {
      out += c;
    }
  }
  return out;
}

void printRecommendedSummary(const RecommendedOutcome& outcome, bool verified) {
  std::cout << std::endl;
  printTimingLine("Time preparing the scene:  ", outcome.scene_ms);
  printTimingLine("Time preparing the model views:  ", outcome.views_ms);
  printTimingLine("Time finding and verifying instances:  ", outcome.hypotheses_ms);
  if (!verified) return;
  std::cout << "Model views share one object frame: "
            << (outcome.shared_frames.empty() ? (outcome.shared_frame ? "yes" : "no") : outcome.shared_frames) << std::endl;
  std::cout << "Objects found: " << outcome.objects.size() << std::endl;
  printObjectLines(outcome);
}

void printObjectLines(const RecommendedOutcome& outcome) {
  for (std::size_t k = 0; k < outcome.objects.size(); ++k) {
    const viewmatch::Object& object = outcome.objects[k];
    std::printf("Object %zu: score=%.3f views=", k + 1, object.score);
    for (std::size_t i = 0; i < object.views.size(); ++i) std::printf("%s%d", i ? "," : "", object.views[i]);
    std::printf(" found_by=%zu reported_by=%zu", object.views.size(), object.reported_by.size());
    if (k < outcome.object_names.size()) std::printf(" object=%s", printableName(outcome.object_names[k]).c_str());
    std::printf(" T_scene_model=");
    for (int row = 0; row < 4; ++row)
      for (int col = 0; col < 4; ++col)
        std::printf("%s%.9g", row + col ? "," : "", static_cast<double>(object.T_scene_model(row, col)));
    std::printf("\n");
  }
}
