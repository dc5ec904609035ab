#pragma once
// What -k, -c and -n add to the result window.

#include <vector>

#include "viewer/instance_ids.h"
#include "viewer/scene_content.h"
#include "viewer/scene_viewer.h"

namespace pcl {
namespace visualization {
class PCLVisualizer;
}  // namespace visualization
}  // namespace pcl

// Colours chosen to stand apart from the white scene and the red instances on
// the viewer's default black background. Each is red, green, blue in 0..255.
struct ExtraColour {
  double r, g, b;
};
constexpr ExtraColour kSceneKeypointColour{0, 255, 255};    // cyan
constexpr ExtraColour kModelKeypointColour{255, 255, 0};    // yellow, over the red instance
constexpr ExtraColour kCorrespondenceColour{255, 0, 255};   // magenta lines: the axes own red, green, blue
constexpr ExtraColour kOffSceneModelColour{150, 150, 150};  // grey model views beside the scene
constexpr ExtraColour kNormalColour{255, 150, 0};           // orange

// At most this many scene normals are drawn: one line actor with all of a large
// scene's normals makes every redraw, and so the mouse, sluggish.
constexpr std::size_t kMaxNormalsShown = 5000;

// Under -k: the scene keypoints (cyan) and, over each instance, the model
// keypoints its correspondences matched (yellow), as bigger points.
// Under -c: each model view that found instances is also drawn in grey beside
// the scene, and magenta lines join each instance's matched model keypoints there
// to their scene keypoints. (Lines to the instance copies themselves would have
// next to no length, since those copies lie over their scene keypoints.)
// Under -n: the scene normals as short orange lines, subsampled to at most
// kMaxNormalsShown and leaving out normals that could not be estimated.
// Whatever the driver did not keep (null clouds) is left out. Everything is in
// the scene's sensor frame, like the instances (see drawResults), and keypoints
// are lifted over what they mark as instances are (`overlay`).
void drawExtras(pcl::visualization::PCLVisualizer& viewer, const DisplayInput& input,
                const std::vector<std::vector<InstanceIds>>& ids, const Overlay& overlay);
