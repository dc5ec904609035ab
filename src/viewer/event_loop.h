#pragma once
// Waiting for the user to close the result window.

namespace pcl {
namespace visualization {
class PCLVisualizer;
}  // namespace visualization
}  // namespace pcl

// Handles the window's events until the user closes it (q, e or the close
// button).
void runUntilClosed(pcl::visualization::PCLVisualizer& viewer);
