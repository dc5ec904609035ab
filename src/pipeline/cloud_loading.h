#pragma once
// Reading the scene and the model views, measuring resolutions, and the -r
// scaling of the radii.

#include <cstddef>

#include "pipeline/scene_cache.h"
#include "pipeline/shared_clouds.h"

// The five radii that -r scales, as they stood when the loop over model views began.
struct StartingRadii {
  float model_ss, scene_ss, rf_rad, descr_rad, cg_size;
};
StartingRadii currentRadii();

// Reads scene_filename_ into clouds.scene. On failure prints the error and the
// usage text and returns false.
bool loadScene(SharedClouds& clouds, char* invocation);

// Reads model view `index` into model_with_viewpoint, takes its viewpoint from
// its first point and copies its points into clouds.model. On failure prints the
// error and the usage text and returns false.
bool loadModelView(SharedClouds& clouds, std::size_t index, float model_viewpoint[3], char* invocation);

// Measures and prints the resolutions of scene and model (timed). Returns the
// model's.
double measureResolutions(const SharedClouds& clouds, SceneCache& cache);

// Under -r: sets the five radii to `starting` times the model's resolution
// (`model_resolution`, as measured) and prints them.
void scaleRadii(double model_resolution, const StartingRadii& starting);
