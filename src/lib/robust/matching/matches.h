#pragma once
// Descriptor matching of the robust mode: each model view's descriptors
// matched to the scene's, and the matches that name distinct places.

#include <cstddef>
#include <vector>

#include "robust/auto_radii.h"
#include "robust/scene/preparation.h"

namespace viewmatch {

// A descriptor match: model keypoint (index into PreparedView::cloud) and scene
// keypoint (index into PreparedScene::cloud), with the squared histogram distance.
struct Match {
  int model = 0;
  int scene = 0;
  float distance = 0;
};

// For every model descriptor its radii.matches_per_keypoint nearest scene
// descriptors (exact search), ordered by model keypoint, then distance.
std::vector<Match> matchDescriptors(const PreparedScene& scene, const PreparedView& view, const AutoRadii& radii);
// How many matches matchDescriptors gives, without matching: each view
// descriptor's k nearest scene descriptors (k as above, at most the scene's).
std::size_t matchCount(const PreparedScene& scene, const PreparedView& view, const AutoRadii& radii);

// A model keypoint's matches whose scene points lie within the pair tolerance
// of a better match of the same keypoint (most often the next scene keypoint
// along the surface) tell a pose nothing the better one does not: the pair
// test cannot tell them apart. They are left out, two in five on a
// depth-camera frame, and the pair test, whose cost grows with the square of
// the matches, costs about a third. Matches come grouped by model keypoint,
// best first, as matchDescriptors gives them; others are taken as they come.
std::vector<Match> distinctPlaces(const PreparedScene& scene, const std::vector<Match>& matches, double tolerance);

}  // namespace viewmatch
