/*
 * Alternates a closed-window check with one-millisecond event slices, forcing no redraw.
 */
#include "viewer/event_loop.h"

#include <pcl/visualization/pcl_visualizer.h>

void runUntilClosed(pcl::visualization::PCLVisualizer& viewer) {
  while (!viewer.wasStopped()) viewer.spinOnce(1, false);
}
