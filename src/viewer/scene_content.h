#pragma once
// What the result window shows, independent of whether it is shown on screen or
// written to a picture.

#include "viewer/scene_viewer.h"

namespace pcl {
namespace visualization {
class PCLVisualizer;
}  // namespace visualization
}  // namespace pcl

// Adds the white scene, the "reference" axes and, for every instance of every
// record of the input, its red moved copy and its axes; then, under -k, -c and
// -n, the keypoints, correspondences and normals.
//
// PCLVisualizer draws each cloud in the frame of its own sensor pose (the
// VIEWPOINT of its file) but places axes markers by their transform alone, while
// the poses map model-view data into scene *data* coordinates. The scene is
// drawn as the library draws it, where every other PCL tool shows that file;
// everything placed relative to it (instance copies, their axes, keypoints,
// lines, normals) is given the scene's sensor pose too, so each instance lies
// exactly over the scene points it was matched to whatever VIEWPOINTs the scene
// and the model-view files carry.
void drawResults(pcl::visualization::PCLVisualizer& viewer, const DisplayInput& input);
