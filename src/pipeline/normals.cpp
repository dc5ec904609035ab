#include "pipeline/normals.h"

#include <ctime>

#include <pcl/features/normal_3d_omp.h>

#include "pipeline/timing.h"
#include "config/settings.h"

void computeNormals(SharedClouds& clouds, const float model_viewpoint[3], SceneCache& cache) {
  start = std::clock();
  // A new estimator every pass: the scene normals must take the viewpoint the
  // estimator reads from the scene's sensor origin, never a model view's.
  pcl::NormalEstimationOMP<pcl::PointXYZ, pcl::Normal> norm_est(0);
  norm_est.setKSearch(5);
  if (!cache.enabled || !cache.has_normals) {
    norm_est.setInputCloud(clouds.scene);
    norm_est.compute(*clouds.scene_normals);
    cache.has_normals = true;
  }

  norm_est.setInputCloud(clouds.model);
  norm_est.setViewPoint(model_viewpoint[0], model_viewpoint[1], model_viewpoint[2]);
  norm_est.compute(*clouds.model_normals);
  end = std::clock();
  printTimingLine("Time computing normals:  ");
}
