/*
 * Fills the shared clouds from PCD files and sets the radii that the later stages read from the
 * global settings. For each view, loadModelView replaces the model cloud, measureResolutions
 * measures it, and its result is what scaleRadii multiplies by. currentRadii has to be called
 * before the first scaleRadii, which overwrites the same globals.
 */
#include "pipeline/cloud_loading.h"

#include <ctime>
#include <iostream>

#include <pcl/common/io.h>

#include "config/command_line.h"
#include "pipeline/pcd_loading.h"
#include "pipeline/resolution.h"
#include "pipeline/timing.h"
#include "config/settings.h"

// The values are matched to the fields of StartingRadii by position, so both orders must change
// together.
StartingRadii currentRadii() { return {model_ss_, scene_ss_, rf_rad_, descr_rad_, cg_size_}; }

bool loadScene(SharedClouds& clouds, char* invocation) {
  if (!loadPcdFile(scene_filename_, *clouds.scene)) {
    std::cout << "Error loading scene cloud." << std::endl;
    showHelp(invocation);
    return false;
  }
  return true;
}

bool loadModelView(SharedClouds& clouds, std::size_t index, float model_viewpoint[3], char* invocation) {
  const std::string& filename = model_filenames_[index];
  if (!loadPcdFile(filename, *clouds.model_with_viewpoint)) {
    std::cout << "Error loading model cloud." << std::endl;
    showHelp(invocation);
    return false;
  }
  std::cout << "loading model cloud " << filename << std::endl;

  if (clouds.model_with_viewpoint->empty()) {
    // Nothing to take a viewpoint from; the view goes through the stages empty
    // and finds nothing, and the run goes on with the next one.
    std::cout << "Model view " << filename << " holds no points." << std::endl;
    // The caller passes the same array for every view, so without this an empty view would keep
    // the viewpoint of the one before.
    model_viewpoint[0] = model_viewpoint[1] = model_viewpoint[2] = 0.0f;
  } else {
    const pcl::PointWithViewpoint& first = (*clouds.model_with_viewpoint)[0];
    model_viewpoint[0] = first.vp_x;
    model_viewpoint[1] = first.vp_y;
    model_viewpoint[2] = first.vp_z;
  }
  pcl::copyPointCloud(*clouds.model_with_viewpoint, *clouds.model);
  return true;
}

double measureResolutions(const SharedClouds& clouds, SceneCache& cache) {
  start = std::clock();
  // The scene's value comes through the cache, while the model's is measured anew for each view.
  const double scene_resolution = cache.sceneResolution(clouds.scene);
  const double model_resolution = computeCloudResolution(clouds.model);
  end = std::clock();
  printTimingLine("Time computing clouds resolution:  ");
  std::cout << "Scene resolution:  " << scene_resolution << std::endl;
  std::cout << "Model resolution:  " << model_resolution << std::endl;
  return model_resolution;
}

void scaleRadii(double model_resolution, const StartingRadii& starting) {
  const float resolution = static_cast<float>(model_resolution);
  // Starting over from the saved values keeps the factors from piling up: a size of 5 with
  // resolutions 0.002 and then 0.003 gives 0.01 and then 0.015, not 0.00003.
  model_ss_ = starting.model_ss;
  scene_ss_ = starting.scene_ss;
  rf_rad_ = starting.rf_rad;
  descr_rad_ = starting.descr_rad;
  cg_size_ = starting.cg_size;
  // A resolution of zero would turn every radius into zero, so the starting values stay unscaled.
  if (resolution != 0.0f) {
    model_ss_ *= resolution;
    scene_ss_ *= resolution;
    rf_rad_ *= resolution;
    descr_rad_ *= resolution;
    cg_size_ *= resolution;
  }
  std::cout << "Model resolution:       " << resolution << std::endl;
  std::cout << "Model sampling size:    " << model_ss_ << std::endl;
  std::cout << "Scene sampling size:    " << scene_ss_ << std::endl;
  std::cout << "LRF support radius:     " << rf_rad_ << std::endl;
  std::cout << "SHOT descriptor radius: " << descr_rad_ << std::endl;
  std::cout << "Clustering bin size:    " << cg_size_ << std::endl << std::endl;
}
