#include "pipeline/driver.h"

#include <cstdio>
#include <vector>

#include "pipeline/cloud_loading.h"
#include "pipeline/descriptors.h"
#include "pipeline/grouping.h"
#include "pipeline/keypoints.h"
#include "pipeline/normals.h"
#include "pipeline/report.h"
#include "pipeline/scene_cache.h"
#include "pipeline/shared_clouds.h"
#include "viewer/scene_viewer.h"
#include "config/settings.h"

int runPipeline(char* invocation) {
  // 1. The shared clouds, empty.
  SharedClouds clouds;

  // 2. The scene, once.
  if (!loadScene(clouds, invocation)) return -1;

  // 3. Every model view, in list order.
  std::printf("Loading %ld models\n", static_cast<long>(model_filenames_.size()));
  const StartingRadii starting_radii = currentRadii();
  DisplayInput display;  // what the window needs of each view
  display.scene = clouds.scene;
  float model_viewpoint[3] = {0.0f, 0.0f, 0.0f};
  // The scene's own results, kept from view to view.
  SceneCache scene_cache;
  scene_cache.enabled = reuse_scene_results_;

  for (std::size_t i = 0; i < model_filenames_.size(); ++i) {
    std::printf("Analysing for model view %ld\n", static_cast<long>(i));

    // 3.1 Load the view, measure both clouds, scale the radii under -r.
    if (!loadModelView(clouds, i, model_viewpoint, invocation)) return -1;
    const double model_resolution = measureResolutions(clouds, scene_cache);
    if (use_cloud_resolution_) scaleRadii(model_resolution, starting_radii);

    // 3.2 Normals of both clouds, then keypoints with their normals.
    computeNormals(clouds, model_viewpoint, scene_cache);
    computeKeypoints(clouds, scene_cache);

    // 3.3 FPFH descriptors, matched scene to model.
    computeDescriptors(clouds, scene_cache);
    const pcl::CorrespondencesPtr model_scene_correspondences =
        matchDescriptors(clouds.model_descriptors, *clouds.scene_descriptors);

    // 3.4 Group the matches into instances: record i of model_view.
    groupCorrespondences(clouds, model_scene_correspondences, i, scene_cache);

    // 3.5 Report them.
    printInstanceReport(i);

    ViewDisplayData kept;
    kept.points.reset(new pcl::PointCloud<pcl::PointXYZ>(*clouds.model));
    if (show_keypoints_ || show_correspondences_) {
      kept.model_keypoints.reset(new pcl::PointCloud<pcl::PointXYZ>(*clouds.model_keypoints));
      kept.scene_keypoints.reset(new pcl::PointCloud<pcl::PointXYZ>(*clouds.scene_keypoints));
    }
    display.views.push_back(kept);
  }
  if (show_normals_) display.scene_normals = clouds.scene_normals;

  // 4. The window.
  return showResults(display);
}
