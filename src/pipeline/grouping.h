#pragma once

#include <cstddef>

#include <pcl/correspondence.h>

#include "pipeline/scene_cache.h"
#include "pipeline/shared_clouds.h"

// Appends the record of model view `view` to model_view and fills it with the
// instances that Hough 3D voting (over BOARD reference frames) or geometric
// consistency groups from `correspondences`.
void groupCorrespondences(const SharedClouds& clouds, const pcl::CorrespondencesConstPtr& correspondences,
                          std::size_t view, SceneCache& cache);

// Upper bound on the cells of a Hough voting grid; PCL allocates the whole grid.
constexpr double kMaxHoughCells = 16.0 * 1024 * 1024;
