/*
 * Writes the result of one model view to standard output. printViewResult follows the stages in
 * order, adds the lines that apply only to some settings, and ends with printInstanceReport, which
 * needs nothing but the list of instances and so can also be called by itself.
 */
#include "pipeline/report.h"

#include <cstdio>
#include <iostream>

#include "pipeline/timing.h"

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
  // Under scaling the radii follow from this view's model resolution, so they can differ from view
  // to view and are worth printing each time.
  if (result.params.scale_by_model_resolution) printRadii(result);

  printTimingLine("Time computing normals:  ", times.normals);

  // Uniform sampling selects from the full clouds, so its counts are set against the total points;
  // the other methods get only the counts, without a time.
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

    // The pose takes a model point p to R * p + t in the scene. With R the identity and t = (0.1,
    // 0, 0.5), the model's origin lands at (0.1, 0, 0.5).
    const Eigen::Matrix3f rotation = instances[i].T_scene_model.block<3, 3>(0, 0);
    const Eigen::Vector3f translation = instances[i].T_scene_model.block<3, 1>(0, 3);

    // std::cout and C stdio take turns in this loop. Their output stays in order because the two
    // are synchronized by default; after std::ios::sync_with_stdio(false) these rows could appear
    // below the next instance's heading.
    std::putchar('\n');
    // Rotation entries lie between -1 and 1, and "-1.000" is exactly six characters, so the
    // columns line up.
    std::printf("            | %6.3f %6.3f %6.3f | \n", rotation(0, 0), rotation(0, 1), rotation(0, 2));
    std::printf("        R = | %6.3f %6.3f %6.3f | \n", rotation(1, 0), rotation(1, 1), rotation(1, 2));
    std::printf("            | %6.3f %6.3f %6.3f | \n", rotation(2, 0), rotation(2, 1), rotation(2, 2));
    std::putchar('\n');
    std::printf("        t = < %0.3f, %0.3f, %0.3f >\n", translation(0), translation(1), translation(2));
  }
}
