#pragma once

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

// Mean distance from each valid point to its nearest other point; 0.0 when fewer
// than two points are valid.
double computeCloudResolution(const pcl::PointCloud<pcl::PointXYZ>::ConstPtr& cloud);
