#include "pipeline/driver.h"

#include <cstdio>
#include <vector>

#include "pipeline/cloud_loading.h"
#include "pipeline/shared_clouds.h"
#include "config/settings.h"

int runPipeline(char* invocation) {
  // 1. The shared clouds, empty.
  SharedClouds clouds;

  // 2. The scene, once.
  if (!loadScene(clouds, invocation)) return -1;

  // 3. Every model view, in list order.
  std::printf("Loading %ld models\n", static_cast<long>(model_filenames_.size()));
  const StartingRadii starting_radii = currentRadii();
  std::vector<pcl::PointCloud<pcl::PointXYZ>::ConstPtr> model_view_points;  // for the window
  float model_viewpoint[3] = {0.0f, 0.0f, 0.0f};

  for (std::size_t i = 0; i < model_filenames_.size(); ++i) {
    std::printf("Analysing for model view %ld\n", static_cast<long>(i));

    // 3.1 Load the view, measure both clouds, scale the radii under -r.
    if (!loadModelView(clouds, i, model_viewpoint, invocation)) return -1;
    model_view_points.emplace_back(new pcl::PointCloud<pcl::PointXYZ>(*clouds.model));
    measureResolutions(clouds);
    if (use_cloud_resolution_) scaleRadii(clouds, starting_radii);
  }
  return 0;
}
