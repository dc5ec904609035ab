#pragma once
// The workspace (RecognizerOptions::workspace): the box of the scene that
// objects can be in, and the scene's points inside it.

#include <string>

#include <Eigen/Core>

#include <viewmatch/robust/recognizer.h>
#include <viewmatch/types.h>

namespace viewmatch {

// Why `box` cannot be a workspace (a corner that is not finite, a least value
// above the greatest), in one line; empty when it can.
std::string workspaceRefusal(const Workspace& box);

// The points of `scene` inside `box`, faces included, in their order, with
// the scene's sensor origin; points with a coordinate that is not finite are
// outside. Point q of `scene` is origin + q in the box's frame.
Cloud::Ptr cropToWorkspace(const Cloud& scene, const Workspace& box,
                           const Eigen::Vector3d& origin = Eigen::Vector3d::Zero());

}  // namespace viewmatch
