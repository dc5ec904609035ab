#pragma once

#include "pipeline/scene_cache.h"
#include "pipeline/shared_clouds.h"

// Estimates one normal per point of scene and of model (5 nearest neighbours),
// the scene's oriented toward its own sensor origin, the model's toward
// `model_viewpoint`. Timed.
void computeNormals(SharedClouds& clouds, const float model_viewpoint[3], SceneCache& cache);
