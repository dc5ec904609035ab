#pragma once
// Reading the scene and the model views, measuring resolutions, and the -r
// scaling of the radii.

#include <cstddef>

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

// Measures and prints the resolutions of scene and model (timed).
void measureResolutions(const SharedClouds& clouds);

// Under -r: sets the five radii to `starting` times the model's resolution and
// prints them.
void scaleRadii(const SharedClouds& clouds, const StartingRadii& starting);
